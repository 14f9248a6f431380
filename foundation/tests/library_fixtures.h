// Builders of small library files for the version tests: thin and universal Mach-O files and ELF files that
// carry an information list, written byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace library_fixtures {

// Writes the low width bytes of value in little-endian order, so 0xFEEDFACE becomes CE FA ED FE.
// The string grows with zeros when needed and never shrinks, which lets callers patch earlier
// header fields once later offsets are known.
inline void Put(std::string& bytes, size_t offset, uint64_t value, int width) {
  if (bytes.size() < offset + width) bytes.resize(offset + width, '\0');
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
// Same growth rule as Put, but the highest byte comes first: 4096 in four bytes is 00 00 10 00.
inline void PutBig(std::string& bytes, size_t offset, uint64_t value, int width) {
  if (bytes.size() < offset + width) bytes.resize(offset + width, '\0');
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xff);
}
// Fills a 16-byte name field whose unused tail stays zero in fresh space. The name must not exceed
// 16 characters, or it runs past the field.
inline void PutName(std::string& bytes, size_t offset, const std::string& name) {
  if (bytes.size() < offset + 16) bytes.resize(offset + 16, '\0');
  bytes.replace(offset, name.size(), name);
}

inline std::string InfoPlist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.morva.test</string>"
         "<key>CFBundleVersion</key><string>" + version + "</string></dict></plist>";
}

// Tests set these with designated initializers, which must follow the order of declaration, so
// reordering fields breaks them.
struct MachOOptions {
  bool is64 = false;
  bool dataSegmentFirst = true;  // a "__DATA" segment before "__TEXT"
  bool withInfoPlist = true;
  uint32_t commandCount = 0;     // 0: the real count
  // Negative means no override, because 0 is itself a size that the tests write.
  int64_t commandSizeOverride = -1;  // for the first command
  uint64_t plistOffsetShift = 0;     // moves the recorded list offset (beyond the file)
};

// A Mach-O file (or slice) whose list offsets are relative to its own start.
inline std::string MachO(const std::string& plist, const MachOOptions& options = {}) {
  std::string bytes;
  const bool is64 = options.is64;
  const size_t headerSize = is64 ? 32 : 28;
  const uint32_t segmentCommand = is64 ? 0x19 : 0x1;
  const size_t sectionsOffset = is64 ? 72 : 56;
  const size_t sectionSize = is64 ? 80 : 68;
  const size_t countOffset = is64 ? 64 : 48;
  Put(bytes, 0, is64 ? 0xFEEDFACF : 0xFEEDFACE, 4);
  Put(bytes, 4, is64 ? 0x01000007 : 7, 4);
  Put(bytes, 12, 6, 4);  // dynamic library
  size_t at = headerSize;
  uint32_t commands = 0;
  // This segment is only a command header. Its section count stays zero, so a reader must use the
  // command size to step on to "__TEXT".
  if (options.dataSegmentFirst) {
    Put(bytes, at, segmentCommand, 4);
    Put(bytes, at + 4, sectionsOffset, 4);
    PutName(bytes, at + 8, "__DATA");
    at += sectionsOffset;
    ++commands;
  }
  size_t text = at;
  uint32_t sections = options.withInfoPlist ? 2 : 1;
  // The command size includes the section headers. For the default 32-bit file it is 56 + 2 * 68 =
  // 192, and with the segment at 84 the list starts at 276.
  size_t textSize = sectionsOffset + sections * sectionSize;
  Put(bytes, text, segmentCommand, 4);
  Put(bytes, text + 4, textSize, 4);
  PutName(bytes, text + 8, "__TEXT");
  Put(bytes, text + countOffset, sections, 4);
  PutName(bytes, text + sectionsOffset, "__text");
  size_t plistAt = text + textSize;
  if (options.withInfoPlist) {
    size_t section = text + sectionsOffset + sectionSize;
    PutName(bytes, section, "__info_plist");
    if (is64) {
      Put(bytes, section + 40, plist.size(), 8);
      Put(bytes, section + 48, plistAt + options.plistOffsetShift, 4);
    } else {
      Put(bytes, section + 36, plist.size(), 4);
      Put(bytes, section + 40, plistAt + options.plistOffsetShift, 4);
    }
  }
  ++commands;
  // Pads the last section header to its full size, so that the list appended next lands exactly on
  // the recorded plistAt.
  bytes.resize(plistAt, '\0');
  if (options.withInfoPlist) bytes += plist;
  Put(bytes, 16, options.commandCount ? options.commandCount : commands, 4);
  Put(bytes, 20, plistAt - headerSize, 4);
  if (options.commandSizeOverride >= 0) Put(bytes, headerSize + 4, static_cast<uint64_t>(options.commandSizeOverride), 4);
  return bytes;
}

// A universal file with one architecture record pointing at `slice`, placed at `sliceOffset`.
inline std::string Universal(const std::string& slice, uint32_t sliceOffset = 4096) {
  std::string bytes;
  PutBig(bytes, 0, 0xCAFEBABE, 4);
  PutBig(bytes, 4, 1, 4);
  PutBig(bytes, 8, 0x01000007, 4);
  PutBig(bytes, 12, 3, 4);
  PutBig(bytes, 16, sliceOffset, 4);
  PutBig(bytes, 20, slice.size(), 4);
  PutBig(bytes, 24, 12, 4);
  // Fills the gap up to the slice. The offset must be at least 28, or this would cut off the
  // architecture record written above.
  bytes.resize(sliceOffset, '\0');
  return bytes + slice;
}

// An ELF shared object (64- or 32-bit, little-endian) with a section of the given name holding `contents`.
inline std::string Elf(const std::string& contents, bool is64 = true, const std::string& section = "__info_plist") {
  std::string bytes;
  const size_t headerSize = is64 ? 64 : 52;
  const size_t entrySize = is64 ? 64 : 40;
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  bytes = std::string("\x7f" "ELF", 4);
  bytes.resize(headerSize, '\0');
  bytes[4] = is64 ? 2 : 1;
  bytes[5] = 1;
  bytes[6] = 1;
  Put(bytes, 16, 3, 2);  // shared object
  Put(bytes, 18, is64 ? 62 : 3, 2);
  Put(bytes, 20, 1, 4);
  // Explicit lengths keep the embedded zeros, at which a plain conversion would stop. The given
  // name starts at 11 and ".text" at 11 + its length + 1, which is 24 for "__info_plist".
  std::string names = std::string("\0.shstrtab\0", 11) + section + std::string("\0.text\0", 7);
  size_t namesAt = bytes.size();
  bytes += names;
  size_t contentsAt = bytes.size();
  bytes += contents;
  while (bytes.size() % 8) bytes += '\0';
  size_t table = bytes.size();
  // Calls must come in ascending index order, because the resize sets the end of the file to the
  // end of this entry and would drop any later ones.
  auto header = [&](size_t index, uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
    size_t at = table + index * entrySize;
    bytes.resize(at + entrySize, '\0');
    Put(bytes, at, name, 4);
    Put(bytes, at + 4, type, 4);
    if (is64) {
      Put(bytes, at + 24, offset, 8);
      Put(bytes, at + 32, size, 8);
    } else {
      Put(bytes, at + 16, offset, 4);
      Put(bytes, at + 20, size, 4);
    }
  };
  header(0, 0, 0, 0, 0);
  header(1, 1, 3, namesAt, names.size());
  // Shares its offset with the list but has size zero and comes first, so a reader has to pick the
  // section by name.
  header(2, 11 + section.size() + 1, 1, contentsAt, 0);  // an empty ".text"
  header(3, 11, 1, contentsAt, contents.size());
  // The header is completed last, since the table's offset is known only after the names and
  // contents are in place.
  if (is64) {
    Put(bytes, 40, table, 8);
    Put(bytes, 52, headerSize, 2);
    Put(bytes, 58, entrySize, 2);
    Put(bytes, 60, 4, 2);
    Put(bytes, 62, 1, 2);
  } else {
    Put(bytes, 32, table, 4);
    Put(bytes, 40, headerSize, 2);
    Put(bytes, 46, entrySize, 2);
    Put(bytes, 48, 4, 2);
    Put(bytes, 50, 1, 2);
  }
  return bytes;
}

}  // namespace library_fixtures
