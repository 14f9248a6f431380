// An asset that is unpacked into its extraction path after download (by its extract action).
//
// Thread rules and ownership as AssetBase.
#pragma once

#include "package_manager/asset_base.h"
#include "package_manager/extract_action.h"

namespace morva::PackageDownloadManager {

class CompressedAssetBase : public AssetBase, public ExtractableAsset {
 protected:
  explicit CompressedAssetBase(AssetType type) : AssetBase(type) {}
};

}  // namespace morva::PackageDownloadManager
