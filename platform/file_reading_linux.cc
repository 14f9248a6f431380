/*
 * Reads go through pread, which leaves the descriptor's own file position alone, or through a
 * private mapping that the object unmaps.
 */
#include "platform/file_reading.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

UniqueFd OpenForReading(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

size_t ReadAt(int fd, uint64_t offset, void* out, size_t length) {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the file; a negative count is a real error, since EINTR was retried
    // above.
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

FileMapping::~FileMapping() {
  if (data_ != nullptr) munmap(data_, size_);
}

bool FileMapping::Map(int fd, size_t size) {
  void* data = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  if (data == MAP_FAILED) return false;
  // The old mapping goes only after the new one succeeded; views from an earlier bytes() end here.
  if (data_ != nullptr) munmap(data_, size_);
  data_ = data;
  size_ = size;
  return true;
}

}  // namespace platform
