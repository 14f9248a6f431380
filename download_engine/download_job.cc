#include "download_engine/download_job.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "download_engine/content_coding.h"
#include "download_engine/dle_logger.h"
#include "download_engine/dle_utilities.h"
#include "download_engine/download_global_data.h"
#include "download_engine/http_communicator.h"

namespace {

constexpr int64_t kHttpPartialContent = 206;
constexpr int64_t kHttpServiceUnavailable = 503;
constexpr int64_t kValidationCode = 417;
constexpr int64_t kSingleStreamStallCode = 60;
constexpr int64_t kCancelledCodes[] = {12007, 12029};
constexpr char kContentRangeHeader[] = "Content-Range";
constexpr char kContentLengthHeader[] = "Content-Length";
constexpr char kWrongRange[] = "The server did not answer with the range asked for";
constexpr char kEncodedRange[] = "The server answered the range with a content coding";
constexpr char kUnknownCoding[] = "The server sent the file with a content coding that cannot be decoded";
constexpr char kChangedFile[] = "The file changed on the server: the answer names other validators";
constexpr char kOverrun[] = "The server sent more than the range or size asked for";
constexpr char kDropped[] = "Connection Dropped";
constexpr char kStall[] = "Either the server is not responding or the network bandwidth is too low. Try after some time.";

// A decimal length with blanks around it allowed; nullopt when there is none or it is no number.
std::optional<uint64_t> LengthOf(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return std::nullopt;
  const size_t end = text.find_last_not_of(" \t");
  uint64_t value = 0;
  if (!dleUtilities::getInt64FromString(text.data() + start, end - start + 1, value)) return std::nullopt;
  return value;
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

// What differs between fetching one segment and reading a single stream: where the bytes go, what the response
// must bring, what its head must say and what is done with the bytes and at the end.
class DownloadJob::ReadPolicy {
 public:
  explicit ReadPolicy(DownloadJob& job) : job(job) {}
  virtual ~ReadPolicy() = default;

  // Where the next read goes and the most it may take there.
  virtual unsigned char* target() = 0;
  virtual uint64_t room() = 0;
  // The head is in and the first bytes (or the end) came: false, with a packet, when the answer is refused.
  virtual bool acceptAnswer() = 0;
  // `received` bytes arrived at target(); false when the job fails.
  virtual bool take(uint64_t received) = 0;
  // The response ended with every byte it had to bring.
  virtual Outcome complete() = 0;
  // The read failed (not a stop).
  virtual Outcome failed(const InternalErrorPacket& error) = 0;
  // A read that brought nothing: an outcome to end with, or none to go on reading.
  virtual std::optional<Outcome> quiet() { return std::nullopt; }

  // The bytes the whole response must bring, when known, and the bytes it brought so far.
  std::optional<uint64_t> expected;
  uint64_t got = 0;

 protected:
  DownloadJob& job;
};

class DownloadJob::SegmentPolicy : public ReadPolicy {
 public:
  explicit SegmentPolicy(DownloadJob& job)
      : ReadPolicy(job), body(job.data->bodiesInProgress), asked(job.segment->getStart() + job.bytesDone) {
    expected = job.segment->getSize() - job.bytesDone;
  }

  unsigned char* target() override { return job.segment->getBuffer() + job.bytesDone; }
  uint64_t room() override { return job.segment->getSize() - job.bytesDone; }

  bool acceptAnswer() override {
    HttpCommunicator& http = *job.communicator;
    const int32_t status = http.lastStatusCode();
    std::string contentRange;
    std::string contentLength;
    std::string encoding;
    http.getResponseHeader(kContentRangeHeader, contentRange);
    http.getResponseHeader(kContentLengthHeader, contentLength);
    http.getResponseHeader(kContentEncodingHeader, encoding);
    const uint64_t end = job.segment->getEnd();
    const std::string prefix = "bytes " + std::to_string(asked) + "-" + std::to_string(end) + "/";
    const std::string total = contentRange.size() > prefix.size() ? contentRange.substr(prefix.size()) : "";
    const std::optional<uint64_t> length = LengthOf(contentLength);
    const char* refusal = nullptr;
    if (status != kHttpPartialContent || contentRange.rfind(prefix, 0) != 0 ||
        (total != std::to_string(job.data->getRemoteSize()) && total != "*") ||
        (!contentLength.empty() && length != end - asked + 1)) {
      refusal = kWrongRange;
    } else if (!encoding.empty()) {
      refusal = kEncodedRange;  // the engine asks for no coding on ranges: coded bytes are not the file's
    } else if (namesOtherValidators(http)) {
      refusal = kChangedFile;  // as for a 200 answering If-Range: nothing of the other version is written
    }
    if (refusal != nullptr) {
      dleLogger::getCurrentLogger()->error(
          "", "download job (%d): status %d with Content-Range \"%s\" for bytes %llu-%llu: %s", job.jobIndex,
          static_cast<int>(status), contentRange.c_str(), static_cast<unsigned long long>(asked),
          static_cast<unsigned long long>(end), refusal);
      job.addPacket(INTERNAL_ERROR_HTTP_UNPARSABLE, status, refusal);
      return false;
    }
    // Pieces go to the writer before the end only when the length pins the body to the range.
    lengthPinned = length.has_value();
    body.set();
    return true;
  }

  bool take(uint64_t received) override {
    job.bytesDone += received;
    job.pending += received;
    const DLEPreference& preferences = job.data->getPreferences();
    if (!lengthPinned || preferences.VelquinDownload || job.pending < kHandOverBytes ||
        job.bytesDone >= job.segment->getSize()) {
      return true;
    }
    if (!job.handOver(job.pending, false)) {
      dleLogger::getCurrentLogger()->error("", "failed to create a partial serialization job for download job(%d)",
                                           job.jobIndex);
      return false;
    }
    job.data->updateThreadDownloadWork(job.threadIndex.load(), job.pending);
    job.writeOffset += job.pending;
    job.pending = 0;
    return true;
  }

  Outcome complete() override {
    auto logger = dleLogger::getCurrentLogger;
    DataSegment& segment = *job.segment.get();
    const uint64_t size = segment.getSize();
    DLESegmentRecord record{size, segment.getIndex(), segment.getBuffer()};
    if (job.data->callIntercepts(IDleIntercept::SEGMENT_RECEIVED, &record, sizeof(record)) != 0) {
      job.addPacket(INTERNAL_ERROR_SEGMENT_VALIDATION, kValidationCode, "", static_cast<int64_t>(segment.getIndex()));
      logger()->error("", "download job: failed to validate the segment (%d)", job.jobIndex);
      segment.resetSegmentInfo();
      return Outcome::kFailed;
    }
    const uint64_t handed = job.pending;
    bool queued = false;
    if (job.data->getPreferences().VelquinDownload) {
      job.writeOffset = 0;
      queued = job.handOver(size, true);
    } else {
      queued = job.handOver(job.pending, true);
    }
    if (!queued) {
      logger()->error("", "failed to create the last chunk serialization job for download job(%d)", job.jobIndex);
      return Outcome::kFailed;
    }
    job.data->updateThreadDownloadWork(job.threadIndex.load(), handed);
    job.pending = 0;
    return Outcome::kCompleted;
  }

  Outcome failed(const InternalErrorPacket& error) override {
    body.clear();
    // The server's connection limit: another downloader holds a connection and receives its body.
    if (error.type == INTERNAL_ERROR_HTTP_INTERMITTENT && error.code == kHttpServiceUnavailable &&
        job.data->bodiesInProgress.load() > 0) {
      dleLogger::getCurrentLogger()->info(
          "download job (%d): the server refused a further connection; thread %d leaves the active set", job.jobIndex,
          job.threadIndex.load());
      job.data->getThreadActivity().requestPark(job.threadIndex.load());
      return Outcome::kParked;
    }
    dleLogger::getCurrentLogger()->error("", "error in downloading by job (%d)", job.jobIndex);
    job.data->addErrorPacket(error);
    return Outcome::kFailed;
  }

 private:
  // An ETag or Last-Modified of the answer that differs from the recorded one (only what both name counts).
  bool namesOtherValidators(HttpCommunicator& http) {
    for (const char* name : {kEtagHeader, kLastModifiedHeader}) {
      std::string now;
      http.getResponseHeader(name, now);
      const std::string recorded = job.data->getRecordedHeaders().get(name);
      if (!now.empty() && !recorded.empty() && now != recorded) return true;
    }
    return false;
  }

  BodyMark body;
  const uint64_t asked;  // the first byte asked for
  bool lengthPinned = false;
};

class DownloadJob::StreamPolicy : public ReadPolicy {
 public:
  StreamPolicy(DownloadJob& job, SegmentHandle first, uint64_t pieceSize)
      : ReadPolicy(job), piece(std::move(first)), pieceSize(pieceSize) {
    // A size the server announced, unless the client asked for the stream (then none was asked for).
    const uint64_t announced = job.data->getRemoteSize();
    if (announced > 0 && !job.data->isSingleStreamAskedByClient()) expected = announced;
  }

  unsigned char* target() override { return piece->getBuffer() + job.pending; }
  uint64_t room() override { return pieceSize - job.pending; }

  bool acceptAnswer() override {
    std::string encoding;
    job.communicator->getResponseHeaderList(kContentEncodingHeader, encoding);
    // A coding the engine cannot undo would leave bytes that are not the file's: the download fails at once.
    std::string unknown;
    if (!dleContentCoding::ParseContentEncoding(encoding, &unknown)) {
      dleLogger::getCurrentLogger()->error("", "download job (%d): %s: %s", job.jobIndex, kUnknownCoding,
                                           unknown.c_str());
      job.addPacket(INTERNAL_ERROR_HTTP_NOT_RETRIED, job.communicator->lastStatusCode(), kUnknownCoding);
      return false;
    }
    // A coded body's length says nothing of the file's size.
    if (!encoding.empty()) expected.reset();
    return true;
  }

  bool take(uint64_t received) override {
    job.bytesDone += received;
    job.pending += received;
    if (job.pending < pieceSize) return true;
    if (!validate()) return false;
    if (!queuePiece()) {
      dleLogger::getCurrentLogger()->error("", "failed to create a partial serialization job");
      return false;
    }
    position += job.pending;
    job.pending = job.bytesDone = 0;
    ++pieceIndex;
    piece = job.data->getSegmentPool().takeNextSegment(pieceIndex);
    if (!piece) {
      dleLogger::getCurrentLogger()->error("", "DownloadJob::getNewSegment : failed to create a new segment");
      return false;
    }
    piece->init(position, pieceSize, pieceIndex);
    return job.data->getSegmentPool().allocateBuffer(*piece.get(), pieceSize);
  }

  Outcome complete() override {
    auto logger = dleLogger::getCurrentLogger;
    piece->init(position, job.pending, pieceIndex);
    if (!validate()) return Outcome::kFailed;
    for (const std::string name : {kEtagHeader, kContentEncodingHeader, kLastModifiedHeader}) {
      std::string value;
      if (name == kContentEncodingHeader) {
        job.communicator->getResponseHeaderList(name, value);
      } else {
        job.communicator->getResponseHeader(name, value);
      }
      if (value.empty()) continue;
      if (name == kEtagHeader) logger()->info("ETAG header found in the single stream download.");
      if (name == kContentEncodingHeader) logger()->info("Encoding found in the single stream download response header.");
      job.data->getRecordedHeaders().set(name, value);
    }
    job.data->streamLength.store(position + job.pending);
    if (!queuePiece()) {
      logger()->error("", "failed to create the last chunk serialization job");
      return Outcome::kFailed;
    }
    job.pending = 0;
    // The initial single job's count.
    job.data->getWriterBacklog().finishSegment();
    return Outcome::kCompleted;
  }

  Outcome failed(const InternalErrorPacket& error) override {
    job.data->addErrorPacket(error);
    dleLogger::getCurrentLogger()->error("", "fatal error in downloading by job (%d)", job.jobIndex);
    return Outcome::kFailed;
  }

  std::optional<Outcome> quiet() override {
    const int64_t idle = DleMonotonicMillis() - job.data->getThreadActivity().lastActivityOf(job.threadIndex.load());
    if (idle < std::chrono::duration_cast<std::chrono::milliseconds>(job.data->getTimings().singleStreamStall).count()) {
      return std::nullopt;
    }
    dleLogger::getCurrentLogger()->error("", "Inside downloadAllPendingBytesForWholeFile. Single stream call timed-out.");
    job.addPacket(INTERNAL_ERROR_TIMEOUT, kSingleStreamStallCode, kStall);
    return Outcome::kFailed;
  }

 private:
  bool validate() {
    DLESegmentRecord record{job.pending, piece->getIndex(), piece->getBuffer()};
    if (job.data->callIntercepts(IDleIntercept::SEGMENT_RECEIVED, &record, sizeof(record)) == 0) return true;
    job.addPacket(INTERNAL_ERROR_SEGMENT_VALIDATION, kValidationCode, "", static_cast<int64_t>(piece->getIndex()));
    dleLogger::getCurrentLogger()->error("", "download job: failed to validate the segment (%d)",
                                         static_cast<int>(piece->getIndex()));
    return false;
  }

  // The piece goes to the writer with its segment; counted before the writer can see it, since a writer done
  // first would otherwise take the count to 0 and the monitor end the download while the stream still runs.
  bool queuePiece() {
    const uint64_t length = job.pending;
    job.data->getWriterBacklog().segmentsToFinish.fetch_add(1);
    if (!job.queueWriterPiece(piece, 0, length, position, true)) {
      job.data->getWriterBacklog().segmentsToFinish.fetch_sub(1);
      return false;
    }
    job.data->updateThreadDownloadWork(job.threadIndex.load(), length);
    return true;
  }

  SegmentHandle piece;
  const uint64_t pieceSize;
  uint64_t pieceIndex = 0;
  uint64_t position = 0;
};

DownloadJob::DownloadJob(int32_t index) : BaseJob(index) {}

DownloadJob::~DownloadJob() = default;

bool DownloadJob::initialize(DownloadGlobalData* globalData, SegmentHandle&& dataSegment, uint64_t done) {
  if (globalData == nullptr || !dataSegment) {
    dleLogger::getCurrentLogger()->error("", "DownloadJob::initialize : invalid parameters");
    return false;
  }
  data = globalData;
  segment = std::move(dataSegment);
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
  // A wait on the writer looks at the job's state again.
  if (data != nullptr) data->getWriterBacklog().tellWriterWaiters();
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
  if (data != nullptr) data->getWriterBacklog().tellWriterWaiters();
  return true;
}

bool DownloadJob::reset() {
  bytesDone = pending = writeOffset = 0;
  if (segment) segment->resetSegmentInfo();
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

void DownloadJob::addPacket(int32_t type, int64_t code, const char* message, int64_t segmentIndex) {
  InternalErrorPacket packet;
  packet.type = type;
  packet.code = code;
  packet.message = message;
  packet.segmentIndex = segmentIndex;
  data->addErrorPacket(packet);
}

bool DownloadJob::queueWriterPiece(SegmentHandle& source, uint64_t bufferOffset, uint64_t length,
                                   uint64_t filePosition, bool lastPiece) {
  WriterPiece piece;
  piece.index = static_cast<int32_t>(source->getIndex());
  piece.bufferOffset = bufferOffset;
  piece.length = length;
  piece.filePosition = filePosition;
  if (lastPiece) {
    piece.owner = std::move(source);
  } else {
    piece.view = source.get();
  }
  if (data->createAndAddSerializationJob(std::move(piece))) return true;
  // Refused: the segment stays with this job.
  if (lastPiece) source = std::move(piece.owner);
  return false;
}

bool DownloadJob::handOver(uint64_t length, bool lastPiece) {
  const uint64_t position = segment->getStart() - data->getPartStart() + writeOffset;
  return queueWriterPiece(segment, writeOffset, length, position, lastPiece);
}

bool DownloadJob::waitForSegmentPieces() {
  auto written = [this] { return segment->bytesWithWriter.load() == 0; };
  while (!written()) {
    if (isStopRequested() || state.load() == PAUSE_REQUESTED || forceTerminated.load()) return false;
    data->getWriterBacklog().awaitWriter(written, data->getTimings().readSleep);
  }
  return true;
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

  if (segment && segment->getSize() > 0 && bytesDone >= segment->getSize()) {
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
  const bool ranged = segment && segment->getSize() > 0 && !data->isSingleStream();
  const Outcome outcome = ranged ? downloadAllPendingBytesForOneSegment() : downloadAllPendingBytesForWholeFile();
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

DownloadJob::Outcome DownloadJob::readResponse(ReadPolicy& policy) {
  auto logger = dleLogger::getCurrentLogger;
  const DleTimings& timings = data->getTimings();
  const DLEPreference& preferences = data->getPreferences();
  bool accepted = false;
  for (;;) {
    if (state.load() < RUNNING) return Outcome::kStopped;
    if (!preferences.VelquinDownload) {
      // The pause before a read gathers what the read takes: it lasts at most readSleep and ends as soon as that
      // piece is in the connection (the rest of the body, at most readGatherBytes; once every byte is in, the
      // response's end). A short body is read when it has come, and the connection does not idle between the end
      // of one response and the job's next request.
      uint64_t piece = 1;
      if (!policy.expected || policy.got < *policy.expected) {
        piece = readRoom(policy.room());
        if (policy.expected) piece = std::min(piece, *policy.expected - policy.got);
        piece = std::max<uint64_t>(1, std::min(piece, timings.readGatherBytes));
      }
      communicator->waitForBody(piece, timings.readSleep);
    }
    WriterBacklog& backlog = data->getWriterBacklog();
    if (!backlog.waitForWriter([this] { return state.load() == RUNNING && !forceTerminated.load(); })) continue;
    // Once every byte the response must bring is in, the next read (into a scratch byte) must find its end: a body
    // that runs past it fails, and nothing beyond is kept.
    const bool allIn = policy.expected && policy.got >= *policy.expected;
    unsigned char scratch[1];
    unsigned char* into = allIn ? scratch : policy.target();
    uint64_t room = allIn ? sizeof(scratch) : readRoom(policy.room());
    if (!allIn && policy.expected) room = std::min(room, *policy.expected - policy.got);
    uint64_t received = 0;
    const int32_t result = communicator->downloadRemainingData(into, received, false, room);
    if (received > 0) {
      data->getThreadActivity().noteBytesReceived(threadIndex.load(), received);
      data->bytesReceivedInRun.fetch_add(received);
    }
    if (result == kReadFailed || result == kReadNotInitialised) {
      if (forceTerminated.load() || state.load() == PAUSE_REQUESTED || isStopRequested()) return Outcome::kStopped;
      return policy.failed(communicator->getCurrentErrorPacket());
    }
    if (!accepted && (received > 0 || result == kReadComplete)) {
      if (!policy.acceptAnswer()) return Outcome::kFailed;
      accepted = true;
    }
    if (allIn && received > 0) {
      logger()->error("", "download job (%d): the response brought more than its %llu bytes", jobIndex,
                      static_cast<unsigned long long>(*policy.expected));
      addPacket(INTERNAL_ERROR_HTTP_UNPARSABLE, 0, kOverrun);
      return Outcome::kFailed;
    }
    if (!allIn && received > 0) {
      policy.got += received;
      if (!policy.take(received)) return Outcome::kFailed;
    }
    if (result == kReadComplete) {
      if (policy.expected && policy.got < *policy.expected) {
        // A body cut short is a dropped connection, never a completion.
        logger()->error("", "download job (%d): the response ended after %llu of %llu bytes", jobIndex,
                        static_cast<unsigned long long>(policy.got),
                        static_cast<unsigned long long>(*policy.expected));
        addPacket(INTERNAL_ERROR_CONNECTION, platform::StreamErrorCode::kHttpConnectionLost, kDropped);
        return Outcome::kFailed;
      }
      return policy.complete();
    }
    if (received == 0) {
      if (std::optional<Outcome> end = policy.quiet()) return *end;
      continue;
    }
    if (isStopRequested()) return Outcome::kStopped;
  }
}

DownloadJob::Outcome DownloadJob::downloadAllPendingBytesForOneSegment() {
  if (!waitForSegmentPieces()) return Outcome::kStopped;
  if (!communicator->initHttpDownload(segment->getStart() + bytesDone, segment->getEnd())) {
    if (!forceTerminated.load()) data->addErrorPacket(communicator->getCurrentErrorPacket());
    dleLogger::getCurrentLogger()->error(
        "", "downloadAllPendingBytesForOneSegment: failed to init the http downloader for job(%d)", jobIndex);
    return Outcome::kFailed;
  }
  // A new buffer only while the writer holds less than its backlog in finished segments (the request is out
  // meanwhile, so the answer waits in the socket, not in memory).
  if (segment->getBuffer() == nullptr &&
      !data->getWriterBacklog().waitForWriterBuffers(
          [this] { return state.load() == RUNNING && !forceTerminated.load(); })) {
    return Outcome::kStopped;
  }
  if (!data->getSegmentPool().allocateBuffer(*segment.get(), segment->getSize())) return Outcome::kFailed;
  if (isStopRequested()) return Outcome::kStopped;
  SegmentPolicy policy(*this);
  return readResponse(policy);
}

DownloadJob::Outcome DownloadJob::downloadAllPendingBytesForWholeFile() {
  auto logger = dleLogger::getCurrentLogger;
  DLESegmentMemoryPool& pool = data->getSegmentPool();
  logger()->trace("Inside downloadAllPendingBytesForWholeFile API");
  // The stream's pieces are segments of their own, from index 0.
  segment.release();
  // A new attempt reuses the pool's slots: the pieces of an earlier attempt must be on disk first.
  auto earlierOnDisk = [this] { return data->getWriterBacklog().segmentsToFinish.load() <= 1; };
  while (!earlierOnDisk()) {
    if (isStopRequested() || state.load() == PAUSE_REQUESTED) return Outcome::kStopped;
    data->getWriterBacklog().awaitWriter(earlierOnDisk, data->getTimings().readSleep);
  }
  data->streamBytesWritten.store(0);
  data->streamLength.store(UINT64_MAX);
  data->resetProgressIfSingleStream();
  if (!communicator->initIndefiniteHttpDownload()) {
    data->addErrorPacket(communicator->getCurrentErrorPacket());
    logger()->error("", "failed to init the http downloader for download job(%d)", jobIndex);
    return Outcome::kFailed;
  }
  // The stall is measured from the request, not from the wait for the earlier attempt's pieces.
  data->setDownloadThreadActivity(threadIndex.load());
  const uint64_t pieceSize = data->getPreferences().segmentSize;
  SegmentHandle first = pool.takeNextSegment(0);
  if (!first) {
    logger()->error("", "DownloadJob::getNewSegment : failed to create a new segment");
    return Outcome::kFailed;
  }
  first->init(0, pieceSize, 0);
  if (!pool.allocateBuffer(*first.get(), pieceSize)) return Outcome::kFailed;
  bytesDone = pending = writeOffset = 0;
  StreamPolicy policy(*this, std::move(first), pieceSize);
  return readResponse(policy);
}
