/*
 * Runs a file download from its setup to the finished file in place. startDownload lays out the
 * segments and queues jobs, starts the writer thread and the downloader pool, and then a monitor
 * thread. The monitor activates the downloaders, reports progress, turns queued errors into a
 * retry, pause or failure, adapts the thread count, and runs completion once segmentsToFinish
 * reaches zero. Calls that start, pause, resume or close a run hold managerLock; the monitor takes
 * it only through lockForMonitor, so that a close holding the lock can join it. initFileDownloader
 * must succeed before startDownload, and closeDownloader makes a new init possible.
 */
#include "download_engine/file_download_manager.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "download_engine/content_coding.h"
#include "download_engine/dle_logger.h"
#include "download_engine/download_job_factory.h"

namespace {

using namespace DLEDownloadState;
namespace Codes = DLEReturnCodes;
namespace Action = DLERecoveryAction;

constexpr char kNotInitialised[] = "download yet not initialized";
constexpr char kRunningState[] = "download is in running state. Should be paused before any preference can be set";
constexpr char kChangedAtResume[] = "The file has changed on the server. Please close this workflow and try again.";
constexpr char kChangedAtFatal[] = "Bits have changed on the server. All files should be downloaded again now";
constexpr char kDeadConnections[] =
    "Dead connections maximum limit reached. Either the server is not responding or the network bandwidth is too low. "
    "Try after some time.";
constexpr char kIncomplete[] = "The downloaded file does not hold every byte of the file part";
constexpr char kUnknownCoding[] = "The server sent the file with a content coding that cannot be decoded";
constexpr int64_t kDeadConnectionCode = 503;
constexpr int64_t kMillisPerSecond = 1000;
constexpr int kTailSegments = 5;

// Converts an interval to whole monitor ticks, at least 1, because the result is used as a
// divisor: 20 ms at a 2 ms tick gives 10, while 1 ms at a 2 ms tick would give 0 and is raised to
// 1.
int TicksOf(std::chrono::milliseconds interval, std::chrono::milliseconds tick) {
  const auto ticks = tick.count() > 0 ? interval.count() / tick.count() : 1;
  return ticks > 0 ? static_cast<int>(ticks) : 1;
}

}  // namespace

FileDownloadManager::FileDownloadManager() : timings(CurrentDleTimings()), pool(&data, timings) {
  data.setJobFactory(std::make_unique<DownloadJobFactory>());
}

FileDownloadManager::~FileDownloadManager() { closeDownloader(); }

// `state` drives the decisions of this class, and the progress state is a second copy held by
// `data`. With `alsoProgress` false the two differ for a while: stopLocked goes through kStopping
// to kIdle and leaves it to its caller to settle the progress state.
void FileDownloadManager::setState(int32_t value, bool alsoProgress) {
  state.store(value);
  if (alsoProgress) data.setProgressState(value);
}

// Lets the long wait in errorStep end early. kIdle counts too, since a whole stop can take place
// between two looks at the state.
bool FileDownloadManager::stoppingOrClosing() const {
  const int32_t current = state.load();
  return closing.load() || current == kStopping || current == kIdle;
}

// closeLocked joins the monitor while holding managerLock, so a plain blocking acquire here would
// deadlock. This one polls and gives up once `closing` is set. After true the caller holds the
// lock and must free it on every path.
bool FileDownloadManager::lockForMonitor() {
  for (;;) {
    if (closing.load()) return false;
    if (managerLock.tryAcquireLock()) {
      // Closing may have begun between the check above and the acquisition; the lock is then given
      // back so that the close can go on.
      if (!closing.load()) return true;
      managerLock.freeLock();
      return false;
    }
    std::this_thread::sleep_for(timings.monitorTick);
  }
}

int32_t FileDownloadManager::initFileDownloader(const DLEInputStruct& request) {
  DLELockGuard guard(managerLock);
  auto logger = dleLogger::getCurrentLogger;
  // Both are tested because the state is still kIdle after a successful init; only `initialised`
  // then tells a second call from the first.
  if (state.load() != kIdle || initialised) {
    logger()->info("FileDownloadManager::init : already initialized");
    return Codes::kAlreadyInitialised;
  }
  if (!data.initialize(request)) return Codes::kGeneralFailure;
  initialised = true;
  setState(kIdle);
  logger()->info("The file to be downloaded is %s", request.serverFullPath.c_str());
  logger()->info("Going to download the file at %s/%s", request.targetFolder.c_str(),
                 data.getPreferences().finalFileName.c_str());
  return Codes::kSuccess;
}

// Takes no managerLock and does not check for an earlier init.
int32_t FileDownloadManager::registerIntercept(int32_t type, IDleIntercept* object) {
  data.addDLEIntercept(type, object);
  return Codes::kSuccess;
}

int32_t FileDownloadManager::setPreference(const DLEPrefStruct& preferences) {
  DLELockGuard guard(managerLock);
  if (!initialised) {
    data.setPELKErrorState(ERROR_INVALID_CONFIGURATION, kNotInitialised, 0, true);
    return Codes::kNotInitialised;
  }
  // Only kDownloading is refused, so a paused or finished download still accepts preferences.
  if (state.load() == kDownloading) {
    data.setPELKErrorState(ERROR_INVALID_CONFIGURATION, kRunningState, 0, true);
    return Codes::kRunning;
  }
  if (!data.setPreference(preferences)) {
    data.setPELKErrorState(ERROR_INVALID_CONFIGURATION, "Invalid preference. Failed to set it", 0, true);
    return Codes::kInvalidParameter;
  }
  return Codes::kSuccess;
}

// The size lookup runs with managerLock held, so other calls that take the lock wait for it. The
// two outputs are written only on success.
int32_t FileDownloadManager::getFileSize(uint64_t& size, bool& rangesSupported) {
  DLELockGuard guard(managerLock);
  if (!initialised) return Codes::kNotInitialised;
  if (!data.retrieveRemoteFileSize()) return Codes::kStepFailed;
  size = data.getRemoteSize();
  rangesSupported = !data.isSingleStream();
  return Codes::kSuccess;
}

// The order of the steps matters: the segments are laid out first because the thread count depends
// on them, the writer runs before there are downloaders to feed it, and the monitor comes last
// because it activates the pool's threads.
int32_t FileDownloadManager::startDownload() {
  DLELockGuard guard(managerLock);
  auto logger = dleLogger::getCurrentLogger;
  logger()->info("Starting download.");
  startTime = std::chrono::steady_clock::now();
  if (!initialised) {
    data.setPELKErrorState(ERROR_INVALID_CONFIGURATION, kNotInitialised, 0, true);
    return Codes::kNotInitialised;
  }
  const int32_t current = state.load();
  // kCompleted is accepted, so a finished download can be started again without a new init; after
  // kFailed or kPlacingFailed a close and a new init are needed.
  if (current != kIdle && current != kCompleted) {
    data.setPELKErrorState(ERROR_INVALID_CONFIGURATION, kRunningState, 0, true);
    return Codes::kAlreadyInitialised;
  }
  data.reopenConnection();
  if (!data.initializeFileDownload()) {
    logger()->error("", "failed to init the global file data for downloading");
    return Codes::kGeneralFailure;
  }
  // Stores the error, closes the run and hands the code back, so the callers below can return its
  // result directly.
  auto serverJobsFailed = [&](int32_t code) {
    ErrorStruct error;
    error.errorType = ERROR_UNKNOWN;
    error.recoveryAction = Action::kFatalCheckServer;
    error.errorMessage = "Failed to create the download jobs for the current file. Some unknown error.";
    data.setLastError(error);
    closeLocked();
    return code;
  };
  if (data.startedAfresh()) {
    const int32_t created = createJobsForFileOnServer();
    if (created != Codes::kSuccess) return serverJobsFailed(created);
  } else if (createJobsForFileOnLocalDisk() != Codes::kSuccess) {
    // createJobsForFileOnLocalDisk may have added progress for good segments before it met a bad
    // slot. Queues, progress and state file are therefore reset before the file is laid out from
    // zero; otherwise those bytes would be counted twice.
    data.clearAllQueues();
    data.resetProgress();
    if (!data.getStateFile().resetMAMDFile()) logger()->error("", "Failed to reset the mamd file");
    data.writeFreshStateFile();
    const int32_t created = createJobsForFileOnServer();
    if (created != Codes::kSuccess) return serverJobsFailed(created);
    data.setStartedAfresh(true);
  }

  writer = std::make_unique<WorkerThread>(timings);
  if (!writer->init(FILE_SERIALIZER_JOB, &data)) {
    logger()->error("", "failed to init file serializer thread");
    closeLocked();
    return Codes::kGeneralFailure;
  }
  if (!writer->run() || !writer->resume()) {
    closeLocked();
    return Codes::kGeneralFailure;
  }
  logger()->info("file serializer thread id is %d", writer->getIndex());

  DLEPreference& preferences = data.getPreferences();
  // Threads beyond the number of segments would have nothing to do: 8 wanted with 3 segments left
  // gives 3. The lower bound of 1 keeps a resume with no segment left from asking for 0 threads.
  // The reduced count is written back to the preferences, where the monitor reads it.
  const int64_t segments = std::max<int64_t>(data.getWriterBacklog().segmentsToFinish.load(), 1);
  const uint64_t threads = std::min<uint64_t>(preferences.threadCount, static_cast<uint64_t>(segments));
  preferences.threadCount = threads;
  data.getThreadActivity().prepare(static_cast<int32_t>(threads));
  logger()->info("Number of downloader threads are %d", static_cast<int>(threads));
  data.callIntercepts(IDleIntercept::BEFORE_THREADS, nullptr, 0);
  if (!pool.initThreads(static_cast<int32_t>(threads))) {
    logger()->error("", "failed to init thread pool");
    closeLocked();
    return Codes::kGeneralFailure;
  }
  // The monitor of an earlier run stays joinable after its function has returned, and assigning to
  // a joinable std::thread ends the process through std::terminate.
  if (monitor.joinable()) {
    logger()->info("FileDownloadManager::runThisThread thread is already running. Closing it first");
    joinMonitor();
  }
  // Set before the thread starts, because the monitor returns at once when it finds kIdle.
  setState(kDownloading);
  logger()->info("starting the mac thread");
  try {
    monitor = std::thread(&FileDownloadManager::monitorEntry, this);
  } catch (const std::system_error& failure) {
    logger()->error("", "failed to create the file download thread. Fatal Error. %d", failure.code().value());
    // The state is kDownloading by now, so closeLocked takes its full stop path and ends the pool
    // and the writer started above.
    closeLocked();
    return Codes::kGeneralFailure;
  }
  return Codes::kSuccess;
}

// Lays out the whole part as segments with nothing downloaded yet. Used for a fresh start and when
// the state file cannot be resumed from.
int32_t FileDownloadManager::createJobsForFileOnServer() {
  auto logger = dleLogger::getCurrentLogger;
  DLESegmentMemoryPool& segments = data.getSegmentPool();
  const DLEPreference& preferences = data.getPreferences();
  const uint64_t length = data.getPartLength();
  const uint64_t size = preferences.segmentSize;
  // Without a length, or as a single stream, there is nothing to divide: one job carries the whole
  // transfer, the layout stays empty and the count to finish is 1.
  if (length == 0 || data.isSingleStream()) {
    SegmentHandle segment;
    if (segments.reserveSize(1)) segment = segments.takeSegment(0);
    if (!segment) {
      logger()->error("", "failed to create a new segment");
      return Codes::kStepFailed;
    }
    segment->init(0, 0, 0);
    data.setSegmentLayout(SegmentLayout());
    if (!data.createAndAddDownloadingJob(std::move(segment), 0, 0, false)) return Codes::kStepFailed;
    logger()->info("number of segments created %d", 1);
    data.getWriterBacklog().segmentsToFinish.store(1);
    return Codes::kSuccess;
  }
  logger()->info("Segment Size for current session is %d", static_cast<int>(size));
  // A part of 103 bytes in segments of 10 has 10 full segments (0 to 9) and a remainder of 3 bytes
  // as segment 10.
  const uint64_t full = length / size;
  const bool remainder = length % size != 0;
  if (!segments.reserveSize(full + 1)) return Codes::kStepFailed;
  // Tail first: the remainder, then the last five full segments from the end, then the others in order.
  const bool tailFirst = preferences.tailSegmentsFirst;
  // With 10 full segments and a remainder, tail first gives tailStart 5 and the order 10, 9, 8, 7,
  // 6, 5, 0, 1, 2, 3, 4. With 3 full segments tailStart is 0 and the countdown takes them all.
  // Without tail first it equals `full`, so the countdown adds none and the order is plain.
  const uint64_t tailStart = !tailFirst ? full : (full > kTailSegments ? full - kTailSegments : 0);
  SegmentLayout layout;
  if (tailFirst && remainder) layout.add(full);
  // `i` stays one above the index added, so the unsigned counter does not wrap below 0 when
  // tailStart is 0.
  for (uint64_t i = full; i > tailStart; --i) layout.add(i - 1);
  for (uint64_t i = 0; i < tailStart; ++i) layout.add(i);
  if (!tailFirst && remainder) layout.add(full);
  // Read before the layout is moved from on the next line.
  const uint64_t count = layout.remaining();
  data.setSegmentLayout(std::move(layout));
  logger()->info("number of segments created %d", static_cast<int>(count));
  // Counts the whole layout and not just the jobs queued now, because the monitor takes zero as
  // the end of the download.
  data.getWriterBacklog().segmentsToFinish.store(static_cast<int64_t>(count));
  return data.queueNextDownloadJobs() ? Codes::kSuccess : Codes::kStepFailed;
}

// Rebuilds the layout from the state file: a complete segment only adds to the progress, and any
// other enters the layout with the bytes it already has. A failure can come after some progress
// was added, so the caller must reset it before laying out the file again.
int32_t FileDownloadManager::createJobsForFileOnLocalDisk() {
  auto logger = dleLogger::getCurrentLogger;
  DLESegmentMemoryPool& segments = data.getSegmentPool();
  MAMDFileManager& stateFile = data.getStateFile();
  const uint64_t length = data.getPartLength();
  const uint64_t size = data.getPreferences().segmentSize;
  const uint64_t full = length / size;
  const uint64_t count = length % size != 0 ? full + 1 : full;
  if (!segments.reserveSize(full + 1)) return Codes::kStepFailed;
  logger()->info("num of jobs to be created is %d", static_cast<int>(full));
  SegmentLayout layout;
  for (uint64_t i = 0; i < count; ++i) {
    // The segment after the full ones gets what is left: with 103 bytes in segments of 10, segment
    // 10 has 103 - 100 = 3 bytes.
    const uint64_t segmentSize = i < full ? size : length - full * size;
    uint64_t done = 0;
    // A damaged slot or a count above the segment's size: the caller starts afresh.
    if (!stateFile.getBytesDownloadedForSegment(i, done, segmentSize)) return Codes::kStepFailed;
    if (done == segmentSize) {
      logger()->info("already downloaded bytes for segment %d is %d", static_cast<int>(i), static_cast<int>(done));
      data.addProgressBytes(done);
      continue;
    }
    if (done > 0) {
      logger()->info("partially downloaded bytes for segment %d is %d", static_cast<int>(i), static_cast<int>(done));
    }
    layout.add(i, done);
  }
  const int64_t jobs = static_cast<int64_t>(layout.remaining());
  data.setSegmentLayout(std::move(layout));
  const DLEProgressStruct progress = data.getProgress();
  data.callIntercepts(IDleIntercept::PROGRESS, &progress, sizeof(progress));
  logger()->info("number of jobs created when resuming from disk  are %d", static_cast<int>(jobs));
  // Zero is possible when the state file shows nothing left to fetch; the monitor takes it as the
  // sign to run completion.
  data.getWriterBacklog().segmentsToFinish.store(jobs);
  return data.queueNextDownloadJobs() ? Codes::kSuccess : Codes::kStepFailed;
}

// The caller holds managerLock. The downloaders are told to pause before the writer, which takes
// their data. The progress state changes only with kPaused, so the passing kPauseRequested does
// not show there.
void FileDownloadManager::pauseLocked() {
  setState(kPauseRequested, false);
  pool.pauseAllThreads();
  if (writer) {
    writer->pause();
    // The writer finishes the piece it is on; the files are flushed once it rests (it tells when it does).
    writer->waitUntilPaused(timings.poolPoll * timings.jobStopGiveUpPoll);
  }
  setState(kPaused);
  data.resetProgressIfSingleStream();
  data.syncFiles();
}

int32_t FileDownloadManager::pauseDownload() {
  DLELockGuard guard(managerLock);
  if (!initialised) return Codes::kNotInitialised;
  if (state.load() != kDownloading) {
    dleLogger::getCurrentLogger()->info("DLE is not running. so, cannot pause it now");
    return Codes::kNotRunning;
  }
  pauseLocked();
  return Codes::kSuccess;
}

int32_t FileDownloadManager::resumeDownload() {
  DLELockGuard guard(managerLock);
  auto logger = dleLogger::getCurrentLogger;
  if (!initialised) return Codes::kNotInitialised;
  const int32_t current = state.load();
  // Resuming a download that is not paused counts as success, whereas pauseDownload returns
  // kNotRunning for one that is not downloading.
  if (current != kPauseRequested && current != kPaused) {
    logger()->info("dle is not paused. So, no need to resume");
    return Codes::kSuccess;
  }
  data.reopenConnection();
  const RemoteValidators recorded = data.getRecordedHeaders().validators();
  // If the file changed during the pause, going on would join old and new bytes, so the server's
  // validators are compared before any thread moves. With neither an ETag nor a Last-Modified
  // recorded there is nothing to compare. A failed fetch or a difference returns early and leaves
  // the download paused.
  if (!recorded.etag.empty() || !recorded.lastModified.empty()) {
    RemoteValidators now;
    if (!data.fetchValidatorsFromServer(now)) return Codes::kStepFailed;
    if (data.getRecordedHeaders().validatorsDiffer(now)) {
      logger()->info("The new ETAG (%s) is different from the previous ETAG value (%s). So, the current download is "
                     "invalid.",
                     now.etag.c_str(), recorded.etag.c_str());
      ErrorStruct error;
      error.errorType = ERROR_BITS_SWAPPED_ON_SERVER;
      error.recoveryAction = Action::kFileChangedOnServer;
      error.errorMessage = kChangedAtResume;
      data.setLastError(error);
      return Codes::kFileChangedOnServer;
    }
  }
  // The progress state follows only at the end, so kDownloading does not show there before the
  // pool and the writer have been told to resume.
  setState(kDownloading, false);
  pool.resumeAllActiveThreads();
  if (writer) writer->resume();
  data.setProgressState(kDownloading);
  return Codes::kSuccess;
}

// Takes no managerLock, so a progress query does not wait for a pause or close under way.
int32_t FileDownloadManager::getDownloadProgress(DLEProgressStruct& progress) {
  if (!initialised) return Codes::kNotRunning;
  progress = data.getProgress();
  return Codes::kSuccess;
}

int32_t FileDownloadManager::getLastError(ErrorStruct& error) {
  error = data.getLastError();
  return Codes::kSuccess;
}

int32_t FileDownloadManager::closeDownloader() {
  // Raised before waiting for the lock, so that the monitor leaves its loop and stops trying for
  // the lock; without it, the join in closeLocked could wait for ever. It is cleared afterwards so
  // that a later run can use the object again.
  closing.store(true);
  {
    DLELockGuard guard(managerLock);
    closeLocked();
  }
  closing.store(false);
  return Codes::kSuccess;
}

// Stops along the path of the data: first the downloaders, then the writer, then the files are
// flushed and the shared data is closed. The caller holds managerLock. The monitor calls this too,
// so it does not join the monitor. The state ends at kIdle even when closing the data fails.
int32_t FileDownloadManager::stopLocked() {
  auto logger = dleLogger::getCurrentLogger;
  if (!initialised) return Codes::kNotInitialised;
  setState(kStopping, false);
  pool.terminateAllThreads();
  if (writer) {
    if (!writer->terminate()) logger()->error("", "Failed to terminate the file serializer thread.");
    logger()->info("waiting to terminate file serializer job");
    writer->waitTillTerminate();
  }
  data.syncFiles();
  const bool closed = data.closeDownloadGlobalData();
  if (!closed) logger()->error("", "failed to close the download global data");
  setState(kIdle, false);
  return closed ? Codes::kSuccess : Codes::kStepFailed;
}

void FileDownloadManager::joinMonitor() {
  if (!monitor.joinable()) return;
  // A thread cannot join itself, so on the monitor's own thread the handle is detached and the
  // thread ends by itself.
  if (monitor.get_id() == std::this_thread::get_id()) {
    dleLogger::getCurrentLogger()->error("", "failed to join with the current worker thread");
    monitor.detach();
    return;
  }
  monitor.join();
}

// Ends a run in whatever state it is and takes the object back to where it was before init. The
// caller holds managerLock; a second call does nothing.
void FileDownloadManager::closeLocked() {
  if (!initialised) return;
  const int32_t current = state.load();
  // kCompleted and kPlacingFailed are set only after completion has called stopLocked, so the stop
  // is not repeated for them.
  if (current != kCompleted && current != kIdle && current != kStopping && current != kPlacingFailed) {
    dleLogger::getCurrentLogger()->info("download is not complete and hence stopping the download now");
    stopLocked();
  }
  pool.terminateAllThreads();
  // The writer can go before the monitor has ended, because the monitor reaches it only in
  // pauseLocked and stopLocked, which need the lock held here.
  writer.reset();
  // The monitor gives up on the manager lock while closing, so it ends without it.
  joinMonitor();
  setState(kIdle);
  // Cleared last, because stopLocked returns at once when it is not set.
  initialised = false;
}

void FileDownloadManager::monitorEntry(FileDownloadManager* manager) { manager->runThisThread(); }

void FileDownloadManager::sendProgress() {
  if (!initialised) return;
  const DLEProgressStruct progress = data.getProgress();
  data.callIntercepts(IDleIntercept::PROGRESS, &progress, sizeof(progress));
}

void FileDownloadManager::applyParkRequests() {
  for (int32_t index : data.getThreadActivity().takeParkRequests()) pool.deactivateThread(index);
}

// The monitor thread's loop. `tick` runs from 0 to cycle - 1, and the periodic steps are tied to
// values of it, so they keep their spacing without timers of their own. Client calls change
// `state` meanwhile, so it is read afresh on each pass.
void FileDownloadManager::runThisThread() {
  DLEAnalyzer analyzer(this);
  deadSince = 0;
  const DLEPreference& preferences = data.getPreferences();
  const int32_t threads = static_cast<int32_t>(preferences.threadCount);
  if (preferences.adaptiveThreadCount) {
    // Starts half of the threads, rounded up: 8 give 4 and 5 give 3. The adaptive step can add the
    // others later.
    for (int32_t i = 0; i < threads; i += 2) pool.activateNextThread();
  } else {
    pool.activateAllThreads();
  }
  if (state.load() == kIdle) return;
  // The fallback also keeps the modulo below from dividing by zero.
  const int cycle = timings.monitorTicksPerCycle > 0 ? timings.monitorTicksPerCycle : 100;
  const int progressTicks = TicksOf(timings.progressInterval, timings.monitorTick);
  const int errorTicks = TicksOf(timings.errorInterval, timings.monitorTick);
  // In a cycle of 100 the statistics fall on tick 10 and the dead connection check on tick 20,
  // each once a cycle and on different passes.
  const int analyticsTick = cycle / 10;
  const int deadConnectionTick = cycle / 5;
  const bool singleStream = data.isSingleStream();
  int tick = 0;
  bool finished = false;
  while (state.load() != kStopping && !finished && !closing.load()) {
    tick = (tick + 1) % cycle;
    // The tick; the last segment on disk ends it at once, so the completion does not wait for the clock.
    data.getWriterBacklog().awaitNoSegmentLeft(timings.monitorTick);
    // An interval longer than the cycle is cut to once per cycle, since then only tick 0 matches.
    if (tick % progressTicks == 0) sendProgress();
    if (tick == analyticsTick) sendAnalyticsDataToPELKClient();
    int32_t expected = kPauseRequested;
    // Changes the state only if it is still kPauseRequested, so a stop or resume stored by another
    // thread in the meantime is not overwritten.
    state.compare_exchange_strong(expected, kPaused);
    const int32_t current = state.load();
    if (current == kPaused) {
      // While paused, only the progress and the statistics above go on; errors, dead connections
      // and adaptation wait for the resume.
      std::this_thread::sleep_for(timings.monitorPausedSleep);
    } else if (current == kDownloading || current == kPauseRequested) {
      applyParkRequests();
      if (data.getWriterBacklog().segmentsToFinish.load() > 0) {
        if (tick % errorTicks == 0) errorStep(finished);
        // errorStep may just have stopped the run, so the steps after it look at `finished` first.
        if (!finished && tick == deadConnectionTick && !singleStream) deadConnectionStep();
        if (!finished && !singleStream) {
          // In a cycle of 100 the newer algorithm acts on ticks 33, 66 and 99, the other on tick
          // 50.
          const bool adaptiveTick = preferences.newAdaptiveAlgorithm
                                        ? (tick == cycle / 3 || tick == 2 * cycle / 3 || tick == cycle - 1)
                                        : tick == cycle / 2;
          if (adaptiveTick) takeAdaptiveActionToOptimizeDownload(analyzer);
        }
      } else {
        completion();
        // Set whatever the outcome, because completion reports success or failure itself and must
        // not run twice.
        finished = true;
      }
    }
    // stopLocked passes through kStopping and rests at kIdle, so the loop condition alone could
    // miss a stop.
    if (state.load() == kIdle) break;
  }
}

// The error is stored and sent before kFailed shows. Callers hold managerLock and have called
// stopLocked first.
void FileDownloadManager::failLocked(ErrorStruct error) {
  data.setLastError(error);
  data.callIntercepts(IDleIntercept::DOWNLOAD_ERROR, &error, sizeof(error));
  setState(kFailed);
}

// Takes one error from `data`, which also chooses the action, and carries that action out.
// `finished` is set only by the branches that end the run; the others leave the monitor running.
void FileDownloadManager::errorStep(bool& finished) {
  auto logger = dleLogger::getCurrentLogger;
  ErrorStruct error;
  int32_t type = INTERNAL_ERROR_NONE;
  const int32_t action = data.handleNextError(error, type);
  if (action == Action::kNoError) return;
  data.resetProgressIfSingleStream();
  const auto code = static_cast<int>(error.extendedErrorCode);
  switch (action) {
    case Action::kPause: {
      // The error is in place before the pause shows, so a client that sees the pause finds its reason.
      data.setLastError(error);
      if (!lockForMonitor()) return;
      // The client may have paused or stopped the download while this thread waited for the lock,
      // so the state is looked at again.
      if (state.load() == kDownloading) pauseLocked();
      managerLock.freeLock();
      // Errors of the same type left in the queue could pause the download again right after a
      // resume. This and the call to the intercepts come after the lock is freed, unlike in the
      // fatal branches.
      data.removeErrorPacketsOfType(type);
      data.callIntercepts(IDleIntercept::DOWNLOAD_ERROR, &error, sizeof(error));
      return;
    }
    case Action::kRetry:
      logger()->info("some intermittent error. Retrying now. Error code is %d and error type is %d", code,
                     error.errorType);
      return;
    case Action::kFatalCheckServer: {
      if (!lockForMonitor()) return;
      stopLocked();
      // The run is stopped before the server is asked, so no worker is writing when the data has
      // to be cleaned up. A changed file replaces the first error with one that cannot be resumed;
      // otherwise the first error is reported and no cleanup is done here.
      if (!data.isSingleStreamAskedByClient() && data.hasFileChangedOnServer()) {
        data.cleanupFileDownload();
        setState(kIdle, false);
        error.errorType = ERROR_BITS_SWAPPED_ON_SERVER;
        error.recoveryAction = Action::kFileChangedOnServer;
        error.errorMessage = kChangedAtFatal;
        error.isResumable = false;
      }
      logger()->error("", "Fatal error has occurred. Error code is %d and error type is %d",
                      static_cast<int>(error.extendedErrorCode), error.errorType);
      failLocked(error);
      managerLock.freeLock();
      finished = true;
      return;
    }
    case Action::kFatalDeleteData: {
      if (!lockForMonitor()) return;
      logger()->error("", "Fatal termination error has occurred. Error code is %d and error type is %d. Downloaded "
                          "files would be cleaned now",
                      code, error.errorType);
      // Stopping comes first, so that the workers no longer write to the files about to be cleaned
      // up.
      stopLocked();
      data.cleanupFileDownload();
      failLocked(error);
      managerLock.freeLock();
      finished = true;
      return;
    }
    case Action::kWaitThenResume: {
      // The monitor itself waits, in steps of one tick, so a stop or close is noticed soon. Its
      // periodic work rests until the time is up.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(error.waitSeconds);
      while (std::chrono::steady_clock::now() < until) {
        if (stoppingOrClosing()) return;
        std::this_thread::sleep_for(timings.monitorTick);
      }
      logger()->info("some intermittent error. Retrying now (after wait). Error code is %d and error type is %d", code,
                     error.errorType);
      pool.resumeAllActiveThreads();
      return;
    }
    case Action::kRetriesExhausted: {
      if (!lockForMonitor()) return;
      error.isResumable = false;
      logger()->error("", "Number of retry exceeds the limit. The error is considered as fatal now. The error type is "
                          "%d and error code is %d",
                      error.errorType, code);
      stopLocked();
      failLocked(error);
      managerLock.freeLock();
      finished = true;
      return;
    }
    default:
      return;
  }
}

// Cancels the current job of each active thread that has been idle too long, and queues an error
// only when no connection has shown life for the whole of deadConnectionLimit.
void FileDownloadManager::deadConnectionStep() {
  auto logger = dleLogger::getCurrentLogger;
  const int64_t now = DleMonotonicMillis();
  // Idle is counted in whole seconds: a connection without activity for "0 seconds" is never dead.
  const int64_t idleLimit = std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timings.deadConnectionIdle).count(), kMillisPerSecond);
  bool cancelled = false;
  bool live = false;
  for (const ThreadActivityRecords::Snapshot& record : data.getThreadActivity().snapshot()) {
    if (!record.active) continue;
    // A thread without any activity yet is measured from its start, so a connection that never
    // answers is found too.
    const int64_t since = record.lastActivityTime != 0 ? record.lastActivityTime : record.startTime;
    const int64_t idle = now - since;
    if (idle >= idleLimit) {
      logger()->info("Canceling the job for thread %d. The thread seems to be hanged since no activity for the last "
                     "%ld seconds. time reported is %ld",
                     record.index, static_cast<long>(idle / kMillisPerSecond),
                     static_cast<long>(since / kMillisPerSecond));
      pool.cancelThreadCurrentJob(record.index);
      cancelled = true;
    } else if (record.lastActivityTime != 0) {
      // A thread that has started but shown no activity counts as neither dead nor live. If it
      // cleared deadSince, the restart after each cancelled job could put the error off without
      // end.
      live = true;
    }
  }
  // The limit is a time with every connection dead, however often this step runs and however many threads it
  // finds: a loaded machine that runs it late or a pool of many threads does not bring the error sooner.
  if (live) {
    deadSince = 0;
  } else if (cancelled && deadSince == 0) {
    deadSince = now;
  }
  // With a limit of 60 s and the first dead finding at 100 s, a step at 160 s or later queues the
  // error, unless a live thread cleared deadSince in between.
  const int64_t limit = std::chrono::duration_cast<std::chrono::milliseconds>(timings.deadConnectionLimit).count();
  if (deadSince != 0 && now - deadSince >= limit) {
    logger()->error("", "dead connections count reached maximum limit of %d",
                    static_cast<int>(limit / kMillisPerSecond) - 1);
    InternalErrorPacket packet;
    packet.type = INTERNAL_ERROR_DEAD_CONNECTIONS;
    packet.code = kDeadConnectionCode;
    packet.message = kDeadConnections;
    // Only queued here; errorStep picks errors up through `data` and carries out the action chosen
    // for them. deadSince then starts over, so the next such error needs a full limit again.
    data.addErrorPacket(packet);
    deadSince = 0;
  }
}

// Samples and sends statistics on each call, even when the thread count is not adaptive, but
// changes the pool by at most one thread and only after enough calls.
void FileDownloadManager::takeAdaptiveActionToOptimizeDownload(DLEAnalyzer& analyzer) {
  auto logger = dleLogger::getCurrentLogger;
  const int32_t active = pool.getActiveThreadCount();
  ++adaptiveStepCounter;
  analyzer.sampleDLEState();
  analyzer.sendAnalyticsData();
  const DLEPreference& preferences = data.getPreferences();
  // With 8 active threads the counter must pass 8 / 4 + 4 = 6, so the seventh call since the last
  // decision is the first that can act.
  if (!preferences.adaptiveThreadCount || adaptiveStepCounter <= static_cast<uint64_t>(active / 4 + 4)) return;
  bool valid = false;
  const int32_t action = analyzer.calculateNextAction(valid);
  // The counter is not reset here, so the next call tries again without another round of waiting.
  if (!valid) return;
  adaptiveStepCounter = 0;
  if (action == EXCITE && preferences.threadCount > static_cast<uint64_t>(active)) {
    logger()->info("incrementing the thread. now the active thread count is %d", active + 1);
    pool.activateNextThread();
  } else if (action == DAMP && active >= 2) {
    logger()->info("decrementing the thread count. now the active thread count is %d", active - 1);
    pool.deactivateNextThread();
  } else if (action == EXCITE || action == DAMP) {
    // The action could not be carried out: EXCITE with all threads active, or DAMP with fewer than
    // two. Recording NOP keeps the analyzer's last action in line with what was done.
    analyzer.setLastAction(NOP);
  }
}

// Runs on the monitor thread once no segment is left. It checks the bytes, deletes the state file,
// trims a single stream, stops the workers and only then renames or decodes the partial file.
// After lockForMonitor succeeds, both ways out must free the lock.
void FileDownloadManager::completion() {
  auto logger = dleLogger::getCurrentLogger;
  sendProgress();
  sendAnalyticsDataToPELKClient();
  // A close under way wins: the partial file is then not put in place.
  if (!lockForMonitor()) return;
  const bool singleStream = data.isSingleStream();
  // Every byte of the part (of the stream) must be on disk before the file goes in place.
  if (!data.allBytesOnDisk()) {
    logger()->error("", "%s: %llu of %llu bytes", kIncomplete, static_cast<unsigned long long>(data.getProgressBytes()),
                    static_cast<unsigned long long>(data.getPartLength()));
    stopLocked();
    ErrorStruct error;
    error.errorType = ERROR_DOWNLOAD_FILE_INVALID;
    error.errorMessage = kIncomplete;
    error.recoveryAction = Action::kFatalCheckServer;
    failLocked(error);
    managerLock.freeLock();
    return;
  }
  // Only a warning, because all the bytes are on disk by now and a leftover state file does not
  // keep the file from being placed.
  if (!data.deleteStateFile()) {
    logger()->warn("", "[WARN]: Failed to delete the mamd file. May be due to some unclosed handle.");
  }
  // Read before stopLocked closes the shared data; the value is needed for the log line at the
  // end.
  const uint64_t bytes = data.getProgressBytes();
  const bool trimmed = data.trimSingleStreamFile();
  stopLocked();
  // The stream's bytes are the server's coded ones: every coding it names is undone; one that cannot be is a
  // failure, never a file kept as the server coded it.
  const std::string encoding = singleStream ? data.getRecordedHeaders().get(kContentEncodingHeader) : std::string();
  std::string unknown;
  // Three outcomes: no value means that a coding is unknown and the file is not placed, an empty
  // list means a plain rename, and otherwise the listed codings are undone.
  const std::optional<std::vector<dleContentCoding::Coding>> codings =
      dleContentCoding::ParseContentEncoding(encoding, &unknown);
  bool placed = false;
  if (!trimmed) {
    placed = false;
  } else if (!codings) {
    logger()->error("", "%s: %s", kUnknownCoding, unknown.c_str());
    ErrorStruct error;
    error.errorType = ERROR_HTTP_FAILURE;
    error.errorMessage = std::string(kUnknownCoding) + ": " + unknown;
    error.recoveryAction = Action::kFatalCheckServer;
    // Stored because the shared failure branch below takes its error from getLastError.
    data.setLastError(error);
  } else if (!codings->empty()) {
    logger()->info("%s encoding received in respose header. Going to unzip...", encoding.c_str());
    placed = data.unzipTemporaryDownloadedFile("", *codings);
  } else {
    logger()->info("No encoding received in respose header. Going to rename...");
    placed = data.renameTemporaryDownloadedFile("");
  }
  if (placed) {
    // The intercept gets the path with its length without the terminating zero, and is called
    // before kCompleted shows.
    const std::string path = data.finalFilePath();
    data.callIntercepts(IDleIntercept::DOWNLOAD_COMPLETED, path.c_str(), path.size());
    setState(kCompleted);
    const double millis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - startTime).count();
    logger()->info("File download complete: %s size: %llu Bytes, Time Taken:%lf milliseconds ",
                   data.getPreferences().serverFullPath.c_str(), static_cast<unsigned long long>(bytes), millis);
  } else {
    logger()->error("", "An error has occurred while renaming the temporary named downloaded file.");
    // Set ahead of the error call, so a handler that asks for the progress already finds the
    // failure there.
    data.setProgressState(kPlacingFailed);
    ErrorStruct error = data.getLastError();
    data.callIntercepts(IDleIntercept::DOWNLOAD_ERROR, &error, sizeof(error));
    setState(kPlacingFailed);
  }
  // Read after the final state is set, so the last progress record carries kCompleted or
  // kPlacingFailed.
  const DLEProgressStruct progress = data.getProgress();
  data.callIntercepts(IDleIntercept::PROGRESS, &progress, sizeof(progress));
  managerLock.freeLock();
}

// Sends one record for the queues and then one for each thread. The intercepts get pointers to
// local records that are gone afterwards, so a handler that keeps the figures must copy them.
void FileDownloadManager::sendAnalyticsDataToPELKClient() {
  DLEQueueStatistics queues;
  queues.pendingWriterJobs = static_cast<int32_t>(data.getJobsCount(FILE_SERIALIZER_JOB));
  queues.activeDownloaderThreads = pool.getActiveThreadCount();
  queues.pendingDownloadJobs = static_cast<int32_t>(data.getJobsCount(DOWNLOAD_JOB));
  data.callIntercepts(IDleIntercept::QUEUE_STATISTICS, &queues, sizeof(queues));
  for (const ThreadActivityRecords::Snapshot& record : data.getThreadActivity().snapshot()) {
    DLEThreadStatistics thread;
    thread.threadIndex = record.index;
    thread.workerNumber = record.index;
    thread.bytesDelivered = record.bytesDelivered;
    data.callIntercepts(IDleIntercept::THREAD_STATISTICS, &thread, sizeof(thread));
  }
}

// This and the two members below take no managerLock, so the caller need not hold it.
uint64_t FileDownloadManager::bytesReceivedInRun() { return data.bytesReceivedInRun.load(); }

uint64_t FileDownloadManager::pendingWriterJobs() { return data.getJobsCount(FILE_SERIALIZER_JOB); }

void FileDownloadManager::sendAnalyzerStatistics(const DLEAnalyzerStatistics& statistics) {
  data.callIntercepts(IDleIntercept::ADAPTIVE_STATISTICS, &statistics, sizeof(statistics));
}
