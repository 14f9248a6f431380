/*
 * Keeps, for each download thread, its start, end and last activity times and its delivered bytes,
 * and apart from these a list of threads asked to park. recordOf() finds or makes a record under
 * recordsMutex, and the callers then change its atomic fields without that lock. A record must
 * therefore stay in place while a thread may use it. The park list has a mutex of its own.
 */
#include "download_engine/thread_activity_records.h"

#include <chrono>

// The steady clock does not jump when the system time is set. Its values serve for differences and
// order, not as dates.
int64_t DleMonotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The map holds pointers, so a record keeps its address when others are added and can be used
// after the lock is released. An unknown index gets a new record, even when the caller only reads.
DownloadThreadActivity* ThreadActivityRecords::recordOf(int32_t index) {
  std::lock_guard<std::mutex> guard(recordsMutex);
  std::unique_ptr<DownloadThreadActivity>& record = records[index];
  if (!record) record = std::make_unique<DownloadThreadActivity>();
  return record.get();
}

// Makes the records 0 to count - 1 ahead of time, so snapshot() lists threads that have not
// started yet.
void ThreadActivityRecords::prepare(int32_t count) {
  for (int32_t index = 0; index < count; ++index) recordOf(index)->active.store(false);
}

void ThreadActivityRecords::noteBytesReceived(int32_t index, uint64_t bytes) {
  // With a limit of 0, an empty read would otherwise count as activity.
  if (bytes == 0) return;
  DownloadThreadActivity* record = recordOf(index);
  // fetch_add returns the sum before the addition, so bytes is added once more. With a limit of
  // 1024, 1000 bytes and then 24 give 1024 and count as activity; what exceeds the limit is
  // dropped by the reset to 0.
  const uint64_t since = record->bytesSinceActivity.fetch_add(bytes) + bytes;
  if (since < timings.liveConnectionBytes) return;
  record->bytesSinceActivity.store(0);
  record->lastActivityTime.store(DleMonotonicMillis());
}

// Counts as activity whatever the number of bytes, and leaves the sum kept by noteBytesReceived()
// as it is.
void ThreadActivityRecords::setActivity(int32_t index) { recordOf(index)->lastActivityTime.store(DleMonotonicMillis()); }

void ThreadActivityRecords::setStartTime(int32_t index) {
  DownloadThreadActivity* record = recordOf(index);
  record->startTime.store(DleMonotonicMillis());
  // Zero stands for no activity yet and makes lastActivityOf() answer with the start time. A time
  // left from an earlier run would make the thread seem idle since then.
  record->lastActivityTime.store(0);
  record->bytesSinceActivity.store(0);
  record->bytesDelivered.store(0);
  record->active.store(true);
}

void ThreadActivityRecords::setEndTime(int32_t index) {
  DownloadThreadActivity* record = recordOf(index);
  record->endTime.store(DleMonotonicMillis());
  record->bytesDelivered.store(0);
  record->active.store(false);
}

void ThreadActivityRecords::addBytesDelivered(int32_t index, uint64_t bytes) {
  recordOf(index)->bytesDelivered.fetch_add(bytes);
}

int64_t ThreadActivityRecords::lastActivityOf(int32_t index) {
  DownloadThreadActivity* record = recordOf(index);
  const int64_t last = record->lastActivityTime.load();
  return last != 0 ? last : record->startTime.load();
}

std::vector<ThreadActivityRecords::Snapshot> ThreadActivityRecords::snapshot() {
  // The lock keeps the map from growing during the loop. The fields can still change, so one entry
  // may mix values from before and after an update.
  std::lock_guard<std::mutex> guard(recordsMutex);
  std::vector<Snapshot> out;
  out.reserve(records.size());
  for (const auto& [index, record] : records) {
    out.push_back(Snapshot{index, record->startTime.load(), record->lastActivityTime.load(), record->active.load(),
                           record->bytesDelivered.load()});
  }
  return out;
}

void ThreadActivityRecords::requestPark(int32_t threadIndex) {
  std::lock_guard<std::mutex> guard(parkMutex);
  parkRequests.push_back(threadIndex);
}

std::vector<int32_t> ThreadActivityRecords::takeParkRequests() {
  std::lock_guard<std::mutex> guard(parkMutex);
  std::vector<int32_t> out;
  // The swap takes the list and empties it under one lock, so a request is handed out once and a
  // later one waits for the next call.
  out.swap(parkRequests);
  return out;
}
