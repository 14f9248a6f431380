/*
 * Reads one action element into a sequence number and a map of key and value pairs, which derived
 * actions find through actionData() when they execute. The sequence number is required and the
 * pairs are optional, so an action without data still initialises.
 */
#include "package_manager/action_base.h"

#include <cstdint>

#include "download_engine/logger_bridge.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "package_manager/internal/xml_number.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "Action";
const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent(kTag, LoggerBridge::HandedOverLogger);
constexpr char kSequenceQuery[] = "//action/sequence_no";
constexpr char kDataQuery[] = "//action/action_data/data";
constexpr char kKeyElement[] = "key";
constexpr char kValueElement[] = "value";
constexpr char kBadDocument[] = "Could not initialize the action xml";
constexpr char kNoSequence[] = "Sequence number could not be determined for action";
constexpr char kBadSequence[] = "Invalid sequence number specified for action";

}  // namespace

bool ActionBase::initialize(const std::string& actionXml) {
  QUILUtils::XMLParser parser;
  if (!parser.initWithXMLString(actionXml)) {
    Log(quil::QUIL_LOG_WARN, kBadDocument);
    return false;
  }
  // UINT32_MAX is the upper limit passed in, so that the cast below cannot cut the number:
  // 4294967296 would otherwise become 0.
  const std::optional<uint64_t> sequence =
      internal::ReadRequiredNumber(parser, kSequenceQuery, UINT32_MAX, kTag, kNoSequence, kBadSequence);
  if (!sequence) return false;
  sequenceNumber_ = static_cast<uint32_t>(*sequence);

  int count = 0;
  void* list = parser.getNodeListForXQuery(kDataQuery, &count);
  for (int i = 0; i < count; ++i) {
    const std::map<std::string, std::string> children =
        parser.getMapFromNode(parser.getNodeAtIndexFromNodeList(list, i));
    const auto key = children.find(kKeyElement);
    // A pair without a key is skipped and does not fail the action; one with a key but no value is
    // kept with an empty string.
    if (key == children.end()) continue;
    const auto value = children.find(kValueElement);
    actionData_.emplace(key->second, value == children.end() ? std::string() : value->second);  // first pair stays
  }
  return true;
}

}  // namespace morva::PackageDownloadManager
