// The handle through which a client drives one package workflow: construct, initialize, startWorkflow, then poll
// getCurrentProgress (and getCurrentError), or wait in waitForEnd, until the status is 2, 4 or 32 (64 or 128 for
// the overlapped kind), then destroy the handle. Destroying cancels a running workflow and waits for the manager thread.
//
//   AssetDownloadHandle handle;
//   if (handle.initialize(input) == 0 && handle.startWorkflow() == 0) { ... poll ... }
//
// Thread rules: one client thread; the intercept runs on the manager thread and must not call back into the
// handle. Ownership: the handle owns its manager.
#pragma once

#include <chrono>
#include <memory>

#include "package_manager/asset_download_manager.h"
#include "package_manager/pdm_records.h"

namespace morva::PackageDownloadManager {

class AssetDownloadHandle {
 public:
  explicit AssetDownloadHandle(const PdmTimings& timings = PdmTimings());
  ~AssetDownloadHandle();
  AssetDownloadHandle(const AssetDownloadHandle&) = delete;
  AssetDownloadHandle& operator=(const AssetDownloadHandle&) = delete;

  // 0, or -10 when the input is invalid.
  int initialize(const PDMInputStruct& input);
  // 0 started; -40 not initialised; 30 a workflow is running; -1 no workflow or no thread.
  int startWorkflow();
  int getCurrentProgress(PDMProgressStruct& out);
  int getCurrentError(PDMErrorStruct& out);
  // Waits, without polling, until the status is one of the ends above (or 8, closed); answers it.
  uint32_t waitForEnd(std::chrono::milliseconds bound);
  // Waits as waitForEnd does, at most `limit`; answers the status then, an end or not.
  uint32_t waitForEndAtMost(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<AssetDownloadManager> manager_;
};

}  // namespace morva::PackageDownloadManager
