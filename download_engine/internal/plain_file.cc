#include "download_engine/internal/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_error_codes.h"

namespace dleInternal {

int OpenPlainFile(const std::string& path, int flags, mode_t mode, bool singleLink, int& error) {
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat info {};
  error = 0;
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  } else if (singleLink && info.st_nlink > 1) {
    error = EMLINK;
  }
  if (error != 0) {
    close(fd);
    return -1;
  }
  // Plain files never block; the flag only kept a FIFO from blocking the open.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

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
