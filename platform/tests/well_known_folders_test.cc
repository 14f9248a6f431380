/*
 * Checks where folders are found and how they are made for a console user, with the sandbox's
 * root, home and user entry in place of the machine's. Lookups go from a Folder value to a path,
 * the user's folders by way of the user entry and user-dirs.dirs; creation refuses links and ".."
 * and sets owner and mode. SetUp stores the user first, because the user's folders are derived
 * from that entry. The last test works on plain path strings and the running binary.
 */
#include "platform/well_known_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/running_executable.h"
#include "testsupport/sandbox.h"

namespace {

namespace fs = std::filesystem;

class WellKnownFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sandbox_.folder().empty());
    base_ = sandbox_.folder();
    home_ = sandbox_.home();
    // The user database may give a home with a trailing slash.
    user_.Set(platform::ConsoleUser{"bob", 23456, 23457, home_ + "/"});
  }
  testsupport::Sandbox sandbox_{
      testsupport::Sandbox::Options().User("bob").Ids(23456, 23457).RootFolder("root").HomeFolder("home/bob")};
  std::string base_, home_;
  // Refers into sandbox_, so it has to be declared after it: members are initialised in
  // declaration order.
  platform::FakeConsoleUser& user_ = sandbox_.consoleUser();
};

TEST_F(WellKnownFoldersTest, LocalFoldersLieUnderTheRoot) {
  // The paths are given without the sandbox root, which the loop puts in front: /opt is expected
  // as base_/root/opt. The autostart folder alone ends in a slash, and the comparison is exact.
  struct Case {
    platform::Folder folder;
    std::string path;
  } cases[] = {
      {platform::Folder::kLocalApplications, "/opt"},         {platform::Folder::kLocalApplicationSupport, "/var/lib"},
      {platform::Folder::kLocalLibrary, "/var/lib"},          {platform::Folder::kLocalUsers, "/home"},
      {platform::Folder::kLaunchAgents, "/etc/xdg/autostart/"}, {platform::Folder::kTemp, "/tmp"},
      {platform::Folder::kVolumes, "/media"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out;
    ASSERT_TRUE(platform::GetFolder(c.folder, out));
    EXPECT_EQ(out, base_ + "/root" + c.path);
  }
}

TEST_F(WellKnownFoldersTest, UserFoldersFromTheUserEntry) {
  std::string out;
  ASSERT_TRUE(platform::GetFolder(platform::Folder::kUserHome, out));
  EXPECT_EQ(out, home_);  // trailing "/" of the entry dropped
  ASSERT_TRUE(platform::GetFolder(platform::Folder::kUserLibrary, out));
  EXPECT_EQ(out, home_ + "/.local/share");
  // An entry with an empty home makes the lookup fail, rather than give a path that starts at "/".
  user_.Set(platform::ConsoleUser{"nohome", 1, 1, ""});
  EXPECT_FALSE(platform::GetFolder(platform::Folder::kUserDocuments, out));
}

TEST_F(WellKnownFoldersTest, XdgEntriesOutsideTheHomeMustExist) {
  // Each entry takes another way. Documents names an absolute folder that does not exist and
  // fails; desktop lacks quotes, so the entry is ignored and Desktop in the home is used; download
  // has $HOME replaced but its ".." left in, which GetUserFolderPath reports as it stands while
  // GetFolder refuses it.
  fs::create_directories(home_ + "/.config");
  std::ofstream(home_ + "/.config/user-dirs.dirs")
      << "XDG_DOCUMENTS_DIR=\"/nonexistent/docs\"\nXDG_DESKTOP_DIR=unquoted\nXDG_DOWNLOAD_DIR=\"$HOME/../escape\"\n";
  std::string out;
  EXPECT_FALSE(platform::GetFolder(platform::Folder::kUserDocuments, out));
  ASSERT_TRUE(platform::GetFolder(platform::Folder::kUserDesktop, out));
  EXPECT_EQ(out, home_ + "/Desktop");
  ASSERT_TRUE(platform::GetUserFolderPath(platform::Folder::kUserDownloads, *platform::GetConsoleUser(), out));
  EXPECT_EQ(out, home_ + "/../escape");
  EXPECT_FALSE(platform::GetFolder(platform::Folder::kUserDownloads, out));  // not inside the home: not created
}

TEST_F(WellKnownFoldersTest, CreateFoldersBelowRefusesLinksAndGivesOwnership) {
  fs::create_directories(base_ + "/target");
  fs::create_symlink(base_ + "/target", home_ + "/link");
  // Following the link would make sub in base_/target, outside the home, which is why the next
  // line looks there.
  EXPECT_NE(platform::CreateFoldersBelow(home_, "link/sub", 0700, 23456, 23457), 0);
  EXPECT_FALSE(fs::exists(base_ + "/target/sub"));
  // ".." is refused for being there, not for where it leads: a/../b would still end inside the
  // home.
  EXPECT_EQ(platform::CreateFoldersBelow(home_, "a/../b", 0700, 23456, 23457), EINVAL);
  ASSERT_EQ(platform::CreateFoldersBelow(home_, "x/y", 0700, 23456, 23457), 0);
  struct stat status{};
  ASSERT_EQ(stat((home_ + "/x/y").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 23456u);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// The installer's log folders are the user's alone: made 0700, narrowed to 0700 where an earlier run left them
// open, another owner's level left as it is, and no link or ".." followed.
TEST_F(WellKnownFoldersTest, PrivateLogFoldersAreTheUsersAlone) {
  const std::string logs = home_ + "/.local/state";
  // The home is the user's; the Logs folder is made on the way.
  if (geteuid() == 0) { ASSERT_EQ(chown(home_.c_str(), 23456, 23457), 0); }
  ASSERT_EQ(platform::PreparePrivateLogFolder("Lumera/MLM"), logs + "/Lumera/MLM");
  for (const std::string& folder : {logs + "/Lumera", logs + "/Lumera/MLM"}) {
    struct stat status {};
    ASSERT_EQ(lstat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
    if (geteuid() == 0) { EXPECT_EQ(status.st_uid, 23456u) << folder; }
  }
  // Open to others by an earlier run: narrowed.
  fs::permissions(logs + "/Lumera/MLM", fs::perms(0755));
  // MLM is now a level on the way, not the last one; its 0755 must be narrowed all the same.
  ASSERT_EQ(platform::PreparePrivateLogFolder("Lumera/MLM/MorvaDownload"), logs + "/Lumera/MLM/MorvaDownload");
  struct stat narrowed {};
  ASSERT_EQ(lstat((logs + "/Lumera/MLM").c_str(), &narrowed), 0);
  EXPECT_EQ(narrowed.st_mode & 07777, 0700u);
  // A link on the way, or a level that climbs out: nothing is made.
  fs::create_directories(base_ + "/target");
  fs::create_symlink(base_ + "/target", logs + "/Lumera/linked");
  // Failure is an empty path, and the check after it makes sure nothing was left where the link
  // leads.
  EXPECT_EQ(platform::PreparePrivateLogFolder("Lumera/linked/MLM"), "");
  EXPECT_FALSE(fs::exists(base_ + "/target/MLM"));
  EXPECT_EQ(platform::PreparePrivateLogFolder("Lumera/../escape"), "");
  EXPECT_FALSE(fs::exists(logs + "/escape"));
}

TEST(RunningExecutableTest, BundleOfTheExecutable) {
  // The result is the executable's folder, unless that is Contents/MacOS inside a folder with a
  // name ending in .app; then it is the .app folder. A bare ".app" has no name before the
  // extension and does not count, and an empty path gives an empty one.
  struct Case {
    const char* executable;
    const char* bundle;
  } cases[] = {
      {"/a/Install.app/Contents/MacOS/Install", "/a/Install.app"},
      {"/a/b/tool", "/a/b"},
      {"/a/Install/Contents/MacOS/Install", "/a/Install/Contents/MacOS"},
      {"/a/.app/Contents/MacOS/x", "/a/.app/Contents/MacOS"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::MainBundlePathFor(c.executable), c.bundle) << c.executable;
  const std::string self = platform::RunningExecutablePath();
  EXPECT_EQ(self.front(), '/');
  // Holds only while the path of the test binary contains platform_tests.
  EXPECT_NE(self.find("platform_tests"), std::string::npos);
}

}  // namespace
