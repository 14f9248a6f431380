/*
 * Turns a scenario file into a tree of plain Step values. ReadScenario parses the file and fetches
 * the context, then ReadSteps walks the elements and calls itself for each nested list of steps.
 * Children hands out every node together with its path, because the parser reads attributes by
 * node but finds child elements by query.
 */
#include "testsupport/libraries/apps_panel_applet/internal/panel_scenario.h"

#include <cstdlib>

#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"

namespace apps_panel_stand_in {
namespace {

// The fallback covers a missing attribute only; text that is no number gives 0 through atoi.
int Number(const std::map<std::string, std::string>& attributes, const char* name, int fallback) {
  const auto found = attributes.find(name);
  return found == attributes.end() ? fallback : std::atoi(found->second.c_str());
}

std::string Text(const std::map<std::string, std::string>& attributes, const char* name) {
  const auto found = attributes.find(name);
  return found == attributes.end() ? std::string() : found->second;
}

// An empty map gives "", which matches no known element, so such a node is skipped.
std::string ElementName(QUILUtils::XMLParser& document, void* node) {
  const std::map<std::string, std::string> own = document.getMapOfNode(node);
  return own.empty() ? std::string() : own.begin()->first;
}

// The child elements of the element at path, each with its own positional path.
std::vector<std::pair<void*, std::string>> Children(QUILUtils::XMLParser& document, const std::string& path) {
  std::vector<std::pair<void*, std::string>> children;
  int count = 0;
  void* list = document.getNodeListForXQuery(path + "/*", &count);
  for (int i = 0; i < count; ++i) {
    children.emplace_back(document.getNodeAtIndexFromNodeList(list, i), path + "/*[" + std::to_string(i + 1) + "]");
  }
  return children;
}

std::vector<Step> ReadSteps(QUILUtils::XMLParser& document, const std::string& path, const std::string& context) {
  std::vector<Step> steps;
  for (const auto& [node, childPath] : Children(document, path)) {
    const std::string element = ElementName(document, node);
    const std::map<std::string, std::string> attributes = document.getAttrsMapOfNode(node);
    Step step;
    if (element == "send") {
      step.kind = Step::Kind::kSend;
      step.name = Text(attributes, "name");
      step.delayMilliseconds = Number(attributes, "delayMilliseconds", 0);
      const auto payload = Children(document, childPath);
      // Only the first child element becomes the payload; without one it stays empty.
      if (!payload.empty()) document.getXMLStringOfNode(payload.front().first, step.payload);
      StringUtils::Replace(step.payload, kContextPlaceholder, context);
    } else if (element == "expect") {
      step.kind = Step::Kind::kExpect;
      step.name = Text(attributes, "name");
      // The fallback is the default from Step, so that value is set in one place.
      step.timeoutMilliseconds = Number(attributes, "timeoutMilliseconds", step.timeoutMilliseconds);
      for (const auto& [branchNode, branchPath] : Children(document, childPath)) {
        const std::string branchElement = ElementName(document, branchNode);
        if (branchElement == "on") {
          // Branches keep their file order, which decides between two that both match.
          step.branches.push_back({document.getAttrsMapOfNode(branchNode), ReadSteps(document, branchPath, context)});
        } else if (branchElement == "timeout") {
          // Assigned, not appended: a second <timeout> replaces the steps of the first.
          step.onTimeout = ReadSteps(document, branchPath, context);
        }
      }
    } else if (element == "repeat") {
      step.kind = Step::Kind::kRepeat;
      step.count = Number(attributes, "count", 1);
      step.steps = ReadSteps(document, childPath, context);
    } else if (element == "install") {
      step.kind = Step::Kind::kInstall;
      step.product = Text(attributes, "product");
      step.version = Text(attributes, "version");
      step.folder = Text(attributes, "folder");
      step.root = Text(attributes, "root");
      for (const auto& [failedNode, failedPath] : Children(document, childPath)) {
        if (ElementName(document, failedNode) == "failed") step.onFailure = ReadSteps(document, failedPath, context);
      }
    } else if (element == "end") {
      step.kind = Step::Kind::kEnd;
    } else {
      // Skips the push below, so an unknown element leaves no default step, which would be a kEnd.
      continue;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

Scenario ReadScenario(const std::string& path) {
  Scenario scenario;
  QUILUtils::XMLParser document;
  if (!document.initWithXMLPath(path)) return scenario;
  std::string context;
  document.stringValueForXQuery("/scenario/@context", context);
  scenario.steps = ReadSteps(document, "/scenario", context);
  // Set last, so a parsed scenario without steps can be told from a file that could not be read.
  scenario.loaded = true;
  return scenario;
}

}  // namespace apps_panel_stand_in
