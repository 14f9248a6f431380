/*
 * Checks named pipes for privacy, opens them and moves bytes through them without blocking on the
 * open. One predicate decides what is private: ExamineFifo applies it to whatever lies at a path,
 * OpenPrivateFifo to the descriptor it has just opened, so that answer holds for the file in hand.
 * Reads and writes share one translation from system call result to status.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/private_fifo.h"

namespace platform {
namespace {

bool IsPrivateFifo(const struct stat& info, std::optional<uid_t> alsoAccepted) {
  const bool acceptedOwner = info.st_uid == geteuid() || (alsoAccepted && info.st_uid == *alsoAccepted);
  // 077 covers every group and other permission bit: mode 0600 passes, 0640 does not.
  return S_ISFIFO(info.st_mode) && acceptedOwner && (info.st_mode & 077) == 0;
}

FifoTransfer Transferred(ssize_t n) {
  FifoTransfer transfer;
  if (n > 0) {
    transfer.status = FifoTransfer::Status::kMoved;
    transfer.bytes = static_cast<size_t>(n);
  } else if (n == 0) {
    transfer.status = FifoTransfer::Status::kEnd;
  } else if (errno == EAGAIN || errno == EINTR) {
    transfer.status = FifoTransfer::Status::kAgain;
  } else {
    transfer.error = errno;
  }
  return transfer;
}

}  // namespace

FifoAtName ExamineFifo(const std::string& path, std::optional<uid_t> alsoAccepted) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return FifoAtName::kNothing;
  return IsPrivateFifo(info, alsoAccepted) ? FifoAtName::kPrivate : FifoAtName::kOther;
}

UniqueFd OpenPrivateFifo(const std::string& path, bool forWriting, std::optional<uid_t> alsoAccepted) {
  // With O_NONBLOCK, opening for writing while nobody reads fails with ENXIO instead of waiting
  // for a reader.
  UniqueFd fd(open(path.c_str(), (forWriting ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !IsPrivateFifo(info, alsoAccepted)) {
    fd.reset();
    // Set after the reset, since closing a descriptor may change errno.
    errno = EPERM;
  }
  return fd;
}

FifoTransfer ReadFifo(int fd, void* buffer, size_t size) { return Transferred(read(fd, buffer, size)); }

FifoTransfer WriteFifo(int fd, const void* bytes, size_t size) { return Transferred(write(fd, bytes, size)); }

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
