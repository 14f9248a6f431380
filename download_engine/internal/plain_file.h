// The engine's plain-file primitives: opening a regular file without following a link at its path (a FIFO, a
// device or a folder is refused, and never blocks the open), moving every byte of a positional read or write,
// and the file error number of an errno.
//
// Thread rules: plain functions; any thread. Ownership: a returned descriptor belongs to the caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dleInternal {

// Opens `path` with `flags` (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added; O_NONBLOCK is cleared again) and
// `mode` when creating; -1 with `error` set when it fails or is no regular file, or, with singleLink, when the
// file has other hard links.
int OpenPlainFile(const std::string& path, int flags, mode_t mode, bool singleLink, int& error);

// pread or pwrite until `length` bytes moved (EINTR retried). False with `error` set (0 when nothing moved
// without an errno: a read that met the end of the file, or a write that wrote nothing).
bool MoveAllBytes(int fd, unsigned char* bytes, uint64_t length, uint64_t offset, bool write, int& error);

// The platform file error number of an errno; 10030 for none.
int64_t FileErrorCode(int errnoValue);

}  // namespace dleInternal
