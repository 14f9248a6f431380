// DownloadGlobalData: what one download shares between its manager, its monitor thread, the downloader jobs and
// the writer jobs: the preferences, the HTTP sessions, the remote file's size and entity tag, the partial file and
// its resume state file, the job queues (it is the JobPoolContainer), the segment pool, the registered
// intercepts, the pending error packets with the last error, the progress record and the per-thread activity
// records. It prepares a download (remote size, file part, resume or fresh start, target folder and partial
// file) and finishes one (rename or decompression into the final name, or clean-up).
//
// Resume: the state file is used only when its headers match the current remote file (entity tag, URL, size,
// segment size, file part) and the partial file is at least the file part's length; anything else starts afresh.
// Ranged requests carry "If-Range" with the recorded entity tag when it is a strong one, so a file that changes
// on the server in the middle of a run answers with the whole new file, which the downloaders refuse.
//
// Thread rules: initialize, initializeFileDownload and the finishing steps run on the controlling or monitor
// thread while no downloader works. The progress, the counters and the activity records are atomics; the error
// packets and the error handler are guarded by the error lock, the intercepts by the intercept lock, the last error
// and the recorded headers by a mutex of their own. Ownership: the data owns its files, queues and segments;
// intercept objects stay the client's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/data_segment.h"
#include "download_engine/dle_error_handler.h"
#include "download_engine/dle_file_util.h"
#include "download_engine/dle_global_sessions_container.h"
#include "download_engine/dle_lock.h"
#include "download_engine/dle_preference.h"
#include "download_engine/dle_records.h"
#include "download_engine/dle_segment_memory_pool.h"
#include "download_engine/dle_timings.h"
#include "download_engine/internal_error_packet.h"
#include "download_engine/job_pool_container.h"
#include "download_engine/mamd_file_manager.h"

class DownloadGlobalData;

// Makes the download's jobs (the jobs know the global data, so the data reaches them through this interface).
class IDownloadJobFactory {
 public:
  virtual ~IDownloadJobFactory() = default;
  virtual std::unique_ptr<BaseJob> makeDownloadJob(DownloadGlobalData* data, DataSegment* segment, int32_t index,
                                                   uint64_t bytesDone) = 0;
  // Null when the job cannot be initialised.
  virtual std::unique_ptr<BaseJob> makeSerializationJob(DownloadGlobalData* data, DataSegment* segment,
                                                        int32_t index, uint64_t bufferOffset, uint64_t length,
                                                        uint64_t filePosition, bool lastPiece) = 0;
};

// One downloader thread's activity: monotonic milliseconds (0 = none) and the bytes it handed to the writer.
struct DownloadThreadActivity {
  std::atomic<int64_t> startTime{0};
  std::atomic<int64_t> lastActivityTime{0};
  std::atomic<int64_t> endTime{0};
  std::atomic<bool> active{false};
  std::atomic<uint64_t> bytesDelivered{0};
};

inline constexpr char kEtagHeader[] = "ETag";
inline constexpr char kContentEncodingHeader[] = "Content-Encoding";
inline constexpr char kIfRangeHeader[] = "If-Range";

class DownloadGlobalData : public JobPoolContainer {
 public:
  DownloadGlobalData();
  ~DownloadGlobalData();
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
  bool createAndAddDownloadingJob(DataSegment* segment, int32_t index, uint64_t bytesDone, bool atFront);
  bool createAndAddSerializationJob(DataSegment* segment, int32_t index, uint64_t bufferOffset, uint64_t length,
                                    uint64_t filePosition, bool lastPiece);

  void addErrorPacket(const InternalErrorPacket& packet);
  // The next decision over the lowest pending error type; DLERecoveryAction::kNoError when nothing is pending.
  int32_t handleNextError(ErrorStruct& error, int32_t& type);
  void removeErrorPacketsOfType(int32_t type);
  // Runs one packet through the download's handler (outside a batch) and makes the result the last error.
  int32_t processErrorNow(const InternalErrorPacket& packet);
  void setPELKErrorState(int32_t type, const std::string& message, int64_t code, bool resumable);
  void setLastError(const ErrorStruct& error);
  ErrorStruct getLastError();

  void setDownloadThreadActivity(int32_t index);
  void setDownloadThreadStartTime(int32_t index);
  void setDownloadThreadEndTime(int32_t index);
  // Bytes a downloader handed to the writer: they end the run of intermittent errors raised before them.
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
  DLEProgressStruct getProgress() const;
  void setProgressState(int32_t state) { progressState.store(state); }
  void addProgressBytes(uint64_t bytes) { progressBytes.fetch_add(bytes); }
  uint64_t getProgressBytes() const { return progressBytes.load(); }

  bool renameTemporaryDownloadedFile(const std::string& newName);
  bool unzipTemporaryDownloadedFile(const std::string& newName);
  void cleanupFileDownload();
  bool closeDownloadGlobalData();
  bool reopenConnection() { return sessions.openHTTPConnection(); }
  bool setPreference(const DLEPrefStruct& preferences);
  // A new state file at the path: magic line and the header block of this run.
  void writeFreshStateFile(const std::string& path);
  // Flushes the partial file and the state file (pause, stop, completion).
  void syncFiles();

  // The entity tag of the remote file now, by a HEAD request; false when it cannot be read (not a 2xx answer).
  bool fetchETAGValueFromServer(std::string& etag);
  // True only when the server answers the HEAD request with another entity tag than the one recorded.
  bool hasFileChangedOnServer();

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
  bool isSingleStreamRequested() const { return singleStreamRequested; }
  bool isSingleStream() const { return preferences.runSingleStream; }
  bool startedAfresh() const { return preferences.startedAfresh; }
  void setStartedAfresh(bool value) { preferences.startedAfresh = value; }
  std::string partialFilePath() const { return preferences.targetFolder + preferences.partialFileName; }
  std::string stateFilePath() const { return partialFilePath() + kStateFileExtension; }
  std::string finalFilePath() const { return preferences.targetFolder + preferences.finalFileName; }

  std::atomic<int64_t> segmentsToFinish{0};
  std::atomic<uint64_t> bytesReceivedInRun{0};
  // Downloaders receiving a body right now: a ranged 503 while another one does is the server's connection cap.
  std::atomic<int32_t> bodiesInProgress{0};
  // A downloader thread that the server refused a further connection leaves the active set; the monitor applies
  // the requests (the downloader cannot take the pool's lock itself while a pause may hold it).
  void requestPark(int32_t threadIndex);
  std::vector<int32_t> takeParkRequests();

 private:
  int32_t processLocked(const InternalErrorPacket& packet);
  bool createPartialFile(const std::string& path);
  bool extendPartialFile(const std::string& path);
  void applyIfRange();
  bool resumeChecksPass(const std::string& stateFilePath, const std::string& partialPath);
  std::string placementSource() const;
  std::string placementDestination(const std::string& newName) const;
  // Something is at the destination already: the last error says so (-100) and the file is not put in place.
  bool destinationTaken(const std::string& destination, const char* operation);
  void platformError(int64_t code, const std::string& path);
  DownloadThreadActivity* activityOf(int32_t index);

  DleTimings timings;
  std::unique_ptr<IDownloadJobFactory> jobFactory;
  DLEPreference preferences;
  std::map<int32_t, std::vector<IDleIntercept*>> intercepts;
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
  bool singleStreamRequested = false;
  std::mutex headersMutex;
  std::map<std::string, std::string> recordedHeaders;
  std::mutex parkMutex;
  std::vector<int32_t> parkRequests;
  std::mutex activityMutex;
  std::map<int32_t, std::unique_ptr<DownloadThreadActivity>> activity;
};

// Monotonic milliseconds, the clock of the activity records.
int64_t DleMonotonicMillis();
