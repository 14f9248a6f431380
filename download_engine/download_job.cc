#include "download_engine/download_job.h"

#include <chrono>
#include <string>
#include <thread>

#include "download_engine/dle_logger.h"
#include "download_engine/download_global_data.h"
#include "download_engine/http_communicator.h"

namespace {

constexpr int64_t kHttpPartialContent = 206;
constexpr int64_t kHttpServiceUnavailable = 503;
constexpr int64_t kConnectionDroppedCode = -4;
constexpr int64_t kValidationCode = 417;
constexpr int64_t kSingleStreamStallCode = 60;
constexpr int64_t kCancelledCodes[] = {12007, 12029};
constexpr char kContentRangeHeader[] = "Content-Range";
constexpr char kWrongRange[] = "The server did not answer with the range asked for";
constexpr char kDropped[] = "Connection Dropped";
constexpr char kStall[] = "Either the server is not responding or the network bandwidth is too low. Try after some time.";

InternalErrorPacket Packet(int32_t type, int64_t code, const std::string& message, int64_t segmentIndex = 0) {
  InternalErrorPacket packet;
  packet.type = type;
  packet.code = code;
  packet.message = message;
  packet.segmentIndex = segmentIndex;
  return packet;
}

// Counts this downloader among those receiving a body while it is alive and marked.
class BodyMark {
 public:
  explicit BodyMark(std::atomic<int32_t>& count) : count(count) {}
  ~BodyMark() { clear(); }
  void set() {
    if (!marked) count.fetch_add(1);
    marked = true;
  }
  void clear() {
    if (marked) count.fetch_sub(1);
    marked = false;
  }

 private:
  std::atomic<int32_t>& count;
  bool marked = false;
};

}  // namespace

DownloadJob::DownloadJob(int32_t index) : BaseJob(index) {}

DownloadJob::~DownloadJob() = default;

bool DownloadJob::initialize(DownloadGlobalData* globalData, DataSegment* dataSegment, uint64_t done) {
  if (globalData == nullptr || dataSegment == nullptr) {
    dleLogger::getCurrentLogger()->error("", "DownloadJob::initialize : invalid parameters");
    return false;
  }
  data = globalData;
  segment = dataSegment;
  bytesDone = writeOffset = done;
  pending = 0;
  forceTerminated.store(false);
  communicator = std::make_unique<HttpCommunicator>(&data->getSessions(), &data->getPreferences());
  return true;
}

bool DownloadJob::isStopRequested() const {
  const int32_t current = state.load();
  return current == GETTING_STOPPED || current == STOPPED;
}

void DownloadJob::wakeCommunicator() {
  if (communicator) communicator->wakeBlockedRead();
}

bool DownloadJob::pauseJob() {
  const bool result = BaseJob::pauseJob();
  wakeCommunicator();
  return result;
}

bool DownloadJob::terminateJob() {
  const bool result = BaseJob::terminateJob();
  wakeCommunicator();
  return result;
}

bool DownloadJob::forceTerminateJob() {
  const int32_t current = state.load();
  if (current == STOPPED || current == COMPLETED) {
    state.store(STOPPED);
    return true;
  }
  dleLogger::getCurrentLogger()->info("forcing to terminate the download job (%d)", jobIndex);
  // Marked before the transfer is cancelled: the downloader may see the cancelled read at once, and must find
  // the termination then (a state stored afterwards would also stay on the job once it is back in the queue).
  state.store(GETTING_STOPPED);
  forceTerminated.store(true);
  if (communicator) communicator->cancelCurrentDownload();
  return true;
}

bool DownloadJob::reset() {
  bytesDone = pending = writeOffset = 0;
  if (segment != nullptr) segment->resetSegmentInfo();
  forceTerminated.store(false);
  return true;
}

uint64_t DownloadJob::readRoom(uint64_t left) const {
  const DLEPreference& preferences = data->getPreferences();
  // Chunked reads ask for at most the chunk size.
  if (preferences.VelquinDownload && preferences.chunkSize > 0 && left > preferences.chunkSize) {
    return preferences.chunkSize;
  }
  return left;
}

void DownloadJob::addCommunicatorError() { data->addErrorPacket(communicator->getCurrentErrorPacket()); }

bool DownloadJob::handOver(uint64_t length, bool lastPiece) {
  const uint64_t position = segment->getStart() - data->getPartStart() + writeOffset;
  return data->createAndAddSerializationJob(segment, static_cast<int32_t>(segment->getIndex()), writeOffset, length,
                                            position, lastPiece);
}

int32_t DownloadJob::execute(int32_t runningOn) {
  auto logger = dleLogger::getCurrentLogger;
  if (!markRunning(runningOn)) {
    const bool stop = state.load() == GETTING_STOPPED;
    state.store(STOPPED);
    return stop ? kCancelled : kPaused;
  }
  forceTerminated.store(false);
  communicator->init(&data->getSessions(), &data->getPreferences());

  if (segment != nullptr && segment->getSize() > 0 && bytesDone >= segment->getSize()) {
    logger()->info("segment (%d)is already downloaded. marking it complete", jobIndex);
    state.store(STOPPED);
    writeOffset = 0;
    if (handOver(segment->getSize(), true)) return kDone;
    logger()->error("", "failed to create a serialization job");
    bytesDone = 0;
    segment->resetSegmentInfo();
    communicator->cancelCurrentDownload();
    return kRetry;
  }

  data->setDownloadThreadStartTime(runningOn);
  const Outcome outcome = (segment != nullptr && segment->getSize() > 0 && !data->isSingleStream()) ? downloadAllPendingBytesForOneSegment()
                                                                               : downloadAllPendingBytesForWholeFile();
  data->setDownloadThreadEndTime(runningOn);

  if (outcome == Outcome::kCompleted) {
    state.store(COMPLETED);
    return kDone;
  }
  if (outcome == Outcome::kParked) {
    state.store(PAUSED_STATE);
    communicator->cancelCurrentDownload();
    return kPaused;
  }
  const int32_t current = forceTerminated.load() ? GETTING_STOPPED : state.load();
  if (current == PAUSE_REQUESTED) {
    logger()->info("the download job (%d) is PAUSED", jobIndex);
    state.store(STOPPED);
    communicator->cancelCurrentDownload();
    return kPaused;
  }
  if (current == GETTING_STOPPED) {
    state.store(STOPPED);
    logger()->info("the download job (%d) is cancelled", jobIndex);
    communicator->cancelCurrentDownload();
    return kCancelled;
  }
  state.store(STOPPED);
  const InternalErrorPacket error = communicator->getCurrentErrorPacket();
  bool quiet = false;
  for (int64_t code : kCancelledCodes) quiet = quiet || error.code == code;
  if (quiet) {
    logger()->info("the download job (%d) failed to execute. The job state is STOPPED_STATE ", jobIndex);
  } else {
    logger()->error("", "the download job (%d) failed to execute. The job state is STOPPED_STATE ", jobIndex);
  }
  if (outcome == Outcome::kFailed && DLEErrorHandler::IsErrorCategoryFatal(error.type)) {
    state.store(ERROR_STATE);
    logger()->error("", "the download job (%d) failed to execute. The job state is ERROR_STATE ", jobIndex);
  }
  if (outcome == Outcome::kFailed && error.type == INTERNAL_ERROR_BACKOFF) {
    state.store(PAUSED_STATE);
    logger()->info("the download job (%d) failed to execute. The job state is PAUSED_STATE ", jobIndex);
    communicator->cancelCurrentDownload();
    return kPaused;
  }
  communicator->cancelCurrentDownload();
  return kRetry;
}

void DownloadJob::finishResponse() {
  // Every byte of the segment is in; the end of the response usually follows at once, and reading it keeps the
  // connection for the thread's next request. A server that sends more than asked loses the connection.
  for (int reads = 0; reads < kEndReads; ++reads) {
    unsigned char scratch[1];
    uint64_t extra = 0;
    const int32_t result = communicator->downloadRemainingData(scratch, extra, false, sizeof(scratch));
    if (result == kReadComplete && extra == 0) return;
    if (result != HTTP_MORE_DATA_AVAILABLE || extra > 0) break;
  }
  communicator->cancelCurrentDownload();
}

bool DownloadJob::rangedAnswerIsRight() {
  if (rangeChecked) return true;
  const uint64_t asked = segment->getStart() + bytesDone;
  std::string contentRange;
  communicator->getResponseHeader(kContentRangeHeader, contentRange);
  const std::string expected =
      "bytes " + std::to_string(asked) + "-" + std::to_string(segment->getEnd()) + "/";
  const std::string total = contentRange.size() > expected.size() ? contentRange.substr(expected.size()) : "";
  const bool right = communicator->lastStatusCode() == kHttpPartialContent && contentRange.rfind(expected, 0) == 0 &&
                     (total == std::to_string(data->getRemoteSize()) || total == "*");
  if (!right) {
    dleLogger::getCurrentLogger()->error("", "download job (%d): status %d with Content-Range \"%s\" for bytes %llu-%llu",
                                         jobIndex, static_cast<int>(communicator->lastStatusCode()),
                                         contentRange.c_str(), static_cast<unsigned long long>(asked),
                                         static_cast<unsigned long long>(segment->getEnd()));
    data->addErrorPacket(Packet(INTERNAL_ERROR_HTTP_UNPARSABLE, communicator->lastStatusCode(), kWrongRange));
    return false;
  }
  rangeChecked = true;
  return true;
}

DownloadJob::Outcome DownloadJob::downloadAllPendingBytesForOneSegment() {
  auto logger = dleLogger::getCurrentLogger;
  const DleTimings& timings = data->getTimings();
  DLEPreference& preferences = data->getPreferences();
  rangeChecked = false;
  BodyMark body(data->bodiesInProgress);
  if (!communicator->initHttpDownload(segment->getStart() + bytesDone, segment->getEnd())) {
    if (!forceTerminated.load()) addCommunicatorError();
    logger()->error("", "downloadAllPendingBytesForOneSegment: failed to init the http downloader for job(%d)",
                    jobIndex);
    return Outcome::kFailed;
  }
  if (!segment->allocateSegmentBuffer(segment->getSize())) return Outcome::kFailed;
  if (isStopRequested()) return Outcome::kStopped;
  const uint64_t size = segment->getSize();
  for (;;) {
    const int32_t current = state.load();
    if (current != RUNNING && current < RUNNING) break;
    if (!preferences.VelquinDownload) std::this_thread::sleep_for(timings.readSleep);
    if (!data->waitForWriter([this] { return state.load() == RUNNING && !forceTerminated.load(); })) continue;
    const uint64_t room = readRoom(size - bytesDone);
    uint64_t received = 0;
    const int32_t result = communicator->downloadRemainingData(segment->getBuffer() + bytesDone, received, false, room);
    if (received > 0 || result == kReadComplete) {
      if (!rangedAnswerIsRight()) return Outcome::kFailed;
      body.set();
    }
    if (received > 0) {
      data->setDownloadThreadActivity(threadIndex.load());
      data->bytesReceivedInRun.fetch_add(received);
    }
    if (result == kReadFailed || result == kReadNotInitialised) {
      if (forceTerminated.load() || state.load() == PAUSE_REQUESTED || isStopRequested()) return Outcome::kStopped;
      const InternalErrorPacket error = communicator->getCurrentErrorPacket();
      body.clear();
      // The server's connection limit: another downloader holds a connection and receives its body.
      if (error.type == INTERNAL_ERROR_HTTP_INTERMITTENT && error.code == kHttpServiceUnavailable &&
          data->bodiesInProgress.load() > 0) {
        logger()->info("download job (%d): the server refused a further connection; thread %d leaves the active set",
                       jobIndex, threadIndex.load());
        data->requestPark(threadIndex.load());
        return Outcome::kParked;
      }
      logger()->error("", "error in downloading by job (%d)", jobIndex);
      data->addErrorPacket(error);
      return Outcome::kFailed;
    }
    bytesDone += received;
    pending += received;
    const bool full = bytesDone >= size;
    if (result == HTTP_MORE_DATA_AVAILABLE && !full) {
      if (!preferences.VelquinDownload && pending >= kHandOverBytes) {
        if (!handOver(pending, false)) {
          logger()->error("", "failed to create a partial serialization job for download job(%d)", jobIndex);
          return Outcome::kFailed;
        }
        data->updateThreadDownloadWork(threadIndex.load(), pending);
        writeOffset += pending;
        pending = 0;
      }
      if (isStopRequested()) return Outcome::kStopped;
      continue;
    }
    if (!full) {
      // The body ended before the segment did.
      logger()->error("", "download job (%d): the body ended after %llu of %llu bytes", jobIndex,
                      static_cast<unsigned long long>(bytesDone), static_cast<unsigned long long>(size));
      data->addErrorPacket(Packet(INTERNAL_ERROR_CONNECTION, kConnectionDroppedCode, kDropped));
      return Outcome::kFailed;
    }
    if (result == HTTP_MORE_DATA_AVAILABLE) finishResponse();
    DLESegmentRecord record{size, segment->getIndex(), segment->getBuffer()};
    if (data->callIntercepts(IDleIntercept::SEGMENT_RECEIVED, &record, sizeof(record)) != 0) {
      data->addErrorPacket(
          Packet(INTERNAL_ERROR_SEGMENT_VALIDATION, kValidationCode, "", static_cast<int64_t>(segment->getIndex())));
      logger()->error("", "download job: failed to validate the segment (%d)", jobIndex);
      segment->resetSegmentInfo();
      return Outcome::kFailed;
    }
    const uint64_t handed = pending;
    bool queued = false;
    if (preferences.VelquinDownload) {
      writeOffset = 0;
      queued = handOver(size, true);
    } else {
      queued = handOver(pending, true);
    }
    if (!queued) {
      logger()->error("", "failed to create the last chunk serialization job for download job(%d)", jobIndex);
      return Outcome::kFailed;
    }
    segment = nullptr;  // from here the writer owns the segment
    data->updateThreadDownloadWork(threadIndex.load(), handed);
    pending = 0;
    return Outcome::kCompleted;
  }
  return Outcome::kStopped;
}

DownloadJob::Outcome DownloadJob::downloadAllPendingBytesForWholeFile() {
  auto logger = dleLogger::getCurrentLogger;
  const DleTimings& timings = data->getTimings();
  DLEPreference& preferences = data->getPreferences();
  DLESegmentMemoryPool& pool = data->getSegmentPool();
  logger()->trace("Inside downloadAllPendingBytesForWholeFile API");
  // A new attempt reuses the pool's slots: the pieces of an earlier attempt must be on disk first.
  while (data->segmentsToFinish.load() > 1) {
    if (isStopRequested() || state.load() == PAUSE_REQUESTED) return Outcome::kStopped;
    std::this_thread::sleep_for(timings.readSleep);
  }
  if (!communicator->initIndefiniteHttpDownload()) {
    addCommunicatorError();
    logger()->error("", "failed to init the http downloader for download job(%d)", jobIndex);
    return Outcome::kFailed;
  }
  data->setDownloadThreadActivity(threadIndex.load());
  const uint64_t pieceSize = preferences.segmentSize;
  uint64_t pieceIndex = 0;
  uint64_t position = 0;
  DataSegment* piece = nullptr;
  if (!pool.createAndGetSegmentFromPool(0, &piece)) {
    logger()->error("", "DownloadJob::getNewSegment : failed to create a new segment");
    return Outcome::kFailed;
  }
  piece->init(0, pieceSize, 0);
  if (!piece->allocateSegmentBuffer(pieceSize)) return Outcome::kFailed;
  segment = piece;
  bytesDone = pending = writeOffset = 0;
  auto lastData = std::chrono::steady_clock::now();

  auto validate = [&]() {
    DLESegmentRecord record{pending, piece->getIndex(), piece->getBuffer()};
    if (data->callIntercepts(IDleIntercept::SEGMENT_RECEIVED, &record, sizeof(record)) == 0) return true;
    data->addErrorPacket(
        Packet(INTERNAL_ERROR_SEGMENT_VALIDATION, kValidationCode, "", static_cast<int64_t>(piece->getIndex())));
    logger()->error("", "download job: failed to validate the segment (%d)", static_cast<int>(piece->getIndex()));
    return false;
  };
  for (;;) {
    const int32_t current = state.load();
    if (current != RUNNING && current < RUNNING) return Outcome::kStopped;
    if (!preferences.VelquinDownload) std::this_thread::sleep_for(timings.readSleep);
    if (!data->waitForWriter([this] { return state.load() == RUNNING && !forceTerminated.load(); })) continue;
    const uint64_t room = readRoom(pieceSize - pending);
    uint64_t received = 0;
    const int32_t result = communicator->downloadRemainingData(piece->getBuffer() + pending, received, false, room);
    data->setDownloadThreadActivity(threadIndex.load());
    if (received > 0) {
      lastData = std::chrono::steady_clock::now();
      data->bytesReceivedInRun.fetch_add(received);
    }
    if (result == kReadFailed || result == kReadNotInitialised) {
      if (forceTerminated.load() || state.load() == PAUSE_REQUESTED || isStopRequested()) return Outcome::kStopped;
      addCommunicatorError();
      logger()->error("", "fatal error in downloading by job (%d)", jobIndex);
      return Outcome::kFailed;
    }
    if (received == 0 && result == HTTP_MORE_DATA_AVAILABLE) {
      if (std::chrono::steady_clock::now() - lastData >= timings.singleStreamStall) {
        logger()->error("", "Inside downloadAllPendingBytesForWholeFile. Single stream call timed-out.");
        data->addErrorPacket(Packet(INTERNAL_ERROR_TIMEOUT, kSingleStreamStallCode, kStall));
        return Outcome::kFailed;
      }
      continue;
    }
    bytesDone += received;
    pending += received;
    if (result == HTTP_MORE_DATA_AVAILABLE) {
      if (pending < pieceSize) continue;
      if (!validate()) return Outcome::kFailed;
      writeOffset = 0;
      // Counted before the writer can see it: a writer done first would otherwise take the count to 0, and the
      // monitor would end the download as complete while the stream still runs.
      data->segmentsToFinish.fetch_add(1);
      if (!data->createAndAddSerializationJob(piece, static_cast<int32_t>(pieceIndex), 0, pending, position, true)) {
        data->segmentsToFinish.fetch_sub(1);
        logger()->error("", "failed to create a partial serialization job");
        return Outcome::kFailed;
      }
      segment = nullptr;  // the writer owns the piece now
      data->updateThreadDownloadWork(threadIndex.load(), pending);
      position += pending;
      pending = bytesDone = 0;
      ++pieceIndex;
      if (!pool.createNextSegmentInPool(pieceIndex, &piece)) {
        logger()->error("", "DownloadJob::getNewSegment : failed to create a new segment");
        return Outcome::kFailed;
      }
      piece->init(position, pieceSize, pieceIndex);
      if (!piece->allocateSegmentBuffer(pieceSize)) return Outcome::kFailed;
      segment = piece;
      continue;
    }
    // The response is complete.
    piece->init(position, pending, pieceIndex);
    if (!validate()) return Outcome::kFailed;
    std::string etag;
    std::string encoding;
    communicator->getResponseHeader(kEtagHeader, etag);
    communicator->getResponseHeader(kContentEncodingHeader, encoding);
    const uint64_t handed = pending;
    data->segmentsToFinish.fetch_add(1);
    if (!data->createAndAddSerializationJob(piece, static_cast<int32_t>(pieceIndex), 0, pending, position, true)) {
      data->segmentsToFinish.fetch_sub(1);
      logger()->error("", "failed to create the last chunk serialization job");
      return Outcome::kFailed;
    }
    segment = nullptr;
    data->updateThreadDownloadWork(threadIndex.load(), handed);
    pending = 0;
    if (!etag.empty()) {
      logger()->info("ETAG header found in the single stream download.");
      data->setRecordedHeader(kEtagHeader, etag);
    }
    if (!encoding.empty()) {
      logger()->info("Encoding found in the single stream download response header.");
      data->setRecordedHeader(kContentEncodingHeader, encoding);
    }
    // The initial single job's count.
    data->segmentsToFinish.fetch_sub(1);
    return Outcome::kCompleted;
  }
}
