// Extracts ZIP archives into a folder, entry by entry, with a callback that sees every entry and every block written
// and may skip an entry or stop. Restores permission bits (set-id bits are never restored), creates symbolic links
// after all other entries, applies "__MACOSX" AppleDouble companions as extended attributes, and decodes LZMA2
// entries (compressionType 1).
//
// Archives are downloaded input and extraction runs as root: entries with absolute names or ".." components, and
// links whose targets leave the destination, are refused (the extraction fails); every entry's CRC and size are
// checked.
//
// An archive that is still arriving may be extracted through a read gate (setReadGate): every raw read of a stored
// or deflated entry's data waits on it until those bytes are on disk and final, so an entry is inflated as its
// bytes arrive. A gate that refuses ends the entry with failure and removes the file it had begun.
//
// Thread rules: a handler is used by one thread at a time; its read gate is called on the threads that extract.
// Several handlers may extract from the same archive file at once, each on its own thread; each calls
// handleSymlinks before it closes. unzip and unzipTo without a callback
// of the caller's extract on a bounded pool: the calling thread and up to 7 more (never more threads than the
// machine has, one per 8 entries at most), each with its own handle on the same archive file and the calling
// thread's file-system identity, all of them joined before the call returns. An entry waits for every earlier entry
// it could be touched by (the same path, a folder above it or an entry inside it, for a companion the folder of the
// file it describes) and for those before them, so what is made on disk is what the archive order makes; links are
// made once every other entry is out, and the first failure fails the extraction (entries after it may have been
// written). With a callback of the caller's, entries are extracted one at a time in archive order on the calling
// thread, so the callback sees one call at a time, in archive order, and its skip and stop answers steer what
// comes next exactly as they say.
// Ownership: the handler owns its archive handle, read buffer and pending links (and, during unzipTo, the pool's
// handles); the callback's user data is the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// The callback's answer.
enum ZLibCallbackAction {
  ZLIB_CB_CONTINUE = 0,
  ZLIB_CB_STOP = 1,  // for action 2 any non-zero answer stops the entry with failure
  ZLIB_CB_SKIP = 2,  // only meaningful for action 1
};

// What the callback is told. Entry name and output path are valid during the call only.
struct ZLibCBData {
  static constexpr int32_t kEntryStart = 1;   // a regular file is about to be written
  static constexpr int32_t kDataWritten = 2;  // `bytes` were written (or decoded) by this step
  static constexpr int32_t kEntryDone = 3;    // an entry is finished, a directory was made or a link was created

  int32_t action = 0;
  uint64_t bytes = 0;
  void* userData = nullptr;
  const char* entryName = nullptr;
  const char* outputPath = nullptr;
  bool isDirectory = false;
};

using ZLibCallback = ZLibCallbackAction (*)(ZLibCBData*);

// One entry of the archive, as getFileInfo fills it (every "\" of the name turned into "/").
struct UZ_FileInfo {
  char name[1025];
  char comment[256];
  uint64_t versionMadeBy;
  uint64_t versionNeeded;
  uint64_t flags;
  uint64_t compressionMethod;
  uint64_t dosDate;
  uint64_t crc;
  uint64_t compressedSize;
  uint64_t uncompressedSize;
  uint64_t internalAttributes;
  uint64_t mode;  // the Unix mode, file type included
  uint64_t localHeaderOffset;
  bool isDirectory;
};

// Retries of folder creation and output-file opening.
struct UnzipLimits {
  int createFolderAttempts = 20;
  int openFileAttempts = 20;
  std::chrono::milliseconds retryDelay{100};
};

class UnzipHandler {
 public:
  // The mode override that means "use the entry's own mode".
  static constexpr unsigned long kEntryMode = static_cast<unsigned long>(-1);
  static constexpr uint32_t kCompressionZip = 0;
  static constexpr uint32_t kCompressionLzma2 = 1;

  explicit UnzipHandler(const char* archivePath = nullptr);
  virtual ~UnzipHandler();
  UnzipHandler(const UnzipHandler&) = delete;
  UnzipHandler& operator=(const UnzipHandler&) = delete;

  bool openZip(const char* path);
  bool openZip2(const char* path);
  bool closeZip();
  // A null callback keeps the current one; the user data is always replaced.
  void setCallback(ZLibCallback callback, void* userData);
  void setLimits(const UnzipLimits& limits) { limits_ = limits; }
  // Waits until bytes at `offset` of the archive file may be read and returns how many (1 to `length`); 0 ends the
  // entry. Empty: every byte may be read at once.
  using ReadGate = std::function<uint64_t(uint64_t offset, uint64_t length)>;
  void setReadGate(ReadGate gate) { readGate_ = std::move(gate); }

  bool unzip(const char* archive, const char* destination, bool dropFolders, unsigned long modeOverride);
  bool unzipTo(const char* destination, bool dropFolders, unsigned long modeOverride);
  // Extracts the current entry; a null destination means the default one (the archive path without extension).
  bool unzipFile(const char* destination, bool dropFolders, unsigned long modeOverride, bool largeBuffer);

  bool gotoFirstFile(const char* extension = nullptr);
  bool gotoNextFile(const char* extension = nullptr);
  bool gotoFile(unsigned long centralPosition, unsigned long entryNumber);
  bool getFileOffset(unsigned long& centralPosition, unsigned long& entryNumber);
  unsigned long getcentralOffset();
  bool getFileInfo(UZ_FileInfo& info);

  bool createFolder(const char* path);
  bool createFilePath(const char* filePath);
  bool setAttribute(const char* path, unsigned long mode);
  bool handleSymlinks();
  // Whether an entry's data is read straight from the archive file (stored or deflated, not encrypted, in a ZIP of
  // ordinary entries): those reads are the ones a read gate holds.
  static bool readsRaw(const UZ_FileInfo& info, uint32_t compressionType);

  // Set by the caller after construction: 0 (or all bits set) ordinary entries, 1 LZMA2 entries.
  uint32_t compressionType = kCompressionZip;

 private:
  struct PendingLink {
    std::string target;
    std::string entryName;
    uint64_t mode = 0;
    std::string destination;  // the extraction's root, which the link may not leave
    uint64_t entryIndex = 0;  // the entry's place in the archive: of several links at one path the first is kept
  };
  struct ArchiveHandle;
  struct Pool;

  bool recordLink(const std::string& outputPath, const std::string& entryName, uint64_t mode, uint64_t expectedSize,
                  const std::string& destination, const std::string& linkFolder);
  bool writeEntryData(int fd, const std::string& entryName, const std::string& outputPath, bool largeBuffer);
  // Stored and deflated entries read straight from the archive file (minizip's raw mode) and inflated in large
  // pieces; the CRC and size are checked here, since raw mode leaves that to the caller.
  bool writeRawEntryData(int fd, const UZ_FileInfo& info, const std::string& entryName,
                         const std::string& outputPath);
  bool writeLzma2Data(int fd, const std::string& entryName, const std::string& outputPath);
  bool openEntry(const std::string& outputPath, bool raw = false);
  bool applyAppleDouble(const std::string& dataPath, const std::string& target);
  bool closeEntryChecked(const std::string& outputPath, bool readWhole, uint64_t expectedSize);
  bool createPendingLinks(bool withCallbacks);
  int openOutputFile(const std::string& path);
  ZLibCallbackAction report(int32_t action, uint64_t bytes, const char* entryName, const char* outputPath,
                            bool isDirectory);
  // The handles of the pool that extracts for unzipTo (none: extract in order on this thread).
  std::vector<std::unique_ptr<UnzipHandler>> openPoolHandles();
  bool extractInOrder(const char* destination, bool dropFolders, unsigned long modeOverride);
  bool extractOnPool(const char* destination, bool dropFolders, unsigned long modeOverride,
                     std::vector<std::unique_ptr<UnzipHandler>>& helpers);
  // Takes the pool's next entries until none is left or one failed.
  void runPoolEntries(Pool& pool, const char* destination, bool dropFolders, unsigned long modeOverride);
  // unzipFile's work, on a thread that already acts for the destination.
  bool extractCurrentEntry(const std::string& dest, bool dropFolders, unsigned long modeOverride, bool largeBuffer);
  bool moveTo(bool first, const char* extension);
  bool hasReader() const;
  // createFolder, remembering what exists for the rest of this archive's extraction.
  bool ensureFolder(const std::string& path);

  std::unique_ptr<ArchiveHandle> archive_;
  ZLibCBData cbData_;
  ZLibCallback callback_;
  std::string defaultDestination_;
  std::string password_;
  std::unique_ptr<char[]> readBuffer_;
  void* logger_ = nullptr;
  UnzipLimits limits_;
  uint64_t entryBytesRead_ = 0;
  uint64_t entryIndex_ = 0;  // the current entry's place in the archive during unzipTo
  std::map<std::string, PendingLink> pendingLinks_;
  std::unordered_set<std::string> knownFolders_;
  struct RawBuffers;
  std::unique_ptr<RawBuffers> rawBuffers_;  // made on first use
  ReadGate readGate_;
};
