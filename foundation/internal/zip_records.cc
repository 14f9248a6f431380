/*
 * Parses ZIP end and central directory records straight from the bytes of the file.
 * ReadDirectoryLocation finds the directory and works out how many bytes precede the archive;
 * ReadLocalHeaderOffset needs that number to turn an entry's stored offset into a file position.
 * Both return false on a failed read or a signature that doesn't match, and set their output only
 * just before returning true.
 */
#include "foundation/internal/zip_records.h"

#include <algorithm>
#include <vector>

namespace QUILUtils::zip_records {
namespace {

constexpr uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndOfCentralDirectorySignature = 0x06064b50;
constexpr uint32_t kCentralEntrySignature = 0x02014b50;
constexpr uint16_t kZip64ExtraFieldId = 0x0001;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kLongestComment = 0xffff;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndRecordSize = 56;
constexpr size_t kCentralEntrySize = 46;
constexpr uint32_t kNeedsZip64 = 0xffffffff;

// Values are assembled byte by byte, so the result doesn't depend on the machine's byte order or
// on the alignment of p.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }
uint64_t Le64(const unsigned char* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

}  // namespace

bool ReadDirectoryLocation(ArchiveFile& file, DirectoryLocation& location) {
  const uint64_t fileSize = file.size();
  if (fileSize < kEndRecordSize) return false;
  // The record may be followed by a comment of up to 65535 bytes, so the last 65557 bytes hold
  // every place where it can start.
  const uint64_t tailSize = std::min<uint64_t>(fileSize, kEndRecordSize + kLongestComment);
  const uint64_t tailStart = fileSize - tailSize;
  std::vector<unsigned char> tail(tailSize);
  if (!file.readAt(tailStart, tail.data(), tail.size())) return false;

  // The last end record wins, as with every reader that scans from the back.
  for (size_t at = tailSize - kEndRecordSize + 1; at-- > 0;) {
    // The scan starts at tailSize - 22, so the record's 22 fixed bytes always lie inside tail.
    const unsigned char* end = tail.data() + at;
    if (Le32(end) != kEndOfCentralDirectorySignature) continue;
    const uint64_t endPosition = tailStart + at;
    uint64_t recordPosition = endPosition;
    uint64_t size = Le32(end + 12);
    uint64_t offset = Le32(end + 16);
    uint64_t count = Le16(end + 10);
    if (endPosition >= kZip64LocatorSize) {
      unsigned char locator[kZip64LocatorSize];
      if (file.readAt(endPosition - kZip64LocatorSize, locator, sizeof locator) &&
          Le32(locator) == kZip64LocatorSignature) {
        // The locator gives the Zip64 record's offset without the prefix; it sits just before the locator.
        const uint64_t zip64Position = endPosition - kZip64LocatorSize - kZip64EndRecordSize;
        unsigned char record[kZip64EndRecordSize];
        // The size test must come first: below 76 bytes the subtraction above has wrapped, and the
        // short circuit keeps that position from being read.
        if (endPosition < kZip64LocatorSize + kZip64EndRecordSize ||
            !file.readAt(zip64Position, record, sizeof record) || Le32(record) != kZip64EndOfCentralDirectorySignature)
          return false;
        recordPosition = zip64Position;
        size = Le64(record + 40);
        offset = Le64(record + 48);
        count = Le64(record + 32);
      }
    }
    if (offset + size > recordPosition) return false;
    // The directory ends where the end record (or its Zip64 form) begins, so any surplus is
    // prefixed data. With the record at 6300, offset 5000 and size 300, the prefix is 1000 bytes
    // and the directory starts at file position 6000.
    location.bytesBeforeArchive = recordPosition - (offset + size);
    location.entryCount = count;
    location.centralDirectoryOffset = offset + location.bytesBeforeArchive;
    return true;
  }
  return false;
}

bool ReadLocalHeaderOffset(ArchiveFile& file, uint64_t centralEntryOffset, uint64_t bytesBeforeArchive, uint64_t& offset) {
  unsigned char entry[kCentralEntrySize];
  if (!file.readAt(centralEntryOffset, entry, sizeof entry) || Le32(entry) != kCentralEntrySignature) return false;
  const uint32_t compressedSize = Le32(entry + 20);
  const uint32_t uncompressedSize = Le32(entry + 24);
  const uint16_t nameLength = Le16(entry + 28);
  const uint16_t extraLength = Le16(entry + 30);
  uint64_t value = Le32(entry + 42);
  if (value == kNeedsZip64) {
    std::vector<unsigned char> extra(extraLength);
    if (!file.readAt(centralEntryOffset + kCentralEntrySize + nameLength, extra.data(), extra.size())) return false;
    bool found = false;
    for (size_t at = 0; at + 4 <= extra.size();) {
      const uint16_t id = Le16(&extra[at]);
      const uint16_t length = Le16(&extra[at + 2]);
      if (at + 4 + length > extra.size()) break;
      if (id == kZip64ExtraFieldId) {
        // Present in this order, each only when its classic field is saturated.
        size_t field = at + 4;
        // With both sizes saturated the offset is the third value, 16 bytes into the field, which
        // must then be at least 24 bytes long.
        if (uncompressedSize == kNeedsZip64) field += 8;
        if (compressedSize == kNeedsZip64) field += 8;
        if (field + 8 > at + 4 + length) return false;
        value = Le64(&extra[field]);
        found = true;
        break;
      }
      at += 4 + length;
    }
    if (!found) return false;
  }
  offset = value + bytesBeforeArchive;
  return true;
}

}  // namespace QUILUtils::zip_records
