// Where the desktop session's message bus listens, for the few desktop protocols the installer speaks on it (the
// launcher's progress display).
//
// Linux model: the session's own address (DBUS_SESSION_BUS_ADDRESS, the bus's convention), else the user bus
// socket "bus" in the session's runtime folder (XDG_RUNTIME_DIR, else /run/user/<uid>) when it exists. No bus is
// ever started (an "autolaunch:" address counts as none): without an address there is no bus, and callers do
// without it.
//
// Thread rules: any thread. The test override is set before other threads use it.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The session bus address, or nullopt when there is no session bus.
std::optional<std::string> SessionBusAddress();

// Tests only: the address SessionBusAddress answers (nullopt: no bus) until ClearSessionBusAddressForTesting.
void SetSessionBusAddressForTesting(std::optional<std::string> address);
void ClearSessionBusAddressForTesting();

}  // namespace platform
