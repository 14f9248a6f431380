// A disk-image asset: its extract action attaches the downloaded image read-only and copies the whole volume into
// the extraction path. An image found attached elsewhere is copied from where it lies and left attached; an image
// this asset attached is detached when the asset goes.
//
// Thread rules and ownership as AssetBase; the asset owns its attachment.
#pragma once

#include <string>

#include "package_manager/compressed_asset_base.h"
#include "package_manager/util_copy_folder.h"

namespace morva::PackageDownloadManager {

class DMGAsset : public CompressedAssetBase {
 public:
  DMGAsset() : CompressedAssetBase(kAssetTypeDmg) {}
  ~DMGAsset() override;
  // 0 success, 2 failure.
  int extract() override;

  bool isAttached() const { return attached_; }
  bool wasAlreadyAttached() const { return alreadyAttached_; }
  // Where the attached volume lies (also what detaches it).
  const std::string& device() const { return device_; }
  void setCopyTimings(const FolderCopyTimings& timings) { copyTimings_ = timings; }

 private:
  bool attached_ = false;
  bool alreadyAttached_ = false;
  std::string device_;
  FolderCopyTimings copyTimings_;
};

}  // namespace morva::PackageDownloadManager
