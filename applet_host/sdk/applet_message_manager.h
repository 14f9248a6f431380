// The base of every party that speaks the applet protocol: its applet identity, the process-wide registry of
// managers by instance ID, the dispatch of an incoming message to a handler by the message's name, and the sending
// of messages to the core library or to other applets through the host's message function.
//
// Dispatch order: the handler object's operations (when one is installed), then methodHandlers (on this manager
// for a null target, else on the target), then messageObjectHandlers; a name bound nowhere is logged
// ("MethodNotFound", the name only) and answered with nothing. Payloads and replies are never logged: they carry
// proxy passwords and tokens.
//
// Thread rules: the registry is not locked. It is written while parties are set up (before the core can call in)
// and when they end, on the owner's thread; dispatch only reads it. processMessage runs on whatever thread the
// other module calls in on, so handler operations must allow that. A party that entered itself into the registry
// removes its entry (finalize) before it is destroyed; the destructor does not touch the registry.
// Ownership: the manager owns its handler object; the registry owns nothing.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "applet_host/sdk/applet_message_handler.h"
#include "applet_host/sdk/applet_message_output.h"
#include "applet_host/sdk/external_gateway.h"
#include "applet_host/sdk/message_object.h"
#include "applet_host/sdk/message_struct.h"

namespace VaskSDK {

class AppletMessageManager {
 public:
  using HandlerOperation = AppletMessageOutput (AppletMessageHandler::*)(const std::string& payload);
  using MethodOperation = AppletMessageOutput (AppletMessageManager::*)(const std::string& payload);
  using MessageObjectOperation = AppletMessageOutput (AppletMessageManager::*)(const MessageObject& message);

  // An operation of the owned handler object; the target is always null (the owned handler).
  struct HandlerEntry {
    HandlerOperation operation = nullptr;
    AppletMessageHandler* target = nullptr;
  };
  // An operation of a manager: this one for a null target, else the target. A derived class binds its own
  // operations with static_cast<MethodOperation>(&Derived::operation); a target must then be of that class.
  struct MethodEntry {
    MethodOperation operation = nullptr;
    AppletMessageManager* target = nullptr;
  };

  AppletMessageManager() = default;
  virtual ~AppletMessageManager() = default;
  AppletMessageManager(const AppletMessageManager&) = delete;
  AppletMessageManager& operator=(const AppletMessageManager&) = delete;

  // Keeps the host's callbacks, reads the identity from the command-line-arguments XML ("//CommandLineArguments/
  // appletID" ...; isHighDPI only for "1"), binds the handler object's names when one is installed, and enters
  // this manager into the registry under its instance ID (replacing an entry there). Always true.
  virtual bool initialize(const char* commandLineArgumentsXml, InitializationStructure* init);
  // Removes the registry entry under this manager's instance ID; false when there is none.
  virtual bool finalize(const char* unused);
  // Dispatches the message (order above); true when a handler took it, its reply then in output. A null message
  // or a name bound nowhere gives false and output unchanged.
  virtual bool processMessage(const MessageStruct* message, AppletMessageOutput& output);
  // Fills the empty source fields from this manager's identity and sends through the host's message function.
  virtual std::string sendMessage(MessageObject& message);

  // The manager under the instance ID; a null or empty ID gives the first in byte order. Null when none.
  static AppletMessageManager* GetInstance(const char* instanceID);
  static AppletMessageManager* GetInstance(const std::string& instanceID);

  std::string sendSyncMessageToCore(const std::string& name, const std::string& payload);
  std::string sendSyncMessageToApplet(const std::string& targetAppletID, const std::string& targetAppletVersion,
                                      const std::string& name, const std::string& payload);
  std::string sendAsyncMessageToApplet(const std::string& targetAppletID, const std::string& targetAppletVersion,
                                       const std::string& name, const std::string& payload);

  const std::string& getAppletID() const { return appletID; }
  const std::string& getAppletVersion() const { return appletVersion; }
  const std::string& getAppletInstanceID() const { return appletInstanceID; }
  const std::string& getAppletDIR() const { return appletDIR; }
  bool getIsHighDPI() const { return isHighDPI; }

 protected:
  // Sets each empty source field of the message from this manager's identity; set fields are kept.
  void fillSourceFields(MessageObject& message) const;
  // Installs the handler object (bound to its names by the next initialize).
  void setHandler(std::unique_ptr<AppletMessageHandler> handlerObject) { handler = std::move(handlerObject); }

  std::map<std::string, HandlerEntry> messageHandlers;
  std::map<std::string, MethodEntry> methodHandlers;
  std::map<std::string, MessageObjectOperation> messageObjectHandlers;
  std::string appletID;
  std::string appletVersion;
  std::string appletInstanceID;
  std::string appletDIR;
  ExternalGateway gateway;
  bool isHighDPI = false;
  std::unique_ptr<AppletMessageHandler> handler;

  // Every registered manager of this party, by instance ID; plain pointers.
  static std::map<std::string, AppletMessageManager*> mInstances;

 private:
  std::string sendToApplet(const std::string& targetAppletID, const std::string& targetAppletVersion,
                           const std::string& name, const std::string& payload, bool isAsync);
};

}  // namespace VaskSDK
