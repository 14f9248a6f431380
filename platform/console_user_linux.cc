#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/console_user.h"

namespace platform {
namespace {

std::optional<ConsoleUser> LookUpUser(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (result == nullptr) return std::nullopt;
  ConsoleUser user;
  user.name = entry.pw_name ? entry.pw_name : "";
  user.uid = entry.pw_uid;
  user.gid = entry.pw_gid;
  user.home = entry.pw_dir ? entry.pw_dir : "";
  return user;
}

// The user of the active session on seat0, when logind knows one.
std::optional<uid_t> ActiveSeatUser() {
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0) return std::nullopt;
  std::free(session);
  return uid;
}

// pkexec records the uid of the user who asked for elevation.
std::optional<uid_t> ElevationCaller() {
  const char* value = std::getenv("PKEXEC_UID");
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  unsigned long uid = std::strtoul(value, &end, 10);
  if (end == value || *end != '\0') return std::nullopt;
  return static_cast<uid_t>(uid);
}

class LinuxConsoleUser : public ConsoleUserService {
 public:
  std::optional<ConsoleUser> Current() override {
    if (auto uid = ActiveSeatUser()) return LookUpUser(*uid);
    if (auto uid = ElevationCaller()) return LookUpUser(*uid);
    if (getuid() != 0) return LookUpUser(getuid());
    return std::nullopt;
  }
};

std::atomic<ConsoleUserService*> g_override{nullptr};

}  // namespace

std::optional<ConsoleUser> GetConsoleUser() {
  if (ConsoleUserService* service = g_override.load()) return service->Current();
  static LinuxConsoleUser linux_service;
  return linux_service.Current();
}

void SetConsoleUserServiceForTesting(ConsoleUserService* service) { g_override.store(service); }

}  // namespace platform
