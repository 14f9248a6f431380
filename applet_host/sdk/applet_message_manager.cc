/*
 * Connects an applet to its host: it reads the applet's identity from the launch XML, routes
 * incoming messages to a handler and sends outgoing ones through the gateway. initialize must run
 * first, because it registers the host, binds the handler's operations and enters the manager in
 * the shared mInstances map, where GetInstance finds it. Incoming messages go through
 * processMessage, which tries three handler maps in a fixed order. Outgoing ones all end in
 * sendMessage, which fills in the sender's identity before the gateway takes over.
 */
#include "applet_host/sdk/applet_message_manager.h"

#include "foundation/application_log_hook.h"
#include "foundation/xml_parser.h"

namespace VaskSDK {
namespace {

constexpr char kTag[] = "AppletMessageManager";
constexpr int kLevelDebug = 20;
constexpr char kMethodNotFoundCode[] = "MethodNotFound";
constexpr char kMethodNotFoundFormat[] = "WARN: %s message is not defined";

constexpr char kAppletIDQuery[] = "//CommandLineArguments/appletID";
constexpr char kAppletVersionQuery[] = "//CommandLineArguments/appletVersion";
constexpr char kAppletInstanceIDQuery[] = "//CommandLineArguments/appletInstanceID";
constexpr char kAppletDIRQuery[] = "//CommandLineArguments/appletDIR";
constexpr char kIsHighDPIQuery[] = "//CommandLineArguments/isHighDPI";
constexpr char kHighDPIOn[] = "1";

struct HandlerName {
  const char* name;
  AppletMessageManager::HandlerOperation operation;
};

// The names are matched exactly, including case. A new operation in AppletMessageHandler is not
// reachable by message until it has a row here.
const HandlerName kHandlerNames[] = {
    {"Init", &AppletMessageHandler::Init},
    {"OnUIQuit", &AppletMessageHandler::OnUIQuit},
    {"ShowView", &AppletMessageHandler::ShowView},
    {"GetMenuList", &AppletMessageHandler::GetMenuList},
    {"ContainerMenuItemClicked", &AppletMessageHandler::ContainerMenuItemClicked},
    {"UserContextData", &AppletMessageHandler::UserContextData},
    {"SignInComplete", &AppletMessageHandler::SignInComplete},
    {"SigningOut", &AppletMessageHandler::SigningOut},
    {"TrayNotificationClicked", &AppletMessageHandler::TrayNotificationClicked},
};

// Constructing a std::string from a null pointer is not allowed, so C strings from the host pass
// through here and null becomes "".
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

// Holds plain pointers and owns nothing; a manager must be taken out with finalize before it is
// destroyed.
std::map<std::string, AppletMessageManager*> AppletMessageManager::mInstances;

// Returns true even when the arguments are not XML; the identity fields then keep their earlier
// values, and the manager is registered under whatever appletInstanceID holds.
bool AppletMessageManager::initialize(const char* commandLineArgumentsXml, InitializationStructure* init) {
  gateway.registerHost(init);

  QUILUtils::XMLParser arguments;
  if (arguments.initWithXMLString(Text(commandLineArgumentsXml))) {
    arguments.stringValueForXQuery(kAppletIDQuery, appletID);
    arguments.stringValueForXQuery(kAppletVersionQuery, appletVersion);
    arguments.stringValueForXQuery(kAppletInstanceIDQuery, appletInstanceID);
    arguments.stringValueForXQuery(kAppletDIRQuery, appletDIR);
    std::string highDPI;
    // Only the exact value "1" turns this on; "true" or a missing element gives false.
    isHighDPI = arguments.stringValueForXQuery(kIsHighDPIQuery, highDPI) && highDPI == kHighDPIOn;
  } else {
    isHighDPI = false;
  }

  // The handler has to be installed before initialize, as its operations are bound only here. The
  // null target marks an entry as belonging to the handler, which processMessage checks.
  if (handler) {
    for (const HandlerName& entry : kHandlerNames) messageHandlers[entry.name] = HandlerEntry{entry.operation, nullptr};
  }
  // This must follow the parsing, which supplies the key. A second manager with the same id
  // replaces the first in the map.
  mInstances[appletInstanceID] = this;
  return true;
}

// False means that nothing was registered under this id, as on a second call.
bool AppletMessageManager::finalize(const char*) { return mInstances.erase(appletInstanceID) > 0; }

AppletMessageManager* AppletMessageManager::GetInstance(const char* instanceID) {
  return GetInstance(Text(instanceID));
}

AppletMessageManager* AppletMessageManager::GetInstance(const std::string& instanceID) {
  // An empty id asks for whichever manager comes first in the map's string order, so "10" is
  // chosen before "9".
  if (instanceID.empty()) return mInstances.empty() ? nullptr : mInstances.begin()->second;
  auto found = mInstances.find(instanceID);
  return found != mInstances.end() ? found->second : nullptr;
}

// The installed handler comes first, then methodHandlers, then messageObjectHandlers; the first
// match answers and the rest are not tried. False means no match, and `output` is then unchanged.
bool AppletMessageManager::processMessage(const MessageStruct* message, AppletMessageOutput& output) {
  if (message == nullptr) return false;
  const std::string name = Text(message->messageName);

  if (handler) {
    auto found = messageHandlers.find(name);
    if (found != messageHandlers.end() && found->second.target == nullptr && found->second.operation != nullptr) {
      output = (handler.get()->*found->second.operation)(Text(message->payload));
      return true;
    }
  }

  auto method = methodHandlers.find(name);
  if (method != methodHandlers.end() && method->second.operation != nullptr) {
    // An entry may name another manager to run the operation; without one it runs on this manager.
    AppletMessageManager* target = method->second.target != nullptr ? method->second.target : this;
    output = (target->*method->second.operation)(Text(message->payload));
    return true;
  }

  auto objectHandler = messageObjectHandlers.find(name);
  if (objectHandler != messageObjectHandlers.end() && objectHandler->second != nullptr) {
    // Handlers of this kind receive the whole message as an object, not just its payload.
    const MessageObject object(*message);
    output = (this->*objectHandler->second)(object);
    return true;
  }

  if (ApplicationLogHookFn hook = QUILUtils::ApplicationLogHook()) {
    hook(kLevelDebug, QUILUtils::kApplicationLogDomain, kTag, "", kMethodNotFoundCode, kMethodNotFoundFormat,
         name.c_str());
  }
  return false;
}

// Only empty fields are filled, so a caller that has set a source of its own keeps it.
void AppletMessageManager::fillSourceFields(MessageObject& message) const {
  if (message.sourceAppletID.empty()) message.sourceAppletID = appletID;
  if (message.sourceAppletVersion.empty()) message.sourceAppletVersion = appletVersion;
  if (message.sourceInstanceID.empty()) message.sourceInstanceID = appletInstanceID;
}

// The caller's message object is itself changed, since the source fields are filled in place.
std::string AppletMessageManager::sendMessage(MessageObject& message) {
  fillSourceFields(message);
  return gateway.sendMessageToHost(message);
}

std::string AppletMessageManager::sendSyncMessageToCore(const std::string& name, const std::string& payload) {
  MessageObject message;
  message.targetType = kTargetTypeCore;
  message.messageName = name;
  message.payload = payload;
  message.isAsync = false;
  return sendMessage(message);
}

// Shared by the synchronous and asynchronous forms, which differ only in isAsync. The string
// returned is whatever the gateway gives back, in both cases.
std::string AppletMessageManager::sendToApplet(const std::string& targetAppletID,
                                               const std::string& targetAppletVersion, const std::string& name,
                                               const std::string& payload, bool isAsync) {
  MessageObject message;
  message.targetType = kTargetTypeApplet;
  message.targetAppletID = targetAppletID;
  message.targetAppletVersion = targetAppletVersion;
  message.messageName = name;
  message.payload = payload;
  message.isAsync = isAsync;
  return sendMessage(message);
}

std::string AppletMessageManager::sendSyncMessageToApplet(const std::string& targetAppletID,
                                                          const std::string& targetAppletVersion,
                                                          const std::string& name, const std::string& payload) {
  return sendToApplet(targetAppletID, targetAppletVersion, name, payload, false);
}

std::string AppletMessageManager::sendAsyncMessageToApplet(const std::string& targetAppletID,
                                                           const std::string& targetAppletVersion,
                                                           const std::string& name, const std::string& payload) {
  return sendToApplet(targetAppletID, targetAppletVersion, name, payload, true);
}

}  // namespace VaskSDK
