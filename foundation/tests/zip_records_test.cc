#include "foundation/internal/zip_records.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/data/zip_fixture.h"
#include "testsupport/sandbox.h"

namespace {

using QUILUtils::zip_records::DirectoryLocation;

void Le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// One central entry whose local header offset lies beyond 4 GiB, in an archive with Zip64 end records, after
// `prefix` bytes of other data.
std::string Zip64Archive(size_t prefix, uint64_t localHeaderOffset, uint64_t& centralEntryAt) {
  std::string out(prefix, 'S');
  // The archive's own offsets count from its first byte; pad so that the records land where they say.
  std::string central;
  Le(central, 0x02014b50, 4);
  Le(central, 0x031e, 2);
  Le(central, 45, 2);
  Le(central, 0, 2);
  Le(central, 0, 2);
  Le(central, 0, 4);
  Le(central, 0, 4);
  Le(central, 0x10, 4);         // compressed size fits
  Le(central, 0xffffffff, 4);   // uncompressed size in the extra field
  Le(central, 1, 2);            // name length
  Le(central, 4 + 16 + 4 + 3, 2);  // extra: an unrelated field first, then Zip64
  Le(central, 0, 2);
  Le(central, 0, 2);
  Le(central, 0, 2);
  Le(central, 0, 4);
  Le(central, 0xffffffff, 4);   // local header offset in the extra field
  central += "x";
  Le(central, 0xcafe, 2);
  Le(central, 3, 2);
  central += "abc";
  Le(central, 0x0001, 2);
  Le(central, 16, 2);
  Le(central, 0x100000000ull, 8);
  Le(central, localHeaderOffset, 8);
  // Place the central directory right after the prefix; the archive says it starts at `recorded`.
  const uint64_t recorded = 0x200;
  out.resize(prefix + recorded, 'D');
  centralEntryAt = out.size();
  out += central;
  std::string zip64;
  Le(zip64, 0x06064b50, 4);
  Le(zip64, 44, 8);
  Le(zip64, 0x031e, 2);
  Le(zip64, 45, 2);
  Le(zip64, 0, 4);
  Le(zip64, 0, 4);
  Le(zip64, 1, 8);
  Le(zip64, 1, 8);
  Le(zip64, central.size(), 8);
  Le(zip64, recorded, 8);
  const uint64_t zip64At = recorded + central.size();
  out += zip64;
  Le(out, 0x07064b50, 4);
  Le(out, 0, 4);
  Le(out, zip64At, 8);
  Le(out, 1, 4);
  Le(out, 0x06054b50, 4);
  Le(out, 0, 2);
  Le(out, 0, 2);
  Le(out, 0xffff, 2);
  Le(out, 0xffff, 2);
  Le(out, 0xffffffff, 4);
  Le(out, 0xffffffff, 4);
  Le(out, 0, 2);
  return out;
}

TEST(ZipRecordsTest, Zip64RecordsAndPrefix) {
  testsupport::Sandbox dir;
  for (size_t prefix : {size_t{0}, size_t{777}}) {
    uint64_t centralEntryAt = 0;
    const std::string path = dir.Join("zip64.zip");
    ziptest::WriteFile(path, Zip64Archive(prefix, 0x123456789ull, centralEntryAt));
    QUILUtils::ArchiveFile file;
    ASSERT_TRUE(file.open(path));
    DirectoryLocation location;
    ASSERT_TRUE(QUILUtils::zip_records::ReadDirectoryLocation(file, location));
    EXPECT_EQ(location.bytesBeforeArchive, prefix);
    EXPECT_EQ(location.centralDirectoryOffset, centralEntryAt);
    EXPECT_EQ(location.entryCount, 1u);
    uint64_t offset = 0;
    ASSERT_TRUE(QUILUtils::zip_records::ReadLocalHeaderOffset(file, centralEntryAt, prefix, offset));
    EXPECT_EQ(offset, 0x123456789ull + prefix);
    EXPECT_FALSE(QUILUtils::zip_records::ReadLocalHeaderOffset(file, centralEntryAt + 1, prefix, offset));
  }
}

TEST(ZipRecordsTest, RefusesWhatIsNoArchive) {
  testsupport::Sandbox dir;
  const std::string cases[] = {"", "short", std::string(70000, 'x'),
                               // an end record whose directory would lie beyond it
                               std::string("PK\x05\x06\0\0\0\0\1\0\1\0\x10\0\0\0\xff\0\0\0\0\0", 22)};
  for (const std::string& bytes : cases) {
    ziptest::WriteFile(dir.Join("bad.zip"), bytes);
    QUILUtils::ArchiveFile file;
    ASSERT_TRUE(file.open(dir.Join("bad.zip")));
    DirectoryLocation location;
    EXPECT_FALSE(QUILUtils::zip_records::ReadDirectoryLocation(file, location)) << bytes.size();
  }
}

}  // namespace
