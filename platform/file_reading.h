// Reading a file in place, for readers that take parts of a large file (archives, libraries): opened for reading,
// read at an offset, or mapped whole. Links are followed; what the file must be (a regular file, a size) the caller
// checks through platform/file_status.h.
//
// Thread rules: the functions keep no state; a FileMapping has one owner and may be read from any thread.
// Errors: an invalid descriptor or false with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

// `path` opened read-only and close-on-exec.
UniqueFd OpenForReading(const std::string& path);

// Up to `length` bytes of `fd` at `offset` into `out`, again after an interrupted or short read; the count read,
// fewer than `length` at the end of the file or when a read fails (errno set).
size_t ReadAt(int fd, uint64_t offset, void* out, size_t length);

// A read-only private mapping of the first `size` bytes of an open file; unmapped when its holder goes.
class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Maps `size` bytes of `fd` (the descriptor may be closed afterwards). False for an empty size or a failed
  // mapping.
  bool Map(int fd, size_t size);
  std::string_view bytes() const { return std::string_view(static_cast<const char*>(data_), size_); }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace platform
