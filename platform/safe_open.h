// Opening a file where another user may have put something else: the last component is never followed, opening
// never blocks (a FIFO or a device is refused, not waited on), and the opened file is checked with fstat before
// it is read or written: a regular file, the expected owner, a bounded size.
//
// Truncation (O_TRUNC) is done only after the checks passed, so a refused file is left as it was.
//
// Thread rules: no shared state; any thread. Errors: an invalid descriptor with errno set (ELOOP for a link,
// EINVAL for a file that is not regular, EPERM for a wrong owner, EFBIG for a file above the size cap).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

struct SafeOpenOptions {
  int flags = 0;                  // O_RDONLY / O_WRONLY / O_RDWR, plus O_CREAT, O_EXCL, O_APPEND, O_TRUNC
  mode_t createMode = 0600;       // for O_CREAT
  std::optional<uid_t> owner;     // the owner the file must have, when set
  std::optional<off_t> maxSize;   // the largest size accepted, when set
  bool followLink = false;        // for files a link may rightly name (system files such as /etc/os-release)
};

UniqueFd OpenRegularFileAt(int dirFd, const std::string& name, const SafeOpenOptions& options);
UniqueFd OpenRegularFile(const std::string& path, const SafeOpenOptions& options);

// Reads at most `maxBytes` from the current offset to the end of `fd` into `out` (unchanged on failure). False
// when reading fails or there is more than `maxBytes`.
bool ReadAtMost(int fd, size_t maxBytes, std::string& out);

// Writes all `size` bytes to `fd`, again after an interrupted or short write. False when a write fails (errno set)
// or writes nothing.
bool WriteAll(int fd, const void* data, size_t size);

// Copies what `in` holds from its offset to its end to `out` (as WriteAll writes). False with errno set when a read
// or a write fails.
bool CopyToEnd(int in, int out);

// Closes a file written through `fd`; false (errno set) when the close reports a late write error.
bool FinishWriting(UniqueFd fd);

// Sets the mode bits (permissions, set-id and sticky) of the open file `fd` (fchmod). False with errno set.
bool SetOpenFileMode(int fd, mode_t mode);

// Gives the open file `fd` to `owner` and `group` (fchown). False with errno set.
bool SetOpenFileOwner(int fd, uid_t owner, gid_t group);

// Sets the access and modification times of the regular file at `path` to now, through a descriptor opened as
// OpenRegularFile opens it (no link followed, never blocking). False with errno set when it cannot.
bool TouchRegularFile(const std::string& path);

}  // namespace platform
