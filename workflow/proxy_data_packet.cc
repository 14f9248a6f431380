/*
 * Builds the XML text for entered proxy credentials by parsing an empty root element and adding
 * one child per value to it.
 */
#include "workflow/proxy_data_packet.h"

#include "foundation/shared_constants.h"
#include "foundation/xml_parser.h"

namespace {

constexpr char kProxyDataRoot[] = "<proxydata/>";
constexpr char kUserNameElement[] = "username";
constexpr char kPasswordElement[] = "password";
constexpr char kRememberElement[] = "remember";

}  // namespace

std::string BuildProxyDataPayload(const std::string& userName, const std::string& password, bool remember) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  std::string xml;
  // The chain stops at the first failed call, so a partly filled document is never serialised and
  // the caller gets an empty string.
  if (!document.initWithXMLString(kProxyDataRoot) || !document.getRootNode(root) ||
      !document.addChildToNode(kUserNameElement, userName, root) ||
      !document.addChildToNode(kPasswordElement, password, root) ||
      !document.addChildToNode(kRememberElement, remember ? "true" : "false", root) || !document.getXMLString(xml)) {
    return {};
  }
  return xml;
}
