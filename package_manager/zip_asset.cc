#include "package_manager/zip_asset.h"

#include "foundation/unzip_handler.h"
#include "package_manager/internal/pdm_log.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "ZIPAsset";
constexpr char kExtractFailed[] = "Error in creating the process for extraction.";
constexpr char kGaveUp[] = "Error in unZip even after %d attempts. Source Package to unzip was: %s";

}  // namespace

int ZIPAsset::extract() {
  UnzipHandler handler;
  if (unZipWithRetry(handler, getAssetLocalPath(), getExtractionPath(), kUnzipAttempts)) return 0;
  internal::LogWarn(kTag, kExtractFailed);
  return 2;
}

bool ZIPAsset::getNextAvailableFolderName(std::string&) { return false; }

bool ZIPAsset::unZipWithRetry(UnzipHandler& handler, std::string source, std::string destination, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (handler.unzip(source.c_str(), destination.c_str(), false, UnzipHandler::kEntryMode)) return true;
  }
  internal::LogWarn(kTag, kGaveUp, attempts, source.c_str());
  return false;
}

}  // namespace morva::PackageDownloadManager
