// The extract action: unpacks a ZIP or disk-image asset into its extraction path. Its data pairs are not
// consulted.
//
// Thread rules and ownership as ActionBase.
#pragma once

#include "package_manager/action_base.h"

namespace morva::PackageDownloadManager {

// An asset that can unpack itself: 0 success, 1 not finished (run again later), 2 failure.
class ExtractableAsset {
 public:
  virtual int extract() = 0;

 protected:
  ~ExtractableAsset() = default;
};

class ExtractAction : public ActionBase {
 public:
  ExtractAction() : ActionBase(kActionTypeExtract) {}
  // kActionFailed for a null asset or one that cannot unpack itself (a binary asset); otherwise the asset's
  // extraction result.
  int execute(ActionSubject* asset) override;
};

}  // namespace morva::PackageDownloadManager
