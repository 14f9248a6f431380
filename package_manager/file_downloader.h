// The package download manager's side of the download engine: one FileDownloader per package workflow downloads
// the workflow's files one after another (manifest, signature file, asset). It sets up the engine's request, steps
// through the engine's set-up calls as the workflow asks, receives the engine's callbacks, checks every downloaded
// segment against the asset's validator, tells the overlapped extractor which segments are on disk, and keeps the
// last engine error. All instances share one engine library reference.
//
// A download that resumes a partial file checks the segments the engine's state file marks complete against the
// validator first: a segment that fails is marked missing in the state file (so the engine fetches it again), and
// the segments that pass are reported to the extractor, as the engine reports only the segments it writes.
//
// Only https URLs, and http URLs to this machine (loopback), are fetched (platform::IsAllowedDownloadUrl); any
// other fails before a request is made, with the engine's invalid-URL error type (-4), not resumable. The engine
// holds every redirect to the same rule and ends a refused one with the same error.
//
// Thread rules: the workflow's manager thread calls the operations; the engine calls execute (and through it the
// state listener) on its own threads.
// The state, byte counts and error fields are atomic; the library reference and its count are guarded by the
// named lock "PDMWorkflowManager::FileDownloader::pelkLibRef". Ownership: the validator and the extractor are not
// owned; the engine downloader is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "download_engine/dle_records.h"
#include "package_manager/pdm_engine.h"

namespace morva::PackageDownloadManager {

class FileExtractManager;
class ValidatorBase;

class FileDownloader : public IDleIntercept {
 public:
  enum State : uint32_t {
    kNothingCreated = 0,
    kCreated = 1,
    kRequestAccepted = 2,
    kReady = 3,
    kDownloading = 4,
    kPaused = 5,
    kResumableError = 7,
    kFatalError = 8,
    kComplete = 9,
  };
  static constexpr int32_t kNoData = -7;
  static constexpr int32_t kSegmentInvalid = -5;

  FileDownloader() = default;
  ~FileDownloader() override;
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // Stores the request and takes this object's use of the shared library reference; false when it cannot be made.
  bool initialize(const std::string& url, const std::string& folder, const std::string& fileName,
                  const std::string& sizeRequestUrl);
  void setDownloadPreferences(const DLEPrefStruct& preferences) { preferences_ = preferences; }
  // The preferences' segment size becomes the validator's (a null validator leaves it). Returns the previous
  // validator, or null when the same one is given again.
  ValidatorBase* setValidator(ValidatorBase* validator);
  void setExtractor(FileExtractManager* extractor) { extractor_ = extractor; }
  // Called on the engine's thread whenever one of its callbacks moves the state (complete, an error); set before
  // the first download starts.
  void setStateListener(std::function<void()> listener) { stateListener_ = std::move(listener); }
  void setTotalSize(unsigned long long size) { totalSize_ = size; }
  void setProxyCredentials(const std::string& user, const std::string& password);

  bool performPreDownloadSteps();
  bool start();
  bool pause();
  bool resume();
  bool closeDownloader();

  // 0 when not initialised or the size is unknown, else downloaded bytes * 100 / total size.
  float getProgressPercentage() const;
  uint32_t getCurrentState() const { return state_.load(); }
  bool isDownloaderInitialized() const { return initialised_.load(); }
  bool isErrorResumable() const { return lastResumable_.load(); }
  int32_t getErrorType() const { return lastErrorType_.load(); }
  int64_t getExtendedErrorCode() const { return lastExtendedCode_.load(); }
  const std::string& getRequestUrl() const { return request_.serverFullPath; }
  const DLEPrefStruct& getPreferences() const { return preferences_; }
  uint64_t getTotalSize() const { return totalSize_.load(); }
  uint64_t getDownloadedBytes() const { return downloadedBytes_.load(); }

  int32_t execute(InterceptType type, const void* data, uint64_t size) override;

 private:
  void recordLastError();
  void checkRestoredSegments();
  void setLastError(int32_t type, int64_t extendedCode, bool resumable);

  PdmEngineDownload* handle_ = nullptr;
  DLEInputStruct request_;
  std::atomic<uint64_t> totalSize_{0};
  std::atomic<uint64_t> downloadedBytes_{0};
  std::atomic<bool> initialised_{false};
  bool fileSizeFlag_ = false;
  std::atomic<uint32_t> state_{kNothingCreated};
  DLEPrefStruct preferences_;
  ValidatorBase* validator_ = nullptr;
  FileExtractManager* extractor_ = nullptr;
  std::function<void()> stateListener_;
  std::atomic<int32_t> lastErrorType_{0};
  std::atomic<int64_t> lastExtendedCode_{0};
  std::atomic<bool> lastResumable_{true};
  bool usesLibrary_ = false;  // this object counts as one user of the library reference
};

}  // namespace morva::PackageDownloadManager
