/*
 * Checks how programs get started: which targets may be opened, as whom the default handler runs,
 * which executable a bundle leads to, and what a started program sees. The handler test uses a
 * fake that records requests and answers with a preset outcome, while the last two tests start
 * /bin/sh through the real launcher as another user, which needs root. There the shell examines
 * itself and reports through its exit code, which WaitForExit hands back after a successful
 * Launch.
 */
#include "platform/process_launcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/console_user.h"
#include "platform/fakes/process_launcher_fake.h"
#include "testsupport/sandbox.h"

namespace {

// A scheme starts with a letter and goes on with letters, digits, plus, minus or dot up to the
// colon, so "1http" and "ht tp" fail. Targets with a leading dash have to be refused because the
// target becomes an argument of the handler, which would read them as options.
TEST(ProcessLauncherTest, OpenableTargetsStartWithTheirSchemeOrSlash) {
  struct Case {
    const char* target;
    bool openable;
  } cases[] = {
      {"https://example.test/a?b=c", true},
      {"mailto:ann@example.test", true},
      {"file:///tmp/x", true},
      {"/home/ann/Report.pdf", true},
      {"x-scheme+1.2:rest", true},
      {"", false},
      {"-a", false},
      {"--help=1", false},
      {"relative/path", false},
      {"1http://x", false},
      {"ht tp://x", false},
      {":nothing", false},
      {"noscheme", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::IsOpenableTarget(c.target), c.openable) << c.target;
}

TEST(ProcessLauncherTest, DefaultHandlerRunsAsTheConsoleUserOrNotAtAll) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  // Takes the place of the real launcher by existing: it is passed to none of the calls below, yet
  // their requests arrive in it.
  platform::FakeProcessLauncher launcher;
  testsupport::Sandbox sandbox(testsupport::Sandbox::Options().NoConsoleUser());
  EXPECT_FALSE(platform::OpenWithDefaultHandler("https://example.test/"));
  EXPECT_FALSE(platform::OpenWithDefaultHandler("-n"));
  EXPECT_TRUE(launcher.requests.empty());

  // Nobody at the console but a display: root is the one at it, and the handler runs as root, without a switch.
  platform::SetDisplayForTesting(true);
  EXPECT_TRUE(platform::OpenWithDefaultHandler("https://example.test/"));
  ASSERT_EQ(launcher.requests.size(), 1u);
  EXPECT_FALSE(launcher.requests[0].asUser.has_value());
  platform::SetDisplayForTesting(false);
  // Emptied so that the count and requests[0] below belong to the next call.
  launcher.requests.clear();

  platform::ConsoleUser ann;
  ann.name = "ann";
  ann.uid = 1000;
  ann.gid = 1000;
  ann.home = "/home/ann";
  sandbox.consoleUser().Set(ann);
  EXPECT_TRUE(platform::OpenWithDefaultHandler("https://example.test/?a=1&b=2"));
  ASSERT_EQ(launcher.requests.size(), 1u);
  const platform::LaunchRequest& request = launcher.requests[0];
  EXPECT_EQ(request.path, "/usr/bin/xdg-open");
  // The target travels as one argument, with its & and ? untouched; a shell in between would take
  // the & for the end of a command.
  EXPECT_EQ(request.arguments, std::vector<std::string>{"https://example.test/?a=1&b=2"});
  ASSERT_TRUE(request.asUser.has_value());
  EXPECT_EQ(request.asUser->uid, 1000u);
  EXPECT_TRUE(request.detached);

  // Even with a user and a valid target, the result follows the launcher's: a start that failed
  // must not be reported as opened.
  launcher.outcome.started = false;
  EXPECT_FALSE(platform::OpenWithDefaultHandler("/home/ann/x.pdf"));
}

TEST(ProcessLauncherTest, BundleExecutableWithoutInfoPlistIsNamedAfterTheBundle) {
  testsupport::Sandbox sandbox;
  const std::string pattern = sandbox.folder();
  const std::string app = pattern + "/Lumera Tool.app";
  std::filesystem::create_directories(app + "/Contents/MacOS");
  EXPECT_EQ(platform::BundleExecutablePath(app), app + "/Contents/MacOS/Lumera Tool");
  // The trailing slash must not lead to an empty bundle name.
  EXPECT_EQ(platform::BundleExecutablePath(app + "/"), app + "/Contents/MacOS/Lumera Tool");
  const std::string plain = pattern + "/tool";
  std::ofstream(plain) << "";
  EXPECT_EQ(platform::BundleExecutablePath(plain), plain);
}

// A program started for the user: a session of its own, no controlling terminal, input from /dev/null, and the
// user's environment only (root's variables do not reach it).
TEST(ProcessLauncherTest, DeElevatedProgramHasItsOwnSessionAndOnlyTheUsersEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the program is started as another user";
  // Set in this process, so that a child which inherited its environment would see the variable
  // and leave with 14.
  setenv("ROOT_ONLY_SECRET", "from root", 1);
  platform::LaunchRequest request;
  request.path = "/bin/sh";
  // sed drops the start of the stat line up to the closing bracket of the command name, so that
  // spaces in the name cannot shift the fields. After that $4 is the session, equal to the shell's
  // own pid when it leads one, and $5 is the terminal, 0 for none.
  request.arguments = {"-c",
                       "set -- $(sed 's/.*) //' /proc/$$/stat); "
                       "[ \"$4\" = \"$$\" ] || exit 11; "
                       "[ \"$5\" = 0 ] || exit 12; "
                       "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 13; "
                       "[ -z \"$ROOT_ONLY_SECRET\" ] || exit 14; "
                       "[ \"$HOME:$USER:$LOGNAME\" = /nonexistent:nobody:nobody ] || exit 15; "
                       "[ \"$PATH\" = /usr/local/bin:/usr/bin:/bin ] || exit 16; "
                       "[ -n \"$SHELL\" ] || exit 17; exit 0"};
  request.asUser = platform::ConsoleUser{"nobody", 65534, 65534, "/nonexistent"};
  platform::LaunchOutcome outcome = platform::GetProcessLauncher().Launch(request);
  ASSERT_TRUE(outcome.started);
  int status = -1;
  EXPECT_TRUE(platform::GetProcessLauncher().WaitForExit(outcome.pid, &status));
  EXPECT_EQ(status, 0) << "11 session, 12 terminal, 13 input, 14 root's variable, 15 identity, 16 PATH, 17 SHELL";
  unsetenv("ROOT_ONLY_SECRET");
}

TEST(ProcessLauncherTest, RunsAsTheGivenUserAndReportsTheExit) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  platform::LaunchRequest request;
  request.path = "/bin/sh";
  // Success is 5 and not 0, so that a status which was never passed on cannot look like success.
  // id -G must list the one group alone, which shows that none of root's additional groups is
  // left.
  request.arguments = {"-c", "[ \"$(id -u):$(id -g):$(id -G)\" = \"65534:65534:65534\" ] && exit 5; exit 6"};
  platform::ConsoleUser nobody;
  nobody.name = "nobody";
  nobody.uid = 65534;
  nobody.gid = 65534;
  nobody.home = "/nonexistent";
  request.asUser = nobody;
  platform::LaunchOutcome outcome = platform::GetProcessLauncher().Launch(request);
  ASSERT_TRUE(outcome.started);
  int status = -1;
  EXPECT_TRUE(platform::GetProcessLauncher().WaitForExit(outcome.pid, &status));
  EXPECT_EQ(status, 5);

  // A descriptor of ours does not reach the user's program.
  const int inherited = dup2(STDERR_FILENO, 47);
  ASSERT_EQ(inherited, 47);
  request.arguments = {"-c", "[ -e /proc/$$/fd/47 ] && exit 1; exit 0"};
  outcome = platform::GetProcessLauncher().Launch(request);
  ASSERT_TRUE(outcome.started);
  EXPECT_TRUE(platform::GetProcessLauncher().WaitForExit(outcome.pid, &status));
  EXPECT_EQ(status, 0);
  close(inherited);

  request.path = "/nonexistent/program";
  outcome = platform::GetProcessLauncher().Launch(request);
  EXPECT_FALSE(outcome.started);
  // A missing program has to be told apart from a failed change of user, although this request
  // asks for both.
  EXPECT_FALSE(outcome.userSwitchFailed);
  EXPECT_EQ(outcome.error, ENOENT);
}

}  // namespace
