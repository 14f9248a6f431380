/*
 * Picks the action class by the name in the XML and returns it only once it has initialised itself
 * from the same text. A null result is how each failure is reported, and AssetBase::readActions
 * then rejects the asset's whole action list.
 */
#include "package_manager/action_factory.h"

#include <memory>

#include "download_engine/logger_bridge.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "package_manager/extract_action.h"

namespace morva::PackageDownloadManager {
namespace {

const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent("", LoggerBridge::HandedOverLogger);

constexpr char kNameQuery[] = "//action/name";
constexpr char kTypeQuery[] = "//action/type";
constexpr char kExtractName[] = "extract";
constexpr char kInitFailed[] = "The action initialization failed";
constexpr char kUnknownName[] = "The action name %s does not correspond to any action type";

}  // namespace

std::unique_ptr<ActionBase> ActionFactory::create(const std::string& actionXml) {
  QUILUtils::XMLParser parser;
  // An unreadable document or a missing name is not logged here; readActions logs the null it
  // gets.
  if (!parser.initWithXMLString(actionXml)) return nullptr;
  std::string name;
  if (!parser.stringValueForXQuery(kNameQuery, name)) return nullptr;
  std::string type;
  parser.stringValueForXQuery(kTypeQuery, type);  // read, not used
  // The comparison is exact, so "Extract" is an unknown name.
  if (name != kExtractName) {
    Log(quil::QUIL_LOG_ERROR, kUnknownName, name.c_str());
    return nullptr;
  }
  auto action = std::make_unique<ExtractAction>();
  if (!action->initialize(actionXml)) {
    Log(quil::QUIL_LOG_WARN, kInitFailed);
    return nullptr;
  }
  return action;
}

}  // namespace morva::PackageDownloadManager
