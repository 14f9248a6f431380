// DownloadJob: fetches one segment of the remote file (a ranged GET from the first byte not yet received to the
// segment's end) into the segment's buffer and hands what it received, in pieces of at least 256 KiB, to writer
// jobs; in a single-stream download the one job reads the whole body in pieces of the segment size instead.
//
// A ranged answer is taken only as 206 with "Content-Range: bytes <start>-<end>/<size>" exactly as asked; any
// other answer (a 200 with the whole file, another range) writes nothing and is an intermittent failure, and a body
// that ends before the segment is a dropped connection. A ranged 503 while another downloader receives a body is
// the server's connection limit: the job goes back to the front of the queue and its thread leaves the active set.
//
// Thread rules: execute runs on one downloader thread; pause, resume, terminate and forceTerminateJob come from the
// monitor or client thread and reach a blocked read through the communicator. Ownership: the job owns its
// communicator; the segment belongs to the download's pool, the global data to the manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "download_engine/base_job.h"
#include "download_engine/data_segment.h"

class DownloadGlobalData;
class HttpCommunicator;

class DownloadJob : public BaseJob {
 public:
  static constexpr uint64_t kHandOverBytes = 262144;
  static constexpr int kEndReads = 100;

  explicit DownloadJob(int32_t index);
  ~DownloadJob() override;

  bool initialize(DownloadGlobalData* data, DataSegment* segment, uint64_t bytesDone);
  int32_t execute(int32_t threadIndex) override;
  bool pauseJob() override;
  bool terminateJob() override;
  bool forceTerminateJob() override;
  bool reset() override;

  uint64_t getBytesDone() const { return bytesDone; }

 private:
  enum class Outcome { kCompleted, kStopped, kFailed, kParked };
  Outcome downloadAllPendingBytesForOneSegment();
  Outcome downloadAllPendingBytesForWholeFile();
  // The answer to a ranged request is the range asked for; false (with a packet) otherwise.
  bool rangedAnswerIsRight();
  // Reads the end of a response whose bytes are all in.
  void finishResponse();
  bool handOver(uint64_t length, bool lastPiece);
  // The most the next read may take, with `left` bytes still wanted.
  uint64_t readRoom(uint64_t left) const;
  void addCommunicatorError();
  bool isStopRequested() const;
  void wakeCommunicator();

  DownloadGlobalData* data = nullptr;
  DataSegment* segment = nullptr;
  uint64_t bytesDone = 0;
  std::unique_ptr<HttpCommunicator> communicator;
  uint64_t pending = 0;
  uint64_t writeOffset = 0;
  bool rangeChecked = false;
  bool receivingBody = false;
};
