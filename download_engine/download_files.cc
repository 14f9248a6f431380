/*
 * Prepares, opens and removes the files of a download run. openFolder comes first, since the other
 * steps reach the partial file through the folder it opens. A fresh start then goes through
 * prepareFresh and open; abandon undoes a failed preparation, and cleanUp removes a run's files at
 * its end. Two flags record whether this run made the folder and the partial file, and both
 * removals go by them. Failures in the opening and preparing steps are left in the shared error
 * state, so callers need only the bool.
 */
#include "download_engine/download_files.h"

#include <cerrno>
#include <thread>

#include "download_engine/dle_disk_space.h"
#include "download_engine/dle_logger.h"
#include "download_engine/dle_utilities.h"
#include "platform/file_error_codes.h"
#include "platform/open_file.h"

namespace {

constexpr char kNoRoom[] = "not enough free space for %llu more bytes at %s";

}  // namespace

DownloadFiles::DownloadFiles(const DleTimings& downloadTimings, const DLEPreference& downloadPreferences,
                             DownloadErrorState& downloadErrors)
    : timings(downloadTimings),
      preferences(downloadPreferences),
      errors(downloadErrors),
      targetFolder(std::make_shared<DownloadTargetFolder>()) {}

bool DownloadFiles::openFolder() {
  // The flags are cleared before anything can fail, so a later abandon or cleanUp does not act on
  // what an earlier run made. The partial file is closed before the folder it was opened through
  // is opened again.
  createdDirectory = false;
  createdFile = false;
  partialFile.closeFile();
  const std::string& path = preferences.targetFolder;
  int error = 0;
  bool created = false;
  if (targetFolder->open(path, !path.empty(), created, error)) {
    createdDirectory = created;
    return true;
  }
  errors.fileSystemError(error, path);
  dleLogger::getCurrentLogger()->error("", "failed to create a dir - %s on local disk.", path.c_str());
  return false;
}

bool DownloadFiles::prepareFresh(uint64_t partLength) {
  // Space is checked before anything is made, so a full disk leaves no new file behind. A partial
  // file that already exists is kept and createdFile stays false, so abandon does not remove it.
  if (!haveRoomForPart(partLength)) return false;
  if (!targetFolder->exists(partialFileName()) && !createPartialFile()) return false;
  return extendPartialFile(partLength);
}

bool DownloadFiles::abandon() {
  int ignored = 0;
  // The file goes before the folder, which is removed only when empty. The result is always false,
  // so a failing caller can return it directly.
  if (createdFile) targetFolder->removeFile(partialFileName(), ignored);
  if (createdDirectory) targetFolder->removeIfEmpty();
  return false;
}

bool DownloadFiles::createPartialFile() {
  const std::string path = partialFilePath();
  int error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // With the default timings the three tries follow sleeps of 0, 500 and 1000 ms. The loop's
    // bound must match the length of fileCreateDelays.
    std::this_thread::sleep_for(timings.fileCreateDelays[attempt]);
    platform::UniqueFd made = targetFolder->createEmptyFile(partialFileName(), dleUtilities::kDefaultFileMode, error);
    if (made.valid()) {
      createdFile = true;
      return true;
    }
    dleLogger::getCurrentLogger()->error("", "Failed to create a file on local disk at %s. Try count: %d.",
                                         path.c_str(), attempt + 1);
  }
  // Only the error of the last try is reported; the earlier ones are just logged.
  errors.fileSystemError(error, path);
  dleLogger::getCurrentLogger()->error("", "failed to create a file on local disk at %s.", path.c_str());
  return false;
}

bool DownloadFiles::haveRoomForPart(uint64_t partLength) {
  uint64_t present = 0;
  targetFolder->fileSize(partialFileName(), present);
  // Also protects the subtraction below, which would wrap around for a file longer than the part.
  // A part of 100 MB with 30 MB present asks for 70 MB more.
  if (present >= partLength) return true;
  const uint64_t needed = partLength - present;
  int64_t code = 0;
  const std::string& folderPath = targetFolder->path();
  // An empty folder path means the current directory, so the space check is given "." in its
  // place.
  if (dleUtilities::utilHaveEnoughSpace(folderPath.empty() ? "." : folderPath, needed, code)) return true;
  const std::string path = partialFilePath();
  dleLogger::getCurrentLogger()->error("", kNoRoom, static_cast<unsigned long long>(needed), path.c_str());
  // A check that fails without a code is reported as a full disk, so the last error is set either
  // way.
  errors.platformError(code != 0 ? code : platform::kFileErrorDiskFull, path);
  return false;
}

bool DownloadFiles::extendPartialFile(uint64_t partLength) {
  const std::string path = partialFilePath();
  int error = 0;
  // At least one try is made even when the setting is zero or negative; otherwise the loop would
  // be skipped and a failure reported with no error behind it.
  const int tries = timings.fileExtendTries > 0 ? timings.fileExtendTries : 1;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    platform::UniqueFd file = targetFolder->openFile(partialFileName(), false, error);
    if (file.valid() && platform::SetFileLength(file.get(), partLength)) return true;
    // A failed open has already filled error, while a failed SetFileLength leaves its reason in
    // errno. Copying errno in both cases would overwrite the open's own error.
    if (file.valid()) error = errno;
    // The wait grows with each try: with the defaults, four tries sleep 500, 1000 and 1500 ms
    // between them, 3 seconds in all. Nothing is slept after the last one.
    if (attempt < tries) std::this_thread::sleep_for(timings.fileExtendRetryStep * attempt);
  }
  errors.platformError(DLEErrorHandler::fileErrorCode(error, path, partLength), path);
  int ignored = 0;
  targetFolder->removeFile(partialFileName(), ignored);
  dleLogger::getCurrentLogger()->error("", "failed to extend the file size of %s upto %llu.", path.c_str(),
                                       static_cast<unsigned long long>(partLength));
  return false;
}

bool DownloadFiles::open() {
  int error = 0;
  platform::UniqueFd file = targetFolder->openFile(partialFileName(), false, error);
  // On success the descriptor belongs to partialFile, which workers then share through file().
  if (file.valid() && partialFile.adopt(std::move(file), partialFilePath())) return true;
  InternalErrorPacket packet;
  packet.type = INTERNAL_ERROR_FILE_SYSTEM;
  packet.code = DLEErrorHandler::fileErrorCode(error, partialFilePath(), 0);
  packet.message = partialFilePath();
  // Goes through the handler, so this failure is decided and counted like a job's error, whereas
  // the preparation steps set the last error directly.
  errors.processErrorNow(packet);
  dleLogger::getCurrentLogger()->error("", "failed to init the file handle for the output file");
  return false;
}

bool DownloadFiles::trimTo(uint64_t length) {
  if (partialFile.truncate(length)) return true;
  // The reason is taken from the file object's own last error and not from errno.
  const ErrorStruct failure = partialFile.getLastError();
  errors.platformError(failure.extendedErrorCode, partialFilePath());
  return false;
}

void DownloadFiles::cleanUp(const std::function<bool()>& removeStateFile) {
  auto logger = dleLogger::getCurrentLogger;
  int error = 0;
  logger()->info("cleaning the output file");
  // Closed before the removal, so that the run no longer holds the file open when its name goes.
  partialFile.closeFile();
  // Only what this download made goes; the folder too when this download made it and nothing else is left in it.
  if (createdFile && !targetFolder->removeFile(partialFileName(), error)) {
    logger()->error("", "failed to delete the output file - %s", partialFilePath().c_str());
  }
  // The state file has to go before the folder is tried, because it would keep the folder from
  // being empty. A failure here is only logged, and the clean-up carries on.
  if (!removeStateFile()) logger()->warn("", "[WARN] failed to delete the mamd file");
  if (createdDirectory && !targetFolder->removeIfEmpty()) {
    logger()->error("", "failed to clean up the created output directory - %s", preferences.targetFolder.c_str());
  }
}
