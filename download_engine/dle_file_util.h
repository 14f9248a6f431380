// DLEFileUtil: positional reads and writes on one open file, shared by the workers that write into it, recording
// the last file error (type 1, platform file error number, message).
//
// The file must exist; it is opened for reading and writing without following a link at the path, and only a
// plain file is taken. Writes and reads move every byte or fail (a read that meets the end of the file early
// fails). No write is flushed on its own: syncData flushes the data when the caller reaches a resting point.
//
// Thread rules: any thread; every operation runs under the object's lock. Ownership: the object owns its file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download_engine/dle_lock.h"
#include "download_engine/dle_records.h"
#include "download_engine/dle_timings.h"
#include "platform/unique_fd.h"

class DLEFileUtil {
 public:
  static constexpr int32_t kFileSystemErrorType = 1;

  DLEFileUtil();
  explicit DLEFileUtil(const DleTimings& timings);
  ~DLEFileUtil();
  DLEFileUtil(const DLEFileUtil&) = delete;
  DLEFileUtil& operator=(const DLEFileUtil&) = delete;

  // Opens the existing file; tried fileOpenTries times, fileOpenRetryDelay apart. `modeFlag` is not used.
  bool init(const std::string& path, int modeFlag = 0);
  // Takes a file opened elsewhere (through the download's target folder); `path` names it in logs and errors.
  bool adopt(platform::UniqueFd file, const std::string& path);
  // Sets the file's length.
  bool truncate(uint64_t length);
  bool writeSegment(uint64_t offset, const unsigned char* bytes, uint64_t length);
  bool writeFile(uint64_t offset, const unsigned char* bytes, uint64_t length);
  bool readSegment(uint64_t offset, unsigned char* buffer, uint64_t length);
  bool readFile(uint64_t offset, unsigned char* buffer, uint64_t length);
  // From `offset` to the end into `buffer` (size + 1 bytes, the last one NUL). A file holding more than maxBytes
  // from the offset is refused.
  bool readCompleteFile(std::vector<unsigned char>& buffer, uint64_t& size, uint64_t offset,
                        uint64_t maxBytes = UINT64_MAX);
  // Flushes the file's data to the disk (fdatasync).
  bool syncData();
  bool closeFile();
  bool isOpen();
  ErrorStruct getLastError();
  std::string path();

 private:
  void recordError(int errnoValue, const std::string& message, uint64_t bytesNeeded);

  DleTimings timings;
  DLELock lock;
  platform::UniqueFd file;
  std::string filePath;
  ErrorStruct lastError;
};
