/*
 * Unpacks a disk image by mounting it and copying its volume into the extraction path. The two
 * attachment flags record whether this asset made the mount, and both extract and the destructor
 * go by them.
 */
#include "package_manager/dmg_asset.h"

#include "foundation/file_utils.h"
#include "foundation/string_utils.h"

namespace morva::PackageDownloadManager {

DMGAsset::~DMGAsset() {
  if (attached_ && !alreadyAttached_) QUILUtils::FileUtils::UnmountDmgAtPath(device_);
}

int DMGAsset::extract() {
  using QUILUtils::FileUtils;
  // A second run (the actions restarted after a failure) copies from the volume attached by the first.
  if (!attached_ || alreadyAttached_) {
    std::string mountPoint;
    std::string guid;
    // The GUID gives each mount a name of its own under the temporary folder.
    if (!FileUtils::GetDirectoryPath(FileUtils::PATH_TEMP, mountPoint) || !StringUtils::GUIDString(guid) ||
        !FileUtils::AppendPath(mountPoint, guid))
      return 2;
    std::string actual;
    bool mountedHere = false;
    attached_ = FileUtils::MountDmgAtPath(getAssetLocalPath(), mountPoint, actual, false, mountedHere);
    if (!attached_) return 2;
    alreadyAttached_ = !mountedHere;
    // The volume may lie elsewhere than the requested mount point, so the copy and the unmount use
    // the reported place.
    device_ = actual;
  }
  std::string source = device_;
  std::string destination = getExtractionPath();
  return UtilCopySourceFolderToDestinationFolder(source, destination, false, copyTimings_) ? 0 : 2;
}

}  // namespace morva::PackageDownloadManager
