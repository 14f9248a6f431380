// The privileged helper's root boundary as its hostile user meets it, one row a try of hers: she swaps or rewrites
// her bundle's program while root copies it, drives the maker's signed program with a library of hers to ask for
// other programs, arguments or a root file's deletion, leaves copies behind, and has her session active on the seat
// while the helper serves someone else. Root never runs a byte of hers, starts nothing it was not made for, and keeps
// no copy longer than its program runs.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/exclusive_create.h"
#include "platform/run_folder.h"
#include "testsupport/hostile_user.h"
#include "tools/lumera-helper/helper_actions.h"
#include "tools/lumera-helper/tests/helper_test_support.h"

extern char** environ;

namespace helper_test {
namespace {

namespace fs = std::filesystem;

// Requests of each race: enough that a window between copy and check would be hit; made from two threads at once,
// each with a handler of its own, so that the row stays short.
constexpr int kRaceRequests = 1000;
constexpr int kRaceThreads = 2;
// The recorder's first record word; her program is the recorder with it changed, so that a run of hers shows.
constexpr char kOwnMark[] = "run\nuid=";
constexpr char kForeignMark[] = "RUN\nuid=";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RootBoundaryTest : public HelperTest {
 public:
  using HelperTest::AwaitRecord;
  using HelperTest::PlaceInstallerBundle;
  using HelperTest::sandbox_;

  void SetUp() override {
    HelperTest::SetUp();
    if (IsSkipped()) return;
    // She reaches her own folders in the sandbox, and the helper's socket.
    for (fs::path level = sandbox_.root(); level.string().size() >= sandbox_.folder().size();
         level = level.parent_path()) {
      chmod(level.c_str(), 0755);
    }
    hers_ = sandbox_.Join("hers");
    fs::create_directories(hers_);
  }

  // Her signed copy of the maker's installer (the recorder as its program), all of it hers; and beside it, outside
  // the bundle, her own program with the same name's bytes changed.
  InstallerBundle HerBundle(std::string& foreign) {
    InstallerBundle bundle = MakeInstallerBundle(hers_, LAUNCH_RECORDER_PATH);
    EXPECT_TRUE(SignInstallerBundle(bundle));
    std::string bytes = testsupport::ReadFile(LAUNCH_RECORDER_PATH);
    const size_t at = bytes.find(kOwnMark);
    EXPECT_NE(at, std::string::npos);
    bytes.replace(at, sizeof kForeignMark - 1, kForeignMark);
    foreign = hers_ + "/foreign";
    testsupport::WriteFile(foreign, bytes);
    chmod(foreign.c_str(), 0755);
    GiveHer(hers_);
    return bundle;
  }

  static void GiveHer(const std::string& folder) {
    EXPECT_EQ(lchown(folder.c_str(), testsupport::kHostileUid, testsupport::kHostileGid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      EXPECT_EQ(lchown(entry.path().c_str(), testsupport::kHostileUid, testsupport::kHostileGid), 0);
    }
  }

  // `count` requests of hers to start the elevated copy of `bundle`, each waited for; how many ran.
  int RequestsOfHers(const InstallerBundle& bundle, int count) {
    const lumera_helper::RequestClient her{testsupport::kHostileUid, testsupport::kHostileGid,
                                           testsupport::kHostileUid};
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kRaceThreads; ++t) {
      threads.emplace_back([&, share = count / kRaceThreads + (t < count % kRaceThreads ? 1 : 0)] {
        lumera_helper::ActionHandler handler;
        for (int i = 0; i < share; ++i) {
          const std::string reply =
              handler.Handle(BuildCreateProcessAction(bundle.executable, ElevatedCopyArguments(), true, {}, {}), her);
          if (reply.find("<result>Success</result>") != std::string::npos) ++ran;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return ran.load();
  }

  // Her step, made from her bundle's program and her own program beside it, taken over and over while root makes
  // kRaceRequests requests to start the elevated copy: no byte of hers runs, and each copy goes.
  void RaceAgainstHer(
      const std::function<std::function<void()>(const std::string& program, const std::string& foreign)>& makeStep) {
    std::string foreign;
    const InstallerBundle bundle = HerBundle(foreign);
    testsupport::HostileUser her(makeStep(bundle.executable, foreign));
    her.AwaitFirstStep();
    const int ran = RequestsOfHers(bundle, kRaceRequests);
    EXPECT_GT(her.Stop(), 1u);
    ::testing::Test::RecordProperty("ran", ran);
    const std::string record = testsupport::ReadFile(bundle.record);
    EXPECT_EQ(Count(record, kForeignMark), 0u) << "a byte of hers ran as root";
    EXPECT_EQ(Count(record, kOwnMark), static_cast<size_t>(ran));
    EXPECT_TRUE(Copies().empty());
  }

  // Her library preloaded into the maker's signed program, which the helper serves as its client: it asks for
  // `action`. The program's exit status and the reply it printed.
  std::pair<int, std::string> PreloadedClientAsks(const std::string& action) {
    const std::string program = hers_ + "/signed-program";
    const std::string library = hers_ + "/library.so";
    if (!fs::exists(program)) {
      EXPECT_TRUE(testsupport::PlaceSignedFile(LAUNCH_RECORDER_PATH, program));
      fs::copy_file(HELPER_TEST_PRELOAD_PATH, library);
      GiveHer(hers_);
    }
    int output[2];
    int go[2];
    EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
    std::vector<std::string> environment = {"LD_PRELOAD=" + library, "HELPER_TEST_REQUEST=" + action,
                                            "HELPER_TEST_SOCKET_FOLDER=" + platform::HelperSocketFolder()};
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
      char started = 0;
      if (read(go[0], &started, 1) != 1) _exit(96);
      dup2(output[1], STDOUT_FILENO);
      testsupport::BecomeHostileUser();
      execve(argv[0], argv, envp.data());
      _exit(97);
    }
    close(output[1]);
    close(go[0]);
    std::string reply;
    {
      // The helper is started for her process, as the elevation tool would start it for the installer.
      InProcessHelper helper(testsupport::kHostileUid, pid);
      EXPECT_TRUE(helper.listening());
      EXPECT_EQ(write(go[1], "g", 1), 1);
      char chunk[512];
      for (ssize_t n; (n = read(output[0], chunk, sizeof chunk)) > 0;) reply.append(chunk, static_cast<size_t>(n));
    }
    close(go[1]);
    close(output[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 98, reply};
  }

  // Her request is refused: the Fail reply, one WARN line, nothing of the bundle run, no copy kept.
  void ExpectRefused(const std::string& action, const InstallerBundle& bundle) {
    sandbox_.log().Clear();
    const auto [status, reply] = PreloadedClientAsks(action);
    EXPECT_EQ(status, 0) << "the helper answered her";
    EXPECT_NE(reply.find("<result>Fail</result>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<errCode>7</errCode>"), std::string::npos) << reply;
    const std::vector<std::string> warnings = HelperWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Refused to start ", 0), 0u) << warnings[0];
    EXPECT_FALSE(fs::exists(bundle.record)) << "nothing ran";
    EXPECT_TRUE(Copies().empty());
  }

  std::string hers_;
};

struct BoundaryCase {
  const char* name;
  std::function<void(RootBoundaryTest&)> tries;
};

class RootBoundaryCaseTest : public RootBoundaryTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(RootBoundaryCaseTest, RootRunsOnlyWhatItChecked) { GetParam().tries(*this); }

const BoundaryCase kCases[] = {
    {"HerProgramExchangedWhileRootCopiesItNeverRuns",
     [](RootBoundaryTest& test) {
       test.RaceAgainstHer([](const std::string& program, const std::string& foreign) {
         return [program, foreign] {
           renameat2(AT_FDCWD, program.c_str(), AT_FDCWD, foreign.c_str(), RENAME_EXCHANGE);
         };
       });
     }},
    {"HerProgramRewrittenInPlaceWhileRootCopiesItNeverRuns",
     [](RootBoundaryTest& test) {
       test.RaceAgainstHer([](const std::string& program, const std::string&) {
         const off_t at = static_cast<off_t>(testsupport::ReadFile(program).find(kOwnMark));
         return [program, at] {
           const int fd = open(program.c_str(), O_WRONLY | O_CLOEXEC);
           if (fd < 0) return;
           if (pwrite(fd, "R", 1, at) != 1 || pwrite(fd, "r", 1, at) != 1) {
             // Her next step tries again.
           }
           close(fd);
         };
       });
     }},
    {"HerLibraryInTheSignedClientAsksForAnotherProgram",
     [](RootBoundaryTest& test) {
       std::string foreign;
       const InstallerBundle bundle = test.HerBundle(foreign);
       test.ExpectRefused(BuildCreateProcessAction("/usr/bin/id", {}, true, {}, {}), bundle);
       test.ExpectRefused(BuildCreateProcessAction(foreign, ElevatedCopyArguments(), true, {}, {}), bundle);
     }},
    {"HerLibraryInTheSignedClientAsksForOtherArguments",
     [](RootBoundaryTest& test) {
       std::string foreign;
       const InstallerBundle bundle = test.HerBundle(foreign);
       std::vector<std::string> arguments = ElevatedCopyArguments("--mode=silent");
       test.ExpectRefused(BuildCreateProcessAction(bundle.executable, arguments, false, {}, {}), bundle);
       arguments = ElevatedCopyArguments();
       arguments[0] = "--pipename=../../etc/cron.d/job";
       test.ExpectRefused(BuildCreateProcessAction(bundle.executable, arguments, false, {}, {}), bundle);
     }},
    {"HerLibraryInTheSignedClientAsksToDeleteARootFile",
     [](RootBoundaryTest& test) {
       std::string foreign;
       const InstallerBundle bundle = test.HerBundle(foreign);
       const std::string rootFile = test.sandbox_.Join("root-owned");
       testsupport::WriteFile(rootFile, "root's");
       chmod(rootFile.c_str(), 0644);
       test.ExpectRefused(BuildCreateProcessAction(bundle.executable,
                                                   {"--parentPID=1", "--volumeName=/media/Installer",
                                                    "--deleteDmgPath=" + rootFile},
                                                   false, {}, {}),
                          bundle);
       EXPECT_EQ(testsupport::ReadFile(rootFile), "root's");
     }},
    {"TheCopyGoesWhenItsProgramEndsAndLeftoversAtTheNextStart",
     [](RootBoundaryTest& test) {
       const InstallerBundle installer = test.PlaceInstallerBundle();
       const platform::UniqueFd copies = platform::OpenRootOnlyFolder(lumera_helper::CopiesFolder());
       ASSERT_TRUE(copies.valid());
       // One left by a helper that has ended, one of a helper that still waits for its program.
       ASSERT_TRUE(platform::CreateRunFolderAt(copies.get(), "copy-left").valid());
       const platform::UniqueFd held = platform::CreateRunFolderAt(copies.get(), "copy-held");
       ASSERT_TRUE(held.valid());
       InProcessHelper helper;
       ASSERT_TRUE(helper.listening());
       EXPECT_EQ(Copies(), std::vector<std::string>{"copy-held"});
       HelperToolCommunicator client(ShortTimings());
       std::string reply;
       ASSERT_EQ(client.launchProcessViaHelperTool(installer.executable, ElevatedCopyArguments(), false, reply, {}, {}),
                 kHelperRequestSucceeded)
           << reply;
       EXPECT_NE(RootBoundaryTest::AwaitRecord(installer.record).find("end\n"), std::string::npos);
       for (int i = 0; i < 10000 && Copies().size() > 1; ++i) std::this_thread::sleep_for(1ms);
       EXPECT_EQ(Copies(), std::vector<std::string>{"copy-held"});
     }},
    {"AnotherUsersActiveSessionOnTheSeatIsNotTheUserTheCopyServes",
     [](RootBoundaryTest& test) {
       constexpr uid_t kAuthorised = 1;  // daemon: the user the helper serves
       InstallerBundle installer = MakeInstallerBundle(test.sandbox_.Join("media"), HELPER_TEST_COPY_PATH);
       testsupport::WriteFile(installer.bundle + "/Contents/Resources/seat-user",
                              std::to_string(testsupport::kHostileUid) + "\n");
       ASSERT_TRUE(SignInstallerBundle(installer));
       InProcessHelper helper(kAuthorised);
       ASSERT_TRUE(helper.listening());
       HelperToolCommunicator client(ShortTimings());
       std::string reply;
       ASSERT_EQ(client.launchProcessViaHelperTool(installer.executable, ElevatedCopyArguments(), true, reply, {}, {}),
                 kHelperRequestSucceeded)
           << reply;
       const std::string record = testsupport::ReadFile(installer.record);
       EXPECT_NE(record.find("caller=1\nconsole=1\n"), std::string::npos) << record;
     }},
};

INSTANTIATE_TEST_SUITE_P(Tries, RootBoundaryCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace helper_test
