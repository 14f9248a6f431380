#include "package_manager/util_copy_folder.h"

#include <sys/stat.h>

#include <thread>

#include "foundation/file_utils.h"
#include "package_manager/internal/owner_writable.h"
#include "package_manager/internal/pdm_log.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "Action";
constexpr char kCopyFailed[] = "Failed to copy assests from:%s to:%s with error:%s";
constexpr char kCannotReplace[] = "cannot remove the existing folder ";

}  // namespace

bool UtilCopySourceFolderToDestinationFolder(std::string& source, std::string& destination, bool keepExisting,
                                             const FolderCopyTimings& timings) {
  using QUILUtils::FileUtils;
  struct stat status {};
  if (source.empty() || stat(source.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  for (int attempt = 0; attempt < timings.attempts; ++attempt) {
    std::string error;
    bool replaced = true;
    // A link at the destination is replaced as the link it is, never followed.
    struct stat existing {};
    if (lstat(destination.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
      if (keepExisting) return false;
      replaced = FileUtils::DeleteDirectoryAtPath(destination, true, false, nullptr, false, true);
      if (!replaced) error = kCannotReplace + destination;
    }
    if (replaced && FileUtils::utilCopySrcFolderToDstFolder(source, destination, error)) {
      if (internal::MakeTreeOwnerWritable(destination, error)) return true;
    }
    if (!error.empty()) internal::LogError(kTag, kCopyFailed, source.c_str(), destination.c_str(), error.c_str());
    std::this_thread::sleep_for(timings.retryDelay);
  }
  return false;
}

}  // namespace morva::PackageDownloadManager
