#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "platform/file_bytes.h"
#include "platform/descriptor_walk.h"
#include "platform/system_root.h"
#include "platform/unique_fd.h"
#include "platform/user_database.h"
#include "platform/user_identity.h"
#include "platform/well_known_folders.h"

namespace platform {
namespace {

constexpr mode_t kUserFolderMode = 0700;
constexpr char kUserDirsFile[] = ".config/user-dirs.dirs";
constexpr size_t kUserDirsFileCap = 64 * 1024;

std::string LocalFolder(Folder folder) {
  switch (folder) {
    case Folder::kLocalApplications: return Rooted("/opt");
    case Folder::kLocalApplicationSupport:
    case Folder::kLocalLibrary: return Rooted("/var/lib");
    case Folder::kLocalUsers: return Rooted("/home");
    case Folder::kLaunchAgents: return Rooted("/etc/xdg/autostart/");
    case Folder::kTemp: return Rooted("/tmp");
    case Folder::kVolumes: return Rooted("/media");
    default: return std::string();
  }
}

// The relative folder of a user folder below the home.
std::string UserRelative(Folder folder) {
  switch (folder) {
    case Folder::kUserApplicationSupport:
    case Folder::kUserLibrary: return ".local/share";
    case Folder::kUserLogs: return ".local/state";
    case Folder::kUserDocuments: return "Documents";
    case Folder::kUserDesktop: return "Desktop";
    case Folder::kUserDownloads: return "Downloads";
    default: return std::string();
  }
}

const char* XdgKey(Folder folder) {
  switch (folder) {
    case Folder::kUserDocuments: return "XDG_DOCUMENTS_DIR";
    case Folder::kUserDesktop: return "XDG_DESKTOP_DIR";
    case Folder::kUserDownloads: return "XDG_DOWNLOAD_DIR";
    default: return nullptr;
  }
}

// The value of `key` in the user's user-dirs.dirs: "$HOME/x" or an absolute path, in double quotes. The file is
// the user's: it is read with the user's rights (the caller's guard), refused when it is no regular file and
// read no further than a settings file can sensibly be.
std::string XdgUserDir(const std::string& home, const char* key) {
  std::string text;
  if (!ReadFileBytes(home + "/" + kUserDirsFile, text, kUserDirsFileCap)) return std::string();
  std::istringstream file(text);
  std::string line;
  const std::string prefix = std::string(key) + "=";
  while (std::getline(file, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
    std::string value = line.substr(start + prefix.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.compare(0, 5, "$HOME") == 0) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest[0] != '/') continue;
      while (!rest.empty() && rest.back() == '/') rest.pop_back();
      return rest.empty() ? std::string() : home + rest;  // "$HOME/" alone: use the default
    }
    if (!value.empty() && value[0] == '/' && value.find("/../") == std::string::npos) return value;
  }
  return std::string();
}

std::string TrimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool GetUserFolderPath(Folder folder, const ConsoleUser& user, std::string& out) {
  if (user.home.empty() || user.home[0] != '/') return false;
  const std::string home = TrimTrailingSlashes(user.home);
  if (folder == Folder::kUserHome) {
    out = home;
    return true;
  }
  const std::string relative = UserRelative(folder);
  if (relative.empty()) return false;
  if (const char* key = XdgKey(folder)) {
    std::string configured = XdgUserDir(home, key);
    if (!configured.empty()) {
      out = configured;
      return true;
    }
  }
  out = home + "/" + relative;
  return true;
}

int CreateFoldersBelow(const std::string& base, const std::string& relative, mode_t mode, uid_t uid, gid_t gid) {
  UniqueFd top = OpenFolder(base, true);
  if (!top.valid()) return errno;
  // Made inside a user guard, a folder is already the user's.
  const bool giveAway = uid != CurrentThreadFsUid() || gid != getegid();
  UniqueFd last = MakeFoldersAt(top.get(), relative, mode, [&](int folder) {
    return !giveAway || fchown(folder, uid, gid) == 0;
  });
  return last.valid() ? 0 : (errno != 0 ? errno : EIO);
}

std::string PreparePrivateLogFolder(const std::string& relative) {
  constexpr mode_t kPrivateFolderMode = 0700;
  std::string logs;
  if (!GetFolder(Folder::kUserLogs, logs)) return "";
  const std::optional<ConsoleUser> user = FolderUser();
  UserIdentityGuard asUser(user);
  if (!asUser.ok()) return "";
  const uid_t owner = CurrentThreadFsUid();
  UniqueFd folder = OpenFolder(logs, true);
  std::stringstream levels(relative);
  std::string level;
  while (folder.valid() && std::getline(levels, level, '/')) {
    if (level.empty()) continue;
    if (level == "." || level == "..") {
      errno = EINVAL;
      return "";
    }
    if (mkdirat(folder.get(), level.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return "";
    UniqueFd next = OpenFolderAt(folder.get(), level);
    struct stat status {};
    if (!next.valid() || fstat(next.get(), &status) != 0) return "";
    if (status.st_uid == owner && (status.st_mode & 077) != 0 && fchmod(next.get(), kPrivateFolderMode) != 0) {
      return "";
    }
    folder = std::move(next);
  }
  if (!folder.valid()) return "";
  return TrimTrailingSlashes(logs) + "/" + relative;
}

bool GetFolder(Folder folder, std::string& out) {
  std::string local = LocalFolder(folder);
  if (!local.empty()) {
    out = local;
    return true;
  }
  std::optional<ConsoleUser> user = FolderUser();
  if (!user) return false;
  std::string path;
  // The lookup and the folders it makes run with the user's rights, so what is made is the user's. Root's rights
  // are not used in the user's folders: a level that an earlier run left root-owned is not taken over either.
  UserIdentityGuard guard(user);
  if (!guard.ok() || !GetUserFolderPath(folder, *user, path)) return false;
  if (folder != Folder::kUserHome) {
    const std::string home = TrimTrailingSlashes(user->home);
    const bool inHome = path.compare(0, home.size() + 1, home + "/") == 0;
    struct stat status{};
    if (stat(path.c_str(), &status) != 0) {
      // Only folders inside the home are created; a configured folder elsewhere must exist already.
      if (!inHome) return false;
      if (CreateFoldersBelow(home, path.substr(home.size() + 1), kUserFolderMode, user->uid, user->gid) != 0) {
        return false;
      }
    }
  }
  out = path;
  return true;
}

std::vector<std::string> ProtectedSystemFolders() {
  // The folders of this platform's table and the usual system hierarchy.
  static const char* const kLinuxFolders[] = {
      "/opt",  "/var/lib", "/home", "/etc/xdg/autostart", "/tmp",      "/media",     "/usr",      "/usr/local",
      "/var",  "/bin",     "/sbin", "/etc",               "/lib",      "/lib32",     "/lib64",    "/libx32",
      "/boot", "/dev",     "/proc", "/sys",               "/run",      "/root",      "/srv",      "/mnt",
      "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/share", "/var/tmp", "/var/log",
  };
  // The system folders the installer knows from macOS.
  static const char* const kMacFolders[] = {
      "/Applications", "/Library", "/Library/Application Support", "/System", "/Users", "/private",
  };
  std::vector<std::string> folders;
  for (const char* folder : kLinuxFolders) {
    folders.push_back(folder);
    if (!SystemRoot().empty()) folders.push_back(Rooted(folder));
  }
  for (const char* folder : kMacFolders) folders.push_back(folder);
  return folders;
}

}  // namespace platform
