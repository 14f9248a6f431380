// The archive file under a ZIP reader: positioned reads through two small read-ahead windows, one that follows the
// central directory and one that follows entry data, so that walking entries and reading small ones costs few
// system calls. Gives minizip its file functions and the record readers their reads.
//
// An archive may still be filling while entries are extracted (the download overlaps extraction), so read-ahead of
// entry data must not outlive the entry: dropReadAheadBelow is called before each entry is opened.
//
// Thread rules: one thread at a time. Ownership: owns its descriptor.
#pragma once

#include <minizip/ioapi.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/unique_fd.h"

namespace QUILUtils {

class ArchiveFile {
 public:
  ArchiveFile() = default;
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  bool open(const std::string& path);
  uint64_t size() const { return size_; }
  // Exactly `length` bytes at `offset`, or false.
  bool readAt(uint64_t offset, void* buffer, size_t length);
  // Forgets every window that starts below `offset` (the central directory's start: what lies below is entry data).
  void dropReadAheadBelow(uint64_t offset);
  // File functions for unzOpen2_64 that read through this file (the path given to minizip is not used).
  zlib_filefunc64_def fileFunctions();

 private:
  struct Window {
    std::unique_ptr<unsigned char[]> data;
    uint64_t start = 0;
    size_t length = 0;
    uint64_t lastUse = 0;
  };

  size_t readThrough(uint64_t offset, unsigned char* out, size_t length);

  platform::UniqueFd fd_;
  uint64_t size_ = 0;
  uint64_t useCounter_ = 0;
  Window windows_[2];
};

}  // namespace QUILUtils
