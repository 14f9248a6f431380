/*
 * Carries length-prefixed messages over local stream sockets whose names lie in a folder only root
 * can change. Both ends first open and check the folder, then build the socket's address from that
 * open descriptor, so the descriptor has to stay open until bind or connect is done. Frames are
 * sent and received by loops that poll first and then transfer without blocking, measured against
 * one deadline per frame. Failures leave their cause in errno, which is why it is saved around
 * clean-up calls.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/exclusive_create.h"

namespace platform {
namespace {

constexpr char kHelperSocketSubfolder[] = "helper";
constexpr size_t kMaxSocketNameLength = 64;
constexpr size_t kFrameHeaderBytes = 4;
constexpr mode_t kSocketMode = 0666;

using Clock = std::chrono::steady_clock;

// A name has to be a single path component: a slash or ".." would lead out of the checked folder,
// and a zero byte would cut the name short in the system calls.
bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxSocketNameLength && name.find('/') == std::string::npos &&
         name != "." && name != ".." && name.find('\0') == std::string::npos;
}

// The socket's address through the folder's descriptor, so the name is looked up in the folder that was checked.
bool AddressIn(int dirFd, const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
  // An equal size is refused too, which keeps room for the closing zero that memset left. The
  // longest valid name fits: 14 characters of prefix, up to 10 digits, a slash and 64 characters
  // make 89 of Linux's 108.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

int ConnectIn(int dirFd, const std::string& name) {
  sockaddr_un address;
  if (!AddressIn(dirFd, name, address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may overwrite errno, and callers tell a missing or dead server by connect's own error.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Milliseconds left until `deadline` for poll; -1 without a deadline.
int PollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // Rounded up, so that 0.4 ms left waits 1 ms; rounding down would give 0 and report a time-out
  // early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd is ready for `events`; false on time-out (errno ETIMEDOUT) or failure.
bool WaitReady(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    pollfd watch{fd, events, 0};
    const int rc = poll(&watch, 1, PollTimeout(deadline));
    // A hang-up or socket error also counts as ready; the recv or send that follows finds out
    // which it is.
    if (rc > 0) return true;
    if (rc == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    // After a signal the wait goes on with what is left until the same deadline, so signals do not
    // prolong it.
    if (errno != EINTR) return false;
  }
}

FrameStatus ReadExactly(int fd, char* out, size_t count, const std::optional<Clock::time_point>& deadline) {
  size_t got = 0;
  while (got < count) {
    if (!WaitReady(fd, POLLIN, deadline)) return errno == ETIMEDOUT ? FrameStatus::kTimedOut : FrameStatus::kError;
    // Readiness can be gone by now. Without MSG_DONTWAIT the call could then block past the
    // deadline; with it, EAGAIN leads back to the poll.
    const ssize_t n = recv(fd, out + got, count - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return FrameStatus::kClosed;
    } else if (errno == ECONNRESET) {
      return FrameStatus::kClosed;
    } else if (errno != EAGAIN && errno != EINTR) {
      return FrameStatus::kError;
    }
  }
  return FrameStatus::kOk;
}

// Fixes one point in time for a whole frame, so a peer that sends byte by byte does not restart
// the allowance. A zero timeout takes only what is ready at once.
std::optional<Clock::time_point> DeadlineAfter(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  return Clock::now() + *timeout;
}

}  // namespace

std::string HelperSocketFolder() { return RootOnlyFolderPath(kHelperSocketSubfolder); }

UniqueFd ConnectToRootSocket(const std::string& folder, const std::string& name) {
  if (!ValidName(name)) {
    errno = EINVAL;
    return UniqueFd();
  }
  // O_PATH needs no read permission on the folder, and the descriptor keeps meaning the same
  // folder even if the path is renamed after the check.
  UniqueFd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return UniqueFd();
  if (!IsRootOnlyFolder(dir.get())) {
    errno = EPERM;
    return UniqueFd();
  }
  UniqueFd connection(ConnectIn(dir.get(), name));
  if (!connection.valid()) return UniqueFd();
  const std::optional<PeerCredentials> server = GetPeerCredentials(connection.get());
  if (!server || server->uid != 0) {
    errno = EPERM;
    return UniqueFd();
  }
  return connection;
}

UniqueFd ListenInRootFolder(const std::string& folder, const std::string& name, int backlog) {
  if (!ValidName(name)) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd dir = OpenRootOnlyFolder(folder);
  if (!dir.valid()) return UniqueFd();
  sockaddr_un address;
  if (!AddressIn(dir.get(), name, address)) return UniqueFd();
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return UniqueFd();
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A socket's name outlives its server, so a name in use may be a mere leftover. Only that case
    // goes on to the probe below.
    if (errno != EADDRINUSE) return UniqueFd();
    // Someone still answering there is a live server: its name is not taken from it.
    if (UniqueFd probe(ConnectIn(dir.get(), name)); probe.valid()) {
      errno = EADDRINUSE;
      return UniqueFd();
    }
    struct stat existing {};
    // A symbolic link is examined itself, not its target, so it fails the socket test and stays
    // where it is.
    if (fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) return UniqueFd();
    if (!S_ISSOCK(existing.st_mode)) {
      errno = EEXIST;
      return UniqueFd();
    }
    if (unlinkat(dir.get(), name.c_str(), 0) != 0) return UniqueFd();
    // Fails with EADDRINUSE if another process has taken the name since it was removed.
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  }
  // Every local user may connect; the server checks each peer before it reads a request.
  if (fchmodat(dir.get(), name.c_str(), kSocketMode, 0) != 0 || listen(listener.get(), backlog) != 0) {
    // The name exists since bind, so a failure here takes it away again, while the caller still
    // gets the error that caused it.
    const int error = errno;
    unlinkat(dir.get(), name.c_str(), 0);
    errno = error;
    return UniqueFd();
  }
  return listener;
}

bool RemoveSocketName(const std::string& folder, const std::string& name) {
  if (!ValidName(name)) return false;
  UniqueFd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A missing folder or name already meets the goal and counts as success. Something other than a
  // socket under that name is kept and gives false.
  if (!dir.valid()) return errno == ENOENT;
  struct stat existing {};
  if (fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISSOCK(existing.st_mode)) return false;
  return unlinkat(dir.get(), name.c_str(), 0) == 0;
}

UniqueFd AcceptConnection(int listenFd) {
  int fd;
  do {
    fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

std::optional<PeerCredentials> GetPeerCredentials(int socketFd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

FrameStatus WriteFrame(int fd, std::string_view text, std::optional<std::chrono::milliseconds> timeout) {
  if (text.empty() || text.size() > kMaxFrameBytes) return FrameStatus::kBadSize;
  const uint32_t length = static_cast<uint32_t>(text.size());
  std::string frame(kFrameHeaderBytes, '\0');
  // The highest byte goes first: a text of 300 bytes gets the header 00 00 01 2C.
  frame[0] = static_cast<char>((length >> 24) & 0xFF);
  frame[1] = static_cast<char>((length >> 16) & 0xFF);
  frame[2] = static_cast<char>((length >> 8) & 0xFF);
  frame[3] = static_cast<char>(length & 0xFF);
  frame.append(text);
  const auto deadline = DeadlineAfter(timeout);
  size_t sent = 0;
  while (sent < frame.size()) {
    if (!WaitReady(fd, POLLOUT, deadline)) return errno == ETIMEDOUT ? FrameStatus::kTimedOut : FrameStatus::kError;
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which ends the process
    // by default; here it becomes kClosed. A time-out may leave part of a frame sent, after which
    // the connection can carry no further frame.
    const ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      return FrameStatus::kClosed;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return FrameStatus::kError;
    }
  }
  return FrameStatus::kOk;
}

FrameStatus ReadFrame(int fd, std::string& text, std::optional<std::chrono::milliseconds> timeout) {
  // Header and body share this deadline.
  const auto deadline = DeadlineAfter(timeout);
  unsigned char header[kFrameHeaderBytes];
  FrameStatus status = ReadExactly(fd, reinterpret_cast<char*>(header), sizeof header, deadline);
  if (status != FrameStatus::kOk) return status;
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                          uint32_t{header[3]};
  // Checked before the body is allocated, so a peer's header can claim at most 1 MiB of memory.
  // The refused body stays unread, so the next read would not start at a frame.
  if (length == 0 || length > kMaxFrameBytes) return FrameStatus::kBadSize;
  std::string body(length, '\0');
  status = ReadExactly(fd, body.data(), body.size(), deadline);
  if (status == FrameStatus::kOk) text = std::move(body);
  return status;
}

}  // namespace platform
