/*
 * Runs the clean-up steps inside the test process: the wait for the parent, the detach of the
 * installer's volume, and the deletion of the disk image and of the temporary copy's own folder.
 * Each run gets a fresh ApplicationContext fed with a command line, since RunCleanup itself is
 * passed only the parent watch and timings. Files live in a sandbox, the running program's path is
 * set by hand, and a fake launcher records the detach instead of starting a tool. Outcomes are
 * read from the recorded launches, the file system and the log. The last test needs root and mixes
 * files of two owners.
 */
#include "installer/cleanup_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/file_utils.h"
#include "installer/application_context.h"
#include "installer/installer_services.h"
#include "installer/tests/entry_test_support.h"
#include "platform/disk_image_tool.h"
#include "platform/fakes/process_launcher_fake.h"
#include "platform/process_watch.h"
#include "platform/running_executable.h"
#include "testsupport/hostile_user.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;

// Order matters for the helpers: RunFrom places the bundle and names it as the running program,
// Start builds a new context for one command line, and then the clean-up function is called. Start
// may be repeated within a test to try another command line.
class CleanupRunTest : public ::testing::Test {
 protected:
  // The tool's fixed arguments come before the command in each request, which is why the detach
  // below is expected to begin with "-root" and the sandbox's root.
  CleanupRunTest() {
    platform::SetDiskImageToolForTesting(platform::DiskImageTool{"/tool/diskimage", {"-root", sandbox_.root()}});
  }
  // The body runs before the members are destroyed, so the context goes while services_ and
  // sandbox_ still exist. The path and tool settings are not part of the fixture and would
  // otherwise reach the next test.
  ~CleanupRunTest() override {
    ApplicationContext::shutdown();
    ApplicationContext::resetForTesting();
    platform::SetRunningExecutablePathForTesting("");
    platform::SetDiskImageToolForTesting(std::nullopt);
  }

  // The installer's bundle at <folder>/Install.app, running.
  void RunFrom(const std::string& folder) {
    testsupport::WriteFile(folder + "/Install.app/Contents/MacOS/Install", "installer");
    platform::SetRunningExecutablePathForTesting(folder + "/Install.app/Contents/MacOS/Install");
  }
  // The options are taken by value because the program name is put in front and argv points into
  // the strings' own writable buffers. Those pointers end with this call.
  ApplicationContext& Start(std::vector<std::string> options) {
    ApplicationContext::shutdown();
    ApplicationContext::resetForTesting();
    options.insert(options.begin(), "Install");
    std::vector<char*> argv;
    for (std::string& option : options) argv.push_back(option.data());
    ApplicationContext* context = ApplicationContext::getInstance();
    // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, which a function
    // returning a reference cannot do.
    EXPECT_NE(context, nullptr);
    context->preInitialize(static_cast<int>(argv.size()), argv.data());
    return *context;
  }
  // A missing log file reads as empty text, so a check that something was not logged also works
  // before anything was written.
  std::string Log() const {
    const std::string log = sandbox_.logFolder() + "/ZEPH.log";
    return fs::exists(log) ? testsupport::ReadFile(log) : "";
  }
  std::string Temp() const { return sandbox_.Path("/tmp"); }

  // Declared before services_, so it is made first and destroyed last.
  testsupport::Sandbox sandbox_;
  InstallerServices services_;
};

TEST_F(CleanupRunTest, TheParentAndTheVolumeDecideTheWaitAndTheDetach) {
  // A parent that has ended (and been reaped) counts as gone.
  const pid_t gone = fork();
  // _exit leaves without running the exit handlers or flushing the output buffers that the child
  // inherited from the test process.
  if (gone == 0) _exit(0);
  // Until it is waited for, an ended child stays a zombie that still holds its process id, and a
  // look at that id would find a process.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  struct Case {
    const char* name;
    std::string parentPid;
    std::string volume;
    std::string detached;  // "" : no detach started
  };
  // Only the id -1 or an empty volume suppresses the detach; 0, -5 and "abc" merely skip the wait.
  // The volume reaches the tool with exactly one closing slash: "/media/Inst" and "/media/Inst/"
  // both become "/media/Inst/".
  const Case cases[] = {
      {"parent gone", std::to_string(gone), "/media/Inst", "/media/Inst/"},
      {"volume given with its slash", std::to_string(gone), "/media/Inst/", "/media/Inst/"},
      {"no process", "-1", "/media/Inst", ""},
      {"no volume", std::to_string(gone), "", ""},
      {"process id 0 (a process group) is not waited for", "0", "/media/Inst", "/media/Inst/"},
      {"another negative id is not waited for", "-5", "/media/Inst", "/media/Inst/"},
      {"not a number is not waited for", "abc", "/media/Inst", "/media/Inst/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run deletes this folder, so each case needs a new one. A GUID name directly in the
    // temporary folder and owner-only rights are what make it count as a temporary copy.
    const std::string folder = Temp() + "/" + entrytest::GuidName();
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    RunFrom(folder);
    Start({"--parentPID=" + c.parentPid, "--volumeName=" + c.volume});
    // Made inside the loop so that its requests are those of this case alone.
    platform::FakeProcessLauncher launcher;
    // The id reaches the clean-up both as an option and as this watch, so both are made from the
    // same text.
    const platform::ProcessWatch parent(StringUtils::NativeStringToInt(c.parentPid));
    CleanupTimings timings;
    timings.parentPollInterval = std::chrono::milliseconds(1);
    RunCleanup(parent, timings);
    if (c.detached.empty()) {
      EXPECT_TRUE(launcher.requests.empty());
    } else {
      // Fatal on purpose: the lines below index the first request.
      ASSERT_EQ(launcher.requests.size(), 1u);
      const platform::LaunchRequest& request = launcher.requests[0];
      EXPECT_EQ(request.path, "/tool/diskimage");
      EXPECT_EQ(request.arguments, (std::vector<std::string>{"-root", sandbox_.root(), "detach", c.detached, "-quiet"}));
      EXPECT_TRUE(request.detached);
    }
    // The deletions run either way: the copy's own folder is gone.
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST_F(CleanupRunTest, TheDiskImageIsDeletedOnlyWhenGiven) {
  const std::string folder = Temp() + "/" + entrytest::GuidName();
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  RunFrom(folder);
  const std::string image = sandbox_.Path("/home/tester/Downloads/Installer.dmg");
  testsupport::WriteFile(image, "image");
  platform::FakeProcessLauncher launcher;
  // With -1 there is neither a wait nor a detach, which leaves only the deletions to look at.
  const platform::ProcessWatch none(-1);

  // The run without an image path comes first, while the log cannot yet hold the line of a run
  // that had one. It also removes the copy's own folder, so the later runs delete the image with
  // the bundle already gone.
  Start({"--parentPID=-1", "--volumeName=/media/Inst"});
  RunCleanup(none);
  EXPECT_TRUE(fs::exists(image));
  EXPECT_EQ(Log().find("Invoking auto delete of installer dmg file"), std::string::npos);

  struct Case {
    const char* name;
    std::string path;
    const char* logged;
  };
  const Case cases[] = {
      {"the image", image, "Successfully deleted installer dmg file"},
      {"a path that leads nowhere", sandbox_.Path("/nowhere.dmg"), "Invalid installer dmg location : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({"--parentPID=-1", "--volumeName=/media/Inst", "--deleteDmgPath=" + c.path});
    RunCleanup(none);
    // For the path that leads nowhere this holds from the start; there the log line is what shows
    // the outcome.
    EXPECT_FALSE(fs::exists(c.path));
    EXPECT_TRUE(entrytest::LogHas(Log(), "Main", c.logged)) << c.logged;
  }
}

TEST_F(CleanupRunTest, OnlyATemporaryCopysPrivateFolderIsDeleted) {
  const std::string guid = entrytest::GuidName();
  struct Case {
    const char* name;
    std::string folder;                        // holds Install.app
    std::function<void(const std::string&)> more;  // what else happens to it
    bool deleted;
  };
  // Only the first two are deleted: a GUID name, bare or in braces, directly in the temporary
  // folder. The others fail on the name, the place, extra contents, the rights or the owner.
  const Case cases[] = {
      {"a temporary copy", Temp() + "/" + guid, nullptr, true},
      {"a temporary copy named in braces", Temp() + "/{" + guid + "}", nullptr, true},
      {"the Downloads folder", sandbox_.home() + "/Downloads", nullptr, false},
      {"the temporary folder itself", Temp(), nullptr, false},
      {"a folder not named as a copy", Temp() + "/installer", nullptr, false},
      {"a copy's name outside the temporary folder", sandbox_.Path("/var/" + guid), nullptr, false},
      {"a copy holding other files", Temp() + "/" + guid,
       [](const std::string& folder) { testsupport::WriteFile(folder + "/notes.txt", "keep"); }, false},
      {"a copy others may write", Temp() + "/" + guid, [](const std::string& folder) { chmod(folder.c_str(), 0777); },
       false},
      {"a copy that is another user's", Temp() + "/" + guid,
       [](const std::string& folder) {
         if (chown(folder.c_str(), testsupport::kHostileUid, testsupport::kHostileGid) != 0) {
           GTEST_SKIP() << testsupport::RootSkipReason();
         }
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share the same GUID folder, and copies that were kept would carry their extra
    // file or open rights into the next case.
    fs::remove_all(Temp());
    fs::remove_all(sandbox_.Path("/var"));
    fs::remove_all(sandbox_.home() + "/Downloads");
    fs::create_directories(c.folder);
    // Owner-only rights are set before c.more runs, so that what c.more changes is the reason for
    // a refusal and not the umask.
    fs::permissions(c.folder, fs::perms::owner_all);
    RunFrom(c.folder);
    if (c.more) c.more(c.folder);
    Start({});
    // Called directly rather than through RunCleanup, because its return value is checked against
    // what is left on disk.
    EXPECT_EQ(deleteOwnBundleFolder(), c.deleted);
    EXPECT_EQ(fs::exists(c.folder + "/Install.app"), !c.deleted);
    if (!c.deleted) {
      EXPECT_TRUE(entrytest::LogHas(Log(), "Main", "Not deleting"));
    }
  }
}

// A root run acts on the paths of its command line with the rights of the user who can change them, and on a path
// only root can change with the rights of the user it serves: it never deletes a file of root's for whoever named
// it, nor detaches for them with root's rights.
TEST(CleanupRunAsRootTest, ThePathsOfTheCommandLineAreActedOnWithTheRightsOfWhoeverCanChangeThem) {
  if (geteuid() != 0) GTEST_SKIP() << testsupport::RootSkipReason();
  // The console user has the same ids as the owner of the "hers" folder, so the served user and
  // the owner of her files are one user.
  testsupport::Sandbox sandbox(testsupport::Sandbox::Options().Ids(testsupport::kHostileUid, testsupport::kHostileGid));
  InstallerServices services;
  platform::SetDiskImageToolForTesting(platform::DiskImageTool{"/tool/diskimage", {}});
  // Her folder, reachable by her; root's own folder; the shared temporary folder (sticky).
  const std::string hers = sandbox.Path("/home/her-files");
  const std::string roots = sandbox.Path("/var/lib/Morva");
  fs::create_directories(hers);
  fs::create_directories(roots);
  // Opens each level from her folder up to and including the sandbox's folder, so that she can
  // pass through. Each level is a prefix of the first, so length alone ends the loop: with a
  // sandbox at "/a/sb", it stops on reaching "/a".
  for (fs::path level = hers; level.string().size() >= sandbox.folder().size(); level = level.parent_path()) {
    chmod(level.c_str(), 0755);
  }
  ASSERT_EQ(chown(hers.c_str(), testsupport::kHostileUid, testsupport::kHostileGid), 0);
  struct Case {
    const char* name;
    // A function, since cases reuse the same paths: each file must be made just before its own
    // turn.
    std::function<std::string()> place;  // the path the command line names
    bool deleted;
    std::string intact;  // a root file that must keep its text ("" : none)
  };
  const std::string rootFile = roots + "/root-owned";
  const Case cases[] = {
      {"her image in her folder", [&] {
         const std::string image = hers + "/Installer.dmg";
         testsupport::WriteFile(image, "image");
         EXPECT_EQ(chown(image.c_str(), testsupport::kHostileUid, testsupport::kHostileGid), 0);
         return image;
       }, true, ""},
      {"a file of root's where only root writes", [&] {
         testsupport::WriteFile(rootFile, "root's");
         return rootFile;
       }, false, rootFile},
      {"a file of root's in the shared temporary folder", [&] {
         const std::string planted = sandbox.Path("/tmp/root-owned");
         testsupport::WriteFile(planted, "root's");
         return planted;
       }, false, sandbox.Path("/tmp/root-owned")},
      {"her link to a file of root's", [&] {
         testsupport::WriteFile(rootFile, "root's");
         const std::string link = hers + "/Installer.dmg";
         // An earlier case uses this name too, and symlink fails when the name exists.
         fs::remove(link);
         EXPECT_EQ(symlink(rootFile.c_str(), link.c_str()), 0);
         // lchown changes the link itself; chown would follow it and give root's file away.
         EXPECT_EQ(lchown(link.c_str(), testsupport::kHostileUid, testsupport::kHostileGid), 0);
         return link;
       }, true, rootFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.place();
    ApplicationContext::shutdown();
    ApplicationContext::resetForTesting();
    std::vector<std::string> options = {"Install", "--parentPID=-1", "--volumeName=" + hers,
                                        "--deleteDmgPath=" + path};
    std::vector<char*> argv;
    for (std::string& option : options) argv.push_back(option.data());
    ApplicationContext::getInstance()->preInitialize(static_cast<int>(argv.size()), argv.data());
    deleteInstallerDmg(path);
    struct stat status {};
    // lstat looks at the link and not at its target. The link case expects the link gone while
    // root's file stays, and stat could not tell these apart.
    EXPECT_EQ(lstat(path.c_str(), &status) != 0, c.deleted);
    if (!c.intact.empty()) { EXPECT_EQ(testsupport::ReadFile(c.intact), "root's"); }
  }

  // The detach of her volume is hers; of a volume only root can change, it is the served user's.
  for (const std::string& volume : {hers, sandbox.Path("/media/Inst")}) {
    SCOPED_TRACE(volume);
    fs::create_directories(volume);
    ApplicationContext::shutdown();
    ApplicationContext::resetForTesting();
    // The id 0 is not waited for but, unlike -1, still lets the detach happen.
    std::vector<std::string> options = {"Install", "--parentPID=0", "--volumeName=" + volume};
    std::vector<char*> argv;
    for (std::string& option : options) argv.push_back(option.data());
    ApplicationContext::getInstance()->preInitialize(static_cast<int>(argv.size()), argv.data());
    platform::FakeProcessLauncher launcher;
    RunCleanup(platform::ProcessWatch(0));
    ASSERT_EQ(launcher.requests.size(), 1u);
    ASSERT_TRUE(launcher.requests[0].asUser.has_value());
    EXPECT_EQ(launcher.requests[0].asUser->uid, testsupport::kHostileUid);
  }
  // A plain TEST has no fixture to do this, and it has to happen while services and sandbox are
  // still in scope.
  ApplicationContext::shutdown();
  ApplicationContext::resetForTesting();
  platform::SetRunningExecutablePathForTesting("");
  platform::SetDiskImageToolForTesting(std::nullopt);
}

}  // namespace
