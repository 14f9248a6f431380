// The extract action: unpacks a ZIP or disk-image asset into its extraction path. Its data pairs are not
// consulted.
//
// Thread rules and ownership as ActionBase.
#pragma once

#include "package_manager/action_base.h"

namespace morva::PackageDownloadManager {

class ExtractAction : public ActionBase {
 public:
  ExtractAction() : ActionBase(kActionTypeExtract) {}
  // kActionFailed for a null or non-compressed asset; otherwise the asset's extraction result.
  int execute(AssetBase* asset) override;
};

}  // namespace morva::PackageDownloadManager
