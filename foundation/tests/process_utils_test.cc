#include "foundation/process_utils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/tests/log_test_support.h"
#include "platform/fakes/process_launcher_fake.h"
#include "testsupport/log_checks.h"
#include "testsupport/recording_logger.h"
#include "testsupport/sandbox.h"

namespace {

namespace PU = QUILUtils::ProcessUtils;
using testing_log::RecordingLogger;
using testing_log::LoggedExactly;
using logtest::ReadFile;
using testsupport::Sandbox;

constexpr char kShell[] = "/bin/sh";
constexpr unsigned long kUntouched = 999999;

platform::ConsoleUser Nobody() {
  platform::ConsoleUser user;
  user.name = "nobody";
  user.uid = 65534;
  user.gid = 65534;
  user.home = "/nonexistent";
  return user;
}

// Waits (briefly polling) until a file holds a complete line.
std::string WaitForLine(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    std::string text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::string();
}

TEST(ProcessUtilsTest, LaunchFailuresGiveTheirCodes) {
  Sandbox dir;
  struct Case {
    std::string path;
    unsigned long code;
    std::string message;
  } cases[] = {
      {"", PU::kLaunchErrorEmptyPath, "Inside LaunchProcess. Empty process path"},
      {dir.Join("missing"), PU::kLaunchErrorNotFound,
       "Inside LaunchProcess. Process does not exists at: " + dir.Join("missing")},
      // A folder passes the existence test and then cannot be started.
      {dir.folder(), PU::kLaunchErrorStartFailed, "launchedTaskWithLaunchPath failed with exception : Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingLogger logger;
    unsigned long code = kUntouched, status = kUntouched;
    int unused = 0;
    EXPECT_FALSE(PU::LaunchProcess(c.path, {}, code, true, status, false, unused, &logger)) << c.path;
    EXPECT_EQ(code, c.code) << c.path;
    EXPECT_EQ(status, kUntouched) << c.path;
    EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_ERROR, c.message)) << c.path;
  }
}

// The launcher's own failures, through a fake launcher: no process (3) and no exit status (5).
TEST(ProcessUtilsTest, LauncherFailuresGiveTheirCodes) {
  Sandbox dir;
  platform::FakeProcessLauncher launcher;
  RecordingLogger logger;
  unsigned long code = kUntouched, status = kUntouched;
  int unused = 0;
  launcher.outcome.started = false;
  launcher.outcome.error = EAGAIN;
  EXPECT_FALSE(PU::LaunchProcess(dir.folder(), {}, code, true, status, false, unused, &logger));
  EXPECT_EQ(code, PU::kLaunchErrorNoProcess);

  launcher.outcome.started = true;
  launcher.waitSucceeds = false;
  code = kUntouched;
  EXPECT_TRUE(PU::LaunchProcess(dir.folder(), {}, code, true, status, false, unused, &logger));
  EXPECT_EQ(code, PU::kLaunchErrorWaitFailed);
  EXPECT_EQ(status, kUntouched);
  EXPECT_TRUE(
      LoggedExactly(logger, quil::QUIL_LOG_ERROR, "launchedTaskWithLaunchPath. Exception while fetching terminationStatus"));

  // Without waiting the program is started detached and nobody asks for its status.
  launcher.requests.clear();
  code = kUntouched;
  EXPECT_TRUE(PU::LaunchProcess(dir.folder(), {"a"}, code, false, status, false, unused, &logger));
  ASSERT_EQ(launcher.requests.size(), 1u);
  EXPECT_TRUE(launcher.requests[0].detached);
  EXPECT_FALSE(launcher.requests[0].asUser.has_value());
  EXPECT_EQ(code, kUntouched);
}

TEST(ProcessUtilsTest, WaitGivesTheExitStatusOrTheSignal) {
  struct Case {
    const char* script;
    unsigned long status;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -9 $$", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RecordingLogger logger;
    unsigned long code = kUntouched, status = kUntouched;
    int unused = 0;
    EXPECT_TRUE(PU::LaunchProcess(kShell, {"-c", c.script}, code, true, status, false, unused, &logger));
    EXPECT_EQ(code, kUntouched) << c.script;
    EXPECT_EQ(status, c.status) << c.script;
    EXPECT_TRUE(LoggedExactly(logger, quil::QUIL_LOG_DEBUG, "Launch Process With Arg 1 : " + std::string(c.script)));
  }
}

TEST(ProcessUtilsTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  Sandbox dir;
  const std::string out = dir.Join("args");
  // Shell metacharacters in an argument stay plain text.
  unsigned long code = kUntouched, status = kUntouched;
  int unused = 0;
  ASSERT_TRUE(PU::LaunchProcess(kShell, {"-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "$(id)", ";x"}, code, true,
                                status, false, unused));
  EXPECT_EQ(ReadFile(out), "a b|$(id)|;x|");
}

TEST(ProcessUtilsTest, WithoutWaitReturnsWhileTheProgramRunsAndLeavesNoZombie) {
  Sandbox dir;
  const std::string pidFile = dir.Join("pid");
  unsigned long code = kUntouched, status = kUntouched;
  int unused = 0;
  // The program writes its pid and runs until the test removes that file.
  ASSERT_TRUE(PU::LaunchProcess(kShell, {"-c", "echo $$ > \"$0\"; while [ -e \"$0\" ]; do sleep 0.01; done", pidFile},
                                code, false, status, false, unused));
  EXPECT_EQ(status, kUntouched);
  const std::string line = WaitForLine(pidFile);
  ASSERT_FALSE(line.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(line));
  EXPECT_EQ(kill(pid, 0), 0);  // still running
  // Not our child: it is reaped elsewhere, so nothing is left for us to wait for.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  std::filesystem::remove(pidFile);
}

// A process that never shows a window: the launch succeeds all the same. One that ends is no longer looked for
// (the search, here far longer than the run, ends with it); one that runs on without a window is reported once the
// search time is over.
TEST(ProcessUtilsTest, BringToFrontWithoutAWindowStillSucceeds) {
  Sandbox dir;
  const std::string running = dir.Join("running");
  logtest::WriteFile(running, "");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool wait;
    std::chrono::milliseconds search;
    bool reported;  // the ERROR that no window was found
  } rows[] = {
      {"a program that ends at once", {"-c", "exit 3"}, true, std::chrono::seconds(120), false},
      {"a program that runs on", {"-c", "while [ -e \"$0\" ]; do sleep 0.01; done", running}, false,
       std::chrono::milliseconds(30), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PU::Timings timings;
    timings.bringToFrontSearch = row.search;
    timings.bringToFrontPoll = std::chrono::milliseconds(5);
    PU::SetTimings(timings);
    RecordingLogger logger;
    unsigned long code = kUntouched, status = kUntouched;
    int unused = 0;
    EXPECT_TRUE(PU::LaunchProcess(kShell, row.arguments, code, row.wait, status, true, unused, &logger));
    if (row.wait) EXPECT_EQ(status, 3u);
    bool reported = false;
    bool ended = false;
    for (const auto& line : logger.entries()) {
      reported |= line.level == quil::QUIL_LOG_ERROR && line.text.find("Cannot do bringToFront") != std::string::npos;
      ended |=
          line.level == quil::QUIL_LOG_INFO && line.text.find("ended before it showed a window") != std::string::npos;
    }
    EXPECT_EQ(reported, row.reported);
    EXPECT_EQ(ended, !row.reported);
  }
  std::filesystem::remove(running);
  PU::SetTimings(PU::Timings());
}

// A folder where the program, running as nobody, can write its answer.
std::string FolderForNobody(const Sandbox& dir) {
  const std::string folder = dir.Join("out");
  chmod(dir.folder().c_str(), 0711);
  mkdir(folder.c_str(), 0700);
  EXPECT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  return folder;
}

TEST(ProcessUtilsTest, DeElevatedLaunchRunsAsTheConsoleUserWithoutOurGroups) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  Sandbox dir;
  const std::string folder = FolderForNobody(dir);
  dir.consoleUser().Set(Nobody());
  for (bool wait : {true, false}) {
    const std::string out = folder + (wait ? "/waited" : "/detached");
    unsigned long code = kUntouched, status = kUntouched;
    ASSERT_TRUE(PU::LaunchProcessDeElevated(
        kShell, {"-c", "echo $(id -u) $(id -ru) $(id -G) $HOME > \"$0\"; exit 4", out}, code, wait, status, false));
    EXPECT_EQ(code, kUntouched);
    EXPECT_EQ(status, wait ? 4u : kUntouched);
    EXPECT_EQ(WaitForLine(out), "65534 65534 65534 /nonexistent\n") << (wait ? "waited" : "detached");
  }
  EXPECT_EQ(geteuid(), 0u);  // this process never switched
}

TEST(ProcessUtilsTest, DeElevatedLaunchWithoutConsoleUserOrDisplayStartsNothing) {
  Sandbox dir;
  dir.consoleUser().Set(std::nullopt);
  const std::string marker = dir.Join("ran");
  unsigned long code = kUntouched, status = kUntouched;
  RecordingLogger logger;
  EXPECT_FALSE(PU::LaunchProcessDeElevated(kShell, {"-c", "touch \"$0\"", marker}, code, true, status, false, &logger));
  EXPECT_FALSE(PU::LaunchAppViaOpenDeElevated(kShell, {}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(
      LoggedExactly(logger, quil::QUIL_LOG_WARN, "No console user and no display to launch for: nothing is launched."));
}

// Nobody at the console but a display (root's own session, a development run as root): the one at that display is
// this process's own user, and the program runs as it.
TEST(ProcessUtilsTest, DeElevatedLaunchWithoutConsoleUserButADisplayRunsAsThisProcesssUser) {
  Sandbox dir(Sandbox::Options().NoConsoleUser().AtADisplay());
  const std::string out = dir.Join("who");
  unsigned long code = kUntouched, status = kUntouched;
  ASSERT_TRUE(PU::LaunchProcessDeElevated(kShell, {"-c", "echo $(id -u) $(id -ru) > \"$0\"; exit 4", out}, code, true,
                                          status, false));
  EXPECT_EQ(status, 4u);
  const std::string self = std::to_string(geteuid());
  EXPECT_EQ(WaitForLine(out), self + " " + self + "\n");
}

// A process that is not root cannot become another user: the launch fails and starts nothing.
TEST(ProcessUtilsTest, DeElevatedLaunchFailsWhenTheSwitchFails) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  Sandbox dir;
  const std::string folder = FolderForNobody(dir);
  const std::string marker = folder + "/ran";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    platform::ConsoleUser other = Nobody();
    other.uid = 54321;
    other.gid = 54321;
    dir.consoleUser().Set(other);
    unsigned long code = kUntouched, status = kUntouched;
    const bool launched =
        PU::LaunchProcessDeElevated(kShell, {"-c", "touch \"$0\"", marker}, code, true, status, false);
    const bool opened = PU::LaunchAppViaOpenDeElevated(kShell, {});
    _exit(launched || opened ? 1 : 0);
  }
  int raw = 0;
  ASSERT_EQ(waitpid(child, &raw, 0), child);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessUtilsTest, LaunchAppViaOpenStartsTheBundleExecutableDetached) {
  Sandbox dir;
  const std::string app = dir.Join("Tool.app");
  std::filesystem::create_directories(app + "/Contents/MacOS");
  logtest::WriteFile(app + "/Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleExecutable</key><string>tool-bin</string></dict></plist>\n");
  const std::string executable = app + "/Contents/MacOS/tool-bin";
  logtest::WriteFile(executable, "#!/bin/sh\necho \"$@\" > \"$1\"\necho noise\n");
  chmod(executable.c_str(), 0755);
  const std::string out = dir.Join("out");
  EXPECT_TRUE(PU::LaunchAppViaOpen(app, {out, "--flag=1"}));
  EXPECT_EQ(WaitForLine(out), out + " --flag=1\n");
  // A bundle that cannot start is logged, and the call still reports true.
  RecordingLogger logger;
  EXPECT_TRUE(PU::LaunchAppViaOpen(dir.Join("Missing.app"), {}, &logger));
}

TEST(ProcessUtilsTest, OpenURLHandsTheURLAsOneArgumentToTheDefaultHandler) {
  platform::FakeProcessLauncher launcher;
  Sandbox sandbox;
  sandbox.consoleUser().Set(Nobody());
  EXPECT_FALSE(PU::OpenURL("", true));
  EXPECT_TRUE(launcher.requests.empty());
  EXPECT_TRUE(PU::OpenURL("https://example.test/page#top", true));
  EXPECT_TRUE(PU::OpenURL("https://example.test/p?a=1", false));
  // Something that is no URL nor absolute path is not handed on (it could be read as an option); still true.
  EXPECT_TRUE(PU::OpenURL("--help", false));
  ASSERT_EQ(launcher.requests.size(), 2u);
  EXPECT_EQ(launcher.requests[0].arguments,
            std::vector<std::string>{"https://example.test/page?mv=product&mv2=mlmc#top"});
  EXPECT_EQ(launcher.requests[1].arguments, std::vector<std::string>{"https://example.test/p?a=1"});
  for (const auto& request : launcher.requests) {
    EXPECT_TRUE(request.detached);
    ASSERT_TRUE(request.asUser.has_value());  // we run as root here: opened as the console user
    EXPECT_EQ(request.asUser->uid, 65534u);
  }
}

}  // namespace
