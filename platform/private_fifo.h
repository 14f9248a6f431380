// The FIFOs of a channel between two local processes, which nobody but the two ends may hold: what is at a FIFO's
// name, opening one end, and moving bytes through it.
//
// A FIFO is private when it belongs to this process's user (or to the one other user a caller accepts, the console
// user's peer of a root process) and neither group nor others have any permission on it: a FIFO that others could
// open may have been opened already, and changing its mode would not close their descriptors. Making the FIFOs is
// platform/exclusive_create.h's (CreateFifoExclusiveAt); removing a name once the peer holds it open is
// platform/descriptor_walk.h's (RemoveOpenedFile).
//
// Linux model: lstat for the name; open with O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, then fstat, so that opening
// never blocks (a write end fails with ENXIO while no reader has the FIFO open) and the end stays non-blocking;
// read and write, with EAGAIN and EINTR reported as "again".
//
// Thread rules: no shared state; any thread. Ownership: the caller owns what OpenPrivateFifo returns.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

enum class FifoAtName {
  kNothing,  // nothing can be seen at the name (a link at it is seen, not followed)
  kPrivate,  // a private FIFO, as above
  kOther,    // anything else: another user's file, a FIFO others may open, a link, a regular file
};
FifoAtName ExamineFifo(const std::string& path, std::optional<uid_t> alsoAccepted = std::nullopt);

// One end of the FIFO at `path`, for reading or for writing; invalid with errno set (ENXIO: a write end that no
// reader has open yet; EPERM: not a private FIFO, and then nothing stays open).
UniqueFd OpenPrivateFifo(const std::string& path, bool forWriting, std::optional<uid_t> alsoAccepted = std::nullopt);

// One read or one write on a FIFO's end.
struct FifoTransfer {
  enum class Status {
    kMoved,   // `bytes` (more than 0) were read or written
    kEnd,     // read: no writer has the FIFO open; write: nothing was taken
    kAgain,   // nothing now (the FIFO is empty or full, or a signal came): wait and try again
    kFailed,  // `error` says why
  };
  Status status = Status::kFailed;
  size_t bytes = 0;
  int error = 0;
};
FifoTransfer ReadFifo(int fd, void* buffer, size_t size);
FifoTransfer WriteFifo(int fd, const void* bytes, size_t size);

// From now on a write to a FIFO whose reader is gone fails with EPIPE instead of ending the process (the broken-pipe
// signal is ignored, process-wide).
void IgnoreBrokenPipes();

}  // namespace platform
