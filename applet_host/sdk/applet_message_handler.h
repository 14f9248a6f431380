// The handler object a party may install in its AppletMessageManager: one operation per message name the manager
// binds when it is initialised ("Init", "OnUIQuit", ... "TrayNotificationClicked"). Each takes the payload and
// returns the reply; the defaults answer with an empty reply.
//
// Thread rules: operations run on whatever thread the message arrives on. Ownership: owned by its manager.
#pragma once

#include <string>

#include "applet_host/sdk/applet_message_output.h"

namespace VaskSDK {

class AppletMessageHandler {
 public:
  virtual ~AppletMessageHandler() = default;

  virtual AppletMessageOutput Init(const std::string& payload);
  virtual AppletMessageOutput OnUIQuit(const std::string& payload);
  virtual AppletMessageOutput ShowView(const std::string& payload);
  virtual AppletMessageOutput GetMenuList(const std::string& payload);
  virtual AppletMessageOutput ContainerMenuItemClicked(const std::string& payload);
  virtual AppletMessageOutput UserContextData(const std::string& payload);
  virtual AppletMessageOutput SignInComplete(const std::string& payload);
  virtual AppletMessageOutput SigningOut(const std::string& payload);
  virtual AppletMessageOutput TrayNotificationClicked(const std::string& payload);
};

}  // namespace VaskSDK
