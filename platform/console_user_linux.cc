/*
 * Works out which user a possibly elevated process serves, from the elevation tool's environment
 * entry, logind's seat0 session and the process's own ids. GetConsoleUser asks the replaced
 * service if there is one, else the LinuxConsoleUser, whose Current tries those sources in turn
 * and looks the chosen uid up in the user database. FolderUser, UserToLaunchFor and
 * ProcessOrConsoleUser put their own fallbacks around that answer. The test replacements are
 * process-wide state: atomics for the service and the display, a mutex for the seat user.
 */
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console_user.h"
#include "platform/user_database.h"

namespace platform {
namespace {

constexpr const char* kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY"};

std::mutex g_seatLock;
// A separate flag is needed because an empty g_seatUser is itself a valid replacement, meaning
// that no session is active.
bool g_seatReplaced = false;          // guarded by g_seatLock
std::optional<uid_t> g_seatUser;      // guarded by g_seatLock

// The user of the active session on seat0, when logind knows one. A greeter or lock-screen session is nobody's.
std::optional<uid_t> ActiveSeatUser() {
  {
    std::lock_guard<std::mutex> guard(g_seatLock);
    if (g_seatReplaced) return g_seatUser;
  }
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0) return std::nullopt;
  char* sessionClass = nullptr;
  // Stays true when the class cannot be read, so such a session still counts as a user's; only a
  // class that was read and differs from "user" rules it out.
  bool isUser = true;
  if (session != nullptr && sd_session_get_class(session, &sessionClass) >= 0 && sessionClass != nullptr) {
    isUser = std::strcmp(sessionClass, "user") == 0;
  }
  // Both strings were allocated by sd-login for the caller to free; free accepts the null left by
  // a call that set nothing.
  std::free(sessionClass);
  std::free(session);
  if (!isUser) return std::nullopt;
  return uid;
}

class LinuxConsoleUser : public ConsoleUserService {
 public:
  std::optional<ConsoleUser> Current() override {
    const std::optional<uid_t> caller = ElevationToolCaller();
    // With caller 1000 and uid 1001 active on seat0, a root process gets 1000. Caller 0 names no
    // one but root, so the seat is asked first. Each step returns its lookup's answer as it is: a
    // uid without an entry does not move on to the next source.
    if (caller && *caller != 0 && geteuid() == 0) return LookUpUserById(*caller);
    if (auto uid = ActiveSeatUser()) return LookUpUserById(*uid);
    if (caller) return LookUpUserById(*caller);
    if (getuid() != 0) return LookUpUserById(getuid());
    return std::nullopt;
  }
};

constexpr char kElevationCallerVariable[] = "PKEXEC_UID";

std::atomic<ConsoleUserService*> g_override{nullptr};
// -1: the environment decides; 0 or 1: the test's answer.
std::atomic<int> g_displayOverride{-1};

}  // namespace

std::optional<ConsoleUser> GetConsoleUser() {
  if (ConsoleUserService* service = g_override.load()) return service->Current();
  static LinuxConsoleUser linux_service;
  return linux_service.Current();
}

std::optional<ConsoleUser> FolderUser() {
  if (auto user = GetConsoleUser()) return user;
  return LookUpUserById(geteuid());
}

std::optional<ConsoleUser> UserToLaunchFor() {
  if (auto user = GetConsoleUser()) return user;
  if (HasDisplay()) return LookUpUserById(geteuid());
  return std::nullopt;
}

bool HasDisplay() {
  const int replaced = g_displayOverride.load();
  if (replaced >= 0) return replaced == 1;
  for (const char* name : kDisplayVariables) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as no display.
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::optional<ConsoleUser> ProcessOrConsoleUser() {
  if (geteuid() != 0) return LookUpUserById(geteuid());
  if (auto user = GetConsoleUser()) return user;
  return LookUpUserById(0);
}

std::optional<uid_t> ElevationToolCaller() {
  const char* value = std::getenv(kElevationCallerVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  // strtoul reports overflow only through errno and never clears it, so an old value would reject
  // a good number.
  errno = 0;
  const unsigned long uid = std::strtoul(value, &end, 10);
  // "1000" passes; "1000x" stops at the x and is refused. The highest uid accepted is 4294967294,
  // because 4294967295 is uid_t(-1), which system calls take as "no id".
  if (end == value || *end != '\0' || errno != 0 || uid > static_cast<unsigned long>(static_cast<uid_t>(-2))) {
    return std::nullopt;
  }
  return static_cast<uid_t>(uid);
}

std::string ElevationToolCallerEntry(uid_t uid) {
  return std::string(kElevationCallerVariable) + "=" + std::to_string(uid);
}

void SetConsoleUserServiceForTesting(ConsoleUserService* service) { g_override.store(service); }

// Folds the three answers into one atomic int: nullopt becomes -1, false 0 and true 1, as
// HasDisplay reads them.
void SetDisplayForTesting(std::optional<bool> present) { g_displayOverride.store(present ? (*present ? 1 : 0) : -1); }

void SetActiveSeatUserForTesting(std::optional<uid_t> uid) {
  std::lock_guard<std::mutex> guard(g_seatLock);
  g_seatReplaced = true;
  g_seatUser = uid;
}

void ResetActiveSeatUserForTesting() {
  std::lock_guard<std::mutex> guard(g_seatLock);
  g_seatReplaced = false;
  g_seatUser.reset();
}

}  // namespace platform
