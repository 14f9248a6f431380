/*
 * Runs an asset's own extraction and translates its result into an action status; results other
 * than failed or not finished count as done.
 */
#include "package_manager/extract_action.h"

namespace morva::PackageDownloadManager {

int ExtractAction::execute(ActionSubject* asset) {
  auto* compressed = dynamic_cast<ExtractableAsset*>(asset);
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
