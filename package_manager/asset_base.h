// One downloadable file of a package (a plain binary, a ZIP archive or a disk image), built from one "asset"
// element of the manifest: its download URL, the URL of its segment signature file, its size, its sequence number
// and the ordered actions the workflow runs on it after download.
//
// Calling order: setCdnPath, initialize (the factory does both), then the workflow reads the paths and the size,
// downloads, calls setAssetRequiredPaths and calls executeActions until it no longer returns 1.
// Thread rules: one thread at a time (the workflow's manager thread). Ownership: the asset owns its actions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "package_manager/action_base.h"
#include "package_manager/action_factory.h"

namespace morva::PackageDownloadManager {

enum AssetType : int32_t {
  kAssetTypeBinary = 2,
  kAssetTypeDmg = 3,
  kAssetTypeZip = 4,
};

class AssetBase : public ActionSubject {
 public:
  // Results of executeActions.
  static constexpr int kActionsDone = 0;
  static constexpr int kActionsNotFinished = 1;
  static constexpr int kActionsFailed = 2;

  virtual uint32_t getSequenceNumber() { return sequenceNumber_; }
  virtual const std::string& getAssetPath() { return assetPath_; }
  virtual const std::string& getValidationDataPath() { return validationDataPath_; }
  // Reads the asset XML; false (logged) at the first missing or invalid value.
  virtual bool initialize(const std::string& assetXml);
  virtual const std::string& getAssetLocalPath() { return assetLocalPath_; }
  virtual void setAssetRequiredPaths(const std::string& assetLocalPath, const std::string& extractionPath);
  ~AssetBase() override;
  // Runs the actions from the cursor on: 0 all done, 1 the current one is not finished (it runs again next call),
  // 2 it failed (the next call starts again from the first). lastActionType and exitCode describe the action run.
  virtual int executeActions(ActionType& lastActionType, long& exitCode);

  void setCdnPath(const std::string& cdnPath) { cdnPath_ = cdnPath; }
  int64_t getAssetSize() const { return assetSize_; }
  AssetType getAssetType() const { return assetType_; }
  const std::string& getExtractionPath() const { return extractionPath_; }
  size_t actionCount() const { return actions_.size(); }

  AssetBase(const AssetBase&) = delete;
  AssetBase& operator=(const AssetBase&) = delete;

 protected:
  explicit AssetBase(AssetType type) : assetType_(type) {}

 private:
  using ActionMap = std::map<uint32_t, std::unique_ptr<ActionBase>>;

  bool readActions(const std::string& assetXml);

  uint32_t sequenceNumber_ = 0;
  ActionMap actions_;
  ActionMap::iterator cursor_;
  int32_t started_ = 0;
  AssetType assetType_;
  std::string cdnPath_;
  std::string assetPath_;
  std::string validationDataPath_;
  int64_t assetSize_ = 0;
  ActionFactory actionFactory_;
  std::string assetLocalPath_;
  std::string extractionPath_;
};

// A plain file: nothing to unpack.
class BinaryAsset : public AssetBase {
 public:
  BinaryAsset() : AssetBase(kAssetTypeBinary) {}
};

}  // namespace morva::PackageDownloadManager
