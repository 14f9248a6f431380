// WriterBacklog: what a download's downloaders hand the writer and it has not written yet, and the one wait on it.
// Downloaders wait while the bytes waiting for the writer pass DleTimings::writerBacklogBytes, and take a buffer
// for a new segment only while fewer than DleTimings::writerHeldBuffers finished segments wait with theirs; the
// writer tells the waiters only once its counts reach what a wait needs (woken at every piece, many waiting
// downloaders cost more in wake-ups than the copies). It also counts the segments still to finish, whose last
// one ends the monitor's tick at once.
//
// Thread rules: any thread. The counts are atomics; the writer changes a count before it signals under the
// signal's mutex, so a waiter that looked at its condition before the change is woken by it. Ownership: plain
// values; the timings and preferences are the download's and outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "download_engine/dle_preference.h"
#include "download_engine/dle_timings.h"

class WriterBacklog {
 public:
  WriterBacklog(const DleTimings& timings, const DLEPreference& preferences);
  WriterBacklog(const WriterBacklog&) = delete;
  WriterBacklog& operator=(const WriterBacklog&) = delete;

  std::atomic<int64_t> segmentsToFinish{0};
  // Bytes handed to writer jobs and not yet written.
  std::atomic<uint64_t> bytesAwaitingWriter{0};
  // The buffers of segments whose last piece waits for the writer (their bytes): they are held until it is
  // written, so the memory of a download is the segments being filled and these.
  std::atomic<uint64_t> buffersWithWriter{0};

  // Waits while the writer is further behind than DleTimings::writerBacklogBytes; false when `keepWaiting` says stop.
  bool waitForWriter(const std::function<bool()>& keepWaiting);
  // Before a downloader takes a buffer for a new segment: waits while DleTimings::writerHeldBuffers finished
  // segments (their buffers) wait for the writer; false when `keepWaiting` says stop.
  bool waitForWriterBuffers(const std::function<bool()>& keepWaiting);
  // Waits at most `atMost` until the waiters are told (the writer's counts reached what a wait needs, a job's
  // state changed, the download stops); at once when `done` holds. Every wait on the writer (the backlog, its
  // buffers, a segment's pieces, a stream's earlier pieces) is this one.
  void awaitWriter(const std::function<bool()>& done, std::chrono::milliseconds atMost);
  // Ends every awaitWriter now (each looks at its condition again).
  void tellWriterWaiters();
  // The writer has written `length` bytes: the backlog shrinks. True when that brought it down to its bound, so
  // that a downloader waiting on the backlog may go on (the writer tells the waiters only then).
  bool writerWrote(uint64_t length);
  // The writer gives back a finished segment's buffer (`bytes`). True when that leaves room for a new one.
  bool writerGaveBack(uint64_t bytes);
  // A segment (a stream's piece, or the stream's own count) is done: one fewer to finish. Down to one, a single
  // stream's new attempt may start (its waiters are told); the last one tells the monitor, whose tick then ends at
  // once (awaitNoSegmentLeft).
  void finishSegment();
  // The monitor's tick: waits at most `atMost`, ending early once no segment remains to finish.
  void awaitNoSegmentLeft(std::chrono::milliseconds atMost);

 private:
  // The bytes of held buffers that leave no room for a new one, and whether `held` does.
  uint64_t heldBuffersLimit() const;
  bool roomForBuffer(uint64_t held) const;

  const DleTimings& timings;
  const DLEPreference& preferences;
  // awaitWriter: the count of the writer's signals, under writerMutex.
  std::mutex writerMutex;
  std::condition_variable writerSignal;
  uint64_t writerSignals = 0;
  // awaitNoSegmentLeft: signalled by the last finishSegment.
  std::mutex finishMutex;
  std::condition_variable finishSignal;
};
