/*
 * Prepares one download, keeps its queues fed and finishes it. initialize must succeed first;
 * initializeFileDownload then settles single stream or ranges, fixes the part, picks resume or
 * fresh start and zeroes the run's counters. After that, download jobs are made from the plan
 * whenever the queue asks for more, and the pieces they fetch come back to be queued for the
 * writer. The run ends with the partial file renamed or decoded, or cleaned up. Failures are
 * mostly put in the shared error state, while the caller gets just false.
 */
#include "download_engine/download_global_data.h"

#include <algorithm>

#include "download_engine/dle_logger.h"
#include "download_engine/download_placement.h"
#include "download_engine/remote_size_probe.h"
#include "platform/file_error_codes.h"

namespace {

constexpr char kEtagIntercept[] = "The value of ETAG for the file is ";

}  // namespace

// Members are built in the order the class declares them, so timings and preferences exist before
// the concerns that are handed them. Keep that order when moving declarations.
DownloadGlobalData::DownloadGlobalData()
    : timings(CurrentDleTimings()),
      errors(timings),
      files(timings, preferences, errors),
      threads(timings),
      writer(timings, preferences) {}

DownloadGlobalData::~DownloadGlobalData() {
  files.file().closeFile();
  // The queued jobs hold segments of the pool: they go first.
  clearAllQueues();
  segmentPool.freeAllAvailableSegment();
}

bool DownloadGlobalData::initialize(const DLEInputStruct& request) {
  // Read again, so that timings changed since construction take effect; the error state is handed
  // the new set explicitly.
  timings = CurrentDleTimings();
  errors.useTimings(timings);
  if (!preferences.init(&request)) {
    setPELKErrorState(ERROR_INVALID_CONFIGURATION, "Input parameter structure contains invalid values as preference",
                      0, true);
    dleLogger::getCurrentLogger()->error("", "failed to init the pref of PELK");
    return false;
  }
  ErrorStruct error;
  // The sessions are set up from the preferences, so those must have been filled and accepted
  // first.
  if (!sessions.init(&preferences, error)) {
    setLastError(error);
    dleLogger::getCurrentLogger()->error("", "failed to init the http session");
    return false;
  }
  initialised = true;
  return true;
}

void DownloadGlobalData::setPELKErrorState(int32_t type, const std::string& message, int64_t code, bool resumable) {
  errors.setPELKErrorState(type, message, code, resumable);
}

// The order of steps matters: mode and remote size come first, because the If-Range header, the
// part check and the resume check all build on them. The folder must be open before the state file
// can be looked for in it.
bool DownloadGlobalData::initializeFileDownload() {
  auto logger = dleLogger::getCurrentLogger;
  if (!initialised) {
    logger()->error("", "DownloadGlobalData::initializeFileDownload : not initialized");
    return false;
  }
  singleStreamAskedByClient = preferences.singleStream;
  if (singleStreamAskedByClient) {
    // No probe is made for a stream the client asked for, so the size stays 0 and the validators
    // are emptied; otherwise those of an earlier preparation would pass for this run's.
    remoteSize = 0;
    preferences.singleStreamInEffect = true;
    headers.set(kEtagHeader, "");
    headers.set(kLastModifiedHeader, "");
    // Compression is offered on this path alone: a job fetching a range refuses an answer with a
    // content coding.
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
  // This only logs; 0 and 60 pass without a message.
  if (preferences.maxRetryAfterSeconds != 0 && preferences.maxRetryAfterSeconds != 60) {
    logger()->info("Preference: Client has set the preference for Max Retrial Value for Retry-After header handling. "
                   "Val = %lu",
                   static_cast<unsigned long>(preferences.maxRetryAfterSeconds));
  }
  // Besides checking, this sets partStart and partLength, which the resume check and the fresh
  // partial file below depend on.
  if (!validateFilePartDownloadPreference()) return false;

  resume.close();  // an earlier run of this downloader may have left it open
  if (!files.openFolder()) return false;
  // The tests run left to right, so the files are examined only when the client allows a resume
  // and the run is ranged. A single stream restarts at byte 0 and has nothing to resume.
  const bool resumed = preferences.resumable && !preferences.singleStreamInEffect &&
                       resume.checksPass(files.folder(), files.stateFileName(), files.partialFileName(), runFacts());
  preferences.startedAfresh = !resumed;
  if (!resumed) {
    // No state file of an earlier run may outlive this fresh start (a resume would take its counts as done).
    int ignored = 0;
    files.folder()->removeFile(files.stateFileName(), ignored);
    // A failed preparation leaves nothing it made.
    if (!files.prepareFresh(partLength)) return files.abandon();
  }
  if (!files.open()) return files.abandon();
  // Written only once the partial file is open, so that a failed preparation leaves no new state
  // file behind.
  if (!resumed && preferences.resumable && !preferences.singleStreamInEffect) writeFreshStateFile();

  progressBytes.store(0);
  progressState.store(DLEDownloadState::kIdle);
  bytesReceivedInRun.store(0);
  bodiesInProgress.store(0);
  writer.bytesAwaitingWriter.store(0);
  writer.buffersWithWriter.store(0);
  writer.segmentsToFinish.store(0);
  streamBytesWritten.store(0);
  // The largest value stands for "no response completed yet"; 0 would not do, since it is the true
  // length of an empty stream.
  streamLength.store(UINT64_MAX);
  errors.resetForRun();
  return true;
}

void DownloadGlobalData::writeFreshStateFile() {
  resume.writeFresh(files.folder(), files.stateFileName(), files.stateFilePath(), runFacts());
}

void DownloadGlobalData::applyIfRange() {
  // Erased first, so that a value from an earlier preparation is not sent when this run is a
  // single stream or has no validator to offer. With If-Range, a server whose file has changed
  // answers 200 with the whole file, and the segment's job refuses that because it is not a 206.
  preferences.customHeaders.erase(kIfRangeHeader);
  if (!preferences.singleStreamInEffect) {
    const std::string value = headers.ifRangeValue();
    if (!value.empty()) preferences.customHeaders[kIfRangeHeader] = value;
  }
  preferences.constructCustomHTTPHeaders();
}

bool DownloadGlobalData::retrieveRemoteFileSize() {
  // The probe succeeds once per object; later preparations keep the size and validators recorded
  // then.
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
  headers.set(kEtagHeader, facts.etag);
  headers.set(kLastModifiedHeader, facts.lastModified);
  const std::string text = kEtagIntercept + facts.etag;
  callIntercepts(IDleIntercept::ETAG_READ, text.c_str(), text.size());
  sizeRetrieved = true;
  remoteSize = facts.size;
  // Must come before rangesAccepted is read below.
  probe.probeRanges(facts);
  // With size 0 there is no byte range to ask for, so the file is read as a stream, whose job then
  // expects no particular length.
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
  // Both zero means the whole file, even when its size is 0 or unknown; partLength is then 0.
  if (start == 0 && count == 0) {
    partStart = 0;
    partLength = size;
    return true;
  }
  if (preferences.singleStreamInEffect) {
    // A part that covers the whole file needs no range: start 0 and count 1000 pass for a size of
    // 1000. When the client asked for the stream the size is 0, so a nonzero count is refused.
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
  // A count of 0 means "to the end": size 1000 and start 200 give 800. The max keeps the unsigned
  // subtraction from wrapping: start 1200 gives 0, and the next test refuses it.
  if (count == 0) count = std::max(size, start) - start;
  // size > start is tested first so that size - start cannot wrap, and comparing with the
  // difference avoids an overflow in start + count. For size 1000 and start 200, a count of 800
  // passes and 801 fails.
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

// The same facts serve to write the state file and to check a stored one, so both sides describe a
// run alike. Call it only after the part has been validated, or partStart and partLength are those
// of an earlier run.
ResumeRunFacts DownloadGlobalData::runFacts() {
  ResumeRunFacts run;
  run.remoteSize = remoteSize;
  run.segmentSize = preferences.segmentSize;
  run.partStart = partStart;
  run.partLength = partLength;
  run.etag = headers.get(kEtagHeader);
  run.lastModified = headers.get(kLastModifiedHeader);
  run.serverPath = preferences.serverFullPath;
  return run;
}

void DownloadGlobalData::addDLEIntercept(int32_t type, IDleIntercept* object) {
  if (intercepts.add(type, object)) return;
  setPELKErrorState(ERROR_INVALID_CONFIGURATION, "target object is null", 0, true);
  dleLogger::getCurrentLogger()->error("", "DownloadGlobalData::addDLEIntercept : invalid param. intercept is null");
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
  // Length and segment are read now because the piece is moved into the job below.
  DataSegment* segment = piece.segment();
  // A borrowed piece leaves its segment with the downloader; the last piece carries the segment
  // along, so its whole buffer counts as held by the writer. A 1000-byte buffer sent as 400, 400
  // and 200 adds 400 twice to the segment's own count and 1000 once to buffersWithWriter.
  const bool borrowed = !piece.lastPiece();
  const uint64_t buffer = borrowed ? 0 : segment->getBufferSize();
  piece.bufferBytes = buffer;
  // Counted before the writer can see the piece: it takes the counts down once the piece is written.
  writer.bytesAwaitingWriter.fetch_add(length);
  writer.buffersWithWriter.fetch_add(buffer);
  if (borrowed) segment->bytesWithWriter.fetch_add(length);
  std::unique_ptr<BaseJob> job = jobFactory->makeSerializationJob(this, std::move(piece));
  if (!job || !enqueueJob(std::move(job), FILE_SERIALIZER_JOB)) {
    // Takes back exactly what was added, then wakes the waiters, since a thread may have begun to
    // wait on the raised counts.
    writer.bytesAwaitingWriter.fetch_sub(length);
    writer.buffersWithWriter.fetch_sub(buffer);
    if (borrowed) segment->bytesWithWriter.fetch_sub(length);
    writer.tellWriterWaiters();
    dleLogger::getCurrentLogger()->error("", "DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
    return false;
  }
  return true;
}

// Only download jobs come from the plan; writer jobs are queued as their pieces arrive.
void DownloadGlobalData::refill(int32_t type) {
  if (type == DOWNLOAD_JOB) queueNextDownloadJobs();
}

bool DownloadGlobalData::queueNextDownloadJobs() {
  const uint64_t size = preferences.segmentSize;
  // The number of full-size segments; a segment size of 0 must not reach the division.
  const uint64_t full = size == 0 ? 0 : partLength / size;
  return plan.feed(
      preferences.threadCount, [this] { return getJobsCount(DOWNLOAD_JOB); },
      [this, size, full](const SegmentLayout::Plan& next) { return queueSegment(next, size, full); });
}

bool DownloadGlobalData::queueSegment(const SegmentLayout::Plan& next, uint64_t size, uint64_t full) {
  // Only the segment after the full ones is shorter: a part of 1000 with size 300 has full = 3, so
  // indexes 0 to 2 get 300 and index 3 gets 100.
  const uint64_t length = next.index < full ? size : partLength - full * size;
  SegmentHandle segment = segmentPool.takeSegment(next.index);
  if (!segment) {
    dleLogger::getCurrentLogger()->error("", "failed to create a new segment");
    return false;
  }
  // The segment's start is an address in the remote file, while the partial file holds only the
  // part and is addressed without partStart. With partStart 5000, size 300 and index 2, the
  // request starts at 5600 and the disk offset is 600.
  segment->init(partStart + next.index * size, length, next.index);
  uint64_t done = next.bytesDone;
  if (done > 0) {
    // The bytes a partial segment already has on disk; when they cannot be read the segment starts over.
    segment->received += done;
    // The stored bytes are read back into a full-length buffer because the validating intercept is
    // shown the whole segment, not just the newly fetched rest.
    if (!segmentPool.allocateBuffer(*segment.get(), length) ||
        !files.file().readSegment(next.index * size, segment->getBuffer(), done)) {
      dleLogger::getCurrentLogger()->warn("", "the bytes of segment %d on disk cannot be read; fetching it whole",
                                          static_cast<int>(next.index));
      segment->resetSegmentInfo();
      done = 0;
    }
  }
  return createAndAddDownloadingJob(std::move(segment), static_cast<int32_t>(next.index), done, false);
}

void DownloadGlobalData::updateThreadDownloadWork(int32_t index, uint64_t bytes) {
  threads.addBytesDelivered(index, bytes);
  if (isSingleStream()) return;
  errors.endIntermittentRun();
}

void DownloadGlobalData::resetProgressIfSingleStream() {
  // Each stream attempt begins at byte 0, so bytes counted by the last one would count twice.
  if (preferences.singleStreamInEffect) progressBytes.store(0);
}

// The two atomics are loaded one after the other, so bytes and state may stem from slightly
// different moments.
DLEProgressStruct DownloadGlobalData::getProgress() const {
  DLEProgressStruct progress;
  progress.bytesDownloaded = progressBytes.load();
  progress.downloadState = progressState.load();
  return progress;
}

bool DownloadGlobalData::allBytesOnDisk() const {
  if (!isSingleStream()) return progressBytes.load() == partLength;
  const uint64_t length = streamLength.load();
  // The sentinel is ruled out first: until a response completes, no number of written bytes is
  // enough. An empty completed stream passes with 0 equal to 0.
  return length != UINT64_MAX && streamBytesWritten.load() == length;
}

bool DownloadGlobalData::trimSingleStreamFile() {
  const uint64_t length = streamLength.load();
  // Nothing to cut counts as success: a segmented run, a stream not completed, or a file already
  // closed.
  if (!isSingleStream() || length == UINT64_MAX || !files.file().isOpen()) return true;
  return files.trimTo(length);
}

std::string DownloadGlobalData::placementSource() const {
  // Once the state is kCompleted the file is looked for under its final name, so a later rename
  // starts from there.
  return progressState.load() == DLEDownloadState::kCompleted ? preferences.finalFileName
                                                              : preferences.partialFileName;
}

std::string DownloadGlobalData::placementDestination(const std::string& newName) const {
  return newName.empty() ? preferences.finalFileName : newName;
}

bool DownloadGlobalData::placedFolderStillThere() {
  if (files.folder()->stillAtPath()) return true;
  // The folder was moved or replaced during the run: the file is not put where the path now leads.
  dleLogger::getCurrentLogger()->error("", "the target folder %s is no longer at its path",
                                       files.folder()->path().c_str());
  errors.platformError(platform::kFileErrorBadPath, finalFilePath());
  return false;
}

bool DownloadGlobalData::renameTemporaryDownloadedFile(const std::string& newName) {
  const std::string destination = placementDestination(newName);
  ErrorStruct error;
  if (dlePlacement::DestinationTaken(*files.folder(), destination, "rename", error)) {
    setLastError(error);
    return false;
  }
  // In this mode the call succeeds without moving the file, though a taken destination has already
  // been reported above.
  if (preferences.tailSegmentsFirst) return true;
  if (!placedFolderStillThere()) return false;
  if (dlePlacement::RenameInFolder(*files.folder(), placementSource(), destination, error)) return true;
  setLastError(error);
  return false;
}

bool DownloadGlobalData::unzipTemporaryDownloadedFile(const std::string& newName,
                                                      const std::vector<dleContentCoding::Coding>& codings) {
  const std::string destination = placementDestination(newName);
  if (!placedFolderStillThere()) return false;
  ErrorStruct error;
  if (dlePlacement::DecodeInFolder(*files.folder(), placementSource(), destination, codings, error)) return true;
  setLastError(error);
  return false;
}

void DownloadGlobalData::cleanupFileDownload() {
  // The state file belongs to the resume state, so its removal is passed in as a callback.
  files.cleanUp([this] { return deleteStateFile(); });
}

bool DownloadGlobalData::closeDownloadGlobalData() {
  files.file().closeFile();
  // Queued jobs hold pool segments, so they are dropped before the pool is freed. They will never
  // take their backlog counts down, hence the stores of 0 below.
  clearAllQueues();
  plan.set(SegmentLayout());
  writer.bytesAwaitingWriter.store(0);
  writer.buffersWithWriter.store(0);
  segmentPool.freeAllAvailableSegment();
  initialised = false;
  return true;
}

void DownloadGlobalData::syncFiles() {
  // The data is flushed before the state file; the other way round, a crash between the two could
  // leave a state naming bytes that never reached the disk.
  if (files.file().isOpen()) files.file().syncData();
  resume.sync();
}

bool DownloadGlobalData::fetchValidatorsFromServer(RemoteValidators& now) {
  RemoteSizeProbe probe(&sessions, &preferences, timings);
  InternalErrorPacket failure;
  // A separate HEAD address, when given, brings its own path.
  const std::string path = preferences.headUrl.empty() ? preferences.path : preferences.headPath;
  if (probe.fetchValidators(path, now, failure)) return true;
  processErrorNow(failure);
  return false;
}

bool DownloadGlobalData::fetchETAGValueFromServer(std::string& etag) {
  RemoteValidators now;
  if (!fetchValidatorsFromServer(now)) return false;
  etag = now.etag;
  return true;
}

bool DownloadGlobalData::hasFileChangedOnServer() {
  RemoteValidators now;
  // An answer that is no 2xx says nothing about the file: its data stays.
  if (!fetchValidatorsFromServer(now)) return false;
  return headers.validatorsDiffer(now);
}
