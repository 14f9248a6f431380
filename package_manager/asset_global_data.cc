#include "package_manager/asset_global_data.h"

#include "platform/descriptor_walk.h"

namespace morva::PackageDownloadManager {

AssetGlobalData::~AssetGlobalData() {
  asset.reset();
  validator.reset();
  if (madeFolderName.empty()) return;
  // Through the parent's descriptor: the name is this workflow's own 0700 folder, never followed as a link.
  platform::UniqueFd parent = platform::OpenFolder(madeFolderParent);
  if (parent.valid()) platform::RemoveTreeAt(parent.get(), madeFolderName);
}

}  // namespace morva::PackageDownloadManager
