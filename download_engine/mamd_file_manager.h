// MAMDFileManager: the resume state file beside a partial download (N + ".mamdownload" + ".mamd"). It holds the
// magic line, one line per segment with the bytes of that segment already on disk, and a block of named header
// values (file size, segment size, entity tag, server path, start address, byte count) by which a later run
// decides whether the partial file still belongs to the same remote file.
//
// Layout (ASCII): "Morva_Download_001" at 0 and "\n" at 18; segment line i at 18 + 21 × i ("%20lu\n"); the headers
// block at 39 + 21 × K (K = bytes to download ÷ segment size): "<headers>", then per entry in key order
// "@START@" key "{|}" value "@END@", then "</headers>". A slot never written reads as 0 (the file has a hole there).
//
// The file is reached through the download's target folder by name (made, opened and deleted with the rights of
// the user who can change that folder, never through a link); the path forms open the folder of the path.
//
// A damaged file is never repaired: every failed check (short file, other magic, headers missing or malformed, a
// numeric header that is not all digits, a slot holding other characters than blanks, digits, "\n" and NULs, or a
// count above its segment's size) returns false, and the caller deletes the file and starts afresh.
//
// Thread rules: no lock of its own; each read or write is serialised by the DLEFileUtil inside, so the writer
// may update different segment lines while other threads read. init, reset, create and delete run while no
// worker does. Ownership: the manager owns its file handle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "download_engine/dle_file_util.h"
#include "download_engine/download_target_folder.h"
#include "download_engine/dle_records.h"

// Header keys written by the download.
inline constexpr char kMamdFileSizeKey[] = "FILE_SIZE";
inline constexpr char kMamdSegmentSizeKey[] = "SEGMENT_SIZE";
inline constexpr char kMamdEtagKey[] = "ETAG";
inline constexpr char kMamdServerPathKey[] = "SERVER_PATH";
inline constexpr char kMamdStartAddressKey[] = "DOWNLOAD_START_ADDRESS";
inline constexpr char kMamdBytesToDownloadKey[] = "NO_Of_BYTES_TO_DOWNLOAD";
// The server's "Last-Modified" beside the entity tag; a file written before it was kept has no such entry.
inline constexpr char kMamdLastModifiedKey[] = "LAST_MODIFIED";

inline constexpr char kPartialFileExtension[] = ".mamdownload";
inline constexpr char kStateFileExtension[] = ".mamd";

class MAMDFileManager {
 public:
  using HeaderMap = std::map<std::string, std::string>;

  static constexpr uint64_t kMagicLength = 18;
  static constexpr uint64_t kSlotLength = 21;
  // The largest state file read back (a file of 64 KiB segments for a 100 GiB download stays far below it).
  static constexpr uint64_t kMaxStateFileBytes = 64ull * 1024 * 1024;

  MAMDFileManager() = default;
  ~MAMDFileManager();
  MAMDFileManager(const MAMDFileManager&) = delete;
  MAMDFileManager& operator=(const MAMDFileManager&) = delete;

  // Opens the existing state file; true at once when already open.
  bool init(const std::string& path);
  bool initIn(std::shared_ptr<const DownloadTargetFolder> folder, const std::string& name);
  // Deletes whatever state file is at the path, creates an empty one (0600) and opens it.
  bool createAndInit(const std::string& path);
  bool createAndInitIn(std::shared_ptr<const DownloadTargetFolder> folder, const std::string& name);
  // The first step of a resume: opens the state file, checks its magic and reads its headers. Any failure
  // deletes the file (the download starts afresh) and returns false.
  bool loadForResume(const std::string& path, HeaderMap& headers);
  bool loadForResumeIn(std::shared_ptr<const DownloadTargetFolder> folder, const std::string& name,
                       HeaderMap& headers);
  bool validateMAMDFile();
  bool writeMAMDMetaInfoString();
  bool updateMAMDSegmentData(uint64_t segmentIndex, uint64_t bytesDone);
  // bytesDone keeps what the caller put in when the slot holds no number; false for a damaged slot or a count
  // above maxBytes.
  bool getBytesDownloadedForSegment(uint64_t segmentIndex, uint64_t& bytesDone, uint64_t maxBytes = UINT64_MAX);
  // Refuses keys and values holding the block's markers (also "@END", which the entry's end would complete) or
  // NULs, and any table whose block would not read back as the same table (a key beginning "END@" makes the
  // entry's "@START@" an "@END@"; a numeric header that is not all digits): what it writes, readHeaders reads.
  bool writeHeaders(const HeaderMap& headers, uint64_t fullSegmentCount);
  static void constructHeadersString(const HeaderMap& headers, std::string& out);
  bool readHeaders(HeaderMap& headers);
  static bool populateHeadersDictFromHeadersXml(const std::string& text, HeaderMap& headers);
  static void getKeyValuePairFromString(const std::string& entry, std::string& key, std::string& value);
  bool resetMAMDFile();
  bool deleteMAMDFile();
  // Closes the file (it stays on disk); the manager is uninitialised afterwards.
  void closeFile();
  // Flushes what was written to the disk (at pause, stop and completion).
  bool syncData();

  bool isInitialised() const { return initialised; }
  ErrorStruct getLastError() const { return lastError; }
  static uint64_t slotOffset(uint64_t segmentIndex) { return kMagicLength + kSlotLength * segmentIndex; }
  static uint64_t headersOffset(uint64_t fullSegmentCount) {
    return kMagicLength + kSlotLength * (fullSegmentCount + 1);
  }

 private:
  void copyFileError();
  void setFileError(int errnoValue, const char* message = "");
  // The folder of a path given as a whole (opened, not made).
  bool placeAt(const std::string& path);

  bool initialised = false;
  DLEFileUtil file;
  std::shared_ptr<const DownloadTargetFolder> folder;
  std::string name;
  std::string path;
  ErrorStruct lastError;
};
