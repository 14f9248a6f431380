/*
 * Runs the archive extractor against small zip files built on the spot and compares what lands on
 * disk with what was put in. The fixture gives each test its own sandbox with an archive path, a
 * destination folder and a captured log, and most tests go through one helper that writes the
 * archive and extracts it with a new handler. Others drive a handler by hand to test callbacks,
 * limits, extraction by position and archives that are still being filled. Tests that extract
 * several times remove the destination and clear the log between rounds, since both carry over
 * within a test.
 */
#include "foundation/unzip_handler.h"

#include "foundation/internal/apple_double.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log_route.h"
#include "platform/fakes/extended_attributes_fake.h"
#include "testsupport/data/zip_fixture.h"
#include "testsupport/sandbox.h"

namespace {

using ziptest::Entry;
namespace fs = std::filesystem;

class UnzipHandlerTest : public ::testing::Test {
 protected:
  // The paths below are built from the sandbox folder, so without it the test has to end here and
  // not write somewhere else.
  void SetUp() override {
    ASSERT_FALSE(dir_.folder().empty());
    archive_ = dir_.Join("archive.zip");
    dest_ = dir_.Join("out");
  }

  // Messages of the library route whose "LEVEL text" starts with `start`.
  size_t CountMessages(const std::string& start) {
    size_t count = 0;
    for (const testing_log::Line& line : dir_.log().lines()) {
      // rfind with position 0 looks only at the start of the string, so this is a prefix test:
      // "ERROR Refusing entry" counts a line of that level whatever name follows.
      count += (std::string(quil::LogLevelName(line.level)) + " " + line.text).rfind(start, 0) == 0 ? 1 : 0;
    }
    return count;
  }

  // The archive is written anew at the same path, but the destination is left as it is, so a
  // caller that needs an empty one removes it first. A failed write is reported on its own, apart
  // from the returned result of the extraction.
  bool Extract(const std::vector<Entry>& entries, uint32_t compressionType = UnzipHandler::kCompressionZip) {
    EXPECT_TRUE(ziptest::WriteZip(archive_, entries));
    UnzipHandler handler;
    handler.compressionType = compressionType;
    return handler.unzip(archive_.c_str(), dest_.c_str(), false, UnzipHandler::kEntryMode);
  }
  std::string Out(const std::string& name) const { return dest_ + "/" + name; }

  // The log is captured for CountMessages. The extra root folder holds the tmp folder that several
  // tests expect to find empty once an extraction is over, whether it succeeded or not.
  testsupport::Sandbox dir_{testsupport::Sandbox::Options().CaptureLog().RootFolder("root")};
  std::string archive_;
  std::string dest_;
};

TEST_F(UnzipHandlerTest, RestoresModesWithoutSetIdBits) {
  // The mode is a whole st_mode word. 0104755 is a regular file (0100000) with set-user-ID (04000)
  // and 0755, and must come out as 0755, while the sticky bit (01000) is kept. A mode of 0 carries
  // no rights at all, so the file gets the usual ones for a new file.
  struct Case {
    const char* name;
    unsigned mode;
    mode_t expected;
  } cases[] = {
      {"exec.sh", 0100755, 0755},
      {"secret.txt", 0100600, 0600},
      {"setuid", 0104755, 0755},
      {"setgid", 0102755, 0755},
      {"sticky", 0101755, 01755},
      {"plain.txt", 0, 0666 & ~umask(022)},
      {"dir/", 040700, 0700},
  };
  umask(022);
  std::vector<Entry> entries;
  // A name that ends in a slash is a folder entry and takes no data.
  for (const Case& c : cases) entries.push_back({c.name, c.name[std::strlen(c.name) - 1] == '/' ? "" : "data", c.mode});
  ASSERT_TRUE(Extract(entries));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mask drops the file type but keeps the set-id and sticky bits, so a set-id bit that
    // slipped through would show.
    EXPECT_EQ(ziptest::ModeOf(Out(c.name)) & 07777, c.expected) << c.name;
  }
  EXPECT_EQ(ziptest::ReadFile(Out("exec.sh")), "data");
}

TEST_F(UnzipHandlerTest, ExtractsDeflatedStoredAndNestedEntries) {
  const std::string big = ziptest::SampleData(700000);
  ASSERT_TRUE(Extract({{"a/b/big.bin", big},
                       {"stored.txt", "stored", 0100644, 0},
                       {"win\\sub\\file.txt", "backslashes"},
                       {"empty.txt", ""}}));
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print the whole contents.
  EXPECT_TRUE(ziptest::ReadFile(Out("a/b/big.bin")) == big);
  EXPECT_EQ(ziptest::ReadFile(Out("stored.txt")), "stored");
  // Backslashes in an entry name act as folder separators, so this entry lands two folders deep
  // and not in one oddly named file.
  EXPECT_EQ(ziptest::ReadFile(Out("win/sub/file.txt")), "backslashes");
  EXPECT_TRUE(fs::is_regular_file(Out("empty.txt")));
}

TEST_F(UnzipHandlerTest, DropFoldersWritesIntoTheDestination) {
  ASSERT_TRUE(ziptest::WriteZip(archive_, {{"a/b/c.txt", "c"}, {"a/d.txt", "d"}}));
  UnzipHandler handler;
  ASSERT_TRUE(handler.unzip(archive_.c_str(), dest_.c_str(), true, UnzipHandler::kEntryMode));
  EXPECT_EQ(ziptest::ReadFile(Out("c.txt")), "c");
  EXPECT_EQ(ziptest::ReadFile(Out("d.txt")), "d");
  // With folders dropped only the last part of a name counts: "a/b/c.txt" and "a/d.txt" end side
  // by side, and the folder "a" is not made at all.
  EXPECT_FALSE(fs::exists(Out("a")));
}

TEST_F(UnzipHandlerTest, DefaultDestinationIsTheArchivePathWithoutExtension) {
  ASSERT_TRUE(ziptest::WriteZip(archive_, {{"x.txt", "x"}}));
  UnzipHandler handler;
  // A null destination makes the handler derive one from the archive path, here "archive.zip" to
  // the folder "archive" beside it.
  ASSERT_TRUE(handler.unzip(archive_.c_str(), nullptr, false, UnzipHandler::kEntryMode));
  EXPECT_EQ(ziptest::ReadFile(dir_.Join("archive/x.txt")), "x");
}

TEST_F(UnzipHandlerTest, LinksAreMadeAfterAllOtherEntries) {
  // Both links stand before their target in the archive. A link target is relative to the folder
  // of the link, so "../later/target.txt" seen from "bin" stays inside the destination and is
  // allowed.
  ASSERT_TRUE(Extract({{"link.txt", "later/target.txt", 0120777},
                       {"bin/tool", "../later/target.txt", 0120755},
                       {"later/target.txt", "target"}}));
  EXPECT_TRUE(S_ISLNK(ziptest::ModeOf(Out("link.txt"))));
  EXPECT_EQ(fs::read_symlink(Out("bin/tool")), "../later/target.txt");
  EXPECT_EQ(ziptest::ReadFile(Out("link.txt")), "target");
  EXPECT_EQ(ziptest::ReadFile(Out("bin/tool")), "target");
}

TEST_F(UnzipHandlerTest, RefusesNamesThatLeaveTheDestination) {
  const char* names[] = {"../escape.txt", "a/../../escape.txt", "ok/..", "..\\escape.txt",
                         "/abs_escape.txt"};
  for (const char* name : names) {
    // Starting from nothing makes sure that first.txt, checked below, was made in this round.
    fs::remove_all(dest_);
    EXPECT_FALSE(Extract({{"first.txt", "1"}, {name, "evil"}})) << name;
    // The refusal comes when the bad name is reached: what was extracted before it stays, although
    // the call as a whole fails.
    EXPECT_TRUE(fs::exists(Out("first.txt"))) << name;
    // "a/../../escape.txt" goes down one folder and up two, which ends beside the destination in
    // the sandbox folder. The backslash form has to be caught as well, since backslashes separate
    // folders.
    EXPECT_FALSE(fs::exists(dir_.Join("escape.txt"))) << name;
    EXPECT_EQ(CountMessages("ERROR Refusing entry"), 1u) << name;
    // Cleared so that the count of one holds for each name by itself.
    dir_.log().Clear();
  }
  EXPECT_FALSE(fs::exists("/abs_escape.txt"));
}

TEST_F(UnzipHandlerTest, RefusesLinksThatLeaveTheDestination) {
  struct Case {
    std::vector<Entry> entries;
    const char* refused;  // the link that must not exist
  } cases[] = {
      {{{"up", "..", 0120777}}, "up"},
      {{{"a/b/up", "../../../x", 0120777}}, "a/b/up"},
      {{{"abs", "/etc/passwd", 0120777}}, "abs"},
      {{{"sneak", "d/../../x", 0120777}}, "sneak"},
      // Each link alone stays inside, together they would climb out: "0" goes up through "a/b" once it is a link.
      {{{"a/keep.txt", "k"}, {"a/b", "..", 0120777}, {"0", "a/b/..", 0120777}}, "0"},
  };
  // In the last row "a/b" points to "..", which is the destination itself. Read as plain text,
  // "a/b/.." is "a" and looks harmless, but followed through that link it is the parent of the
  // destination. A check of the text alone would let it pass.
  for (Case& c : cases) {
    fs::remove_all(dest_);
    EXPECT_FALSE(Extract(c.entries)) << c.refused;
    EXPECT_FALSE(fs::is_symlink(Out(c.refused))) << c.refused;
  }
}

TEST_F(UnzipHandlerTest, CorruptCrcAndSizeFailTheEntry) {
  // The final true makes the fixture write an entry whose check values do not fit its data. The
  // good entry beside it does not save the result: one bad entry fails the call.
  EXPECT_FALSE(Extract({{"good.txt", "good"}, {"bad.txt", "payload", 0100644, 0, "", true}}));
  EXPECT_EQ(CountMessages("ERROR CRC or size check failed"), 1u);

  // A byte changed in the stored data after the archive was written.
  ASSERT_TRUE(ziptest::WriteZip(archive_, {{"stored.txt", "ABCDEFGHIJ", 0100644, 0}}));
  std::string bytes = ziptest::ReadFile(archive_);
  // The data is stored without compression, so it can be found in the archive as it stands.
  const size_t at = bytes.find("ABCDEFGHIJ");
  ASSERT_NE(at, std::string::npos);
  // This turns the D into an x. The length stays right, so only the checksum can tell the
  // difference.
  bytes[at + 3] = 'x';
  ziptest::WriteFile(archive_, bytes);
  UnzipHandler handler;
  EXPECT_FALSE(handler.unzip(archive_.c_str(), dest_.c_str(), false, UnzipHandler::kEntryMode));

  // Bytes changed inside deflated data: the inflater or the CRC catches it, whichever comes first.
  const std::string text = ziptest::SampleData(300000, 9);
  for (size_t where : {size_t{40}, size_t{5000}, size_t{60000}}) {
    SCOPED_TRACE(where);
    ASSERT_TRUE(ziptest::WriteZip(archive_, {{"deflated.txt", text}}));
    std::string archiveBytes = ziptest::ReadFile(archive_);
    // A local header is 30 bytes followed by the name, here 12 characters, so with no extra field
    // the data begins at 42 and an offset of 40 touches byte 82. Flipping a bit changes the byte
    // whatever its value was, which overwriting it with a constant would not guarantee.
    archiveBytes[30 + std::strlen("deflated.txt") + where] ^= 0x10;
    ziptest::WriteFile(archive_, archiveBytes);
    fs::remove_all(dest_);
    UnzipHandler deflated;
    EXPECT_FALSE(deflated.unzip(archive_.c_str(), dest_.c_str(), false, UnzipHandler::kEntryMode));
  }

  // A link's stored target is checked too.
  EXPECT_FALSE(Extract({{"link", "target", 0120777, 0, "", true}}));
  EXPECT_FALSE(fs::is_symlink(Out("link")));
}

// Enough small entries in nested folders for the extraction to run on several threads, with folder entries whose
// modes change on the way (the last one of a folder holds).
std::vector<Entry> ManyEntries(const std::vector<Entry>& middle) {
  // "tree/a1/" is listed here with 0750 and again at the end with 0711, so its final mode depends
  // on the archive order being respected.
  std::vector<Entry> entries{{"tree/", "", 040755}, {"tree/a1/", "", 040750}, {"tree/a2/", "", 040700}};
  for (int i = 0; i < 400; ++i) {
    // The entries under test go in after 200 files and before another 200, so there is ordinary
    // work on both sides of them.
    if (i == 200) entries.insert(entries.end(), middle.begin(), middle.end());
    // The number picks the folders: file 200 goes to "tree/a2/b0" because 200 % 6 is 2 and 200 % 4
    // is 0. The "b" folders have no entries of their own and must be made on the way. Size and
    // seed also come from the number, so contents that ended up in the wrong file would be
    // noticed.
    entries.push_back({"tree/a" + std::to_string(i % 6) + "/b" + std::to_string(i % 4) + "/f" + std::to_string(i) +
                           ".txt",
                       ziptest::SampleData(100 + (i * 37) % 3000, static_cast<unsigned>(i)), 0100640});
  }
  entries.push_back({"tree/a1/", "", 040711});
  return entries;
}

TEST_F(UnzipHandlerTest, ManyEntriesMakeWhatTheArchiveOrderMakes) {
  const std::string companion = ziptest::AppleDouble("", {{"com.example.note", "hello"}});
  auto noted = [](const std::string& path) {
    char value[16] = {};
    // getxattr returns the length of the value without adding a terminator. The zeroed buffer is
    // longer than the five characters of "hello", so it can be read as a C string.
    return getxattr(path.c_str(), "user.com.example.note", value, sizeof value) == 5 && std::string(value) == "hello";
  };
  struct Case {
    const char* name;
    std::vector<Entry> middle;
    bool extracted;
    std::function<void()> check;
  } cases[] = {
      {"NestedFoldersAndTheirModes", {}, true, [&] {
         EXPECT_EQ(ziptest::ModeOf(Out("tree/a1")) & 07777, 0711u);
         EXPECT_EQ(ziptest::ModeOf(Out("tree/a2")) & 07777, 0700u);
       }},
      {"ABadCrcInTheMiddleFailsTheWhole",
       {{"tree/a3/bad.txt", "payload", 0100644, 0, "", true}, {"tree/link", "a0/b0/f0.txt", 0120777}}, false, [&] {
         EXPECT_EQ(CountMessages("ERROR CRC or size check failed"), 1u);
         // Links are left until the other entries are done, so a failure among those means that no
         // link is made, even though this one is valid.
         EXPECT_FALSE(fs::is_symlink(Out("tree/link")));
       }},
      {"ACompanionBeforeAndAfterItsFile",
       {{"__MACOSX/tree/a4/._early.txt", companion},
        {"tree/a4/early.txt", "early"},
        {"tree/a5/late.txt", "late"},
        {"__MACOSX/tree/a5/._late.txt", companion}},
       true, [&] {
         EXPECT_EQ(ziptest::ReadFile(Out("tree/a4/early.txt")), "early");
         EXPECT_EQ(ziptest::ReadFile(Out("tree/a5/late.txt")), "late");
         // The attribute has to arrive whether the companion stands before or after its file.
         // Writing the file later must not lose what an earlier companion set.
         EXPECT_TRUE(noted(Out("tree/a4/early.txt")));
         EXPECT_TRUE(noted(Out("tree/a5/late.txt")));
       }},
      // The first entry at a path takes far longer than the second, which is still written last.
      {"LinksAndEntriesAtOnePath",
       {{"tree/l", "a0/b0/f0.txt", 0120777},
        {"tree/dup.txt", ziptest::SampleData(4 << 20, 7)},
        {"tree/l", "a1/b1/f1.txt", 0120777},
        {"tree/dup.txt", "second"},
        {"tree/up", "a5/b3/f399.txt", 0120777}},
       true, [&] {
         // Two links at one path keep the first target, and the repeat does not fail the
         // extraction. Files at one path behave the other way round: the last one holds.
         EXPECT_EQ(fs::read_symlink(Out("tree/l")), "a0/b0/f0.txt");
         EXPECT_EQ(ziptest::ReadFile(Out("tree/dup.txt")), "second");
         EXPECT_EQ(ziptest::ReadFile(Out("tree/up")), ziptest::ReadFile(Out("tree/a5/b3/f399.txt")));
       }},
      {"AnUnsafeNameInTheMiddle", {{"../escape.txt", "evil"}}, false, [&] {
         EXPECT_FALSE(fs::exists(dir_.Join("escape.txt")));
         EXPECT_EQ(CountMessages("ERROR Refusing entry"), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    dir_.log().Clear();
    const std::vector<Entry> entries = ManyEntries(c.middle);
    EXPECT_EQ(Extract(entries), c.extracted);
    c.check();
    // A failed extraction may have left part of the tree, so only complete ones are compared file
    // by file.
    if (!c.extracted) continue;
    for (const Entry& entry : entries) {
      // The prefix leaves out the links, the companions and "tree/dup.txt", whose first entry is
      // meant to be overwritten and would not match.
      if (entry.name.rfind("tree/a", 0) != 0 || entry.name.back() == '/') continue;
      EXPECT_TRUE(ziptest::ReadFile(Out(entry.name)) == entry.data) << entry.name;
      // Files from the numbered loop lie in a "b" folder and were given 0640. The companion row's
      // own files lie directly in an "a" folder, were added without a mode and come out as 0644.
      EXPECT_EQ(ziptest::ModeOf(Out(entry.name)) & 07777, entry.name.find("/b") != std::string::npos ? 0640u : 0644u)
          << entry.name;
    }
    // Checked after each successful row: whatever was put in the tmp folder along the way has to
    // be gone.
    EXPECT_TRUE(fs::is_empty(dir_.Join("root/tmp")));
  }
}

TEST_F(UnzipHandlerTest, AppleDoubleCompanionsBecomeExtendedAttributes) {
  const std::string finder = "TEXTttxt";
  // The length is passed because the binary value begins with a zero byte, at which a plain C
  // string would end.
  const std::string companion = ziptest::AppleDouble(finder, {{"com.example.note", "hello"},
                                                              {"com.example.bin", std::string("\0\1\2", 3)}});
  ASSERT_TRUE(Extract({{"dir/a.txt", "a"},
                       {"__MACOSX/", "", 040755},
                       {"__MACOSX/dir/", "", 040755},
                       {"__MACOSX/dir/._a.txt", companion},
                       {"__MACOSX/dir/._missing.txt", companion},
                       {"__MACOSX/dir/notes.txt", "not a companion"}}));
  EXPECT_EQ(ziptest::ReadFile(Out("dir/a.txt")), "a");
  char value[64] = {};
  // The user. prefix is the Linux name space that ordinary files accept, so the attribute names
  // from the archive are stored behind it.
  ASSERT_EQ(getxattr(Out("dir/a.txt").c_str(), "user.com.example.note", value, sizeof value), 5);
  EXPECT_EQ(std::string(value, 5), "hello");
  ASSERT_EQ(getxattr(Out("dir/a.txt").c_str(), "user.com.example.bin", value, sizeof value), 3);
  // The buffer is not cleared between reads and still holds older bytes behind the new value,
  // hence the exact length.
  EXPECT_EQ(std::string(value, 3), std::string("\0\1\2", 3));
  // Finder information has a fixed size of 32 bytes, so the eight characters given here come back
  // as part of a longer value, and just those eight are compared.
  ASSERT_EQ(getxattr(Out("dir/a.txt").c_str(), "user.com.apple.FinderInfo", value, sizeof value), 32);
  EXPECT_EQ(std::string(value, finder.size()), finder);
  // A missing companion's file is made empty first.
  EXPECT_TRUE(fs::is_regular_file(Out("dir/missing.txt")));
  EXPECT_EQ(fs::file_size(Out("dir/missing.txt")), 0u);
  EXPECT_EQ(getxattr(Out("dir/missing.txt").c_str(), "user.com.example.note", value, sizeof value), 5);
  // Folders under __MACOSX stay, other files there are removed, no temporary file is left.
  EXPECT_TRUE(fs::is_directory(Out("__MACOSX/dir")));
  EXPECT_FALSE(fs::exists(Out("__MACOSX/dir/notes.txt")));
  EXPECT_FALSE(fs::exists(Out("__MACOSX/dir/._a.txt")));
  EXPECT_TRUE(fs::is_empty(dir_.Join("root/tmp")));
}

TEST_F(UnzipHandlerTest, AttributesTheFileSystemDoesNotTakeAreSkipped) {
  // The fake answers each request with "skipped" and remembers it, which stands for a file system
  // without extended attributes. That answer must not fail the extraction.
  platform::FakeExtendedAttributes notTaken(platform::XattrResult::kSkipped);
  const std::string companion = ziptest::AppleDouble("", {{"com.example.note", "hello"}});
  ASSERT_TRUE(Extract({{"a.txt", "a"}, {"__MACOSX/._a.txt", companion}}));
  // The request carries the name as the archive has it, without the prefix used on disk.
  EXPECT_EQ(notTaken.Requested().at(Out("a.txt") + "|com.example.note"), "hello");
  // With no buffer getxattr returns the size of the value, or a negative number when the attribute
  // does not exist. Nothing may have gone past the fake to the real file.
  EXPECT_LT(getxattr(Out("a.txt").c_str(), "user.com.example.note", nullptr, 0), 0);
  EXPECT_TRUE(fs::is_empty(dir_.Join("root/tmp")));
}

TEST_F(UnzipHandlerTest, BrokenCompanionOrFailedAttributeFailsTheEntry) {
  EXPECT_FALSE(Extract({{"a.txt", "a"}, {"__MACOSX/._a.txt", "not apple double"}}));
  // The tmp folder has to be emptied on the failing path too.
  EXPECT_TRUE(fs::is_empty(dir_.Join("root/tmp")));
  // Unlike a skipped attribute, a failed one fails the entry. The fake is made only here, so the
  // extraction above failed because of the companion's contents alone.
  platform::FakeExtendedAttributes failing(platform::XattrResult::kFailed);
  EXPECT_FALSE(Extract({{"a.txt", "a"}, {"__MACOSX/._a.txt", ziptest::AppleDouble("", {{"n", "v"}})}}));
}

// A companion names the file it describes after its "._" prefix: that name must stay inside the destination, and
// the file is not reached through a link.
TEST_F(UnzipHandlerTest, CompanionsCannotDescribeFilesOutsideTheDestination) {
  const std::string companion = ziptest::AppleDouble("", {{"com.example.note", "planted"}});
  const std::string outside = dir_.Join("outside");
  // Taking "._" off "._.." leaves "..", so the first row names the parent of the destination, and
  // the second, from inside "sub", names the destination itself. The other two use links that are
  // already on disk before the extraction begins.
  struct Case {
    const char* name;
    std::string entry;
    std::string untouched;  // must not get the attribute (nor be made)
  } cases[] = {
      {"DestinationsParent", "__MACOSX/._..", dir_.folder()},
      {"ParentOfASubfolder", "__MACOSX/sub/._..", dest_},
      {"ThroughALinkInTheTree", "__MACOSX/linked/._victim.txt", outside + "/victim.txt"},
      {"TheFileIsALink", "__MACOSX/._pointer.txt", outside + "/pointed.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::remove_all(outside);
    // The folder "sub" and both links have to be there beforehand, because the extraction works on
    // a destination that is already populated. They are rebuilt for each row.
    fs::create_directories(dest_ + "/sub");
    fs::create_directories(outside);
    ziptest::WriteFile(outside + "/pointed.txt", "p");
    fs::create_directory_symlink(outside, Out("linked"));
    fs::create_symlink(outside + "/pointed.txt", Out("pointer.txt"));
    dir_.log().Clear();
    EXPECT_FALSE(Extract({{"a.txt", "a"}, {c.entry, companion}}));
    // lgetxattr looks at the path itself and does not follow a final link. It also returns a
    // negative number when the file does not exist, which suits victim.txt.
    EXPECT_LT(lgetxattr(c.untouched.c_str(), "user.com.example.note", nullptr, 0), 0);
    EXPECT_FALSE(fs::exists(outside + "/victim.txt"));
    EXPECT_EQ(CountMessages("ERROR Refusing companion"), 1u);
  }
}

// Records that all point at the whole companion ask for its size many times over: refused before any is copied.
TEST_F(UnzipHandlerTest, CompanionRecordsCannotAskForMoreThanTheCompanionHolds) {
  // Appends the low bytes of a number with the highest first, as AppleDouble stores them: 60000 in
  // two bytes becomes EA 60.
  auto be = [](std::string& s, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  const uint16_t records = 60000;
  std::string bomb;
  be(bomb, 0x00051607, 4);
  be(bomb, 0x00020000, 4);
  bomb.append(16, '\0');
  be(bomb, records, 2);
  // The header written above takes 4 + 4 + 16 + 2 = 26 bytes and each record 12, which makes
  // 720026 bytes. Every record claims all of them, so copying each one would take over 43 billion
  // bytes. The record count must fit the two-byte field, so it cannot go above 65535.
  const uint32_t size = 26 + 12u * records;
  for (uint16_t i = 0; i < records; ++i) {
    be(bomb, 2, 4);  // resource fork
    be(bomb, 0, 4);
    be(bomb, size, 4);
  }
  ASSERT_EQ(bomb.size(), size);
  std::vector<QUILUtils::apple_double::Attribute> attributes;
  EXPECT_FALSE(QUILUtils::apple_double::Unpack(bomb, attributes));
  // One value as large as the companion may have been taken before the total was exceeded, but not
  // a second one.
  EXPECT_LE(attributes.size(), 1u);
  EXPECT_FALSE(Extract({{"a.txt", "a"}, {"__MACOSX/._a.txt", bomb}}));
  EXPECT_LT(getxattr(Out("a.txt").c_str(), "user.com.apple.ResourceFork", nullptr, 0), 0);
  // One value larger than a file system takes is left out, the others are set.
  const std::string big = ziptest::AppleDouble("", {{"com.example.big", std::string(70000, 'b')},
                                                     {"com.example.note", "kept"}});
  fs::remove_all(dest_);
  ASSERT_TRUE(Extract({{"b.txt", "b"}, {"__MACOSX/._b.txt", big}}));
  EXPECT_LT(getxattr(Out("b.txt").c_str(), "user.com.example.big", nullptr, 0), 0);
  // Called with no buffer, so the result is the length of "kept".
  EXPECT_EQ(getxattr(Out("b.txt").c_str(), "user.com.example.note", nullptr, 0), 4);
}

TEST_F(UnzipHandlerTest, LinkEntriesThatCannotBeMadeFailAndChangeNothing) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string link;
  } cases[] = {
      {"TargetLongerThanAPath", {{"long", std::string(70000, 'a'), 0120777}}, "long"},
      {"TargetJustOverTheLimit", {{"long", std::string(PATH_MAX, 'a'), 0120777}}, "long"},
      {"NameOfAnExistingFile", {{"a.txt", "keep", 0100640}, {"a.txt", "elsewhere", 0120777}}, "a.txt"},
      {"NameOfAnExistingFolder", {{"dir/", "", 040750}, {"dir", "elsewhere", 0120777}}, "dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    dir_.log().Clear();
    EXPECT_FALSE(Extract(c.entries));
    EXPECT_FALSE(fs::is_symlink(Out(c.link)));
  }
  // What was there keeps its mode and contents.
  EXPECT_EQ(ziptest::ModeOf(Out("dir")) & 07777, 0750u);
  // The output of the existing-file row was removed by the row after it, so that extraction is
  // repeated to look at the contents and the mode.
  fs::remove_all(dest_);
  EXPECT_FALSE(Extract({{"a.txt", "keep", 0100640}, {"a.txt", "elsewhere", 0120777}}));
  EXPECT_EQ(ziptest::ReadFile(Out("a.txt")), "keep");
  EXPECT_EQ(ziptest::ModeOf(Out("a.txt")) & 07777, 0640u);
  // A target just below the limit is made.
  const std::string longest(PATH_MAX - 1, 'x');
  fs::remove_all(dest_);
  EXPECT_TRUE(Extract({{"ok", longest.substr(0, 200), 0120777}}));
  EXPECT_TRUE(fs::is_symlink(Out("ok")));
}

TEST_F(UnzipHandlerTest, Lzma2Entries) {
  const std::string data = ziptest::SampleData(400000, 3);
  const std::string stream = ziptest::Lzma2Entry(data);
  const std::string size = std::to_string(data.size());
  const std::string small = "tiny";
  // The data of each entry is an LZMA2 stream, and the fifth field announces its unpacked size as
  // decimal text, "4" for "tiny". The second entry is deflated by the zip on top of that, so it
  // has to be inflated before it is decoded.
  ASSERT_TRUE(ziptest::WriteZip(archive_, {{"big.bin", stream, 0100755, 0, size},
                                           {"sub/deflated.bin", ziptest::Lzma2Entry(small), 0100644, Z_DEFLATED, "4"}}));
  UnzipHandler handler;
  handler.compressionType = UnzipHandler::kCompressionLzma2;
  uint64_t decoded = 0;
  handler.setCallback(
      [](ZLibCBData* cb) {
        // The sum is taken through the user data pointer because the callback captures nothing. It
        // must equal the unpacked sizes, which shows that the reported bytes are those written out
        // and not those read from the archive.
        if (cb->action == ZLibCBData::kDataWritten) *static_cast<uint64_t*>(cb->userData) += cb->bytes;
        return ZLIB_CB_CONTINUE;
      },
      &decoded);
  ASSERT_TRUE(handler.unzip(archive_.c_str(), dest_.c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_EQ(decoded, data.size() + small.size());
  EXPECT_TRUE(ziptest::ReadFile(Out("big.bin")) == data);
  EXPECT_EQ(ziptest::ModeOf(Out("big.bin")) & 07777, 0755u);
  EXPECT_EQ(ziptest::ReadFile(Out("sub/deflated.bin")), small);

  // A stream that ends before the announced size, or goes on past it, fails the entry.
  struct Case {
    const char* name;
    std::string stream;
    std::string announced;
  } cases[] = {
      {"CutBeforeTheEndMark", stream.substr(0, stream.size() / 2), size},
      {"EndsBeforeTheAnnouncedSize", stream, std::to_string(data.size() + 1)},
      {"GoesOnPastTheAnnouncedSize", stream, std::to_string(data.size() - 1)},
      {"GoesOnPastTheMargin", stream, std::to_string(data.size() / 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    dir_.log().Clear();
    EXPECT_FALSE(Extract({{"cut.bin", c.stream, 0100644, 0, c.announced}}, UnzipHandler::kCompressionLzma2));
    // One failure gives one error line, whatever the reason.
    EXPECT_EQ(CountMessages("ERROR"), 1u);
  }
  // Far more output than the decoder's window: written out piece by piece.
  const std::string large = ziptest::SampleData(3 << 20, 5);
  fs::remove_all(dest_);
  ASSERT_TRUE(Extract({{"large.bin", ziptest::Lzma2Entry(large, 1), 0100644, 0, std::to_string(large.size())}},
                      UnzipHandler::kCompressionLzma2));
  EXPECT_TRUE(ziptest::ReadFile(Out("large.bin")) == large);
  // The counts below are for single messages, so earlier lines have to go first.
  dir_.log().Clear();

  // No size text, or corrupt data.
  EXPECT_FALSE(Extract({{"nosize.bin", stream, 0100644, 0}}, UnzipHandler::kCompressionLzma2));
  EXPECT_EQ(CountMessages("ERROR Failed to get extra local size for file"), 1u);
  std::string corrupt = stream;
  // The announced size stays correct here, so the handler gets past that check and fails while
  // decoding, which has a message of its own.
  corrupt[1] = static_cast<char>(0xff);
  EXPECT_FALSE(Extract({{"corrupt.bin", corrupt, 0100644, 0, size}}, UnzipHandler::kCompressionLzma2));
  EXPECT_EQ(CountMessages("ERROR some error for file"), 1u);
}

struct CallbackLog {
  std::vector<std::string> events;  // "action name bytes"
  std::string skip;
  std::string stopAt;
  uint64_t bytes = 0;
};

// Data calls are summed and not listed, because how many there are depends on the size of the
// pieces. They may come only for "d/a.txt": "z.txt" is empty, "skip.txt" is skipped, and the
// link's target is not reported as data. Skip and stop are answered only at the start of an entry,
// before anything of it is written.
ZLibCallbackAction Recorder(ZLibCBData* data) {
  auto* log = static_cast<CallbackLog*>(data->userData);
  const std::string name = data->entryName != nullptr ? data->entryName : "";
  if (data->action == ZLibCBData::kDataWritten) {
    EXPECT_EQ(name, "d/a.txt") << data->bytes;
    log->bytes += data->bytes;
    return ZLIB_CB_CONTINUE;
  }
  log->events.push_back(std::to_string(data->action) + " " + name + (data->isDirectory ? " dir" : ""));
  if (data->action == ZLibCBData::kEntryStart && name == log->skip) return ZLIB_CB_SKIP;
  if (data->action == ZLibCBData::kEntryStart && name == log->stopAt) return ZLIB_CB_STOP;
  return ZLIB_CB_CONTINUE;
}

TEST_F(UnzipHandlerTest, CallbackSeesEntriesAndMaySkipOrStop) {
  const std::string big = ziptest::SampleData(200000);
  ASSERT_TRUE(ziptest::WriteZip(
      archive_, {{"d/", "", 040755}, {"d/a.txt", big}, {"skip.txt", "s"}, {"l", "d/a.txt", 0120777}, {"z.txt", ""}}));
  CallbackLog log;
  log.skip = "skip.txt";
  UnzipHandler handler;
  handler.setCallback(Recorder, &log);
  ASSERT_TRUE(handler.unzip(archive_.c_str(), dest_.c_str(), false, UnzipHandler::kEntryMode));
  // 1 is the start of an entry and 3 its end. The folder and the link report only an end, and the
  // skipped entry only a start. "l" stands before "z.txt" in the archive but comes last here,
  // because links wait for the other entries.
  EXPECT_EQ(log.events, (std::vector<std::string>{"3 d/ dir", "1 d/a.txt", "3 d/a.txt", "1 skip.txt", "1 z.txt",
                                                  "3 z.txt", "3 l"}));
  EXPECT_EQ(log.bytes, big.size());
  EXPECT_FALSE(fs::exists(Out("skip.txt")));

  CallbackLog stopping;
  stopping.stopAt = "skip.txt";
  handler.setCallback(nullptr, &stopping);  // keeps the callback, replaces the user data
  fs::remove_all(dest_);
  // The stop fails the call. "z.txt" comes after the stopping entry, and the link, though listed
  // before "z.txt", was still waiting for the end, so neither is made.
  EXPECT_FALSE(handler.unzip(archive_.c_str(), dest_.c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_FALSE(fs::exists(Out("z.txt")));
  EXPECT_FALSE(fs::exists(Out("l")));
}

// Root extracting into another user's folder acts as that user on every thread; the archive, which only root may
// read, is read all the same.
TEST_F(UnzipHandlerTest, ManyEntriesInAUsersFolderAreTheUsers) {
  // Giving a folder to another user needs root, so the test does not apply to an ordinary account.
  if (geteuid() != 0) GTEST_SKIP() << "another user's folder needs root";
  const std::vector<Entry> entries = ManyEntries({});
  ASSERT_TRUE(ziptest::WriteZip(archive_, entries));
  // With 0600 the other user cannot open the archive, so it has to be read with root's rights even
  // while files are made as that user.
  ASSERT_EQ(chmod(archive_.c_str(), 0600), 0);
  // The sandbox folder must let other users pass through, or the new owner of the destination
  // could not reach it.
  ASSERT_EQ(chmod(dir_.folder().c_str(), 0755), 0);
  fs::create_directories(dest_);
  ASSERT_EQ(chown(dest_.c_str(), 65534, 65534), 0);
  UnzipHandler handler;
  ASSERT_TRUE(handler.unzip(archive_.c_str(), dest_.c_str(), false, UnzipHandler::kEntryMode));
  size_t checked = 0;
  for (const auto& made : fs::recursive_directory_iterator(dest_)) {
    struct stat info {};
    // lstat reports on the item itself, so a link would be judged by its own owner and not by that
    // of its target.
    ASSERT_EQ(lstat(made.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u) << made.path();
    ++checked;
  }
  // The archive has 404 entries: three folders, 400 files and one repeated folder. On disk there
  // are 419 items: "tree", 6 folders in it, 12 "b" folders and the files. The larger number shows
  // that folders made without an entry of their own were checked for their owner as well.
  EXPECT_GT(checked, entries.size());
  // The last entry is the repeated folder, so the last file is the one before it.
  const Entry& lastFile = entries[entries.size() - 2];
  EXPECT_TRUE(ziptest::ReadFile(Out(lastFile.name)) == lastFile.data);
}

// A caller's callback sees one call at a time, in archive order, with many entries too; a stop ends it there.
struct OrderLog {
  std::vector<std::string> events;
  // Counts the calls that are running at this moment. It is atomic because an overlap, the very
  // thing looked for, would come from another thread.
  std::atomic<int> inside{0};
  bool overlapped = false;
  std::string stopAt;
};

ZLibCallbackAction OrderRecorder(ZLibCBData* data) {
  auto* log = static_cast<OrderLog*>(data->userData);
  // fetch_add returns the value from before, so anything but 0 means that another call had not yet
  // left. The list of events has no lock and depends on the calls not overlapping.
  if (log->inside.fetch_add(1) != 0) log->overlapped = true;
  const std::string name = data->entryName != nullptr ? data->entryName : "";
  if (data->action != ZLibCBData::kDataWritten) log->events.push_back(std::to_string(data->action) + " " + name);
  log->inside.fetch_sub(1);
  return data->action == ZLibCBData::kEntryStart && name == log->stopAt ? ZLIB_CB_STOP : ZLIB_CB_CONTINUE;
}

TEST_F(UnzipHandlerTest, CallbackSeesManyEntriesInArchiveOrder) {
  std::vector<Entry> entries;
  for (int i = 0; i < 300; ++i)
    entries.push_back({"d" + std::to_string(i % 5) + "/f" + std::to_string(i), ziptest::SampleData(3000, i)});
  ASSERT_TRUE(ziptest::WriteZip(archive_, entries));
  std::vector<std::string> expected;
  // Each file gives a start and an end with nothing of another entry between them, although there
  // are enough entries for several threads.
  for (const Entry& entry : entries) {
    expected.push_back("1 " + entry.name);
    expected.push_back("3 " + entry.name);
  }
  OrderLog log;
  UnzipHandler handler;
  handler.setCallback(OrderRecorder, &log);
  ASSERT_TRUE(handler.unzip(archive_.c_str(), dest_.c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_EQ(log.events, expected);
  EXPECT_FALSE(log.overlapped);

  OrderLog stopping;
  stopping.stopAt = entries[150].name;
  handler.setCallback(OrderRecorder, &stopping);
  fs::remove_all(dest_);
  EXPECT_FALSE(handler.unzip(archive_.c_str(), dest_.c_str(), false, UnzipHandler::kEntryMode));
  // The 150 entries before the stop give 300 events, and the start of entry 150 is the last one,
  // which makes 301. Nothing may be reported after the stop, not even the end of that entry.
  EXPECT_EQ(stopping.events, std::vector<std::string>(expected.begin(), expected.begin() + 301));
  // Work done ahead of the callback must not show either: from the stopping entry on, no file may
  // be on disk.
  for (size_t i = 150; i < entries.size(); ++i) EXPECT_FALSE(fs::exists(Out(entries[i].name))) << entries[i].name;
}

TEST_F(UnzipHandlerTest, EmptyArchiveAndMissingArchiveFail) {
  ASSERT_TRUE(ziptest::WriteZip(archive_, {}));
  UnzipHandler handler;
  // An archive without entries counts as a failure and not as an extraction with nothing to do.
  EXPECT_FALSE(handler.unzip(archive_.c_str(), dest_.c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_EQ(CountMessages("ERROR Failed to get file count."), 1u);
  EXPECT_FALSE(handler.unzip((dir_.Join("none.zip")).c_str(), dest_.c_str(), false, UnzipHandler::kEntryMode));
  EXPECT_FALSE(handler.openZip(nullptr));
  // After the failed open the handler has no archive. Asking it for an offset or an entry must
  // then give 0 and false.
  EXPECT_EQ(handler.getcentralOffset(), 0u);
  EXPECT_FALSE(handler.unzipFile(dest_.c_str(), false, UnzipHandler::kEntryMode, false));
}

TEST_F(UnzipHandlerTest, FolderThatCannotBeMadeIsRetriedThenGivenUp) {
  UnzipHandler handler;
  UnzipLimits limits;
  // The wait between attempts is cut to a millisecond, so twenty of them do not hold up the test.
  limits.retryDelay = std::chrono::milliseconds(1);
  handler.setLimits(limits);
  // A name of 300 characters is longer than the 255 bytes common file systems allow, so each
  // attempt fails the same way.
  const std::string tooLong = dir_.Join(std::string(300, 'n'));
  EXPECT_FALSE(handler.createFolder(tooLong.c_str()));
  // Twenty attempts give 19 trace lines, and the last one is reported by the warning instead.
  EXPECT_EQ(CountMessages("TRACE Failed to create directory: "), 19u);
  EXPECT_EQ(CountMessages("WARN Failed to create directory after 20 retry attempts: "), 1u);

  ziptest::WriteFile(dir_.Join("file"), "x");
  // A file in the place of the folder is a failure, not a folder that is already there.
  EXPECT_FALSE(handler.createFolder((dir_.Join("file")).c_str()));
  EXPECT_TRUE(handler.createFolder((dir_.Join("new/deep/er")).c_str()));
  // Only the part before the last slash is made, so "p/q" becomes a folder and "file.txt" is left
  // alone. A path without a slash has no folder to make and returns false.
  EXPECT_TRUE(handler.createFilePath((dir_.Join("p/q/file.txt")).c_str()));
  EXPECT_TRUE(fs::is_directory(dir_.Join("p/q")));
  EXPECT_FALSE(handler.createFilePath("nofolder"));
}

// Offsets of every local and central header, found by their signatures and names.
std::map<std::string, uint64_t> HeaderOffsets(const std::string& bytes, const std::string& signature,
                                              size_t nameAt) {
  std::map<std::string, uint64_t> offsets;
  for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
    // The name length is read low byte first from four bytes before the name. In a local header
    // the name is at 30, so that is bytes 26 and 27.
    const size_t nameLength = static_cast<unsigned char>(bytes[at + nameAt - 4]) |
                              static_cast<unsigned char>(bytes[at + nameAt - 3]) << 8;
    offsets[bytes.substr(at + nameAt, nameLength)] = at;
  }
  return offsets;
}

TEST_F(UnzipHandlerTest, PositionsAndOffsetsWithAndWithoutPrefix) {
  ASSERT_TRUE(ziptest::WriteZip(archive_, {{"one.txt", "1"}, {"two.pkg", "22"}, {"three.PKG", "333"}}));
  // The offsets stored in an archive count from its own start. With 1000 bytes in front they are
  // all 1000 too small, and the handler has to report the real positions in the file in both
  // rounds.
  for (const std::string& prefix : {std::string(), std::string(1000, '#')}) {
    const std::string bytes = prefix + ziptest::ReadFile(archive_);
    const std::string path = dir_.Join("prefixed.zip");
    ziptest::WriteFile(path, bytes);
    const auto local = HeaderOffsets(bytes, "PK\x03\x04", 30);
    // The first central header marks the start of the central directory, which the handler must
    // report.
    const size_t central = bytes.find("PK\x01\x02");

    UnzipHandler lister(path.c_str());
    EXPECT_EQ(lister.getcentralOffset(), central);
    std::map<std::string, std::pair<unsigned long, unsigned long>> positions;
    for (bool more = lister.gotoFirstFile(); more; more = lister.gotoNextFile()) {
      UZ_FileInfo info;
      ASSERT_TRUE(lister.getFileInfo(info));
      EXPECT_EQ(info.localHeaderOffset, local.at(info.name)) << info.name;
      ASSERT_TRUE(lister.getFileOffset(positions[info.name].first, positions[info.name].second));
    }
    ASSERT_EQ(positions.size(), 3u);
    // Goes back to an entry by its saved position after the listing has run to the end, so
    // extraction does not depend on where the walk stopped.
    ASSERT_TRUE(lister.gotoFile(positions["two.pkg"].first, positions["two.pkg"].second));
    ASSERT_TRUE(lister.unzipFile(dest_.c_str(), false, UnzipHandler::kEntryMode, true));
    EXPECT_EQ(ziptest::ReadFile(Out("two.pkg")), "22");

    // The extension filter ignores case.
    std::vector<std::string> filtered;
    for (bool more = lister.gotoFirstFile("pkg"); more; more = lister.gotoNextFile("pkg")) {
      UZ_FileInfo info;
      ASSERT_TRUE(lister.getFileInfo(info));
      filtered.push_back(info.name);
    }
    EXPECT_EQ(filtered, (std::vector<std::string>{"two.pkg", "three.PKG"}));
    EXPECT_TRUE(lister.closeZip());
  }
}

TEST_F(UnzipHandlerTest, SeveralHandlersExtractByPosition) {
  std::vector<Entry> entries;
  for (int i = 0; i < 40; ++i)
    entries.push_back({"f/" + std::to_string(i) + ".bin", ziptest::SampleData(20000 + i, i)});
  entries.push_back({"f/link", "0.bin", 0120777});
  ASSERT_TRUE(ziptest::WriteZip(archive_, entries));

  UnzipHandler lister(archive_.c_str());
  std::vector<std::pair<unsigned long, unsigned long>> positions;
  for (bool more = lister.gotoFirstFile(); more; more = lister.gotoNextFile()) {
    // The empty pair is added first so that the handler can fill in both numbers in place.
    positions.emplace_back();
    ASSERT_TRUE(lister.getFileOffset(positions.back().first, positions.back().second));
  }
  ASSERT_EQ(positions.size(), entries.size());

  std::atomic<uint64_t> bytes{0};
  auto counter = [](ZLibCBData* data) {
    // Four handlers on four threads share this sum, so it has to be atomic.
    if (data->action == ZLibCBData::kDataWritten) static_cast<std::atomic<uint64_t>*>(data->userData)->fetch_add(data->bytes);
    return ZLIB_CB_CONTINUE;
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The current entry is part of a handler's state, so each thread opens the archive for
      // itself.
      UnzipHandler handler(archive_.c_str());
      handler.setCallback(counter, &bytes);
      // Each thread takes every fourth entry. With 41 entries the first thread gets 0, 4 and so on
      // up to 40, which is the link.
      for (size_t i = t; i < positions.size(); i += 4) {
        if (!handler.gotoFile(positions[i].first, positions[i].second) ||
            !handler.unzipFile(dest_.c_str(), false, UnzipHandler::kEntryMode, true))
          ++failures;
      }
      // Extracting a link by position only notes it, and this call makes it. Just one of the
      // handlers has a link, and for the others the call must succeed with nothing to do.
      if (!handler.handleSymlinks()) ++failures;
      handler.closeZip();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  uint64_t expected = 0;
  for (const Entry& entry : entries) {
    // A link writes no file data, so it adds nothing to the expected sum.
    if (entry.mode == 0120777) continue;
    expected += entry.data.size();
    EXPECT_TRUE(ziptest::ReadFile(Out(entry.name)) == entry.data) << entry.name;
  }
  EXPECT_EQ(bytes.load(), expected);
  EXPECT_EQ(ziptest::ReadFile(Out("f/link")), entries[0].data);
}

TEST_F(UnzipHandlerTest, EntryDataArrivingAfterOpenIsReadFresh) {
  // The download overlaps extraction: an entry's bytes may land after the handler has read what lies before them.
  ASSERT_TRUE(ziptest::WriteZip(archive_, {{"a.txt", "first", 0100644, 0}, {"b.txt", "second", 0100644, 0}}));
  const std::string complete = ziptest::ReadFile(archive_);
  std::string filling = complete;
  const size_t second = filling.find("second");
  ASSERT_NE(second, std::string::npos);
  // Six zero bytes take the place of six characters, so the offsets stay valid and only the data
  // is not there yet.
  filling.replace(second, 6, 6, '\0');
  ziptest::WriteFile(archive_, filling);

  UnzipHandler handler(archive_.c_str());
  ASSERT_TRUE(handler.gotoFirstFile());
  // Reading the first entry may also bring in the bytes behind it, which are still zeros. They
  // must not be used for the second entry.
  ASSERT_TRUE(handler.unzipFile(dest_.c_str(), false, UnzipHandler::kEntryMode, true));
  {
    // Opened for both reading and writing so that the file is not truncated. The stream closes at
    // the end of the block, which puts the bytes in the file before the next extraction.
    std::fstream file(archive_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(second));
    file.write("second", 6);
  }
  ASSERT_TRUE(handler.gotoNextFile());
  ASSERT_TRUE(handler.unzipFile(dest_.c_str(), false, UnzipHandler::kEntryMode, true));
  EXPECT_EQ(ziptest::ReadFile(Out("b.txt")), "second");
}

// An archive still arriving: every raw read of an entry's data waits on the gate, which here writes those bytes in
// place (until then the data is garbage) or refuses; a refusal fails the entry and leaves no file.
TEST_F(UnzipHandlerTest, TheReadGateHoldsEveryRawReadUntilItsBytesAreThere) {
  struct Case {
    const char* name;
    int method;
    int refuseAtCall;    // 0: never
    uint64_t step;       // the most bytes the gate lets through at a time
  } cases[] = {{"deflated", Z_DEFLATED, 0, UINT64_MAX},        {"stored", 0, 0, UINT64_MAX},
               {"deflated in small steps", Z_DEFLATED, 0, 100001}, {"deflated refused", Z_DEFLATED, 2, UINT64_MAX},
               {"stored refused", 0, 2, UINT64_MAX},              {"refused at once", Z_DEFLATED, 1, UINT64_MAX}};
  // 5 << 19 is 2621440 bytes, large enough that the handler needs more than one read.
  const std::string data = ziptest::SampleData(5 << 19, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ziptest::WriteZip(archive_, {{"big.bin", data, 0100644, c.method}}));
    const std::string complete = ziptest::ReadFile(archive_);
    // The data starts after the 30 fixed bytes, the name and the extra field, whose lengths are at
    // 26 and 28. For "big.bin" that is 37 plus the extra field. The packed size is at 18, in four
    // bytes with the lowest first.
    const uint64_t dataStart = 30 + (static_cast<uint8_t>(complete[26]) | static_cast<uint8_t>(complete[27]) << 8) +
                               (static_cast<uint8_t>(complete[28]) | static_cast<uint8_t>(complete[29]) << 8);
    const uint64_t dataSize = static_cast<uint8_t>(complete[18]) | static_cast<uint8_t>(complete[19]) << 8 |
                              static_cast<uint8_t>(complete[20]) << 16 |
                              static_cast<uint64_t>(static_cast<uint8_t>(complete[21])) << 24;
    std::string filling = complete;
    // Only the data is spoiled. The headers stay whole, because the handler reads them before it
    // asks for the data.
    std::fill(filling.begin() + static_cast<std::ptrdiff_t>(dataStart),
              filling.begin() + static_cast<std::ptrdiff_t>(dataStart + dataSize), static_cast<char>(0xA5));
    ziptest::WriteFile(archive_, filling);
    std::error_code ignored;
    fs::remove_all(dest_, ignored);

    UnzipHandler handler(archive_.c_str());
    uint64_t next = dataStart;
    int calls = 0;
    handler.setReadGate([&](uint64_t offset, uint64_t length) {
      EXPECT_EQ(offset, next);  // in order, each read after the last
      // The count starts at 1 with the first call, so a row with 0 never refuses. Returning 0
      // bytes is the refusal.
      if (++calls == c.refuseAtCall) return uint64_t{0};
      // The gate may grant less than was asked for. The handler then has to read just that much
      // and come back for the rest, which the next call's offset proves.
      const uint64_t given = std::min(length, c.step);
      next = offset + given;
      std::fstream file(archive_, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(offset));
      file.write(complete.data() + offset, static_cast<std::streamsize>(given));
      return given;
    });
    ASSERT_TRUE(handler.gotoFirstFile());
    const bool extracted = handler.unzipFile(dest_.c_str(), false, UnzipHandler::kEntryMode, true);
    if (c.refuseAtCall == 0) {
      EXPECT_TRUE(extracted);
      EXPECT_GE(calls, 2);
      // The granted ranges follow one another without a gap and end exactly where the data ends.
      EXPECT_EQ(next, dataStart + dataSize);
      EXPECT_TRUE(ziptest::ReadFile(Out("big.bin")) == data);
    } else {
      EXPECT_FALSE(extracted);
      // After a refusal the handler must not ask again. When the second call is the one refused,
      // part of the data has already been read, and no partial file may remain.
      EXPECT_EQ(calls, c.refuseAtCall);
      EXPECT_FALSE(fs::exists(Out("big.bin")));
    }
  }
}

}  // namespace
