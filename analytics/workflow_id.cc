#include "analytics/workflow_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "foundation/file_utils.h"
#include "foundation/string_utils.h"
#include "platform/console_user.h"

namespace AnalyticsFramework {
namespace {

using QUILUtils::FileUtils;
using QUILUtils::AnalyticsUtils::WorkflowIdType;

constexpr char kWorkflowIdFile[] = "temp_brix_wid";
constexpr char kInstallerWorkflowIdFile[] = "temp_ins_brix_wid";
constexpr char kFallbackId[] = "{WDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";
constexpr size_t kIdLength = 38;  // "{" + 36 + "}"
constexpr mode_t kFileMode = 0600;

std::mutex& StoreLock() {
  static std::mutex lock;
  return lock;
}

const char* FileName(WorkflowIdType kind) {
  switch (kind) {
    case QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_0:
      return kWorkflowIdFile;
    case QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_RENEWABLE:
      return kInstallerWorkflowIdFile;
  }
  return nullptr;
}

// The first 38 bytes of the file, when it is a regular file (never a link, FIFO or device) that has them.
std::optional<std::string> ReadStored(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  char buffer[kIdLength];
  size_t got = 0;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    while (got < sizeof buffer) {
      const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(fd);
  if (got < kIdLength) return std::nullopt;
  return std::string(buffer, kIdLength);
}

// A file this process has just made is private and, for the elevated process, the console user's. Only a single
// regular file that this process owns is changed, reached without following a link.
void MakePrivate(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == geteuid()) {
    if (fchmod(fd, kFileMode) == 0 && geteuid() == 0) {
      if (std::optional<platform::ConsoleUser> user = platform::GetConsoleUser()) {
        if (fchown(fd, user->uid, user->gid) != 0) {
          // Still readable by this process; the user's own process makes a new id when it cannot read it.
        }
      }
    }
  }
  close(fd);
}

std::string NewId() {
  std::string guid;
  if (!StringUtils::GUIDString(guid) || guid.empty()) return kFallbackId;
  return "{" + guid + "}";
}

}  // namespace

std::string getWorkflowIDfilePath(WorkflowIdType kind) {
  std::string folder;
  FileUtils::CreateDirectoryAtPath(FileUtils::PATH_USER_MAKER, folder, true);
  if (!FileUtils::CreateDirectoryAtPath(FileUtils::PATH_USER_MAKER_QUIL, folder, true)) return "";
  if (const char* name = FileName(kind)) FileUtils::AppendPath(folder, name);
  return folder;
}

std::string fetchWorkflowID(WorkflowIdType kind) {
  if (FileName(kind) == nullptr) return NewId();
  std::lock_guard<std::mutex> hold(StoreLock());
  const std::string path = getWorkflowIDfilePath(kind);
  if (path.empty()) return NewId();
  if (std::optional<std::string> stored = ReadStored(path)) return *stored;
  const std::string id = NewId();
  struct stat existing {};
  const bool isNew = lstat(path.c_str(), &existing) != 0;
  if (FileUtils::CreateFileWithContentAtPath(path, id) && isNew) MakePrivate(path);
  return id;
}

bool removeWorkflowID(WorkflowIdType kind) {
  if (FileName(kind) == nullptr) return true;
  std::lock_guard<std::mutex> hold(StoreLock());
  const std::string path = getWorkflowIDfilePath(kind);
  if (path.empty() || !FileUtils::PathExists(path)) return true;
  return FileUtils::DeleteFileAtPath(path);
}

}  // namespace AnalyticsFramework
