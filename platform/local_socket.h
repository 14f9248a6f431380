// Local stream sockets between the installer and its privileged helper program: the root-only folder the helper's
// sockets lie in, connecting to a socket there, listening there, the peer's credentials, and framed text messages.
//
// A frame is a 4-byte big-endian length (1 to kMaxFrameBytes) followed by that many bytes of UTF-8 text. A socket
// lies in a folder only root can change; a client refuses a folder that others may write and a server that does
// not run as root, so a socket nobody trusts is never spoken to. Names are reached through the checked folder's
// descriptor, never resolved again from the path.
//
// Thread rules: no shared state; any thread. Errors: invalid descriptors or statuses, with errno set.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

// The largest frame either side accepts.
inline constexpr size_t kMaxFrameBytes = size_t{1} << 20;

// The folder of the privileged helper's sockets: the root-only folder's "helper".
std::string HelperSocketFolder();

// The client's end of a connection to socket `name` in `folder`: invalid when there is no such socket or nobody
// listens (ECONNREFUSED, ENOENT), or when the folder may be changed by others or the server is not root (EPERM).
UniqueFd ConnectToRootSocket(const std::string& folder, const std::string& name);

// A listening socket `name` in the root-only folder `folder` (made when missing), connectable by every local user
// (peers are checked one by one). A name left by a server that is gone is replaced; one that a live server listens
// on is not (EADDRINUSE). Root only.
UniqueFd ListenInRootFolder(const std::string& folder, const std::string& name, int backlog = 8);
// Removes the socket name `name` from `folder`; true when it is gone.
bool RemoveSocketName(const std::string& folder, const std::string& name);

// The next connection (close-on-exec); invalid when none could be taken.
UniqueFd AcceptConnection(int listenFd);

// Who is at the other end of a connected socket, as the kernel recorded it when the connection was made.
struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};
std::optional<PeerCredentials> GetPeerCredentials(int socketFd);

enum class FrameStatus {
  kOk,
  kClosed,    // the other end closed before a whole frame (also before any byte)
  kBadSize,   // length 0 or above the limit
  kTimedOut,  // nothing whole within the time allowed
  kError,     // reading or writing failed
};

// Writes one frame; kBadSize for an empty text or one above the limit.
FrameStatus WriteFrame(int fd, std::string_view text, std::optional<std::chrono::milliseconds> timeout);
// Reads one frame into `text` (unchanged unless kOk); nullopt waits without limit.
FrameStatus ReadFrame(int fd, std::string& text, std::optional<std::chrono::milliseconds> timeout);

}  // namespace platform
