/*
 * Copies the property list out of a disk image by way of its trailer. The file is opened under the
 * requested identity, its size locates the trailer, and the two trailer fields are checked against
 * that size before any memory is allocated for the list. The caller's string changes only on
 * kRead.
 */
#include "platform/disk_image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/safe_open.h"
#include "platform/unique_fd.h"
#include "platform/user_identity.h"

namespace platform {
namespace {

constexpr size_t kListOffsetField = 216;
constexpr size_t kListLengthField = 224;

// The first byte is the most significant: 00 00 00 00 00 00 02 00 gives 512.
uint64_t BigEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Loops because pread may return fewer bytes than asked. End of file before size bytes counts as
// failure; a size of 0 succeeds without reading.
bool ReadAt(int fd, char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

DiskImageListResult ReadDiskImagePropertyList(const std::string& imagePath, std::string& list,
                                              const std::optional<ConsoleUser>& onBehalfOf) {
  UniqueFd file;
  {
    // The block confines the borrowed identity to the open. Later reads use the descriptor, whose
    // access was decided when it was opened.
    UserIdentityGuard identity(onBehalfOf);
    if (!identity.ok()) return DiskImageListResult::kUnreadable;
    SafeOpenOptions options;
    options.flags = O_RDONLY;
    file = OpenRegularFile(imagePath, options);
  }
  if (!file.valid()) return DiskImageListResult::kUnreadable;
  const int fd = file.get();
  struct stat status {};
  DiskImageListResult result = DiskImageListResult::kUnreadable;
  unsigned char trailer[kDiskImageTrailerSize];
  if (fstat(fd, &status) != 0) {
    result = DiskImageListResult::kUnreadable;
  } else if (static_cast<uint64_t>(status.st_size) < kDiskImageTrailerSize) {
    result = DiskImageListResult::kTooShort;
  } else if (!ReadAt(fd, reinterpret_cast<char*>(trailer), sizeof trailer,
                     status.st_size - static_cast<off_t>(kDiskImageTrailerSize))) {
    result = DiskImageListResult::kUnreadable;
  } else {
    const uint64_t before = static_cast<uint64_t>(status.st_size) - kDiskImageTrailerSize;
    const uint64_t offset = BigEndian64(trailer + kListOffsetField);
    const uint64_t length = BigEndian64(trailer + kListLengthField);
    // Subtracting avoids the wrap-around that offset + length could suffer with huge values; the
    // first test keeps the subtraction from going below zero. For a 2048-byte file, before is
    // 1536: offset 1500 with length 36 passes, length 37 does not.
    if (offset > before || length > before - offset) {
      result = DiskImageListResult::kOutsideOfFile;
    } else {
      std::string bytes(static_cast<size_t>(length), '\0');
      if (ReadAt(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset))) {
        list = std::move(bytes);
        result = DiskImageListResult::kRead;
      }
    }
  }
  return result;
}

}  // namespace platform
