/*
 * Maps folder kinds to paths and makes, copies, renames, deletes, reads and writes what lies at a
 * path. An operation that touches content first works out which user the path belongs to, then
 * holds a SwitchToLoginUser guard until it returns and goes on only if the guard reports ok.
 * Public methods call one another, so guards nest: a file copy deletes the old destination and
 * makes its folder through the same methods callers use. Comparisons of paths work on normalised
 * and link-resolved forms, because the text a caller passes may name one place in several ways.
 */
#include "foundation/file_utils.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "foundation/internal/tree_copy.h"
#include "foundation/internal/utf8.h"
#include "foundation/log_route.h"
#include "foundation/switch_to_login_user.h"
#include "platform/console_user.h"
#include "platform/file_bytes.h"
#include "platform/file_status.h"
#include "platform/path_attributes.h"
#include "platform/running_executable.h"
#include "platform/unique_fd.h"
#include "platform/user_database.h"
#include "platform/volumes.h"
#include "platform/well_known_folders.h"
#include "platform/atomic_file_writer.h"
#include "platform/descriptor_walk.h"
#include "platform/safe_open.h"
#include "platform/user_identity.h"

namespace fs = std::filesystem;

namespace QUILUtils {
namespace {

constexpr char kTag[] = "FileUtils";

// The conversions in these texts must match the arguments at the LogMessage call in number, type
// and order; this one takes the error number, its text, the source and the destination.
constexpr char kRenameFailed[] = "Failed to rename Error code (%d:%s) the directory from %s to %s.";
constexpr char kParentFound[] = " shouldSetPermission is true, parent folder found  =  %s ";
constexpr char kParentOwner[] = "shouldSetPermission is true,owner =%d,group =%d";
constexpr char kCreateFailed[] = "Failed to create directory at path ex %s ";
constexpr char kSpecialVolumeRoot[] = "Path %s is a special path: Volume Root";
constexpr char kSpecialSystemPath[] = "Path %s is a special path: System path";
constexpr char kSpecialUserHome[] = "Path %s is a special path: User home folder";
constexpr char kDeleteSpecialSkipped[] = "Directory to delete: %s is a special path, skipping.";
constexpr char kDeleteSucceeded[] = "Successfully deleted directory from path: %s. Recursive: %d";
constexpr char kDeleteFailed[] = "Failed to remove file. Error: %s";
constexpr char kDeleteDestinationFailed[] = "Unable to delete destination file '%s'.";
constexpr char kCopyFailed[] = "Error Failed to copy src file '%s' to dst file '%s'.";

// Literals the installer appends to looked-up folders.
constexpr char kShared[] = "/Shared";
constexpr char kUtilities[] = "/Utilities";
constexpr char kMakerFolder[] = "/Morva";
constexpr char kQuil[] = "/QUIL";
constexpr char kQzApp[] = "/QUIL/QZApp";
// This literal and kLumeraUtility end in "/", so the paths built from them do too, unlike the
// other folder kinds.
constexpr char kMamUtility[] = "/Morva Application Manager/";
constexpr char kMamRefs[] = "/MorvaApplicationManager/MAMRefs";
constexpr char kMdcRefs[] = "/MDCRefs";
constexpr char kDesktopCommon[] = "/Morva Desktop Common";
constexpr char kLumeraUtility[] = "/Morva Lumera/";
constexpr char kPreferences[] = "/Preferences";

// Group members may write to a folder that takes over its parent's owner and group; the user's own
// maker folder is writable by its owner only.
constexpr mode_t kInheritedFolderMode = 0775;
constexpr mode_t kUserMakerFolderMode = 0755;
std::string DirName(const std::string& path) {
  // dirname may write into its argument and may return a pointer into it, so it works on a copy
  // that lives until the result is built.
  std::string copy = path;
  return dirname(copy.data());
}

std::string BaseName(const std::string& path) {
  // The POSIX basename ignores trailing slashes, so "/a/b/" gives "b", and it gives "/" for the
  // root. Like dirname, it may change its argument.
  std::string copy = path;
  return basename(copy.data());
}

// A link above a path is harmless when only root could have made or changed it: the link belongs to root, and
// so does the folder holding it, which nobody else may write (a system layout such as /home -> var/home).
bool IsSystemLink(const std::string& link, const struct stat& linkInfo) {
  if (linkInfo.st_uid != 0) return false;
  const std::string folder = DirName(link);
  const std::optional<struct stat> folderInfo = platform::StatusOf(folder);
  // A root-owned folder with mode 0755 passes; 0775 or a shared 1777 folder does not, since others
  // could replace the link there.
  return folderInfo && S_ISDIR(folderInfo->st_mode) && folderInfo->st_uid == 0 &&
         (folderInfo->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}


std::optional<std::string> Folder(platform::Folder folder) {
  std::string out;
  if (!platform::GetFolder(folder, out)) return std::nullopt;
  return out;
}

// A user folder, looked up inside the login-user guard.
std::optional<std::string> UserFolder(platform::Folder folder) {
  // The guard lasts until the lookup has returned, so the folder is that of the login user and not
  // of the account the process runs as.
  SwitchToLoginUser guard;
  return Folder(folder);
}

// Lexically normalised, absolute, without a trailing "/" (except the root).
std::string Standardised(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  // Purely textual: "/a/./b/../c/" becomes "/a/c" even if "/a/b" is a link that leads elsewhere.
  // Canonical covers that case, which is why the protective checks compare both forms.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The guard for work at `path`: the rights of the user who can change the path (platform::ActingUserForPath),
// root's own only where root owns every level.
std::optional<platform::ConsoleUser> ActingUser(const std::string& path) {
  // Made absolute first, so that a relative path is judged with the levels above it.
  return platform::ActingUserForPath(Standardised(path));
}

// Links resolved as far as the path exists; empty when it cannot be resolved.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return std::string();
  std::string out = p.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// True when `path` is `folder` or one of its ancestors.
bool IsSameOrAncestor(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  // The root needs its own test, as the prefix test below looks for a "/" right after the prefix:
  // "/usr" is an ancestor of "/usr/lib" but not of "/usrlocal". Paths must come without a trailing
  // "/".
  if (path == folder || path == "/") return true;
  return folder.size() > path.size() && folder.compare(0, path.size(), path) == 0 && folder[path.size()] == '/';
}

// Protects the folder and what lies above it, not what lies below: with "/usr/lib" as the folder,
// "/usr" matches and "/usr/lib/x" does not. A folder that cannot be resolved gives an empty
// canonical form, which matches nothing.
bool MatchesAny(const std::vector<std::string>& forms, const std::string& folder) {
  const std::string standard = Standardised(folder);
  const std::string canonical = Canonical(folder);
  for (const std::string& form : forms) {
    if (IsSameOrAncestor(form, standard) || IsSameOrAncestor(form, canonical)) return true;
  }
  return false;
}

std::string ApplicationPath() {
  const std::string executable = platform::RunningExecutablePath();
  const std::string bundle = platform::MainBundlePath();
  // An executable lying directly in the bundle folder is a plain program and stands for itself.
  // One deeper down, such as "X.app/Contents/MacOS/X", is represented by its bundle "X.app".
  if (Standardised(DirName(executable)) == Standardised(bundle)) return executable;
  return Standardised(bundle);
}

// Text that is not UTF-8: UTF-16 with a byte-order mark, else Latin-1.
std::string DetectedEncodingToUTF8(const std::string& bytes) {
  std::string out;
  if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
    const bool little = bytes[0] == '\xFF';
    // Starts behind the byte-order mark and takes two bytes at a time; an odd last byte is
    // dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      unsigned int unit = little ? (static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8)
                                 : (static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]));
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
        unsigned int low = little ? (static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8)
                                  : (static_cast<unsigned char>(bytes[i + 2]) << 8 | static_cast<unsigned char>(bytes[i + 3]));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // A high and a low surrogate join into one code point: D83D and DE00 give 0x10000 +
          // 0xF400 + 0x200 = 0x1F600. The extra step of 2 skips the low half.
          internal::AppendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      // Half a surrogate pair has no meaning alone and becomes the replacement character U+FFFD;
      // the unit after it is still read on its own.
      internal::AppendUTF8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : unit);
    }
    return out;
  }
  // In Latin-1 the byte value is the code point, so E9 becomes U+00E9. The cast keeps bytes from
  // 0x80 up from turning negative where char is signed.
  for (char c : bytes) internal::AppendUTF8(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace

// The result is gathered in a local and copied to out only at the end, so an unknown kind or a
// failed lookup leaves out as it was.
bool FileUtils::GetDirectoryPath(PathType kind, std::string& out, void*) {
  using platform::Folder;
  std::optional<std::string> path;
  auto with = [&](Folder folder, const std::string& suffix) -> std::optional<std::string> {
    // The qualified name is needed: the using-declaration above makes plain Folder mean the
    // platform type and hides the helper function.
    std::optional<std::string> base = ::QUILUtils::Folder(folder);
    if (!base) return std::nullopt;
    return *base + suffix;
  };
  // Same as the helper above, but the base folder is looked up as the login user.
  auto withUser = [&](Folder folder, const std::string& suffix) -> std::optional<std::string> {
    std::optional<std::string> base = UserFolder(folder);
    if (!base) return std::nullopt;
    return *base + suffix;
  };
  const std::string maker = kMakerFolder;
  switch (kind) {
    case PATH_APPLICATIONS: path = with(Folder::kLocalApplications, ""); break;
    case PATH_COMMON_APP_SUPPORT:
    case PATH_COMMON_APP_SUPPORT_2: path = with(Folder::kLocalApplicationSupport, ""); break;
    case PATH_USER_HOME: path = UserFolder(Folder::kUserHome); break;
    case PATH_CONSOLE_USER_HOME: {
      std::optional<platform::ConsoleUser> console = platform::GetConsoleUser();
      if (console) {
        // The home is taken from the user database entry for the console user's name. Without a
        // console user, an entry or a home in it, the login user's home is used instead.
        std::optional<platform::ConsoleUser> byName = platform::LookUpUserByName(console->name);
        if (byName && !byName->home.empty()) path = byName->home;
      }
      if (!path) path = UserFolder(Folder::kUserHome);
      break;
    }
    case PATH_USER_DOCUMENTS: path = UserFolder(Folder::kUserDocuments); break;
    case PATH_USER_APP_SUPPORT: path = UserFolder(Folder::kUserApplicationSupport); break;
    case PATH_USERS_SHARED: path = with(Folder::kLocalUsers, kShared); break;
    case PATH_UTILITIES: path = with(Folder::kLocalApplications, kUtilities); break;
    case PATH_LAUNCH_AGENTS: path = with(Folder::kLaunchAgents, ""); break;
    case PATH_TEMP: path = with(Folder::kTemp, ""); break;
    case PATH_APPLICATION:
    case PATH_APPLICATION_FOLDER: {
      std::string application = ApplicationPath();
      if (application.empty()) return false;
      // The folder that holds the program or bundle: "/Applications/X.app" gives "/Applications".
      if (kind == PATH_APPLICATION_FOLDER) application = DirName(application);
      path = application;
      break;
    }
    case PATH_MAKER_COMMON:
    case PATH_MAKER_COMMON_2:
    case PATH_MAKER_COMMON_3: path = with(Folder::kLocalApplicationSupport, maker); break;
    case PATH_USER_MAKER: path = withUser(Folder::kUserApplicationSupport, maker); break;
    case PATH_SHARED_MAKER: path = with(Folder::kLocalUsers, kShared + maker); break;
    case PATH_MAKER_QUIL: path = with(Folder::kLocalApplicationSupport, maker + kQuil); break;
    case PATH_USER_MAKER_QUIL:
      // The final literal is appended after the guard has ended.
      path = withUser(Folder::kUserApplicationSupport, maker);
      if (path) *path += kQuil;
      break;
    case PATH_SHARED_MAKER_QUIL: path = with(Folder::kLocalUsers, kShared + maker + kQuil); break;
    case PATH_MAM_UTILITY: path = with(Folder::kLocalApplications, std::string(kUtilities) + kMamUtility); break;
    case PATH_MAKER_QZAPP: path = with(Folder::kLocalApplicationSupport, maker + kQzApp); break;
    case PATH_USER_MAKER_QZAPP:
      path = withUser(Folder::kUserApplicationSupport, maker);
      if (path) *path += kQzApp;
      break;
    case PATH_MAM_REFS: path = with(Folder::kLocalApplicationSupport, maker + kMamRefs); break;
    case PATH_MDC_REFS:
    case PATH_MDC_REFS_2: path = with(Folder::kLocalApplicationSupport, maker + kMdcRefs); break;
    case PATH_DESKTOP_COMMON:
    case PATH_DESKTOP_COMMON_2: path = with(Folder::kLocalApplicationSupport, maker + kDesktopCommon); break;
    case PATH_LUMERA_UTILITY:
    case PATH_LUMERA_UTILITY_2:
      path = with(Folder::kLocalApplications, std::string(kUtilities) + kLumeraUtility);
      break;
    case PATH_COMMON_PREFERENCES: path = with(Folder::kLocalLibrary, kPreferences); break;
    case PATH_USER_PREFERENCES: path = withUser(Folder::kUserLibrary, kPreferences); break;
    case PATH_USER_LOGS: path = UserFolder(Folder::kUserLogs); break;
    case PATH_COMMON_LIBRARY: path = with(Folder::kLocalLibrary, ""); break;
    case PATH_USER_LIBRARY: path = UserFolder(Folder::kUserLibrary); break;
    case PATH_USER_DESKTOP: path = UserFolder(Folder::kUserDesktop); break;
    case PATH_USER_DOWNLOADS: path = UserFolder(Folder::kUserDownloads); break;
    default: return false;
  }
  if (!path) return false;
  out = *path;
  return true;
}

// The root stays "/" and a bare name becomes ".", which then stays ".". Code that climbs with this
// method must stop once the path no longer changes, as it never becomes empty.
bool FileUtils::GetParentDirectory(std::string& path) {
  if (path.empty()) return false;
  path = DirName(path);
  return true;
}

bool FileUtils::AppendPath(std::string& base, const std::string& part, void*) {
  if (base.empty() || part.empty()) return false;
  // Leading slashes of the part are dropped so that it cannot double the separator: "/a" and "//b"
  // give "/a/b". A part made only of slashes just leaves the base with its closing "/".
  size_t start = part.find_first_not_of('/');
  if (base.back() != '/') base += '/';
  if (start != std::string::npos) base += part.substr(start);
  return true;
}

bool FileUtils::PathExists(const std::string& path, void*) {
  return !path.empty() && platform::StatusOf(path).has_value();
}

// When nothing exists at the path, isDirectory is not written, so callers set it to false
// beforehand.
bool FileUtils::PathExists(const std::string& path, bool& isDirectory, void*) {
  const std::optional<struct stat> status = path.empty() ? std::nullopt : platform::StatusOf(path);
  if (!status) return false;
  isDirectory = S_ISDIR(status->st_mode);
  return true;
}

bool FileUtils::isDriveCaseSensitive(const std::string& path, bool& caseSensitive) {
  return platform::IsPathCaseSensitive(path, caseSensitive);
}

bool FileUtils::ProductExpectsCaseSensitiveNames() { return platform::kProductExpectsCaseSensitiveNames; }

bool FileUtils::GetFileNameFromPath(const std::string& path, std::string& name, void*) {
  size_t slash = path.find_last_of('/');
  // Without a "/" in the path, name keeps its old value; a path that ends in "/" gives an empty
  // name.
  if (slash != std::string::npos) name = path.substr(slash + 1);
  return true;
}

bool FileUtils::RenamePathToPath(const std::string& from, const std::string& to, bool, void* logger) {
  // The source decides whose rights the rename runs with; the destination is asked only when the
  // source yields no user.
  std::optional<platform::ConsoleUser> user = ActingUser(from);
  if (!user) user = ActingUser(to);
  SwitchToLoginUser guard(user);
  if (guard.ok() && platform::RenamePath(from, to)) return true;
  // Saved before logging, since later calls may overwrite errno.
  const int error = errno;
  LogMessage(logger, quil::QUIL_LOG_ERROR, kTag, kRenameFailed, error, std::strerror(error), from.c_str(),
             to.c_str());
  return false;
}

bool FileUtils::utilCopySrcFolderToDstFolder(const std::string& src, const std::string& dst, bool, bool) {
  bool isDirectory = false;
  if (src.empty() || dst.empty() || !PathExists(src, isDirectory) || !isDirectory) return false;
  // A folder copied into itself would never end.
  const std::string from = Canonical(src);
  // Both sides are resolved first, so a destination that reaches into the source through a link is
  // caught as well: "/a/b" may not be copied to "/a/b/c" or onto itself.
  if (IsSameOrAncestor(from, Canonical(dst))) return false;
  std::optional<platform::ConsoleUser> user = ActingUser(src);
  if (!user) user = ActingUser(dst);
  SwitchToLoginUser guard(user);
  std::string error;
  return guard.ok() && internal::CopyTree(src, dst, true, error);
}

bool FileUtils::CreateDirectoryAtPath(const std::string& path, bool setPermission, void* logger) {
  return CreateDirectoryAtPathEx(path, logger, setPermission);
}

bool FileUtils::CreateDirectoryAtPathEx(const std::string& path, void* logger, bool setPermission) {
  // Taken before anything is looked up or made, so that the new folders come into being with the
  // acting user's rights.
  SwitchToLoginUser guard(ActingUser(path));
  bool haveOwner = false;
  uid_t owner = 0;
  gid_t group = 0;
  if (setPermission) {
    // This has to happen before the folders are made: afterwards the nearest existing folder would
    // be the new one itself, and its owner would be copied from itself.
    const std::string parent = GetExistentParentDirectory(path);
    LogMessage(logger, quil::QUIL_LOG_INFO, kTag, kParentFound, parent.c_str());
    const std::optional<struct stat> status = platform::StatusOfName(parent);
    // A link has an owner of its own, which says nothing about the folder it points to, so no
    // owner is taken from it and only the mode is set.
    if (status && !S_ISLNK(status->st_mode)) {
      LogMessage(logger, quil::QUIL_LOG_INFO, kTag, kParentOwner, static_cast<int>(status->st_uid),
                 static_cast<int>(status->st_gid));
      haveOwner = true;
      owner = status->st_uid;
      group = status->st_gid;
    }
  }
  // The folders made here get the attributes, each through its own descriptor; no link is followed below the
  // existing part of the path.
  const bool ok = guard.ok() && !path.empty() &&
                  platform::MakeFolders(path, setPermission ? kInheritedFolderMode : 0777, [&](int folder) {
                    // The umask cuts the mode a folder is created with, for example 0775 to 0755
                    // under 022, so the wanted mode is set again on the open folder.
                    if (!setPermission) return true;
                    return platform::SetOpenFileMode(folder, kInheritedFolderMode) &&
                           (!haveOwner || platform::SetOpenFileOwner(folder, owner, group));
                  }).valid();
  if (ok) return true;
  LogMessage(logger, quil::QUIL_LOG_ERROR, kTag, kCreateFailed, path.c_str());
  return false;
}

// The path itself counts if it exists: with only "/a" present, "/a/b/c" gives "/a", while "/a"
// gives "/a".
std::string FileUtils::GetExistentParentDirectory(std::string path) {
  if (path.empty()) return ".";
  while (!PathExists(path)) {
    std::string parent = DirName(path);
    // At "/" or "." the parent is the same path again, and without this stop the loop would not
    // end.
    if (parent == path) break;
    path = parent;
  }
  return path;
}

bool FileUtils::CreateDirectoryAtPath(PathType kind, std::string& out, bool setPermission) {
  if (!GetDirectoryPath(kind, out)) return false;
  // A folder that is already there keeps its mode and owner, whatever setPermission says.
  if (PathExists(out)) return true;
  const bool userMaker = kind == PATH_USER_MAKER || kind == PATH_USER_MAKER_QUIL;
  if (!userMaker) return CreateDirectoryAtPathEx(out, nullptr, setPermission);
  // The user's maker folder is made as the console user, so it is the user's with no chown.
  SwitchToLoginUser guard;
  if (!guard.ok() || !CreateDirectoryAtPathEx(out, nullptr, false)) return false;
  if (setPermission) {
    // Setting the mode is an extra step: if the folder cannot be opened or changed, it still
    // counts as made.
    platform::UniqueFd folder = platform::OpenFolder(out);
    if (folder.valid()) platform::SetOpenFileMode(folder.get(), kUserMakerFolderMode);
  }
  return true;
}

bool FileUtils::IsVolumeRoot(const std::string& path, void*) {
  std::string mountPoint;
  if (!platform::GetMountPointForPath(path, mountPoint)) return false;
  // Compares text, so "/mnt/x/" does not equal the mount point "/mnt/x". IsOSSpecialPath therefore
  // tries the normalised and resolved forms too.
  return mountPoint == path;
}

bool FileUtils::IsOSSpecialPath(const std::string& path, void* logger) {
  if (path.empty()) return false;
  // The path as written, lexically normalised ("/usr/", "/opt/x/..") and with its links resolved.
  std::vector<std::string> forms = {path, Standardised(path)};
  std::string canonical = Canonical(path);
  if (!canonical.empty()) forms.push_back(canonical);
  // One matching form is enough to make the path special.
  for (const std::string& form : forms) {
    if (IsVolumeRoot(form)) {
      LogMessage(logger, quil::QUIL_LOG_WARN, kTag, kSpecialVolumeRoot, path.c_str());
      return true;
    }
  }
  for (const std::string& folder : platform::ProtectedSystemFolders()) {
    if (MatchesAny(forms, folder)) {
      LogMessage(logger, quil::QUIL_LOG_WARN, kTag, kSpecialSystemPath, path.c_str());
      return true;
    }
  }
  // The home folder and the folders above it are special, but not what lies inside: "/home/u" and
  // "/home" match, "/home/u/x" does not.
  std::optional<std::string> home = UserFolder(platform::Folder::kUserHome);
  if (home && MatchesAny(forms, *home)) {
    LogMessage(logger, quil::QUIL_LOG_WARN, kTag, kSpecialUserHome, path.c_str());
    return true;
  }
  return false;
}

bool FileUtils::DeleteDirectoryAtPath(const std::string& path, bool recursive, bool, void* logger, bool logSuccess,
                                      bool refuseSpecialPath) {
  if (path.empty()) return false;
  // Checked before rights are switched or anything is opened, so a refused path is not touched at
  // all.
  if (refuseSpecialPath && IsOSSpecialPath(path)) {
    LogMessage(logger, quil::QUIL_LOG_WARN, kTag, kDeleteSpecialSkipped, path.c_str());
    return false;
  }
  SwitchToLoginUser guard(ActingUser(path));
  std::string name;
  // The status check and the removal both go through this one open parent folder, so they act in
  // the same place even if a folder higher up is renamed in between.
  platform::UniqueFd parent = guard.ok() ? platform::OpenParentFolder(path, name) : platform::UniqueFd();
  const std::optional<struct stat> status =
      parent.valid() ? platform::StatusOfNameAt(parent.get(), name) : std::nullopt;
  if (!status) {
    // When the guard failed, no file call set errno for this path, so a fixed error is reported. A
    // missing path ends here as a failure, whereas DeleteFileAtPath counts it as success.
    const int error = guard.ok() ? errno : EPERM;
    LogMessage(logger, quil::QUIL_LOG_WARN, kTag, kDeleteFailed, std::strerror(error));
    return false;
  }
  if (!recursive && S_ISDIR(status->st_mode)) {
    // Only an empty folder goes.
    if (platform::RemoveEmptyFolderAt(parent.get(), name)) {
      if (logSuccess) LogMessage(logger, quil::QUIL_LOG_INFO, kTag, kDeleteSucceeded, path.c_str(), 0);
      return true;
    }
    return false;
  }
  std::string error;
  // Reached for recursive calls and for anything that is not a folder, so a plain file goes
  // whether or not recursive is set.
  if (platform::RemoveTreeAt(parent.get(), name, &error)) {
    if (logSuccess) LogMessage(logger, quil::QUIL_LOG_INFO, kTag, kDeleteSucceeded, path.c_str(), recursive ? 1 : 0);
    return true;
  }
  LogMessage(logger, quil::QUIL_LOG_WARN, kTag, kDeleteFailed, std::strerror(errno));
  return false;
}

bool FileUtils::GetFilePathsWithExtensionAtPath(const std::string& folder, const std::string& extension,
                                                std::vector<std::string>& paths, bool recursive, void*) {
  // "txt" and ".txt" search for the same ending; an empty extension searches for names that end in
  // ".".
  const std::string suffix = (!extension.empty() && extension[0] == '.') ? extension : "." + extension;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // Matches are added to what paths already holds. An error while opening or walking the folder
  // ends the loop, and the result is true even then.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(folder).string();
    std::string full = folder;
    AppendPath(full, relative);
    bool isDirectory = false;
    if (!recursive && PathExists(full, isDirectory) && isDirectory) {
      // Keeps the next increment from entering this folder. In this mode folders are not listed
      // either, since the loop goes on before the ending is compared.
      it.disable_recursion_pending();
      continue;
    }
    // Only the ending counts, so a recursive search also lists folders such as "X.app". The strict
    // size test leaves out a top-level entry named just ".txt".
    if (relative.size() > suffix.size() &&
        relative.compare(relative.size() - suffix.size(), suffix.size(), suffix) == 0) {
      paths.push_back(full);
    }
  }
  return true;
}

bool FileUtils::CreateFileWithContentAtPath(const std::string& path, const std::string& content, void*,
                                            bool skipLinkCheck) {
  if (path.empty()) return false;
  // The rights come from the folder and not from the file, which may not exist yet or may belong
  // to someone else.
  SwitchToLoginUser guard(ActingUser(DirName(path)));
  if (!guard.ok()) return false;
  if (!skipLinkCheck) {
    // A link at the name itself is removed and the write goes on; a link among the folders above
    // ends the call, unless it counts as a system link.
    const int code = CheckFileType(path, true);
    if (code == FILE_TYPE_PARENT_IS_LINK) return false;
    if (code == FILE_TYPE_IS_LINK && !DeleteFileAtPath(path)) return false;
  }
  const std::string name = BaseName(path);
  // These names stand for folders, not for a file that could be written: "/a/.." ends here.
  if (name.empty() || name == "/" || name == "." || name == "..") return false;
  // Written with the rights of the user who can change the folder: a replaced file of that user keeps its mode,
  // anyone else's file (one planted in a shared folder) is replaced by a fresh one, and a link at the name is
  // replaced, never written through.
  return platform::WriteFileAtomically(path, content, 0666);
}

bool FileUtils::DeleteFileAtPath(const std::string& path, bool, void*) {
  SwitchToLoginUser guard(ActingUser(path));
  if (!guard.ok()) return false;
  // Nothing to delete counts as success, which lets an overwriting copy go ahead when there is no
  // old destination.
  if (!PathExists(path)) return true;
  // remove also takes an empty folder; one with entries in it fails.
  return remove(path.c_str()) == 0;
}

bool FileUtils::LoadContentOfFileAtPath(const std::string& path, std::string& content, void*) {
  SwitchToLoginUser guard(ActingUser(path));
  bool isDirectory = false;
  if (!guard.ok() || !PathExists(path, isDirectory) || isDirectory) return false;
  std::string text;
  if (!platform::ReadFileBytes(path, text)) return false;
  // UTF-8 is tried first because any bytes at all can be read as Latin-1. The UTF-16 byte-order
  // marks contain FE and FF, which do not occur in UTF-8, so such text reaches the fallback.
  content = internal::IsValidUTF8(text) ? text : DetectedEncodingToUTF8(text);
  return true;
}

bool FileUtils::GetFileSize(const std::string& path, unsigned long long& size) {
  size = 0;
  // Looks at the name itself, so for a link this is the length of its target text and not the size
  // of the file it points to.
  const std::optional<struct stat> status = path.empty() ? std::nullopt : platform::StatusOfName(path);
  if (!status) return false;
  size = static_cast<unsigned long long>(status->st_size);
  return true;
}

bool FileUtils::CopyFileFromSourceToDestination(const std::string& src, const std::string& dst, bool overwrite, bool,
                                                bool, void* logger) {
  std::optional<platform::ConsoleUser> user = ActingUser(src);
  if (!user) user = ActingUser(DirName(dst));
  SwitchToLoginUser guard(user);
  if (!guard.ok()) return false;
  bool isDirectory = false;
  // The source is checked before the old destination goes, so a missing source does not cost the
  // caller the existing file. A source that is a folder deletes nothing here.
  if (overwrite && PathExists(src, isDirectory) && !isDirectory && !DeleteFileAtPath(dst)) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kTag, kDeleteDestinationFailed, dst.c_str());
    return false;
  }
  // The result is not looked at: the folder may exist already, and the copy below decides whether
  // the call succeeds.
  CreateDirectoryAtPathEx(DirName(dst), nullptr, false);
  std::string error;
  if (!src.empty() && !dst.empty() && internal::CopyTree(src, dst, false, error)) return true;
  LogMessage(logger, quil::QUIL_LOG_ERROR, kTag, kCopyFailed, src.c_str(), dst.c_str());
  return false;
}

// The new extension must bring its own dot: "/a/b.txt" with ".log" gives "/a/b.log". A path
// without a dot gets it appended.
std::string FileUtils::RenameExtension(const std::string& path, const std::string& extension) {
  size_t dot = path.find_last_of('.');
  return (dot == std::string::npos ? path : path.substr(0, dot)) + extension;
}

int FileUtils::CheckFileType(const std::string& path, bool checkParents) {
  const std::optional<struct stat> status = platform::StatusOfName(path);
  // The name itself comes first, so a link at the name is reported even when a folder above is a
  // link too.
  if (status && S_ISLNK(status->st_mode)) return FILE_TYPE_IS_LINK;
  if (!checkParents) return FILE_TYPE_NO_LINK;
  std::string current = path;
  // Climbs one level at a time, "/a/b/c" by way of "/a/b" and "/a" to "/", and stops when the
  // parent no longer changes. Levels that do not exist are passed over, so the check also works
  // for a path still to be made.
  while (true) {
    std::string parent = current;
    if (!GetParentDirectory(parent) || parent == current) return FILE_TYPE_NO_LINK;
    const std::optional<struct stat> parentStatus = platform::StatusOfName(parent);
    if (parentStatus && S_ISLNK(parentStatus->st_mode) && !IsSystemLink(parent, *parentStatus)) {
      return FILE_TYPE_PARENT_IS_LINK;
    }
    current = parent;
  }
}

}  // namespace QUILUtils
