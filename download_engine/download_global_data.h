// DownloadGlobalData: what one download shares between its manager, its monitor thread, the downloader jobs and
// the writer jobs. It owns the download's concerns, each a class of its own (their headers say what each does):
// the error and retry state, the recorded headers and validators, the target folder and partial file, the resume
// state, the segment plan, the writer's backlog, the downloader threads' records and the intercepts; and it holds
// the preferences, the HTTP sessions, the job queues (it is the JobPoolContainer), the segment pool and the
// progress record. It prepares a run (remote size by remote_size_probe.h, file part, resume or fresh start,
// folder, partial and state file) and finishes one (in place, or cleaned up).
//
// Thread rules: initialize, initializeFileDownload and the finishing steps run on the controlling or monitor
// thread while no downloader works. The progress and the run counters are atomics; each concern is guarded as its
// header says. Ownership: the data owns its concerns, queues and segments; intercept objects stay the client's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download_engine/content_coding.h"
#include "download_engine/dle_global_sessions_container.h"
#include "download_engine/dle_preference.h"
#include "download_engine/dle_records.h"
#include "download_engine/dle_segment_memory_pool.h"
#include "download_engine/dle_timings.h"
#include "download_engine/download_error_state.h"
#include "download_engine/download_files.h"
#include "download_engine/download_intercepts.h"
#include "download_engine/job_pool_container.h"
#include "download_engine/recorded_headers.h"
#include "download_engine/resume_state.h"
#include "download_engine/segment_plan.h"
#include "download_engine/thread_activity_records.h"
#include "download_engine/writer_backlog.h"
#include "download_engine/writer_piece.h"

class DownloadGlobalData;

// Makes the download's jobs (the jobs know the global data, so the data reaches them through this interface).
class IDownloadJobFactory {
 public:
  virtual ~IDownloadJobFactory() = default;
  // Null when the job cannot be initialised; the segment (the piece) is then left with the caller.
  virtual std::unique_ptr<BaseJob> makeDownloadJob(DownloadGlobalData* data, SegmentHandle&& segment, int32_t index,
                                                   uint64_t bytesDone) = 0;
  virtual std::unique_ptr<BaseJob> makeSerializationJob(DownloadGlobalData* data, WriterPiece&& piece) = 0;
};

class DownloadGlobalData : public JobPoolContainer {
 public:
  DownloadGlobalData();
  ~DownloadGlobalData() override;
  DownloadGlobalData(const DownloadGlobalData&) = delete;
  DownloadGlobalData& operator=(const DownloadGlobalData&) = delete;

  bool initialize(const DLEInputStruct& request);
  bool isInitialised() const { return initialised; }
  bool setPreference(const DLEPrefStruct& given) { return preferences.setPreference(given); }
  bool reopenConnection() { return sessions.openHTTPConnection(); }
  // Prepares a run: remote size, file part, resume check, folder, partial file and state file.
  bool initializeFileDownload();
  bool retrieveRemoteFileSize();
  bool validateFilePartDownloadPreference();
  bool validateMAMDHeaders(const MAMDFileManager::HeaderMap& stored) { return StateHeadersMatch(stored, runFacts()); }
  void createMAMDHeadersMap(MAMDFileManager::HeaderMap& headers) { headers = MakeStateHeaders(runFacts()); }
  void writeFreshStateFile();

  void addDLEIntercept(int32_t type, IDleIntercept* object);
  int32_t callIntercepts(int32_t type, const void* data, uint64_t size) { return intercepts.call(type, data, size); }

  void setJobFactory(std::unique_ptr<IDownloadJobFactory> factory) { jobFactory = std::move(factory); }
  // Both take the segment (the piece) only when they succeed.
  bool createAndAddDownloadingJob(SegmentHandle&& segment, int32_t index, uint64_t bytesDone, bool atFront);
  bool createAndAddSerializationJob(WriterPiece&& piece);
  // The segments still to fetch (segment_plan.h), made into download jobs as the downloaders take them.
  void setSegmentLayout(SegmentLayout layout) { plan.set(std::move(layout)); }
  // Makes download jobs from the plan until the window is full; false when one could not be made.
  bool queueNextDownloadJobs();
  uint64_t segmentsNotQueued() { return plan.notQueued(); }

  // The error and retry state (download_error_state.h).
  void addErrorPacket(const InternalErrorPacket& packet) { errors.addErrorPacket(packet); }
  int32_t handleNextError(ErrorStruct& error, int32_t& type) { return errors.handleNextError(error, type); }
  void removeErrorPacketsOfType(int32_t type) { errors.removeErrorPacketsOfType(type); }
  int32_t processErrorNow(const InternalErrorPacket& packet) { return errors.processErrorNow(packet); }
  void setPELKErrorState(int32_t type, const std::string& message, int64_t code, bool resumable);
  void setLastError(const ErrorStruct& error) { errors.setLastError(error); }
  ErrorStruct getLastError() { return errors.getLastError(); }

  // The downloader threads' records (thread_activity_records.h).
  void setDownloadThreadActivity(int32_t index) { threads.setActivity(index); }
  void setDownloadThreadStartTime(int32_t index) { threads.setStartTime(index); }
  void setDownloadThreadEndTime(int32_t index) { threads.setEndTime(index); }
  // Bytes a downloader handed to the writer: they end the run of intermittent errors raised before them, except in
  // a single stream, whose every attempt starts again at byte 0 (the same bytes again are no progress).
  void updateThreadDownloadWork(int32_t index, uint64_t bytes);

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
  bool deleteStateFile() { return resume.remove(*files.folder(), files.stateFileName()); }
  void cleanupFileDownload();
  bool closeDownloadGlobalData();
  // Flushes the partial file and the state file (pause, stop, completion).
  void syncFiles();

  // The validators of the remote file now, by a HEAD request; false when they cannot be read (not a 2xx answer).
  bool fetchValidatorsFromServer(RemoteValidators& now);
  bool fetchETAGValueFromServer(std::string& etag);
  // True only when the server answers the HEAD request with other validators than the ones recorded.
  bool hasFileChangedOnServer();

  DLEPreference& getPreferences() { return preferences; }
  DLEGlobalSessionsContainer& getSessions() { return sessions; }
  DLEFileUtil& getPartialFile() { return files.file(); }
  MAMDFileManager& getStateFile() { return resume.file(); }
  DLESegmentMemoryPool& getSegmentPool() { return segmentPool; }
  WriterBacklog& getWriterBacklog() { return writer; }
  ThreadActivityRecords& getThreadActivity() { return threads; }
  RecordedHeaders& getRecordedHeaders() { return headers; }
  const DleTimings& getTimings() const { return timings; }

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
  std::string finalFilePath() const { return files.finalFilePath(); }

  // The run's counters. Downloaders receiving a body right now: a ranged 503 while another one does is the
  // server's connection cap. Single stream: the bytes of the current attempt written so far, and the length of its
  // completed response (UINT64_MAX until one completed).
  std::atomic<uint64_t> bytesReceivedInRun{0};
  std::atomic<int32_t> bodiesInProgress{0};
  std::atomic<uint64_t> streamBytesWritten{0};
  std::atomic<uint64_t> streamLength{UINT64_MAX};

 protected:
  void refill(int32_t type) override;

 private:
  void applyIfRange();
  bool placedFolderStillThere();
  std::string placementSource() const;
  std::string placementDestination(const std::string& newName) const;
  bool queueSegment(const SegmentLayout::Plan& next, uint64_t size, uint64_t full);
  ResumeRunFacts runFacts();

  DleTimings timings;
  std::unique_ptr<IDownloadJobFactory> jobFactory;
  DLEPreference preferences;
  DownloadIntercepts intercepts;
  DownloadErrorState errors;
  DownloadFiles files;
  bool initialised = false;
  bool sizeRetrieved = false;
  DLEGlobalSessionsContainer sessions;
  std::atomic<uint64_t> progressBytes{0};
  std::atomic<int32_t> progressState{DLEDownloadState::kIdle};
  ResumeState resume;
  DLESegmentMemoryPool segmentPool;
  uint64_t remoteSize = 0;
  uint64_t partStart = 0;
  uint64_t partLength = 0;
  bool singleStreamAskedByClient = false;
  RecordedHeaders headers;
  ThreadActivityRecords threads;
  WriterBacklog writer;
  SegmentPlan plan;
};
