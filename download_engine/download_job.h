// DownloadJob: fetches one segment of the remote file (a ranged GET from the first byte not yet received to the
// segment's end) into the segment's buffer and hands what it received to writer jobs; in a single-stream download
// the one job reads the whole body in pieces of the segment size instead. Both go through one read step (sleep,
// the writer's back-pressure, the read, its classification and the rule at the end of the response); a policy
// says where the bytes go and what the answer must be.
//
// A ranged answer is taken only as 206 with "Content-Range: bytes <start>-<end>/<size>" exactly as asked, a
// Content-Length (when present) of the range's length, no Content-Encoding, and the recorded validators (an ETag
// or Last-Modified that differs is a changed file); any other answer writes nothing and is an intermittent failure.
// Pieces go to the writer before the segment is complete (every 256 KiB) only when the Content-Length pinned the
// body to the range; a body that runs past its range fails the segment and keeps nothing beyond it. A body that
// ends before the segment, or a single stream that ends before the size the server announced (when no content
// coding applies), is a dropped connection, never a completion. A ranged 503 while another downloader receives a
// body is the server's connection limit: the job goes back to the front of the queue and its thread leaves the
// active set.
//
// Thread rules: execute runs on one downloader thread; pause, resume, terminate and forceTerminateJob come from the
// monitor or client thread and reach a blocked read through the communicator. Ownership: the job owns its segment
// (until it moves on with the last piece) and its communicator; jobs are made a few at a time as the downloaders
// take them (DownloadGlobalData), so their number does not follow the file's size. The global data is the
// manager's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "download_engine/base_job.h"
#include "download_engine/dle_segment_memory_pool.h"

class DownloadGlobalData;
class HttpCommunicator;

class DownloadJob : public BaseJob {
 public:
  static constexpr uint64_t kHandOverBytes = 262144;

  explicit DownloadJob(int32_t index);
  ~DownloadJob() override;

  // On failure the segment is left with the caller.
  bool initialize(DownloadGlobalData* data, SegmentHandle&& segment, uint64_t bytesDone);
  int32_t execute(int32_t threadIndex) override;
  bool pauseJob() override;
  bool terminateJob() override;
  bool forceTerminateJob() override;
  bool reset() override;

  uint64_t getBytesDone() const { return bytesDone; }

 private:
  enum class Outcome { kCompleted, kStopped, kFailed, kParked };
  class ReadPolicy;
  class SegmentPolicy;
  class StreamPolicy;

  // The read step shared by both policies, until the response is complete, failed or the job is stopped.
  Outcome readResponse(ReadPolicy& policy);
  Outcome downloadAllPendingBytesForOneSegment();
  Outcome downloadAllPendingBytesForWholeFile();
  // Waits while the writer still holds pieces of this job's segment (a retry fills the buffer again).
  bool waitForSegmentPieces();
  // Queues a writer job for `length` bytes of `source` at `bufferOffset`: a view of the segment, or, for the last
  // piece, the segment itself (moved; back in `source` when the writer job cannot be queued).
  bool queueWriterPiece(SegmentHandle& source, uint64_t bufferOffset, uint64_t length, uint64_t filePosition,
                        bool lastPiece);
  // The job's segment from the write offset.
  bool handOver(uint64_t length, bool lastPiece);
  // The most the next read may take, with `left` bytes still wanted.
  uint64_t readRoom(uint64_t left) const;
  void addPacket(int32_t type, int64_t code, const char* message, int64_t segmentIndex = 0);
  bool isStopRequested() const;
  void wakeCommunicator();

  DownloadGlobalData* data = nullptr;
  SegmentHandle segment;
  uint64_t bytesDone = 0;
  std::unique_ptr<HttpCommunicator> communicator;
  uint64_t pending = 0;
  uint64_t writeOffset = 0;
};
