/*
 * Builds an asset from its XML and later runs the actions attached to it. initialize resolves the
 * two addresses, reads the sequence number and size, and lets readActions fill actions_ through
 * the factory; the first failure ends it. executeActions then walks actions_ and can be called
 * repeatedly, since cursor_ and started_ remember where the run stands. actions_ must therefore
 * stay unchanged while a run is open.
 */
#include "package_manager/asset_base.h"

#include "download_engine/logger_bridge.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "package_manager/content_hosts.h"
#include "package_manager/internal/xml_number.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "Asset";
const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent(kTag, LoggerBridge::HandedOverLogger);
constexpr char kValidationRelativeQuery[] = "//asset/validation_data_rel_url";
constexpr char kValidationAbsoluteQuery[] = "//asset/validation_data";
constexpr char kAssetRelativeQuery[] = "//asset/asset_rel_path";
constexpr char kAssetAbsoluteQuery[] = "//asset/asset_path";
constexpr char kSequenceQuery[] = "//asset/sequence_no";
constexpr char kSizeQuery[] = "//asset/asset_size";
constexpr char kActionsQuery[] = "//asset/actions/action";

constexpr char kBadDocument[] = "Could not initialize the asset xml.";
constexpr char kNoValidationPath[] = "Neither relative nor absolute Validation data not found for asset.";
constexpr char kNoAssetPath[] = "Neither relative nor absolute Asset path not found for asset.";
constexpr char kNoSequence[] = "Sequence number is not found or is invalid";
constexpr char kBadSequence[] = "Sequence number (%s) is invalid";
constexpr char kNoSize[] = "Asset size not specified for asset";
constexpr char kBadSize[] = "Specified asset size (%s) is invalid";
constexpr char kBadActions[] = "Actions specified for asset are invalid";

}  // namespace

AssetBase::~AssetBase() = default;

bool AssetBase::initialize(const std::string& assetXml) {
  QUILUtils::XMLParser parser;
  if (!parser.initWithXMLString(assetXml)) {
    Log(quil::QUIL_LOG_WARN, kBadDocument);
    return false;
  }
  std::string text;
  // The relative form wins when both are present. It is appended to cdnPath_ as it stands, with no
  // separator added, so cdnPath_ must be set before initialize, and one of the two must bring the
  // slash.
  if (parser.stringValueForXQuery(kValidationRelativeQuery, text)) {
    validationDataPath_ = cdnPath_ + text;
  } else if (parser.stringValueForXQuery(kValidationAbsoluteQuery, text)) {
    validationDataPath_ = text;
  } else {
    Log(quil::QUIL_LOG_WARN, kNoValidationPath);
    return false;
  }
  if (parser.stringValueForXQuery(kAssetRelativeQuery, text)) {
    assetPath_ = cdnPath_ + text;
  } else if (parser.stringValueForXQuery(kAssetAbsoluteQuery, text)) {
    assetPath_ = SecureContentUrl(text, LoadContentHosts());
  } else {
    Log(quil::QUIL_LOG_WARN, kNoAssetPath);
    return false;
  }
  const std::optional<uint64_t> sequence =
      internal::ReadRequiredNumber(parser, kSequenceQuery, UINT32_MAX, kTag, kNoSequence, kBadSequence);
  if (!sequence) return false;
  sequenceNumber_ = static_cast<uint32_t>(*sequence);
  // The INT64_MAX limit keeps the cast below from turning a huge size negative.
  const std::optional<uint64_t> size =
      internal::ReadRequiredNumber(parser, kSizeQuery, INT64_MAX, kTag, kNoSize, kBadSize);
  if (!size) return false;
  assetSize_ = static_cast<int64_t>(*size);
  return readActions(assetXml);
}

bool AssetBase::readActions(const std::string& assetXml) {
  QUILUtils::XMLParser parser;
  if (!parser.initWithXMLString(assetXml)) return false;
  int count = 0;
  void* list = parser.getNodeListForXQuery(kActionsQuery, &count);
  for (int i = 0; i < count; ++i) {
    std::string actionXml;
    std::unique_ptr<ActionBase> action;
    // If the node's text cannot be read, action stays null and is treated like an action the
    // factory refused. One bad action drops those already read, so the asset is never left with
    // half a list.
    if (parser.getXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), actionXml))
      action = actionFactory_.create(actionXml);
    if (!action) {
      Log(quil::QUIL_LOG_WARN, kBadActions);
      actions_.clear();
      return false;
    }
    const uint32_t key = action->getSequenceNumber();
    actions_[key] = std::move(action);  // a later action with the same number replaces the earlier
  }
  return true;
}

void AssetBase::setAssetRequiredPaths(const std::string& assetLocalPath, const std::string& extractionPath) {
  assetLocalPath_ = assetLocalPath;
  extractionPath_ = extractionPath;
}

int AssetBase::executeActions(ActionType& lastActionType, long& exitCode) {
  // A run starts at the first action only when started_ is 0. If actions 1, 2 and 3 exist and 2 is
  // not finished, the next call goes straight to 2 and does not repeat 1.
  if (started_ == 0) {
    cursor_ = actions_.begin();
    started_ = 1;
  }
  while (cursor_ != actions_.end()) {
    ActionBase& action = *cursor_->second;
    const int result = action.execute(this);
    lastActionType = action.getActionType();
    // Returns before the cursor moves and before exitCode is written, so the caller must not read
    // an exit code from an unfinished action.
    if (result == ActionBase::kActionNotFinished) return kActionsNotFinished;
    exitCode = static_cast<long>(action.getExitCode());
    if (result == ActionBase::kActionFailed) {
      // After a failure the next call starts again from the first action, including those that had
      // succeeded.
      started_ = 0;
      return kActionsFailed;
    }
    ++cursor_;
  }
  // started_ stays 1 with the cursor at the end, so a further call runs nothing and reports done
  // again, leaving both output arguments untouched. The same holds for an asset without actions.
  return kActionsDone;
}

}  // namespace morva::PackageDownloadManager
