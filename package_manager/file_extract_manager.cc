/*
 * Unpacks a zip archive while it is still being downloaded. addSegmentInfo records the segments on
 * disk; the manager thread in run waits for the end of the file, where the zip directory lies,
 * works out which segments each entry needs, and dispatch hands entries to helper threads as those
 * arrive. Helpers unzip through the gate awaitBytes, which holds a read until its bytes are there.
 * The threads share the segment map, the state and a signal counter they wait on. Call initialize,
 * then setSegmentSize, then startManager; closeExtractor followed by waitForFinish ends the work
 * early.
 */
#include "package_manager/file_extract_manager.h"

#include <sys/types.h>

#include <algorithm>
#include <thread>

#include "download_engine/logger_bridge.h"
#include "foundation/entry_path_guard.h"
#include "foundation/file_utils.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "platform/descriptor_walk.h"
#include "platform/safe_open.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "FileExtractManager";
const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent(kTag, LoggerBridge::HandedOverLogger);
constexpr char kStarting[] = "Starting the overlapped extraction.";
constexpr char kDirectoryMarker[] = "zip central directory marker is downloaded.";
constexpr char kDirectoryComplete[] = "zip central directory and filelist are downloaded ";
constexpr char kListPopulated[] = "zip file list is populated";
constexpr char kAllQueued[] = "All are added and waiting for helper threads to complete";
constexpr char kHelpersDone[] = "All helper threads have completed";
constexpr char kHelperStarting[] = "Starting helper thread function for unzipping %s at %s";
constexpr char kHelperEnding[] = "Ending helper thread function for unzipping";
constexpr char kHelperOpenFailed[] = "failed to open zip file %s in seperate thread";
constexpr char kEntryRetrying[] = "Error in extracting file position %lu numfile %lu with end segment %lu (retrying)";
constexpr char kEntryFailed[] = "Error in extracting file position %lu numfile %lu with end segment %lu";
constexpr char kUnreadableArchive[] = "The archive %s cannot be read although every segment is on disk";
constexpr char kListingFailed[] = "Failed to list the entries of %s";
constexpr char kUnsafeEntry[] = "Refusing entry with an absolute name or a \"..\" component: %s";
constexpr char kFolderFailed[] = "Failed to create the folders of %s";
constexpr char kLinksFailed[] = "Symbolic links of %s could not all be made";
constexpr char kEntryBeyondEnd[] = "The entry %s lies beyond the end of %s (%llu bytes)";
constexpr unsigned long kFolderModeBits = 0777;  // permissions only: never set-id bits
constexpr uint64_t kLocalHeaderSize = 30;  // the local header's fixed part, all the archive layer reads of it
// The top four bits of a Unix mode give the file type and the low nine the permissions: 0xA1FF is
// a symbolic link (0xA000) with permissions 0777.
constexpr uint64_t kFileTypeMask = 0xF000;
constexpr uint64_t kSymlinkType = 0xA000;

// A mode of zero or the unzip layer's kEntryMode counts as none, and the folder keeps the mode it
// was created with.
bool HasMode(uint64_t mode) { return mode != 0 && mode != UnzipHandler::kEntryMode; }

// Gives an extracted folder its mode without following a link at its path.
void SetFolderMode(const std::string& path, uint64_t mode) {
  if (!HasMode(mode)) return;
  // With a trailing slash the system would resolve a link at the last name, so "a/b/" is opened as
  // "a/b". The length test keeps "/" itself.
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const platform::UniqueFd fd = platform::OpenFolder(folder);
  if (fd.valid()) (void)platform::SetOpenFileMode(fd.get(), static_cast<mode_t>(mode & kFolderModeBits));
}

}  // namespace

// What one helper thread works with. dispatch owns it and must join the thread before letting it
// go, since destroying a joinable std::thread ends the process. The queue holds records it does
// not own, and a null record marks its end.
struct FileExtractManager::Helper {
  FileExtractManager* manager = nullptr;
  std::string archivePath;
  std::string extractionPath;
  ObjectQueue<LocalFileInfo*> queue;
  UnzipHandler handler;  // kept open after its thread ends: its links are made once every helper is done
  std::thread thread;
};

FileExtractManager::FileExtractManager() = default;

// The threads are told to stop and waited for first, because the segment map and the records freed
// afterwards are what they work on.
FileExtractManager::~FileExtractManager() {
  closeExtractor();
  waitForFinish();
  {
    QUILUtils::AutoAcquireCriticalSection hold(downloadedSegmentsLock_);
    downloadedSegments_.clear();
  }
  clearGroups();
}

// fileGroups_ owns the records while the helpers' queues only point at them, so this may run only
// when no helper does.
void FileExtractManager::clearGroups() {
  for (auto& [start, group] : fileGroups_) {
    for (LocalFileInfo* record : group.records) delete record;
  }
  fileGroups_.clear();
}

// Readies the object for another archive. A thread started earlier is stopped and joined first, as
// it reads nearly everything reset below. The segment size returns to its default, so
// setSegmentSize has to follow this call.
void FileExtractManager::initialize(const std::string& assetURL, const std::string& operationFolder,
                                    const std::string& fileName) {
  if (threadStarted_) {
    closeExtractor();
    waitForFinish();
  }
  archive_.closeZip();
  centralDirectoryComplete_ = false;
  centralDirectoryReadable_ = false;
  fileListPopulated_ = false;
  {
    QUILUtils::AutoAcquireCriticalSection hold(downloadedSegmentsLock_);
    downloadedSegments_.clear();
  }
  clearGroups();
  {
    QUILUtils::AutoAcquireCriticalSection hold(extractedBytesLock_);
    extractedBytes_ = 0;
  }
  // run enters kRunning only from kIdle, so a kClosed or kCompleted left by the last archive would
  // stop the next one at once.
  state_.store(kIdle);
  segmentSize_ = kDefaultSegmentSize;
  assetURL_ = assetURL;
  operationFolder_ = operationFolder;
  fileName_ = fileName;
}

void FileExtractManager::setSegmentSize(int32_t segmentSize) {
  // The size is a divisor throughout, so zero and negative values are ignored and the former size
  // stays.
  if (segmentSize > 0) segmentSize_ = segmentSize;
}

// Names the partial file, the one that exists while segments are still arriving.
std::string FileExtractManager::getArchivePath() const {
  std::string path = operationFolder_;
  QUILUtils::FileUtils::AppendPath(path, fileName_ + kPartialFileSuffix);
  return path;
}

bool FileExtractManager::startManager() { return createThread(); }

bool FileExtractManager::createThread() {
  pthread_t id{};
  if (!thread_.createNativeThread(ThreadProc, this, &id) || thread_.getHandle() == pthread_t{}) return false;
  // Set only when a thread exists, so that waitForFinish never joins one that was not made.
  threadStarted_ = true;
  return true;
}

// Does not ask the thread to stop: without closeExtractor before it, this waits until the
// extraction ends by itself.
void FileExtractManager::waitForFinish() {
  if (!threadStarted_) return;
  thread_.waitForFinish();
  threadStarted_ = false;
}

void FileExtractManager::addSegmentInfo(int segmentIndex) {
  {
    QUILUtils::AutoAcquireCriticalSection hold(downloadedSegmentsLock_);
    // A repeated index leaves the map as it is. The entry is made before the signal, so a thread
    // woken by it finds the segment.
    downloadedSegments_.emplace(segmentIndex, 1);
  }
  signal();
}

void FileExtractManager::closeExtractor() {
  // A plain store, so a close overrides any other state. leaveRunning then finds the state no
  // longer running and does nothing, which means the owner gets no extractionEnded call for a
  // close.
  state_.store(kClosed);
  signal();
}

// Callers take this count before they test what they wait for and pass it to awaitSignal. If the
// count was 5 and a segment arrives after the test, it is 6 by the time of the wait, which returns
// at once; taking the count after the test would lose that wake-up.
uint64_t FileExtractManager::signalCount() {
  std::lock_guard<std::mutex> hold(signalMutex_);
  return signals_;
}

// Returns on a new signal or when the bound has passed, without saying which, so callers test
// their condition again.
void FileExtractManager::awaitSignal(uint64_t seen, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> hold(signalMutex_);
  signalled_.wait_for(hold, bound, [&] { return signals_ != seen; });
}

void FileExtractManager::signal() {
  {
    std::lock_guard<std::mutex> hold(signalMutex_);
    ++signals_;
  }
  signalled_.notify_all();
}

uint64_t FileExtractManager::getExtractedBytes() {
  QUILUtils::AutoAcquireCriticalSection hold(extractedBytesLock_);
  return extractedBytes_;
}

// Runs on the helper threads, which add to one total, hence the lock. It does not stop an entry;
// that comes from the state and the read gate.
ZLibCallbackAction FileExtractManager::unzipCallback(ZLibCBData* data) {
  if (data == nullptr || data->userData == nullptr) return ZLIB_CB_CONTINUE;
  auto* manager = static_cast<FileExtractManager*>(data->userData);
  QUILUtils::AutoAcquireCriticalSection hold(manager->extractedBytesLock_);
  manager->extractedBytes_ += data->bytes;
  return ZLIB_CB_CONTINUE;
}

bool FileExtractManager::isSegmentDownloaded(uint64_t segment) {
  // The map's keys are 32 bits wide. A larger index would change value in the cast and might match
  // another segment, so it is reported as missing.
  if (segment > static_cast<uint64_t>(INT32_MAX)) return false;
  QUILUtils::AutoAcquireCriticalSection hold(downloadedSegmentsLock_);
  return downloadedSegments_.count(static_cast<int32_t>(segment)) != 0;
}

// Both ends are included. A range whose first lies past its last is empty and gives true.
bool FileExtractManager::segmentsDownloaded(uint64_t first, uint64_t last) {
  for (uint64_t segment = first; segment <= last; ++segment) {
    if (!isSegmentDownloaded(segment)) return false;
  }
  return true;
}

// Says how many bytes from offset can be read now, waiting until there is at least one; 0 means
// the extraction has stopped. With segments of 1000, a read of 2000 bytes at 1500 touches segments
// 1 to 3; if only 3 is missing, the answer is 3000 - 1500 = 1500.
uint64_t FileExtractManager::awaitBytes(uint64_t offset, uint64_t length) {
  // A read reaching past the archive is let through, as no segment will ever arrive for it.
  // Subtracting from totalSize_ avoids the overflow that offset + length could have.
  if (length == 0 || offset >= totalSize_ || length > totalSize_ - offset) return length;
  const uint64_t segmentSize = static_cast<uint64_t>(segmentSize_);
  const uint64_t last = (offset + length - 1) / segmentSize;
  for (;;) {
    const uint64_t seen = signalCount();
    if (state_.load() != kRunning) return 0;
    uint64_t segment = offset / segmentSize;
    while (segment <= last && isSegmentDownloaded(segment)) ++segment;
    if (segment > last) return length;
    // True only when the segment holding offset itself is there. If that one is missing, its start
    // is not past offset and the loop waits instead of answering 0.
    if (segment * segmentSize > offset) return segment * segmentSize - offset;
    awaitSignal(seen, timings_.dispatchPass);
  }
}

// Only the first caller gets past the exchange, so the owner hears of the end at most once per
// run. extractionEnded is called on the manager thread or a helper, so calling waitForFinish from
// it would wait on the caller itself.
bool FileExtractManager::leaveRunning(State state) {
  uint32_t expected = kRunning;
  if (!state_.compare_exchange_strong(expected, state)) return false;
  signal();
  if (owner_ != nullptr) owner_->extractionEnded();
  return true;
}

void FileExtractManager::ThreadProc(void* manager) { static_cast<FileExtractManager*>(manager)->run(); }

// Goes through the stages in order: size known, end of the file on disk, directory readable,
// directory complete, entries listed, dispatch. A stage that is not ready waits and starts the
// loop again, and the member flags keep finished stages from being repeated.
void FileExtractManager::run() {
  Log(quil::QUIL_LOG_DEBUG, kStarting);
  uint32_t idle = kIdle;
  state_.compare_exchange_strong(idle, kRunning);  // a close that came first stays in force
  const std::string archivePath = getArchivePath();
  for (uint32_t state = state_.load(); state == kIdle || state == kRunning; state = state_.load()) {
    const uint64_t seen = signalCount();
    const uint64_t totalSize = owner_ != nullptr ? owner_->getExtractTotalSize() : 0;
    const uint64_t segmentSize = static_cast<uint64_t>(segmentSize_);
    if (totalSize == 0) {
      awaitSignal(seen, timings_.segmentWait);
      continue;
    }
    // The index of the last segment: 2500 bytes in segments of 1000 give 2499 / 1000 = 2, and
    // exactly 2000 bytes give 1, not 2.
    const uint64_t last = (totalSize - 1) / segmentSize;
    // A zip is opened from the end record at its tail, which can lie across the boundary between
    // the last two segments, so both are needed. An archive of one segment has no segment before
    // it.
    if (!isSegmentDownloaded(last) || (last > 0 && !isSegmentDownloaded(last - 1))) {
      awaitSignal(seen, timings_.segmentWait);
      continue;
    }
    if (!centralDirectoryReadable_) {
      if (!archive_.openZip2(archivePath.c_str())) {
        // With every segment on disk, waiting longer cannot help.
        if (segmentsDownloaded(0, last)) {
          Log(quil::QUIL_LOG_ERROR, kUnreadableArchive, archivePath.c_str());
          leaveRunning(kFailed);
          break;
        }
        awaitSignal(seen, timings_.directoryRetry);
        continue;
      }
      Log(quil::QUIL_LOG_DEBUG, kDirectoryMarker);
      centralDirectoryReadable_ = true;
      centralDirectoryComplete_ = false;
    }
    if (!centralDirectoryComplete_) {
      // A directory starting at 1200 in a file of 2500 bytes needs segments 1 and 2, with segments
      // of 1000. The min matters for an offset past the end of the file, where the range would
      // otherwise be empty and count as downloaded.
      const uint64_t first = archive_.getcentralOffset() / segmentSize;
      if (!segmentsDownloaded(std::min(first, last), last)) {
        awaitSignal(seen, timings_.directoryRetry);
        continue;
      }
      // Opened again, so that nothing read while the directory was still arriving is kept.
      if (!archive_.openZip2(archivePath.c_str())) {
        // Goes back to the first opening, which either waits for more segments or fails when all
        // of them are there.
        centralDirectoryReadable_ = false;
        continue;
      }
      Log(quil::QUIL_LOG_DEBUG, kDirectoryComplete);
      centralDirectoryComplete_ = true;
    }
    const std::string extractionPath = owner_ != nullptr ? owner_->getExtractionPath() : std::string();
    if (!fileListPopulated_) {
      if (!populateFileList(extractionPath, totalSize)) {
        Log(quil::QUIL_LOG_ERROR, kListingFailed, archivePath.c_str());
        leaveRunning(kFailed);
        break;
      }
      Log(quil::QUIL_LOG_DEBUG, kListPopulated);
    }
    // Set before dispatch starts the helpers, because awaitBytes reads it on their threads without
    // a lock.
    totalSize_ = totalSize;
    dispatch(archivePath, extractionPath);
    break;
  }
  archive_.closeZip();
}

// Works in two passes: the first makes the folders and notes every file's offset, the second turns
// offsets into segment ranges, which needs all offsets since directory order need not be file
// order. An archive without entries fails. Records made before a failure stay in fileGroups_ until
// clearGroups.
bool FileExtractManager::populateFileList(const std::string& extractionPath, uint64_t totalSize) {
  struct Listed {
    std::string name;
    uint64_t position;
    uint64_t entryNumber;
    uint64_t localHeaderOffset;
    bool streamed;  // read raw through the gate: stored or deflated, not encrypted, not a link
  };
  std::vector<Listed> files;
  if (extractionPath.empty() || !archive_.gotoFirstFile()) return false;
  const std::string prefix = extractionPath + (extractionPath.back() == '/' ? "" : "/");
  do {
    UZ_FileInfo info;
    if (!archive_.getFileInfo(info)) return false;
    const std::string name(info.name);
    // Folders are made here, before the unzip layer sees a name: check it first.
    if (!QUILUtils::EntryPathGuard::IsSafeEntryName(name)) {
      Log(quil::QUIL_LOG_ERROR, kUnsafeEntry, name.c_str());
      return false;
    }
    const std::string fullPath = prefix + StringUtils::UTF8ToNative(name);
    if (!archive_.createFilePath(fullPath.c_str())) {
      Log(quil::QUIL_LOG_ERROR, kFolderFailed, fullPath.c_str());
      return false;
    }
    // Folders are finished here and get no record, so the helpers deal only with files and links.
    if (info.isDirectory) {
      SetFolderMode(fullPath, info.mode);
      continue;
    }
    unsigned long position = 0;
    unsigned long entryNumber = 0;
    if (!archive_.getFileOffset(position, entryNumber)) return false;
    const bool streamed =
        UnzipHandler::readsRaw(info, compressionType_) && (info.mode & kFileTypeMask) != kSymlinkType;
    files.push_back({name, position, entryNumber, info.localHeaderOffset, streamed});
  } while (archive_.gotoNextFile());

  // An entry's bytes end where the next local header (in file order) or the central directory begins.
  std::vector<uint64_t> starts;
  for (const Listed& file : files) starts.push_back(file.localHeaderOffset);
  std::sort(starts.begin(), starts.end());
  const uint64_t centralOffset = archive_.getcentralOffset();
  const uint64_t segmentSize = static_cast<uint64_t>(segmentSize_);
  for (const Listed& file : files) {
    // Finds the first start beyond this one, so entries sharing an offset get the same end. With
    // starts 0, 700 and 1900 and the directory at 2400, the entry at 700 ends at 1900 and the last
    // at 2400; in segments of 1000 the entry at 700 spans 0 to 1899 / 1000 = 1.
    const auto next = std::upper_bound(starts.begin(), starts.end(), file.localHeaderOffset);
    uint64_t end = next != starts.end() ? *next : centralOffset;
    // A directory offset at or before the header would put the end before the start; one byte is
    // the least an entry is given, which also keeps end - 1 from wrapping below zero.
    if (end <= file.localHeaderOffset) end = file.localHeaderOffset + 1;
    // An entry the directory places past the file's end would wait for segments that never come.
    if (end > totalSize) {
      Log(quil::QUIL_LOG_ERROR, kEntryBeyondEnd, file.name.c_str(), getArchivePath().c_str(),
          static_cast<unsigned long long>(totalSize));
      return false;
    }
    const int64_t startSegment = static_cast<int64_t>(file.localHeaderOffset / segmentSize);
    const uint64_t endSegment = (end - 1) / segmentSize;
    // A streamed entry waits only for its local header; its data is waited for read by read.
    const uint64_t headerSegment = (file.localHeaderOffset + kLocalHeaderSize - 1) / segmentSize;
    // For a header at 990, (990 + 29) / 1000 = 1, so segments 0 and 1 are both needed before the
    // entry starts; for one at 700 segment 0 is enough. The min keeps the wait within the entry's
    // own range.
    const uint64_t ready = file.streamed ? std::min(headerSegment, endSegment) : endSegment;
    auto* record = new LocalFileInfo{file.position, file.entryNumber, endSegment, false, ready};
    Group& group = fileGroups_[startSegment];
    group.startSegment = startSegment;
    group.records.push_back(record);
  }
  fileListPopulated_ = true;
  return true;
}

// Queues entries as their segments arrive, then ends and joins the helpers, and makes the links.
// True only if this call moved the state to kCompleted; a close in the last moment gives false.
bool FileExtractManager::dispatch(const std::string& archivePath, const std::string& extractionPath) {
  std::vector<std::unique_ptr<Helper>> helpers;
  for (int i = 0; i < kHelperCount; ++i) {
    auto helper = std::make_unique<Helper>();
    helper->manager = this;
    helper->archivePath = archivePath;
    helper->extractionPath = extractionPath;
    helpers.push_back(std::move(helper));
  }
  for (auto& helper : helpers) helper->thread = std::thread(FileUnzipHelperThreadProc, helper.get());
  archive_.setCallback(unzipCallback, this);

  for (;;) {
    const uint64_t seen = signalCount();
    const uint32_t state = state_.load();
    if (state == kClosed || state == kFailed) break;
    bool everyQueued = true;
    bool queuedAny = false;
    for (auto& [start, group] : fileGroups_) {
      if (group.allQueued) continue;
      // Assumed done and taken back if a record was still waiting at the start of this pass, even
      // one queued just now. A group is therefore skipped, and the loop left, one pass after its
      // last record was queued.
      group.allQueued = true;
      for (LocalFileInfo* record : group.records) {
        if (record->queued) continue;
        group.allQueued = false;
        everyQueued = false;
        if (segmentsDownloaded(static_cast<uint64_t>(start), record->readySegment)) {
          // The entry number fixes the helper and spreads neighbours over all of them: with four
          // helpers, entry 6 would go to helper 2.
          helpers[record->entryNumber % kHelperCount]->queue.push(record);
          record->queued = true;
          queuedAny = true;
        }
      }
    }
    if (queuedAny) signal();
    if (everyQueued) break;
    // A pass that queued something goes again at once; one that did not waits for the next segment.
    if (!queuedAny) awaitSignal(seen, timings_.dispatchPass);
  }
  Log(quil::QUIL_LOG_DEBUG, kAllQueued);
  // The end mark goes in after the last record, so a helper empties its queue before it stops.
  // After a close or failure the helpers leave by the state instead.
  for (auto& helper : helpers) helper->queue.push(nullptr);
  signal();
  for (auto& helper : helpers) helper->thread.join();
  Log(quil::QUIL_LOG_DEBUG, kHelpersDone);

  // Read again after the join, because a helper may have failed or a close may have come while the
  // last entries were being unpacked.
  const uint32_t state = state_.load();
  if (state == kClosed || state == kFailed) return false;
  // Links last: no entry is ever written through a link the archive made.
  for (auto& helper : helpers) {
    if (!helper->handler.handleSymlinks()) {
      Log(quil::QUIL_LOG_ERROR, kLinksFailed, archivePath.c_str());
      leaveRunning(kFailed);
      return false;
    }
  }
  return leaveRunning(kCompleted);
}

void FileExtractManager::FileUnzipHelperThreadProc(Helper* helper) {
  FileExtractManager& manager = *helper->manager;
  UnzipHandler& handler = helper->handler;
  Log(quil::QUIL_LOG_DEBUG, kHelperStarting, helper->archivePath.c_str(), helper->extractionPath.c_str());
  // Each helper opens the archive for itself, so the helpers' positions in it are independent. If
  // one cannot open it, the whole extraction fails and the other helpers see that in the state.
  if (!handler.openZip2(helper->archivePath.c_str())) {
    manager.leaveRunning(kFailed);
    Log(quil::QUIL_LOG_ERROR, kHelperOpenFailed, helper->archivePath.c_str());
    return;
  }
  handler.compressionType = manager.compressionType_;
  handler.setCallback(unzipCallback, &manager);
  // Lets a streamed entry begin with only its header on disk. The reference to the manager stays
  // good because dispatch joins this thread before the manager thread ends.
  handler.setReadGate([&manager](uint64_t offset, uint64_t length) { return manager.awaitBytes(offset, length); });
  auto extract = [&](const LocalFileInfo& record) {
    return handler.gotoFile(static_cast<unsigned long>(record.position),
                            static_cast<unsigned long>(record.entryNumber)) &&
           handler.unzipFile(helper->extractionPath.c_str(), false, UnzipHandler::kEntryMode, true);
  };
  for (;;) {
    const uint64_t seen = manager.signalCount();
    const uint32_t state = manager.state_.load();
    if (state == kClosed || state == kFailed) break;
    LocalFileInfo* record = nullptr;
    // An empty queue only means nothing is ready yet, so the helper waits; the end is the null
    // record.
    if (!helper->queue.pop(record)) {
      manager.awaitSignal(seen, manager.timings_.helperIdle);
      continue;
    }
    if (record == nullptr) break;
    if (extract(*record)) continue;
    // Closed or failed elsewhere (a read waiting on the gate ends so): no second attempt.
    if (manager.state_.load() != kRunning) break;
    // A failed entry gets one more attempt after a pause. It starts from the entry's beginning, as
    // extract goes to the entry again, and a second failure ends the whole extraction, not just
    // this entry.
    std::this_thread::sleep_for(manager.timings_.helperRetry);
    const auto position = static_cast<unsigned long>(record->position);
    const auto number = static_cast<unsigned long>(record->entryNumber);
    const auto end = static_cast<unsigned long>(record->endSegment);
    Log(quil::QUIL_LOG_WARN, kEntryRetrying, position, number, end);
    if (extract(*record)) continue;
    Log(quil::QUIL_LOG_ERROR, kEntryFailed, position, number, end);
    manager.leaveRunning(kFailed);
    break;
  }
  Log(quil::QUIL_LOG_DEBUG, kHelperEnding);
}

}  // namespace morva::PackageDownloadManager
