/*
 * Turns a run's facts into the state file's text headers and later compares a stored block with
 * the facts of a new run. Both directions use the same keys, so a fact written by MakeStateHeaders
 * protects a resume only if StateHeadersMatch compares it too. The first mismatch is logged and
 * ends the check.
 */
#include "download_engine/resume_validation.h"

#include "download_engine/dle_logger.h"
#include "download_engine/dle_utilities.h"

namespace {

constexpr char kValidatorOrUrlChanged[] =
    "Either ETAG value or server URL is changed from the last download. Hence download will resume from start again";
constexpr char kLastModifiedChanged[] =
    "Last-Modified is changed from the last download. Hence download will resume from start again";
constexpr char kNoValidator[] =
    "Neither ETAG nor Last-Modified was recorded by the last download. Hence download will resume from start again";

// A missing or unreadable number becomes UINT64_MAX so that it matches no ordinary value. With 0
// instead, a block lacking its start address would match a run whose partStart is 0.
uint64_t NumberOrMax(const MAMDFileManager::HeaderMap& headers, const char* key) {
  auto it = headers.find(key);
  uint64_t value = 0;
  if (it == headers.end() || !dleUtilities::getInt64FromString(it->second.data(), it->second.size(), value)) {
    return UINT64_MAX;
  }
  return value;
}

std::string TextOf(const MAMDFileManager::HeaderMap& headers, const char* key) {
  auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

MAMDFileManager::HeaderMap MakeStateHeaders(const ResumeRunFacts& run) {
  MAMDFileManager::HeaderMap headers;
  headers[kMamdFileSizeKey] = std::to_string(run.remoteSize);
  headers[kMamdSegmentSizeKey] = std::to_string(run.segmentSize);
  headers[kMamdEtagKey] = run.etag;
  headers[kMamdLastModifiedKey] = run.lastModified;
  headers[kMamdServerPathKey] = run.serverPath;
  headers[kMamdStartAddressKey] = std::to_string(run.partStart);
  headers[kMamdBytesToDownloadKey] = std::to_string(run.partLength);
  return headers;
}

bool StateHeadersMatch(const MAMDFileManager::HeaderMap& stored, const ResumeRunFacts& run) {
  auto logger = dleLogger::getCurrentLogger;
  if (TextOf(stored, kMamdEtagKey) != run.etag || TextOf(stored, kMamdServerPathKey) != run.serverPath) {
    logger()->info(kValidatorOrUrlChanged);
    return false;
  }
  // find tells a missing entry from an empty one, which TextOf cannot: a missing entry is passed
  // over, while a stored empty value against a date now sent is a mismatch.
  const auto lastModified = stored.find(kMamdLastModifiedKey);
  if (lastModified != stored.end() && lastModified->second != run.lastModified) {
    logger()->info(kLastModifiedChanged);
    return false;
  }
  // The tags are equal by now, so an empty run.etag means that the block has none either.
  if (run.etag.empty() && (lastModified == stored.end() || lastModified->second.empty())) {
    logger()->info(kNoValidator);
    return false;
  }
  if (NumberOrMax(stored, kMamdFileSizeKey) != run.remoteSize) {
    logger()->info("File size has changed. Restarting the download");
    return false;
  }
  if (NumberOrMax(stored, kMamdSegmentSizeKey) != run.segmentSize) {
    logger()->info("segment size has changed. Restarting the download");
    return false;
  }
  if (NumberOrMax(stored, kMamdBytesToDownloadKey) != run.partLength) {
    logger()->info("NoOfBytesToDownload has changed. Restarting the download");
    return false;
  }
  if (NumberOrMax(stored, kMamdStartAddressKey) != run.partStart) {
    logger()->info("start address of downloading has changed now. Restarting the download");
    return false;
  }
  return true;
}
