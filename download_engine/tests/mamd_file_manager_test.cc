/*
 * Pins down the byte layout of a download's state file and what happens to damaged or awkward
 * content. The layout is an 18-character magic, then 21-byte segment slots, then one text block of
 * headers. Some tests drive a manager through createAndInit, the magic, the headers and the slot
 * updates, then compare raw bytes. Others put hand-made bytes at the path and open them with init
 * or loadForResume. Loops that touch the disk build a new manager on the same path in each pass,
 * so a pass must not depend on what the last one left there.
 */
#include "download_engine/mamd_file_manager.h"

#include <sys/stat.h>
#include <unistd.h>


#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "download_engine/tests/engine_sandbox.h"
#include "testsupport/hostile_user.h"
#include "testsupport/test_files.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;
using HeaderMap = MAMDFileManager::HeaderMap;

std::string Nuls(size_t n) { return std::string(n, '\0'); }

// The number is right-aligned in 20 columns, enough for the largest uint64_t, and a newline makes
// 21 bytes. "30" becomes 18 blanks, "30" and "\n". More than 20 characters would wrap the unsigned
// subtraction into a huge pad length.
std::string Slot(const std::string& number) { return std::string(20 - number.size(), ' ') + number + "\n"; }

class MAMDFileManagerTest : public ::testing::Test {
 protected:
  std::string statePath() const { return sandbox.Join("file.zip.mamdownload.mamd"); }
  enginetest::Sandbox sandbox;
};

TEST_F(MAMDFileManagerTest, AFreshFileHasTheMagicSlotsAndHeadersAtTheirOffsets) {
  struct Row {
    const char* name;
    uint64_t bytesToDownload;
    int slotsWritten;
  };
  // With 30-byte segments, 100 bytes make three full segments and a 10-byte tail, so slots 0 to 3
  // are read back; 90 bytes make exactly three, so slots 0 to 2 are.
  const Row rows[] = {{"L = 100, a short last segment", 100, 4}, {"L = 90, an exact multiple", 90, 3}};
  const uint64_t segmentSize = 30;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MAMDFileManager manager;
    ASSERT_TRUE(manager.createAndInit(statePath()));
    ASSERT_TRUE(manager.writeMAMDMetaInfoString());
    const HeaderMap headers = {{kMamdFileSizeKey, std::to_string(row.bytesToDownload)},
                               {kMamdSegmentSizeKey, "30"},
                               {kMamdEtagKey, "\"abc\""}};
    // Integer division drops the tail: 100 / 30 and 90 / 30 both give 3, which is why both rows
    // share one expected layout.
    const uint64_t fullSegments = row.bytesToDownload / segmentSize;
    ASSERT_TRUE(manager.writeHeaders(headers, fullSegments));
    // One slot more than the full segments is reserved even when there is no tail: 18 + (3 + 1) *
    // 21 = 102.
    EXPECT_EQ(MAMDFileManager::headersOffset(fullSegments), 102u);
    // Slot 0 starts at byte 18, where the magic's own newline stands, so this update overwrites
    // that newline. The expected bytes below therefore go straight from the magic to the padded
    // number.
    ASSERT_TRUE(manager.updateMAMDSegmentData(0, 12345));
    ASSERT_TRUE(manager.updateMAMDSegmentData(2, 30));

    // Slots 1 and 3 were never updated and show up as NULs. The entries appear in key order, ETAG
    // first, not in the order the table lists them.
    const std::string expected = "Morva_Download_001" + Slot("12345") + Nuls(21) + Slot("30") + Nuls(21) +
                                 "<headers>@START@ETAG{|}\"abc\"@END@@START@FILE_SIZE{|}" +
                                 std::to_string(row.bytesToDownload) +
                                 "@END@@START@SEGMENT_SIZE{|}30@END@</headers>";
    EXPECT_EQ(ReadFile(statePath()), expected);
    struct stat info {};
    ASSERT_EQ(stat(statePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    for (int slot = 0; slot < row.slotsWritten; ++slot) {
      SCOPED_TRACE(slot);
      // The preset of 77 proves that an untouched slot is really reported as 0, not just left
      // alone.
      uint64_t done = 77;
      // The limit is raised to 30000 because slot 0 holds 12345, which a limit of 30 would refuse.
      ASSERT_TRUE(manager.getBytesDownloadedForSegment(slot, done, segmentSize * 1000));
      EXPECT_EQ(done, slot == 0 ? 12345u : (slot == 2 ? 30u : 0u));
    }
    HeaderMap read;
    ASSERT_TRUE(manager.readHeaders(read));
    EXPECT_EQ(read, headers);
    EXPECT_TRUE(manager.validateMAMDFile());
  }
}

TEST_F(MAMDFileManagerTest, SlotZeroBeforeItsFirstUpdateKeepsTheCallersPreset) {
  MAMDFileManager manager;
  ASSERT_TRUE(manager.createAndInit(statePath()));
  ASSERT_TRUE(manager.writeMAMDMetaInfoString());
  ASSERT_TRUE(manager.writeHeaders({}, 2));
  // Until its first update slot 0 holds the magic's newline followed by NULs, so it is neither a
  // number nor a pure hole. The call succeeds without storing anything, so a caller has to set the
  // variable to 0 beforehand.
  uint64_t done = 0;
  ASSERT_TRUE(manager.getBytesDownloadedForSegment(0, done));
  EXPECT_EQ(done, 0u);
}

TEST_F(MAMDFileManagerTest, HeaderBlocksParseAsTheFormatSays) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
    HeaderMap headers;
  };
  // An entry's value runs from the first separator to the entry's end, so "a{|}b" keeps its second
  // separator. An entry without a separator stores whatever pair was parsed last, which is an
  // empty pair when nothing came before it. An end marker ahead of a start ends parsing but still
  // counts as success.
  const Row rows[] = {
      {"empty block", "<headers></headers>", true, {}},
      {"close before open", "</headers><headers>", false, {}},
      {"no close", "<headers>@START@A{|}1@END@", false, {}},
      {"no block at all", "", false, {}},
      {"value holding the separator", "<headers>@START@K{|}a{|}b@END@</headers>", true, {{"K", "a{|}b"}}},
      {"later entry wins", "<headers>@START@K{|}1@END@@START@K{|}2@END@</headers>", true, {{"K", "2"}}},
      {"entry without separator repeats the previous pair",
       "<headers>@START@A{|}1@END@@START@junk@END@@START@B{|}2@END@</headers>", true, {{"A", "1"}, {"B", "2"}}},
      {"first entry without separator stores an empty pair", "<headers>@START@junk@END@</headers>", true,
       {{"", ""}}},
      {"end before start stops", "<headers>@END@@START@A{|}1@END@</headers>", true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeaderMap headers;
    EXPECT_EQ(MAMDFileManager::populateHeadersDictFromHeadersXml(row.text, headers), row.ok);
    if (row.ok) {
      EXPECT_EQ(headers, row.headers);
    }
  }
}

TEST_F(MAMDFileManagerTest, DamagedStateFilesAreDeletedSoTheDownloadStartsAfresh) {
  const std::string good = "Morva_Download_001\n";
  const std::string headers = "<headers>@START@FILE_SIZE{|}100@END@@START@SEGMENT_SIZE{|}30@END@</headers>";
  struct Row {
    const char* name;
    std::string content;
  };
  // Each row breaks one thing: the magic, the header block or a numeric header. Loading must then
  // fail, remove the file and leave the manager uninitialised, so that nothing stale can be
  // resumed.
  const Row rows[] = {
      {"shorter than the magic", "Morva_Downl"},
      {"another version", "Morva_Download_002\n" + Nuls(84) + headers},
      {"blank before the magic", " Morva_Download_001" + Nuls(84) + headers},
      {"no headers", good + Nuls(84)},
      {"malformed headers", good + Nuls(84) + "</headers><headers>"},
      {"a numeric header that is not all digits", good + Nuls(84) + "<headers>@START@FILE_SIZE{|}1e3@END@</headers>"},
      {"an empty numeric header", good + Nuls(84) + "<headers>@START@SEGMENT_SIZE{|}@END@</headers>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(statePath(), row.content);
    MAMDFileManager manager;
    HeaderMap read;
    EXPECT_FALSE(manager.loadForResume(statePath(), read));
    EXPECT_FALSE(std::filesystem::exists(statePath()));
    EXPECT_FALSE(manager.isInitialised());
  }
  // The counterpart with nothing damaged shows that the refusals above come from the damage and
  // not from the way these files are put together.
  WriteFile(statePath(), good + Nuls(84) + headers);
  MAMDFileManager manager;
  HeaderMap read;
  EXPECT_TRUE(manager.loadForResume(statePath(), read));
  EXPECT_EQ(read.at(kMamdFileSizeKey), "100");
}

TEST_F(MAMDFileManagerTest, DamagedSlotsAndCountsAboveTheSegmentSizeAreRefused) {
  struct Row {
    const char* name;
    std::string slot;
    bool ok;
    uint64_t value;
  };
  // The slots are tried against a segment size of 30 and a preset of 7. NULs alone read as 0,
  // while blanks mixed with NULs succeed and leave the 7 in place. A count equal to the segment
  // size is valid; 31 is not.
  const Row rows[] = {
      {"written", Slot("30"), true, 30},
      {"holes", Nuls(21), true, 0},
      {"letters", std::string(18, ' ') + "3x\n", false, 0},
      {"a minus sign", std::string(18, ' ') + "-1\n", false, 0},
      {"above the segment size", Slot("31"), false, 0},
      {"a torn write of blanks and NULs", std::string(10, ' ') + Nuls(11), true, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(statePath(), "Morva_Download_001" + row.slot + "<headers></headers>");
    MAMDFileManager manager;
    ASSERT_TRUE(manager.init(statePath()));
    uint64_t done = 7;
    EXPECT_EQ(manager.getBytesDownloadedForSegment(0, done, 30), row.ok);
    if (row.ok) {
      EXPECT_EQ(done, row.value);
    }
  }
}

// Every table writeHeaders accepts reads back as the same table; a key or value that could end the block, an entry
// or its key where it is read is refused (the file's format stays as it is).
TEST_F(MAMDFileManagerTest, EveryHeaderTableItWritesReadsBackEqual) {
  struct Row {
    const char* name;
    HeaderMap headers;
    bool written;
  };
  // Markers can also form across a boundary. The value "x@END" followed by the entry's own "@END@"
  // would be cut to "x", and the key "END@" after "@START@" spells "@END@" by sharing the middle
  // "@". Strings with a NUL are given an explicit length, since they would otherwise stop at it.
  const Row rows[] = {
      {"the download's own headers",
       {{kMamdFileSizeKey, "100"}, {kMamdEtagKey, "\"abc\""}, {kMamdServerPathKey, "https://h/p?a=1&b=<2>"}}, true},
      {"a value with entries of its own", {{kMamdEtagKey, "x@END@@START@FILE_SIZE{|}1"}}, false},
      {"a value holding the separator", {{kMamdEtagKey, "a{|}b"}}, false},
      {"a value holding the block's end", {{kMamdEtagKey, "</headers>"}}, false},
      {"a value holding a NUL", {{kMamdEtagKey, std::string("nul\0inside", 10)}}, false},
      {"a value ending in @END", {{kMamdEtagKey, "x@END"}}, false},
      {"a quoted value ending in @END", {{kMamdEtagKey, "\"x@END\""}}, false},
      {"a key that with the entry's start spells its end", {{"END@", ""}}, false},
      {"a key beginning END@ beside the download's headers", {{"END@x", "1"}, {kMamdEtagKey, "\"t\""}}, false},
      {"a key holding the entry's start", {{"a@START@b", "1"}}, false},
      {"a key holding the separator", {{"a{|}b", "1"}}, false},
      {"a key holding a NUL", {{std::string("a\0b", 3), "1"}}, false},
      {"a key holding the block's start", {{"<headers>", "1"}}, false},
      {"a numeric header that is not a number", {{kMamdFileSizeKey, "12a"}}, false},
      {"a numeric header that is empty", {{kMamdSegmentSizeKey, ""}}, false},
      {"near misses are written", {{"START@x", "@"}, {"END", "@EN"}, {"ND@", "D@"}, {"@", "{"}, {"<", "|}"}}, true},
      {"an empty key and value", {{"", ""}}, true},
      {"no headers at all", {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MAMDFileManager manager;
    ASSERT_TRUE(manager.createAndInit(statePath()));
    ASSERT_TRUE(manager.writeMAMDMetaInfoString());
    // The table has to be checked as a whole before the first byte goes out: after a refusal the
    // file still holds just the magic and its newline.
    EXPECT_EQ(manager.writeHeaders(row.headers, 1), row.written);
    HeaderMap read;
    if (row.written) {
      ASSERT_TRUE(manager.readHeaders(read));
      EXPECT_EQ(read, row.headers);
    } else {
      EXPECT_EQ(ReadFile(statePath()), "Morva_Download_001\n") << "nothing of the block is written";
    }
  }

  // Tables of random keys and values made of the markers' pieces: whatever is written reads back equal.
  const std::string pieces[] = {"END@", "@", "END", "START", "{", "|", "}", "<", "/headers>", "a", "1",
                                std::string(1, '\0')};
  // The fixed seed makes every run draw the same tables, so a reported round number can be
  // reproduced.
  std::mt19937 draw(5121);
  auto text = [&] {
    std::string out;
    for (size_t n = draw() % 5; n > 0; --n) out += pieces[draw() % std::size(pieces)];
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    HeaderMap headers = {{kMamdEtagKey, text()}};
    // Equal keys overwrite each other, so a table may end up smaller than the number of draws.
    for (size_t n = draw() % 3; n > 0; --n) headers[text()] = text();
    MAMDFileManager manager;
    ASSERT_TRUE(manager.createAndInit(statePath()));
    // A refusal is a valid outcome here; only accepted tables have to survive the round trip.
    if (!manager.writeHeaders(headers, 1)) continue;
    HeaderMap read;
    ASSERT_TRUE(manager.readHeaders(read)) << "round " << round;
    EXPECT_EQ(read, headers) << "round " << round;
  }
}

TEST_F(MAMDFileManagerTest, UninitialisedOperationsFailAndDeletingWithoutAPathTouchesNothing) {
  MAMDFileManager manager;
  uint64_t done = 0;
  HeaderMap headers;
  EXPECT_FALSE(manager.validateMAMDFile());
  EXPECT_FALSE(manager.writeMAMDMetaInfoString());
  EXPECT_FALSE(manager.updateMAMDSegmentData(0, 1));
  EXPECT_FALSE(manager.getBytesDownloadedForSegment(0, done));
  EXPECT_FALSE(manager.writeHeaders({}, 0));
  EXPECT_FALSE(manager.readHeaders(headers));
  // With no path set there is nothing to remove, and that counts as success, unlike the calls
  // above.
  EXPECT_TRUE(manager.deleteMAMDFile());
}

TEST_F(MAMDFileManagerTest, ResetEmptiesTheFileAndKeepsItOpen) {
  MAMDFileManager manager;
  ASSERT_TRUE(manager.createAndInit(statePath()));
  ASSERT_TRUE(manager.writeMAMDMetaInfoString());
  ASSERT_TRUE(manager.resetMAMDFile());
  EXPECT_TRUE(manager.isInitialised());
  EXPECT_EQ(ReadFile(statePath()), "");
  ASSERT_TRUE(manager.deleteMAMDFile());
  EXPECT_FALSE(std::filesystem::exists(statePath()));
}

TEST_F(MAMDFileManagerTest, AUserPlantingLinksAtTheStatePathNeverGetsRootToWriteThroughThem) {
  if (!testsupport::RootSkipReason().empty()) GTEST_SKIP() << testsupport::RootSkipReason();
  const std::string folder = sandbox.Join("user-downloads");
  std::filesystem::create_directories(folder);
  // The other user must be able to pass through the sandbox folder to reach the one it owns.
  chmod(sandbox.folder().c_str(), 0755);
  chown(folder.c_str(), enginetest::kOtherUid, enginetest::kOtherGid);
  const std::string victim = sandbox.Join("root-owned.conf");
  WriteFile(victim, "root's own content");
  const std::string state = folder + "/file.zip.mamdownload.mamd";
  // The user keeps replacing the state file with a link to root's file.
  const std::string planted = folder + "/planted";
  // The link is made under a second name and renamed over the state path, which replaces the entry
  // in one step.
  testsupport::HostileUser user([&] {
    unlink(planted.c_str());
    if (symlink(victim.c_str(), planted.c_str()) == 0) rename(planted.c_str(), state.c_str());
  });
  user.AwaitFirstStep();
  for (int round = 0; round < 300; ++round) {
    MAMDFileManager manager;
    // The result is not asserted, since either side may win a round; what counts is that the
    // victim's content stays the same.
    if (manager.createAndInit(state)) {
      manager.writeMAMDMetaInfoString();
      manager.updateMAMDSegmentData(0, 5);
    }
  }
  EXPECT_GT(user.Stop(), 0u);
  EXPECT_EQ(ReadFile(victim), "root's own content");
}

}  // namespace
