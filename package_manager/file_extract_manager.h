// Unpacks a ZIP archive while it is still downloading. The file downloader reports every segment written to the
// partial file ("<operation folder>/<file name>.mamdownload"); once the last segments and the central directory
// are on disk the archive is opened and listed, and each entry goes to one of three helper threads (entry number
// mod 3, each with its own archive handle). A stored or deflated file entry goes as soon as the segments holding
// its local header have arrived, and is inflated as its bytes arrive: every read of its data waits (the handle's
// read gate) until the segments holding those bytes are reported, or the extraction was closed or failed. Every
// other entry (links, LZMA2 and encrypted entries) goes once every segment holding it has arrived. Reported
// segments are final: the file downloader reports a segment only after it passed the segment check. Symbolic
// links are made after every other entry has been written.
//
// States: 0 idle, 1 closed, 2 running, 3 completed, 4 failed. Thread rules: the workflow's thread calls
// initialize, the setters, startManager and closeExtractor, and reads the state and the extracted bytes; the
// engine's threads call addSegmentInfo. The state is atomic; the downloaded segments and the extracted bytes are
// each under their own lock (never both held); the file groups are touched only by the extraction thread, which
// sets the total size before it starts the helpers. A helper's read gate runs on that helper's thread and reads
// the downloaded segments under their lock. The extraction thread and the helpers (also while a read waits on the
// gate) wait on one condition that a reported segment, a queued entry and a change of state signal.
// Ownership: the manager owns its threads, records and archive handles; the owner is not owned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/native_critical_section.h"
#include "foundation/native_thread.h"
#include "foundation/unzip_handler.h"
#include "package_manager/object_queue.h"

namespace morva::PackageDownloadManager {

// What the extraction reads of the download it belongs to.
class FileExtractOwner {
 public:
  // The total size of the file being downloaded (0 while unknown).
  virtual uint64_t getExtractTotalSize() = 0;
  // Where the entries are unpacked.
  virtual std::string getExtractionPath() = 0;
  // The extraction has left its running state (completed or failed); called once, on one of its threads.
  virtual void extractionEnded() {}

 protected:
  ~FileExtractOwner() = default;
};

// One listed file entry.
struct LocalFileInfo {
  uint64_t position = 0;  // in the central directory
  uint64_t entryNumber = 0;
  uint64_t endSegment = 0;  // the segment of the entry's last byte
  bool queued = false;
  uint64_t readySegment = 0;  // the last segment that must be on disk before the entry is queued
};

// Waiting threads are woken by every segment reported, every entry queued and every change of state; the first
// four values only bound a wait that no signal ends (tests make them long, so a missing signal shows).
struct FileExtractTimings {
  std::chrono::milliseconds segmentWait{100};    // the last segments are not there yet
  std::chrono::milliseconds directoryRetry{10};  // the central directory is not readable or complete yet
  std::chrono::milliseconds dispatchPass{10};    // the segments of a listed entry (or of its next read) are not there
  std::chrono::milliseconds helperIdle{10};      // a helper's queue is empty
  std::chrono::milliseconds helperRetry{100};    // before an entry's second attempt
};

class FileExtractManager {
 public:
  enum State : uint32_t { kIdle = 0, kClosed = 1, kRunning = 2, kCompleted = 3, kFailed = 4 };
  static constexpr int32_t kDefaultSegmentSize = 2097152;
  static constexpr int kHelperCount = 3;
  static constexpr char kPartialFileSuffix[] = ".mamdownload";

  FileExtractManager();
  virtual ~FileExtractManager();
  FileExtractManager(const FileExtractManager&) = delete;
  FileExtractManager& operator=(const FileExtractManager&) = delete;

  void setOwner(FileExtractOwner* owner) { owner_ = owner; }
  // Resets everything (segment size back to 2 MiB) and stores the names; the asset URL plays no further part.
  void initialize(const std::string& assetURL, const std::string& operationFolder, const std::string& fileName);
  // The engine cuts the file at the validator's segment size; set it after initialize when it is not 2 MiB.
  void setSegmentSize(int32_t segmentSize);
  // The entries' compression (UnzipHandler::kCompressionZip or kCompressionLzma2).
  void setCompressionType(uint32_t type) { compressionType_ = type; }
  void setTimings(const FileExtractTimings& timings) { timings_ = timings; }

  // Starts the extraction thread; true when it runs.
  bool startManager();
  // Records a written segment (0-based).
  void addSegmentInfo(int segmentIndex);
  // Every thread stops at its next check; no links are made afterwards.
  void closeExtractor();
  // Joins the extraction thread when it was started.
  void waitForFinish();

  uint32_t getState() const { return state_.load(); }
  uint64_t getExtractedBytes();
  int32_t getSegmentSize() const { return segmentSize_; }
  std::string getArchivePath() const;

  // Progress callback of every archive handle of the extraction: adds the bytes written.
  static ZLibCallbackAction unzipCallback(ZLibCBData* data);

 protected:
  virtual bool createThread();

 private:
  struct Group {
    int64_t startSegment = 0;
    bool allQueued = false;
    std::vector<LocalFileInfo*> records;
  };
  struct Helper;

  static void ThreadProc(void* manager);
  static void FileUnzipHelperThreadProc(Helper* helper);
  void run();
  bool isSegmentDownloaded(uint64_t segment);
  bool segmentsDownloaded(uint64_t first, uint64_t last);
  // The helpers' read gate: waits until the segment holding `offset` is reported and returns how many of the
  // `length` bytes from there lie in reported segments; 0 once the state has left running. Bytes past the file's
  // end are not waited for (their read fails).
  uint64_t awaitBytes(uint64_t offset, uint64_t length);
  bool populateFileList(const std::string& extractionPath, uint64_t totalSize);
  // The count of signals so far; awaitSignal waits until it has moved past `seen` or `bound` has passed.
  uint64_t signalCount();
  void awaitSignal(uint64_t seen, std::chrono::milliseconds bound);
  void signal();
  bool dispatch(const std::string& archivePath, const std::string& extractionPath);
  // Moves the state from running to `state`; false when it had already left running.
  bool leaveRunning(State state);
  void clearGroups();

  bool centralDirectoryComplete_ = false;
  bool centralDirectoryReadable_ = false;
  bool fileListPopulated_ = false;
  std::atomic<uint32_t> state_{kIdle};
  int32_t segmentSize_ = kDefaultSegmentSize;
  uint64_t extractedBytes_ = 0;
  QUILUtils::NativeCriticalSection extractedBytesLock_;
  uint64_t totalSize_ = 0;  // set by the extraction thread before the helpers start
  std::map<int32_t, int32_t> downloadedSegments_;
  QUILUtils::NativeCriticalSection downloadedSegmentsLock_;
  std::map<int64_t, Group> fileGroups_;
  std::string assetURL_;
  std::string operationFolder_;
  std::string fileName_;
  FileExtractOwner* owner_ = nullptr;
  QUILUtils::NativeThread thread_;
  bool threadStarted_ = false;
  UnzipHandler archive_;
  std::mutex signalMutex_;
  std::condition_variable signalled_;
  uint64_t signals_ = 0;
  uint32_t compressionType_ = UnzipHandler::kCompressionZip;
  FileExtractTimings timings_;
};

}  // namespace morva::PackageDownloadManager
