// The object behind one AssetDownloadHandle: checks and copies the client's input, prepares the working folder and
// the derived paths, runs the package state machine on its own manager thread (one step under the manager's lock
// as soon as there is something to do, at least every 100 ms), turns failures into the client's error record,
// weighs each state's progress into one percentage, and reports both to the client's intercept.
//
// Thread rules: initialize, startWorkflow, closeWorkflow and the destructor run on the client's thread and take the
// manager lock; the manager thread takes it for every step and status check. The status is atomic. The progress
// and error records are written and copied under a small record lock, the error always before the status that
// announces it, so a poller never sees an error status without its error; each change of status is signalled to
// a client waiting in waitForEnd. An end is published once: the overlapped kind goes from running straight to 64
// or 128, never through 32, so a client never takes it for ended before the extraction's outcome is in it. The
// intercept runs on the manager thread while the manager lock is held. Ownership: the manager owns its thread,
// file downloader, extractor, asset and validator; the intercept is the client's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/native_critical_section.h"
#include "foundation/native_thread.h"
#include "package_manager/asset_global_data.h"
#include "package_manager/file_downloader.h"
#include "package_manager/file_extract_manager.h"
#include "package_manager/pdm_workflow_generator.h"
#include "package_manager/state_executor.h"

namespace morva::PackageDownloadManager {

struct PdmTimings {
  // The most the manager thread waits between two steps. A step that moved the list or the download on is followed
  // at once; the download's end (complete, an error), the overlapped extraction's end and a change of status end
  // the wait.
  std::chrono::milliseconds step{100};
};

class AssetDownloadManager : public AssetGlobalData, public FileExtractOwner {
 public:
  enum PDMClientAction { kPause = 0, kResume = 1, kCancel = 2 };
  // Segment sizes the engine uses unchanged; a signature file cut otherwise could never match a segment.
  static constexpr uint32_t kMinSegmentSize = 65536;
  static constexpr uint32_t kMaxSegmentSize = 4194304;

  // Makes the object that performs the states (PDMWorkflowManager); the manager thread makes one when it starts.
  using WorkflowManagerMaker = std::function<std::unique_ptr<WorkflowManagerBase>()>;

  explicit AssetDownloadManager(WorkflowManagerMaker makeWorkflowManager, const PdmTimings& timings = PdmTimings());
  virtual ~AssetDownloadManager();
  AssetDownloadManager(const AssetDownloadManager&) = delete;
  AssetDownloadManager& operator=(const AssetDownloadManager&) = delete;

  int initialize(const PDMInputStruct& input);
  int startWorkflow();
  int closeWorkflow();
  void handleClientAction(const PDMClientAction& action);
  int getCurrentProgress(PDMProgressStruct& out);
  int getCurrentError(PDMErrorStruct& out);
  uint32_t getStatus() const { return status_.load(); }
  // Waits until the workflow has ended for its client and answers the status: 2, 4, 8 (closed) or 32; 64 or 128
  // in place of 32 for the overlapped kind. Every change of status signals the waiter; `bound` only limits a
  // wait that no signal ends.
  uint32_t waitForEnd(std::chrono::milliseconds bound);
  // As waitForEnd, but gives up after `limit`: answers the status then, an end or not (a client that reports
  // progress on its own pace waits this way between two reports).
  uint32_t waitForEndAtMost(std::chrono::milliseconds limit);

  // Used by the states.
  void handleDownloadError();
  void setPDMInErrorState(const PDMErrorStruct& error, bool fromDownload);
  void updateProgressForState(int state, int percent, bool complete);
  void updateExtractionProgress(unsigned long long bytes);
  void callIntercept(PDMInterceptType type);
  bool validateAssetSignature(bool honourFlag);
  static void getFileNameFromURL(const std::string& url, std::string& name);
  void setTotalSize(uint64_t size);

  AssetGlobalData& getAssetGlobalData() { return *this; }
  StateExecutor& getStateExecutor() { return executor_; }
  FileDownloader& getFileDownloader() { return fileDownloader_; }
  FileExtractManager& getExtractor() { return *extractor_; }

  // FileExtractOwner.
  uint64_t getExtractTotalSize() override;
  std::string getExtractionPath() override;
  void extractionEnded() override { noteChange(); }

 private:
  static void ManagerThreadProc(void* manager);
  void run();
  bool setMetaDataForTheWorkflow();
  void setStatus(uint32_t status);
  bool pauseStateForWorkflow(int state);
  bool resumeStateForWorkflow(int state);
  bool stopRequested() const;
  uint32_t endBits() const;  // the statuses that end the workflow for its client
  // The manager thread's wait between two steps: ends at the first change after `seen` (a status, the
  // downloader's or the extraction's end), at most after the step time.
  uint64_t changesSeen();
  void waitForChange(uint64_t seen);
  void noteChange();

  WorkflowManagerMaker makeWorkflowManager_;
  PDMWorkflowGenerator generator_;
  StateExecutor executor_{generator_};
  QUILUtils::NativeThread thread_;
  bool threadStarted_ = false;
  FileDownloader fileDownloader_;
  std::unique_ptr<FileExtractManager> extractor_;
  std::atomic<uint32_t> status_{PDMStatus::kClosed};
  QUILUtils::NativeCriticalSection lock_;
  std::mutex recordLock_;
  std::condition_variable statusChanged_;  // with recordLock_
  uint64_t changes_ = 0;                    // under recordLock_: statuses set, downloads and extractions ended
  PdmTimings timings_;
};

}  // namespace morva::PackageDownloadManager
