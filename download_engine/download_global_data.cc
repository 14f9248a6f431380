#include "download_engine/download_global_data.h"

#include <cerrno>
#include <thread>

#include "download_engine/dle_logger.h"
#include "download_engine/dle_utilities.h"
#include "download_engine/download_placement.h"
#include "download_engine/http_communicator.h"
#include "download_engine/remote_size_probe.h"
#include "platform/file_error_codes.h"

namespace {

constexpr char kEtagIntercept[] = "The value of ETAG for the file is ";
constexpr char kNoRoom[] = "not enough free space for %llu more bytes at %s";

bool IsStrongEtag(const std::string& etag) { return !etag.empty() && etag.rfind("W/", 0) != 0; }

}  // namespace

int64_t DleMonotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

DownloadGlobalData::DownloadGlobalData()
    : timings(CurrentDleTimings()), folder(std::make_shared<DownloadTargetFolder>()), errorHandler(timings) {}

DownloadGlobalData::~DownloadGlobalData() {
  partialFile.closeFile();
  // The queued jobs hold segments of the pool: they go first.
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

void DownloadGlobalData::fileSystemError(int errnoValue, const std::string& path) {
  platformError(DLEErrorHandler::fileErrorCode(errnoValue, path, 0), path);
}

bool DownloadGlobalData::initializeFileDownload() {
  auto logger = dleLogger::getCurrentLogger;
  if (!initialised) {
    logger()->error("", "DownloadGlobalData::initializeFileDownload : not initialized");
    return false;
  }
  singleStreamAskedByClient = preferences.singleStream;
  if (singleStreamAskedByClient) {
    remoteSize = 0;
    preferences.singleStreamInEffect = true;
    setRecordedHeader(kEtagHeader, "");
    setRecordedHeader(kLastModifiedHeader, "");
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

  createdDirectory = false;
  createdFile = false;
  partialFile.closeFile();
  stateFile.closeFile();  // an earlier run of this downloader may have left it open
  if (!openTargetFolder()) return false;
  const bool resume = preferences.resumable && !preferences.singleStreamInEffect && resumeChecksPass();
  preferences.startedAfresh = !resume;

  // A failed preparation leaves nothing it made: the partial file and the folder, when this run made them.
  auto abandon = [this] {
    int ignored = 0;
    if (createdFile) folder->removeFile(partialFileName(), ignored);
    if (createdDirectory) folder->removeIfEmpty();
    return false;
  };
  if (!resume) {
    // No state file of an earlier run may outlive this fresh start (a resume would take its counts as done).
    int ignored = 0;
    folder->removeFile(stateFileName(), ignored);
    if (!haveRoomForPart()) return abandon();
    if (!folder->exists(partialFileName()) && !createPartialFile()) return abandon();
    if (!extendPartialFile()) return abandon();
  }
  if (!openPartialFile()) return abandon();
  if (!resume && preferences.resumable && !preferences.singleStreamInEffect) writeFreshStateFile();

  progressBytes.store(0);
  progressState.store(DLEDownloadState::kIdle);
  bytesReceivedInRun.store(0);
  bodiesInProgress.store(0);
  bytesAwaitingWriter.store(0);
  buffersWithWriter.store(0);
  segmentsToFinish.store(0);
  streamBytesWritten.store(0);
  streamLength.store(UINT64_MAX);
  {
    DLELockGuard guard(errorLock);
    errorHandler.resetErrorStates();
    pendingErrors.clear();
  }
  return true;
}

bool DownloadGlobalData::openTargetFolder() {
  const std::string& path = preferences.targetFolder;
  int error = 0;
  bool created = false;
  if (folder->open(path, !path.empty(), created, error)) {
    createdDirectory = created;
    return true;
  }
  fileSystemError(error, path);
  dleLogger::getCurrentLogger()->error("", "failed to create a dir - %s on local disk.", path.c_str());
  return false;
}

bool DownloadGlobalData::resumeChecksPass() {
  auto logger = dleLogger::getCurrentLogger;
  if (!folder->exists(stateFileName()) || !folder->exists(partialFileName())) return false;
  MAMDFileManager::HeaderMap stored;
  if (!stateFile.loadForResumeIn(folder, stateFileName(), stored)) {
    logger()->info("mamd file is not valid. And download should begin from beginning.");
    return false;
  }
  if (!validateMAMDHeaders(stored)) {
    logger()->info("Headers are invalid in MAMD file. The download would resume from start now.");
    stateFile.deleteMAMDFile();
    return false;
  }
  // Slots over a cut partial file would count as done.
  uint64_t size = 0;
  if (!folder->fileSize(partialFileName(), size) || size < partLength) {
    logger()->info("The partial file is shorter than the part to download. The download would resume from start now.");
    stateFile.deleteMAMDFile();
    return false;
  }
  return true;
}

bool DownloadGlobalData::createPartialFile() {
  const std::string path = partialFilePath();
  int error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::this_thread::sleep_for(timings.fileCreateDelays[attempt]);
    platform::UniqueFd made = folder->createEmptyFile(partialFileName(), dleUtilities::kDefaultFileMode, error);
    if (made.valid()) {
      createdFile = true;
      return true;
    }
    dleLogger::getCurrentLogger()->error("", "Failed to create a file on local disk at %s. Try count: %d.",
                                         path.c_str(), attempt + 1);
  }
  fileSystemError(error, path);
  dleLogger::getCurrentLogger()->error("", "failed to create a file on local disk at %s.", path.c_str());
  return false;
}

bool DownloadGlobalData::haveRoomForPart() {
  uint64_t present = 0;
  folder->fileSize(partialFileName(), present);
  if (present >= partLength) return true;
  const uint64_t needed = partLength - present;
  int64_t code = 0;
  if (dleUtilities::utilHaveEnoughSpace(folder->path().empty() ? "." : folder->path(), needed, code)) return true;
  const std::string path = partialFilePath();
  dleLogger::getCurrentLogger()->error("", kNoRoom, static_cast<unsigned long long>(needed), path.c_str());
  platformError(code != 0 ? code : platform::kFileErrorDiskFull, path);
  return false;
}

bool DownloadGlobalData::extendPartialFile() {
  const std::string path = partialFilePath();
  int error = 0;
  const int tries = timings.fileExtendTries > 0 ? timings.fileExtendTries : 1;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    platform::UniqueFd file = folder->openFile(partialFileName(), false, error);
    if (file.valid() && ftruncate(file.get(), static_cast<off_t>(partLength)) == 0) return true;
    if (file.valid()) error = errno;
    if (attempt < tries) std::this_thread::sleep_for(timings.fileExtendRetryStep * attempt);
  }
  platformError(DLEErrorHandler::fileErrorCode(error, path, partLength), path);
  int ignored = 0;
  folder->removeFile(partialFileName(), ignored);
  dleLogger::getCurrentLogger()->error("", "failed to extend the file size of %s upto %llu.", path.c_str(),
                                       static_cast<unsigned long long>(partLength));
  return false;
}

bool DownloadGlobalData::openPartialFile() {
  int error = 0;
  platform::UniqueFd file = folder->openFile(partialFileName(), false, error);
  if (file.valid() && partialFile.adopt(std::move(file), partialFilePath())) return true;
  InternalErrorPacket packet;
  packet.type = INTERNAL_ERROR_FILE_SYSTEM;
  packet.code = DLEErrorHandler::fileErrorCode(error, partialFilePath(), 0);
  packet.message = partialFilePath();
  processErrorNow(packet);
  dleLogger::getCurrentLogger()->error("", "failed to init the file handle for the output file");
  return false;
}

void DownloadGlobalData::writeFreshStateFile() {
  auto logger = dleLogger::getCurrentLogger;
  if (!stateFile.createAndInitIn(folder, stateFileName())) {
    logger()->error("", "failed to create a file (%s) on local disk.", stateFilePath().c_str());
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
  const std::string lastModified = getRecordedHeader(kLastModifiedHeader);
  preferences.customHeaders.erase(kIfRangeHeader);
  if (!preferences.singleStreamInEffect) {
    // A weak tag cannot validate a range; the date then does.
    if (IsStrongEtag(etag)) {
      preferences.customHeaders[kIfRangeHeader] = etag;
    } else if (!lastModified.empty()) {
      preferences.customHeaders[kIfRangeHeader] = lastModified;
    }
  }
  preferences.constructCustomHTTPHeaders();
}

bool DownloadGlobalData::retrieveRemoteFileSize() {
  if (sizeRetrieved) return true;
  auto logger = dleLogger::getCurrentLogger;
  RemoteSizeProbe probe(&sessions, &preferences, timings);
  RemoteFileFacts facts;
  InternalErrorPacket failure;
  if (!probe.fetchSize(facts, failure)) {
    logger()->error("", "failed to retrieve the server file Size");
    processErrorNow(failure);
    return false;
  }
  setRecordedHeader(kEtagHeader, facts.etag);
  setRecordedHeader(kLastModifiedHeader, facts.lastModified);
  const std::string text = kEtagIntercept + facts.etag;
  callIntercepts(IDleIntercept::ETAG_READ, text.c_str(), text.size());
  sizeRetrieved = true;
  remoteSize = facts.size;
  probe.probeRanges(facts);
  if (facts.size != 0) {
    preferences.singleStreamInEffect = !facts.rangesAccepted;
    logger()->info("Inside retrieveRemoteFileSize. checkByteRangeAcceptanceByServer is completed . Setting "
                   "isSingleStreamFileDownload preference to %d",
                   preferences.singleStreamInEffect ? 1 : 0);
  } else {
    logger()->info("Zero file size obtained from server. Changing to single stream");
    preferences.singleStreamInEffect = true;
  }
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
  if (preferences.singleStreamInEffect) {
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

ResumeRunFacts DownloadGlobalData::runFacts() {
  ResumeRunFacts run;
  run.remoteSize = remoteSize;
  run.segmentSize = preferences.segmentSize;
  run.partStart = partStart;
  run.partLength = partLength;
  run.etag = getRecordedHeader(kEtagHeader);
  run.lastModified = getRecordedHeader(kLastModifiedHeader);
  run.serverPath = preferences.serverFullPath;
  return run;
}

void DownloadGlobalData::createMAMDHeadersMap(MAMDFileManager::HeaderMap& headers) { headers = MakeStateHeaders(runFacts()); }

bool DownloadGlobalData::validateMAMDHeaders(const MAMDFileManager::HeaderMap& stored) {
  return StateHeadersMatch(stored, runFacts());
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

bool DownloadGlobalData::createAndAddDownloadingJob(SegmentHandle&& segment, int32_t index, uint64_t bytesDone,
                                                    bool atFront) {
  if (!segment || !jobFactory) {
    dleLogger::getCurrentLogger()->error("", "JobPoolContainer::createAndAddDownloadingJob : invalid param");
    return false;
  }
  std::unique_ptr<BaseJob> job = jobFactory->makeDownloadJob(this, std::move(segment), index, bytesDone);
  const bool queued =
      job && (atFront ? enqueueJobAtFront(std::move(job), DOWNLOAD_JOB) : enqueueJob(std::move(job), DOWNLOAD_JOB));
  if (!queued) {
    dleLogger::getCurrentLogger()->error("", "DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
  }
  return queued;
}

bool DownloadGlobalData::createAndAddSerializationJob(WriterPiece&& piece) {
  if (piece.segment() == nullptr || !jobFactory) {
    dleLogger::getCurrentLogger()->error("", "JobPoolContainer::createAndAddSerializationJob : invalid param");
    return false;
  }
  const uint64_t length = piece.length;
  DataSegment* segment = piece.segment();
  const bool borrowed = !piece.lastPiece();
  const uint64_t buffer = borrowed ? 0 : segment->getBufferSize();
  piece.bufferBytes = buffer;
  // Counted before the writer can see the piece: it takes the counts down once the piece is written.
  bytesAwaitingWriter.fetch_add(length);
  buffersWithWriter.fetch_add(buffer);
  if (borrowed) segment->bytesWithWriter.fetch_add(length);
  std::unique_ptr<BaseJob> job = jobFactory->makeSerializationJob(this, std::move(piece));
  if (!job || !enqueueJob(std::move(job), FILE_SERIALIZER_JOB)) {
    bytesAwaitingWriter.fetch_sub(length);
    buffersWithWriter.fetch_sub(buffer);
    if (borrowed) segment->bytesWithWriter.fetch_sub(length);
    tellWriterWaiters();
    dleLogger::getCurrentLogger()->error("", "DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
    return false;
  }
  return true;
}

uint64_t DownloadGlobalData::jobWindow() const {
  return std::max<uint64_t>(kMinJobWindow, kJobWindowPerThread * preferences.threadCount);
}

void DownloadGlobalData::setSegmentLayout(SegmentLayout given) {
  std::lock_guard<std::mutex> guard(layoutMutex);
  layout = std::move(given);
}

uint64_t DownloadGlobalData::segmentsNotQueued() {
  std::lock_guard<std::mutex> guard(layoutMutex);
  return layout.remaining();
}

void DownloadGlobalData::refill(int32_t type) {
  if (type == DOWNLOAD_JOB) queueNextDownloadJobs();
}

bool DownloadGlobalData::queueNextDownloadJobs() {
  std::lock_guard<std::mutex> guard(layoutMutex);
  const uint64_t size = preferences.segmentSize;
  const uint64_t full = size == 0 ? 0 : partLength / size;
  while (!layout.empty() && getJobsCount(DOWNLOAD_JOB) < jobWindow()) {
    const SegmentLayout::Plan plan = *layout.next();
    const uint64_t length = plan.index < full ? size : partLength - full * size;
    SegmentHandle segment = segmentPool.takeSegment(plan.index);
    if (!segment) {
      dleLogger::getCurrentLogger()->error("", "failed to create a new segment");
      layout.putBack(plan);
      return false;
    }
    segment->init(partStart + plan.index * size, length, plan.index);
    uint64_t done = plan.bytesDone;
    if (done > 0) {
      // The bytes a partial segment already has on disk; when they cannot be read the segment starts over.
      segment->received += done;
      if (!segmentPool.allocateBuffer(*segment.get(), length) ||
          !partialFile.readSegment(plan.index * size, segment->getBuffer(), done)) {
        dleLogger::getCurrentLogger()->warn("", "the bytes of segment %d on disk cannot be read; fetching it whole",
                                            static_cast<int>(plan.index));
        segment->resetSegmentInfo();
        done = 0;
      }
    }
    if (!createAndAddDownloadingJob(std::move(segment), static_cast<int32_t>(plan.index), done, false)) {
      layout.putBack(SegmentLayout::Plan{plan.index, plan.bytesDone});
      return false;
    }
  }
  return true;
}

void DownloadGlobalData::awaitWriter(const std::function<bool()>& done, std::chrono::milliseconds atMost) {
  std::unique_lock<std::mutex> wait(writerMutex);
  const uint64_t seen = writerSignals;
  // The writer changes its counts before it signals under this mutex, so a change after `done` was looked at
  // comes with a signal.
  writerSignal.wait_for(wait, atMost, [&] { return writerSignals != seen || done(); });
}

void DownloadGlobalData::tellWriterWaiters() {
  {
    std::lock_guard<std::mutex> guard(writerMutex);
    ++writerSignals;
  }
  writerSignal.notify_all();
}

bool DownloadGlobalData::writerWrote(uint64_t length) {
  const uint64_t before = bytesAwaitingWriter.fetch_sub(length);
  return before > timings.writerBacklogBytes && before - length <= timings.writerBacklogBytes;
}

uint64_t DownloadGlobalData::heldBuffersLimit() const {
  return timings.writerHeldBuffers * std::max<uint64_t>(preferences.segmentSize, 1);
}

bool DownloadGlobalData::roomForBuffer(uint64_t held) const { return held == 0 || held < heldBuffersLimit(); }

bool DownloadGlobalData::writerGaveBack(uint64_t bytes) {
  if (bytes == 0) return false;
  const uint64_t before = buffersWithWriter.fetch_sub(bytes);
  return !roomForBuffer(before) && roomForBuffer(before - bytes);
}

void DownloadGlobalData::finishSegment() {
  const int64_t left = segmentsToFinish.fetch_sub(1) - 1;
  if (left <= 1) tellWriterWaiters();
  if (left != 0) return;
  { std::lock_guard<std::mutex> guard(finishMutex); }
  finishSignal.notify_all();
}

void DownloadGlobalData::awaitNoSegmentLeft(std::chrono::milliseconds atMost) {
  std::unique_lock<std::mutex> wait(finishMutex);
  finishSignal.wait_for(wait, atMost, [this] { return segmentsToFinish.load() <= 0; });
}

bool DownloadGlobalData::waitForWriter(const std::function<bool()>& keepWaiting) {
  auto caughtUp = [this] { return bytesAwaitingWriter.load() <= timings.writerBacklogBytes; };
  while (!caughtUp()) {
    if (!keepWaiting()) return false;
    awaitWriter(caughtUp, timings.readSleep);
  }
  return true;
}

bool DownloadGlobalData::waitForWriterBuffers(const std::function<bool()>& keepWaiting) {
  auto room = [this] { return roomForBuffer(buffersWithWriter.load()); };
  while (!room()) {
    if (!keepWaiting()) return false;
    awaitWriter(room, timings.readSleep);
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

void DownloadGlobalData::noteBytesReceived(int32_t index, uint64_t bytes) {
  if (bytes == 0) return;
  DownloadThreadActivity* record = activityOf(index);
  const uint64_t since = record->bytesSinceActivity.fetch_add(bytes) + bytes;
  if (since < timings.liveConnectionBytes) return;
  record->bytesSinceActivity.store(0);
  record->lastActivityTime.store(DleMonotonicMillis());
}

void DownloadGlobalData::setDownloadThreadActivity(int32_t index) {
  activityOf(index)->lastActivityTime.store(DleMonotonicMillis());
}

void DownloadGlobalData::setDownloadThreadStartTime(int32_t index) {
  DownloadThreadActivity* record = activityOf(index);
  record->startTime.store(DleMonotonicMillis());
  record->lastActivityTime.store(0);
  record->bytesSinceActivity.store(0);
  record->bytesDelivered.store(0);
  record->active.store(true);
}

void DownloadGlobalData::setDownloadThreadEndTime(int32_t index) {
  DownloadThreadActivity* record = activityOf(index);
  record->endTime.store(DleMonotonicMillis());
  record->bytesDelivered.store(0);
  record->active.store(false);
}

int64_t DownloadGlobalData::lastActivityOf(int32_t index) {
  DownloadThreadActivity* record = activityOf(index);
  const int64_t last = record->lastActivityTime.load();
  return last != 0 ? last : record->startTime.load();
}

void DownloadGlobalData::updateThreadDownloadWork(int32_t index, uint64_t bytes) {
  activityOf(index)->bytesDelivered.fetch_add(bytes);
  if (isSingleStream()) return;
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
  if (preferences.singleStreamInEffect) progressBytes.store(0);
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

bool DownloadGlobalData::allBytesOnDisk() const {
  if (!isSingleStream()) return progressBytes.load() == partLength;
  const uint64_t length = streamLength.load();
  return length != UINT64_MAX && streamBytesWritten.load() == length;
}

bool DownloadGlobalData::trimSingleStreamFile() {
  const uint64_t length = streamLength.load();
  if (!isSingleStream() || length == UINT64_MAX || !partialFile.isOpen()) return true;
  if (partialFile.truncate(length)) return true;
  const ErrorStruct failure = partialFile.getLastError();
  platformError(failure.extendedErrorCode, partialFilePath());
  return false;
}

std::string DownloadGlobalData::placementSource() const {
  return progressState.load() == DLEDownloadState::kCompleted ? preferences.finalFileName
                                                              : preferences.partialFileName;
}

std::string DownloadGlobalData::placementDestination(const std::string& newName) const {
  return newName.empty() ? preferences.finalFileName : newName;
}

bool DownloadGlobalData::renameTemporaryDownloadedFile(const std::string& newName) {
  const std::string destination = placementDestination(newName);
  ErrorStruct error;
  if (dlePlacement::DestinationTaken(*folder, destination, "rename", error)) {
    setLastError(error);
    return false;
  }
  if (preferences.tailSegmentsFirst) return true;
  if (!folder->stillAtPath()) {
    // The folder was moved or replaced during the run: the file is not put where the path now leads.
    dleLogger::getCurrentLogger()->error("", "the target folder %s is no longer at its path", folder->path().c_str());
    platformError(platform::kFileErrorBadPath, finalFilePath());
    return false;
  }
  if (dlePlacement::RenameInFolder(*folder, placementSource(), destination, error)) return true;
  setLastError(error);
  return false;
}

bool DownloadGlobalData::unzipTemporaryDownloadedFile(const std::string& newName,
                                                      const std::vector<dleContentCoding::Coding>& codings) {
  const std::string destination = placementDestination(newName);
  if (!folder->stillAtPath()) {
    dleLogger::getCurrentLogger()->error("", "the target folder %s is no longer at its path", folder->path().c_str());
    platformError(platform::kFileErrorBadPath, finalFilePath());
    return false;
  }
  ErrorStruct error;
  if (dlePlacement::DecodeInFolder(*folder, placementSource(), destination, codings, error)) return true;
  setLastError(error);
  return false;
}

bool DownloadGlobalData::deleteStateFile() {
  const bool closed = stateFile.deleteMAMDFile();
  int error = 0;
  return folder->removeFile(stateFileName(), error) && closed;
}

void DownloadGlobalData::cleanupFileDownload() {
  auto logger = dleLogger::getCurrentLogger;
  int error = 0;
  logger()->info("cleaning the output file");
  partialFile.closeFile();
  // Only what this download made goes; the folder too when this download made it and nothing else is left in it.
  if (createdFile && !folder->removeFile(partialFileName(), error)) {
    logger()->error("", "failed to delete the output file - %s", partialFilePath().c_str());
  }
  if (!deleteStateFile()) logger()->warn("", "[WARN] failed to delete the mamd file");
  if (createdDirectory && !folder->removeIfEmpty()) {
    logger()->error("", "failed to clean up the created output directory - %s", preferences.targetFolder.c_str());
  }
}

bool DownloadGlobalData::closeDownloadGlobalData() {
  partialFile.closeFile();
  clearAllQueues();
  setSegmentLayout(SegmentLayout());
  bytesAwaitingWriter.store(0);
  buffersWithWriter.store(0);
  segmentPool.freeAllAvailableSegment();
  initialised = false;
  return true;
}

void DownloadGlobalData::syncFiles() {
  if (partialFile.isOpen()) partialFile.syncData();
  stateFile.syncData();
}

bool DownloadGlobalData::fetchValidatorsFromServer(RemoteValidators& now) {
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
  communicator.getResponseHeader(kEtagHeader, now.etag);
  communicator.getResponseHeader(kLastModifiedHeader, now.lastModified);
  return true;
}

bool DownloadGlobalData::fetchETAGValueFromServer(std::string& etag) {
  RemoteValidators now;
  if (!fetchValidatorsFromServer(now)) return false;
  etag = now.etag;
  return true;
}

RemoteValidators DownloadGlobalData::recordedValidators() {
  return RemoteValidators{getRecordedHeader(kEtagHeader), getRecordedHeader(kLastModifiedHeader)};
}

bool DownloadGlobalData::validatorsDiffer(const RemoteValidators& now) {
  const RemoteValidators recorded = recordedValidators();
  if (now.etag != recorded.etag) return true;
  return !recorded.lastModified.empty() && now.lastModified != recorded.lastModified;
}

bool DownloadGlobalData::hasFileChangedOnServer() {
  RemoteValidators now;
  // An answer that is no 2xx says nothing about the file: its data stays.
  if (!fetchValidatorsFromServer(now)) return false;
  return validatorsDiffer(now);
}
