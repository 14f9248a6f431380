/*
 * Takes a download up a ladder of states. initialize stores the request and takes a use of the
 * shared library reference, performPreDownloadSteps climbs from nothing created to ready, and
 * start hands over to the engine. From then on execute, called by the engine, moves the state, the
 * byte count and the last error, while pause and resume act from the caller's side.
 * closeDownloader goes back to the bottom but keeps the library reference, so the same object can
 * be initialised for its next file; the destructor gives that reference up.
 */
#include "package_manager/file_downloader.h"

#include <fcntl.h>

#include <algorithm>

#include "download_engine/logger_bridge.h"
#include "download_engine/mamd_file_manager.h"
#include "foundation/native_critical_section.h"
#include "foundation/tagged_log.h"
#include "package_manager/file_extract_manager.h"
#include "package_manager/validator_base.h"
#include "platform/file_reading.h"
#include "platform/file_status.h"
#include "platform/safe_open.h"
#include "platform/url_parts.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "PDMWorkflowManager";
const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent(kTag, LoggerBridge::HandedOverLogger);

// The one engine library reference of the process and the count of downloaders using it.
struct LibraryReference {
  QUILUtils::NativeCriticalSection lock{"PDMWorkflowManager::FileDownloader::pelkLibRef"};
  DLELibraryStruct* ref = nullptr;
  PdmEngine* engine = nullptr;  // the engine that made ref
  // Counts downloaders, not calls of initialize: usesLibrary_ lets each object add itself once, so
  // one downloader fetching three files in turn leaves this at 1.
  int users = 0;
};

LibraryReference& Library() {
  static LibraryReference* library = new LibraryReference();  // outlives every downloader, also at exit
  return *library;
}

}  // namespace

// Closes the download before giving up the library reference, because the engine made the download
// from that reference. An exception leaving a destructor would end the process, so it is swallowed
// here and the count below is still lowered.
FileDownloader::~FileDownloader() {
  try {
    closeDownloader();
  } catch (...) {
  }
  if (!usesLibrary_) return;
  LibraryReference& library = Library();
  QUILUtils::AutoAcquireCriticalSection hold(library.lock);
  // The last user closes the reference through the engine that made it, not through
  // PdmEngine::Current(), which may name another engine by then. With ref back at null, the next
  // initialize makes a new one.
  if (--library.users == 0 && library.ref != nullptr) {
    library.engine->closeDLELibRef(library.ref);
    library.ref = nullptr;
    library.engine = nullptr;
  }
}

bool FileDownloader::initialize(const std::string& url, const std::string& folder, const std::string& fileName,
                                const std::string& sizeRequestUrl) {
  request_.serverFullPath = url;
  request_.serverPathForHeadCall = sizeRequestUrl;
  request_.targetFolder = folder;
  request_.targetFileName = fileName;
  LibraryReference& library = Library();
  QUILUtils::AutoAcquireCriticalSection hold(library.lock);
  // The lock stays held while the reference is made, so two downloaders initialising together
  // cannot each make one.
  if (library.ref == nullptr) {
    PdmEngine& engine = PdmEngine::Current();
    const int32_t result = engine.createDLELibRef(library.ref);
    if (result != DLEReturnCodes::kSuccess && result != DLEReturnCodes::kAlreadyInitialised) {
      library.ref = nullptr;
      return false;
    }
    library.engine = &engine;
  }
  if (!usesLibrary_) {
    usesLibrary_ = true;
    ++library.users;
  }
  return true;
}

// The validator is not owned, so the returned pointer tells the caller which one is no longer used
// here; null for an unchanged validator keeps the caller from freeing the one still in place. Call
// setDownloadPreferences before this: it replaces the whole structure, the segment size set here
// included.
ValidatorBase* FileDownloader::setValidator(ValidatorBase* validator) {
  ValidatorBase* previous = validator_ == validator ? nullptr : validator_;
  validator_ = validator;
  if (validator != nullptr) preferences_.segmentSize = validator->getSegmentSize();
  return previous;
}

void FileDownloader::setProxyCredentials(const std::string& user, const std::string& password) {
  preferences_.proxyUserName = user;
  preferences_.proxyPassword = password;
  // An open engine download gets the new credentials at once. Without one they wait in
  // preferences_ until performPreDownloadSteps copies them into the request.
  if (handle_ != nullptr) handle_->setPreference(preferences_);
}

void FileDownloader::setLastError(int32_t type, int64_t extendedCode, bool resumable) {
  lastErrorType_ = type;
  lastExtendedCode_ = extendedCode;
  lastResumable_ = resumable;
}

// For calls that fail by their return code. Errors the engine reports by callback are stored by
// execute instead.
void FileDownloader::recordLastError() {
  ErrorStruct error;
  if (handle_ != nullptr) handle_->getLastError(error);
  setLastError(error.errorType, error.extendedErrorCode, error.isResumable);
}

// Each block runs only in its own state and raises the state when it succeeds, so a call after a
// failure takes up at the step that failed. If getFileSize fails, for example, the state stays at
// kRequestAccepted and the next call asks only for the size.
bool FileDownloader::performPreDownloadSteps() {
  if (state_ == kNothingCreated) {
    // The engine holds every redirect to the same rule.
    if (!platform::IsAllowedDownloadUrl(request_.serverFullPath) ||
        (!request_.serverPathForHeadCall.empty() && !platform::IsAllowedDownloadUrl(request_.serverPathForHeadCall))) {
      Log(quil::QUIL_LOG_ERROR, "Refusing to download %s: only https or a loopback address may be fetched",
          request_.serverFullPath.c_str());
      setLastError(ERROR_HTTP_INVALID_URL, 0, false);
      return false;
    }
    LibraryReference& library = Library();
    // Copied under the lock and used after its release, so the engine is not called with the lock
    // held. An initialised downloader counts as a user, which keeps the reference from being
    // closed in between.
    DLELibraryStruct* ref = nullptr;
    PdmEngine* engine = nullptr;
    {
      QUILUtils::AutoAcquireCriticalSection hold(library.lock);
      ref = library.ref;
      engine = library.engine;
    }
    if (ref == nullptr || engine == nullptr) {
      setLastError(ERROR_INVALID_CONFIGURATION, 0, false);
      return false;
    }
    PdmEngineDownload* made = nullptr;
    if (engine->createFileDownloader(ref, made) != DLEReturnCodes::kSuccess || made == nullptr) {
      setLastError(ERROR_INVALID_CONFIGURATION, 0, false);
      return false;
    }
    handle_ = made;
    state_ = kCreated;
  }
  if (state_ == kCreated) {
    // Must come before initFileDownloader, so that segments found bad are already marked missing
    // when the engine takes up the request. Repeating it after a failed request does no harm to
    // the extractor, which ignores an index it already has.
    checkRestoredSegments();
    request_.resumable = true;  // the second trailing flag
    request_.preferences = preferences_;
    for (InterceptType type : {PROGRESS, SEGMENT_RECEIVED, SEGMENT_WRITTEN, DOWNLOAD_ERROR}) {
      handle_->registerIntercept(type, this);
    }
    if (handle_->initFileDownloader(request_) != DLEReturnCodes::kSuccess) {
      recordLastError();
      return false;
    }
    state_ = kRequestAccepted;
    // A single stream is ready without asking for the size. totalSize_ then keeps what
    // setTotalSize gave it, and while that is 0 the progress reads 0 percent.
    if (preferences_.singleStream) {
      state_ = kReady;
      initialised_ = true;
      return true;
    }
  }
  if (state_ == kRequestAccepted) {
    unsigned long long size = 0;
    bool flag = false;
    if (handle_->getFileSize(size, flag) != DLEReturnCodes::kSuccess) {
      recordLastError();
      return false;
    }
    totalSize_ = size;
    fileSizeFlag_ = flag;
    state_ = kReady;
  }
  initialised_ = true;
  return true;
}

// Reads each segment marked complete back from the partial file and puts it to the validator.
// Segments only partly there are passed over, as the validator is given whole segments only.
void FileDownloader::checkRestoredSegments() {
  if (validator_ == nullptr || validator_->getSegmentSize() == 0) return;
  const std::string partial = request_.targetFolder + "/" + request_.targetFileName + kPartialFileExtension;
  const std::string statePath = partial + kStateFileExtension;
  if (!platform::StatusOfName(statePath)) return;
  MAMDFileManager state;
  MAMDFileManager::HeaderMap headers;
  if (!state.loadForResume(statePath, headers)) return;  // a damaged state file is gone: a fresh start
  const uint64_t segmentSize = validator_->getSegmentSize();
  const uint64_t fileSize = validator_->getFileSize();
  // An index means the same bytes only when both sizes agree: segment 3 begins at byte 3000 in
  // segments of 1000 but at byte 1500 in segments of 500.
  if (headers[kMamdSegmentSizeKey] != std::to_string(segmentSize) ||
      headers[kMamdFileSizeKey] != std::to_string(fileSize)) {
    return;  // cut otherwise: the engine decides on its own headers
  }
  platform::SafeOpenOptions options;
  options.flags = O_RDONLY;
  platform::UniqueFd file = platform::OpenRegularFile(partial, options);
  if (!file.valid()) return;
  std::string bytes;
  // Rounds up so that a short last segment counts: 2500 bytes in segments of 1000 give 3499 / 1000
  // = 3 segments, the last of 500 bytes. An empty file gives 0 and the loop does not run.
  const uint64_t count = (fileSize + segmentSize - 1) / segmentSize;
  for (uint64_t index = 0; index < count; ++index) {
    const uint64_t length = std::min(segmentSize, fileSize - index * segmentSize);
    uint64_t done = 0;
    if (!state.getBytesDownloadedForSegment(index, done, length) || done != length) continue;
    bytes.resize(length);
    // A short read fails the segment just as a bad check does, and the validator is then not
    // asked.
    if (platform::ReadAt(file.get(), index * segmentSize, bytes.data(), length) == length &&
        validator_->isSegmentValid(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(length),
                                   static_cast<unsigned>(index))) {
      if (extractor_ != nullptr) extractor_->addSegmentInfo(static_cast<int>(index));
      continue;
    }
    Log(quil::QUIL_LOG_ERROR, "Segment %d of size %d is Invalid", static_cast<int>(index), static_cast<int>(length));
    state.updateMAMDSegmentData(index, 0);  // fetched again
  }
  state.syncData();
}

bool FileDownloader::start() {
  if (!initialised_ || handle_ == nullptr) return false;
  state_ = kDownloading;  // before the engine's first callback can move it on
  if (handle_->startDownload() == DLEReturnCodes::kSuccess) return true;
  recordLastError();
  state_ = lastResumable_ ? kResumableError : kFatalError;
  return false;
}

bool FileDownloader::pause() {
  if (!initialised_ || handle_ == nullptr) {
    Log(quil::QUIL_LOG_WARN, "FileDownload is not initialized. So, cannot pause it");
    return false;
  }
  // The state changes only once the engine has agreed; a refused pause records the error and
  // leaves the state as it was.
  if (handle_->pauseDownload() == DLEReturnCodes::kSuccess) {
    Log(quil::QUIL_LOG_INFO, "Download Paused");
    state_ = kPaused;
    return true;
  }
  Log(quil::QUIL_LOG_WARN, "Could not pause the download");
  recordLastError();
  return false;
}

bool FileDownloader::resume() {
  if (!initialised_ || handle_ == nullptr) {
    Log(quil::QUIL_LOG_WARN, "Download could not be resumed isInitialize=false");
    return false;
  }
  // Set ahead of the call, as in start, since a callback may already have moved the state on when
  // resumeDownload returns.
  state_ = kDownloading;
  if (handle_->resumeDownload() == DLEReturnCodes::kSuccess) {
    Log(quil::QUIL_LOG_TRACE, "Download Resumed");
    return true;
  }
  Log(quil::QUIL_LOG_WARN, "Download could not be resumed");
  recordLastError();
  state_ = lastResumable_ ? kResumableError : kFatalError;
  return false;
}

// Returns false when there is nothing to close, so a second call in a row has no effect.
bool FileDownloader::closeDownloader() {
  if (!initialised_ && state_ == kNothingCreated) return false;
  if (handle_ != nullptr) {
    LibraryReference& library = Library();
    PdmEngine* engine = nullptr;
    {
      QUILUtils::AutoAcquireCriticalSection hold(library.lock);
      engine = library.engine;
    }
    handle_->closeDownloader();
    if (engine != nullptr) engine->closeFileDownloader(handle_);
    handle_ = nullptr;
  }
  // Reset only after the engine's download is closed, because a progress callback arriving during
  // the close could put back an old state or byte count.
  initialised_ = false;
  state_ = kNothingCreated;
  totalSize_ = 0;
  downloadedBytes_ = 0;
  return true;
}

float FileDownloader::getProgressPercentage() const {
  // Read once, so that the zero test and the division use the same value even if the size is reset
  // meanwhile. The product is formed in double and cannot overflow as an integer would: 50 of 200
  // bytes gives 25.
  const uint64_t total = totalSize_.load();
  if (!initialised_ || total == 0) return 0.0F;
  return static_cast<float>(static_cast<double>(downloadedBytes_.load()) * 100.0 / static_cast<double>(total));
}

// Runs on the engine's threads. Every record's size is checked before a field is read, and one
// that is too short is answered with kNoData.
int32_t FileDownloader::execute(InterceptType type, const void* data, uint64_t size) {
  if (data == nullptr || size == 0) return kNoData;
  if (type < SEGMENT_RECEIVED || type > PROGRESS) return 0;
  switch (type) {
    case SEGMENT_RECEIVED: {
      if (size < sizeof(DLESegmentRecord)) return kNoData;
      const auto* segment = static_cast<const DLESegmentRecord*>(data);
      // Without a validator every segment is accepted. With one, a failed check answers non-zero,
      // which makes the engine fetch the segment again.
      if (validator_ == nullptr) return 0;
      if (!validator_->isSegmentValid(const_cast<unsigned char*>(segment->bytes),
                                      static_cast<unsigned>(segment->segmentSize),
                                      static_cast<unsigned>(segment->segmentIndex))) {
        Log(quil::QUIL_LOG_ERROR, "Segment %d of size %d is Invalid", static_cast<int>(segment->segmentIndex),
            static_cast<int>(segment->segmentSize));
        return kSegmentInvalid;
      }
      return 0;
    }
    case SEGMENT_WRITTEN: {
      if (size < sizeof(DLESegmentRecord)) return kNoData;
      const auto* segment = static_cast<const DLESegmentRecord*>(data);
      // Reported here and not on receipt, because the extractor reads the partial file and needs
      // the bytes on disk.
      if (extractor_ != nullptr) extractor_->addSegmentInfo(static_cast<int>(segment->segmentIndex));
      return 0;
    }
    case DOWNLOAD_ERROR: {
      if (size < sizeof(ErrorStruct)) return kNoData;
      const auto* error = static_cast<const ErrorStruct*>(data);
      // The error fields are stored before the state and the listener comes last, so a listener
      // that looks at the state finds the error that belongs to it.
      setLastError(error->errorType, error->extendedErrorCode, error->isResumable);
      if (error->isResumable) {
        Log(quil::QUIL_LOG_WARN,
            "A user retryable error has occured while downloading the file. errotType = %d "
            "extendedErrorCode = %d",
            error->errorType, static_cast<int>(error->extendedErrorCode));
        state_ = kResumableError;
      } else {
        Log(quil::QUIL_LOG_ERROR, "Fatal error has occured. errotType = %d extendedErrorCode = %d", error->errorType,
            static_cast<int>(error->extendedErrorCode));
        state_ = kFatalError;
      }
      if (stateListener_) stateListener_();
      return 0;
    }
    case PROGRESS: {
      if (size < sizeof(DLEProgressStruct)) return kNoData;
      const auto* progress = static_cast<const DLEProgressStruct*>(data);
      downloadedBytes_ = progress->bytesDownloaded;
      // The exchange lets one caller alone see the change to kComplete, so repeated completed
      // reports, even on several threads, call the listener once.
      if (progress->downloadState == DLEDownloadState::kCompleted && state_.exchange(kComplete) != kComplete &&
          stateListener_) {
        stateListener_();
      }
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace morva::PackageDownloadManager
