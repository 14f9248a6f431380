/*
 * Runs a download to its end on the calling thread by polling, and can return the file's content
 * as text. initialize comes first: it creates the shared library reference if there is none, makes
 * a new downloader and keeps the request. downloadToString then chooses a temporary path if
 * wanted, calls download and loads the file. The library reference is shared by all helpers, while
 * each helper owns its handle, which download uses without a null check.
 */
#include "download_engine/pelk_helper.h"

#include <thread>

#include "download_engine/dle_entry_points.h"
#include "download_engine/dle_timings.h"
#include "download_engine/mamd_file_manager.h"
#include "foundation/file_utils.h"
#include "foundation/logger.h"
#include "foundation/native_critical_section.h"
#include "foundation/string_utils.h"

namespace {

constexpr char kTag[] = "PELKHelper";

struct SharedReference {
  QUILUtils::NativeCriticalSection section;
  DLELibraryStruct* ref = nullptr;
};

SharedReference& Shared() {
  static SharedReference* shared = new SharedReference();  // never destroyed: downloads may run at exit
  return *shared;
}

}  // namespace

PELKHelper::PELKHelper() = default;

PELKHelper::~PELKHelper() { closeHandle(); }

DLELibraryStruct* PELKHelper::sharedLibraryReference() {
  SharedReference& shared = Shared();
  shared.section.enter();
  DLELibraryStruct* ref = shared.ref;
  shared.section.leave();
  return ref;
}

void PELKHelper::closeHandle() {
  if (handle == nullptr) return;
  handle->closeDownloader();
  closeFileDownloader(&handle);
  handle = nullptr;
}

int32_t PELKHelper::initialize(const DLEInputStruct& given, bool) {
  // Releases the downloader of an earlier initialize, whose pointer would otherwise be overwritten
  // and lost.
  closeHandle();
  SharedReference& shared = Shared();
  // The section covers both the test and the creation, so two helpers starting together cannot
  // each create a reference.
  shared.section.enter();
  if (shared.ref == nullptr) {
    const int32_t made = createDLELibRef(&shared.ref);
    // This failure is only logged: the result of createFileDownloader decides what the caller
    // gets, and a reference still null is tried again by the next initialize.
    if (made != 0) Logger::getInstance()->logWarn(kTag, "Unable to create the dle lib ref. Error code - %d", made);
  }
  DLELibraryStruct* ref = shared.ref;
  shared.section.leave();
  const int32_t created = createFileDownloader(ref, &handle);
  if (created != 0) {
    Logger::getInstance()->logWarn(kTag, "Unable to create the file downloader object. Error code - %d", created);
    closeHandle();
    return created;
  }
  initialised = true;
  request = given;
  return 0;
}

int32_t PELKHelper::download() {
  const int32_t init = handle->initFileDownloader(request);
  if (init != 0) {
    Logger::getInstance()->logError(kTag, "Failed to init the file downloader object. Error code - %d", init);
    return init;
  }
  const int32_t started = handle->startDownload();
  if (started != 0) {
    Logger::getInstance()->logError(kTag, "Failed to start the download operation. Error code - %d", started);
    handle->getLastError(lastError);
    return started;
  }
  const auto poll = CurrentDleTimings().clientPoll;
  DLEProgressStruct progress;
  progress.downloadState = DLEDownloadState::kIdle;
  // There is no time limit: the loop ends when the state is completed, failed, placing failed or
  // paused. Paused counts as an end because nothing in this loop resumes the download.
  for (;;) {
    std::this_thread::sleep_for(poll);
    handle->getDownloadProgress(progress);
    const int32_t state = progress.downloadState;
    if (state == DLEDownloadState::kCompleted) {
      handle->closeDownloader();
      return 0;
    }
    if (state == DLEDownloadState::kPlacingFailed || state == DLEDownloadState::kFailed ||
        state == DLEDownloadState::kPaused) {
      break;
    }
  }
  handle->getLastError(lastError);
  handle->closeDownloader();
  // All unsuccessful end states share this return code; the details are in lastError, read before
  // the downloader is closed.
  return DLEReturnCodes::kFileChangedOnServer;
}

void PELKHelper::removeTemporaryFiles(const std::string& path) {
  // For "/tmp/X" the three files are "/tmp/X", "/tmp/X.mamdownload" and "/tmp/X.mamdownload.mamd".
  const std::string partial = path + kPartialFileExtension;
  for (const std::string& file : {path, partial, partial + kStateFileExtension}) {
    QUILUtils::FileUtils::DeleteFileAtPath(file);
  }
}

int32_t PELKHelper::downloadToString(std::string& text) {
  if (!initialised) return DLEReturnCodes::kNotInitialised;
  std::string path;
  if (toTemporaryFile) {
    std::string folder;
    std::string name;
    QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_TEMP, folder);
    // A fresh GUID as the name keeps simultaneous downloads in the shared temporary folder apart.
    StringUtils::GUIDString(name);
    request.targetFolder = folder;
    request.targetFileName = name;
    path = folder + "/" + name;
  }
  int32_t result = download();
  if (result == 0) {
    // The content must be loaded before the clean-up below deletes the file.
    if (!QUILUtils::FileUtils::LoadContentOfFileAtPath(path, text)) result = DLEReturnCodes::kFileChangedOnServer;
  }
  // Whatever the outcome, nothing of this download stays behind.
  if (toTemporaryFile) removeTemporaryFiles(path);
  return result;
}

void PELKHelper::getLastError(int32_t& type, int32_t& code) const {
  type = lastError.errorType;
  // Keeps the low 32 bits of the 64-bit code: 4294967301 comes out as 5.
  code = static_cast<int32_t>(lastError.extendedErrorCode & 0xFFFFFFFF);
}
