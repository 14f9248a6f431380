/*
 * Picks the ordered state list for a workflow from a table that is filled once in the constructor.
 */
#include "package_manager/pdm_workflow_generator.h"

#include "package_manager/asset_global_data.h"

namespace morva::PackageDownloadManager {

PDMWorkflowGenerator::PDMWorkflowGenerator()
    : lists_{{kWorkflowManifestUrl, {0, 1, 2, 3, 6, 9, 10}},
             {kWorkflowSingleFile, {6, 8, 10}},
             {kWorkflowManifestText, {1, 2, 3, 4, 6, 9, 10}},
             {kWorkflowOverlapped, {1, 2, 3, 4, 5, 6, 7, 9, 10}}} {}

bool PDMWorkflowGenerator::generateWorkflow(void* manager) {
  if (!WorkflowGeneratorBase::generateWorkflow(manager)) return false;
  const int32_t kind = static_cast<AssetGlobalData*>(manager)->assetInfo.workflowKind;
  // operator[] adds an empty entry for a kind without a list, so the assignment also clears the
  // states of an earlier call.
  stateList_ = lists_[kind];
  return true;
}

}  // namespace morva::PackageDownloadManager
