// The engine's plain-file primitives: moving every byte of a positional read or write, and the file error number
// of an errno. (Opening is platform::OpenRegularFile.)
//
// Thread rules: plain functions; any thread. Ownership: a returned descriptor belongs to the caller.
#pragma once

#include <cstdint>

namespace dleInternal {

// pread or pwrite until `length` bytes moved (EINTR retried). False with `error` set (0 when nothing moved
// without an errno: a read that met the end of the file, or a write that wrote nothing).
bool MoveAllBytes(int fd, unsigned char* bytes, uint64_t length, uint64_t offset, bool write, int& error);

// The platform file error number of an errno; 10030 for none.
int64_t FileErrorCode(int errnoValue);

}  // namespace dleInternal
