// Writing and reading a file already open, and the changes made to it through its descriptor: every byte of a
// positional write, reading up to a length from the current offset, the file's length, emptying a file only one
// name links to, flushing to the disk. (Positional reads are platform/file_reading.h's ReadAt.) Interrupted calls
// (EINTR) are made again here, never by callers.
//
// Linux model: pwrite, read, fstat, ftruncate, fdatasync and fsync on the caller's descriptor, which stays the
// caller's.
//
// Thread rules: no state; any thread (positional calls may share a descriptor). Errors: false (or -1) with errno
// set, unless said otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// Writes all `length` bytes at `offset`. False with `error` set to the errno, or to 0 when a write wrote nothing.
bool WriteAllAt(int fd, const void* bytes, size_t length, uint64_t offset, int& error);

// Reads from the current offset until `size` bytes are in or the file ends: the count read (less than `size` only
// at the end), -1 when reading fails.
ssize_t ReadUpTo(int fd, void* buffer, size_t size);

// Sets the file's length: cut, or grown with zeros.
bool SetFileLength(int fd, uint64_t length);

// Empties the file unless another name links to it too (EMLINK): a file linked from elsewhere is never emptied.
bool EmptyUnsharedFile(int fd);

// Flushes the file's data to the disk (what reading it back needs; fdatasync).
bool FlushFileData(int fd);

// Flushes the file's data and its status to the disk (fsync).
bool FlushFile(int fd);

}  // namespace platform
