/*
 * Works out the bus address afresh on each call, so changes to the environment or the socket show
 * at once. The override outranks both, and the mutex guards nothing else.
 */
#include "platform/session_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

constexpr char kAddressVariable[] = "DBUS_SESSION_BUS_ADDRESS";
constexpr char kRuntimeFolderVariable[] = "XDG_RUNTIME_DIR";
constexpr char kUserBusSocket[] = "/bus";
constexpr char kAutolaunchPrefix[] = "autolaunch:";

std::mutex g_mutex;
bool g_overridden = false;                // guarded by g_mutex
std::optional<std::string> g_override;   // guarded by g_mutex

bool IsSocket(const std::string& path) {
  struct stat status{};
  // lstat does not follow a link, so a symbolic link named "bus" does not count even if it leads
  // to a socket.
  return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

std::optional<std::string> SessionBusAddress() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The separate flag lets an override of nullopt mean "no bus" instead of "not overridden".
    if (g_overridden) return g_override;
  }
  if (const char* address = std::getenv(kAddressVariable); address != nullptr && address[0] != '\0') {
    // An autolaunch address would start a bus of its own.
    if (std::string(address).rfind(kAutolaunchPrefix, 0) == 0) return std::nullopt;
    return std::string(address);
  }
  const char* runtime = std::getenv(kRuntimeFolderVariable);
  // A relative runtime folder is ignored. For uid 1000 the fallback gives
  // "unix:path=/run/user/1000/bus".
  const std::string folder =
      runtime != nullptr && runtime[0] == '/' ? std::string(runtime) : "/run/user/" + std::to_string(getuid());
  const std::string socket = folder + kUserBusSocket;
  if (IsSocket(socket)) return "unix:path=" + socket;
  return std::nullopt;
}

void SetSessionBusAddressForTesting(std::optional<std::string> address) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_overridden = true;
  g_override = std::move(address);
}

void ClearSessionBusAddressForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_overridden = false;
  g_override.reset();
}

}  // namespace platform
