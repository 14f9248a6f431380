/*
 * Feeds files built by library_fixtures to the three finders and compares what they return with
 * the exact list that was embedded. The thin finder is given 32-bit Mach-O files and the universal
 * one 64-bit slices, with the opposite width expected to fail in both. Damaged and shortened files
 * must yield no list.
 */
#include "foundation/internal/library_info_plist.h"

#include <gtest/gtest.h>

#include "foundation/tests/library_fixtures.h"
#include "testsupport/log_checks.h"

namespace {

using testing_log::Logged;
using testing_log::LoggedExactly;

using namespace library_fixtures;
using QUILUtils::internal::FindElfInfoPlist;
using QUILUtils::internal::FindThinMachOInfoPlist;
using QUILUtils::internal::FindUniversalMachOInfoPlist;

const std::string kPlist = InfoPlist("5.3.0.48");

TEST(LibraryInfoPlistTest, ThinMachO) {
  EXPECT_EQ(FindThinMachOInfoPlist(MachO(kPlist)), kPlist);
  EXPECT_EQ(FindThinMachOInfoPlist(MachO(kPlist, {.dataSegmentFirst = false})), kPlist);
  EXPECT_FALSE(FindThinMachOInfoPlist(MachO(kPlist, {.withInfoPlist = false})));
  // A thin 64-bit file is not read.
  EXPECT_FALSE(FindThinMachOInfoPlist(MachO(kPlist, {.is64 = true})));
}

TEST(LibraryInfoPlistTest, UniversalMachO) {
  testing_log::RecordingLogger logger;
  EXPECT_EQ(FindUniversalMachOInfoPlist(Universal(MachO(kPlist, {.is64 = true})), &logger), kPlist);
  EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_INFO, "Type of load command 0x19"));
  EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_INFO, "Segment loaded: __DATA and it contains sections: 0"));
  EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_INFO, "Segment loaded: __TEXT and it contains sections: 2"));

  // A second logger keeps the messages of this rejected slice apart from those of the successful
  // read above.
  testing_log::RecordingLogger slice32;
  EXPECT_FALSE(FindUniversalMachOInfoPlist(Universal(MachO(kPlist)), &slice32));
  EXPECT_TRUE(LoggedExactly(slice32, quil::QUIL_LOG_ERROR, "magic value of dylib not matched feedface"));
}

TEST(LibraryInfoPlistTest, DamagedHeadersStayInsideTheFile) {
  // Each override lands in the first command, here "__DATA", so the walk is disturbed before it
  // reaches the segment that has the list.
  struct Case {
    const char* name;
    MachOOptions options;
  } cases[] = {
      {"zero command size", {.commandSizeOverride = 0}},
      {"command size below its header", {.commandSizeOverride = 4}},
      {"command size beyond the file", {.commandSizeOverride = 0x7fffffff}},
      {"command count beyond the commands", {.withInfoPlist = false, .commandCount = 1000}},
      {"list beyond the file", {.plistOffsetShift = 0x100000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachOOptions thin = c.options;
    EXPECT_FALSE(FindThinMachOInfoPlist(MachO(kPlist, thin))) << c.name;
    // The same damage is repeated at 64-bit width, because the universal finder rejects a 32-bit
    // slice before it would reach the damaged field.
    MachOOptions wide = c.options;
    wide.is64 = true;
    EXPECT_FALSE(FindUniversalMachOInfoPlist(Universal(MachO(kPlist, wide)), nullptr)) << c.name;
  }
  // A slice offset beyond the file, and files cut short anywhere.
  EXPECT_FALSE(FindUniversalMachOInfoPlist(Universal(MachO(kPlist, {.is64 = true})).substr(0, 100), nullptr));
  std::string whole = MachO(kPlist);
  // The list is the last thing in the file, so every proper prefix lacks at least its final byte
  // and must be refused, the empty one included.
  for (size_t length = 0; length < whole.size(); length += 7) {
    EXPECT_FALSE(FindThinMachOInfoPlist(std::string_view(whole).substr(0, length))) << length;
  }
}

TEST(LibraryInfoPlistTest, Elf) {
  EXPECT_EQ(FindElfInfoPlist(Elf(kPlist)), kPlist);
  EXPECT_EQ(FindElfInfoPlist(Elf(kPlist, false)), kPlist);
  EXPECT_FALSE(FindElfInfoPlist(Elf(kPlist, true, "__other")));
  // Here the section table ends the file and the list's entry is its last, so any cut damages that
  // entry even when the list itself is whole.
  std::string whole = Elf(kPlist);
  for (size_t length = 0; length < whole.size(); length += 5) {
    EXPECT_FALSE(FindElfInfoPlist(std::string_view(whole).substr(0, length))) << length;
  }
}

}  // namespace
