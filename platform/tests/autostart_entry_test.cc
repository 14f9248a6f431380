/*
 * Follows an autostart entry through its three stages: parsing the text into an argument vector,
 * reading the file under limits, and starting the command as the right user. The parsing test
 * works on strings alone, the reading tests use sandbox files, and the start test inspects
 * recorded launch requests. Two tests depend on root, because they check which user's rights
 * apply.
 */
#include "platform/autostart_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fakes/process_launcher_fake.h"
#include "testsupport/hostile_user.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

using Command = std::optional<std::vector<std::string>>;

// Puts the given line in an otherwise ordinary entry. The line may itself contain a newline, which
// is how a row gets two Exec keys.
std::string Entry(const std::string& execLine) {
  return "[Desktop Entry]\nType=Application\nName=Lumera\n" + execLine + "\nX-GNOME-Autostart-enabled=true\n";
}

// Each row pairs an entry's text with the exact vector expected, or nullopt where no command may
// result. The order of decoding shows in the "\s" row: the escape becomes a blank before
// splitting, so "/opt/a\sb" turns into two arguments, while the quoted "/opt/my\sapp" stays one.
// In the field code row "%U" vanishes as a whole argument, "--file=%f" keeps "--file=", and "%%"
// becomes a single "%".
TEST(AutostartEntryTest, TheExecLineBecomesAnArgumentVectorByTheDesktopEntryRules) {
  const struct {
    const char* name;
    std::string text;
    Command command;
  } rows[] = {
      {"plain words", Entry("Exec=/opt/Lumera/Lumera --autostart --mode=1"),
       std::vector<std::string>{"/opt/Lumera/Lumera", "--autostart", "--mode=1"}},
      {"a quoted program with blanks", Entry("Exec=\"/opt/Utilities/Morva Lumera/Lumera\" -a"),
       std::vector<std::string>{"/opt/Utilities/Morva Lumera/Lumera", "-a"}},
      // In the file a literal backslash inside quotes is four: the key file's escape, then the command's.
      {"escapes inside quotes", Entry("Exec=/bin/echo \"a \\\"b\\\" \\$HOME \\`x\\` \\\\\\\\\""),
       std::vector<std::string>{"/bin/echo", "a \"b\" $HOME `x` \\"}},
      {"no shell: what a shell would act on stays text", Entry("Exec=/bin/echo ;rm -rf / $(id) > out"),
       std::vector<std::string>{"/bin/echo", ";rm", "-rf", "/", "$(id)", ">", "out"}},
      {"field codes dropped, a lone one with its argument", Entry("Exec=/opt/app %U --file=%f x%%y"),
       std::vector<std::string>{"/opt/app", "--file=", "x%y"}},
      {"the key file's \\s escape, undone before the split", Entry("Exec=\"/opt/my\\sapp\" /opt/a\\sb"),
       std::vector<std::string>{"/opt/my app", "/opt/a", "b"}},
      {"an Exec of another group is not the entry's", "[Desktop Action New]\nExec=/bin/false\n", std::nullopt},
      {"the first Exec of the group counts", Entry("Exec=/bin/true\nExec=/bin/false"),
       std::vector<std::string>{"/bin/true"}},
      {"blanks around the key and value", "[Desktop Entry]\nExec = /bin/true  a \n",
       std::vector<std::string>{"/bin/true", "a"}},
      {"an unknown field code is refused", Entry("Exec=/opt/app %z"), std::nullopt},
      {"an open quote is refused", Entry("Exec=\"/opt/app --x"), std::nullopt},
      {"a program found through PATH is refused", Entry("Exec=lumera --autostart"), std::nullopt},
      {"an empty command", Entry("Exec=   "), std::nullopt},
      {"no Exec", "[Desktop Entry]\nName=x\n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::AutostartCommand(row.text), row.command);
  }
}

// Separates the four outcomes of a read. The link and the oversized file both lead to a usable
// command, so their refusal can come only from the kind or size of the file, not from its text.
TEST(AutostartEntryTest, OnlyARegularFileOfBoundedSizeIsRead) {
  testsupport::Sandbox sandbox;
  const std::string folder = sandbox.Path("/etc/xdg/autostart");
  std::filesystem::create_directories(folder);
  const std::string good = folder + "/good.desktop";
  testsupport::WriteFile(good, Entry("Exec=/bin/true --x"));
  const std::string link = folder + "/link.desktop";
  std::filesystem::create_symlink(good, link);
  const std::string fifo = folder + "/fifo.desktop";
  // Nothing ever opens the other end, so a reader that opened this in blocking mode would hang the
  // test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = folder + "/big.desktop";
  // The valid Exec line comes first and 70 KiB of filler follows, so a reader that merely cut the
  // text at its limit would still find a command and fail the row.
  testsupport::WriteFile(big, Entry("Exec=/bin/true") + std::string(70 * 1024, '#'));
  const std::string broken = folder + "/broken.desktop";
  // The file reads well but names its program without a path, which sets kNoCommand apart from
  // kUnreadable.
  testsupport::WriteFile(broken, Entry("Exec=true"));

  const struct {
    const char* name;
    std::string path;
    platform::AutostartRead result;
  } rows[] = {
      {"an entry", good, platform::AutostartRead::kRead},
      {"nothing there", folder + "/none.desktop", platform::AutostartRead::kMissing},
      {"a link", link, platform::AutostartRead::kUnreadable},
      {"a FIFO never blocks the reader", fifo, platform::AutostartRead::kUnreadable},
      {"too large", big, platform::AutostartRead::kUnreadable},
      {"no command that may be run", broken, platform::AutostartRead::kNoCommand},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh for each row, so the emptiness check below can't be upset by an earlier row's command.
    std::vector<std::string> command;
    EXPECT_EQ(platform::ReadAutostartCommand(row.path, command), row.result);
    if (row.result == platform::AutostartRead::kRead) {
      EXPECT_EQ(command, (std::vector<std::string>{"/bin/true", "--x"}));
    } else {
      EXPECT_TRUE(command.empty());
    }
  }
}

// Root reads two entries through the user's home: one the user owns, and one behind a link to a
// folder closed to the user. Only the first may succeed, although root itself could open both.
TEST(AutostartEntryTest, RootReadsAnEntryInTheHomeWithTheUsersRights) {
  if (const std::string reason = testsupport::RootSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  // The sandbox user gets the same ids that RunAsUser is expected to act under, so the steps below
  // can create files in this home.
  testsupport::Sandbox sandbox(testsupport::Sandbox::Options().Ids(testsupport::kHostileUid, testsupport::kHostileGid));
  const std::string home = sandbox.user().home;
  // A folder only root may enter, holding an entry the user must not be able to have read or started.
  const std::string hidden = sandbox.Path("/var/private");
  std::filesystem::create_directories(hidden);
  // Mode 0700 shuts out everyone but the owner and root, so reading the entry inside shows that
  // root's own rights were used.
  ASSERT_EQ(chmod(hidden.c_str(), 0700), 0);
  testsupport::WriteFile(hidden + "/agent.desktop", Entry("Exec=/bin/true --hidden"));
  // Made with the user's rights, so the folder, entry and link belong to the user. The results 1,
  // 2 and 3 tell whether the folder, the file or the link failed.
  ASSERT_EQ(testsupport::RunAsUser([&] {
              if (mkdir((home + "/own").c_str(), 0755) != 0) return 1;
              const std::string own = home + "/own/agent.desktop";
              const std::string text = Entry("Exec=/bin/true --own");
              FILE* file = std::fopen(own.c_str(), "w");
              if (file == nullptr || std::fputs(text.c_str(), file) < 0 || std::fclose(file) != 0) return 2;
              // The link stands in for a folder above the entry, not for the entry itself;
              // refusing a link at the last component alone would not stop this read.
              return symlink(hidden.c_str(), (home + "/linked").c_str()) == 0 ? 0 : 3;
            }),
            0);

  std::vector<std::string> command;
  EXPECT_EQ(platform::ReadAutostartCommand(home + "/own/agent.desktop", command), platform::AutostartRead::kRead);
  EXPECT_EQ(command, (std::vector<std::string>{"/bin/true", "--own"}));
  // Drops the first read's result, so that the final check speaks for the second read.
  command.clear();
  EXPECT_EQ(platform::ReadAutostartCommand(home + "/linked/agent.desktop", command),
            platform::AutostartRead::kUnreadable)
      << "a link the user planted above the entry leads root nowhere the user could not go";
  EXPECT_TRUE(command.empty());
}

// Goes through three situations in turn: a user at the console, nobody there, and root at its own
// display. The fake launcher records requests, so the size of its list shows whether a start was
// asked for.
TEST(AutostartEntryTest, RootStartsTheCommandDetachedAsTheConsoleUserOrNotAtAll) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the start switches to the console user";
  testsupport::Sandbox sandbox(testsupport::Sandbox::Options().Ids(4321, 4321));
  platform::FakeProcessLauncher launcher;
  ASSERT_TRUE(platform::StartAutostartCommand({"/opt/app", "--autostart"}));
  ASSERT_EQ(launcher.requests.size(), 1u);
  const platform::LaunchRequest& request = launcher.requests[0];
  EXPECT_EQ(request.path, "/opt/app");
  // The vector's first element becomes the path and is not repeated here: {"/opt/app",
  // "--autostart"} leaves one argument.
  EXPECT_EQ(request.arguments, std::vector<std::string>{"--autostart"});
  EXPECT_TRUE(request.detached);
  // Must hold before the uid is read; an absent user would mean a start with root's own identity.
  ASSERT_TRUE(request.asUser.has_value());
  EXPECT_EQ(request.asUser->uid, 4321u);

  // From here on there is no console user to switch to, so the request count has to stay at 1.
  sandbox.consoleUser().Set(std::nullopt);
  EXPECT_FALSE(platform::StartAutostartCommand({"/opt/app"}));
  EXPECT_EQ(launcher.requests.size(), 1u) << "nobody at the console nor at a display: nothing starts as root";
  EXPECT_FALSE(platform::StartAutostartCommand({}));

  // Root at its own display is the one the entry starts for.
  platform::SetDisplayForTesting(true);
  ASSERT_TRUE(platform::StartAutostartCommand({"/opt/app"}));
  ASSERT_EQ(launcher.requests.size(), 2u);
  // No user to switch to is right in this case alone, since root is the one at the display.
  EXPECT_FALSE(launcher.requests[1].asUser.has_value());
  platform::SetDisplayForTesting(false);
}

}  // namespace
