/*
 * Checks how trash folders are recognised and how a bundle is found by its identifier. The first
 * test passes plain path strings; the second builds small bundles inside a sandbox and expects the
 * search to return paths under its root.
 */
#include "platform/application_folders.h"
#include "testsupport/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>


namespace {

namespace fs = std::filesystem;

// The near misses matter most: the folder name must match as a whole, so "TrashCan" and "My.Trash"
// fail, and ".Trash-" needs a number after it, so ".Trash-x" fails while ".Trash-0" passes.
TEST(ApplicationFoldersTest, TrashFolderPaths) {
  struct Case {
    const char* path;
    bool trashed;
  } cases[] = {
      {"/home/ann/.local/share/Trash/files/App.app", true},
      {"/media/ann/USB/.Trash-1000/files/App.app", true},
      {"/media/USB/.Trash-0/App.app", true},
      {"/Users/ann/.Trash/App.app", true},
      {"/Volumes/X/.Trashes/501/App.app", true},
      {"/opt/App.app", false},
      {"/opt/.Trash-x/App.app", false},
      {"/home/ann/.local/share/TrashCan/App.app", false},
      {"/opt/My.Trash/App.app", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::IsInTrashFolder(c.path), c.trashed) << c.path;
}

class BundleSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root, MakeBundle would write to the real "/opt" and "/home", so the test stops
    // here.
    ASSERT_FALSE(sandbox_.root().empty());
    root_ = sandbox_.root();
  }
  // Writes just the property list with the identifier. The folder name is independent of it:
  // "Old.app" carries "com.lumera.old".
  void MakeBundle(const std::string& path, const std::string& identifier) {
    fs::create_directories(path + "/Contents");
    std::ofstream(path + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
        << "<string>" << identifier << "</string></dict></plist>\n";
  }
  testsupport::Sandbox sandbox_{testsupport::Sandbox::Options().User("ann").Ids(1000, 1000)};
  std::string root_;
};

TEST_F(BundleSearchTest, FindsByIdentifierPreferringApplicationFolders) {
  MakeBundle(root_ + "/opt/Lumera/Lumera Desktop.app", "com.lumera.desktop");
  // Shares its identifier with the bundle in "/opt", so the lookup has to choose between an
  // installed copy and a trashed one.
  MakeBundle(root_ + "/home/ann/.local/share/Trash/files/Lumera Desktop.app", "com.lumera.desktop");
  MakeBundle(root_ + "/home/ann/.local/share/Trash/files/Old.app", "com.lumera.old");
  MakeBundle(root_ + "/media/ann/USB/.Trash-1000/files/Vol.app", "com.lumera.vol");
  MakeBundle(root_ + "/opt/a/b/c/d/Deep.app", "com.lumera.deep");  // below the search depth

  EXPECT_EQ(platform::FindApplicationBundle("com.lumera.desktop"), root_ + "/opt/Lumera/Lumera Desktop.app");
  // A trashed bundle is still an answer when no other folder holds the identifier.
  EXPECT_EQ(platform::FindApplicationBundle("com.lumera.old"), root_ + "/home/ann/.local/share/Trash/files/Old.app");
  EXPECT_EQ(platform::FindApplicationBundle("com.lumera.vol"), root_ + "/media/ann/USB/.Trash-1000/files/Vol.app");
  EXPECT_EQ(platform::FindApplicationBundle("com.lumera.deep"), std::nullopt);
  EXPECT_EQ(platform::FindApplicationBundle("com.lumera.none"), std::nullopt);
  EXPECT_EQ(platform::FindApplicationBundle(""), std::nullopt);
}

}  // namespace
