/*
 * Finds an embedded property list by reading Mach-O and ELF headers field by field at fixed
 * offsets. DetectLibraryFormat sorts a file by its first four bytes, and each finder checks the
 * headers again itself, so a wrong guess ends in nullopt. Both Mach-O finders describe their word
 * size in a SegmentLayout and share WalkCommands, which passes the first text segment that has
 * sections to FindInTextSegment; the ELF finder goes through the section table instead. Results
 * are views into the caller's buffer and are valid only as long as it is.
 */
#include "foundation/internal/library_info_plist.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/log_route.h"

namespace QUILUtils::internal {
namespace {

constexpr char kLogTag[] = "FileUtils";
constexpr char kInfoPlistSection[] = "__info_plist";
constexpr char kTextSegment[] = "__TEXT";

// Compared with a little-endian load, so a Mach-O file in the opposite byte order does not match.
constexpr uint32_t kMachOMagic32 = 0xFEEDFACE;
constexpr uint32_t kMachOMagic64 = 0xFEEDFACF;
// A universal header is stored big-endian: its bytes CA FE BA BE load here as 0xBEBAFECA, the
// swapped constant.
constexpr uint32_t kUniversalMagic = 0xCAFEBABE;
constexpr uint32_t kUniversalMagicSwapped = 0xBEBAFECA;
constexpr uint32_t kSegmentCommand32 = 0x1;
constexpr uint32_t kSegmentCommand64 = 0x19;

constexpr size_t kMachOHeader32Size = 28;
constexpr size_t kMachOHeader64Size = 32;
constexpr size_t kCommandHeaderSize = 8;
// The sections follow the fixed part of the segment command, so this is also that part's size; the
// same holds for the 64-bit offset.
constexpr size_t kSegment32SectionsOffset = 56;
constexpr size_t kSection32Size = 68;
constexpr size_t kSegment64SectionsOffset = 72;
constexpr size_t kSection64Size = 80;

// Host-order (little-endian) reads; callers have checked the bounds.
uint32_t Load32(std::string_view file, size_t offset) {
  uint32_t value;
  // Copied rather than read through a cast pointer, because offsets taken from the file need not
  // be aligned.
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}
uint64_t Load64(std::string_view file, size_t offset) {
  uint64_t value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}
uint16_t Load16(std::string_view file, size_t offset) {
  uint16_t value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}
uint32_t LoadBig32(std::string_view file, size_t offset) { return __builtin_bswap32(Load32(file, offset)); }

// True when [offset, offset + length) lies inside the file.
bool Inside(std::string_view file, uint64_t offset, uint64_t length) {
  // Written as a subtraction because offset + length could wrap for values read from the file.
  // With 100 bytes, offset 90 and length 20, 20 <= 10 is false.
  return offset <= file.size() && length <= file.size() - offset;
}

// A fixed 16-byte Mach-O name field compared with a name (the field need not be terminated).
bool NameIs(std::string_view file, size_t offset, const char* name) {
  // The byte after a shorter name must be zero, so "__TEXT" does not match a field holding
  // "__TEXT_EXEC". A 16-character name fills the field and has no such byte.
  size_t length = std::strlen(name);
  std::string_view field = file.substr(offset, 16);
  return field.substr(0, length) == name && (length == 16 || field[length] == '\0');
}

std::string NameText(std::string_view file, size_t offset) {
  // An unterminated field has no zero byte; find then gives npos and all 16 characters are kept.
  std::string_view field = file.substr(offset, 16);
  return std::string(field.substr(0, field.find('\0')));
}

// Where the 32-bit and 64-bit segment commands differ, so that one walk serves both.
struct SegmentLayout {
  uint32_t segmentCommand;
  size_t sectionCountOffset;  // in the command
  size_t sectionsOffset;      // in the command
  size_t sectionSize;
};

// Looks through the sections of a "__TEXT" segment command at `command` (cmdsize bytes, inside the file).
// `listBase` is what section offsets are relative to.
std::optional<std::string_view> FindInTextSegment(std::string_view file, size_t command, uint32_t commandSize,
                                                  uint32_t sectionCount, const SegmentLayout& layout,
                                                  uint64_t listBase) {
  for (uint64_t index = 0; index < sectionCount; ++index) {
    uint64_t section = layout.sectionsOffset + index * layout.sectionSize;
    // The section count comes from the file and may claim more than the command holds. A 64-bit
    // command of 152 bytes has room for one section (72 + 80); index 1 would end at 232 and stops
    // the search.
    if (section + layout.sectionSize > commandSize) return std::nullopt;
    size_t at = command + static_cast<size_t>(section);
    if (!NameIs(file, at, kInfoPlistSection)) continue;
    // The 64-bit record has 8-byte address and size fields, which moves the size from 36 to 40 and
    // the file offset from 40 to 48. The file offset is 32 bits wide in both.
    uint64_t size, offset;
    if (layout.segmentCommand == kSegmentCommand32) {
      size = Load32(file, at + 36);
      offset = Load32(file, at + 40);
    } else {
      size = Load64(file, at + 40);
      offset = Load32(file, at + 48);
    }
    // Once listBase is known to lie within the file, adding a 32-bit offset cannot wrap. A list
    // that reaches past the end fails the search; later sections are not tried.
    if (!Inside(file, listBase, 0) || !Inside(file, listBase + offset, size)) return std::nullopt;
    return file.substr(static_cast<size_t>(listBase + offset), static_cast<size_t>(size));
  }
  return std::nullopt;
}

// The load-command walk shared by thin and universal files.
std::optional<std::string_view> WalkCommands(std::string_view file, uint64_t sliceStart, size_t headerSize,
                                             const SegmentLayout& layout, void* logger, bool logCommands) {
  if (!Inside(file, sliceStart, headerSize)) return std::nullopt;
  // The command count sits at byte 16 of both header sizes; the 64-bit header only adds a field at
  // its end.
  uint32_t commandCount = Load32(file, static_cast<size_t>(sliceStart) + 16);
  if (commandCount == 0) return std::nullopt;
  uint64_t position = sliceStart + headerSize;
  for (uint32_t index = 0; index < commandCount; ++index) {
    if (!Inside(file, position, kCommandHeaderSize)) return std::nullopt;
    size_t command = static_cast<size_t>(position);
    uint32_t cmd = Load32(file, command);
    uint32_t commandSize = Load32(file, command + 4);
    // A command smaller than its own header would never move the walk on.
    if (commandSize < kCommandHeaderSize || !Inside(file, position, commandSize)) return std::nullopt;
    if (logCommands) LogMessage(logger, quil::QUIL_LOG_INFO, kLogTag, "Type of load command 0x%x", cmd);
    // The command must reach past its 4-byte section count before that is read: at least 52 bytes
    // for 32-bit, 68 for 64-bit. This also covers the 16-byte name at 8.
    if (cmd == layout.segmentCommand && commandSize >= layout.sectionCountOffset + 4) {
      uint32_t sectionCount = Load32(file, command + layout.sectionCountOffset);
      if (logCommands) {
        LogMessage(logger, quil::QUIL_LOG_INFO, kLogTag, "Segment loaded: %s and it contains sections: %d",
                   NameText(file, command + 8).c_str(), static_cast<int>(sectionCount));
      }
      // A text segment without sections is passed over, but the first one with sections settles
      // the result, even when it holds no list.
      if (NameIs(file, command + 8, kTextSegment) && sectionCount != 0) {
        return FindInTextSegment(file, command, commandSize, sectionCount, layout, sliceStart);
      }
    }
    // Stays within the file because commandSize was checked against it above.
    position += commandSize;
  }
  return std::nullopt;
}

}  // namespace

LibraryFormat DetectLibraryFormat(std::string_view file) {
  if (file.size() < 4) return LibraryFormat::kOther;
  uint32_t magic = Load32(file, 0);
  if (magic == kUniversalMagic || magic == kUniversalMagicSwapped) return LibraryFormat::kUniversalMachO;
  // The literal is split because "\x7fE" would be read as one longer hex escape. Anything not
  // recognised falls through to kThinMachO, whose finder tests the magic itself.
  if (file.compare(0, 4, "\x7f" "ELF") == 0) return LibraryFormat::kElf;
  return LibraryFormat::kThinMachO;
}

std::optional<std::string_view> FindThinMachOInfoPlist(std::string_view file) {
  // Only the 32-bit header is read as a thin file.
  if (file.size() < kMachOHeader32Size || Load32(file, 0) != kMachOMagic32) return std::nullopt;
  SegmentLayout layout{kSegmentCommand32, 48, kSegment32SectionsOffset, kSection32Size};
  return WalkCommands(file, 0, kMachOHeader32Size, layout, nullptr, false);
}

std::optional<std::string_view> FindUniversalMachOInfoPlist(std::string_view file, void* logger) {
  // Only the first architecture record is used.
  if (!Inside(file, 8, 20)) return std::nullopt;
  // The 8-byte universal header is followed by a 20-byte architecture record, whose slice offset
  // lies 8 bytes in, hence 16.
  uint64_t sliceStart = LoadBig32(file, 16);
  if (!Inside(file, sliceStart, 4)) return std::nullopt;
  uint32_t magic = Load32(file, static_cast<size_t>(sliceStart));
  if (magic != kMachOMagic64) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag, "magic value of dylib not matched %x", magic);
    return std::nullopt;
  }
  SegmentLayout layout{kSegmentCommand64, 64, kSegment64SectionsOffset, kSection64Size};
  // Section offsets count from the slice, not the file: with a slice at 16384, a section at 4096
  // is read from 20480.
  return WalkCommands(file, sliceStart, kMachOHeader64Size, layout, logger, true);
}

std::optional<std::string_view> FindElfInfoPlist(std::string_view file) {
  // ELF identification: class at 4 (1 = 32-bit, 2 = 64-bit), data at 5 (1 = little-endian, the host's order).
  if (file.size() < 16 || file.compare(0, 4, "\x7f" "ELF") != 0 || file[5] != 1) return std::nullopt;
  bool is64 = file[4] == 2;
  if (!is64 && file[4] != 1) return std::nullopt;
  size_t headerSize = is64 ? 64 : 52;
  if (file.size() < headerSize) return std::nullopt;
  uint64_t sectionTable = is64 ? Load64(file, 40) : Load32(file, 32);
  uint16_t entrySize = Load16(file, is64 ? 58 : 46);
  uint16_t sectionCount = Load16(file, is64 ? 60 : 48);
  uint16_t namesIndex = Load16(file, is64 ? 62 : 50);
  size_t minimumEntry = is64 ? 64 : 40;
  // After this check sectionAt may read any index below sectionCount without further tests.
  // Entries may be larger than the minimum, so the table is stepped by entrySize.
  if (entrySize < minimumEntry || sectionCount == 0 || namesIndex >= sectionCount ||
      !Inside(file, sectionTable, static_cast<uint64_t>(entrySize) * sectionCount)) {
    return std::nullopt;
  }
  struct Section {
    uint32_t name;
    uint64_t offset;
    uint64_t size;
    uint32_t type;
  };
  auto sectionAt = [&](uint16_t index) {
    size_t at = static_cast<size_t>(sectionTable + static_cast<uint64_t>(index) * entrySize);
    Section section;
    section.name = Load32(file, at);
    section.type = Load32(file, at + 4);
    section.offset = is64 ? Load64(file, at + 24) : Load32(file, at + 16);
    section.size = is64 ? Load64(file, at + 32) : Load32(file, at + 20);
    return section;
  };
  constexpr uint32_t kNoBits = 8;  // a section without bytes in the file
  // Section names are offsets into a string table that is itself a section, so it must be located
  // first.
  Section names = sectionAt(namesIndex);
  if (!Inside(file, names.offset, names.size)) return std::nullopt;
  std::string_view nameTable = file.substr(static_cast<size_t>(names.offset), static_cast<size_t>(names.size));
  for (uint16_t index = 0; index < sectionCount; ++index) {
    Section section = sectionAt(index);
    if (section.name >= nameTable.size()) continue;
    std::string_view name = nameTable.substr(section.name);
    // Cut at the terminator, or at the table's end when there is none.
    name = name.substr(0, name.find('\0'));
    if (name != kInfoPlistSection || section.type == kNoBits) continue;
    if (!Inside(file, section.offset, section.size)) return std::nullopt;
    return file.substr(static_cast<size_t>(section.offset), static_cast<size_t>(section.size));
  }
  return std::nullopt;
}

}  // namespace QUILUtils::internal
