/*
 * Parses AppleDouble data with big-endian fields, checking offsets and lengths against the whole
 * input. Unpack walks the entry table and hands the Finder information and resource fork to a
 * Collector, while UnpackAttributes feeds it the extended attributes stored behind the Finder
 * information. One Collector serves the whole parse, so its running total covers the values of all
 * entries. Attributes gathered before a malformed record stay in the output when the result is
 * false.
 */
#include "foundation/internal/apple_double.h"

#include <cstdint>

namespace QUILUtils::apple_double {
namespace {

constexpr uint32_t kAppleDoubleMagic = 0x00051607;
constexpr uint32_t kAttributesMagic = 0x41545452;  // "ATTR"
constexpr uint32_t kResourceForkEntry = 2;
constexpr uint32_t kFinderInfoEntry = 9;
constexpr size_t kHeaderSize = 26;
constexpr size_t kEntrySize = 12;
constexpr size_t kFinderInfoSize = 32;
// Extended attributes follow the Finder information inside its entry: 32 bytes, 2 of padding, then this header.
constexpr size_t kAttributesHeaderOffset = kFinderInfoSize + 2;
constexpr size_t kAttributesHeaderSize = 36;
constexpr size_t kAttributeEntrySize = 11;
constexpr char kFinderInfoName[] = "com.apple.FinderInfo";
constexpr char kResourceForkName[] = "com.apple.ResourceFork";

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const unsigned char* p) { return (static_cast<uint32_t>(Be16(p)) << 16) | Be16(p + 2); }

// Compares by subtraction, which cannot wrap because offset <= size is tested first; offset 90
// with length 20 in 100 bytes fails, as 20 > 10.
bool Fits(size_t offset, size_t length, size_t size) { return offset <= size && length <= size - offset; }

// Copies values out while their total stays within the data's own size.
class Collector {
 public:
  Collector(const std::string& data, std::vector<Attribute>& attributes, size_t maxValueSize,
            std::vector<std::string>* tooLarge)
      : data_(data), attributes_(attributes), maxValueSize_(maxValueSize), tooLarge_(tooLarge) {}
  // Every record counts toward the total, also one too large to copy.
  bool add(std::string name, size_t offset, size_t length) {
    // total_ never exceeds the data size, so the subtraction cannot wrap. With 100 bytes of data
    // and 70 already counted, a value of 40 is refused.
    if (length > data_.size() - total_) return false;
    total_ += length;
    if (length > maxValueSize_) {
      if (tooLarge_ != nullptr) tooLarge_->push_back(std::move(name));
      return true;
    }
    attributes_.emplace_back(std::move(name), data_.substr(offset, length));
    return true;
  }

 private:
  const std::string& data_;
  std::vector<Attribute>& attributes_;
  size_t maxValueSize_;
  std::vector<std::string>* tooLarge_;
  size_t total_ = 0;
};

// The attribute records inside the Finder information entry; `base` is the entry's offset in the data (the
// records' offsets count from the start of the data).
bool UnpackAttributes(const std::string& data, size_t base, size_t length, Collector& attributes) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Too little room, or no magic at the header, means the entry holds plain Finder information;
  // that is valid, hence true.
  if (length < kAttributesHeaderOffset + kAttributesHeaderSize) return true;
  const unsigned char* header = bytes + base + kAttributesHeaderOffset;
  if (Be32(header) != kAttributesMagic) return true;
  const uint16_t count = Be16(header + 34);
  size_t at = base + kAttributesHeaderOffset + kAttributesHeaderSize;
  for (uint16_t i = 0; i < count; ++i) {
    if (!Fits(at, kAttributeEntrySize, data.size())) return false;
    const uint32_t valueOffset = Be32(bytes + at);
    const uint32_t valueLength = Be32(bytes + at + 4);
    const uint8_t nameLength = bytes[at + 10];
    if (nameLength == 0 || !Fits(at + kAttributeEntrySize, nameLength, data.size())) return false;
    std::string name(data, at + kAttributeEntrySize, nameLength);
    // A stored name may count its terminating NUL; one is dropped so that the name compares as
    // ordinary text.
    if (name.back() == '\0') name.pop_back();
    if (!Fits(valueOffset, valueLength, data.size())) return false;
    if (!attributes.add(name, valueOffset, valueLength)) return false;
    // Records start on 4-byte boundaries: a record at 120 with a 6-byte name ends at 137, and the
    // next begins at 140.
    at = (at + kAttributeEntrySize + nameLength + 3) & ~static_cast<size_t>(3);
  }
  return true;
}

}  // namespace

bool Unpack(const std::string& data, std::vector<Attribute>& out, size_t maxValueSize,
            std::vector<std::string>* tooLarge) {
  Collector attributes(data, out, maxValueSize, tooLarge);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < kHeaderSize || Be32(bytes) != kAppleDoubleMagic) return false;
  const uint16_t entries = Be16(bytes + 24);
  // Checks the whole entry table once, so the loop can read each 12-byte entry without further
  // tests.
  if (!Fits(kHeaderSize, static_cast<size_t>(entries) * kEntrySize, data.size())) return false;
  for (uint16_t i = 0; i < entries; ++i) {
    const unsigned char* entry = bytes + kHeaderSize + i * kEntrySize;
    const uint32_t id = Be32(entry);
    const uint32_t offset = Be32(entry + 4);
    const uint32_t length = Be32(entry + 8);
    if (!Fits(offset, length, data.size())) return false;
    if (id == kFinderInfoEntry && length >= kFinderInfoSize) {
      const std::string finderInfo = data.substr(offset, kFinderInfoSize);
      // All-zero Finder information counts as absent and is not reported, but the attributes
      // behind it are still unpacked.
      if (finderInfo.find_first_not_of('\0') != std::string::npos &&
          !attributes.add(kFinderInfoName, offset, kFinderInfoSize))
        return false;
      if (!UnpackAttributes(data, offset, length, attributes)) return false;
    } else if (id == kResourceForkEntry && length > 0) {
      if (!attributes.add(kResourceForkName, offset, length)) return false;
    }
  }
  return true;
}

}  // namespace QUILUtils::apple_double
