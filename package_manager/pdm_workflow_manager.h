// Performs one state of a package workflow for its manager, one step at a time: the downloads of the manifest,
// the signature file and the asset, the reading of the manifest and the signature file, the check of a file
// already there, the overlapped extraction, the code-signing check and the asset's actions.
//
// Manifest XML: a "manifest" element with a "version" text and an "asset_list" of one or more "asset" elements.
//
// Thread rules: the manager thread, under the manager's lock. Ownership: the manager is not owned.
#pragma once

#include <cstdint>

#include "package_manager/state_executor.h"

namespace morva::PackageDownloadManager {

class AssetDownloadManager;

class PDMWorkflowManager : public WorkflowManagerBase {
 public:
  // `data` is the AssetDownloadManager.
  void execute(int32_t state, void* data) override;
  void doStateCompleteWork(AssetDownloadManager* manager);

 private:
  void downloadStep(AssetDownloadManager& manager);
  void setUpDownload(AssetDownloadManager& manager);
  void parseManifest(AssetDownloadManager& manager);
  void parseValidation(AssetDownloadManager& manager);
  void checkExistingFile(AssetDownloadManager& manager);
  void startExtraction(AssetDownloadManager& manager);
  void waitForExtraction(AssetDownloadManager& manager);
  void validateSignature(AssetDownloadManager& manager);
  void executeActions(AssetDownloadManager& manager);

  int32_t currentState_ = -1;
  AssetDownloadManager* manager_ = nullptr;
};

}  // namespace morva::PackageDownloadManager
