// ThreadActivityRecords: the download's record of each downloader thread (when it started, last showed activity
// and ended, whether it is active, the bytes it handed to the writer), read by the monitor for hung connections
// and the adaptive thread count; and the requests of threads that the server refused a further connection to
// leave the active set, which the monitor applies (a downloader cannot take the pool's lock while a pause may
// hold it).
//
// Thread rules: any thread. The map of records is guarded by its mutex, a record's values are atomics updated in
// place by their thread; the park requests are guarded by a mutex of their own. Ownership: the records live as
// long as the download's global data; the timings are the download's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "download_engine/dle_timings.h"

// Monotonic milliseconds, the clock of the activity records.
int64_t DleMonotonicMillis();

// One downloader thread's activity: monotonic milliseconds (0 = none) and the bytes it handed to the writer. The
// last activity is the time the connection last completed liveConnectionBytes; a trickle below that is no activity.
struct DownloadThreadActivity {
  std::atomic<int64_t> startTime{0};
  std::atomic<int64_t> lastActivityTime{0};
  std::atomic<int64_t> endTime{0};
  std::atomic<bool> active{false};
  std::atomic<uint64_t> bytesDelivered{0};
  std::atomic<uint64_t> bytesSinceActivity{0};
};

class ThreadActivityRecords {
 public:
  explicit ThreadActivityRecords(const DleTimings& timings) : timings(timings) {}
  ThreadActivityRecords(const ThreadActivityRecords&) = delete;
  ThreadActivityRecords& operator=(const ThreadActivityRecords&) = delete;

  // A record's values at one moment.
  struct Snapshot {
    int32_t index = 0;
    int64_t startTime = 0;
    int64_t lastActivityTime = 0;
    bool active = false;
    uint64_t bytesDelivered = 0;
  };

  // Records for threads 0 to count-1, all inactive.
  void prepare(int32_t count);
  // A downloader received bytes: they count as activity once they reach DleTimings::liveConnectionBytes since the
  // last.
  void noteBytesReceived(int32_t index, uint64_t bytes);
  void setActivity(int32_t index);
  void setStartTime(int32_t index);
  void setEndTime(int32_t index);
  void addBytesDelivered(int32_t index, uint64_t bytes);
  // The thread's last activity, or its start when it had none.
  int64_t lastActivityOf(int32_t index);
  // Every record, by thread index.
  std::vector<Snapshot> snapshot();

  void requestPark(int32_t threadIndex);
  std::vector<int32_t> takeParkRequests();

 private:
  // The thread's record, made when missing.
  DownloadThreadActivity* recordOf(int32_t index);

  const DleTimings& timings;
  std::mutex recordsMutex;
  std::map<int32_t, std::unique_ptr<DownloadThreadActivity>> records;
  std::mutex parkMutex;
  std::vector<int32_t> parkRequests;
};
