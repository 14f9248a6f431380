#include "foundation/native_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "foundation/switch_to_login_user.h"
#include "platform/console_user.h"
#include "platform/descriptor_walk.h"
#include "platform/own_process.h"
#include "platform/safe_open.h"
#include "platform/unique_fd.h"
#include "platform/user_database.h"
#include "platform/user_identity.h"

namespace {

constexpr unsigned kAllOnes = static_cast<unsigned>(-1);

// The user database entry of the user the process runs as.
std::optional<platform::ConsoleUser> ProcessUser() { return platform::LookUpUserById(platform::EffectiveUserId()); }

}  // namespace

bool util_getUserFolderPath(std::string& out) {
  if (auto user = ProcessUser()) out = user->home;
  return true;
}

bool utilGetUserFolderPath(std::string& out) {
  auto user = platform::GetConsoleUser();
  if (user && !user->home.empty()) {
    out = user->home;
    return true;
  }
  return util_getUserFolderPath(out);
}

bool utilCreateDirectoryPathWithAttributes(const char* path, unsigned owner, unsigned group, unsigned short mode) {
  if (path == nullptr || *path == '\0') return false;
  // Made with the rights of whoever can change the path; only the folders made here are given away, each through
  // its own descriptor, and no link is followed below the part of the path that exists.
  QUILUtils::SwitchToLoginUser guard(platform::ActingUserForPath(path));
  if (!guard.ok()) return false;
  const bool giveAway = owner != kAllOnes && group != kAllOnes;
  return platform::MakeFolders(path, mode, [&](int folder) {
           return !giveAway ||
                  (platform::SetOpenFileOwner(folder, owner, group) && platform::SetOpenFileMode(folder, mode));
         }).valid();
}
