#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console_user.h"
#include "platform/elevation.h"
#include "platform/user_database.h"

namespace platform {
namespace {

// The user of the active session on seat0, when logind knows one. A greeter or lock-screen session is nobody's.
std::optional<uid_t> ActiveSeatUser() {
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0) return std::nullopt;
  char* sessionClass = nullptr;
  bool isUser = true;
  if (session != nullptr && sd_session_get_class(session, &sessionClass) >= 0 && sessionClass != nullptr) {
    isUser = std::strcmp(sessionClass, "user") == 0;
  }
  std::free(sessionClass);
  std::free(session);
  if (!isUser) return std::nullopt;
  return uid;
}

class LinuxConsoleUser : public ConsoleUserService {
 public:
  std::optional<ConsoleUser> Current() override {
    if (auto uid = ActiveSeatUser()) return LookUpUserById(*uid);
    if (auto uid = ElevationToolCaller()) return LookUpUserById(*uid);
    if (getuid() != 0) return LookUpUserById(getuid());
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

std::optional<ConsoleUser> FolderUser() {
  if (auto user = GetConsoleUser()) return user;
  return LookUpUserById(geteuid());
}

std::optional<ConsoleUser> ProcessOrConsoleUser() {
  if (geteuid() != 0) return LookUpUserById(geteuid());
  if (auto user = GetConsoleUser()) return user;
  return LookUpUserById(0);
}

void SetConsoleUserServiceForTesting(ConsoleUserService* service) { g_override.store(service); }

}  // namespace platform
