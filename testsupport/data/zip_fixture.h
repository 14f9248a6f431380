// Test fixtures for archive extraction: ZIP archives written with minizip, raw LZMA2 streams from liblzma and
// AppleDouble companions.
#pragma once

#include <lzma.h>
#include <minizip/zip.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/test_files.h"

namespace ziptest {

// The high byte 3 names Unix as the host, which makes the upper half of external_fa a file mode;
// the low byte 0x1e is 30, read as 3.0.
constexpr unsigned kUnixMadeBy = 0x031e;  // made on Unix, version 3.0

struct Entry {
  Entry(std::string entryName, std::string entryData, unsigned entryMode = 0100644, int entryMethod = Z_DEFLATED,
        std::string entryLocalExtra = "", bool entryWrongCrc = false)
      : name(std::move(entryName)),
        data(std::move(entryData)),
        mode(entryMode),
        method(entryMethod),
        localExtra(std::move(entryLocalExtra)),
        wrongCrc(entryWrongCrc) {}

  std::string name;
  std::string data;
  unsigned mode = 0100644;  // 0: no Unix attributes
  int method = Z_DEFLATED;
  std::string localExtra;
  bool wrongCrc = false;  // the stored CRC does not match the data
};

// Writes the entries to `path`; false when minizip fails.
inline bool WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  for (const Entry& entry : entries) {
    zip_fileinfo info{};
    // The mode goes into the upper 16 bits: 0100644, or 0x81a4, becomes 0x81a40000.
    info.external_fa = static_cast<uLong>(entry.mode) << 16;
    // minizip takes a CRC from its caller only for raw entries, and writes their bytes as they
    // are, so a wrong CRC goes with the stored method 0 alone.
    const bool raw = entry.wrongCrc;
    if (raw && entry.method != 0) return false;
    // The extra field goes into the local header only. Negative window bits give bare deflate data
    // without a zlib header, as ZIP holds it.
    ok = ok && zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info,
                                      entry.localExtra.empty() ? nullptr : entry.localExtra.data(),
                                      static_cast<uInt>(entry.localExtra.size()), nullptr, 0, nullptr, entry.method,
                                      entry.method == 0 ? 0 : Z_DEFAULT_COMPRESSION, raw ? 1 : 0, -MAX_WBITS,
                                      DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kUnixMadeBy, 0,
                                      0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())) == ZIP_OK;
    if (raw) {
      const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                              static_cast<uInt>(entry.data.size())) ^ 0x5a5a5a5a;
      ok = ok && zipCloseFileInZipRaw64(zip, entry.data.size(), crc) == ZIP_OK;
    } else {
      ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
    }
  }
  // zipClose stands before ok so that it runs even after an earlier call failed.
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// Text that compresses well, mixed with random bytes, `size` bytes long.
inline std::string SampleData(size_t size, unsigned seed = 1) {
  // mt19937 gives the same sequence for a seed everywhere, so equal arguments give equal data.
  std::mt19937 random(seed);
  std::string data;
  data.reserve(size);
  while (data.size() < size) {
    if (random() % 4 == 0) {
      for (int i = 0; i < 64 && data.size() < size; ++i) data.push_back(static_cast<char>(random()));
    } else {
      data += "line " + std::to_string(random() % 1000) + " of the sample text\n";
    }
  }
  data.resize(size);
  return data;
}

// A raw LZMA2 stream of `data` with its property byte in front, as LZMA2 archive entries hold it.
inline std::string Lzma2Entry(const std::string& data, uint32_t preset = 6) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, preset)) return {};
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint32_t propertiesSize = 0;
  uint8_t property = 0;
  if (lzma_properties_size(&propertiesSize, &filters[0]) != LZMA_OK || propertiesSize != 1 ||
      lzma_properties_encode(&filters[0], &property) != LZMA_OK)
    return {};
  std::string out(1, static_cast<char>(property));
  // The one-shot encoder fails instead of growing its buffer, so this leaves ample room even for
  // data that does not compress.
  out.resize(1 + lzma_raw_encoder_memusage(filters) / 1024 + data.size() + data.size() / 2 + 4096);
  // Starting at 1 keeps the property byte; the encoder moves position to the end of the stream,
  // which is the final size.
  size_t position = 1;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                             reinterpret_cast<uint8_t*>(out.data()), &position, out.size()) != LZMA_OK)
    return {};
  out.resize(position);
  return out;
}

// An AppleDouble companion with Finder information and the given extended attributes.
inline std::string AppleDouble(const std::string& finderInfo,
                               const std::vector<std::pair<std::string, std::string>>& attributes) {
  auto be16 = [](std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
  };
  auto be32 = [&](std::string& s, uint32_t v) {
    be16(s, v >> 16);
    be16(s, v & 0xffff);
  };
  // Attribute records first, to learn where the values go.
  std::string records;
  size_t recordsSize = 0;
  // A record is 11 fixed bytes, the name and its NUL, rounded up to 4: a 5-letter name takes 17,
  // so 20. This must match the padding in the loop below, or the value offsets go wrong.
  for (const auto& [name, value] : attributes) recordsSize = (recordsSize + 11 + name.size() + 1 + 3) & ~size_t{3};
  // The fixed header takes 26 bytes and its single entry descriptor 12, so the Finder information
  // starts at 38.
  const size_t finderOffset = 26 + 12;
  const size_t headerAt = finderOffset + 32 + 2;
  // The attribute header starts at 72 and is 36 bytes long; with one 20-byte record the values
  // start at 128.
  size_t valueAt = headerAt + 36 + recordsSize;
  std::string values;
  for (const auto& [name, value] : attributes) {
    // Offsets count from the start of the whole companion, not from the records; the values follow
    // each other without padding.
    be32(records, static_cast<uint32_t>(valueAt + values.size()));
    be32(records, static_cast<uint32_t>(value.size()));
    be16(records, 0);
    // The length includes the NUL and has one byte, so a name can have at most 254 characters.
    records.push_back(static_cast<char>(name.size() + 1));
    records += name;
    records.push_back('\0');
    while (records.size() % 4 != 0) records.push_back('\0');
    values += value;
  }
  std::string attr;
  be32(attr, 0x41545452);
  be32(attr, 0);
  be32(attr, static_cast<uint32_t>(valueAt + values.size()));
  be32(attr, static_cast<uint32_t>(valueAt));
  be32(attr, static_cast<uint32_t>(values.size()));
  for (int i = 0; i < 3; ++i) be32(attr, 0);
  be16(attr, 0);
  be16(attr, static_cast<uint32_t>(attributes.size()));

  std::string finder = finderInfo;
  // The field is exactly 32 bytes: shorter input is filled with zeros, longer input is cut.
  finder.resize(32, '\0');
  const std::string entryData = finder + std::string(2, '\0') + attr + records + values;
  std::string out;
  be32(out, 0x00051607);
  be32(out, 0x00020000);
  out += std::string(16, '\0');
  be16(out, 1);
  be32(out, 9);
  be32(out, static_cast<uint32_t>(finderOffset));
  // The one entry spans all that follows the header, so the attributes lie inside the Finder
  // information entry.
  be32(out, static_cast<uint32_t>(entryData.size()));
  return out + entryData;
}

// Whole-file reads and writes are the test-support ones.
using testsupport::ReadFile;
using testsupport::WriteFile;

// A symbolic link gives its own mode, not its target's; 0 means that lstat failed.
inline mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

}  // namespace ziptest
