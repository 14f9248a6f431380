// A ZIP archive asset: its extract action unzips the downloaded file into the extraction path. An archive the
// unzip layer refuses (unsafe names or links, CRC or size mismatch) counts as a failed attempt.
//
// Thread rules and ownership as AssetBase.
#pragma once

#include <string>

#include "package_manager/compressed_asset_base.h"

class UnzipHandler;

namespace morva::PackageDownloadManager {

class ZIPAsset : public CompressedAssetBase {
 public:
  static constexpr int kUnzipAttempts = 3;

  ZIPAsset() : CompressedAssetBase(kAssetTypeZip) {}
  // 0 success, 2 failure.
  int extract() override;
  // Leaves the name unchanged; false.
  virtual bool getNextAvailableFolderName(std::string& name);
  // Up to `attempts` unzips one straight after the other; true at the first success.
  bool unZipWithRetry(UnzipHandler& handler, std::string source, std::string destination, int attempts);
};

}  // namespace morva::PackageDownloadManager
