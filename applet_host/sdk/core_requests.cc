/*
 * Builds an applet request as XML, sends it to the core through the first registered manager and
 * reads the answer. Loading and unloading share SendToCore and differ only in the message name and
 * in how they judge the reply.
 */
#include "applet_host/sdk/core_requests.h"

#include "applet_host/sdk/applet_message_manager.h"
#include "foundation/xml_parser.h"

namespace VaskSDK::Core {
namespace {

constexpr char kAppletTemplate[] = "<applet></applet>";
constexpr char kAppletIDAttribute[] = "appletID";
constexpr char kAppletVersionAttribute[] = "appletVersion";
constexpr char kInstanceIDAttribute[] = "instanceID";
constexpr char kInstanceIDQuery[] = "//instanceID";
constexpr char kUnloadedReply[] = "true";

// The request document; false when a value cannot be carried in it.
bool AppletXml(const std::string& appletID, const std::string& appletVersion, const std::string& instanceID,
               std::string& xml) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  // The chain stops at the first failing step, and root must be filled before attributes can be
  // added to it. The text is taken last, so a request lacking an attribute is never sent.
  return document.initWithXMLString(kAppletTemplate) && document.getRootNode(root) &&
         document.addAttributeToNode(root, kAppletIDAttribute, appletID) &&
         document.addAttributeToNode(root, kAppletVersionAttribute, appletVersion) &&
         document.addAttributeToNode(root, kInstanceIDAttribute, instanceID) && document.getXMLString(xml);
}

// Sends the request to the core; false when there is no manager or no request.
bool SendToCore(const char* name, const std::string& appletID, const std::string& appletVersion,
                const std::string& instanceID, std::string& reply) {
  AppletMessageManager* manager = AppletMessageManager::GetInstance(nullptr);
  std::string xml;
  // False means that nothing was sent. Once the message goes out the result is true even for an
  // empty reply, so judging the reply is left to the caller.
  if (manager == nullptr || !AppletXml(appletID, appletVersion, instanceID, xml)) return false;
  reply = manager->sendSyncMessageToCore(name, xml);
  return true;
}

}  // namespace

bool LoadApplet(const std::string& appletID, const std::string& appletVersion, std::string& instanceID) {
  std::string reply;
  if (!SendToCore(kLoadAppletMessage, appletID, appletVersion, instanceID, reply)) return false;
  QUILUtils::XMLParser answer;
  if (!answer.initWithXMLString(reply)) return false;
  // instanceID is both input and output: the request already carried the old value by the time the
  // answer may replace it.
  return answer.stringValueForXQuery(kInstanceIDQuery, instanceID);
}

bool UnloadApplet(const std::string& appletID, const std::string& appletVersion, const std::string& instanceID) {
  std::string reply;
  if (!SendToCore(kUnloadAppletMessage, appletID, appletVersion, instanceID, reply)) return false;
  // The comparison is exact, so "True" or an empty reply counts as not unloaded.
  return reply == kUnloadedReply;
}

}  // namespace VaskSDK::Core
