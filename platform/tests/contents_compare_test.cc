/*
 * Checks when two paths count as having equal contents. One table builds two equal trees in a
 * fresh folder, applies one change to the second and compares them; the other tests cover single
 * files, links, FIFOs and a limit on depth. Type, bytes and link targets count, permissions do
 * not, and whatever cannot be compared counts as unequal.
 */
#include "platform/contents_compare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;

// Two equal trees a and b, then one change to b.
TEST(ContentsCompareTest, TreesCompareByTypeSizeBytesAndLinkTargets) {
  struct Row {
    const char* name;
    std::function<void(const std::string& b)> change;
    bool equal;
  };
  // The row with the changed mode leaves the owner's read bit, so the bytes can still be read and
  // the trees stay equal.
  const Row rows[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"one byte differs", [](const std::string& b) { testsupport::WriteFile(b + "/MacOS/Install", "exe!"); }, false},
      {"size differs", [](const std::string& b) { testsupport::WriteFile(b + "/MacOS/Install", "exe+1"); }, false},
      {"extra file", [](const std::string& b) { testsupport::WriteFile(b + "/extra", ""); }, false},
      {"missing file", [](const std::string& b) { fs::remove(b + "/Info.plist"); }, false},
      {"file became a folder",
       [](const std::string& b) {
         // The old entry has to go first: a folder cannot be created where a file of that name
         // stands.
         fs::remove(b + "/Info.plist");
         fs::create_directory(b + "/Info.plist");
       },
       false},
      {"link target differs",
       [](const std::string& b) {
         fs::remove(b + "/Current");
         // Nothing named Other exists, so the link dangles. The comparison goes by the text stored
         // in the link and needs no target.
         fs::create_symlink("Other", b + "/Current");
       },
       false},
      {"link replaced by what it points at",
       [](const std::string& b) {
         fs::remove(b + "/Current");
         fs::create_directory(b + "/Current");
         // Reading through Current finds the same Install file on both sides. Only the kind of
         // entry differs, so a comparison that followed links would miss it.
         testsupport::WriteFile(b + "/Current/Install", "exe");
       },
       false},
      {"only the mode differs", [](const std::string& b) { fs::permissions(b + "/Info.plist", fs::perms::owner_read); },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::Sandbox folder;
    for (const std::string& side : {folder.Join("a"), folder.Join("b")}) {
      testsupport::WriteFile(side + "/MacOS/Install", "exe");
      testsupport::WriteFile(side + "/Info.plist", "<plist/>");
      // The relative target is the same text in both trees. An absolute one would name a in one
      // and b in the other, and the unchanged row would fail.
      fs::create_symlink("MacOS", side + "/Current");
    }
    row.change(folder.Join("b"));
    EXPECT_EQ(platform::ContentsEqualAtPaths(folder.Join("a"), folder.Join("b")), row.equal);
  }
}

TEST(ContentsCompareTest, SameFileMissingPathsLinksAndFifos) {
  testsupport::Sandbox folder;
  testsupport::WriteFile(folder.Join("file"), "x");
  testsupport::WriteFile(folder.Join("copy"), "x");
  fs::create_symlink(folder.Join("file"), folder.Join("link"));
  ASSERT_EQ(mkfifo(folder.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(folder.Join("fifo2").c_str(), 0600), 0);
  // The folder holds two FIFOs and still equals itself, though the two FIFOs are unequal to each
  // other below.
  EXPECT_TRUE(platform::ContentsEqualAtPaths(folder.folder(), folder.folder()));
  EXPECT_TRUE(platform::ContentsEqualAtPaths(folder.Join("file"), folder.Join("copy")));
  EXPECT_FALSE(platform::ContentsEqualAtPaths(folder.Join("file"), folder.Join("link")));  // not followed
  EXPECT_FALSE(platform::ContentsEqualAtPaths(folder.Join("file"), folder.Join("missing")));
  // Opening a FIFO to read normally waits for a writer, and there is none here. A FIFO equals
  // itself by identity, since it has no stored bytes to compare.
  EXPECT_TRUE(platform::ContentsEqualAtPaths(folder.Join("fifo"), folder.Join("fifo")));
  EXPECT_FALSE(platform::ContentsEqualAtPaths(folder.Join("fifo"), folder.Join("fifo2")));  // never opened
  EXPECT_FALSE(platform::ContentsEqualAtPaths("", folder.Join("file")));
}

// Both trees are identical, so an unequal answer can come from the limit alone. The leaf lies
// under four nested folders: 8 leaves room for them and 3 does not. Hitting the limit means not
// equal, so a caller never takes an unfinished comparison for a match.
TEST(ContentsCompareTest, TreesDeeperThanTheLimitCompareUnequal) {
  testsupport::Sandbox folder;
  for (const std::string& side : {folder.Join("a"), folder.Join("b")}) {
    testsupport::WriteFile(side + "/1/2/3/4/leaf", "x");
  }
  EXPECT_TRUE(platform::ContentsEqualAtPaths(folder.Join("a"), folder.Join("b"), {8}));
  EXPECT_FALSE(platform::ContentsEqualAtPaths(folder.Join("a"), folder.Join("b"), {3}));
}

}  // namespace
