// Every delay and limit of the download engine in one place, with the engine's values as defaults. A download
// reads the process-wide set once when it starts (CurrentDleTimings); tests shorten it with SetDleTimingsForTesting
// before they start one. Idle and stall times are measured on the monotonic clock.
//
// Thread rules: CurrentDleTimings and the setters may be called from any thread (guarded by a mutex); a change
// reaches only what reads the set afterwards.
#pragma once

#include <chrono>
#include <cstdint>

struct DleTimings {
  using ms = std::chrono::milliseconds;
  using s = std::chrono::seconds;

  // Downloader: the wait before each read unless chunked reads are on: at most readSleep, ended once the piece the
  // read takes is in the connection (the rest of the body, or readGatherBytes of it).
  ms readSleep{10};
  uint64_t readGatherBytes = 1ull << 20;
  // Worker threads: the bound of the wait while paused or while the queue is empty (a queued job or a change of
  // the worker's state ends it).
  ms workerPoll{100};
  // Thread pool: the pause-acknowledge poll and the spacing between starting workers.
  ms poolPoll{10};
  ms poolStartSpacing{10};
  // Stopping a job: poll interval, the poll at which it is force-terminated and the poll at which the worker gives
  // up waiting (3 s and 10 s at 10 ms).
  ms jobStopPoll{10};
  int jobStopForcePoll = 300;
  int jobStopGiveUpPoll = 1000;
  // Opening a file: tries and the pause between them.
  int fileOpenTries = 2;
  ms fileOpenRetryDelay{500};
  // Creating the partial file: the sleeps before the first, second and third try.
  ms fileCreateDelays[3] = {ms{0}, ms{500}, ms{1000}};
  // Extending the partial file: tries; the n-th failed try sleeps n × the step.
  int fileExtendTries = 4;
  ms fileExtendRetryStep{500};
  // Remote size: tries, the sleep between them and the window in which retries are made.
  int sizeTries = 5;
  ms sizeRetrySleep{100};
  s sizeWindow{121};
  // Byte-range probe: the poll while waiting for data, the stall that ends it, tries and window.
  ms probePoll{10};
  ms probeStall{6000};
  int probeTries = 5;
  ms probeRetrySleep{100};
  ms probeWindow{121000};
  // HTTP reading: one run-loop slice, the most slices per call, and the sleep after a dropped connection.
  ms pumpSlice{1000};
  int pumpSlicesPerCall = 10;
  // The most slices a wait for a response's head takes (a limit: tests that shorten the slice keep this bound).
  int headSlicesPerCall = 10;
  ms droppedConnectionSleep{700};
  // HTTP connections: the most a connection may take to be made (stalls after that are the manager's).
  ms connectTimeout{60000};
  // Cancelling a read in progress: poll and the most polls (about 30 minutes).
  ms cancelWaitPoll{100};
  int cancelWaitPolls = 18002;
  // Monitor thread: tick, ticks per cycle, the extra sleep per tick while paused, progress and error intervals.
  ms monitorTick{10};
  int monitorTicksPerCycle = 100;
  ms monitorPausedSleep{100};
  ms progressInterval{200};
  ms errorInterval{500};
  // Dead connections: idle time after which a thread's job is cancelled (never less than a whole second), and how
  // long every connection may stay dead, with none live, before an error is raised (the system's 101 checks at one
  // a second: a time, however often the check runs). A connection counts as idle while it receives fewer than
  // liveConnectionBytes in that time (a trickle is no activity); the single stream's stall below is measured the
  // same way.
  ms deadConnectionIdle{101000};
  ms deadConnectionLimit{101000};
  uint64_t liveConnectionBytes = 1024;
  // Downloaders wait before their next read while more than this many received bytes wait for the writer: memory
  // stays bounded and a killed process loses little.
  uint64_t writerBacklogBytes = 8ull << 20;
  // A downloader takes a buffer for a new segment only while fewer finished segments than this wait for the writer
  // with theirs (or none does): a download's memory is the segments being filled and these. Two: the one being
  // written and the next, so that the writer does not wait for a downloader's read when it is done with one.
  uint64_t writerHeldBuffers = 2;
  // Single stream: less than liveConnectionBytes received for this long ends the download with a time-out.
  ms singleStreamStall{60000};
  // Back-off: the first wait is first + random(firstSpread) seconds, later ones later + random(laterSpread).
  s backoffFirst{10};
  int backoffFirstSpread = 5;
  s backoffLater{30};
  int backoffLaterSpread = 10;
  // Retry limits of the error handler: the count at which retries stop.
  int64_t intermittentRetryLimit = 13;
  int64_t backoffRetryLimit = 3;
  int64_t segmentValidationLimit = 11;
  // Single-file client: the progress poll.
  ms clientPoll{10};
};

// The set in force now (a copy).
DleTimings CurrentDleTimings();

// Tests only: replaces the set; ResetDleTimingsForTesting restores the defaults.
void SetDleTimingsForTesting(const DleTimings& timings);
void ResetDleTimingsForTesting();
