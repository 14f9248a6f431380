/*
 * Gives each message operation a default that ignores its payload and returns an empty reply, so a
 * derived handler overrides only what it needs. A default still counts as handled:
 * AppletMessageManager::processMessage returns true after it and does not try its other handler
 * maps.
 */
#include "applet_host/sdk/applet_message_handler.h"

namespace VaskSDK {

AppletMessageOutput AppletMessageHandler::Init(const std::string&) { return {}; }
AppletMessageOutput AppletMessageHandler::OnUIQuit(const std::string&) { return {}; }
AppletMessageOutput AppletMessageHandler::ShowView(const std::string&) { return {}; }
AppletMessageOutput AppletMessageHandler::GetMenuList(const std::string&) { return {}; }
AppletMessageOutput AppletMessageHandler::ContainerMenuItemClicked(const std::string&) { return {}; }
AppletMessageOutput AppletMessageHandler::UserContextData(const std::string&) { return {}; }
AppletMessageOutput AppletMessageHandler::SignInComplete(const std::string&) { return {}; }
AppletMessageOutput AppletMessageHandler::SigningOut(const std::string&) { return {}; }
AppletMessageOutput AppletMessageHandler::TrayNotificationClicked(const std::string&) { return {}; }

}  // namespace VaskSDK
