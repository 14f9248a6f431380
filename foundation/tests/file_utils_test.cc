/*
 * Checks the folder lookup, path text, delete, copy, write and link rules of FileUtils by running
 * them on real files. The fixture sets up a private system root, a fake console user and a work
 * folder; a test plants files, links or owners there, calls one function, then looks at the disk
 * with stat, lstat or a plain read. Log text is compared word for word in several tests, so those
 * messages are part of what callers can expect. Cases about files of other owners need root, so
 * without it they are skipped or narrowed. The last test stands apart and shows that nested
 * SwitchToLoginUser objects leave the effective user alone.
 */
#include "foundation/file_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "foundation/switch_to_login_user.h"
#include "platform/fakes/mount_table_fake.h"
#include "platform/running_executable.h"
#include "testsupport/hostile_user.h"
#include "testsupport/log_capture.h"
#include "testsupport/sandbox.h"

namespace {

namespace fs = std::filesystem;
using QUILUtils::FileUtils;
using testing_log::LogCapture;

// The two ids differ so that a swap of user and group shows up. They also appear as plain digits
// in the log text that the folder creation test expects.
constexpr uid_t kUserId = 12345;
constexpr gid_t kGroupId = 12346;

// A file that cannot be opened gives an empty string, just like an empty file, so a comparison
// with "" would not prove that the file exists.
std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Truncates an existing file and follows links. The temporary stream is closed at the end of the
// statement, so the bytes can be read by the next line. A failed open is silent, so a wrong path
// shows up only in later checks.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A private system root and a fake console user whose home lies in the test's own folder.
class FileUtilsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. Without the check an empty sandbox
  // folder would turn work_ into "/work" on the real system.
  void SetUp() override {
    ASSERT_FALSE(sandbox_.folder().empty());
    base_ = sandbox_.folder();
    root_ = sandbox_.root();
    home_ = sandbox_.home();
    work_ = base_ + "/work";
    fs::create_directories(work_);
  }
  // Runs after a failed assertion too, so the executable path set by one test does not carry over
  // into the next.
  void TearDown() override { platform::SetRunningExecutablePathForTesting(""); }

  // The home lies two levels down so that base_ + "/home" is a real ancestor of it; the special
  // path and delete tests rely on that.
  testsupport::Sandbox sandbox_{testsupport::Sandbox::Options()
                                     .User("alice-test-user")
                                     .Ids(kUserId, kGroupId)
                                     .RootFolder("root")
                                     .HomeFolder("home/alice")};
  std::string base_, root_, home_, work_;
};

TEST_F(FileUtilsTest, WellKnownFoldersFollowThePlatformTable) {
  const std::string app = root_ + "/opt", support = root_ + "/var/lib", users = root_ + "/home";
  const std::string userSupport = home_ + "/.local/share";
  // The comparison is exact, trailing slash included. Launch agents, the MAM utility and the
  // Lumera utility end in a slash and the other kinds do not, so code that joins names to these
  // paths has to cope with both forms.
  struct Case {
    FileUtils::PathType kind;
    std::string path;
  } cases[] = {
      {FileUtils::PATH_APPLICATIONS, app},
      {FileUtils::PATH_COMMON_APP_SUPPORT, support},
      {FileUtils::PATH_COMMON_APP_SUPPORT_2, support},
      {FileUtils::PATH_USER_HOME, home_},
      {FileUtils::PATH_CONSOLE_USER_HOME, home_},
      {FileUtils::PATH_USER_DOCUMENTS, home_ + "/Documents"},
      {FileUtils::PATH_USER_APP_SUPPORT, userSupport},
      {FileUtils::PATH_USERS_SHARED, users + "/Shared"},
      {FileUtils::PATH_UTILITIES, app + "/Utilities"},
      {FileUtils::PATH_LAUNCH_AGENTS, root_ + "/etc/xdg/autostart/"},
      {FileUtils::PATH_TEMP, root_ + "/tmp"},
      {FileUtils::PATH_MAKER_COMMON, support + "/Morva"},
      {FileUtils::PATH_MAKER_COMMON_3, support + "/Morva"},
      {FileUtils::PATH_USER_MAKER, userSupport + "/Morva"},
      {FileUtils::PATH_SHARED_MAKER, users + "/Shared/Morva"},
      {FileUtils::PATH_MAKER_QUIL, support + "/Morva/QUIL"},
      {FileUtils::PATH_USER_MAKER_QUIL, userSupport + "/Morva/QUIL"},
      {FileUtils::PATH_SHARED_MAKER_QUIL, users + "/Shared/Morva/QUIL"},
      {FileUtils::PATH_MAM_UTILITY, app + "/Utilities/Morva Application Manager/"},
      {FileUtils::PATH_MAKER_QZAPP, support + "/Morva/QUIL/QZApp"},
      {FileUtils::PATH_USER_MAKER_QZAPP, userSupport + "/Morva/QUIL/QZApp"},
      {FileUtils::PATH_MAM_REFS, support + "/Morva/MorvaApplicationManager/MAMRefs"},
      {FileUtils::PATH_MDC_REFS_2, support + "/Morva/MDCRefs"},
      {FileUtils::PATH_DESKTOP_COMMON, support + "/Morva/Morva Desktop Common"},
      {FileUtils::PATH_LUMERA_UTILITY_2, app + "/Utilities/Morva Lumera/"},
      {FileUtils::PATH_COMMON_PREFERENCES, support + "/Preferences"},
      {FileUtils::PATH_USER_PREFERENCES, userSupport + "/Preferences"},
      {FileUtils::PATH_USER_LOGS, home_ + "/.local/state"},
      {FileUtils::PATH_COMMON_LIBRARY, support},
      {FileUtils::PATH_USER_LIBRARY, userSupport},
      {FileUtils::PATH_USER_DESKTOP, home_ + "/Desktop"},
      {FileUtils::PATH_USER_DOWNLOADS, home_ + "/Downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The old text has to be replaced in full; a lookup that appended to the string would fail the
    // comparison.
    std::string out = "stale";
    EXPECT_TRUE(FileUtils::GetDirectoryPath(c.kind, out)) << c.kind;
    EXPECT_EQ(out, c.path) << c.kind;
  }
}

// On failure the output string stays as it was, so a caller may put a default there before the
// call. The numbers are cast because these kinds are expected to be refused, and -1 stands below
// the range used here.
TEST_F(FileUtilsTest, ReservedAndUnknownKindsResolveToNothing) {
  for (int kind : {1, 4, 5, 6, 7, 8, 12, 15, 46, -1}) {
    std::string out = "untouched";
    EXPECT_FALSE(FileUtils::GetDirectoryPath(static_cast<FileUtils::PathType>(kind), out)) << kind;
    EXPECT_EQ(out, "untouched");
  }
}

// Asking for the logs path also creates it. Both levels are checked, since a .local folder left to
// another owner would shut the user out of the state folder even if that one had the right owner.
TEST_F(FileUtilsTest, UserFoldersAreCreatedForTheConsoleUser) {
  std::string out;
  ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::PATH_USER_LOGS, out));
  for (const std::string& dir : {home_ + "/.local", home_ + "/.local/state"}) {
    struct stat status{};
    ASSERT_EQ(stat(dir.c_str(), &status), 0) << dir;
    EXPECT_EQ(status.st_uid, kUserId) << dir;
    EXPECT_EQ(status.st_gid, kGroupId) << dir;
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so an unexpected
    // extra bit fails the check as well.
    EXPECT_EQ(status.st_mode & 07777, 0700u) << dir;
  }
  ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::PATH_USER_APP_SUPPORT, out));
  struct stat status{};
  ASSERT_EQ(stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kUserId);
}

// An existing folder is accepted as it is: the lookup succeeds and does not change the owner.
TEST_F(FileUtilsTest, RootOwnedLogsFolderIsNotTakenOverWithRootsRights) {
  fs::create_directories(home_ + "/.local/state");  // left root-owned by an earlier run
  std::string out;
  ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::PATH_USER_LOGS, out));
  struct stat status{};
  ASSERT_EQ(stat(out.c_str(), &status), 0);
  // Only as root does create_directories above make a root-owned folder; for another user the
  // owner would be that user and the check would mean nothing.
  if (geteuid() == 0) {
    EXPECT_EQ(status.st_uid, 0u) << "root's rights are not used in the user's folders";
  }
}

// A regular file at .local makes it impossible to create .local/state. The lookup must report that
// and must not hand out a path that cannot be used.
TEST_F(FileUtilsTest, LogsFolderFailsWhenItCannotBeCreated) {
  Write(home_ + "/.local", "a file where the folder belongs");
  std::string out = "untouched";
  EXPECT_FALSE(FileUtils::GetDirectoryPath(FileUtils::PATH_USER_LOGS, out));
  EXPECT_EQ(out, "untouched");
}

TEST_F(FileUtilsTest, LinkedFolderInTheHomeIsNotFollowedWhenCreating) {
  fs::create_directories(work_ + "/elsewhere");
  fs::create_symlink(work_ + "/elsewhere", home_ + "/.local");
  std::string out;
  EXPECT_FALSE(FileUtils::GetDirectoryPath(FileUtils::PATH_USER_LOGS, out));
  // The return value alone is not enough: the folder could have been made through the link before
  // the call failed.
  EXPECT_FALSE(fs::exists(work_ + "/elsewhere/state"));
}

// User folders come from user-dirs.dirs when it names a usable one. $HOME becomes the user's home
// and an absolute path is taken as written, even outside the home. The download entry "$HOME/" is
// the home itself; it is not accepted, and the default home_ + "/Downloads" is used.
TEST_F(FileUtilsTest, XdgUserFoldersAreHonoured) {
  fs::create_directories(home_ + "/.config");
  fs::create_directories(work_ + "/docs");
  Write(home_ + "/.config/user-dirs.dirs",
        "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"" + work_ +
            "/docs\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  struct Case {
    FileUtils::PathType kind;
    std::string path;
  } cases[] = {
      {FileUtils::PATH_USER_DESKTOP, home_ + "/Schreibtisch"},
      {FileUtils::PATH_USER_DOCUMENTS, work_ + "/docs"},
      {FileUtils::PATH_USER_DOWNLOADS, home_ + "/Downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out;
    EXPECT_TRUE(FileUtils::GetDirectoryPath(c.kind, out));
    EXPECT_EQ(out, c.path);
    // The test makes only the docs folder itself, so for the Schreibtisch entry this shows that
    // the lookup creates the folder it returns.
    EXPECT_TRUE(fs::is_directory(out));
  }
}

// The application is the bundle when the folder above Contents/MacOS ends in .app, otherwise the
// executable itself. The third case has the bundle layout without the .app name, so it counts as a
// bare executable. The application folder is the parent of that result: /x/Install.app gives /x.
TEST_F(FileUtilsTest, ApplicationPathIsTheBundleOrTheBareExecutable) {
  struct Case {
    std::string executable, application, folder;
  } cases[] = {
      {"/x/Install.app/Contents/MacOS/Install", "/x/Install.app", "/x"},
      {"/x/bin/tool", "/x/bin/tool", "/x/bin"},
      {"/x/Other/Contents/MacOS/Install", "/x/Other/Contents/MacOS/Install", "/x/Other/Contents/MacOS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    platform::SetRunningExecutablePathForTesting(c.executable);
    std::string out;
    ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::PATH_APPLICATION, out));
    EXPECT_EQ(out, c.application);
    ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::PATH_APPLICATION_FOLDER, out));
    EXPECT_EQ(out, c.folder);
  }
}

TEST(FileUtilsPathTest, PathTextOperations) {
  // Slashes at the joint collapse into one: "/a/" and "//b" give "/a/b". A part made only of a
  // slash adds a trailing slash, "/a" to "/a/". An empty base or part is refused and the base
  // keeps its value.
  struct Append {
    std::string base, part;
    bool ok;
    std::string out;
  } appends[] = {
      {"/a/", "//b", true, "/a/b"}, {"/a", "/", true, "/a/"}, {"", "b", false, ""}, {"/a", "", false, "/a"},
      {"a", "b/c", true, "a/b/c"},
  };
  // Taken by copy because AppendPath changes its first argument in place. The same goes for
  // GetParentDirectory in the loop below.
  for (Append c : appends) {
    EXPECT_EQ(FileUtils::AppendPath(c.base, c.part), c.ok);
    EXPECT_EQ(c.base, c.out);
  }
  // A trailing slash does not count as a level, so "/a/b/" gives "/a". The root is its own parent
  // and the call still returns true, so a loop that climbs with this function must stop when the
  // path no longer changes, not wait for false.
  struct Parent {
    std::string path;
    bool ok;
    std::string out;
  } parents[] = {{"/a/b", true, "/a"}, {"a", true, "."}, {"/", true, "/"}, {"/a/b/", true, "/a"}, {"", false, ""}};
  for (Parent c : parents) {
    EXPECT_EQ(FileUtils::GetParentDirectory(c.path), c.ok);
    EXPECT_EQ(c.path, c.out);
  }
  // The dot is looked for in the whole text, folder parts included, and everything from it on is
  // replaced: "a.b/c" becomes "a.txt". Without a dot the extension is appended.
  EXPECT_EQ(FileUtils::RenameExtension("a.b/c", ".txt"), "a.txt");
  EXPECT_EQ(FileUtils::RenameExtension("abc", ".txt"), "abc.txt");
  EXPECT_EQ(FileUtils::RenameExtension("/x/file.mamdownload", ".mamd"), "/x/file.mamd");
  std::string name = "kept";
  // A path without a slash returns true but leaves the output alone, so a caller must set the name
  // beforehand or it will read an old value.
  EXPECT_TRUE(FileUtils::GetFileNameFromPath("noslash", name));
  EXPECT_EQ(name, "kept");
  EXPECT_TRUE(FileUtils::GetFileNameFromPath("/a/b.txt", name));
  EXPECT_EQ(name, "b.txt");
  // Unlike the calls above, this one looks at the disk. It climbs until something exists, and a
  // relative path whose parts are all missing ends at ".".
  EXPECT_EQ(FileUtils::GetExistentParentDirectory(""), ".");
  EXPECT_EQ(FileUtils::GetExistentParentDirectory("/"), "/");
  EXPECT_EQ(FileUtils::GetExistentParentDirectory("relative-missing/x/y"), ".");
}

TEST_F(FileUtilsTest, ExistentParentAndExistence) {
  EXPECT_EQ(FileUtils::GetExistentParentDirectory(work_ + "/a/b/c"), work_);
  // A path that exists is returned itself, not its parent.
  EXPECT_EQ(FileUtils::GetExistentParentDirectory(work_), work_);
  bool isDirectory = false;
  EXPECT_TRUE(FileUtils::PathExists(work_, isDirectory));
  EXPECT_TRUE(isDirectory);
  Write(work_ + "/f", "x");
  EXPECT_TRUE(FileUtils::PathExists(work_ + "/f", isDirectory));
  EXPECT_FALSE(isDirectory);
  // Existence is judged by the target of a link, so a dangling link counts as missing although its
  // own entry is there.
  fs::create_symlink(work_ + "/missing", work_ + "/dangling");
  EXPECT_FALSE(FileUtils::PathExists(work_ + "/dangling"));
  unsigned long long size = 7;
  EXPECT_TRUE(FileUtils::GetFileSize(work_ + "/f", size));
  EXPECT_EQ(size, 1u);
  EXPECT_FALSE(FileUtils::GetFileSize(work_ + "/nothing", size));
  // A failed size query sets the output to zero; here it drops from the 1 of the call before.
  // GetDirectoryPath, in contrast, leaves its output alone on failure.
  EXPECT_EQ(size, 0u);
}

// A path is special if it is one of the fixed system names, a well-known folder under the private
// root, the home, or an ancestor of such a folder. Folders below a special one are ordinary:
// /usr/local is special and /usr/local/bin is not. Links, dots and trailing slashes are resolved
// before the comparison, and a path that does not exist, like work_ + "/not-there", is not
// special.
TEST_F(FileUtilsTest, SpecialPathGuard) {
  // Has to exist so that root_ + "/opt/Morva/.." can be resolved on disk to root_ + "/opt".
  fs::create_directories(root_ + "/opt/Morva");
  fs::create_symlink("/usr", work_ + "/link-to-usr");
  fs::create_symlink(home_, work_ + "/link-to-home");
  fs::create_directories(work_ + "/plain");
  struct Case {
    std::string path;
    bool special;
  } cases[] = {
      {"/", true},
      {"/usr/local", true},
      {"/usr/local/", true},
      {"/usr/local/../local", true},
      {"/Applications", true},
      {"/Applications/", true},
      {"/Library/Application Support", true},
      {"/etc", true},
      {"/home", true},
      {"/tmp", true},
      {"/media", true},
      {"/var/lib", true},
      {"/usr/local/bin", false},
      {root_ + "/opt", true},
      {root_ + "/opt/", true},
      {root_ + "/opt/Morva/..", true},
      {root_ + "/opt/Morva", false},
      {root_ + "/etc", true},        // ancestor of the autostart folder
      {root_, true},                 // ancestor of every rooted folder
      {home_, true},
      {home_ + "/", true},
      {base_ + "/home", true},       // ancestor of the home
      {home_ + "/Documents", false},
      {work_ + "/link-to-usr", true},
      {work_ + "/link-to-home", true},
      {work_ + "/plain", false},
      {work_ + "/not-there", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FileUtils::IsOSSpecialPath(c.path), c.special) << c.path;
}

TEST_F(FileUtilsTest, VolumeRootsAreExactMountPoints) {
  fs::create_directories(work_ + "/vol/inside");
  fs::create_symlink(work_ + "/vol", work_ + "/vol-link");
  // The table is not passed to any call; it takes effect by being alive, so it must stay in scope
  // until the last check.
  platform::FakeMountTable table;
  table.Add("/", "ext4");
  table.Add(work_ + "/vol", "vfat");
  EXPECT_TRUE(FileUtils::IsVolumeRoot("/"));
  EXPECT_TRUE(FileUtils::IsVolumeRoot(work_ + "/vol"));
  EXPECT_FALSE(FileUtils::IsVolumeRoot(work_ + "/vol/"));  // the exact string only
  EXPECT_FALSE(FileUtils::IsVolumeRoot(work_ + "/vol/inside"));
  EXPECT_FALSE(FileUtils::IsVolumeRoot(""));
  // The guard resolves the other forms first.
  for (const std::string& path : {work_ + "/vol", work_ + "/vol/", work_ + "/vol/inside/..", work_ + "/vol-link"}) {
    EXPECT_TRUE(FileUtils::IsOSSpecialPath(path)) << path;
  }
  EXPECT_FALSE(FileUtils::IsOSSpecialPath(work_ + "/vol/inside"));
  // Starts as true so that the false below must come from the call. The path lies under both "/"
  // (ext4) and work_ + "/vol" (vfat), and the nearer mount decides.
  bool sensitive = true;
  ASSERT_TRUE(FileUtils::isDriveCaseSensitive(work_ + "/vol/inside", sensitive));
  EXPECT_FALSE(sensitive);
  // The product expects names that differ by case to be different files, so a vfat volume must
  // show up as a mismatch. CaseSensitivityOfTheVolume holds the matching case.
  EXPECT_NE(sensitive, FileUtils::ProductExpectsCaseSensitiveNames());
}

// The end of each message names the rule that matched. "/" is also an ancestor of the other
// special folders, yet it is reported as a volume root.
TEST_F(FileUtilsTest, SpecialPathMessages) {
  LogCapture log;
  EXPECT_TRUE(FileUtils::IsOSSpecialPath("/"));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_WARN, "Path / is a special path: Volume Root"));
  EXPECT_TRUE(FileUtils::IsOSSpecialPath("/usr/local"));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_WARN, "Path /usr/local is a special path: System path"));
  EXPECT_TRUE(FileUtils::IsOSSpecialPath(home_));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_WARN, "Path " + home_ + " is a special path: User home folder"));
  EXPECT_EQ(log.lines().back().className, "FileUtils");
}

TEST_F(FileUtilsTest, DeleteDirectory) {
  LogCapture log;
  fs::create_directories(work_ + "/full/sub");
  Write(work_ + "/full/sub/f", "x");
  // The second argument allows recursion, as the "Recursive: 1" in the log below shows. Without it
  // a folder with content is refused and the content stays.
  EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(work_ + "/full", false, false, nullptr, true, true));
  EXPECT_TRUE(fs::exists(work_ + "/full/sub/f"));
  EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(work_ + "/full", true, false, nullptr, true, true));
  EXPECT_FALSE(fs::exists(work_ + "/full"));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_INFO, "Successfully deleted directory from path: " + work_ +
                                                    "/full. Recursive: 1"));
  fs::create_directories(work_ + "/empty");
  EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(work_ + "/empty", false, false, nullptr, false, true));
  EXPECT_FALSE(fs::exists(work_ + "/empty"));
  EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath("", true, false, nullptr, false, false));
  // A missing folder is a failure here, whereas DeleteFileAtPath reports success for a missing
  // file.
  EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(work_ + "/never-there", true, false, nullptr, false, true));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_WARN, "Failed to remove file. Error: No such file or directory"));
  // A link is removed itself, never the folder it points to.
  fs::create_directories(work_ + "/pointed/content");
  fs::create_symlink(work_ + "/pointed", work_ + "/link");
  EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(work_ + "/link", true, false, nullptr, false, true));
  EXPECT_FALSE(fs::is_symlink(work_ + "/link"));
  EXPECT_TRUE(fs::exists(work_ + "/pointed/content"));
}

// The guard runs before anything is removed, so the keep folders must survive in full. The message
// repeats the path as the caller gave it, trailing slash included, not its resolved form.
TEST_F(FileUtilsTest, DeleteRefusesSpecialFoldersLinksAndAncestors) {
  LogCapture log;
  fs::create_directories(root_ + "/var/lib/keep");
  fs::create_directories(home_ + "/keep");
  // A link to a special folder is refused and stays in place, while the test above removes a link
  // to an ordinary folder.
  fs::create_symlink(root_ + "/var/lib", work_ + "/link");
  // root_ + "/var" and base_ + "/home" are refused because a recursive delete would take /var/lib
  // or the home along with them.
  const std::string refused[] = {"/Library", root_ + "/var/lib", root_ + "/var/lib/", root_ + "/var",
                                 work_ + "/link", home_, base_ + "/home"};
  for (const std::string& path : refused) {
    EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(path, true, false, nullptr, true, true)) << path;
    EXPECT_TRUE(log.Contains(quil::QUIL_LOG_WARN, "Directory to delete: " + path + " is a special path, skipping."))
        << path;
  }
  EXPECT_TRUE(fs::exists(root_ + "/var/lib/keep"));
  EXPECT_TRUE(fs::exists(home_ + "/keep"));
  EXPECT_TRUE(fs::is_symlink(work_ + "/link"));
}

TEST_F(FileUtilsTest, ListingByExtension) {
  // A folder whose name ends in the extension is listed like a file, and the recursive search
  // still goes into it, so both dir.xml and dir.xml/d.xml are expected.
  fs::create_directories(work_ + "/sub/dir.xml");
  // "/.xml" is written but never expected: a name that is only the extension does not match.
  for (const char* name : {"/a.xml", "/.xml", "/b.txt", "/sub/c.xml", "/sub/dir.xml/d.xml"}) Write(work_ + name, "");
  auto list = [&](const std::string& extension, bool recursive) {
    std::vector<std::string> paths;
    EXPECT_TRUE(FileUtils::GetFilePathsWithExtensionAtPath(work_, extension, paths, recursive));
    // Directory entries come in no fixed order, so the result is sorted before it is compared.
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  EXPECT_EQ(list("xml", false), std::vector<std::string>{work_ + "/a.xml"});
  EXPECT_EQ(list(".xml", false), list("xml", false));
  EXPECT_EQ(list("xml", true), (std::vector<std::string>{work_ + "/a.xml", work_ + "/sub/c.xml",
                                                         work_ + "/sub/dir.xml", work_ + "/sub/dir.xml/d.xml"}));
  // A missing folder is a success with nothing found, and entries already in the vector are kept.
  std::vector<std::string> paths = {"kept"};
  EXPECT_TRUE(FileUtils::GetFilePathsWithExtensionAtPath(work_ + "/missing", "xml", paths, true));
  EXPECT_EQ(paths, std::vector<std::string>{"kept"});
}

TEST_F(FileUtilsTest, WriteFileAtomically) {
  const std::string path = work_ + "/out.bin";
  // The length is given because the literal would otherwise end at the zero byte and leave only
  // "a". The content checks that zero bytes and line breaks are written unchanged.
  const std::string content("a\0b\nc", 5);
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(path, content));
  EXPECT_EQ(Read(path), content);
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(path, "second"));
  EXPECT_EQ(Read(path), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 1);  // no temporary left
  // Missing parent folders are not created here, unlike in CopyFileFromSourceToDestination.
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(work_ + "/missing/out", "x"));
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath("", "x"));
}

// A replaced file keeps its mode only when it is the writer's own (the writer being the user who can change the
// folder); anyone else's file at the name gives way to a fresh file of the writer's, and is never written into.
TEST_F(FileUtilsTest, WriteKeepsOwnerAndModeOnlyOfTheWritersOwnFile) {
  if (geteuid() != 0) GTEST_SKIP() << "files of other users need root";
  // umask can only be read by setting it, so it is set to zero and put back at once. With a mask
  // of 022 a fresh file gets 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  const mode_t fresh = 0666 & ~mask;
  const std::string userFolder = work_ + "/users", shared = work_ + "/shared";
  fs::create_directories(userFolder);
  ASSERT_EQ(chown(userFolder.c_str(), kUserId, kGroupId), 0);
  fs::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  auto plantAs = [](uid_t uid, gid_t gid, mode_t mode) {
    // Captures by value because the returned function runs after plantAs has ended. An ASSERT in
    // it ends only this function, not the test.
    return [=](const std::string& path) {
      Write(path, "old");
      ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
  };
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string&)> plant;
    uid_t owner;
    mode_t mode;
  };
  // The folder decides who the writer is. In the user's own folder the user writes, so the 0640
  // file is the writer's own and keeps its mode. The same file in root's folder is not root's own,
  // so it is replaced by a root file with the fresh mode.
  const Case cases[] = {
      {"root's own file", work_ + "/roots", plantAs(0, 0, 0640), 0, 0640},
      {"the user's file in the user's folder, written as the user", userFolder + "/hers",
       plantAs(kUserId, kGroupId, 0640), kUserId, 0640},
      {"the user's file in root's folder", work_ + "/hers", plantAs(kUserId, kGroupId, 0640), 0, fresh},
      {"a 0666 file planted in a sticky shared folder", shared + "/planted",
       [](const std::string& path) {
         ASSERT_EQ(testsupport::RunAsUser([&] {
                     // O_EXCL makes sure the file is new. fchmod follows because the umask cuts
                     // the mode given to open: under 022 the 0666 would become 0644.
                     const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                     return fd >= 0 && fchmod(fd, 0666) == 0 && write(fd, "old", 3) == 3 ? 0 : 1;
                   }),
                   0);
       },
       0, fresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(c.path);
    // This descriptor stays tied to the old file even when another file takes its name. If the
    // write went into the old file, the pread below would return "new" instead of "old"; both are
    // three bytes long, so the text has to be compared too.
    const int before = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(c.path, "new"));
    struct stat status{};
    // lstat does not follow links, so a link left at the name would be seen as such.
    ASSERT_EQ(lstat(c.path.c_str(), &status), 0);
    EXPECT_EQ(Read(c.path), "new");
    EXPECT_EQ(status.st_uid, c.owner);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    char old[8] = {};
    EXPECT_EQ(pread(before, old, sizeof old, 0), 3);
    EXPECT_STREQ(old, "old") << "the file that was there is never written into";
    close(before);
  }
}

TEST_F(FileUtilsTest, WriteNeverGoesThroughLinks) {
  fs::create_directories(work_ + "/real");
  fs::create_symlink(work_ + "/real", work_ + "/linked");
  // Planted by another user (a link of our own is one already when not root).
  if (geteuid() == 0) {
    // lchown changes the link itself; chown would follow it and change the owner of the folder
    // behind it.
    ASSERT_EQ(lchown((work_ + "/linked").c_str(), kUserId, kGroupId), 0);
  }
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(work_ + "/linked/f", "x"));
  EXPECT_FALSE(fs::exists(work_ + "/real/f"));
  // Following links is allowed only with the rights of the user who planted the link: not into root's folder,
  // into one of the user's own.
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(work_ + "/linked/f", "x", nullptr, true));
  EXPECT_FALSE(fs::exists(work_ + "/real/f"));
  if (geteuid() == 0) {
    // Now the link and the folder behind it belong to the same user, so that user's rights are
    // enough to write there.
    ASSERT_EQ(chown((work_ + "/real").c_str(), kUserId, kGroupId), 0);
  }
  EXPECT_TRUE(FileUtils::CreateFileWithContentAtPath(work_ + "/linked/f", "x", nullptr, true));
  EXPECT_EQ(Read(work_ + "/real/f"), "x");

  // A path that is itself a link is replaced by a regular file; the target stays as it was.
  Write(work_ + "/target", "target");
  for (bool skipLinkCheck : {false, true}) {
    // Each pass needs its own name, because the first one leaves a regular file where its link
    // was.
    const std::string link = work_ + "/link" + (skipLinkCheck ? "1" : "0");
    fs::create_symlink(work_ + "/target", link);
    ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(link, "new", nullptr, skipLinkCheck));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(Read(link), "new");
    EXPECT_EQ(Read(work_ + "/target"), "target");
  }
}

TEST_F(FileUtilsTest, LinkCheck) {
  fs::create_directories(work_ + "/real/deeper");
  fs::create_symlink(work_ + "/real", work_ + "/linked");
  // Planted by another user (a link of our own is one already when not root).
  if (geteuid() == 0) {
    ASSERT_EQ(lchown((work_ + "/linked").c_str(), kUserId, kGroupId), 0);
  }
  fs::create_symlink(work_ + "/real/deeper", work_ + "/file-link");
  // The codes are 0 for no objection, 1 when the last part is a link and 2 when a parent folder is
  // one. With checkParents off only the last part is looked at, so linked/deeper/f drops from 2 to
  // 0. file-link gives 1 although its target is a folder and the link is the test's own. Missing
  // parts and relative paths pass.
  struct Case {
    std::string path;
    bool checkParents;
    int code;
  } cases[] = {
      {work_ + "/real/deeper/f", true, 0},
      {work_ + "/linked/deeper/f", true, 2},
      {work_ + "/linked/deeper/f", false, 0},
      {work_ + "/file-link", true, 1},
      {work_ + "/missing/f", true, 0},
      {"relative/f", true, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FileUtils::CheckFileType(c.path, c.checkParents), c.code) << c.path;
}

// A home reached through a system link (/home -> var/home) passes; a link that anyone but root could have made or
// replaced does not.
TEST_F(FileUtilsTest, LinkCheckPassesOnlyLinksOfRootInRootsFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "making links and folders of root and of a user needs root";
  // The first row passes, and each other row changes one thing: the owner of the link, the owner
  // of its folder or the mode of the folder. Write access for the group is enough to refuse, and
  // the sticky bit does not make a folder open to everyone acceptable.
  struct Case {
    const char* name;
    uid_t linkOwner;
    uid_t folderOwner;
    mode_t folderMode;
    int code;
  } cases[] = {
      {"RootLinkInRootFolder", 0, 0, 0755, 0},
      {"UserLinkInRootFolder", kUserId, 0, 0755, 2},
      {"RootLinkInUserFolder", 0, kUserId, 0755, 2},
      {"RootLinkInGroupWritableFolder", 0, 0, 0775, 2},
      {"RootLinkInWorldWritableStickyFolder", 0, 0, 01777, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string system = work_ + "/" + c.name;
    fs::create_directories(system + "/var/home/alice");
    ASSERT_EQ(chmod(system.c_str(), c.folderMode), 0);
    ASSERT_EQ(chown(system.c_str(), c.folderOwner, 0), 0);
    // A relative target is resolved from the folder that holds the link, so this leads to var/home
    // in the same case folder.
    fs::create_symlink("var/home", system + "/home");
    ASSERT_EQ(lchown((system + "/home").c_str(), c.linkOwner, 0), 0);
    EXPECT_EQ(FileUtils::CheckFileType(system + "/home/alice/log.txt", true), c.code);
    // The link's folder is checked, not only the link: the same link one level down in a root folder passes.
  }
}

// New folders take owner and group from the nearest folder that already exists, here work_, and
// this holds for each level created, not just the last.
TEST_F(FileUtilsTest, CreateDirectoryInheritsOwnerOfExistingAncestor) {
  LogCapture log;
  ASSERT_EQ(chown(work_.c_str(), kUserId, kGroupId), 0);
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPathEx(work_ + "/a/b", nullptr, true));
  for (const std::string& dir : {work_ + "/a", work_ + "/a/b"}) {
    struct stat status{};
    ASSERT_EQ(stat(dir.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kUserId);
    EXPECT_EQ(status.st_gid, kGroupId);
    // The mode is exact: mkdir alone would give 0755 under a mask of 022.
    EXPECT_EQ(status.st_mode & 07777, 0775u);
  }
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_INFO, " shouldSetPermission is true, parent folder found  =  " + work_ + " "));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_INFO, "shouldSetPermission is true,owner =12345,group =12346"));
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPath(work_ + "/a/b", true));  // exists already

  Write(work_ + "/file", "x");
  // A regular file in the place of a parent folder cannot be created through, so the call fails
  // and logs the full path asked for.
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPath(work_ + "/file/sub", false));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_ERROR, "Failed to create directory at path ex " + work_ + "/file/sub "));
}

// This form takes a folder kind, resolves it as GetDirectoryPath does, creates the folder and
// returns its path. A kind that the lookup refuses, such as 12, makes it fail. The mode here is
// 0755, not the 0700 of the logs folder.
TEST_F(FileUtilsTest, CreateWellKnownFolder) {
  std::string out;
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(FileUtils::PATH_USER_MAKER, out, true));
  EXPECT_EQ(out, home_ + "/.local/share/Morva");
  struct stat status{};
  ASSERT_EQ(stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kUserId);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(FileUtils::PATH_MAKER_QUIL, out, false));
  EXPECT_TRUE(fs::is_directory(root_ + "/var/lib/Morva/QUIL"));
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPath(static_cast<FileUtils::PathType>(12), out, false));
}

TEST_F(FileUtilsTest, ReadTextInAnyEncoding) {
  // The result is UTF-8 whatever the input. Valid UTF-8 passes unchanged, and bytes that are not
  // valid are read as Latin-1, so E9 becomes C3 A9. The mark FF FE selects little-endian UTF-16
  // and is dropped. Its literal is split because the "a" would otherwise be read as part of the
  // hex escape, and its length is given because of the zero bytes.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"latin \xE9", "latin \xC3\xA9"},
      {std::string("\xFF\xFE" "a\0\xE9\0", 6), "a\xC3\xA9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(work_ + "/t", c.bytes);
    std::string content = "stale";
    ASSERT_TRUE(FileUtils::LoadContentOfFileAtPath(work_ + "/t", content));
    EXPECT_EQ(content, c.text);
  }
  // A missing file and a folder both fail without touching the output, whereas an empty file
  // succeeds and clears it.
  std::string content = "untouched";
  EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(work_ + "/missing", content));
  EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(work_, content));
  EXPECT_EQ(content, "untouched");
}

TEST_F(FileUtilsTest, CopyOneItem) {
  LogCapture log;
  Write(work_ + "/src", "one");
  // Neither new nor new/dir exists yet; the copy creates the missing parents.
  ASSERT_TRUE(FileUtils::CopyFileFromSourceToDestination(work_ + "/src", work_ + "/new/dir/dst", false));
  EXPECT_EQ(Read(work_ + "/new/dir/dst"), "one");
  EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(work_ + "/src", work_ + "/new/dir/dst", false));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_ERROR, "Error Failed to copy src file '" + work_ + "/src' to dst file '" +
                                                     work_ + "/new/dir/dst'."));
  // The source gets new text so that an overwrite which did nothing would be noticed.
  Write(work_ + "/src", "two");
  ASSERT_TRUE(FileUtils::CopyFileFromSourceToDestination(work_ + "/src", work_ + "/new/dir/dst", true));
  EXPECT_EQ(Read(work_ + "/new/dir/dst"), "two");
  fs::create_directories(work_ + "/folder-dst");
  Write(work_ + "/folder-dst/inside", "x");
  // Overwriting replaces a file but does not clear out a folder with content, so the copy stops at
  // the delete step.
  EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(work_ + "/src", work_ + "/folder-dst", true));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_ERROR, "Unable to delete destination file '" + work_ + "/folder-dst'."));
  fs::create_directories(work_ + "/tree/sub");
  Write(work_ + "/tree/sub/f", "f");
  ASSERT_TRUE(FileUtils::CopyFileFromSourceToDestination(work_ + "/tree", work_ + "/tree-copy", false));
  EXPECT_EQ(Read(work_ + "/tree-copy/sub/f"), "f");
}

TEST_F(FileUtilsTest, FolderCopyKeepsModesLinksTimesAndAttributes) {
  const std::string src = work_ + "/src", dst = work_ + "/dst";
  fs::create_directories(src + "/sub");
  Write(src + "/sub/tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod((src + "/sub/tool").c_str(), 0751), 0);
  fs::create_symlink("sub/tool", src + "/link");
  ASSERT_EQ(setxattr((src + "/sub/tool").c_str(), "user.kept", "v", 1, 0), 0);
  // This attribute must not reach the copy, while user.kept must. The two together show that
  // attributes are filtered, not dropped altogether.
  ASSERT_EQ(setxattr((src + "/sub/tool").c_str(), "user.com.apple.quarantine", "q", 1, 0), 0);
  // A time far in the past, so a copy stamped with the current time cannot pass by chance.
  const timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (src + "/sub/tool").c_str(), times, 0), 0);
  fs::create_directories(dst);
  Write(dst + "/existing", "stays");

  ASSERT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(src, dst));
  struct stat status{};
  ASSERT_EQ(stat((dst + "/sub/tool").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0751u);
  EXPECT_EQ(status.st_mtim.tv_sec, 1000000);
  // The link is copied as a link with its text unchanged, so inside dst it points to the copied
  // tool.
  EXPECT_EQ(fs::read_symlink(dst + "/link"), "sub/tool");
  EXPECT_EQ(Read(dst + "/existing"), "stays");
  char value[8] = {};
  EXPECT_EQ(getxattr((dst + "/sub/tool").c_str(), "user.kept", value, sizeof(value)), 1);
  EXPECT_LT(getxattr((dst + "/sub/tool").c_str(), "user.com.apple.quarantine", value, sizeof(value)), 0);
  // Copying again merges over the first copy.
  EXPECT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(src, dst));
  EXPECT_FALSE(FileUtils::utilCopySrcFolderToDstFolder(work_ + "/missing", dst));
  // A destination inside the source is refused, since the copy would otherwise run into its own
  // output.
  EXPECT_FALSE(FileUtils::utilCopySrcFolderToDstFolder(src, src + "/sub/inside"));
}

TEST_F(FileUtilsTest, RenameAndDeleteFile) {
  LogCapture log;
  Write(work_ + "/a", "a");
  EXPECT_TRUE(FileUtils::RenamePathToPath(work_ + "/a", work_ + "/b"));
  EXPECT_FALSE(FileUtils::RenamePathToPath(work_ + "/a", work_ + "/c"));
  // Counted before the deletes below add anything: the successful rename logs nothing and the
  // failed one logs a single line. Its code 2 is ENOENT, because "/a" has already been moved.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, quil::QUIL_LOG_ERROR);
  EXPECT_EQ(log.lines()[0].text, "Failed to rename Error code (2:" + std::string(std::strerror(2)) +
                                     ") the directory from " + work_ + "/a to " + work_ + "/c.");
  EXPECT_TRUE(FileUtils::DeleteFileAtPath(work_ + "/b"));
  EXPECT_FALSE(fs::exists(work_ + "/b"));
  // A file that is already gone counts as deleted, so the call can be repeated. A folder with
  // content is refused below.
  EXPECT_TRUE(FileUtils::DeleteFileAtPath(work_ + "/never"));
  fs::create_directories(work_ + "/full/x");
  EXPECT_FALSE(FileUtils::DeleteFileAtPath(work_ + "/full"));
}

TEST_F(FileUtilsTest, CaseSensitivityOfTheVolume) {
  bool sensitive = false;
  ASSERT_TRUE(FileUtils::isDriveCaseSensitive(work_, sensitive));
  EXPECT_TRUE(sensitive);  // the test folder lies on a Linux file system
  EXPECT_EQ(sensitive, FileUtils::ProductExpectsCaseSensitiveNames());
  EXPECT_FALSE(FileUtils::isDriveCaseSensitive(work_ + "/missing", sensitive));
}

// Two objects on one thread take the same lock twice; a lock that is not recursive would hang
// here. The user id is compared once while both are alive and once after both destructors have
// run, so a change on the way out would be seen too.
TEST(SwitchToLoginUserTest, NeverSwitchesAndNests) {
  const uid_t before = geteuid();
  {
    QUILUtils::SwitchToLoginUser outer;
    QUILUtils::SwitchToLoginUser inner;  // the lock is recursive
    EXPECT_EQ(outer.savedUid(), QUILUtils::SwitchToLoginUser::kNoSwitch);
    EXPECT_EQ(geteuid(), before);
  }
  EXPECT_EQ(geteuid(), before);
}

}  // namespace
