/*
 * Locks log files between processes through semaphore sets, and supplies the time, path and file
 * helpers the log code uses. Both lock classes attach in create, lower semaphore 1 to take the
 * lock, raise it to give it back, and detach in finalize; create must come first because the other
 * calls use the id it stores. quil::BinaryLock leaves pairing takes and releases to its caller and
 * detaches when destroyed, while MRVBinarySemaphore tracks whether it holds the lock and needs an
 * explicit finalize. The path helpers edit the caller's string in place.
 */
#include "foundation/binary_lock.h"

#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/file_utils.h"
#include "foundation/internal/sysv_semaphore_set.h"
#include "foundation/native_folders.h"
#include "foundation/os_utils.h"
#include "platform/file_status.h"
#include "platform/path_attributes.h"
#include "platform/safe_open.h"
#include "platform/semaphore_set.h"
#include "platform/unique_fd.h"

namespace sem = QUILUtils::internal;

namespace quil {
namespace {

constexpr mode_t kLogFolderMode = 0700;
constexpr mode_t kLogFileMode = 0600;

std::string FormatLocalTime(time_t when, const char* format) {
  tm local{};
  // Failure is reported as an empty string. strftime also returns 0 when the text does not fit, so
  // callers test for empty and then leave their output untouched.
  if (localtime_r(&when, &local) == nullptr) return std::string();
  char text[64];
  size_t n = strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

void GiveToConsoleUser(int fd) {
  uid_t uid;
  gid_t gid;
  if (sem::ConsoleUserToHandTo(uid, gid)) platform::SetOpenFileOwner(fd, uid, gid);
}

// The position where the extension of the last component starts (its "."), or npos.
size_t ExtensionDot(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A dot before the last component or at its start is no extension: in "/a.b/c" the dot is at 2
  // and the component starts at 5; in "/x/.rc" both are 3.
  if (dot == std::string::npos || dot <= start) return std::string::npos;
  return dot;
}

void DropTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

// The user's Logs folder, created for (or given to) the user when missing.
bool UserLogsFolder(std::string& out) {
  return QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_USER_LOGS, out);
}

}  // namespace

int OpenLogFileForAppend(const std::string& path, bool* created) {
  // A FIFO or device at the log's name is refused at once, never waited on; a link is not followed.
  platform::SafeOpenOptions options;
  // Exclusive creation comes first because its success proves that this call made the file. Only
  // then are mode and owner set; an existing file keeps its own. If the file vanishes between the
  // two opens, the second fails and the result is -1.
  options.flags = O_WRONLY | O_APPEND | O_CREAT | O_EXCL;
  options.createMode = kLogFileMode;
  bool isNew = true;
  platform::UniqueFd file = platform::OpenRegularFile(path, options);
  if (!file.valid() && errno == EEXIST) {
    isNew = false;
    options.flags = O_WRONLY | O_APPEND;
    file = platform::OpenRegularFile(path, options);
  }
  if (!file.valid()) return -1;
  // Ownership of the descriptor passes to the caller, who must close it.
  const int fd = file.release();
  if (isNew) {
    // The umask can take bits away from the mode given at creation, so it is set again. A failure
    // is only printed, and the descriptor is still returned.
    if (!platform::SetOpenFileMode(fd, kLogFileMode)) {
      fprintf(stderr, "\n Error Set File permissions. errno = %s", strerror(errno));
    }
    GiveToConsoleUser(fd);
  }
  if (created) *created = isNew;
  return fd;
}

bool getCurrentTime(timeval& out) { return gettimeofday(&out, nullptr) == 0; }

bool getOffSetDate(std::string& out, int days) {
  // A negative count goes back in time: -7 subtracts 604800 seconds.
  std::string text = FormatLocalTime(time(nullptr) + days * 86400, "%Y-%m-%d");
  if (text.empty()) return false;
  out = text;
  return true;
}

bool getDatetime(std::string& out) {
  std::string text = FormatLocalTime(time(nullptr), "%Y-%m-%d %H-%M-%S");
  if (text.empty()) return false;
  out = text;
  return true;
}

int getLogMessage(char* buffer, size_t size, const char* format, va_list* args) {
  if (args == nullptr || buffer == nullptr || format == nullptr || size == 0) return 0;
  va_list copy;
  // Formatting consumes a va_list, so a copy is used and the caller can format the same arguments
  // again. The result is vsnprintf's: the length of the full text, even when it was cut, or a
  // negative value on error.
  va_copy(copy, *args);
  int n = vsnprintf(buffer, size - 1, format, copy);
  va_end(copy);
  return n;
}

std::string getStringFromInt(int value) { return std::to_string(value); }

bool getUserFolder(std::string& out) {
  return QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_USER_HOME, out);
}

bool getTempPath(std::string& out) { return UserLogsFolder(out); }

// On Linux the console user's home and the home of the folder lookups are one folder, so the markers lie in the
// same Logs folder.
bool getMarkerLogsPath(std::string& out) { return UserLogsFolder(out); }

// The new extension is given without its dot: "/x/a.txt" with "log" becomes "/x/a.log". A name
// without an extension just gains one.
bool changeFileExtension(std::string& path, const std::string& ext) {
  removeFileExtension(path);
  return addFileExtension(path, ext);
}

bool appendPath(std::string& path, const std::string& part) {
  size_t start = part.find_first_not_of('/');
  std::string tail = start == std::string::npos ? std::string() : part.substr(start);
  DropTrailingSlashes(path);
  // A part that is empty or only slashes adds nothing, but the path has already lost its trailing
  // slashes. Otherwise exactly one slash joins the two: "/a/" and "/b" give "/a/b".
  if (tail.empty()) return true;
  if (path.empty()) {
    path = tail;
  } else if (path == "/") {
    path += tail;
  } else {
    path += "/" + tail;
  }
  return true;
}

bool removeLastPathComponent(std::string& path) {
  DropTrailingSlashes(path);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    path.clear();
  } else if (slash == 0) {
    // The root is kept, so "/a" becomes "/" and not an empty string; a lone "a" becomes empty.
    path = "/";
  } else {
    path.erase(slash);
  }
  return true;
}

bool addFileExtension(std::string& path, const std::string& ext) {
  path += "." + ext;
  return true;
}

bool removeFileExtension(std::string& path) {
  DropTrailingSlashes(path);
  size_t dot = ExtensionDot(path);
  if (dot != std::string::npos) path.erase(dot);
  return true;
}

bool getFileExtension(const std::string& path, std::string& ext) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  ext = path.substr(dot + 1);
  return true;
}

bool getFilePathBaseName(const std::string& path, std::string& out) {
  // The output is cleared before the path is read, so the two must not be the same string.
  out.clear();
  std::string trimmed = path;
  DropTrailingSlashes(trimmed);
  size_t slash = trimmed.rfind('/');
  out = (slash == std::string::npos || trimmed == "/") ? trimmed : trimmed.substr(slash + 1);
  return true;
}

bool createDirectoryPath(const std::string& path) {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  sem::ConsoleUserToHandTo(uid, gid);
  utilCreateDirectoryPathWithAttributes(path.c_str(), uid, gid, kLogFolderMode);
  // The result comes from looking at the path afterwards, so a folder that was already there
  // counts as success.
  return folderExitsAtPath(path);
}

bool fileExistsAtPath(std::string& path) {
  const std::optional<struct stat> info = platform::StatusOf(path);
  return info && !S_ISDIR(info->st_mode);
}

bool folderExitsAtPath(const std::string& path) {
  const std::optional<struct stat> info = platform::StatusOf(path);
  return info && S_ISDIR(info->st_mode);
}

bool isFileName(const std::string& text) {
  std::string base;
  getFilePathBaseName(text, base);
  return !text.empty() && base == text;
}

bool getFileSize(const std::string& path, long long& size) {
  const std::optional<struct stat> info = platform::StatusOf(path);
  if (!info) return false;
  size = static_cast<long long>(info->st_size);
  return true;
}

bool utilGetCurrentOSVersion(int& major, int& minor, int& patch) {
  QUILUtils::OSUtils::OSVersion version;
  QUILUtils::OSUtils::GetCurrentOSVersion(version);
  major = static_cast<int>(version.major);
  minor = static_cast<int>(version.minor);
  patch = static_cast<int>(version.patch);
  return true;
}

bool appendTimeStampToFile(std::string& path) {
  std::string stamp;
  getDatetime(stamp);
  // The stamp goes before the extension, so "/x/a.log" keeps its ".log" ending; a name without an
  // extension gets it at the end.
  size_t dot = ExtensionDot(path);
  if (dot == std::string::npos) {
    path += " " + stamp;
  } else {
    path.insert(dot, " " + stamp);
  }
  return true;
}

bool copyContentOfFileToFile(const std::string& source, std::string& destination, bool skipCheck) {
  if (!skipCheck) {
    int check = QUILUtils::FileUtils::CheckFileType(destination, true);
    if (check == QUILUtils::FileUtils::FILE_TYPE_PARENT_IS_LINK) return false;
    // A link at the destination is removed so that a new file takes its place, while a parent that
    // is a link ends the copy.
    if (check == QUILUtils::FileUtils::FILE_TYPE_IS_LINK && !platform::RemoveName(destination)) return false;
  }
  // Both files are the log's folder's: no link followed, nothing but regular files, never a wait.
  platform::SafeOpenOptions reading;
  reading.flags = O_RDONLY;
  // The source is opened before the destination is truncated, so an unreadable source does not
  // cost the destination's contents.
  platform::UniqueFd in = platform::OpenRegularFile(source, reading);
  if (!in.valid()) return false;
  platform::SafeOpenOptions writing;
  writing.flags = O_WRONLY | O_CREAT | O_TRUNC;
  writing.createMode = kLogFileMode;
  platform::UniqueFd out = platform::OpenRegularFile(destination, writing);
  if (!out.valid()) return false;
  GiveToConsoleUser(out.get());
  const bool copied = platform::CopyToEnd(in.get(), out.get());
  // The close reports late write errors.
  return platform::FinishWriting(std::move(out)) && copied;
}

BinaryLock::~BinaryLock() {
  if (semid != -1) finalize();
}

bool BinaryLock::create(std::string path, int projectId) {
  // An attached object keeps its set: a second create succeeds without looking at the new path or
  // id.
  if (semid != -1) return true;
  // The starting values are no attached users and a free lock, so one take brings semaphore 1 to 0
  // and the next has to wait.
  semid = sem::AttachCountedSemaphoreSet(platform::SemaphoreKeyForPath(path, projectId), {0, 1}, 0,
                                         platform::kSemaphoreNoWait);
  return semid != -1;
}

bool BinaryLock::wait() {
  return platform::SemaphoreSet(semid).operateWithin(1, -1, platform::kSemaphoreUndo, timing.lockWait) ==
         platform::SemaphoreSet::Outcome::kDone;
}

// Call this only after a wait that returned true. An extra raise would bring the count to 2 and
// let two holders in.
bool BinaryLock::release() { return platform::SemaphoreSet(semid).operate(1, 1, platform::kSemaphoreUndo); }

bool BinaryLock::finalize() {
  if (semid == -1) return true;
  int id = semid;
  // The id is forgotten before detaching, so a failed detach is not tried again by the destructor.
  semid = -1;
  return sem::DetachCountedSemaphoreSet(id, 0, platform::kSemaphoreNoWait);
}

}  // namespace quil

namespace {
constexpr int kFileOperationFlagProjectId = 2147483547;
}

bool MRVBinarySemaphore::create(const char* path, int projectId) {
  if (semid != -1) return true;
  if (path == nullptr) return false;
  semid = sem::AttachCountedSemaphoreSet(platform::SemaphoreKeyForPath(path, projectId), {0, 1}, 0,
                                         platform::kSemaphoreUndo);
  return semid != -1;
}

bool MRVBinarySemaphore::tryWait() {
  if (platform::SemaphoreSet(semid).operateWithin(1, -1, platform::kSemaphoreUndo, timing.lockWait) !=
      platform::SemaphoreSet::Outcome::kDone) {
    return false;
  }
  held = true;
  return true;
}

bool MRVBinarySemaphore::release() {
  // A caller whose take timed out may still call this: nothing is raised, so the count stays at
  // most 1.
  if (!held) return true;
  // Cleared before the raise, because another thread may take the lock right after it and set the
  // flag, which a later clear would wipe out. A failed raise restores it.
  held = false;
  if (platform::SemaphoreSet(semid).operate(1, 1, platform::kSemaphoreUndo)) return true;
  held = true;
  return false;
}

bool MRVBinarySemaphore::finalize() {
  if (semid == -1) return true;
  // On failure the id is kept, so the call can be repeated.
  if (!sem::DetachCountedSemaphoreSet(semid, 0, platform::kSemaphoreUndo)) return false;
  semid = -1;
  return true;
}

bool MRVLoggingFileOperationFlag::createFlag() {
  std::string home;
  utilGetUserFolderPath(home);
  return semaphore.create(home.c_str(), kFileOperationFlagProjectId);
}

bool MRVLoggingFileOperationFlag::finalizeFlag() { return semaphore.finalize(); }
bool MRVLoggingFileOperationFlag::startFileOperation() { return semaphore.tryWait(); }
bool MRVLoggingFileOperationFlag::endFileOperation() { return semaphore.release(); }
