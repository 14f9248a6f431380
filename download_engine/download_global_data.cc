#include "download_engine/download_global_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <thread>

#include "download_engine/dle_logger.h"
#include "download_engine/dle_utilities.h"
#include "download_engine/http_communicator.h"
#include "platform/safe_open.h"

namespace {

constexpr char kEtagIntercept[] = "The value of ETAG for the file is ";
constexpr char kUnzipSuffix[] = ".mamdunzip";
constexpr size_t kUnzipChunk = 1 << 20;

bool IsStrongEtag(const std::string& etag) { return !etag.empty() && etag.rfind("W/", 0) != 0; }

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

bool WriteAll(int fd, const unsigned char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Inflates a gzip file into another; false unless the whole stream (every member) decoded and was written.
bool GunzipFile(int in, int out) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
  std::vector<unsigned char> input(kUnzipChunk);
  std::vector<unsigned char> output(kUnzipChunk);
  bool ended = false;
  bool failed = false;
  bool sawInput = false;
  for (;;) {
    const ssize_t got = read(in, input.data(), input.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    sawInput = true;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(got);
    while (stream.avail_in > 0 && !failed) {
      if (ended) {
        // Another member follows.
        if (inflateReset(&stream) != Z_OK) failed = true;
        ended = false;
      }
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      const int result = inflate(&stream, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) failed = true;
      const size_t produced = output.size() - stream.avail_out;
      if (!failed && produced > 0 && !WriteAll(out, output.data(), produced)) failed = true;
      if (result == Z_STREAM_END) ended = true;
      if (result == Z_BUF_ERROR && produced == 0) break;
    }
    if (failed) break;
  }
  inflateEnd(&stream);
  return !failed && sawInput && ended;
}

}  // namespace

int64_t DleMonotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

DownloadGlobalData::DownloadGlobalData() : timings(CurrentDleTimings()), errorHandler(timings) {}

DownloadGlobalData::~DownloadGlobalData() {
  partialFile.closeFile();
  clearAllQueues();
  segmentPool.freeAllAvailableSegment();
}

bool DownloadGlobalData::initialize(const DLEInputStruct& request) {
  timings = CurrentDleTimings();
  errorHandler = DLEErrorHandler(timings);
  if (!preferences.init(&request)) {
    setPELKErrorState(ERROR_INVALID_CONFIGURATION, "Input parameter structure contains invalid values as preference",
                      0, true);
    dleLogger::getCurrentLogger()->error("", "failed to init the pref of PELK");
    return false;
  }
  ErrorStruct error;
  if (!sessions.init(&preferences, error)) {
    setLastError(error);
    dleLogger::getCurrentLogger()->error("", "failed to init the http session");
    return false;
  }
  initialised = true;
  return true;
}

bool DownloadGlobalData::setPreference(const DLEPrefStruct& given) { return preferences.setPreference(given); }

void DownloadGlobalData::platformError(int64_t code, const std::string& path) {
  ErrorStruct error;
  DLEErrorHandler::getErrorPktFromPlatformErrorCodes(code, error, path);
  setLastError(error);
}

bool DownloadGlobalData::initializeFileDownload() {
  auto logger = dleLogger::getCurrentLogger;
  if (!initialised) {
    logger()->error("", "DownloadGlobalData::initializeFileDownload : not initialized");
    return false;
  }
  singleStreamRequested = preferences.singleStream;
  if (singleStreamRequested) {
    remoteSize = 0;
    preferences.runSingleStream = true;
    setRecordedHeader(kEtagHeader, "");
    if (preferences.compression) {
      preferences.customHeaders["Accept-Encoding"] = "gzip";
      preferences.constructCustomHTTPHeaders();
      logger()->info("Preference: Preference is set for adding compression header");
    }
    logger()->info("Preference: Client has set the preference for single stream download");
  } else if (!retrieveRemoteFileSize()) {
    return false;
  }
  applyIfRange();
  if (preferences.noRetryOnSpecificHttpErrors != 0) {
    preferences.runNoRetryOnSpecificHttpErrors = true;
    logger()->info("Preference: Client has set the preference for No Retrial on Specific HTTP Errors");
  }
  if (preferences.maxRetryAfterSeconds != 0 && preferences.maxRetryAfterSeconds != 60) {
    logger()->info("Preference: Client has set the preference for Max Retrial Value for Retry-After header handling. "
                   "Val = %lu",
                   static_cast<unsigned long>(preferences.maxRetryAfterSeconds));
  }
  if (!validateFilePartDownloadPreference()) return false;

  const std::string partial = partialFilePath();
  const std::string state = stateFilePath();
  createdDirectory = false;
  bool resume = false;
  if (preferences.resumable && !preferences.runSingleStream && dleUtilities::isFilePresent(state) &&
      dleUtilities::isFilePresent(partial)) {
    resume = resumeChecksPass(state, partial);
  }
  preferences.startedAfresh = !resume;

  if (!resume) {
    const std::string& folder = preferences.targetFolder;
    if (!folder.empty() && !dleUtilities::isDirectoryPresent(folder)) {
      int64_t code = 0;
      if (!dleUtilities::createDirectory(folder, code)) {
        platformError(code, folder);
        logger()->error("", "failed to create a dir - %s on local disk.", folder.c_str());
        return false;
      }
      createdDirectory = true;
    }
    if (!dleUtilities::isFilePresent(partial)) {
      if (!createPartialFile(partial)) return false;
    }
    if (!extendPartialFile(partial)) return false;
    if (preferences.resumable && !preferences.runSingleStream) writeFreshStateFile(state);
  }

  partialFile.closeFile();
  if (!partialFile.init(partial)) {
    const ErrorStruct fileError = partialFile.getLastError();
    InternalErrorPacket packet;
    packet.type = INTERNAL_ERROR_FILE_SYSTEM;
    packet.code = fileError.extendedErrorCode;
    packet.message = partial;
    processErrorNow(packet);
    logger()->error("", "failed to init the file handle for the output file");
    return false;
  }
  progressBytes.store(0);
  progressState.store(DLEDownloadState::kIdle);
  bytesReceivedInRun.store(0);
  bodiesInProgress.store(0);
  bytesAwaitingWriter.store(0);
  segmentsToFinish.store(0);
  {
    DLELockGuard guard(errorLock);
    errorHandler.resetErrorStates();
    pendingErrors.clear();
  }
  return true;
}

bool DownloadGlobalData::resumeChecksPass(const std::string& state, const std::string& partial) {
  auto logger = dleLogger::getCurrentLogger;
  MAMDFileManager::HeaderMap stored;
  if (!stateFile.loadForResume(state, stored)) {
    logger()->info("mamd file is not valid. And download should begin from beginning.");
    return false;
  }
  if (!validateMAMDHeaders(stored)) {
    logger()->info("Headers are invalid in MAMD file. The download would resume from start now.");
    stateFile.deleteMAMDFile();
    return false;
  }
  // Slots over a cut partial file would count as done.
  struct stat info {};
  if (lstat(partial.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) < partLength) {
    logger()->info("The partial file is shorter than the part to download. The download would resume from start now.");
    stateFile.deleteMAMDFile();
    return false;
  }
  return true;
}

bool DownloadGlobalData::createPartialFile(const std::string& path) {
  int64_t code = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::this_thread::sleep_for(timings.fileCreateDelays[attempt]);
    if (dleUtilities::createFile(path, code)) {
      createdFile = true;
      return true;
    }
    dleLogger::getCurrentLogger()->error("", "Failed to create a file on local disk at %s. Try count: %d.",
                                         path.c_str(), attempt + 1);
  }
  platformError(code, path);
  dleLogger::getCurrentLogger()->error("", "failed to create a file on local disk at %s.", path.c_str());
  return false;
}

bool DownloadGlobalData::extendPartialFile(const std::string& path) {
  int64_t code = 0;
  const int tries = timings.fileExtendTries > 0 ? timings.fileExtendTries : 1;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    if (dleUtilities::extendFileSize(path, code, partLength)) {
      if (dleUtilities::isFilePresent(path)) return true;
      // extendFileSize deletes the file when it fails; a missing file here was removed by a failed try.
      break;
    }
    if (attempt < tries) std::this_thread::sleep_for(timings.fileExtendRetryStep * attempt);
  }
  if (code == 0) code = 514;
  platformError(code, path);
  int64_t ignored = 0;
  dleUtilities::deleteFile(path, ignored);
  dleLogger::getCurrentLogger()->error("", "failed to extend the file size of %s upto %llu.", path.c_str(),
                                       static_cast<unsigned long long>(partLength));
  return false;
}

void DownloadGlobalData::writeFreshStateFile(const std::string& path) {
  auto logger = dleLogger::getCurrentLogger;
  if (!stateFile.createAndInit(path)) {
    logger()->error("", "failed to create a file (%s) on local disk.", path.c_str());
    return;
  }
  if (!stateFile.writeMAMDMetaInfoString()) {
    logger()->error("", "Failed to write the meta information in the mamd file");
  }
  MAMDFileManager::HeaderMap headers;
  createMAMDHeadersMap(headers);
  if (!stateFile.writeHeaders(headers, partLength / preferences.segmentSize)) {
    logger()->error("", "Failed to write the mamd headers in the file");
  }
}

void DownloadGlobalData::applyIfRange() {
  const std::string etag = getRecordedHeader(kEtagHeader);
  if (!preferences.runSingleStream && IsStrongEtag(etag)) {
    preferences.customHeaders[kIfRangeHeader] = etag;
  } else {
    preferences.customHeaders.erase(kIfRangeHeader);
  }
  preferences.constructCustomHTTPHeaders();
}

bool DownloadGlobalData::retrieveRemoteFileSize() {
  if (sizeRetrieved) return true;
  auto logger = dleLogger::getCurrentLogger;
  DLEErrorHandler local(timings);
  HttpCommunicator communicator(&sessions, &preferences);
  uint64_t size = 0;
  const auto started = std::chrono::steady_clock::now();
  bool ok = false;
  for (int tries = 1;; ++tries) {
    if (communicator.getRemoteFileSize(size)) {
      ok = true;
      break;
    }
    const InternalErrorPacket packet = communicator.getCurrentErrorPacket();
    const int32_t action = local.processErrorPacket(packet);
    if (action != DLERecoveryAction::kRetry) break;
    logger()->warn("", "some intermittent error while fetching remote file size. Retrying now. Error code is %d and "
                       "error type is %d",
                   static_cast<int>(packet.code), static_cast<int>(packet.type));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (tries >= timings.sizeTries || elapsed >= timings.sizeWindow) {
      logger()->warn("", "Retry Count: %d reached for retriving file size and total time taken in seconds is %d",
                     tries, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
      break;
    }
    std::this_thread::sleep_for(timings.sizeRetrySleep);
  }
  if (!ok) {
    logger()->error("", "failed to retrieve the server file Size");
    processErrorNow(communicator.getCurrentErrorPacket());
    return false;
  }
  std::string etag;
  communicator.getResponseHeader(kEtagHeader, etag);
  setRecordedHeader(kEtagHeader, etag);
  const std::string text = kEtagIntercept + etag;
  callIntercepts(IDleIntercept::ETAG_READ, text.c_str(), text.size());
  sizeRetrieved = true;
  remoteSize = size;
  if (size != 0) {
    preferences.runSingleStream = !communicator.checkByteRangeAcceptanceByServer(size, false);
    logger()->info("Inside retrieveRemoteFileSize. checkByteRangeAcceptanceByServer is completed . Setting "
                   "isSingleStreamFileDownload preference to %d",
                   preferences.runSingleStream ? 1 : 0);
  } else {
    logger()->info("Zero file size obtained from server. Changing to single stream");
    preferences.runSingleStream = true;
  }
  // The probe's kept connection would hold one of the server's slots for the whole download.
  communicator.closeThreadConnections();
  return true;
}

bool DownloadGlobalData::validateFilePartDownloadPreference() {
  const uint64_t start = preferences.startAddress;
  uint64_t count = preferences.bytesToDownload;
  const uint64_t size = remoteSize;
  dleLogger::getCurrentLogger()->info("Validating preference for startAddress=%llu and bytesToDownload=%llu for "
                                      "fileSize=%llu",
                                      static_cast<unsigned long long>(start), static_cast<unsigned long long>(count),
                                      static_cast<unsigned long long>(size));
  if (start == 0 && count == 0) {
    partStart = 0;
    partLength = size;
    return true;
  }
  if (preferences.runSingleStream) {
    if (start == 0 && count == size) {
      partStart = 0;
      partLength = count;
      return true;
    }
    setPELKErrorState(ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, "File part download is not supported by the server", 0,
                      true);
    dleLogger::getCurrentLogger()->error("", "File part download is not supported by the server");
    return false;
  }
  if (count == 0) count = std::max(size, start) - start;
  if (size > start && count <= size - start) {
    partStart = start;
    partLength = count;
    return true;
  }
  setPELKErrorState(ERROR_INVALID_CONFIGURATION, "File Part to be downloaded doesn't falls in the range of File size",
                    0, true);
  dleLogger::getCurrentLogger()->error("", "File Part to be downloaded doesn't falls in the range of File size");
  return false;
}

void DownloadGlobalData::createMAMDHeadersMap(MAMDFileManager::HeaderMap& headers) {
  headers.clear();
  headers[kMamdFileSizeKey] = std::to_string(remoteSize);
  headers[kMamdSegmentSizeKey] = std::to_string(preferences.segmentSize);
  headers[kMamdEtagKey] = getRecordedHeader(kEtagHeader);
  headers[kMamdServerPathKey] = preferences.serverFullPath;
  headers[kMamdStartAddressKey] = std::to_string(partStart);
  headers[kMamdBytesToDownloadKey] = std::to_string(partLength);
}

bool DownloadGlobalData::validateMAMDHeaders(const MAMDFileManager::HeaderMap& stored) {
  auto logger = dleLogger::getCurrentLogger;
  if (TextOf(stored, kMamdEtagKey) != getRecordedHeader(kEtagHeader) ||
      TextOf(stored, kMamdServerPathKey) != preferences.serverFullPath) {
    logger()->info("Either ETAG value or server URL is changed from the last download. Hence download will resume "
                   "from start again");
    return false;
  }
  if (NumberOrMax(stored, kMamdFileSizeKey) != remoteSize) {
    logger()->info("File size has changed. Restarting the download");
    return false;
  }
  if (NumberOrMax(stored, kMamdSegmentSizeKey) != preferences.segmentSize) {
    logger()->info("segment size has changed. Restarting the download");
    return false;
  }
  if (NumberOrMax(stored, kMamdBytesToDownloadKey) != partLength) {
    logger()->info("NoOfBytesToDownload has changed. Restarting the download");
    return false;
  }
  if (NumberOrMax(stored, kMamdStartAddressKey) != partStart) {
    logger()->info("start address of downloading has changed now. Restarting the download");
    return false;
  }
  return true;
}

void DownloadGlobalData::addDLEIntercept(int32_t type, IDleIntercept* object) {
  if (object == nullptr) {
    setPELKErrorState(ERROR_INVALID_CONFIGURATION, "target object is null", 0, true);
    dleLogger::getCurrentLogger()->error("", "DownloadGlobalData::addDLEIntercept : invalid param. intercept is null");
    return;
  }
  DLELockGuard guard(interceptLock);
  intercepts[type].push_back(object);
}

int32_t DownloadGlobalData::callIntercepts(int32_t type, const void* data, uint64_t size) {
  DLELockGuard guard(interceptLock);
  auto it = intercepts.find(type);
  if (it == intercepts.end()) return 0;
  int32_t result = 0;
  for (IDleIntercept* object : it->second) {
    result = object->execute(static_cast<IDleIntercept::InterceptType>(type), data, size);
    if (result == IDleIntercept::kStopCalls) break;
  }
  return result;
}

bool DownloadGlobalData::createAndAddDownloadingJob(DataSegment* segment, int32_t index, uint64_t bytesDone,
                                                    bool atFront) {
  if (segment == nullptr || !jobFactory) {
    dleLogger::getCurrentLogger()->error("", "JobPoolContainer::createAndAddDownloadingJob : invalid param");
    return false;
  }
  std::unique_ptr<BaseJob> job = jobFactory->makeDownloadJob(this, segment, index, bytesDone);
  const bool queued =
      job && (atFront ? enqueueJobAtFront(std::move(job), DOWNLOAD_JOB) : enqueueJob(std::move(job), DOWNLOAD_JOB));
  if (!queued) {
    dleLogger::getCurrentLogger()->error("", "DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
  }
  return queued;
}

bool DownloadGlobalData::createAndAddSerializationJob(DataSegment* segment, int32_t index, uint64_t bufferOffset,
                                                      uint64_t length, uint64_t filePosition, bool lastPiece) {
  if (segment == nullptr || !jobFactory) {
    dleLogger::getCurrentLogger()->error("", "JobPoolContainer::createAndAddSerializationJob : invalid param");
    return false;
  }
  std::unique_ptr<BaseJob> job =
      jobFactory->makeSerializationJob(this, segment, index, bufferOffset, length, filePosition, lastPiece);
  bytesAwaitingWriter.fetch_add(length);
  if (!job || !enqueueJob(std::move(job), FILE_SERIALIZER_JOB)) {
    bytesAwaitingWriter.fetch_sub(length);
    dleLogger::getCurrentLogger()->error("", "DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
    return false;
  }
  return true;
}

bool DownloadGlobalData::waitForWriter(const std::function<bool()>& keepWaiting) {
  while (bytesAwaitingWriter.load() > timings.writerBacklogBytes) {
    if (!keepWaiting()) return false;
    std::this_thread::sleep_for(timings.readSleep);
  }
  return true;
}

void DownloadGlobalData::addErrorPacket(const InternalErrorPacket& packet) {
  DLELockGuard guard(errorLock);
  pendingErrors[packet.type].push_back(packet);
}

int32_t DownloadGlobalData::handleNextError(ErrorStruct& error, int32_t& type) {
  DLELockGuard guard(errorLock);
  auto it = pendingErrors.begin();
  while (it != pendingErrors.end() && it->second.empty()) it = pendingErrors.erase(it);
  if (it == pendingErrors.end()) return DLERecoveryAction::kNoError;
  int32_t action = DLERecoveryAction::kNoError;
  for (const InternalErrorPacket& packet : it->second) {
    action = errorHandler.processErrorPacket(packet);
    if (action == DLERecoveryAction::kPause || action == DLERecoveryAction::kFatalCheckServer) break;
  }
  if (action != DLERecoveryAction::kNoError) {
    errorHandler.getLastErrorPacket(error);
    type = it->first;
  }
  pendingErrors.erase(it);
  return action;
}

void DownloadGlobalData::removeErrorPacketsOfType(int32_t type) {
  DLELockGuard guard(errorLock);
  pendingErrors.erase(type);
}

int32_t DownloadGlobalData::processErrorNow(const InternalErrorPacket& packet) {
  ErrorStruct decided;
  int32_t action = 0;
  {
    DLELockGuard guard(errorLock);
    action = errorHandler.processErrorPacket(packet);
    errorHandler.getLastErrorPacket(decided);
  }
  setLastError(decided);
  return action;
}

void DownloadGlobalData::setPELKErrorState(int32_t type, const std::string& message, int64_t code, bool resumable) {
  std::lock_guard<std::mutex> guard(lastErrorMutex);
  lastError.errorType = type;
  lastError.errorMessage = message;
  lastError.extendedErrorCode = code;
  lastError.isResumable = resumable;
}

void DownloadGlobalData::setLastError(const ErrorStruct& error) {
  std::lock_guard<std::mutex> guard(lastErrorMutex);
  lastError = error;
}

ErrorStruct DownloadGlobalData::getLastError() {
  std::lock_guard<std::mutex> guard(lastErrorMutex);
  return lastError;
}

DownloadThreadActivity* DownloadGlobalData::activityOf(int32_t index) {
  std::lock_guard<std::mutex> guard(activityMutex);
  std::unique_ptr<DownloadThreadActivity>& record = activity[index];
  if (!record) record = std::make_unique<DownloadThreadActivity>();
  return record.get();
}

void DownloadGlobalData::prepareThreadActivity(int32_t count) {
  for (int32_t index = 0; index < count; ++index) activityOf(index)->active.store(false);
}

void DownloadGlobalData::setDownloadThreadActivity(int32_t index) {
  activityOf(index)->lastActivityTime.store(DleMonotonicMillis());
}

void DownloadGlobalData::setDownloadThreadStartTime(int32_t index) {
  DownloadThreadActivity* record = activityOf(index);
  record->startTime.store(DleMonotonicMillis());
  record->lastActivityTime.store(0);
  record->bytesDelivered.store(0);
  record->active.store(true);
}

void DownloadGlobalData::setDownloadThreadEndTime(int32_t index) {
  DownloadThreadActivity* record = activityOf(index);
  record->endTime.store(DleMonotonicMillis());
  record->bytesDelivered.store(0);
  record->active.store(false);
}

void DownloadGlobalData::updateThreadDownloadWork(int32_t index, uint64_t bytes) {
  activityOf(index)->bytesDelivered.fetch_add(bytes);
  if (singleStreamRequested) return;
  DLELockGuard guard(errorLock);
  errorHandler.resetIntermitentErrors();
  // The packets of the same run still waiting for the error step end with it too.
  for (int32_t type : {INTERNAL_ERROR_TIMEOUT, INTERNAL_ERROR_HTTP_UNPARSABLE, INTERNAL_ERROR_HTTP_INTERMITTENT,
                       INTERNAL_ERROR_CONNECTION}) {
    pendingErrors.erase(type);
  }
}

std::vector<DownloadGlobalData::ActivitySnapshot> DownloadGlobalData::activitySnapshot() {
  std::lock_guard<std::mutex> guard(activityMutex);
  std::vector<ActivitySnapshot> out;
  out.reserve(activity.size());
  for (const auto& [index, record] : activity) {
    out.push_back(ActivitySnapshot{index, record->startTime.load(), record->lastActivityTime.load(),
                                   record->active.load(), record->bytesDelivered.load()});
  }
  return out;
}

void DownloadGlobalData::requestPark(int32_t threadIndex) {
  std::lock_guard<std::mutex> guard(parkMutex);
  parkRequests.push_back(threadIndex);
}

std::vector<int32_t> DownloadGlobalData::takeParkRequests() {
  std::lock_guard<std::mutex> guard(parkMutex);
  std::vector<int32_t> out;
  out.swap(parkRequests);
  return out;
}

void DownloadGlobalData::resetProgressIfSingleStream() {
  if (preferences.runSingleStream) progressBytes.store(0);
}

DLEProgressStruct DownloadGlobalData::getProgress() const {
  DLEProgressStruct progress;
  progress.bytesDownloaded = progressBytes.load();
  progress.downloadState = progressState.load();
  return progress;
}

std::string DownloadGlobalData::getRecordedHeader(const std::string& name) {
  std::lock_guard<std::mutex> guard(headersMutex);
  auto it = recordedHeaders.find(name);
  return it == recordedHeaders.end() ? std::string() : it->second;
}

void DownloadGlobalData::setRecordedHeader(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(headersMutex);
  recordedHeaders[name] = value;
}

std::string DownloadGlobalData::placementSource() const {
  return preferences.targetFolder + (progressState.load() == DLEDownloadState::kCompleted ? preferences.finalFileName
                                                                                           : preferences.partialFileName);
}

std::string DownloadGlobalData::placementDestination(const std::string& newName) const {
  return preferences.targetFolder + (newName.empty() ? preferences.finalFileName : newName);
}

bool DownloadGlobalData::destinationTaken(const std::string& destination, const char* operation) {
  if (!dleUtilities::isFilePresent(destination)) return false;
  ErrorStruct error;
  error.errorType = ERROR_RENAME_FAILED;
  error.errorMessage = std::string("Failed to ") + operation +
                       " the file as there is already another file with that name present";
  setLastError(error);
  return true;
}

bool DownloadGlobalData::renameTemporaryDownloadedFile(const std::string& newName) {
  const std::string source = placementSource();
  const std::string destination = placementDestination(newName);
  if (destinationTaken(destination, "rename")) return false;
  if (preferences.tailSegmentsFirst) return true;
  int64_t code = 0;
  if (dleUtilities::renameFile(destination, source, code)) return true;
  dleLogger::getCurrentLogger()->error("", "Failed to rename file %s to %s with error code %lu.", source.c_str(),
                                       destination.c_str(), static_cast<unsigned long>(code));
  platformError(code, destination);
  return false;
}

bool DownloadGlobalData::unzipTemporaryDownloadedFile(const std::string& newName) {
  auto logger = dleLogger::getCurrentLogger;
  const std::string source = placementSource();
  const std::string destination = placementDestination(newName);
  if (destinationTaken(destination, "unzip")) return false;
  // Decoded into a file beside the target and put in place only when the whole stream decoded; the partial file
  // goes only then, so a failure keeps what was downloaded.
  const std::string temporary = destination + kUnzipSuffix;
  int64_t code = 0;
  dleUtilities::deleteFile(temporary, code);
  platform::SafeOpenOptions readOptions;
  readOptions.flags = O_RDONLY;
  platform::UniqueFd in = platform::OpenRegularFile(source, readOptions);
  platform::SafeOpenOptions writeOptions;
  writeOptions.flags = O_WRONLY | O_CREAT | O_EXCL;
  writeOptions.createMode = dleUtilities::kDefaultFileMode;
  platform::UniqueFd out = in.valid() ? platform::OpenRegularFile(temporary, writeOptions) : platform::UniqueFd();
  const bool decoded = in.valid() && out.valid() && GunzipFile(in.get(), out.get()) && fsync(out.get()) == 0;
  const int error = errno;
  in.reset();
  out.reset();
  if (!decoded) {
    logger()->error("", "Failed in Unzipping the gzipped http response");
    dleUtilities::deleteFile(temporary, code);
    ErrorStruct failure;
    DLEErrorHandler::getErrorPktFromPlatformErrorCodes(DLEErrorHandler::fileErrorCode(error, destination, 0), failure,
                                                       destination);
    failure.errorMessage = "Failed in Unzipping the gzipped http response";
    setLastError(failure);
    return false;
  }
  if (!dleUtilities::renameFile(destination, temporary, code)) {
    dleUtilities::deleteFile(temporary, code);
    platformError(code, destination);
    return false;
  }
  logger()->info("successfully unzipped the gzip response");
  if (!dleUtilities::deleteFile(source, code)) {
    logger()->warn("", "failed to delete the output file - %s", source.c_str());
  }
  return true;
}

void DownloadGlobalData::cleanupFileDownload() {
  auto logger = dleLogger::getCurrentLogger;
  int64_t code = 0;
  logger()->info("cleaning the output file");
  partialFile.closeFile();
  // Only what this download made goes; the folder too when this download made it and nothing else is left in it.
  if (createdFile && !dleUtilities::deleteFile(partialFilePath(), code)) {
    logger()->error("", "failed to delete the output file - %s", partialFilePath().c_str());
  }
  if (!stateFile.deleteMAMDFile()) {
    int64_t ignored = 0;
    if (!dleUtilities::deleteFile(stateFilePath(), ignored)) logger()->warn("", "[WARN] failed to delete the mamd file");
  }
  if (createdDirectory && !preferences.targetFolder.empty()) {
    if (!dleUtilities::deleteEmptyDirectory(preferences.targetFolder)) {
      logger()->error("", "failed to clean up the created output directory - %s", preferences.targetFolder.c_str());
    }
  }
}

bool DownloadGlobalData::closeDownloadGlobalData() {
  partialFile.closeFile();
  clearAllQueues();
  bytesAwaitingWriter.store(0);
  segmentPool.freeAllAvailableSegment();
  initialised = false;
  return true;
}

void DownloadGlobalData::syncFiles() {
  if (partialFile.isOpen()) partialFile.syncData();
  stateFile.syncData();
}

bool DownloadGlobalData::fetchETAGValueFromServer(std::string& etag) {
  auto logger = dleLogger::getCurrentLogger;
  HttpCommunicator communicator(&sessions, &preferences);
  const std::string path = preferences.headUrl.empty() ? preferences.path : preferences.headPath;
  const bool sent = communicator.createAndSendRequest(path);
  // The answer is read; its kept connection would hold one of the server's slots for the whole download.
  communicator.closeThreadConnections();
  if (!sent) {
    logger()->error("", "fetchETAGValueFromServer: failed to create and send the new request to get the ETAG value");
    processErrorNow(communicator.getCurrentErrorPacket());
    return false;
  }
  const int32_t status = communicator.lastStatusCode();
  if (status < 200 || status > 299) {
    logger()->error("", "fetchETAGValueFromServer: failed to get the ETAG value from the head request");
    processErrorNow(communicator.getCurrentErrorPacket());
    return false;
  }
  communicator.getResponseHeader(kEtagHeader, etag);
  return true;
}

bool DownloadGlobalData::hasFileChangedOnServer() {
  std::string current;
  // An answer that is no 2xx says nothing about the file: its data stays.
  if (!fetchETAGValueFromServer(current)) return false;
  return current != getRecordedHeader(kEtagHeader);
}
