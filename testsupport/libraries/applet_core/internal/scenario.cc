/*
 * Turns a scenario file into a Scenario value by running one XML query per setting. The value
 * starts with its defaults, so a setting the file leaves out keeps its default. Host calls are
 * collected in file order, with "" for an attribute that is absent.
 */
#include "testsupport/libraries/applet_core/internal/scenario.h"

#include <cstdlib>
#include <map>

#include "foundation/xml_parser.h"

namespace applet_core_stand_in {
namespace {

std::string Value(const std::map<std::string, std::string>& attributes, const char* name) {
  auto found = attributes.find(name);
  return found != attributes.end() ? found->second : std::string();
}

}  // namespace

Scenario ReadScenario(const std::string& path) {
  Scenario scenario;
  QUILUtils::XMLParser document;
  if (!document.initWithXMLPath(path)) return scenario;

  std::string value;
  if (document.stringValueForXQuery("/scenario/initialize/@result", value)) {
    // atoi gives 0 for text that does not start with a number, so result="abc" means 0 and not the
    // default 1.
    scenario.initializeResult = std::atoi(value.c_str());
  }
  if (document.stringValueForXQuery("/scenario/initialize/@delayMilliseconds", value)) {
    scenario.initializeDelayMilliseconds = std::atoi(value.c_str());
  }
  if (document.stringValueForXQuery("/scenario/replies/@kind", value)) scenario.staticReplies = value == "static";
  document.stringValueForXQuery("/scenario/applicationVersion", scenario.applicationVersion);
  if (document.stringValueForXQuery("/scenario/loadApplet/@reply", value)) {
    // An unknown value matches neither line and leaves normal loading in place.
    if (value == "notXml") scenario.loadReply = Scenario::LoadReply::kNotXml;
    if (value == "noInstanceID") scenario.loadReply = Scenario::LoadReply::kNoInstanceID;
  }

  int count = 0;
  void* calls = document.getNodeListForXQuery("/scenario/hostCall", &count);
  for (int i = 0; i < count; ++i) {
    const std::map<std::string, std::string> attributes =
        document.getAttrsMapOfNode(document.getNodeAtIndexFromNodeList(calls, i));
    // Filled by position: the order must follow HostCall's fields, which are all strings, so a
    // swap would still compile.
    scenario.hostCalls.push_back({Value(attributes, "on"), Value(attributes, "targetType"),
                                  Value(attributes, "targetAppletID"), Value(attributes, "sourceAppletID"),
                                  Value(attributes, "messageName"), Value(attributes, "payload")});
  }
  return scenario;
}

}  // namespace applet_core_stand_in
