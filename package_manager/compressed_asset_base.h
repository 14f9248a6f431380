// An asset that is unpacked into its extraction path after download (by its extract action).
//
// Thread rules and ownership as AssetBase.
#pragma once

#include "package_manager/asset_base.h"

namespace morva::PackageDownloadManager {

class CompressedAssetBase : public AssetBase {
 public:
  // 0 success, 1 not finished (run again later), 2 failure.
  virtual int extract() = 0;

 protected:
  explicit CompressedAssetBase(AssetType type) : AssetBase(type) {}
};

}  // namespace morva::PackageDownloadManager
