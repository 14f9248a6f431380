#include "download_engine/internal/plain_file.h"

#include <unistd.h>

#include <cerrno>

#include "platform/file_error_codes.h"

namespace dleInternal {

bool MoveAllBytes(int fd, unsigned char* bytes, uint64_t length, uint64_t offset, bool write, int& error) {
  uint64_t done = 0;
  while (done < length) {
    const off_t at = static_cast<off_t>(offset + done);
    const ssize_t n = write ? pwrite(fd, bytes + done, length - done, at) : pread(fd, bytes + done, length - done, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

int64_t FileErrorCode(int errnoValue) {
  return errnoValue != 0 ? platform::FileErrorCodeFromErrno(errnoValue) : platform::kFileErrorUnknown;
}

}  // namespace dleInternal
