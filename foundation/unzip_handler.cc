#include "foundation/unzip_handler.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <minizip/unzip.h>
#include <strings.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/entry_path_guard.h"
#include "foundation/file_utils.h"
#include "foundation/internal/apple_double.h"
#include "foundation/internal/archive_file.h"
#include "foundation/internal/zip_records.h"
#include "foundation/log_route.h"
#include "foundation/lzma_helper.h"
#include "foundation/string_utils.h"
#include "foundation/switch_to_login_user.h"
#include "platform/descriptor_walk.h"
#include "platform/exclusive_create.h"
#include "platform/extended_attributes.h"
#include "platform/file_bytes.h"
#include "platform/path_attributes.h"
#include "platform/safe_open.h"
#include "platform/unique_fd.h"
#include "platform/user_identity.h"

namespace {

constexpr char kLogTag[] = "UnzipHandler";
constexpr char kMacMetadataFolder[] = "__MACOSX/";
constexpr char kAppleDoublePrefix[] = "._";
constexpr char kTempFileTemplate[] = "/mrvzip.temp.XXXXXX";
constexpr size_t kReadBufferSize = 262144;
constexpr size_t kSmallBufferSize = 65536;
constexpr size_t kLinkReadSize = PATH_MAX;
constexpr size_t kLzmaReadSize = 65536;
constexpr size_t kLzmaOutputMargin = 65536;
constexpr size_t kLzmaWindowSize = 1 << 20;
// Raw pieces small enough to stay in a core's L2 cache between igzip, its CRC pass and the write.
constexpr size_t kRawInputSize = 256 << 10;
constexpr size_t kRawOutputSize = 256 << 10;
constexpr uint64_t kEncryptedFlag = 1;
constexpr size_t kDefaultDestinationLimit = 1024;
constexpr size_t kMetadataNameLimit = 1023;
constexpr mode_t kNewFolderMode = 0775;
constexpr mode_t kNewFileMode = 0666;
constexpr uint64_t kFileTypeMask = 0xF000;
constexpr uint64_t kSymlinkType = 0xA000;
constexpr unsigned long kPermissionBits = 0777;
constexpr unsigned long kRestoredModeBits = 01777;  // permissions and sticky; set-id bits are never restored

constexpr char kFolderCreationFailed[] = "Folder creation failed: %s";
constexpr char kFileCountFailed[] = "Failed to get file count.";
constexpr char kFirstFileFailed[] = "Failed to go to First File.";
constexpr char kCreateDirectoryRetry[] = "Failed to create directory: %s with code %s";
constexpr char kCreateDirectoryGaveUp[] = "Failed to create directory after %d retry attempts: %s with code %s";
constexpr char kDestinationFailed[] = "Failed to create destinationFolder '%s'.  %s";
constexpr char kLinkFolderFailed[] = "Failed to CreateFilePath: %s";
constexpr char kFileFolderFailed[] = "Failed to CreateFilePath: %s. %s";
constexpr char kOpenEntryFailed[] = "Failed to unzOpenCurrentFilePassword: %s";
constexpr char kTempFileFailed[] = "Failed to create temp file: %s";
constexpr char kOpenFileRetry[] = "Failed to open file : %s with code %s";
constexpr char kOpenFileGaveUp[] = "Cannot open file '%s' after all retries for writing: %s";
constexpr char kLzmaSizeFailed[] = "Failed to get extra local size for file %s";
constexpr char kLzmaFailed[] = "some error for file %s";
constexpr char kUnsafeName[] = "Refusing entry with an absolute name or a \"..\" component: %s";
constexpr char kUnsafeLink[] = "Refusing link %s: its target %s leaves the destination";
constexpr char kEntryCheckFailed[] = "CRC or size check failed for file %s (%d)";
constexpr char kEntryInfoFailed[] = "Failed to read entry information.";
constexpr char kWriteFailed[] = "Failed to write file %s: %s";
constexpr char kMetadataFailed[] = "Failed to apply AppleDouble data to %s";
constexpr char kMetadataSkipped[] = "Extended attribute %s not taken by the file system of %s";
constexpr char kUnsafeCompanion[] = "Refusing companion %s: the file it describes lies outside the destination";
constexpr char kLongLink[] = "Refusing link %s: its target is longer than a path may be";
constexpr char kLinkFailed[] = "Failed to create link %s: %s";
constexpr char kLzmaSizeMismatch[] = "Decoded data of %s does not have the announced size";
// The largest value a file system here takes for one extended attribute.
constexpr size_t kMaxAttributeValueSize = 65536;

// The text of the current system error.
std::string ErrorText() { return StringUtils::GetLastErrorString(-1); }

bool HasMode(unsigned long mode) { return mode != 0 && mode != UnzipHandler::kEntryMode; }

void Sleep(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

using platform::WriteAll;

// Removes a file when it goes, unless there is none.
class FileRemover {
 public:
  ~FileRemover() {
    if (!path_.empty()) platform::RemoveName(path_);
  }
  void set(const std::string& path) { path_ = path; }

 private:
  std::string path_;
};

ZLibCallbackAction ContinueAlways(ZLibCBData*) { return ZLIB_CB_CONTINUE; }

// The pool of unzipTo: at most this many threads, and one for every so many entries.
constexpr uint64_t kMaxPoolThreads = 8;
constexpr uint64_t kEntriesPerPoolThread = 8;

// What an entry makes, relative to the destination, as unzipFile names it: the entry's own path, or for an
// AppleDouble companion the folder of the file it describes (it may make a placeholder there).
std::string PlaceInTree(std::string name, bool dropFolders) {
  std::replace(name.begin(), name.end(), '\\', '/');
  const bool folder = !name.empty() && name.back() == '/';
  if (!folder && name.compare(0, std::strlen(kMacMetadataFolder), kMacMetadataFolder) == 0) {
    const std::string rest = name.substr(std::strlen(kMacMetadataFolder), kMetadataNameLimit);
    const size_t slash = rest.rfind('/');
    const std::string base = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (base.size() >= 3 && base.compare(0, 2, kAppleDoublePrefix) == 0)
      return slash == std::string::npos ? std::string() : rest.substr(0, slash);
  }
  const size_t lastSlash = name.rfind('/');
  return StringUtils::UTF8ToNative(dropFolders && lastSlash != std::string::npos ? name.substr(lastSlash + 1) : name,
                                   nullptr);
}

// A path without empty and "." parts, so that two spellings of one place compare equal.
std::string TreeKey(const std::string& path) {
  std::string key;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (!part.empty() && part != ".") {
      if (!key.empty()) key += '/';
      key.append(part);
    }
    start = end + 1;
  }
  return key;
}

}  // namespace

// The open archive: the file, minizip's handle reading through it, and where the central directory lies (a record
// minizip keeps to itself).
struct UnzipHandler::ArchiveHandle {
  QUILUtils::ArchiveFile file;
  unzFile zip = nullptr;
  QUILUtils::zip_records::DirectoryLocation location;
  std::string path;  // as opened: the pool's handles open the same file
  bool entryOpen = false;

  ~ArchiveHandle() {
    if (entryOpen) unzCloseCurrentFile(zip);
    if (zip != nullptr) unzClose(zip);
  }
};

UnzipHandler::UnzipHandler(const char* archivePath)
    : callback_(ContinueAlways), readBuffer_(new char[kReadBufferSize]) {
  openZip(archivePath);
}

UnzipHandler::~UnzipHandler() { closeZip(); }

bool UnzipHandler::openZip(const char* path) {
  closeZip();
  if (path == nullptr) return false;
  auto handle = std::make_unique<ArchiveHandle>();
  if (!handle->file.open(path) || !QUILUtils::zip_records::ReadDirectoryLocation(handle->file, handle->location))
    return false;
  zlib_filefunc64_def functions = handle->file.fileFunctions();
  handle->zip = unzOpen2_64(path, &functions);
  // minizip refuses an archive without entries; it stays open without a reader so that extraction can say so.
  if (handle->zip == nullptr && handle->location.entryCount != 0) return false;
  handle->path = path;
  archive_ = std::move(handle);
  const std::string archivePath(path);
  const size_t dot = archivePath.rfind('.');
  defaultDestination_ = archivePath.substr(0, std::min(dot, kDefaultDestinationLimit));
  return true;
}

bool UnzipHandler::hasReader() const { return archive_ && archive_->zip != nullptr; }

bool UnzipHandler::openZip2(const char* path) { return openZip(path); }

bool UnzipHandler::closeZip() {
  knownFolders_.clear();
  if (!archive_) return false;
  if (archive_->entryOpen) unzCloseCurrentFile(archive_->zip);
  archive_->entryOpen = false;
  const bool closed = archive_->zip == nullptr || unzClose(archive_->zip) == UNZ_OK;
  archive_->zip = nullptr;
  archive_.reset();
  return closed;
}

void UnzipHandler::setCallback(ZLibCallback callback, void* userData) {
  if (callback != nullptr) callback_ = callback;
  cbData_.userData = userData;
}

ZLibCallbackAction UnzipHandler::report(int32_t action, uint64_t bytes, const char* entryName,
                                        const char* outputPath, bool isDirectory) {
  cbData_.action = action;
  cbData_.bytes = bytes;
  cbData_.entryName = entryName;
  cbData_.outputPath = outputPath;
  cbData_.isDirectory = isDirectory;
  const ZLibCallbackAction answer = callback_(&cbData_);
  cbData_.entryName = nullptr;
  cbData_.outputPath = nullptr;
  return answer;
}

bool UnzipHandler::unzip(const char* archive, const char* destination, bool dropFolders,
                         unsigned long modeOverride) {
  closeZip();
  if (!openZip(archive)) return false;
  const std::string target = destination != nullptr ? destination : defaultDestination_;
  const bool result = unzipTo(target.c_str(), dropFolders, modeOverride);
  closeZip();
  return result;
}

bool UnzipHandler::unzipTo(const char* destination, bool dropFolders, unsigned long modeOverride) {
  if (!archive_) return false;
  // The pool's handles are opened with the rights this one was opened with, before the switch below.
  std::vector<std::unique_ptr<UnzipHandler>> helpers = openPoolHandles();
  // Every entry is made by path, so it is made with the rights of the user who can change the destination: a link
  // planted or a folder swapped there reaches only what that user could reach. The pool's threads start from this
  // thread's identity.
  QUILUtils::SwitchToLoginUser guard(platform::ActingUserForPath(destination != nullptr ? destination : ""));
  if (!guard.ok()) return false;
  if (destination == nullptr || !createFolder(destination)) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kFolderCreationFailed,
                          destination != nullptr ? destination : "");
    return false;
  }
  unz_global_info64 global{};
  if (archive_->zip == nullptr || unzGetGlobalInfo64(archive_->zip, &global) != UNZ_OK || global.number_entry == 0) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kFileCountFailed);
    return false;
  }
  if (unzGoToFirstFile(archive_->zip) != UNZ_OK) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kFirstFileFailed);
    return false;
  }
  pendingLinks_.clear();
  const bool extracted = helpers.empty() ? extractInOrder(destination, dropFolders, modeOverride)
                                         : extractOnPool(destination, dropFolders, modeOverride, helpers);
  if (!extracted) return false;
  const bool linksMade = createPendingLinks(true);
  pendingLinks_.clear();
  return linksMade;
}

bool UnzipHandler::extractInOrder(const char* destination, bool dropFolders, unsigned long modeOverride) {
  // This thread already acts for the destination (unzipTo's switch).
  const std::string dest(destination);
  for (entryIndex_ = 0;; ++entryIndex_) {
    if (!extractCurrentEntry(dest, dropFolders, modeOverride, false)) return false;
    const int next = unzGoToNextFile(archive_->zip);
    if (next == UNZ_END_OF_LIST_OF_FILE) return true;
    if (next != UNZ_OK) return false;
  }
}

std::vector<std::unique_ptr<UnzipHandler>> UnzipHandler::openPoolHandles() {
  std::vector<std::unique_ptr<UnzipHandler>> helpers;
  // A caller's callback sees the entries one at a time in archive order, its answers taken as they come.
  if (callback_ != ContinueAlways || !hasReader()) return helpers;
  const uint64_t entries = archive_->location.entryCount;
  const uint64_t threads = std::min<uint64_t>({std::max(1u, std::thread::hardware_concurrency()),
                                               kMaxPoolThreads, entries / kEntriesPerPoolThread});
  for (uint64_t i = 1; i < threads; ++i) {
    auto helper = std::make_unique<UnzipHandler>();
    // Another file at the name now (its directory elsewhere, another count, another size) is not used.
    if (!helper->openZip(archive_->path.c_str()) || !helper->hasReader() ||
        helper->archive_->file.size() != archive_->file.size() ||
        helper->archive_->location.centralDirectoryOffset != archive_->location.centralDirectoryOffset ||
        helper->archive_->location.entryCount != archive_->location.entryCount)
      break;
    helper->compressionType = compressionType;
    helper->password_ = password_;
    helper->logger_ = logger_;
    helper->limits_ = limits_;
    helpers.push_back(std::move(helper));
  }
  return helpers;
}

// The entries of one unzipTo and what each waits for: `after` is the last earlier entry that could touch what this
// one makes (or be touched by it); the entry starts once that one and every entry before it are done.
struct UnzipHandler::Pool {
  struct Entry {
    unz64_file_pos position{};
    int64_t after = -1;
  };
  std::vector<Entry> entries;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<int64_t> donePrefix{-1};  // every entry up to this one is done
  std::mutex mutex;
  std::condition_variable advanced;
  std::vector<uint8_t> done;
  size_t waiting = 0;

  // False once an entry failed.
  bool awaitDone(int64_t index) {
    if (index <= donePrefix.load(std::memory_order_acquire)) return !failed.load();
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    advanced.wait(lock, [&] { return failed.load() || index <= donePrefix.load(std::memory_order_relaxed); });
    --waiting;
    return !failed.load();
  }

  void finish(size_t index, bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!ok) failed.store(true);
    done[index] = 1;
    int64_t prefix = donePrefix.load(std::memory_order_relaxed);
    const int64_t before = prefix;
    while (prefix + 1 < static_cast<int64_t>(done.size()) && done[static_cast<size_t>(prefix + 1)] != 0) ++prefix;
    donePrefix.store(prefix, std::memory_order_release);
    if (waiting > 0 && (prefix != before || !ok)) advanced.notify_all();
  }
};

bool UnzipHandler::extractOnPool(const char* destination, bool dropFolders, unsigned long modeOverride,
                                 std::vector<std::unique_ptr<UnzipHandler>>& helpers) {
  Pool pool;
  // The walk through the directory finds each entry's place in the tree (its output path without empty and "."
  // parts; a companion's is the folder of the file it describes, which it may make a placeholder in) and so what it
  // must wait for: the last entry at its place or at a folder above it, and the last one inside it.
  std::unordered_map<std::string, int64_t> lastAt;
  std::unordered_map<std::string, int64_t> lastInside;
  bool walked = true;
  for (int found = UNZ_OK; found == UNZ_OK; found = unzGoToNextFile(archive_->zip)) {
    const auto index = static_cast<int64_t>(pool.entries.size());
    Pool::Entry& entry = pool.entries.emplace_back();
    char name[1025] = {};
    unz_file_info64 info{};
    if (unzGetFilePos64(archive_->zip, &entry.position) != UNZ_OK) {
      pool.entries.pop_back();
      walked = false;
      break;
    }
    if (unzGetCurrentFileInfo64(archive_->zip, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK) {
      entry.after = index - 1;  // fails as it would in order, once all before it are done
      continue;
    }
    const std::string key = TreeKey(PlaceInTree(name, dropFolders));
    int64_t after = -1;
    auto lastOf = [](const std::unordered_map<std::string, int64_t>& map, const std::string& at) {
      const auto found = map.find(at);
      return found == map.end() ? int64_t{-1} : found->second;
    };
    std::vector<std::string> above{std::string()};
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
      above.push_back(key.substr(0, slash));
    if (key.empty()) above.clear();
    for (const std::string& folder : above) after = std::max(after, lastOf(lastAt, folder));
    after = std::max({after, lastOf(lastAt, key), lastOf(lastInside, key)});
    entry.after = after;
    lastAt[key] = index;
    for (const std::string& folder : above) lastInside[folder] = index;
  }
  pool.done.assign(pool.entries.size(), 0);

  std::vector<std::thread> threads;
  for (auto& helper : helpers) {
    try {
      threads.emplace_back(
          [&, handler = helper.get()] { handler->runPoolEntries(pool, destination, dropFolders, modeOverride); });
    } catch (const std::system_error&) {
      break;  // fewer threads: the others take its share
    }
  }
  runPoolEntries(pool, destination, dropFolders, modeOverride);
  for (std::thread& thread : threads) thread.join();
  // Of several links at one path the one first in the archive is kept, as in order.
  for (auto& helper : helpers) {
    for (auto& [path, link] : helper->pendingLinks_) {
      auto [at, added] = pendingLinks_.emplace(path, link);
      if (!added && link.entryIndex < at->second.entryIndex) at->second = std::move(link);
    }
    helper->pendingLinks_.clear();
  }
  return walked && !pool.failed.load();
}

void UnzipHandler::runPoolEntries(Pool& pool, const char* destination, bool dropFolders,
                                  unsigned long modeOverride) {
  // The pool's threads act for the destination as the thread that started them does (unzipTo's switch).
  const std::string dest(destination);
  while (!pool.failed.load()) {
    const size_t index = pool.next.fetch_add(1);
    if (index >= pool.entries.size() || !pool.awaitDone(pool.entries[index].after)) return;
    entryIndex_ = index;
    unz64_file_pos position = pool.entries[index].position;
    const bool ok = unzGoToFilePos64(archive_->zip, &position) == UNZ_OK &&
                    extractCurrentEntry(dest, dropFolders, modeOverride, false);
    pool.finish(index, ok);
  }
}

bool UnzipHandler::handleSymlinks() { return createPendingLinks(false); }

bool UnzipHandler::createPendingLinks(bool withCallbacks) {
  bool allMade = true;
  for (const auto& [path, link] : pendingLinks_) {
    QUILUtils::SwitchToLoginUser guard(platform::ActingUserForPath(link.destination));
    if (!guard.ok()) {
      allMade = false;
      continue;
    }
    if (!QUILUtils::EntryPathGuard::LinkStaysInsideOnDisk(path, link.target, link.destination)) {
      QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kUnsafeLink, path.c_str(), link.target.c_str());
      allMade = false;
      continue;
    }
    // A name taken by a file or folder fails the entry and leaves what is there as it was; a link's own mode is
    // never set through the link.
    if (!platform::CreateLinkExclusive(link.target, path)) {
      const std::string error = ErrorText();
      QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kLinkFailed, path.c_str(), error.c_str());
      allMade = false;
      continue;
    }
    if (HasMode(link.mode) && (link.mode & kFileTypeMask) == kSymlinkType) setAttribute(path.c_str(), link.mode);
    if (withCallbacks &&
        report(ZLibCBData::kEntryDone, 0, link.entryName.c_str(), path.c_str(), false) == ZLIB_CB_STOP)
      break;
  }
  return allMade;
}

bool UnzipHandler::moveTo(bool first, const char* extension) {
  if (!hasReader()) return false;
  int result = first ? unzGoToFirstFile(archive_->zip) : unzGoToNextFile(archive_->zip);
  if (extension == nullptr || *extension == '\0') return result == UNZ_OK;
  for (; result == UNZ_OK; result = unzGoToNextFile(archive_->zip)) {
    char name[1025] = {};
    if (unzGetCurrentFileInfo64(archive_->zip, nullptr, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK)
      return false;
    const char* dot = std::strrchr(name, '.');
    if (dot != nullptr && strcasecmp(dot + 1, extension) == 0) return true;
  }
  return false;
}

bool UnzipHandler::gotoFirstFile(const char* extension) { return moveTo(true, extension); }

bool UnzipHandler::gotoNextFile(const char* extension) { return moveTo(false, extension); }

bool UnzipHandler::gotoFile(unsigned long centralPosition, unsigned long entryNumber) {
  if (!hasReader()) return false;
  unz64_file_pos position{centralPosition, entryNumber};
  return unzGoToFilePos64(archive_->zip, &position) == UNZ_OK;
}

bool UnzipHandler::getFileOffset(unsigned long& centralPosition, unsigned long& entryNumber) {
  if (!hasReader()) return false;
  unz64_file_pos position{};
  if (unzGetFilePos64(archive_->zip, &position) != UNZ_OK) return false;
  centralPosition = position.pos_in_zip_directory;
  entryNumber = position.num_of_file;
  return true;
}

unsigned long UnzipHandler::getcentralOffset() {
  return archive_ ? archive_->location.centralDirectoryOffset : 0;
}

bool UnzipHandler::getFileInfo(UZ_FileInfo& info) {
  std::memset(&info, 0, sizeof info);
  if (!hasReader()) return false;
  unz_file_info64 entry{};
  if (unzGetCurrentFileInfo64(archive_->zip, &entry, info.name, sizeof info.name - 1, nullptr, 0, info.comment,
                              sizeof info.comment - 1) != UNZ_OK)
    return false;
  // minizip's position of the central entry leaves out data before the archive.
  const uint64_t centralEntry = unzGetOffset64(archive_->zip) + archive_->location.bytesBeforeArchive;
  if (!QUILUtils::zip_records::ReadLocalHeaderOffset(archive_->file, centralEntry,
                                                     archive_->location.bytesBeforeArchive, info.localHeaderOffset))
    return false;
  for (char* c = info.name; *c != '\0'; ++c) {
    if (*c == '\\') *c = '/';
  }
  info.versionMadeBy = entry.version;
  info.versionNeeded = entry.version_needed;
  info.flags = entry.flag;
  info.compressionMethod = entry.compression_method;
  info.dosDate = entry.dosDate;
  info.crc = entry.crc;
  info.compressedSize = entry.compressed_size;
  info.uncompressedSize = entry.uncompressed_size;
  info.internalAttributes = entry.internal_fa;
  info.mode = entry.external_fa >> 16;
  const size_t length = std::strlen(info.name);
  info.isDirectory = length > 0 && info.name[length - 1] == '/';
  return true;
}

bool UnzipHandler::createFolder(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  if (const std::optional<bool> isFolder = platform::IsFolderItself(path)) return *isFolder;
  const std::string folder(path);
  const size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0 && !createFolder(folder.substr(0, slash).c_str())) return false;
  for (int attempt = 1;; ++attempt) {
    if (platform::CreateFolderExclusive(path, kNewFolderMode)) return true;
    // Another extraction thread may have made it meanwhile.
    if (errno == EEXIST) {
      if (const std::optional<bool> isFolder = platform::IsFolderItself(path)) return *isFolder;
    }
    const std::string error = ErrorText();
    if (attempt >= limits_.createFolderAttempts) {
      QUILUtils::LogMessage(logger_, quil::QUIL_LOG_WARN, kLogTag, kCreateDirectoryGaveUp,
                            limits_.createFolderAttempts, path, error.c_str());
      return false;
    }
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_TRACE, kLogTag, kCreateDirectoryRetry, path, error.c_str());
    Sleep(limits_.retryDelay);
  }
}

bool UnzipHandler::ensureFolder(const std::string& path) {
  if (knownFolders_.count(path) != 0) return true;
  if (!createFolder(path.c_str())) return false;
  knownFolders_.insert(path);
  return true;
}

bool UnzipHandler::createFilePath(const char* filePath) {
  if (filePath == nullptr) return false;
  const std::string path(filePath);
  QUILUtils::SwitchToLoginUser guard(platform::ActingUserForPath(path));
  if (!guard.ok()) return false;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  if (slash == 0) return true;  // the root folder
  return createFolder(path.substr(0, slash).c_str());
}

bool UnzipHandler::setAttribute(const char* path, unsigned long mode) {
  if (path == nullptr || !HasMode(mode)) return false;
  if ((mode & kFileTypeMask) == kSymlinkType) {
    // Links carry no permission bits of their own on Linux: nothing to set.
    return platform::SetLinkMode(path, mode & kPermissionBits) || errno == EOPNOTSUPP;
  }
  return platform::SetPathMode(path, mode & kPermissionBits);
}

int UnzipHandler::openOutputFile(const std::string& path) {
  for (int attempt = 1;; ++attempt) {
    // Never through a link at the name, and a FIFO or device there neither blocks nor takes the data (it is
    // truncated only once it proved a regular file).
    platform::SafeOpenOptions options;
    options.flags = O_WRONLY | O_CREAT | O_TRUNC;
    options.createMode = kNewFileMode;
    platform::UniqueFd fd = platform::OpenRegularFile(path, options);
    if (fd.valid()) return fd.release();
    if (errno == EINVAL) {
      QUILUtils::LogMessage(logger_, quil::QUIL_LOG_WARN, kLogTag, kOpenFileGaveUp, path.c_str(), "not a regular file");
      return -1;
    }
    const std::string error = ErrorText();
    if (attempt >= limits_.openFileAttempts) {
      QUILUtils::LogMessage(logger_, quil::QUIL_LOG_WARN, kLogTag, kOpenFileGaveUp, path.c_str(), error.c_str());
      return -1;
    }
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_TRACE, kLogTag, kOpenFileRetry, path.c_str(), error.c_str());
    Sleep(limits_.retryDelay);
  }
}

bool UnzipHandler::recordLink(const std::string& outputPath, const std::string& entryName, uint64_t mode,
                              uint64_t expectedSize, const std::string& destination, const std::string& linkFolder) {
  if (!createFilePath(outputPath.c_str())) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kLinkFolderFailed, outputPath.c_str());
    return false;
  }
  // A target longer than a path can be is refused without reading it, whatever the entry claims or holds.
  if (expectedSize >= PATH_MAX) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kLongLink, outputPath.c_str());
    return false;
  }
  if (!openEntry(outputPath)) return false;
  std::string target;
  int got = 0;
  while ((got = unzReadCurrentFile(archive_->zip, readBuffer_.get(), kLinkReadSize)) > 0) {
    target.append(readBuffer_.get(), static_cast<size_t>(got));
    entryBytesRead_ += static_cast<uint64_t>(got);
    if (target.size() >= PATH_MAX) {
      closeEntryChecked(outputPath, false, expectedSize);
      QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kLongLink, outputPath.c_str());
      return false;
    }
  }
  if (!closeEntryChecked(outputPath, got == 0, expectedSize) || got < 0) return false;
  // A target ends at its first NUL, as the link call would read it.
  target = target.c_str();
  if (!QUILUtils::EntryPathGuard::LinkTargetStaysInside(linkFolder, target)) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kUnsafeLink, outputPath.c_str(), target.c_str());
    return false;
  }
  pendingLinks_.emplace(outputPath, PendingLink{target, entryName, mode, destination, entryIndex_});
  return true;
}

bool UnzipHandler::openEntry(const std::string& outputPath, bool raw) {
  archive_->file.dropReadAheadBelow(archive_->location.centralDirectoryOffset);
  const int opened = raw ? unzOpenCurrentFile3(archive_->zip, nullptr, nullptr, 1, nullptr)
                         : unzOpenCurrentFilePassword(archive_->zip, password_.empty() ? nullptr : password_.c_str());
  if (opened != UNZ_OK) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kOpenEntryFailed, outputPath.c_str());
    return false;
  }
  archive_->entryOpen = true;
  entryBytesRead_ = 0;
  return true;
}

// Closes the current entry; when it was read to its end, its CRC and size must match the central record.
bool UnzipHandler::closeEntryChecked(const std::string& outputPath, bool readWhole, uint64_t expectedSize) {
  const bool sized = !readWhole || expectedSize == entryBytesRead_;
  const int closed = unzCloseCurrentFile(archive_->zip);
  archive_->entryOpen = false;
  if (closed != UNZ_OK || !sized) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kEntryCheckFailed, outputPath.c_str(), closed);
    return false;
  }
  return true;
}

bool UnzipHandler::writeEntryData(int fd, const std::string& entryName, const std::string& outputPath,
                                  bool largeBuffer) {
  char* buffer = readBuffer_.get();
  const size_t bufferSize = largeBuffer ? kReadBufferSize : kSmallBufferSize;
  for (;;) {
    const int got = unzReadCurrentFile(archive_->zip, buffer, static_cast<unsigned>(bufferSize));
    if (got == 0) return true;
    if (got < 0) return false;
    entryBytesRead_ += static_cast<uint64_t>(got);
    if (!WriteAll(fd, buffer, static_cast<size_t>(got))) {
      const std::string error = ErrorText();
      QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kWriteFailed, outputPath.c_str(), error.c_str());
      return false;
    }
    if (report(ZLibCBData::kDataWritten, static_cast<uint64_t>(got), entryName.c_str(), outputPath.c_str(), false) !=
        ZLIB_CB_CONTINUE)
      return false;
  }
}

struct UnzipHandler::RawBuffers {
  std::unique_ptr<unsigned char[]> input{new unsigned char[kRawInputSize]};
  std::unique_ptr<unsigned char[]> output{new unsigned char[kRawOutputSize]};
  inflate_state inflater;
};

bool UnzipHandler::writeRawEntryData(int fd, const UZ_FileInfo& info, const std::string& entryName,
                                     const std::string& outputPath) {
  constexpr char kGateRefused[] = "Extraction of %s ended before its data arrived";
  if (!rawBuffers_) rawBuffers_ = std::make_unique<RawBuffers>();
  RawBuffers& buffers = *rawBuffers_;
  const bool stored = info.compressionMethod == 0;
  const uint64_t start = unzGetCurrentFileZStreamPos64(archive_->zip);
  inflate_state& inflater = buffers.inflater;
  if (!stored) {
    isal_inflate_init(&inflater);
    inflater.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate; igzip keeps the CRC-32 of what it writes out
  }
  uint32_t crc = 0;
  uint64_t read = 0;
  uint64_t written = 0;
  bool ended = false;
  auto emit = [&](const unsigned char* data, size_t size) {
    if (size == 0) return true;
    if (!WriteAll(fd, reinterpret_cast<const char*>(data), size)) {
      const std::string error = ErrorText();
      QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kWriteFailed, outputPath.c_str(), error.c_str());
      return false;
    }
    written += size;
    return report(ZLibCBData::kDataWritten, size, entryName.c_str(), outputPath.c_str(), false) == ZLIB_CB_CONTINUE;
  };
  while (read < info.compressedSize && !ended) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(kRawInputSize, info.compressedSize - read));
    if (readGate_) {
      piece = static_cast<size_t>(std::min<uint64_t>(piece, readGate_(start + read, piece)));
      if (piece == 0) {
        // Nothing of an entry cut short stays behind.
        QUILUtils::LogMessage(logger_, quil::QUIL_LOG_DEBUG, kLogTag, kGateRefused, outputPath.c_str());
        (void)platform::RemoveOpenedFile(outputPath, fd);
        return false;
      }
      // Read-ahead taken before these bytes were final (the local header's read) is not used.
      archive_->file.dropReadAheadBelow(archive_->location.centralDirectoryOffset);
    }
    if (!archive_->file.readAt(start + read, buffers.input.get(), piece)) return false;
    read += piece;
    if (stored) {
      if (written + piece > info.uncompressedSize) break;
      crc = crc32_gzip_refl(crc, buffers.input.get(), piece);
      if (!emit(buffers.input.get(), piece)) return false;
      continue;
    }
    inflater.next_in = buffers.input.get();
    inflater.avail_in = static_cast<uint32_t>(piece);
    do {
      inflater.next_out = buffers.output.get();
      inflater.avail_out = static_cast<uint32_t>(kRawOutputSize);
      const int result = isal_inflate(&inflater);
      if (result < 0) {
        QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kEntryCheckFailed, outputPath.c_str(), result);
        return false;
      }
      const size_t produced = kRawOutputSize - inflater.avail_out;
      if (written + produced > info.uncompressedSize) {
        ended = true;  // more than announced: the size check below fails the entry
        break;
      }
      if (!emit(buffers.output.get(), produced)) return false;
      ended = inflater.block_state == ISAL_BLOCK_FINISH;
    } while (!ended && (inflater.avail_in > 0 || inflater.avail_out == 0));
  }
  if (!stored) {
    crc = inflater.crc;
    if (inflater.block_state != ISAL_BLOCK_FINISH) ended = false;
  } else {
    ended = read == info.compressedSize;
  }
  entryBytesRead_ = written;
  if (!ended || written != info.uncompressedSize || crc != static_cast<uint32_t>(info.crc)) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kEntryCheckFailed, outputPath.c_str(), 0);
    return false;
  }
  return true;
}

bool UnzipHandler::writeLzma2Data(int fd, const std::string& entryName, const std::string& outputPath) {
  const int extraSize = unzGetLocalExtrafield(archive_->zip, nullptr, 0);
  if (extraSize < 1) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kLzmaSizeFailed, outputPath.c_str());
    return false;
  }
  std::string extra(static_cast<size_t>(extraSize), '\0');
  if (unzGetLocalExtrafield(archive_->zip, extra.data(), static_cast<unsigned>(extraSize)) != extraSize) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kLzmaSizeFailed, outputPath.c_str());
    return false;
  }
  const long long announced = StringUtils::UTF8ToLong(extra, logger_);
  const unsigned long expected = static_cast<unsigned long>(announced > 0 ? announced : 0);
  // Decoded data goes out through a window of bounded size; the decoder's dictionary is bounded by the stream's
  // own and by the announced size, so a small archive cannot ask for the memory it announces twice over.
  const unsigned long areaSize = std::min<unsigned long>(expected + kLzmaOutputMargin, kLzmaWindowSize);
  std::unique_ptr<char[]> area(new (std::nothrow) char[areaSize]);
  if (!area) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kLzmaFailed, outputPath.c_str());
    return false;
  }
  char property = 0;
  if (unzReadCurrentFile(archive_->zip, &property, 1) != 1) return false;
  entryBytesRead_ = 1;
  QUILUtils::LZMAHelper decoder;
  if (!decoder.initDecoder(&property, area.get(), areaSize, std::max<unsigned long>(expected, 1))) {
    decoder.exitDecoder();
    return false;
  }
  unsigned long total = 0;
  bool ok = true;
  bool tooLong = false;
  while (ok && !decoder.finished()) {
    const int got = unzReadCurrentFile(archive_->zip, readBuffer_.get(), kLzmaReadSize);
    if (got == 0) break;
    if (got < 0) {
      ok = false;
      break;
    }
    entryBytesRead_ += static_cast<uint64_t>(got);
    char* input = readBuffer_.get();
    unsigned long left = static_cast<unsigned long>(got);
    // A piece may decode to more than the window holds: write the window out and go on with the rest.
    while (ok && left > 0 && !decoder.finished()) {
      const unsigned long before = total;
      if (decoder.decodeLZMA2(input, left, areaSize, total) != 0) {
        ok = false;
        break;
      }
      input += left - decoder.inputLeft();
      left = decoder.inputLeft();
      const unsigned long produced = total - before;
      if (total > expected) {
        tooLong = true;
        ok = false;
      } else if (!WriteAll(fd, area.get(), produced)) {
        const std::string error = ErrorText();
        QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kWriteFailed, outputPath.c_str(),
                              error.c_str());
        decoder.exitDecoder();
        return false;
      } else if (report(ZLibCBData::kDataWritten, produced, entryName.c_str(), outputPath.c_str(), false) !=
                 ZLIB_CB_CONTINUE) {
        ok = false;
      }
      decoder.rewindOutput();
    }
  }
  const bool finished = decoder.finished();
  decoder.exitDecoder();
  if (!ok && !tooLong) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kLzmaFailed, outputPath.c_str());
    return false;
  }
  // The stream must end exactly at the announced size: neither cut short nor going on past it.
  if (tooLong || !finished || total != expected) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kLzmaSizeMismatch, outputPath.c_str());
    return false;
  }
  // The rest of the entry (after the end mark) is read, so that its CRC and size are checked.
  for (int got; (got = unzReadCurrentFile(archive_->zip, readBuffer_.get(), kLzmaReadSize)) != 0;) {
    if (got < 0) return false;
    entryBytesRead_ += static_cast<uint64_t>(got);
  }
  return true;
}

// Puts the metadata of the AppleDouble data in `dataPath` on `target`; what the file system does not take is skipped.
bool UnzipHandler::applyAppleDouble(const std::string& dataPath, const std::string& target) {
  std::string data;
  std::vector<QUILUtils::apple_double::Attribute> attributes;
  std::vector<std::string> tooLarge;
  // The companion's bytes as they are, whatever their size (its records are checked against it).
  bool ok = platform::ReadFileBytesSafely(dataPath, data, std::numeric_limits<size_t>::max()) &&
            QUILUtils::apple_double::Unpack(data, attributes, kMaxAttributeValueSize, &tooLarge);
  for (const std::string& name : tooLarge)
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_DEBUG, kLogTag, kMetadataSkipped, name.c_str(), target.c_str());
  for (size_t i = 0; ok && i < attributes.size(); ++i) {
    const auto& [name, value] = attributes[i];
    const platform::XattrResult set = platform::SetUserExtendedAttribute(target, name, value.data(), value.size());
    if (set == platform::XattrResult::kSkipped)
      QUILUtils::LogMessage(logger_, quil::QUIL_LOG_DEBUG, kLogTag, kMetadataSkipped, name.c_str(), target.c_str());
    ok = set != platform::XattrResult::kFailed;
  }
  if (!ok) QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kMetadataFailed, target.c_str());
  return ok;
}

bool UnzipHandler::readsRaw(const UZ_FileInfo& info, uint32_t compressionType) {
  const bool zipEntry = compressionType == kCompressionZip || compressionType == UINT32_MAX;
  return zipEntry && (info.flags & kEncryptedFlag) == 0 &&
         (info.compressionMethod == 0 || info.compressionMethod == Z_DEFLATED);
}

bool UnzipHandler::unzipFile(const char* destination, bool dropFolders, unsigned long modeOverride,
                             bool largeBuffer) {
  if (!hasReader()) return false;
  const std::string dest = destination != nullptr ? destination : defaultDestination_;
  QUILUtils::SwitchToLoginUser guard(platform::ActingUserForPath(dest));
  if (!guard.ok()) return false;
  return extractCurrentEntry(dest, dropFolders, modeOverride, largeBuffer);
}

bool UnzipHandler::extractCurrentEntry(const std::string& dest, bool dropFolders, unsigned long modeOverride,
                                       bool largeBuffer) {
  if (!ensureFolder(dest)) {
    const std::string error = ErrorText();
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kDestinationFailed, dest.c_str(), error.c_str());
    return false;
  }
  UZ_FileInfo info;
  if (!getFileInfo(info)) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kEntryInfoFailed);
    return false;
  }
  const std::string name(info.name);
  if (!QUILUtils::EntryPathGuard::IsSafeEntryName(name)) {
    QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kUnsafeName, name.c_str());
    return false;
  }
  const size_t lastSlash = name.rfind('/');
  const std::string relative =
      dropFolders && lastSlash != std::string::npos ? name.substr(lastSlash + 1) : name;
  const std::string prefix = dest + (dest.back() == '/' ? "" : "/");
  std::string outputPath = prefix + StringUtils::UTF8ToNative(relative, logger_);
  const unsigned long mode = modeOverride == kEntryMode ? static_cast<unsigned long>(info.mode) : modeOverride;

  if ((info.mode & kFileTypeMask) == kSymlinkType) {
    const size_t relativeSlash = relative.rfind('/');
    return recordLink(outputPath, name, mode, info.uncompressedSize, dest,
                      relativeSlash == std::string::npos ? std::string() : relative.substr(0, relativeSlash));
  }

  std::optional<platform::UniqueFd> output;
  FileRemover removeAfter;
  FileRemover removeTemp;
  std::string metadataTarget;
  const bool metadataFile =
      name.compare(0, std::strlen(kMacMetadataFolder), kMacMetadataFolder) == 0 && !info.isDirectory;
  if (metadataFile) {
    const std::string rest = name.substr(std::strlen(kMacMetadataFolder), kMetadataNameLimit);
    const size_t slash = rest.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : rest.substr(0, slash);
    const std::string base = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (base.size() >= 3 && base.compare(0, 2, kAppleDoublePrefix) == 0) {
      // The file described is named by what follows the prefix: that name, not the companion's, must stay inside.
      const std::string described = base.substr(2);
      const std::string describedName = (folder.empty() ? "" : folder + "/") + described;
      metadataTarget = prefix + describedName;
      if (described == "." || described == ".." ||
          !QUILUtils::EntryPathGuard::IsSafeEntryName(describedName) ||
          !QUILUtils::EntryPathGuard::IsInsideOnDisk(metadataTarget, dest)) {
        QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kUnsafeCompanion, name.c_str());
        return false;
      }
      if (!platform::IsFolderItself(metadataTarget).has_value()) {
        platform::SafeOpenOptions placeholder;
        placeholder.flags = O_WRONLY | O_CREAT | O_EXCL;
        placeholder.createMode = kNewFileMode;
        (void)platform::OpenRegularFile(metadataTarget, placeholder);
      }
      // Root's temporary copy lies in the root-only folder, out of other users' reach; a thread acting as the
      // destination's user makes it (fresh, exclusive) in the temporary folder, where that user can.
      std::string folder;
      if (platform::ThreadActsAsItself()) {
        folder = platform::OwnFilesFolder();
      } else {
        QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_TEMP, folder);
      }
      std::string temp = folder + kTempFileTemplate;
      output.emplace(folder.empty() ? platform::UniqueFd() : platform::CreateTemporaryFile(temp));
      if (output->get() < 0) {
        QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kTempFileFailed, temp.c_str());
        return false;
      }
      removeTemp.set(temp);
      outputPath = temp;
    }
  }

  if (metadataTarget.empty()) {
    if (!ensureFolder(QUILUtils::EntryPathGuard::ParentOf(outputPath))) {
      const std::string error = ErrorText();
      QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kFileFolderFailed, outputPath.c_str(),
                            error.c_str());
      return false;
    }
    if (info.isDirectory && HasMode(mode)) setAttribute(outputPath.c_str(), mode & kPermissionBits);
    const ZLibCallbackAction answer = report(info.isDirectory ? ZLibCBData::kEntryDone : ZLibCBData::kEntryStart,
                                             0, name.c_str(), outputPath.c_str(), info.isDirectory);
    if (answer == ZLIB_CB_STOP) return false;
    if (answer == ZLIB_CB_SKIP || info.isDirectory) return true;
    output.emplace(openOutputFile(outputPath));
    if (output->get() < 0) return false;
    if (metadataFile) removeAfter.set(outputPath);  // other files under __MACOSX are not kept
  }

  const bool zipEntry = compressionType == kCompressionZip || compressionType == UINT32_MAX;
  const bool raw = password_.empty() && readsRaw(info, compressionType);
  if (!openEntry(outputPath, raw)) return false;
  bool ok = true;
  bool readWhole = true;
  if (raw) {
    ok = writeRawEntryData(output->get(), info, name, outputPath);
    readWhole = false;  // checked by the raw reader itself
  } else if (zipEntry) {
    ok = writeEntryData(output->get(), name, outputPath, largeBuffer);
  } else if (compressionType == kCompressionLzma2) {
    ok = writeLzma2Data(output->get(), name, outputPath);
  } else {
    readWhole = false;  // an unknown kind is not written, and counts as extracted
  }
  ok = closeEntryChecked(outputPath, ok && readWhole, info.uncompressedSize) && ok;
  if (ok && HasMode(mode)) {
    (void)platform::SetOpenFileMode(output->get(), static_cast<mode_t>(mode & kRestoredModeBits));
  }
  output.reset();
  report(ZLibCBData::kEntryDone, 0, name.c_str(), outputPath.c_str(), false);

  if (ok && !metadataTarget.empty()) {
    // Checked again as the tree stands now that the companion's data is out.
    if (!QUILUtils::EntryPathGuard::IsInsideOnDisk(metadataTarget, dest)) {
      QUILUtils::LogMessage(logger_, quil::QUIL_LOG_ERROR, kLogTag, kUnsafeCompanion, name.c_str());
      return false;
    }
    ok = applyAppleDouble(outputPath, metadataTarget);
  }
  return ok;
}
