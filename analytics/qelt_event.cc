/*
 * Builds the XML of one event through XMLParser: a fixed root, the non-empty fields as child
 * elements, then the parameter block. Any failing step ends the build with false, and `out` is
 * written only by the last call.
 */
#include "analytics/qelt_event.h"

#include <utility>

#include "analytics/text_sanitizer.h"
#include "foundation/xml_parser.h"

namespace AnalyticsFramework {
namespace {

constexpr char kRootXML[] = "<HostedServicesEvent/>";
constexpr char kParamData[] = "eventParamData";
constexpr char kParam[] = "eventParam";
constexpr char kNameAttribute[] = "name";

bool AddParam(QUILUtils::XMLParser& xml, void* parent, const std::string& name, const std::string& value) {
  void* node = nullptr;
  // The order matters: addChildToNode fills `node`, which the attribute call needs, and `&&` skips
  // that call when no child was made.
  return xml.addChildToNode(kParam, ToXMLText(value), parent, node) &&
         xml.addAttributeToNode(node, kNameAttribute, ToXMLText(name));
}

}  // namespace

bool QELTEvent::toXMLString(std::string& out) {
  QUILUtils::XMLParser xml;
  void* root = nullptr;
  if (!xml.initWithXMLString(kRootXML) || !xml.getRootNode(root)) return false;
  const std::pair<const char*, const std::string*> fields[] = {
      {"eventGuid", &guid},          {"eventDts", &eventDts},
      {"eventCode", &eventCode},     {"eventSubCode", &eventSubCode},
      {"eventSource", &eventSource}, {"userGuid", &userGuid},
      {"eventReqActionCode", &eventReqActionCode}, {"userTID", &userTID},
      {"blob", &blob},
  };
  for (const auto& [name, value] : fields) {
    if (!value->empty() && !xml.addChildToNode(name, ToXMLText(*value), root)) return false;
  }
  void* params = nullptr;
  // Added even when no parameter follows, so the element is present in each finished document.
  if (!xml.addChildToNode(kParamData, "", root, params)) return false;
  for (const auto& [name, value] : attributes) {
    if (!AddParam(xml, params, name, value)) return false;
  }
  // These three values were already written as elements above; here they appear a second time as
  // named parameters, again only when not empty.
  if (!guid.empty() && !AddParam(xml, params, "event.guid", guid)) return false;
  if (!eventDts.empty() && !AddParam(xml, params, "event.dts_end", eventDts)) return false;
  if (!userGuid.empty() && !AddParam(xml, params, "event.user_guid", userGuid)) return false;
  return xml.getXMLString(out);
}

}  // namespace AnalyticsFramework
