// DownloadGlobalData: what one download shares between its manager, its monitor thread, the downloader jobs and
// the writer jobs: the preferences, the HTTP sessions, the remote file's size and validators, the target folder
// with the partial file and its resume state file, the job queues (it is the JobPoolContainer), the segment pool,
// the registered intercepts, the pending error packets with the last error, the progress record and the per-thread
// activity records. It prepares a download (remote size, file part, resume or fresh start, target folder, partial
// file) and finishes one (rename or decompression into the final name, or clean-up). The size probe, the resume
// check and the placement have units of their own (remote_size_probe.h, resume_validation.h,
// download_placement.h).
//
// Resume: the state file is used only when its headers match the current remote file (validators, URL, size,
// segment size, file part) and the partial file is at least the file part's length; anything else starts afresh.
// Ranged requests carry "If-Range" with the recorded entity tag when it is a strong one, else with the recorded
// Last-Modified, so a file that changes on the server in the middle of a run answers with the whole new file, which
// the downloaders refuse (as they refuse a 206 that names other validators).
//
// Files: the target folder is opened (made when missing) once per run with the rights of the user who can change
// it, and every file of the run is made, opened, renamed and removed through it by name (download_target_folder.h).
// The partial file is extended to the part's length only after the free space was checked; a disk without room
// fails the start with the disk-full error. A completed download leaves no state file beside the target.
//
// Jobs: the segments still to fetch are a SegmentLayout; download jobs (each with its HTTP client) are made from it
// only a few at a time, when the downloaders take them, so memory does not follow the announced size.
//
// Thread rules: initialize, initializeFileDownload and the finishing steps run on the controlling or monitor
// thread while no downloader works. The progress, the counters and the activity records are atomics; the error
// packets and the error handler are guarded by the error lock, the intercepts by the intercept lock, the last error
// and the recorded headers by a mutex of their own, the layout by its own. Ownership: the data owns its folder,
// files, queues and segments; intercept objects stay the client's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/content_coding.h"
#include "download_engine/data_segment.h"
#include "download_engine/dle_error_handler.h"
#include "download_engine/dle_file_util.h"
#include "download_engine/dle_global_sessions_container.h"
#include "download_engine/dle_lock.h"
#include "download_engine/dle_preference.h"
#include "download_engine/dle_records.h"
#include "download_engine/dle_segment_memory_pool.h"
#include "download_engine/dle_timings.h"
#include "download_engine/download_target_folder.h"
#include "download_engine/internal_error_packet.h"
#include "download_engine/job_pool_container.h"
#include "download_engine/mamd_file_manager.h"
#include "download_engine/resume_validation.h"
#include "download_engine/segment_layout.h"

class DownloadGlobalData;

// One piece of a segment for the writer. The last piece carries the segment itself (its owner moves to the writer
// job); an earlier piece only points at a segment that its download job still owns and fills, and is counted in
// the segment's bytesWithWriter until it is written.
struct WriterPiece {
  SegmentHandle owner;          // the last piece: the segment
  DataSegment* view = nullptr;  // an earlier piece: the segment its download job owns
  int32_t index = 0;
  uint64_t bufferOffset = 0;
  uint64_t length = 0;
  uint64_t filePosition = 0;
  uint64_t bufferBytes = 0;     // the last piece: its segment's buffer, counted in buffersWithWriter

  DataSegment* segment() const { return owner ? owner.get() : view; }
  bool lastPiece() const { return static_cast<bool>(owner); }
};

// Makes the download's jobs (the jobs know the global data, so the data reaches them through this interface).
class IDownloadJobFactory {
 public:
  virtual ~IDownloadJobFactory() = default;
  // Null when the job cannot be initialised; the segment (the piece) is then left with the caller.
  virtual std::unique_ptr<BaseJob> makeDownloadJob(DownloadGlobalData* data, SegmentHandle&& segment, int32_t index,
                                                   uint64_t bytesDone) = 0;
  virtual std::unique_ptr<BaseJob> makeSerializationJob(DownloadGlobalData* data, WriterPiece&& piece) = 0;
};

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

// The validators of the remote file.
struct RemoteValidators {
  std::string etag;
  std::string lastModified;
};

inline constexpr char kEtagHeader[] = "ETag";
inline constexpr char kLastModifiedHeader[] = "Last-Modified";
inline constexpr char kContentEncodingHeader[] = "Content-Encoding";
inline constexpr char kIfRangeHeader[] = "If-Range";

class DownloadGlobalData : public JobPoolContainer {
 public:
  // Download jobs made ahead of the downloaders: this many per downloader thread, at least kMinJobWindow.
  static constexpr uint64_t kJobWindowPerThread = 2;
  static constexpr uint64_t kMinJobWindow = 4;

  DownloadGlobalData();
  ~DownloadGlobalData() override;
  DownloadGlobalData(const DownloadGlobalData&) = delete;
  DownloadGlobalData& operator=(const DownloadGlobalData&) = delete;

  bool initialize(const DLEInputStruct& request);
  bool isInitialised() const { return initialised; }
  // Prepares a run: remote size, file part, resume check, folder, partial file and state file.
  bool initializeFileDownload();
  bool retrieveRemoteFileSize();
  bool validateFilePartDownloadPreference();
  bool validateMAMDHeaders(const MAMDFileManager::HeaderMap& stored);
  void createMAMDHeadersMap(MAMDFileManager::HeaderMap& headers);

  void addDLEIntercept(int32_t type, IDleIntercept* object);
  int32_t callIntercepts(int32_t type, const void* data, uint64_t size);

  void setJobFactory(std::unique_ptr<IDownloadJobFactory> factory) { jobFactory = std::move(factory); }
  // Both take the segment (the piece) only when they succeed.
  bool createAndAddDownloadingJob(SegmentHandle&& segment, int32_t index, uint64_t bytesDone, bool atFront);
  bool createAndAddSerializationJob(WriterPiece&& piece);

  // The segments still to fetch (replacing any); jobs are made from them as the downloaders take them.
  void setSegmentLayout(SegmentLayout layout);
  // Makes download jobs from the layout until the window is full; false when one could not be made.
  bool queueNextDownloadJobs();
  uint64_t segmentsNotQueued();

  void addErrorPacket(const InternalErrorPacket& packet);
  // The next decision over the lowest pending error type; DLERecoveryAction::kNoError when nothing is pending.
  int32_t handleNextError(ErrorStruct& error, int32_t& type);
  void removeErrorPacketsOfType(int32_t type);
  // Runs one packet through the download's handler (outside a batch) and makes the result the last error.
  int32_t processErrorNow(const InternalErrorPacket& packet);
  void setPELKErrorState(int32_t type, const std::string& message, int64_t code, bool resumable);
  void setLastError(const ErrorStruct& error);
  ErrorStruct getLastError();

  // A downloader received bytes: they count as activity once they reach liveConnectionBytes since the last.
  void noteBytesReceived(int32_t index, uint64_t bytes);
  void setDownloadThreadActivity(int32_t index);
  void setDownloadThreadStartTime(int32_t index);
  void setDownloadThreadEndTime(int32_t index);
  // The thread's last activity, or its start when it had none.
  int64_t lastActivityOf(int32_t index);
  // Bytes a downloader handed to the writer: they end the run of intermittent errors raised before them, except in
  // a single stream, whose every attempt starts again at byte 0 (the same bytes again are no progress).
  void updateThreadDownloadWork(int32_t index, uint64_t bytes);
  // Records for threads 0 to count-1, all inactive.
  void prepareThreadActivity(int32_t count);
  // A snapshot of the activity records: thread index, then (start, last activity, active, bytes).
  struct ActivitySnapshot {
    int32_t index = 0;
    int64_t startTime = 0;
    int64_t lastActivityTime = 0;
    bool active = false;
    uint64_t bytesDelivered = 0;
  };
  std::vector<ActivitySnapshot> activitySnapshot();

  void resetProgressIfSingleStream();
  void resetProgress() { progressBytes.store(0); }
  DLEProgressStruct getProgress() const;
  void setProgressState(int32_t state) { progressState.store(state); }
  void addProgressBytes(uint64_t bytes) { progressBytes.fetch_add(bytes); }
  uint64_t getProgressBytes() const { return progressBytes.load(); }

  // Every byte of the run is on disk: for a segmented download the progress equals the part's length; for a
  // single stream the bytes written equal what its completed response brought.
  bool allBytesOnDisk() const;
  // A completed single stream: the partial file cut to the stream's length (it was extended to the announced one).
  bool trimSingleStreamFile();
  bool renameTemporaryDownloadedFile(const std::string& newName);
  // The partial file decoded into the final one, undoing the stream's content codings (last first).
  bool unzipTemporaryDownloadedFile(const std::string& newName, const std::vector<dleContentCoding::Coding>& codings);
  // Removes the state file beside the target, also one an earlier run left.
  bool deleteStateFile();
  void cleanupFileDownload();
  bool closeDownloadGlobalData();
  bool reopenConnection() { return sessions.openHTTPConnection(); }
  bool setPreference(const DLEPrefStruct& preferences);
  // A new state file: magic line and the header block of this run.
  void writeFreshStateFile();
  // Flushes the partial file and the state file (pause, stop, completion).
  void syncFiles();

  // The validators of the remote file now, by a HEAD request; false when they cannot be read (not a 2xx answer).
  bool fetchValidatorsFromServer(RemoteValidators& now);
  bool fetchETAGValueFromServer(std::string& etag);
  // True only when the server answers the HEAD request with other validators than the ones recorded.
  bool hasFileChangedOnServer();
  // The recorded validators differ from `now` (only those recorded count).
  bool validatorsDiffer(const RemoteValidators& now);
  RemoteValidators recordedValidators();

  DLEPreference& getPreferences() { return preferences; }
  DLEGlobalSessionsContainer& getSessions() { return sessions; }
  DLEFileUtil& getPartialFile() { return partialFile; }
  MAMDFileManager& getStateFile() { return stateFile; }
  DLESegmentMemoryPool& getSegmentPool() { return segmentPool; }
  const DleTimings& getTimings() const { return timings; }

  std::string getRecordedHeader(const std::string& name);
  void setRecordedHeader(const std::string& name, const std::string& value);

  uint64_t getRemoteSize() const { return remoteSize; }
  uint64_t getPartStart() const { return partStart; }
  uint64_t getPartLength() const { return partLength; }
  // The one single-stream flag that decides this run: one plain GET for the whole file.
  bool isSingleStream() const { return preferences.singleStreamInEffect; }
  // Whether the client asked for the single stream (DLEPrefStruct::singleStream when the run was prepared); the
  // server's refusal of ranges makes a single stream too, without this.
  bool isSingleStreamAskedByClient() const { return singleStreamAskedByClient; }
  bool startedAfresh() const { return preferences.startedAfresh; }
  void setStartedAfresh(bool value) { preferences.startedAfresh = value; }
  std::string partialFileName() const { return preferences.partialFileName; }
  std::string stateFileName() const { return preferences.partialFileName + kStateFileExtension; }
  std::string partialFilePath() const { return preferences.targetFolder + preferences.partialFileName; }
  std::string stateFilePath() const { return partialFilePath() + kStateFileExtension; }
  std::string finalFilePath() const { return preferences.targetFolder + preferences.finalFileName; }

  std::atomic<int64_t> segmentsToFinish{0};
  // Bytes handed to writer jobs and not yet written.
  std::atomic<uint64_t> bytesAwaitingWriter{0};
  // Waits while the writer is further behind than DleTimings::writerBacklogBytes; false when `keepWaiting` says stop.
  bool waitForWriter(const std::function<bool()>& keepWaiting);
  // The buffers of segments whose last piece waits for the writer (their bytes): they are held until it is
  // written, so the memory of a download is the segments being filled and these.
  std::atomic<uint64_t> buffersWithWriter{0};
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
  std::atomic<uint64_t> bytesReceivedInRun{0};
  // Downloaders receiving a body right now: a ranged 503 while another one does is the server's connection cap.
  std::atomic<int32_t> bodiesInProgress{0};
  // Single stream: the bytes of the current attempt written so far, and the length of its completed response
  // (UINT64_MAX until one completed).
  std::atomic<uint64_t> streamBytesWritten{0};
  std::atomic<uint64_t> streamLength{UINT64_MAX};
  // A downloader thread that the server refused a further connection leaves the active set; the monitor applies
  // the requests (the downloader cannot take the pool's lock itself while a pause may hold it).
  void requestPark(int32_t threadIndex);
  std::vector<int32_t> takeParkRequests();

 protected:
  void refill(int32_t type) override;

 private:
  int32_t processLocked(const InternalErrorPacket& packet);
  bool openTargetFolder();
  bool createPartialFile();
  bool haveRoomForPart();
  bool extendPartialFile();
  bool openPartialFile();
  void applyIfRange();
  bool resumeChecksPass();
  std::string placementSource() const;
  std::string placementDestination(const std::string& newName) const;
  void platformError(int64_t code, const std::string& path);
  void fileSystemError(int errnoValue, const std::string& path);
  DownloadThreadActivity* activityOf(int32_t index);
  uint64_t jobWindow() const;
  ResumeRunFacts runFacts();

  DleTimings timings;
  std::unique_ptr<IDownloadJobFactory> jobFactory;
  DLEPreference preferences;
  std::map<int32_t, std::vector<IDleIntercept*>> intercepts;
  // Declared before the files that are opened through it.
  std::shared_ptr<DownloadTargetFolder> folder;
  DLEFileUtil partialFile;
  bool initialised = false;
  bool createdDirectory = false;
  bool createdFile = false;
  bool sizeRetrieved = false;
  DLEGlobalSessionsContainer sessions;
  DLEErrorHandler errorHandler;
  std::atomic<uint64_t> progressBytes{0};
  std::atomic<int32_t> progressState{DLEDownloadState::kIdle};
  std::mutex lastErrorMutex;
  ErrorStruct lastError;
  std::map<int32_t, std::vector<InternalErrorPacket>> pendingErrors;
  MAMDFileManager stateFile;
  DLESegmentMemoryPool segmentPool;
  DLELock errorLock;
  DLELock interceptLock;
  uint64_t remoteSize = 0;
  uint64_t partStart = 0;
  uint64_t partLength = 0;
  bool singleStreamAskedByClient = false;
  std::mutex headersMutex;
  std::map<std::string, std::string> recordedHeaders;
  std::mutex parkMutex;
  std::vector<int32_t> parkRequests;
  std::mutex activityMutex;
  std::map<int32_t, std::unique_ptr<DownloadThreadActivity>> activity;
  std::mutex layoutMutex;
  SegmentLayout layout;
  // waitForWriterBuffers: the bytes of held buffers that leave no room for a new one, and whether `held` does.
  uint64_t heldBuffersLimit() const;
  bool roomForBuffer(uint64_t held) const;
  // awaitWriter: the count of the writer's signals, under writerMutex.
  std::mutex writerMutex;
  std::condition_variable writerSignal;
  uint64_t writerSignals = 0;
  // awaitNoSegmentLeft: signalled by the last finishSegment.
  std::mutex finishMutex;
  std::condition_variable finishSignal;
};

// Monotonic milliseconds, the clock of the activity records.
int64_t DleMonotonicMillis();
