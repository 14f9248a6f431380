/*
 * Opens files by path, or by name under a directory descriptor, and hands back only descriptors
 * whose file passed the caller's limits. Both openers share two steps: OpenFlags builds the flags,
 * then CheckOpened judges the file through its open descriptor and truncates it last. The
 * remaining functions work on descriptors already open, and the loops among them carry on after
 * signals and short transfers.
 */
#include "platform/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

int OpenFlags(const SafeOpenOptions& options) {
  // O_TRUNC is held back so that a file which fails the checks keeps its content. O_NONBLOCK keeps
  // the open of a FIFO from waiting for its other end.
  int flags = (options.flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!options.followLink) flags |= O_NOFOLLOW;
  return flags;
}

UniqueFd CheckOpened(UniqueFd fd, const SafeOpenOptions& options) {
  if (!fd.valid()) return fd;
  struct stat status{};
  // Asking the descriptor, not the path, ties the checks to the very file that was opened, even if
  // the name now leads elsewhere.
  if (fstat(fd.get(), &status) != 0) return UniqueFd();
  int error = 0;
  if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  } else if (options.owner && status.st_uid != *options.owner) {
    error = EPERM;
  } else if (options.maxSize && status.st_size > *options.maxSize) {
    error = EFBIG;
  }
  if (error != 0) {
    errno = error;
    return UniqueFd();
  }
  // Blocking again for a regular file changes nothing but keeps later users of the descriptor unsurprised. The
  // status flags are the ones it was opened with (F_SETFL takes only those), so they need not be read back.
  fcntl(fd.get(), F_SETFL, OpenFlags(options) & ~O_NONBLOCK);
  if ((options.flags & O_TRUNC) && ftruncate(fd.get(), 0) != 0) return UniqueFd();
  return fd;
}

}  // namespace

UniqueFd OpenRegularFileAt(int dirFd, const std::string& name, const SafeOpenOptions& options) {
  return CheckOpened(UniqueFd(openat(dirFd, name.c_str(), OpenFlags(options), options.createMode)), options);
}

UniqueFd OpenRegularFile(const std::string& path, const SafeOpenOptions& options) {
  return CheckOpened(UniqueFd(open(path.c_str(), OpenFlags(options), options.createMode)), options);
}

bool ReadAtMost(int fd, size_t maxBytes, std::string& out) {
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    // Tested before appending: with maxBytes 10, ten bytes pass and an eleventh gives EFBIG. The
    // caller's string is untouched on failure.
    if (bytes.size() + static_cast<size_t>(n) > maxBytes) {
      errno = EFBIG;
      return false;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  out = std::move(bytes);
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    // A short write moves on: of 10000 bytes with 4096 taken, 5904 remain.
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool CopyToEnd(int in, int out) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, chunk, static_cast<size_t>(n))) return false;
  }
}

// Releasing first leaves the close to this call alone, so its result, which can report a late
// write error, reaches the caller.
bool FinishWriting(UniqueFd fd) { return close(fd.release()) == 0; }

bool SetOpenFileMode(int fd, mode_t mode) { return fchmod(fd, mode) == 0; }

bool SetOpenFileOwner(int fd, uid_t owner, gid_t group) { return fchown(fd, owner, group) == 0; }

bool TouchRegularFile(const std::string& path) {
  SafeOpenOptions options;
  options.flags = O_RDONLY;
  UniqueFd fd = OpenRegularFile(path, options);
  return fd.valid() && futimens(fd.get(), nullptr) == 0;
}

}  // namespace platform
