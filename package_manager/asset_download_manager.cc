/*
 * Runs one package workflow on a manager thread and keeps the status, progress and error records
 * its client reads. The input is checked and copied first; a start then generates the workflow,
 * derives folders and URLs, sets the running status and creates the thread, which executes one
 * step at a time until the executor finishes or an end status appears. Steps, starts and closes
 * exclude each other through lock_; the records and the change counter sit under recordLock_,
 * which may be taken inside lock_ but not the other way round. The downloader's listener and
 * extractionEnded only raise the counter, which wakes the thread early.
 */
#include "package_manager/asset_download_manager.h"

#include <errno.h>
#include <sys/stat.h>

#include <thread>

#include "download_engine/logger_bridge.h"
#include "foundation/crypt_utils.h"
#include "foundation/error_utils.h"
#include "foundation/file_utils.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "platform/descriptor_walk.h"
#include "platform/run_folder.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "PackageDownloadManager";
const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent(kTag, LoggerBridge::HandedOverLogger);
// Statuses on which the manager thread leaves its loop. The two extraction outcomes are not among
// them because run sets them itself as its last act.
constexpr uint32_t kEndBits = PDMStatus::kFatalError | PDMStatus::kClosed | PDMStatus::kCompleted;
// Bits that keep the manager thread alive but make it skip its steps. A resumable error is here
// and not in kEndBits, so the thread goes on waiting until a close ends it.
constexpr uint32_t kIdleBits = 1 | PDMStatus::kResumableError;

bool IsDownloadState(int state) {
  return state == kStateDownloadManifest || state == kStateDownloadValidation ||
         state == kStateDownloadAsset;
}

}  // namespace

// The extractor is given this object as its owner and the listener captures it, so both can call
// back into the manager; the destructor has to stop them before the members go.
AssetDownloadManager::AssetDownloadManager(WorkflowManagerMaker makeWorkflowManager, const PdmTimings& timings)
    : makeWorkflowManager_(std::move(makeWorkflowManager)), timings_(timings) {
  extractor_ = std::make_unique<FileExtractManager>();
  extractor_->setOwner(this);
  fileDownloader_.setExtractor(extractor_.get());
  fileDownloader_.setStateListener([this] { noteChange(); });
}

// The close must come before the wait: the thread leaves only on an end status, so joining a
// running or resumable workflow without it would not return. The wait runs without lock_, which
// the thread needs to see the new status and leave.
AssetDownloadManager::~AssetDownloadManager() {
  closeWorkflow();
  if (threadStarted_) {
    Log(quil::QUIL_LOG_DEBUG, "Workflow closed, waiting for manager thread.");
    int error = 0;
    if (!thread_.waitForFinish(&error))
      Log(quil::QUIL_LOG_ERROR, "Failed to wait for the thread. Error Code : %d", error);
    threadStarted_ = false;
  }
  // The thread has ended: nothing reaches the extractor or the downloader any more.
  fileDownloader_.closeDownloader();
  fileDownloader_.setStateListener(nullptr);  // the engine is closed: no callback comes any more
  // An extraction may still be under way, and its end calls extractionEnded on this object, so it
  // is closed and waited for first. The downloader then gives up its pointer before the extractor
  // is destroyed.
  extractor_->closeExtractor();
  extractor_->waitForFinish();
  fileDownloader_.setExtractor(nullptr);
  extractor_.reset();
}

// Writes the atomic status and the copy in the progress record under one lock, so
// getCurrentProgress and the waiting calls agree. The counter goes up as well, which also ends the
// manager thread's wait. Signalling after the lock is released lets a woken waiter take it at
// once.
void AssetDownloadManager::setStatus(uint32_t status) {
  {
    std::lock_guard<std::mutex> hold(recordLock_);
    status_ = status;
    progress.status = status;
    ++changes_;
  }
  statusChanged_.notify_all();
}

// Wakes the manager thread without changing the status. It takes only recordLock_, so a callback
// can finish even while a step or a close holds lock_.
void AssetDownloadManager::noteChange() {
  {
    std::lock_guard<std::mutex> hold(recordLock_);
    ++changes_;
  }
  statusChanged_.notify_all();
}

uint64_t AssetDownloadManager::changesSeen() {
  std::lock_guard<std::mutex> hold(recordLock_);
  return changes_;
}

// Returns at once if the counter has already moved past `seen`, so a change made between
// changesSeen and this call is not lost. Without a change it returns after timings_.step, and the
// loop takes its next step anyway.
void AssetDownloadManager::waitForChange(uint64_t seen) {
  std::unique_lock<std::mutex> hold(recordLock_);
  statusChanged_.wait_for(hold, timings_.step, [&] { return changes_ != seen; });
}

// For the overlapped kind 32 is left out, and 64 and 128 take its place; the other kinds end on
// 32. A resumable error ends the client's wait although the manager thread lives on.
uint32_t AssetDownloadManager::endBits() const {
  const uint32_t completed = assetInfo.workflowKind == kWorkflowOverlapped
                                 ? PDMStatus::kCompletedExtractionFailed | PDMStatus::kCompletedExtractionDone
                                 : PDMStatus::kCompleted;
  return PDMStatus::kResumableError | PDMStatus::kFatalError | PDMStatus::kClosed | completed;
}

// The status is checked under recordLock_ before each wait, so a status set just before the call
// is seen. Running out of `bound` only leads to another check, not to a return. Before the first
// start the status is kClosed, so the call returns immediately.
uint32_t AssetDownloadManager::waitForEnd(std::chrono::milliseconds bound) {
  const uint32_t ends = endBits();
  std::unique_lock<std::mutex> hold(recordLock_);
  while ((status_.load() & ends) == 0) statusChanged_.wait_for(hold, bound);
  return status_.load();
}

// The predicate is tested before waiting, so a workflow that has already ended answers at once,
// and a zero limit just reads the status.
uint32_t AssetDownloadManager::waitForEndAtMost(std::chrono::milliseconds limit) {
  const uint32_t ends = endBits();
  std::unique_lock<std::mutex> hold(recordLock_);
  statusChanged_.wait_for(hold, limit, [&] { return (status_.load() & ends) != 0; });
  return status_.load();
}

bool AssetDownloadManager::stopRequested() const { return (status_.load() & kEndBits) != 0; }

// Checks only what the chosen kind needs: a URL for the manifest URL and single file kinds,
// manifest data for the other two, and an operation location for all. On a failed check nothing is
// stored, so input accepted earlier stays in place.
int AssetDownloadManager::initialize(const PDMInputStruct& input) {
  QUILUtils::AutoAcquireCriticalSection hold(lock_);
  const int32_t kind = input.workflowKind;
  if ((kind == kWorkflowManifestUrl || kind == kWorkflowSingleFile) && input.initiatorUrl.empty()) {
    Log(quil::QUIL_LOG_ERROR, "Failed to Init PDM instance as the initiator URL is empty");
    return kPdmInvalidInput;
  }
  if (input.operationLocation.empty()) {
    Log(quil::QUIL_LOG_ERROR, "Failed to Init PDM instance as the operation URL is empty");
    return kPdmInvalidInput;
  }
  if ((kind == kWorkflowManifestText || kind == kWorkflowOverlapped) && input.initiatorData.empty()) {
    Log(quil::QUIL_LOG_ERROR, "Failed to Init PDM instance as the initiator data is empty");
    return kPdmInvalidInput;
  }
  assetInfo = input;
  preferences = input.preferences;
  dataInitialised = true;
  return 0;
}

// Takes what follows the last slash: "files/a/setup.bin" gives "setup.bin". Without a slash the
// whole text is the name; with one at the end the name is empty.
void AssetDownloadManager::getFileNameFromURL(const std::string& url, std::string& name) {
  const size_t slash = url.rfind('/');
  name = slash == std::string::npos ? url : url.substr(slash + 1);
}

// Fills the fields the states work from, as each kind needs them. baseUrl is the initiator URL up
// to its last slash, so "files/a/manifest.xml" gives "files/a"; without a slash it is the whole
// text.
bool AssetDownloadManager::setMetaDataForTheWorkflow() {
  const std::string& initiator = assetInfo.initiatorUrl;
  const size_t slash = initiator.rfind('/');
  baseUrl = slash == std::string::npos ? initiator : initiator.substr(0, slash);
  switch (assetInfo.workflowKind) {
    case kWorkflowManifestUrl: {
      manifestUrl = initiator;
      if (!madeFolderName.empty()) return true;  // a restart keeps the folder of the first start
      std::string guid;
      if (!StringUtils::GUIDString(guid) || guid.empty()) {
        Log(quil::QUIL_LOG_ERROR, "Failed to generate GUIDString for download operations");
        return false;
      }
      Log(quil::QUIL_LOG_DEBUG, "GUID String generated for download operations is %s", guid.c_str());
      std::string temp;
      if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_TEMP, temp)) {
        Log(quil::QUIL_LOG_ERROR, "Failed to get temp location for download operations");
        return false;
      }
      std::string folder = temp;
      if (!QUILUtils::FileUtils::AppendPath(folder, guid)) {
        Log(quil::QUIL_LOG_ERROR, "Failed to append GUID String to temp path");
        return false;
      }
      // Our own folder, for this user only; an existing name (someone else's) is never taken over. It is a run
      // folder: a later run removes it when this one is killed.
      platform::UniqueFd parent = platform::OpenFolder(temp, true);
      // Stays invalid if the temp folder cannot be opened or the run folder cannot be created, so
      // the one check below covers both failures.
      platform::UniqueFd lock;
      if (parent.valid()) lock = platform::CreateRunFolderAt(parent.get(), guid);
      if (!lock.valid()) {
        Log(quil::QUIL_LOG_ERROR, "Failed to create directory at %s", folder.c_str());
        return false;
      }
      // The members are set only once the folder exists. After a failure madeFolderName is still
      // empty, so the next start tries again with a new GUID.
      madeFolderLock = std::move(lock);
      madeFolderParent = temp;
      madeFolderName = guid;
      operationFolder = folder;
      return true;
    }
    case kWorkflowSingleFile: {
      bool isDirectory = false;
      if (!QUILUtils::FileUtils::PathExists(assetInfo.operationLocation, isDirectory) || !isDirectory) {
        Log(quil::QUIL_LOG_DEBUG, "operation location does not exist so making one.");
        if (!QUILUtils::FileUtils::CreateDirectoryAtPathEx(assetInfo.operationLocation, nullptr, false)) {
          Log(quil::QUIL_LOG_ERROR, "Filed to create directory at path: %s", assetInfo.operationLocation.c_str());
          return false;
        }
      }
      assetUrl = initiator;
      sizeRequestUrl = assetInfo.sizeRequestUrl;
      operationFolder = assetInfo.operationLocation;
      fileName = assetInfo.fileName;
      // The client's own file name wins; the last part of the URL is used only when none was
      // given.
      if (fileName.empty()) getFileNameFromURL(assetUrl, fileName);
      filePath = operationFolder;
      QUILUtils::FileUtils::AppendPath(filePath, fileName);
      return true;
    }
    case kWorkflowManifestText:
    case kWorkflowOverlapped: {
      // Unlike the single file kind, these two kinds do not create the folder: it has to be there
      // already.
      bool isDirectory = false;
      if (!QUILUtils::FileUtils::PathExists(assetInfo.operationLocation, isDirectory) || !isDirectory) {
        Log(quil::QUIL_LOG_ERROR, "operation location does not exist.");
        return false;
      }
      manifestText = assetInfo.initiatorData;
      operationFolder = assetInfo.operationLocation;
      return true;
    }
    default:
      return true;
  }
}

int AssetDownloadManager::startWorkflow() {
  // Read before lock_ is taken, because the old thread may need that lock to finish and joining it
  // while holding the lock would block both.
  const uint32_t previous = status_.load();
  if (threadStarted_ && (previous & (kEndBits | PDMStatus::kCompletedExtractionFailed |
                                     PDMStatus::kCompletedExtractionDone)) != 0) {
    // The previous run's thread ends by itself on these; join it outside the lock it may still be waiting for.
    thread_.waitForFinish();
    threadStarted_ = false;
  }
  QUILUtils::AutoAcquireCriticalSection hold(lock_);
  if (!dataInitialised) return kPdmNotInitialised;
  const uint32_t status = status_.load();
  // kClosed is also the value status_ starts with, so a first start passes here, as does one after
  // a fatal error or a completed run. A resumable error does not pass, since its thread is still
  // alive.
  if (status != PDMStatus::kClosed && status != PDMStatus::kFatalError && status != PDMStatus::kCompleted) {
    Log(quil::QUIL_LOG_INFO, "PDM is either running already or closed");
    return kPdmAlreadyRunning;
  }
  if (!generator_.generateWorkflow(static_cast<AssetGlobalData*>(this))) {
    Log(quil::QUIL_LOG_ERROR, "Failed to generate workflow");
    return kPdmNoWorkflow;
  }
  setMetaDataForTheWorkflow();
  // A download that stopped on an error starts again from its set-up, so the failed state really runs again.
  const uint32_t downloaderState = fileDownloader_.getCurrentState();
  if (downloaderState == FileDownloader::kResumableError || downloaderState == FileDownloader::kFatalError) {
    fileDownloader_.closeDownloader();
  }
  if (threadStarted_) return kPdmAlreadyRunning;  // not reached: a running thread means status 16 or 2
  setStatus(PDMStatus::kRunning);  // under the lock: a close from now on ends the thread before its first step
  if (!thread_.createNativeThread(&AssetDownloadManager::ManagerThreadProc, this)) {
    Log(quil::QUIL_LOG_ERROR, "Could not make manager thread");
    Log(quil::QUIL_LOG_ERROR, "Failed to run the thread for the workflow");
    // Puts the earlier status back, so pollers do not see a running workflow that has no thread
    // and a later start is still accepted.
    setStatus(status);
    return kPdmNoWorkflow;
  }
  threadStarted_ = true;
  return 0;
}

// Ends a running workflow or one stopped on a resumable error. It does not wait for the thread,
// which notices kClosed at its next check; the destructor does the joining. An outcome already
// published is kept and not overwritten with kClosed.
int AssetDownloadManager::closeWorkflow() {
  QUILUtils::AutoAcquireCriticalSection hold(lock_);
  if (!dataInitialised) return kPdmNotInitialised;
  const uint32_t status = status_.load();
  if (status == PDMStatus::kCompleted || status == PDMStatus::kClosed || status == PDMStatus::kFatalError ||
      status == PDMStatus::kCompletedExtractionDone || status == PDMStatus::kCompletedExtractionFailed) {
    Log(quil::QUIL_LOG_TRACE, "PDM is already complete so no need to cancel.");
    return 0;
  }
  handleClientAction(kCancel);
  setStatus(PDMStatus::kClosed);
  return 0;
}

// Acts on the state the executor is in now, so the caller should hold lock_, as closeWorkflow
// does, to keep the state from changing halfway. Once the executor has finished the action is
// dropped.
void AssetDownloadManager::handleClientAction(const PDMClientAction& action) {
  int32_t state = 0;
  if (executor_.getCurrentState(state) == StateExecutor::kFinished) {
    Log(quil::QUIL_LOG_DEBUG, "State machine is going to end so no need to handle any client action on that.");
    return;
  }
  switch (action) {
    case kPause:
      pauseStateForWorkflow(state);
      break;
    case kResume:
      resumeStateForWorkflow(state);
      break;
    case kCancel:
      // A download can feed the extractor while it runs, so both are closed here; in the wait
      // state only the extraction is left to stop.
      if (IsDownloadState(state)) {
        fileDownloader_.closeDownloader();
        extractor_->closeExtractor();
      } else if (state == kStateWaitForExtraction) {
        extractor_->closeExtractor();
      }
      break;
  }
}

// Answers false outside the download states. Inside them only an active transfer is paused; with
// the downloader in another state nothing is touched and the answer is true.
bool AssetDownloadManager::pauseStateForWorkflow(int state) {
  if (!IsDownloadState(state)) return false;
  const uint32_t downloaderState = fileDownloader_.getCurrentState();
  if (downloaderState == FileDownloader::kDownloading) return fileDownloader_.pause();
  Log(quil::QUIL_LOG_DEBUG,
      "State of file downloader is %d which is not downloading state so not taking any step for pausing, just "
      "pausing the state machine.",
      static_cast<int>(downloaderState));
  return true;
}

// Sets the stream mode for the state first: a single stream for the validation file, several
// allowed for the manifest and the asset. The proxy credentials are handed over before resume is
// called, so they are in place for the transfer that follows.
bool AssetDownloadManager::resumeStateForWorkflow(int state) {
  if (state == kStateDownloadManifest || state == kStateDownloadAsset) {
    preferences.singleStream = false;
  } else if (state == kStateDownloadValidation) {
    preferences.singleStream = true;
  }
  fileDownloader_.setProxyCredentials(preferences.proxyUserName, preferences.proxyPassword);
  const uint32_t downloaderState = fileDownloader_.getCurrentState();
  if (downloaderState == FileDownloader::kPaused || downloaderState == FileDownloader::kResumableError) {
    return fileDownloader_.resume();
  }
  // A fatal error cannot be resumed, so the downloader and the extractor are closed instead.
  if (downloaderState == FileDownloader::kFatalError) {
    fileDownloader_.closeDownloader();
    extractor_->closeExtractor();
    return true;
  }
  Log(quil::QUIL_LOG_DEBUG,
      "State of file downloader is %d so not taking any step to resume, just resuming the state machine",
      static_cast<int>(downloaderState));
  return true;
}

int AssetDownloadManager::getCurrentProgress(PDMProgressStruct& out) {
  std::lock_guard<std::mutex> hold(recordLock_);
  out = progress;
  return 0;
}

int AssetDownloadManager::getCurrentError(PDMErrorStruct& out) {
  std::lock_guard<std::mutex> hold(recordLock_);
  out = error;
  return 0;
}

// Translates the engine's error for the client: file and path problems become
// PDM_ERROR_FILE_PLACEMENT, the types listed after them keep their engine value, and the rest
// become PDM_ERROR_DOWNLOAD_FAILED. The original type is not lost, as it goes into the code text
// under "G".
void AssetDownloadManager::handleDownloadError() {
  const int32_t engineType = fileDownloader_.getErrorType();
  int32_t type = PDM_ERROR_DOWNLOAD_FAILED;
  switch (engineType) {
    case ERROR_RENAME_FAILED:
      Log(quil::QUIL_LOG_INFO,
          "File already exist. This should not happen because packages is downloaded in new GUID folder and file is "
          "send by client so should not be there already.");
      type = PDM_ERROR_FILE_PLACEMENT;
      break;
    case ERROR_PATH_TOO_LONG:
    case ERROR_BAD_PATH_NAME:
    case ERROR_FILE_HANDLING:
      type = PDM_ERROR_FILE_PLACEMENT;
      break;
    case ERROR_DOWNLOAD_FILE_INVALID:
    case ERROR_NETWORK_UNAVAILABLE:
    case ERROR_SERVER_UNRESPONSIVE:
    case ERROR_OUTPUT_DISK_FULL:
    case ERROR_WRITE_PERMISSION:
    case ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED:
    case ERROR_INVALID_CONFIGURATION:
    case ERROR_PROXY_AUTHENTICATION_REQUIRED:
    case ERROR_HTTP_INVALID_URL:
      type = engineType;
      break;
    default:
      break;
  }
  std::string codes;
  QUILUtils::ErrorUtils::AddComponentError("G", engineType, codes);
  PDMErrorStruct record(type, fileDownloader_.isErrorResumable(), codes);
  record.detail = fileDownloader_.getRequestUrl();
  // Must be set before the call below, which reads it for the "PS" part of the code text.
  extendedErrorCode = fileDownloader_.getExtendedErrorCode();
  setPDMInErrorState(record, true);
}

// Works on a copy, since the codes are added to it: "PS" only for download errors, then "P" with
// the client's error type. Error and status change under one lock, and the intercept is called
// after that lock is released, so a slow client does not hold up pollers.
void AssetDownloadManager::setPDMInErrorState(const PDMErrorStruct& record, bool fromDownload) {
  PDMErrorStruct stored = record;
  if (fromDownload) {
    QUILUtils::ErrorUtils::AddComponentError("PS", static_cast<int>(extendedErrorCode), stored.errorCodes);
  }
  QUILUtils::ErrorUtils::AddComponentError("P", stored.errorType, stored.errorCodes);
  const uint32_t status = stored.resumable ? PDMStatus::kResumableError : PDMStatus::kFatalError;
  {
    std::lock_guard<std::mutex> hold(recordLock_);
    error = stored;  // the error first: the status below announces it
    progress.status = status;
    status_ = status;
    ++changes_;
  }
  statusChanged_.notify_all();
  callIntercept(kInterceptError);
}

// Turns a state's percentage into its share of the whole. For a manifest URL the shares are 5, 5,
// 70 and 20; for manifest text and overlapped they are 5 and 95; a single file has all 100. A
// state without a share for its kind adds 0.
void AssetDownloadManager::updateProgressForState(int state, int percent, bool complete) {
  const int p = complete ? 100 : percent;
  int contribution = 0;
  switch (assetInfo.workflowKind) {
    case kWorkflowManifestUrl:
      if (state == kStateDownloadManifest || state == kStateDownloadValidation) {
        contribution = p / 20;
      } else if (state == kStateDownloadAsset) {
        contribution = p * 70 / 100;
      } else if (state == kStateExecuteActions) {
        contribution = p / 5;
      }
      break;
    case kWorkflowSingleFile:
      if (state == kStateDownloadAsset) contribution = p;
      break;
    case kWorkflowManifestText:
    case kWorkflowOverlapped:
      if (state == kStateDownloadValidation) {
        contribution = p / 20;
      } else if (state == kStateDownloadAsset) {
        contribution = p * 95 / 100;
      }
      break;
    default:
      break;
  }
  bool report = false;
  {
    std::lock_guard<std::mutex> hold(recordLock_);
    // The percentage only rises. With baseProgress 10 after manifest and validation, an asset at
    // 50 percent adds 35 and the client sees 45; a following 40 percent would give 38 and is not
    // reported.
    if (baseProgress + contribution > progress.percentage) {
      progress.percentage = baseProgress + contribution;
      report = true;
    }
    // The base moves only when a state completes, even if nothing new was reported; partial values
    // are always added to the same base.
    if (complete) baseProgress += contribution;
  }
  if (report) callIntercept(kInterceptProgress);
}

void AssetDownloadManager::updateExtractionProgress(unsigned long long bytes) {
  std::lock_guard<std::mutex> hold(recordLock_);
  progress.extractedBytes = bytes;
}

void AssetDownloadManager::setTotalSize(uint64_t size) {
  std::lock_guard<std::mutex> hold(recordLock_);
  progress.totalSize = size;
}

// The client receives a pointer to the manager's own record, not a copy, and later steps change
// that record. Types other than error and progress are ignored.
void AssetDownloadManager::callIntercept(PDMInterceptType type) {
  IPdmIntercept* intercept = assetInfo.intercept;
  if (intercept == nullptr) return;
  if (type == kInterceptError) {
    intercept->onProgress(type, &error, sizeof error);
  } else if (type == kInterceptProgress) {
    intercept->onProgress(type, &progress, sizeof progress);
  }
}

// With honourFlag the client's validateSignature setting can turn the check off, and the answer is
// then true; without it the check is made regardless. filePath must already name the file to
// check.
bool AssetDownloadManager::validateAssetSignature(bool honourFlag) {
  if (honourFlag && !assetInfo.validateSignature) return true;
  std::string chain;
  // A certificate chain that cannot be read counts as a failed check.
  if (QUILUtils::CryptUtils::GetFileDSCANameChain(filePath, chain) != 0) return false;
  if (!QUILUtils::CryptUtils::VerifyMorvaChainCertificate(chain)) {
    const auto log = quil::TaggedLog::UnderLoggerComponent("validateAssetSignature", LoggerBridge::HandedOverLogger);
    log(quil::QUIL_LOG_ERROR, "MAM Helper: Process certificate didnt match to Morva certificate!");
    return false;
  }
  return true;
}

// Takes recordLock_ and not lock_, so the extractor can ask for the size while a step or a close
// is in progress.
uint64_t AssetDownloadManager::getExtractTotalSize() {
  std::lock_guard<std::mutex> hold(recordLock_);
  return progress.totalSize;
}

std::string AssetDownloadManager::getExtractionPath() { return assetInfo.extractionPath; }

void AssetDownloadManager::ManagerThreadProc(void* manager) { static_cast<AssetDownloadManager*>(manager)->run(); }

// Body of the manager thread. lock_ is held for a step and released between steps, which gives a
// client's close its chance to get in.
void AssetDownloadManager::run() {
  std::unique_ptr<WorkflowManagerBase> workflow =
      makeWorkflowManager_ ? makeWorkflowManager_() : std::make_unique<WorkflowManagerBase>();
  // The first step waits for startWorkflow, which holds the lock until the thread is recorded as started.
  lock_.enter();
  if (stopRequested()) {
    lock_.leave();
    return;
  }
  while (true) {
    // Read before the step, so a change that arrives while the step runs makes the wait below
    // return at once.
    const uint64_t seen = changesSeen();
    bool movedOn = false;
    if ((status_.load() & kIdleBits) == 0) {
      const uint32_t position = executor_.position();
      const uint32_t downloaderState = fileDownloader_.getCurrentState();
      // Leaves the loop with lock_ still held, so no close can slip in between the last step and
      // the end status set below.
      if (executor_.execute(workflow.get(), this) == StateExecutor::kFinished) break;
      // A state that completed, or a download the step moved on (set up, started), has its next step ready now.
      movedOn = executor_.position() != position || fileDownloader_.getCurrentState() != downloaderState;
    }
    lock_.leave();
    if (!movedOn) waitForChange(seen);
    lock_.enter();
    // Checked again after every gap in the lock: the client may have closed the workflow
    // meanwhile, or the step itself may have set a fatal error. That status stays as it is.
    if (stopRequested()) {
      lock_.leave();
      return;
    }
  }
  // The end is published once: 32 is an end for a client, so the overlapped kind goes straight to the status
  // that carries the extraction's outcome (the extraction ended before the list did).
  uint32_t end = PDMStatus::kCompleted;
  if (assetInfo.workflowKind == kWorkflowOverlapped) {
    end = extractor_->getState() == FileExtractManager::kFailed ? PDMStatus::kCompletedExtractionFailed
                                                                 : PDMStatus::kCompletedExtractionDone;
  }
  setStatus(end);
  lock_.leave();
}

}  // namespace morva::PackageDownloadManager
