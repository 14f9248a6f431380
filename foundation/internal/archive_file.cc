/*
 * Gives minizip read-only access to a regular file through a table of callbacks and two read-ahead
 * windows. fileFunctions hands out the table with this object as the opaque pointer; each opened
 * stream keeps its own position and error, while the windows are shared by all streams. Reads go
 * from ReadStream to readAt, which serves them from a window or straight from the descriptor. open
 * must succeed before anything can be read.
 */
#include "foundation/internal/archive_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/file_reading.h"
#include "platform/file_status.h"

namespace QUILUtils {
namespace {

// Holds a stretch of central entries, or a small entry with its local header; larger reads bypass the windows.
constexpr size_t kWindowSize = 32 * 1024;

// minizip's view of one open stream: a position in the file and the error of the last read.
struct Stream {
  ArchiveFile* file = nullptr;
  uint64_t position = 0;
  int error = 0;
};

voidpf ZCALLBACK OpenStream(voidpf opaque, const void*, int) {
  // The name is ignored because the ArchiveFile already holds the open file. CloseStream frees
  // this Stream.
  return new Stream{static_cast<ArchiveFile*>(opaque)};
}

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<Stream*>(stream);
  // Seeks are not range-checked, so the position may lie past the end; such a read returns 0 bytes
  // without an error.
  const uint64_t left = s->position < s->file->size() ? s->file->size() - s->position : 0;
  const size_t length = static_cast<size_t>(std::min<uint64_t>(size, left));
  if (length > 0 && !s->file->readAt(s->position, buffer, length)) {
    s->error = EIO;
    return 0;
  }
  s->position += length;
  return static_cast<uLong>(length);
}

uLong ZCALLBACK WriteStream(voidpf, voidpf stream, const void*, uLong) {
  static_cast<Stream*>(stream)->error = EBADF;
  return 0;
}

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->position; }

long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<Stream*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      s->position = offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      s->position += offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_END:
      // The offset is unsigned, so a backward move relies on 64-bit wrap-around: 2^64 - 22 lands
      // 22 bytes before the end.
      s->position = s->file->size() + offset;
      return 0;
    default:
      return -1;
  }
}

int ZCALLBACK CloseStream(voidpf, voidpf stream) {
  delete static_cast<Stream*>(stream);
  return 0;
}

int ZCALLBACK StreamError(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->error; }

}  // namespace

ArchiveFile::~ArchiveFile() = default;

bool ArchiveFile::open(const std::string& path) {
  fd_ = platform::OpenForReading(path);
  const std::optional<struct stat> info = fd_.valid() ? platform::StatusOfOpenFile(fd_.get()) : std::nullopt;
  if (!info || !S_ISREG(info->st_mode)) return false;
  size_ = static_cast<uint64_t>(info->st_size);
  return true;
}

size_t ArchiveFile::readThrough(uint64_t offset, unsigned char* out, size_t length) {
  return platform::ReadAt(fd_.get(), offset, out, length);
}

bool ArchiveFile::readAt(uint64_t offset, void* buffer, size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  // The range must lie wholly inside the size taken at open; the second test subtracts so that
  // offset + length cannot overflow.
  if (!fd_.valid() || offset > size_ || length > size_ - offset) return false;
  while (length > 0) {
    Window* hit = nullptr;
    for (Window& window : windows_) {
      if (window.length > 0 && offset >= window.start && offset < window.start + window.length) hit = &window;
    }
    if (hit == nullptr) {
      // length is what remains, so the tail of a request partly served from a window can also take
      // this direct path.
      if (length >= kWindowSize) return readThrough(offset, out, length) == length;
      // Refill the window used least recently.
      hit = windows_[0].lastUse <= windows_[1].lastUse ? &windows_[0] : &windows_[1];
      if (!hit->data) hit->data.reset(new unsigned char[kWindowSize]);
      hit->start = offset;
      hit->length = readThrough(offset, hit->data.get(), static_cast<size_t>(std::min<uint64_t>(kWindowSize, size_ - offset)));
      // Nothing read, though the range is inside the known size, means failure. The window then
      // has length 0 and cannot match later; the caller's buffer may be partly filled.
      if (hit->length == 0) return false;
    }
    hit->lastUse = ++useCounter_;
    const size_t at = static_cast<size_t>(offset - hit->start);
    // A request may cross the window's end: with start 1000 and length 32768, 1000 bytes at 33000
    // yield 768 here, and the loop fetches the other 232 from 33768.
    const size_t piece = std::min(length, hit->length - at);
    std::memcpy(out, hit->data.get() + at, piece);
    out += piece;
    offset += piece;
    length -= piece;
  }
  return true;
}

void ArchiveFile::dropReadAheadBelow(uint64_t offset) {
  for (Window& window : windows_) {
    // A window that starts below the offset is dropped whole, even if it reaches beyond it. Its
    // buffer is kept, and lastUse 0 makes it the first choice for the next refill.
    if (window.length > 0 && window.start < offset) {
      window.length = 0;
      window.lastUse = 0;
    }
  }
}

zlib_filefunc64_def ArchiveFile::fileFunctions() {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = OpenStream;
  functions.zread_file = ReadStream;
  functions.zwrite_file = WriteStream;
  functions.ztell64_file = TellStream;
  functions.zseek64_file = SeekStream;
  functions.zclose_file = CloseStream;
  functions.zerror_file = StreamError;
  // Streams keep this pointer, so the ArchiveFile must outlive them and stay at the same address.
  functions.opaque = this;
  return functions;
}

}  // namespace QUILUtils
