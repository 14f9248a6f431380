/*
 * Decides whether an earlier run's state file can be continued, and creates or removes one, all
 * through a single MAMDFileManager. checksPass comes first: after true, the loaded state stays in
 * the manager for file(); after false, writeFresh sets up a new one.
 */
#include "download_engine/resume_state.h"

#include "download_engine/dle_logger.h"

bool ResumeState::checksPass(const std::shared_ptr<DownloadTargetFolder>& folder, const std::string& stateName,
                             const std::string& partialName, const ResumeRunFacts& run) {
  auto logger = dleLogger::getCurrentLogger;
  if (!folder->exists(stateName) || !folder->exists(partialName)) return false;
  MAMDFileManager::HeaderMap stored;
  if (!stateFile.loadForResumeIn(folder, stateName, stored)) {
    logger()->info("mamd file is not valid. And download should begin from beginning.");
    return false;
  }
  if (!StateHeadersMatch(stored, run)) {
    logger()->info("Headers are invalid in MAMD file. The download would resume from start now.");
    stateFile.deleteMAMDFile();
    return false;
  }
  // Slots over a cut partial file would count as done.
  uint64_t size = 0;
  // An exact or longer file passes: for a part of 1000 bytes, 1000 is enough and 999 is not. A
  // size that cannot be read counts as too short.
  if (!folder->fileSize(partialName, size) || size < run.partLength) {
    logger()->info("The partial file is shorter than the part to download. The download would resume from start now.");
    stateFile.deleteMAMDFile();
    return false;
  }
  return true;
}

void ResumeState::writeFresh(const std::shared_ptr<DownloadTargetFolder>& folder, const std::string& stateName,
                             const std::string& statePath, const ResumeRunFacts& run) {
  auto logger = dleLogger::getCurrentLogger;
  if (!stateFile.createAndInitIn(folder, stateName)) {
    logger()->error("", "failed to create a file (%s) on local disk.", statePath.c_str());
    return;
  }
  if (!stateFile.writeMAMDMetaInfoString()) {
    logger()->error("", "Failed to write the meta information in the mamd file");
  }
  // The division rounds down, so 1050 bytes in segments of 100 give 10; segmentSize must not be 0.
  if (!stateFile.writeHeaders(MakeStateHeaders(run), run.partLength / run.segmentSize)) {
    logger()->error("", "Failed to write the mamd headers in the file");
  }
}

bool ResumeState::remove(const DownloadTargetFolder& folder, const std::string& stateName) {
  // The result is kept for later so that a failure here does not stop removeFile from running;
  // true needs both to succeed.
  const bool closed = stateFile.deleteMAMDFile();
  int error = 0;
  return folder.removeFile(stateName, error) && closed;
}
