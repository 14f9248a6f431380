/*
 * Both readers share one path: open through OpenRegularFile, then a capped read, with a UniqueFd
 * holding the descriptor.
 */
#include "platform/file_bytes.h"

#include <fcntl.h>

namespace platform {

bool ReadFileBytes(const std::string& path, std::string& out, size_t maxBytes) {
  SafeOpenOptions options;
  options.followLink = true;
  return ReadFileBytesSafely(path, out, maxBytes, options);
}

bool ReadFileBytesSafely(const std::string& path, std::string& out, size_t maxBytes, const SafeOpenOptions& options) {
  SafeOpenOptions reading = options;
  // Replaces the caller's flags; the other options pass through as given.
  reading.flags = O_RDONLY;
  UniqueFd fd = OpenRegularFile(path, reading);
  return fd.valid() && ReadAtMost(fd.get(), maxBytes, out);
}

}  // namespace platform
