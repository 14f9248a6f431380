// Reads the ZIP archive records that the archive library keeps to itself: where the central directory lies and
// where an entry's local header lies. Positions are file offsets, prefixed data (a stub before the archive)
// included.
//
// Thread rules: free functions on a file the caller owns and uses from one thread.
#pragma once

#include <cstdint>

#include "foundation/internal/archive_file.h"

namespace QUILUtils::zip_records {

struct DirectoryLocation {
  uint64_t centralDirectoryOffset = 0;  // in the file
  uint64_t bytesBeforeArchive = 0;      // prefixed data that the archive's own offsets leave out
  uint64_t entryCount = 0;
};

// From the end-of-central-directory record and, when present, the Zip64 records.
bool ReadDirectoryLocation(ArchiveFile& file, DirectoryLocation& location);

// The local header offset (in the file) of the central entry at `centralEntryOffset` (in the file), with its Zip64
// extra field when the entry needs one.
bool ReadLocalHeaderOffset(ArchiveFile& file, uint64_t centralEntryOffset, uint64_t bytesBeforeArchive, uint64_t& offset);

}  // namespace QUILUtils::zip_records
