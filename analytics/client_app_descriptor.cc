/*
 * Builds the XML by starting from an empty root element and appending the three fields in a fixed
 * order, each passed through ToXMLText first.
 */
#include "analytics/client_app_descriptor.h"

#include "analytics/text_sanitizer.h"
#include "foundation/xml_parser.h"

namespace AnalyticsFramework {

bool ClientAppDescriptor::toXMLString(std::string& out) const {
  QUILUtils::XMLParser xml;
  void* root = nullptr;
  if (!xml.initWithXMLString("<ClientAppDescriptor/>") || !xml.getRootNode(root)) return false;
  // The chain stops at the first child that fails, and out is then left as it was.
  if (!xml.addChildToNode("clientAppName", ToXMLText(clientAppName), root) ||
      !xml.addChildToNode("clientAppVersion", ToXMLText(clientAppVersion), root) ||
      !xml.addChildToNode("qeltPrefix", ToXMLText(qeltPrefix), root)) {
    return false;
  }
  return xml.getXMLString(out);
}

}  // namespace AnalyticsFramework
