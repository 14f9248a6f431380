// The state of one package workflow that its states read and write: the client's input, the derived URLs and
// paths, the progress and error records, the factories and the current asset and validator.
//
// Thread rules: written by the manager thread under the manager's lock; the progress and error records are
// written and copied under their own record lock (see AssetDownloadManager). Ownership: the current asset and
// validator are owned; the kind-0 operation folder is deleted with everything in it when the data goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "package_manager/asset_base.h"
#include "package_manager/asset_factory.h"
#include "package_manager/pdm_records.h"
#include "package_manager/validator_base.h"
#include "package_manager/validator_factory.h"
#include "platform/unique_fd.h"

namespace morva::PackageDownloadManager {

struct AssetGlobalData {
  AssetGlobalData() = default;
  ~AssetGlobalData();
  AssetGlobalData(const AssetGlobalData&) = delete;
  AssetGlobalData& operator=(const AssetGlobalData&) = delete;

  int32_t baseProgress = 0;  // the contributions of the states already complete
  bool dataInitialised = false;
  PDMProgressStruct progress;
  int64_t extendedErrorCode = 0;
  PDMErrorStruct error;
  PDMAssetInfo assetInfo;
  DLEPrefStruct preferences;

  std::string baseUrl;  // the initiator URL up to its last "/"
  std::string operationFolder;
  std::string manifestUrl;
  std::string manifestVersion;
  std::string manifestPath;
  std::string manifestText;
  std::string validationUrl;
  std::string validationPath;
  std::string assetUrl;
  std::string sizeRequestUrl;
  std::string fileName;
  std::string filePath;

  AssetFactory assetFactory;
  ValidatorFactory validatorFactory;
  std::unique_ptr<ValidatorBase> validator;
  std::unique_ptr<AssetBase> asset;

  // The kind-0 folder this workflow made under the temporary folder (empty: none); removed with the data.
  std::string madeFolderParent;
  std::string madeFolderName;
  // The lock of that folder (a run folder, platform/run_folder.h), held until the folder is removed, so that a
  // later run removes the folder when this one is killed.
  platform::UniqueFd madeFolderLock;
};

}  // namespace morva::PackageDownloadManager
