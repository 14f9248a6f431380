/*
 * Gives the engine its file and folder operations on top of the platform layer, plus small text
 * and number conversions. An operation that calls the platform layer to change something first
 * takes on the identity of the user acting for that path, and stops with EPERM or false when it
 * cannot. A failed call leaves its cause in errno, which FileErrorCode or the error handler turns
 * into the caller's errorCode. Success does not clear errorCode, so callers go by the returned
 * bool and read the code after a failure.
 */
#include "download_engine/dle_utilities.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "download_engine/dle_error_handler.h"
#include "download_engine/dle_logger.h"
#include "download_engine/internal/plain_file.h"
#include "foundation/file_utils.h"
#include "foundation/switch_to_login_user.h"
#include "platform/descriptor_walk.h"
#include "platform/file_status.h"
#include "platform/name_changes.h"
#include "platform/open_file.h"
#include "platform/path_attributes.h"
#include "platform/safe_open.h"
#include "platform/user_identity.h"
#include "platform/well_known_folders.h"

namespace dleUtilities {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr int64_t kInvalidPathCode = -80;

using dleInternal::FileErrorCode;

}  // namespace

bool createFile(const std::string& path, int64_t& errorCode, mode_t mode) {
  // Not O_TRUNC at open: what is at the path is checked first, so that neither a FIFO nor a device nor a file
  // linked from elsewhere is emptied. Made with the rights of the user who can change the folder.
  int error = 0;
  // The identity is taken before the open, because O_CREAT gives a new file to whoever is in
  // effect at that moment. The descriptor is declared later, so it is closed before the identity
  // is given back.
  platform::UserIdentityGuard identity(platform::ActingUserForPath(path));
  if (!identity.ok()) {
    errorCode = FileErrorCode(EPERM);
    return false;
  }
  platform::SafeOpenOptions options;
  options.flags = O_RDWR | O_CREAT;
  options.createMode = mode;
  platform::UniqueFd fd = platform::OpenRegularFile(path, options);
  // The file is emptied only when the open succeeded, so errno comes from whichever of the two
  // steps failed. It is copied at once, since logging may change it.
  if (!fd.valid() || !platform::EmptyUnsharedFile(fd.get())) error = errno;
  if (error != 0) {
    dleLogger::getCurrentLogger()->error("", "Error creating local file. Error code: %d - message: %s", error,
                                         strerror(error));
    errorCode = FileErrorCode(error);
    return false;
  }
  return true;
}

bool deleteFile(const std::string& path, int64_t& errorCode) {
  if (path.empty()) {
    dleLogger::getCurrentLogger()->warn("", "deleteFile : invalid filePath to delete");
    // An empty path is the one case where the result is true and errorCode is set as well; a
    // caller that tests only the bool treats it as already deleted.
    errorCode = kInvalidPathCode;
    return true;
  }
  dleLogger::getCurrentLogger()->trace("deleteFile : going to delete filePath - %s", path.c_str());
  // With the rights of the user who can change the path, so a planted link or swapped folder reaches nothing of
  // root's.
  QUILUtils::SwitchToLoginUser guard(platform::ActingUserForPath(path));
  if (guard.ok() && platform::RemoveName(path)) return true;
  // When the identity could not be taken, RemoveName never ran and errno says nothing about this
  // path, so EPERM is used. The copy is made before any logging.
  const int error = guard.ok() ? errno : EPERM;
  if (error == ENOENT) {
    dleLogger::getCurrentLogger()->trace("File does not exist!");
    return true;
  }
  errorCode = FileErrorCode(error);
  dleLogger::getCurrentLogger()->error("", "deleteFile : failed to delete %s: %s", path.c_str(), strerror(error));
  return false;
}

bool extendFileSize(const std::string& path, int64_t& errorCode, uint64_t size, bool) {
  // Held in an optional so that the identity can be given up before the end of the function: the
  // failure path needs that before it calls deleteFile, which takes an identity of its own.
  std::optional<platform::UserIdentityGuard> identity;
  identity.emplace(platform::ActingUserForPath(path));
  if (!identity->ok()) {
    errorCode = FileErrorCode(EPERM);
    return false;
  }
  platform::SafeOpenOptions options;
  options.flags = O_WRONLY;
  platform::UniqueFd fd = platform::OpenRegularFile(path, options);
  // Without O_CREAT a missing file fails with ENOENT, and that counts as success with nothing
  // made. Any other failure to open goes on to the failure path below, deletion included.
  if (!fd.valid() && errno == ENOENT) return true;
  int error = fd.valid() ? 0 : errno;
  if (fd.valid() && !platform::SetFileLength(fd.get(), size)) error = errno;
  if (error == 0) return true;
  // The order matters: the descriptor is closed while the identity still holds, then the identity
  // ends, and only then is the error worked out and the file deleted.
  fd.reset();
  identity.reset();
  errorCode = DLEErrorHandler::fileErrorCode(error, path, size);
  // The deletion reports into a throwaway variable, so a second failure cannot replace the code
  // that explains why the length could not be set.
  int64_t ignored = 0;
  deleteFile(path, ignored);
  return false;
}

bool createDirectory(const std::string& path, int64_t& errorCode) {
  if (path.empty()) {
    errorCode = FileErrorCode(ENOENT);
    return false;
  }
  // As the user who can change the path; the folders made are walked by descriptor, following no link.
  QUILUtils::SwitchToLoginUser guard(platform::ActingUserForPath(path));
  if (!guard.ok()) {
    errorCode = FileErrorCode(EPERM);
    return false;
  }
  if (platform::MakeFolders(path, kFolderMode).valid()) return true;
  // ENOTDIR stands in when the failure left errno at zero, so that errorCode is not built from "no
  // error".
  errorCode = FileErrorCode(errno != 0 ? errno : ENOTDIR);
  return false;
}

bool deleteDirectory(const std::string& path, int64_t& errorCode) {
  // Cleared first, so that a value left by some earlier call is not reported as the reason for
  // this failure.
  errno = 0;
  if (QUILUtils::FileUtils::DeleteDirectoryAtPath(path, true, false, nullptr, false, true)) return true;
  errorCode = FileErrorCode(errno);
  dleLogger::getCurrentLogger()->error("", "failed to delete the folder %s, error %d", path.c_str(),
                                       static_cast<int>(errorCode));
  return false;
}

bool deleteEmptyDirectory(const std::string& path) {
  // Trailing slashes are dropped so that the last component is the folder's own name: "/a/b//"
  // becomes "/a/b". The size test keeps "/" from turning into an empty path.
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // As the user who can change the path, like every removal here.
  QUILUtils::SwitchToLoginUser guard(platform::ActingUserForPath(folder));
  if (!guard.ok()) return false;
  return platform::RemoveFolderIfEmpty(folder);
}

bool isFilePresent(const std::string& path) {
  if (platform::StatusOfName(path)) return true;
  dleLogger::getCurrentLogger()->trace("File does not exist at %s", path.c_str());
  return false;
}

bool isDirectoryPresent(const std::string& path) {
  if (platform::StatusOfName(path)) return true;
  dleLogger::getCurrentLogger()->trace("Unable to detect directory existence for %s", path.c_str());
  return false;
}

// The new path comes first here, while the calls below take the current path first; swapping them
// would move the wrong file. Empty parameters return false and leave errorCode as the caller set
// it.
bool renameFile(const std::string& newPath, const std::string& currentPath, int64_t& errorCode) {
  if (newPath.empty() || currentPath.empty()) {
    dleLogger::getCurrentLogger()->warn("", "invalid params for renameFile");
    return false;
  }
  std::optional<platform::ConsoleUser> user = platform::ActingUserForPath(currentPath);
  // The source decides whose rights are used; the target is asked only when the source names no
  // user.
  if (!user) user = platform::ActingUserForPath(newPath);
  QUILUtils::SwitchToLoginUser guard(user);
  if (guard.ok() && platform::RenamePath(currentPath, newPath)) return true;
  int error = guard.ok() ? errno : EPERM;
  // A plain rename cannot cross file systems and fails with EXDEV. Only then is the FileUtils move
  // tried, with the guard still in place; errno is cleared first so that the old EXDEV is not
  // taken for the reason if the move fails too.
  if (error == EXDEV) {
    errno = 0;
    if (QUILUtils::FileUtils::RenamePathToPath(currentPath, newPath)) return true;
    error = errno;
  }
  errorCode = FileErrorCode(error);
  dleLogger::getCurrentLogger()->error(
      "", "Failed to rename the file from %s to %s. Error is %d and error domain is %s", currentPath.c_str(),
      newPath.c_str(), static_cast<int>(errorCode), "POSIX");
  return false;
}

bool CreateFileWithContentAtPath(const std::string& path, const std::string& content) {
  if (path.empty()) return false;
  return QUILUtils::FileUtils::CreateFileWithContentAtPath(path, content);
}

bool utilGetUserFolderPath(std::string& out) {
  std::string home;
  // When no home is found, out keeps what the caller put in it and the result is still true, so
  // start with an empty string to notice that case.
  if (platform::GetFolder(platform::Folder::kUserHome, home)) out = home;
  return true;
}

bool getInt32FromString(const std::string& text, int32_t& value) {
  // "12ab" gives 12 and "ab" gives 0, both with true, so the result cannot tell a text without
  // digits from a real zero.
  value = std::atoi(text.c_str());
  return true;
}

// Works on an unsigned value despite the name, so a minus sign is refused like any other
// non-digit. The length is tested before the pointer, so a null text of length 0 succeeds with 0.
bool getInt64FromString(const char* text, size_t length, uint64_t& value) {
  value = 0;
  if (length == 0) return true;
  if (text == nullptr) return false;
  uint64_t result = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, because unsigned overflow would wrap unnoticed. With
    // 1844674407370955161 read so far, a next digit of 5 gives exactly UINT64_MAX and passes; for
    // 6 the bound drops to 1844674407370955160 and the text is refused.
    if (result > (UINT64_MAX - digit) / 10) return false;  // does not fit
    result = result * 10 + digit;
  }
  // Stored only once the whole text has been accepted, so a failure halfway leaves the 0 set at
  // the top and not a partial number.
  value = result;
  return true;
}

bool getStringFromInt64(uint64_t value, std::string& text) {
  text = std::to_string(value);
  return true;
}

// Both directions are plain copies: native strings and the engine's strings have the same form
// here.
void utilGetStringFromNativeString(const std::string& in, std::string& out) { out = in; }

void utilGetNativeStringFromString(const std::string& in, std::string& out) { out = in; }

// Null counts as an empty text, since strlen must not be given a null pointer.
size_t osStringLength(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

}  // namespace dleUtilities
