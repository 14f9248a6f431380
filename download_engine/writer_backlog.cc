/*
 * Keeps atomic counts of bytes, buffers and segments, and blocks threads until a count falls far
 * enough. waitForWriter and waitForWriterBuffers loop over awaitWriter; writerWrote and
 * writerGaveBack only report that a bound was crossed, and their caller then has to call
 * tellWriterWaiters. finishSegment counts down for awaitNoSegmentLeft.
 */
#include "download_engine/writer_backlog.h"

#include <algorithm>

WriterBacklog::WriterBacklog(const DleTimings& downloadTimings, const DLEPreference& downloadPreferences)
    : timings(downloadTimings), preferences(downloadPreferences) {}

void WriterBacklog::awaitWriter(const std::function<bool()>& done, std::chrono::milliseconds atMost) {
  std::unique_lock<std::mutex> wait(writerMutex);
  const uint64_t seen = writerSignals;
  // The writer changes its counts before it signals under this mutex, so a change after `done` was looked at
  // comes with a signal.
  writerSignal.wait_for(wait, atMost, [&] { return writerSignals != seen || done(); });
}

void WriterBacklog::tellWriterWaiters() {
  {
    std::lock_guard<std::mutex> guard(writerMutex);
    ++writerSignals;
  }
  writerSignal.notify_all();
}

bool WriterBacklog::writerWrote(uint64_t length) {
  // fetch_sub returns the old count, so one write sees the crossing: with a bound of 100, going
  // from 120 to 90 gives true, and from 90 to 60 false.
  const uint64_t before = bytesAwaitingWriter.fetch_sub(length);
  return before > timings.writerBacklogBytes && before - length <= timings.writerBacklogBytes;
}

uint64_t WriterBacklog::heldBuffersLimit() const {
  return timings.writerHeldBuffers * std::max<uint64_t>(preferences.segmentSize, 1);
}

// With nothing held there is room whatever the limit, or a downloader would wait for a buffer
// nobody can give back.
bool WriterBacklog::roomForBuffer(uint64_t held) const { return held == 0 || held < heldBuffersLimit(); }

bool WriterBacklog::writerGaveBack(uint64_t bytes) {
  if (bytes == 0) return false;
  const uint64_t before = buffersWithWriter.fetch_sub(bytes);
  return !roomForBuffer(before) && roomForBuffer(before - bytes);
}

void WriterBacklog::finishSegment() {
  // The count after this segment: 1 wakes the writer's waiters, 0 wakes those and the monitor.
  const int64_t left = segmentsToFinish.fetch_sub(1) - 1;
  if (left <= 1) tellWriterWaiters();
  if (left != 0) return;
  { std::lock_guard<std::mutex> guard(finishMutex); }
  finishSignal.notify_all();
}

void WriterBacklog::awaitNoSegmentLeft(std::chrono::milliseconds atMost) {
  std::unique_lock<std::mutex> wait(finishMutex);
  finishSignal.wait_for(wait, atMost, [this] { return segmentsToFinish.load() <= 0; });
}

bool WriterBacklog::waitForWriter(const std::function<bool()>& keepWaiting) {
  auto caughtUp = [this] { return bytesAwaitingWriter.load() <= timings.writerBacklogBytes; };
  while (!caughtUp()) {
    if (!keepWaiting()) return false;
    awaitWriter(caughtUp, timings.readSleep);
  }
  return true;
}

bool WriterBacklog::waitForWriterBuffers(const std::function<bool()>& keepWaiting) {
  auto room = [this] { return roomForBuffer(buffersWithWriter.load()); };
  while (!room()) {
    if (!keepWaiting()) return false;
    awaitWriter(room, timings.readSleep);
  }
  return true;
}
