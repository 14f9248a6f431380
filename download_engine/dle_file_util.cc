/*
 * Wraps one open descriptor so that several threads can read and write it by offset. A file comes
 * in through init or adopt, and the read, write, truncate and sync calls then check under the lock
 * that it is valid before they touch it. Failed system calls pass through recordError, which turns
 * errno into the engine's error code and keeps it for getLastError. The lock is not recursive, so
 * a method that calls another locking method must have let go of it first.
 */
#include "download_engine/dle_file_util.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "download_engine/dle_error_handler.h"
#include "download_engine/dle_logger.h"
#include "platform/file_reading.h"
#include "platform/file_status.h"
#include "platform/open_file.h"
#include "platform/safe_open.h"

namespace {

constexpr char kWriteSegmentFailed[] = "Failed to write the segment in the file which is to be downloaded";
constexpr char kNotInitialised[] = "file handler not initialized";
constexpr char kNothingWritten[] = "nothing was written";
constexpr char kShortRead[] = "the file ended before the bytes asked for";
constexpr char kTooLarge[] = "the file is larger than expected";

}  // namespace

DLEFileUtil::DLEFileUtil() : DLEFileUtil(CurrentDleTimings()) {}

DLEFileUtil::DLEFileUtil(const DleTimings& engineTimings) : timings(engineTimings) {}

DLEFileUtil::~DLEFileUtil() { closeFile(); }

bool DLEFileUtil::init(const std::string& newPath, int) {
  DLELockGuard guard(lock);
  // The file held before is dropped first, so a failed init leaves the object closed and not still
  // on the old file.
  file.reset();
  int error = 0;
  // A configured count of zero or less still gives one attempt.
  const int tries = timings.fileOpenTries > 0 ? timings.fileOpenTries : 1;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    platform::SafeOpenOptions options;
    options.flags = O_RDWR;
    file = platform::OpenRegularFile(newPath, options);
    if (file.valid()) {
      filePath = newPath;
      return true;
    }
    // Saved at once, because logging and sleeping may change errno before it is recorded after the
    // loop.
    error = errno;
    if (attempt < tries) {
      dleLogger::getCurrentLogger()->error("", "File handle for %s couldn't be initialised. Retrying now.",
                                           newPath.c_str());
      // With 3 tries there are 2 waits, none after the last. The lock stays held while sleeping,
      // so other callers of this object wait too.
      std::this_thread::sleep_for(timings.fileOpenRetryDelay);
    }
  }
  dleLogger::getCurrentLogger()->error("", "Retry count: %d reached, but File handle for %s couldn't be initialised.",
                                       tries, newPath.c_str());
  // Set before recordError, which hands filePath on for the free-space check.
  filePath = newPath;
  recordError(error, strerror(error), 0);
  return false;
}

// An invalid descriptor is taken as well: it replaces the held file and gives false, with no error
// recorded.
bool DLEFileUtil::adopt(platform::UniqueFd opened, const std::string& newPath) {
  DLELockGuard guard(lock);
  file = std::move(opened);
  filePath = newPath;
  return file.valid();
}

bool DLEFileUtil::truncate(uint64_t length) {
  DLELockGuard guard(lock);
  if (!file.valid()) {
    dleLogger::getCurrentLogger()->warn("", kNotInitialised);
    return false;
  }
  if (platform::SetFileLength(file.get(), length)) return true;
  recordError(errno, strerror(errno), length);
  return false;
}

// The caller holds the lock, since filePath and lastError are used here without taking it.
void DLEFileUtil::recordError(int errnoValue, const std::string& message, uint64_t bytesNeeded) {
  lastError.errorType = kFileSystemErrorType;
  lastError.extendedErrorCode = DLEErrorHandler::fileErrorCode(errnoValue, filePath, bytesNeeded);
  lastError.errorMessage = message;
}

bool DLEFileUtil::writeSegment(uint64_t offset, const unsigned char* bytes, uint64_t length) {
  if (writeFile(offset, bytes, length)) return true;
  DLELockGuard guard(lock);
  // Only the message is replaced; the error type and code recorded by writeFile stay. The lock can
  // be taken here because writeFile has already released its own.
  lastError.errorMessage = kWriteSegmentFailed;
  return false;
}

bool DLEFileUtil::writeFile(uint64_t offset, const unsigned char* bytes, uint64_t length) {
  DLELockGuard guard(lock);
  if (!file.valid()) {
    dleLogger::getCurrentLogger()->warn("", kNotInitialised);
    return false;
  }
  int error = 0;
  if (platform::WriteAllAt(file.get(), bytes, length, offset, error)) return true;
  // A write that moves nothing without an errno is judged by the free space.
  recordError(error, error != 0 ? strerror(error) : kNothingWritten, length);
  return false;
}

bool DLEFileUtil::readSegment(uint64_t offset, unsigned char* buffer, uint64_t length) {
  return readFile(offset, buffer, length);
}

bool DLEFileUtil::readFile(uint64_t offset, unsigned char* buffer, uint64_t length) {
  DLELockGuard guard(lock);
  if (!file.valid()) {
    dleLogger::getCurrentLogger()->warn("", kNotInitialised);
    return false;
  }
  // A read that meets the end of the file sets no errno, so a value left from an earlier call
  // would be mistaken for this read's error.
  errno = 0;
  if (platform::ReadAt(file.get(), offset, buffer, length) == length) return true;
  const int error = errno;  // none when the file ended first
  if (error == 0) {
    // A short read has no errno of its own and is reported as EIO. With 0 the code would be chosen
    // by free disk space, which says nothing about a read.
    recordError(EIO, kShortRead, 0);
  } else {
    recordError(error, strerror(error), 0);
  }
  return false;
}

bool DLEFileUtil::readCompleteFile(std::vector<unsigned char>& buffer, uint64_t& size, uint64_t offset,
                                   uint64_t maxBytes) {
  // Declared outside the block because the lock must be released before readFile takes it again.
  uint64_t length = 0;
  {
    DLELockGuard guard(lock);
    if (!file.valid()) {
      dleLogger::getCurrentLogger()->warn("", kNotInitialised);
      return false;
    }
    const std::optional<struct stat> info = platform::StatusOfOpenFile(file.get());
    if (!info) {
      recordError(errno, strerror(errno), 0);
      return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(info->st_size);
    // A 100-byte file read from offset 40 gives 60. From offset 150 it gives 0, where a plain
    // unsigned subtraction would wrap to a huge length.
    length = fileSize > offset ? fileSize - offset : 0;
    if (length > maxBytes) {
      recordError(EFBIG, kTooLarge, 0);
      return false;
    }
  }
  // For 60 bytes of data 61 are allocated and zeroed, and the last stays NUL. Reading into a local
  // vector leaves the caller's buffer and size untouched when the read fails.
  std::vector<unsigned char> bytes(length + 1, 0);
  if (!readFile(offset, bytes.data(), length)) return false;
  buffer.swap(bytes);
  size = length;
  return true;
}

bool DLEFileUtil::syncData() {
  DLELockGuard guard(lock);
  // A closed file gives false without a log line or a recorded error, so getLastError still shows
  // the earlier one.
  if (!file.valid()) return false;
  if (platform::FlushFileData(file.get())) return true;
  recordError(errno, strerror(errno), 0);
  return false;
}

bool DLEFileUtil::closeFile() {
  DLELockGuard guard(lock);
  file.reset();
  return true;
}

bool DLEFileUtil::isOpen() {
  DLELockGuard guard(lock);
  return file.valid();
}

ErrorStruct DLEFileUtil::getLastError() {
  DLELockGuard guard(lock);
  return lastError;
}

std::string DLEFileUtil::path() {
  DLELockGuard guard(lock);
  return filePath;
}
