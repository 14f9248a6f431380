#include "foundation/native_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/console_user.h"
#include "platform/unique_fd.h"
#include "platform/user_database.h"

namespace {

constexpr unsigned kAllOnes = static_cast<unsigned>(-1);

// The user database entry of the user the process runs as.
std::optional<platform::ConsoleUser> ProcessUser() { return platform::LookUpUserById(geteuid()); }

// The path without its last component (trailing slashes dropped first): "/" for a top-level entry, "" for a bare
// name.
std::string ParentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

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
  struct stat info {};
  std::string parent = ParentOf(path);
  if (!parent.empty() && parent != path && lstat(parent.c_str(), &info) != 0) {
    utilCreateDirectoryPathWithAttributes(parent.c_str(), owner, group, mode);
  }
  if (lstat(path, &info) == 0) return true;
  if (mkdir(path, mode) != 0) return errno == EEXIST;
  if (owner == kAllOnes || group == kAllOnes) return true;
  // Only the folder made here is given away, through a handle that cannot have followed a link.
  platform::UniqueFd folder(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() == -1) return false;
  return fchown(folder.get(), owner, group) == 0 && fchmod(folder.get(), mode) == 0;
}
