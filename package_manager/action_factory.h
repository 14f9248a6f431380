// Builds asset actions from their XML ("action" elements of the asset XML).
//
// Thread rules: no state; any thread. Ownership: create returns a new action owned by the caller.
#pragma once

#include <memory>
#include <string>

#include "package_manager/action_base.h"

namespace morva::PackageDownloadManager {

class ActionFactory {
 public:
  virtual ~ActionFactory() = default;
  // A new, initialised action, or null (logged when the name is unknown or initialisation fails).
  virtual std::unique_ptr<ActionBase> create(const std::string& actionXml);
};

}  // namespace morva::PackageDownloadManager
