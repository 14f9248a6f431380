#include "package_manager/extract_action.h"

#include "package_manager/compressed_asset_base.h"

namespace morva::PackageDownloadManager {

int ExtractAction::execute(AssetBase* asset) {
  auto* compressed = dynamic_cast<CompressedAssetBase*>(asset);
  if (compressed == nullptr) return kActionFailed;
  switch (compressed->extract()) {
    case kActionFailed:
      return kActionFailed;
    case kActionNotFinished:
      return kActionNotFinished;
    default:
      return kActionDone;
  }
}

}  // namespace morva::PackageDownloadManager
