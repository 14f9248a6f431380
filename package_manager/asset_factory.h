// Builds assets from the "asset" elements of a package manifest.
//
// Thread rules: no state; any thread. Ownership: create returns a new asset owned by the caller.
#pragma once

#include <memory>
#include <string>

#include "package_manager/asset_base.h"

namespace morva::PackageDownloadManager {

class AssetFactory {
 public:
  virtual ~AssetFactory() = default;
  // A new asset with its CDN path set and initialised, or null (nothing left allocated).
  virtual std::unique_ptr<AssetBase> create(const std::string& assetXml, const std::string& cdnPath);
};

}  // namespace morva::PackageDownloadManager
