// Asking the core library to load or unload an applet, through the first registered message manager of this party
// (AppletMessageManager::GetInstance(nullptr)). The request is "<applet appletID=... appletVersion=...
// instanceID=.../>" sent synchronously to the core as "LoadApplet" or "UnloadApplet".
//
// Thread rules: as the manager's sending. Ownership: none.
#pragma once

#include <string>

namespace VaskSDK::Core {

inline constexpr char kLoadAppletMessage[] = "LoadApplet";
inline constexpr char kUnloadAppletMessage[] = "UnloadApplet";

// True when the core answered with XML holding an instanceID, which is then stored in instanceID (pass the current
// one, empty on a first load). A reply that is not XML leaves instanceID unchanged. False, sending nothing, when no
// manager is registered or the request cannot be built.
bool LoadApplet(const std::string& appletID, const std::string& appletVersion, std::string& instanceID);
// True exactly when the core answered "true".
bool UnloadApplet(const std::string& appletID, const std::string& appletVersion, const std::string& instanceID);

}  // namespace VaskSDK::Core
