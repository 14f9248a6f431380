#include "package_manager/util_copy_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "foundation/file_utils.h"
#include "package_manager/internal/owner_writable.h"
#include "package_manager/internal/pdm_log.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "Action";
constexpr char kCopyFailed[] = "Failed to copy assests from:%s to:%s with error:%s";
constexpr char kCannotReplace[] = "cannot remove the existing folder ";
constexpr char kCannotMakeParent[] = "cannot create the folder ";

}  // namespace

bool UtilCopySourceFolderToDestinationFolder(std::string& source, std::string& destination, bool keepExisting,
                                             const FolderCopyTimings& timings) {
  using QUILUtils::FileUtils;
  struct stat status {};
  if (source.empty() || stat(source.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  for (int attempt = 0; attempt < timings.attempts; ++attempt) {
    std::string error;
    bool replaced = true;
    struct stat existing {};
    struct stat target {};
    if (lstat(destination.c_str(), &existing) == 0 &&
        (S_ISDIR(existing.st_mode) ||
         (S_ISLNK(existing.st_mode) && stat(destination.c_str(), &target) == 0 && S_ISDIR(target.st_mode)))) {
      if (keepExisting) return false;
      // A link is removed as the link it is: what it points to is never deleted or written.
      replaced = S_ISLNK(existing.st_mode)
                     ? unlink(destination.c_str()) == 0
                     : FileUtils::DeleteDirectoryAtPath(destination, true, false, nullptr, false, true);
      if (!replaced) error = kCannotReplace + destination;
    }
    std::string parent = destination;
    if (replaced && FileUtils::GetParentDirectory(parent) &&
        !FileUtils::CreateDirectoryAtPathEx(parent, nullptr, false)) {
      replaced = false;
      error = kCannotMakeParent + parent;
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
