// Reading a whole file as bytes. Stateless; any thread may call it.
//
// Only regular files are read (a FIFO or a device is refused at once, never waited on) and no read is unbounded:
// a file larger than the cap fails. ReadFileBytes follows links (system files such as /etc/os-release are links);
// ReadFileBytesSafely is for places another user can change and takes the checks of platform/safe_open.h.
#pragma once

#include <cstddef>
#include <string>

#include "platform/safe_open.h"

namespace platform {

// The cap of ReadFileBytes.
constexpr size_t kDefaultReadCap = size_t{256} << 20;

// The file's bytes into `out` (unchanged on failure). False when it cannot be opened or read, is no regular file
// or holds more than `maxBytes`.
bool ReadFileBytes(const std::string& path, std::string& out, size_t maxBytes = kDefaultReadCap);

// The same with a link at the last component refused and the owner checked when `options.owner` is set.
bool ReadFileBytesSafely(const std::string& path, std::string& out, size_t maxBytes,
                         const SafeOpenOptions& options = {});

}  // namespace platform
