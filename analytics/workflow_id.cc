/*
 * Keeps one id file per stored kind in the console user's folder. Fetching and removing first
 * settle the kinds without a file, then take the lock, then the user's identity, and only then ask
 * getWorkflowIDfilePath for the path. A fetch that cannot read or store an id still returns one.
 */
#include "analytics/workflow_id.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "foundation/file_utils.h"
#include "foundation/string_utils.h"
#include "platform/console_user.h"
#include "platform/file_reading.h"
#include "platform/file_status.h"
#include "platform/safe_open.h"
#include "platform/user_identity.h"

namespace AnalyticsFramework {
namespace {

using QUILUtils::FileUtils;
using QUILUtils::AnalyticsUtils::WorkflowIdType;

constexpr char kWorkflowIdFile[] = "temp_brix_wid";
constexpr char kInstallerWorkflowIdFile[] = "temp_ins_brix_wid";
// Used when no GUID can be made; it also has 38 characters, so once stored it reads back like any
// other id.
constexpr char kFallbackId[] = "{WDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";
constexpr size_t kIdLength = 38;  // "{" + 36 + "}"
constexpr mode_t kFileMode = 0600;

// Not recursive: getWorkflowIDfilePath runs while fetch and remove hold it, so it must not take it
// as well.
std::mutex& StoreLock() {
  static std::mutex lock;
  return lock;
}

// Null marks a kind without a file; callers test for it before touching the disk.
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
  platform::SafeOpenOptions options;
  options.flags = O_RDONLY;
  platform::UniqueFd file = platform::OpenRegularFile(path, options);
  if (!file.valid()) return std::nullopt;
  char buffer[kIdLength];
  if (platform::ReadAt(file.get(), 0, buffer, sizeof buffer) < kIdLength) return std::nullopt;
  // The buffer has no terminating zero, so the length must be given.
  return std::string(buffer, kIdLength);
}

// A file this thread has just made is private. Only a single regular file of the thread's own user is changed,
// reached without following a link.
void MakePrivate(const std::string& path) {
  platform::SafeOpenOptions options;
  options.flags = O_RDONLY;
  options.owner = platform::CurrentThreadFsUid();
  platform::UniqueFd file = platform::OpenRegularFile(path, options);
  if (!file.valid()) return;
  // The link count and the mode change both go through the open descriptor, so they concern the
  // same file even if the name is replaced meanwhile.
  const std::optional<struct stat> info = platform::StatusOfOpenFile(file.get());
  if (info && info->st_nlink == 1) platform::SetOpenFileMode(file.get(), kFileMode);
}

std::string NewId() {
  std::string guid;
  if (!StringUtils::GUIDString(guid) || guid.empty()) return kFallbackId;
  return "{" + guid + "}";
}

}  // namespace

std::string getWorkflowIDfilePath(WorkflowIdType kind) {
  // In the console user's folders with that user's rights only: what is made there is the user's.
  platform::UserIdentityGuard asUser(platform::GetConsoleUser());
  if (!asUser.ok()) return "";
  std::string folder;
  // The parent is made first; whether the folder can be had is decided by the second call, which
  // also overwrites the path.
  FileUtils::CreateDirectoryAtPath(FileUtils::PATH_USER_MAKER, folder, true);
  if (!FileUtils::CreateDirectoryAtPath(FileUtils::PATH_USER_MAKER_QUIL, folder, true)) return "";
  if (const char* name = FileName(kind)) FileUtils::AppendPath(folder, name);
  return folder;
}

std::string fetchWorkflowID(WorkflowIdType kind) {
  if (FileName(kind) == nullptr) return NewId();
  std::lock_guard<std::mutex> hold(StoreLock());
  // Declared after the lock, so it is destroyed first: the thread has its own identity back before
  // another thread can enter.
  platform::UserIdentityGuard asUser(platform::GetConsoleUser());
  const std::string path = asUser.ok() ? getWorkflowIDfilePath(kind) : std::string();
  if (path.empty()) return NewId();
  if (std::optional<std::string> stored = ReadStored(path)) return *stored;
  const std::string id = NewId();
  // Must be asked before the write, which creates the name. A short file that is replaced counts
  // as existing and keeps its mode.
  const bool isNew = !platform::StatusOfName(path);
  if (FileUtils::CreateFileWithContentAtPath(path, id) && isNew) MakePrivate(path);
  // Returned even when the write failed; the next fetch then finds nothing stored and makes a
  // different id.
  return id;
}

bool removeWorkflowID(WorkflowIdType kind) {
  if (FileName(kind) == nullptr) return true;
  std::lock_guard<std::mutex> hold(StoreLock());
  platform::UserIdentityGuard asUser(platform::GetConsoleUser());
  if (!asUser.ok()) return false;
  const std::string path = getWorkflowIDfilePath(kind);
  // A folder that cannot be had counts as nothing stored, just like an absent file.
  if (path.empty() || !FileUtils::PathExists(path)) return true;
  return FileUtils::DeleteFileAtPath(path);
}

}  // namespace AnalyticsFramework
