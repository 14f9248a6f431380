// FileDownloadManager: runs one download. It turns the request into segments and download jobs (fresh, or resumed
// from the partial file on disk), starts the writer thread, the downloader pool and its own monitor thread, and
// from the monitor reports progress, applies the error handler's decisions, cancels hung connections, adapts the
// thread count and, when every segment is on disk, puts the file in place. Every operation of
// DLEFileDownloadHandle lands here.
//
// States (DLEDownloadState): 3 idle, 4 downloading, 0 pause requested, 1 paused, 2 stopping, 5 completed, 6 the
// file could not be put in place, 7 failed.
//
// Thread rules: the public operations serialise on the manager lock (registerIntercept, getLastError and
// getDownloadProgress take none). The monitor thread takes the lock only to pause, stop or put the file in place,
// and gives up when the download is being closed, so closing during an error step never deadlocks. Waits are
// polling sleeps. Ownership: the manager owns the global data, the pool, the writer and the monitor thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "download_engine/dle_analyzer.h"
#include "download_engine/dle_lock.h"
#include "download_engine/dle_records.h"
#include "download_engine/dle_thread_pool.h"
#include "download_engine/dle_timings.h"
#include "download_engine/download_global_data.h"
#include "download_engine/worker_thread.h"

class FileDownloadManager : private DLEAnalyzerSource {
 public:
  FileDownloadManager();
  ~FileDownloadManager() override;
  FileDownloadManager(const FileDownloadManager&) = delete;
  FileDownloadManager& operator=(const FileDownloadManager&) = delete;

  int32_t initFileDownloader(const DLEInputStruct& request);
  int32_t setPreference(const DLEPrefStruct& preferences);
  int32_t getFileSize(uint64_t& size, bool& rangesSupported);
  int32_t registerIntercept(int32_t type, IDleIntercept* object);
  int32_t startDownload();
  int32_t pauseDownload();
  int32_t resumeDownload();
  int32_t getDownloadProgress(DLEProgressStruct& progress);
  int32_t getLastError(ErrorStruct& error);
  int32_t closeDownloader();

  // Jobs of a fresh download and of a resumed one (the segment layouts); public for tests.
  int32_t createJobsForFileOnServer();
  int32_t createJobsForFileOnLocalDisk();

  int32_t getState() const { return state.load(); }
  DownloadGlobalData& globalData() { return data; }

 private:
  void setState(int32_t value, bool alsoProgress = true);
  int32_t stopLocked();
  void closeLocked();
  void pauseLocked();
  void failLocked(ErrorStruct error);
  // The manager lock for the monitor thread; false when the download is being closed.
  bool lockForMonitor();
  void joinMonitor();
  bool stoppingOrClosing() const;

  static void monitorEntry(FileDownloadManager* manager);
  void runThisThread();
  void errorStep(bool& finished);
  void deadConnectionStep();
  void takeAdaptiveActionToOptimizeDownload(DLEAnalyzer& analyzer);
  void completion();
  void sendAnalyticsDataToPELKClient();
  void applyParkRequests();
  void sendProgress();

  // DLEAnalyzerSource
  uint64_t bytesReceivedInRun() override;
  uint64_t pendingWriterJobs() override;
  void sendAnalyzerStatistics(const DLEAnalyzerStatistics& statistics) override;

  DleTimings timings;
  std::thread monitor;
  bool initialised = false;
  DLELock managerLock;
  int64_t deadSince = 0;  // monitor thread: when every connection was last found dead with none live (0: some live)
  uint64_t adaptiveStepCounter = 0;
  DownloadGlobalData data;
  DLEThreadPool pool;
  std::unique_ptr<WorkerThread> writer;
  std::atomic<int32_t> state{DLEDownloadState::kIdle};
  std::chrono::steady_clock::time_point startTime;
  std::atomic<bool> closing{false};
};
