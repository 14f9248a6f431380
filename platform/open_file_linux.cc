/*
 * Reads, writes, resizes and flushes through a descriptor the caller keeps. The two transfer loops
 * carry on after short or interrupted calls until the count is reached, while the other functions
 * make single attempts.
 */
#include "platform/open_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool WriteAllAt(int fd, const void* bytes, size_t length, uint64_t offset, int& error) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  size_t done = 0;
  while (done < length) {
    // The offset moves with `done`, so the descriptor's own position is neither used nor changed.
    const ssize_t n = pwrite(fd, from + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

ssize_t ReadUpTo(int fd, void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = read(fd, bytes + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    // End of file is no error: 10 bytes left and a size of 16 return 10.
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}

bool SetFileLength(int fd, uint64_t length) { return ftruncate(fd, static_cast<off_t>(length)) == 0; }

bool EmptyUnsharedFile(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  // Checked before truncating, since all links share the same contents.
  if (info.st_nlink > 1) {
    errno = EMLINK;
    return false;
  }
  return ftruncate(fd, 0) == 0;
}

bool FlushFileData(int fd) { return fdatasync(fd) == 0; }

bool FlushFile(int fd) { return fsync(fd) == 0; }

}  // namespace platform
