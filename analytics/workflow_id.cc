#include "analytics/workflow_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "foundation/file_utils.h"
#include "foundation/log_route.h"
#include "foundation/string_utils.h"
#include "platform/console_user.h"

namespace AnalyticsFramework {
namespace {

constexpr char kTag[] = "AnalyticsFramework";
constexpr char kFilePrefix[] = "/workflow_id_";
constexpr size_t kIdentifierLength = 38;  // "{" + 36 + "}"
constexpr mode_t kFileMode = 0600;

std::mutex& StoreLock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::string> IdentifierFile(WorkflowIdType kind, bool create) {
  std::string folder;
  const bool found =
      create ? QUILUtils::FileUtils::CreateDirectoryAtPath(QUILUtils::FileUtils::PATH_USER_MAKER_QUIL, folder, true)
             : QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_USER_MAKER_QUIL, folder);
  if (!found) return std::nullopt;
  return folder + kFilePrefix + std::to_string(kind);
}

std::optional<std::string> ReadStored(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[kIdentifierLength];
  size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got < kIdentifierLength) return std::nullopt;
  return std::string(buffer, kIdentifierLength);
}

void Store(const std::string& path, const std::string& identifier) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "Storing the workflow id failed, errno = %i", errno);
    return;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return;
  }
  if (geteuid() == 0) {
    if (std::optional<platform::ConsoleUser> user = platform::GetConsoleUser()) {
      if (fchown(fd, user->uid, user->gid) != 0) {
        // Still readable by this process; the user's process makes its own when it cannot read it.
      }
    }
  }
  size_t done = 0;
  while (done < identifier.size()) {
    const ssize_t n = write(fd, identifier.data() + done, identifier.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

std::string fetchWorkflowID(WorkflowIdType kind) {
  std::lock_guard<std::mutex> hold(StoreLock());
  std::optional<std::string> path = IdentifierFile(kind, true);
  if (path) {
    if (std::optional<std::string> stored = ReadStored(*path)) return *stored;
  }
  std::string guid;
  StringUtils::GUIDString(guid);
  const std::string identifier = "{" + guid + "}";
  if (path) Store(*path, identifier);
  return identifier;
}

bool removeWorkflowID(WorkflowIdType kind) {
  std::lock_guard<std::mutex> hold(StoreLock());
  std::optional<std::string> path = IdentifierFile(kind, false);
  if (!path) return true;
  if (unlink(path->c_str()) == 0 || errno == ENOENT) return true;
  QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "Removing the workflow id failed, errno = %i", errno);
  return false;
}

}  // namespace AnalyticsFramework
