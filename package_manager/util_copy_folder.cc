/*
 * Replaces a destination folder by a copy of a source folder, in a bounded number of attempts. The
 * public function checks that the source is a folder and trims both paths; each `CopyOnce` call
 * then opens the two parent folders, turns down a destination inside the source, removes what
 * stands in the way, copies the tree through the parents' descriptors and rewrites the modes. A
 * true result ends the loop, `refused` ends it as a failure that trying again would not change,
 * and other failures lead to a pause and the next attempt.
 */
#include "package_manager/util_copy_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "download_engine/logger_bridge.h"
#include "foundation/file_utils.h"
#include "foundation/tagged_log.h"
#include "platform/descriptor_walk.h"
#include "platform/file_status.h"
#include "platform/unique_fd.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "Action";
const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent(kTag, LoggerBridge::HandedOverLogger);
constexpr char kCopyFailed[] = "Failed to copy assests from:%s to:%s with error:%s";
constexpr char kCannotReplace[] = "cannot remove the existing folder ";
constexpr char kInsideSource[] = "the destination lies inside the source ";
// The downloaded-file mark of the other platform is not carried into copies.
constexpr char kQuarantineAttribute[] = "user.com.apple.quarantine";
constexpr mode_t kNewFolderMode = 0755;
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// Keeps a lone `/`, but turns `/a/b//` into `/a/b`. `CopyOnce` takes the name after the last
// slash, so a trailing slash would leave it with an empty name.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string RealPath(const std::string& path) { return platform::ResolvedPath(path).value_or(std::string()); }

// One attempt: replace the destination by a copy of the source, then give the owner write permission on it.
bool CopyOnce(const std::string& source, const std::string& destination, bool keepExisting, bool& refused,
              std::string& error) {
  std::string sourceName;
  platform::UniqueFd sourceParent = platform::OpenParentFolder(source, sourceName);
  std::string destinationName;
  std::string parentPath = destination;
  if (!QUILUtils::FileUtils::GetParentDirectory(parentPath)) parentPath = ".";
  const std::string::size_type slash = destination.rfind('/');
  // A destination of `/` gives an empty name here, which the test below rejects before anything is
  // removed.
  destinationName = slash == std::string::npos ? destination : destination.substr(slash + 1);
  // The parent is made before it is resolved further down, so that `RealPath` has an existing
  // folder to work on.
  platform::UniqueFd destinationParent = platform::MakeFolders(parentPath, kNewFolderMode);
  if (!sourceParent.valid() || !destinationParent.valid() || destinationName.empty()) {
    error = "cannot open the folders of ";
    error.append(source).append(" and ").append(destination).append(": ").append(std::strerror(errno));
    return false;
  }
  const std::string sourceReal = RealPath(source);
  const std::string parentReal = RealPath(parentPath);
  // The added slash makes this a test of whole path components: with the source `/a/b`, a parent
  // of `/a/b/c` is inside it, while `/a/bc` is not. Without the test, the copy could meet its own
  // output while walking the source.
  if (!sourceReal.empty() && (parentReal == sourceReal || parentReal.rfind(sourceReal + "/", 0) == 0)) {
    error = kInsideSource;
    error.append(source);
    return false;
  }
  if (const std::optional<struct stat> existing = platform::StatusOfNameAt(destinationParent.get(), destinationName)) {
    std::optional<struct stat> target;
    // With `keepExisting`, a link that leads to a folder counts as a folder and is kept. A link to
    // anything else, or to nothing, is replaced.
    if (S_ISLNK(existing->st_mode)) target = platform::StatusOf(destination);
    const bool linkToFolder = target && S_ISDIR(target->st_mode);
    if (keepExisting && (S_ISDIR(existing->st_mode) || linkToFolder)) {
      // `error` stays empty on this path, so the caller returns false with neither a log line nor
      // another attempt.
      refused = true;
      return false;
    }
    // A link is removed as the link it is: what it points to is never deleted or written.
    const bool removed = S_ISDIR(existing->st_mode) ? QUILUtils::FileUtils::DeleteDirectoryAtPath(
                                                          destination, true, false, nullptr, false, true)
                                                    : platform::RemoveNameAt(destinationParent.get(), destinationName);
    if (!removed) {
      error = kCannotReplace;
      error.append(destination);
      return false;
    }
  }
  platform::TreeCopyOptions options;
  options.copyAttribute = [](const char* name) { return std::strcmp(name, kQuarantineAttribute) != 0; };
  if (!platform::CopyTreeAt(sourceParent.get(), sourceName, destinationParent.get(), destinationName, options, &error))
    return false;
  // Runs last, on the finished copy. Mode 0555 becomes 0755, and 04555 becomes 0755 as well, since
  // the set-id bits are masked off after the write bit is added.
  return platform::ChangeTreeModeAt(
      destinationParent.get(), destinationName,
      [](mode_t mode) { return static_cast<mode_t>(((mode & 07777) | S_IWUSR) & ~kSetIdBits); }, &error);
}

}  // namespace

bool UtilCopySourceFolderToDestinationFolder(std::string& source, std::string& destination, bool keepExisting,
                                             const FolderCopyTimings& timings) {
  if (source.empty() || destination.empty()) return false;
  const std::optional<struct stat> status = platform::StatusOf(source);
  if (!status || !S_ISDIR(status->st_mode)) return false;
  const std::string from = WithoutTrailingSlashes(source);
  const std::string to = WithoutTrailingSlashes(destination);
  for (int attempt = 0; attempt < timings.attempts; ++attempt) {
    std::string error;
    bool refused = false;
    if (CopyOnce(from, to, keepExisting, refused, error)) return true;
    if (refused) return false;
    if (!error.empty()) Log(quil::QUIL_LOG_ERROR, kCopyFailed, source.c_str(), destination.c_str(), error.c_str());
    // The pause follows the last failure too: with the default four attempts and 100 ms, a call
    // that keeps failing sleeps 400 ms in total.
    std::this_thread::sleep_for(timings.retryDelay);
  }
  return false;
}

}  // namespace morva::PackageDownloadManager
