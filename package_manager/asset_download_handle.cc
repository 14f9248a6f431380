/*
 * Passes each client call straight to one AssetDownloadManager and returns its answer unchanged,
 * so the result codes and the locking all come from the manager.
 */
#include "package_manager/asset_download_handle.h"

#include "package_manager/pdm_workflow_manager.h"

namespace morva::PackageDownloadManager {

// The manager gets a maker, not a finished object, because it calls the maker on its own thread at
// the start of a run; each run so works with a fresh PDMWorkflowManager.
AssetDownloadHandle::AssetDownloadHandle(const PdmTimings& timings)
    : manager_(std::make_unique<AssetDownloadManager>(
          [] { return std::unique_ptr<WorkflowManagerBase>(std::make_unique<PDMWorkflowManager>()); }, timings)) {}

AssetDownloadHandle::~AssetDownloadHandle() = default;  // the manager cancels and joins in its destructor

int AssetDownloadHandle::initialize(const PDMInputStruct& input) { return manager_->initialize(input); }

int AssetDownloadHandle::startWorkflow() { return manager_->startWorkflow(); }

int AssetDownloadHandle::getCurrentProgress(PDMProgressStruct& out) { return manager_->getCurrentProgress(out); }

int AssetDownloadHandle::getCurrentError(PDMErrorStruct& out) { return manager_->getCurrentError(out); }

uint32_t AssetDownloadHandle::waitForEnd(std::chrono::milliseconds bound) { return manager_->waitForEnd(bound); }

uint32_t AssetDownloadHandle::waitForEndAtMost(std::chrono::milliseconds limit) {
  return manager_->waitForEndAtMost(limit);
}

}  // namespace morva::PackageDownloadManager
