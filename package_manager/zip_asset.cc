/*
 * Unzips an asset's local file into its extraction path and reports the outcome as an integer
 * code. `extract` supplies the paths and the attempt limit, and `unZipWithRetry` reuses one
 * handler until an unzip succeeds or the attempts run out.
 */
#include "package_manager/zip_asset.h"

#include "download_engine/logger_bridge.h"
#include "foundation/tagged_log.h"
#include "foundation/unzip_handler.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "ZIPAsset";
const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent(kTag, LoggerBridge::HandedOverLogger);
constexpr char kExtractFailed[] = "Error in creating the process for extraction.";
constexpr char kGaveUp[] = "Error in unZip even after %d attempts. Source Package to unzip was: %s";

}  // namespace

int ZIPAsset::extract() {
  UnzipHandler handler;
  if (unZipWithRetry(handler, getAssetLocalPath(), getExtractionPath(), kUnzipAttempts)) return 0;
  // A failure leaves two log lines: the helper's, with the archive path and attempt count, then
  // this one.
  Log(quil::QUIL_LOG_WARN, kExtractFailed);
  return 2;
}

bool ZIPAsset::getNextAvailableFolderName(std::string&) { return false; }

bool ZIPAsset::unZipWithRetry(UnzipHandler& handler, std::string source, std::string destination, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (handler.unzip(source.c_str(), destination.c_str(), false, UnzipHandler::kEntryMode)) return true;
  }
  Log(quil::QUIL_LOG_WARN, kGaveUp, attempts, source.c_str());
  return false;
}

}  // namespace morva::PackageDownloadManager
