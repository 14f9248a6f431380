// The install helper from the installer's side, against the stand-in helper as a real process: finding a location
// root may start it from, the handshake and its answers, the hand-over to the next pipe, the token, the read
// polls and the user's quit while the handshake waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/string_utils.h"
#include "platform/running_executable.h"
#include "testsupport/build_signing.h"
#include "testsupport/test_files.h"
#include "workflow/install_helper_interface.h"
#include "workflow/tests/workflow_test_fixture.h"

namespace workflow_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

WorkflowTimings ShortTimings() {
  WorkflowTimings timings;
  timings.pipeOpenRetryInterval = 20ms;
  timings.installHelperOpenTimeout = 5000ms;
  timings.installHelperSyncTimeout = 5000ms;
  timings.installHelperAuthResponseTimeout = 5000ms;
  timings.installHelperCancelCheck = 20ms;
  return timings;
}

class InstallHelperTest : public WorkflowTest {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but gtest still calls TearDown, so the steps there
    // must also work when nothing was placed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the install helper is started as root from root's folders";
    ASSERT_TRUE(trust_.ok());
    fs::create_directories(sandbox_.Path("/tmp"));
    fs::permissions(sandbox_.Path("/tmp"), fs::perms::all | fs::perms::sticky_bit);
    platform::SetRunningExecutablePathForTesting(sandbox_.Path("/media/Installer/Install.app/Contents/MacOS/Install"));
    UseWords(testsupport::ReadFile(TOKEN_WORDS_FILE));
  }
  void TearDown() override {
    // A stand-in still waiting for its next client is not left behind.
    Harvest();
    EndStarted();
    // This path and the words file are static settings that outlive the fixture; left alone, they
    // would point later tests into this test's sandbox.
    platform::SetRunningExecutablePathForTesting("");
    InstallHelperInterface::tokenWords().setFileForTesting("");
  }

  // Notes the stand-ins the records name, before a row removes them.
  void Harvest() {
    for (const std::string& path : {firstLocation(), secondLocation()}) {
      std::istringstream lines(testsupport::ReadFile(path + ".record"));
      std::string line;
      while (std::getline(lines, line)) {
        // "started pid=" is 12 characters long, so substr(12) starts at the number: "started
        // pid=4711" adds 4711. The rfind with position 0 matches at the start of the line alone.
        if (line.rfind("started pid=", 0) == 0) started_.push_back(std::stoi(line.substr(12)));
      }
    }
  }
  // Ends every stand-in started so far, so none still writes into a folder a row removes.
  void EndStarted() {
    for (pid_t pid : started_) {
      if (kill(pid, SIGKILL) != 0) continue;
      // waitpid reaps a child of this process and returns its pid; until then the child would
      // linger as a zombie. For another process's child it fails at once, and the loop below polls
      // with signal 0 instead.
      if (waitpid(pid, nullptr, 0) == pid) continue;
      // Not our child: wait until the kernel has taken it (a few seconds at most).
      for (int i = 0; i < 5000 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The kernel may hand an ended pid to another process, so keeping it here could make a later
    // call kill a stranger.
    started_.clear();
  }
  // Gives a row an empty start, with programs, faults and records gone together. Otherwise a
  // "reinit" line from an earlier row could answer for the current one.
  void RemoveHelpers() {
    Harvest();
    EndStarted();
    fs::remove_all(sandbox_.Path("/media/ElevationManager"));
    fs::remove_all(sandbox_.Path("/var/lib/Morva"));
  }

  std::string firstLocation() const { return sandbox_.Path("/media/ElevationManager/Morva Installer"); }
  std::string secondLocation() const {
    return sandbox_.Path("/var/lib/Morva/Morva Desktop Common/ElevationManager/Morva Installer");
  }

  // The stand-in at `path` with its fault switches.
  void PlaceHelper(const std::string& path, const std::string& faults = "") {
    ASSERT_TRUE(testsupport::PlaceSignedFile(INSTALL_HELPER_STAND_IN_PATH, path));
    // The row's switches come after the defaults, one per line and each ended by a newline. A row
    // that sets idle-timeout-ms=600000 therefore leaves two lines for that key, with 5000 first.
    testsupport::WriteFile(path + ".faults", "system-root=" + sandbox_.root() +
                                                 "\nconsole-uid=0\nopen-retry-ms=20\nopen-timeout-ms=5000\nidle-timeout-ms=5000\n" + faults);
  }
  static std::string Record(const std::string& path) { return testsupport::ReadFile(path + ".record"); }
  // Waits until the stand-in recorded `line` (it records after it acts); false after a few seconds.
  static bool AwaitRecord(const std::string& path, const std::string& line, bool prefixOnly = false) {
    for (int i = 0; i < 5000; ++i) {
      // The added newline keeps a half-written or longer line from matching. With prefixOnly,
      // "connected" also matches when a pipe name follows that the caller does not spell out.
      if (Record(path).find(prefixOnly ? line : line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void UseWords(const std::string& text) {
    testsupport::WriteFile(sandbox_.Join("words.txt"), text);
    InstallHelperInterface::tokenWords().setFileForTesting(sandbox_.Join("words.txt"));
  }
  // Lines from now on only.
  void Mark() { mark_ = logger_.entries().size(); }
  int WarningsStartingWith(const std::string& prefix) const {
    const std::vector<testing_log::RecordingLogger::Entry> lines = logger_.entries();
    int count = 0;
    for (size_t i = mark_; i < lines.size(); ++i) {
      if (lines[i].level == quil::QUIL_LOG_WARN && lines[i].text.rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }
  bool Warned(const std::string& text) const {
    const std::vector<testing_log::RecordingLogger::Entry> lines = logger_.entries();
    for (size_t i = mark_; i < lines.size(); ++i) {
      if (lines[i].level == quil::QUIL_LOG_WARN && lines[i].text == text) return true;
    }
    return false;
  }
  static std::string NewName() {
    std::string name;
    StringUtils::GUIDString(name);
    return name;
  }

  testsupport::ScopedBuildSigningTrust trust_;
  size_t mark_ = 0;
  std::vector<pid_t> started_;
};

TEST_F(InstallHelperTest, TheTokenIsTheDigestOfTheWordsAroundTheMinute) {
  const AuthTokenWords words{"TESTA", "TST"};
  // 2024-03-05 07:09:30 UTC.
  EXPECT_EQ(BuildAuthTokenAt(words, 1709622570), "869385f9cd20f1b813b61dd1c900383c");
  // The sample time is 30 seconds into its minute, so minus 30 gives 07:09:00 and plus 29 gives
  // 07:09:59, both within it. Plus 30 is 07:10:00, where the token must change.
  EXPECT_EQ(BuildAuthTokenAt(words, 1709622570 - 30), BuildAuthTokenAt(words, 1709622570 + 29)) << "one minute";
  EXPECT_NE(BuildAuthTokenAt(words, 1709622570), BuildAuthTokenAt(words, 1709622570 + 30));

  const struct {
    const char* name;
    std::string text;
    bool read;
  } rows[] = {
      {"two lines", "TESTA\nTST\n", true},
      {"Windows line ends", "TESTA\r\nTST\r\n", true},
      {"a prefix of four letters", "TEST\nTST\n", false},
      {"lower case", "testa\ntst\n", false},
      {"one line", "TESTA\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::WriteFile(sandbox_.Join("words"), row.text);
    const std::optional<AuthTokenWords> read = LoadAuthTokenWords(sandbox_.Join("words"));
    ASSERT_EQ(read.has_value(), row.read);
    if (read) {
      // With Windows line ends this also proves that the carriage return is stripped, as it would
      // otherwise end the prefix.
      EXPECT_EQ(read->prefix, "TESTA");
      EXPECT_EQ(read->suffix, "TST");
    }
  }
}

// A faulty row expects the warning of the step it spoils, either the SYNC packet or the
// authentication answer. The case of a status text counts: "FALSE" passes as elevated, "false"
// does not.
TEST_F(InstallHelperTest, TheHandshakeSucceedsOnlyWithAValidSyncAndAPositiveAnswer) {
  const struct {
    const char* name;
    std::string faults;
    bool otherWords;
    bool handshake;
    std::string warning;  // besides "Handshake with MAMHelper failed"
  } rows[] = {
      {"genuine and elevated", "", false, true, ""},
      {"eStatus FALSE counts as elevated", "estatus=FALSE\n", false, true, ""},
      {"SYNC with a trailing blank", "sync=trailing-blank\n", false, false, "Validation of SYNC pkt failed!"},
      {"SYNC that is not XML", "sync=not-xml\n", false, false, "Validation of SYNC pkt failed!"},
      {"no eStatus", "estatus=missing\nsignstatus=true\n", false, false, "Validation of AUTH_RESP pkt failed"},
      {"eStatus false", "estatus=false\n", false, false, "Install Helper is not elevated"},
      {"no signStatus", "signstatus=missing\n", false, false, "Validation of AUTH_RESP pkt failed"},
      {"signStatus false", "signstatus=false\n", false, false, "Install Helper is not genuine"},
      {"a token of other words", "", true, false, "Validation of AUTH_RESP pkt failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Two rows in succession expect the same SYNC warning; without a new mark the second could
    // pass on the first one's line.
    Mark();
    RemoveHelpers();
    PlaceHelper(firstLocation(), row.faults);
    UseWords(row.otherWords ? "OTHER\nWRD\n" : testsupport::ReadFile(TOKEN_WORDS_FILE));
    InstallHelperInterface helper(context_, ShortTimings());
    const std::string next = NewName();

    EXPECT_EQ(helper.launchInstallHelper(next), row.handshake);
    EXPECT_EQ(helper.isConnected(), row.handshake);
    if (row.handshake) {
      EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_INFO, "Install Helper Path is " + firstLocation()));
      EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_INFO, "LMM: MD5 getSignatureStringOfData = ****"));
      EXPECT_TRUE(AwaitRecord(firstLocation(), "reinit " + next)) << Record(firstLocation());
      // Needs no wait of its own: authentication comes before the hand-over, so once the reinit
      // line is there, this one is too. The pid is that of the test process, which plays the
      // installer.
      EXPECT_NE(Record(firstLocation()).find("auth ok pid=" + std::to_string(getpid()) + "\n"), std::string::npos);
    } else {
      EXPECT_TRUE(Warned(row.warning));
      EXPECT_TRUE(Warned("Handshake with MAMHelper failed"));
      EXPECT_EQ(Record(firstLocation()).find("reinit "), std::string::npos);
    }
    if (row.otherWords) {
      EXPECT_TRUE(AwaitRecord(firstLocation(), "auth bad-token"));
    }
  }
}

// Two interface objects in one process play the two sides: the first launches the helper and moves
// it to a new pipe name, the second meets it there without launching anything.
TEST_F(InstallHelperTest, TheInteractiveProcessShakesHandsOnTheNameTheHelperWasMovedTo) {
  PlaceHelper(firstLocation());
  const std::string second = NewName();
  InstallHelperInterface elevated(context_, ShortTimings());
  ASSERT_TRUE(elevated.launchInstallHelper(second));
  ASSERT_TRUE(AwaitRecord(firstLocation(), "reinit " + second));

  InstallHelperInterface interactive(context_, ShortTimings());
  ASSERT_TRUE(interactive.handshake(second));
  EXPECT_TRUE(AwaitRecord(firstLocation(), "connected " + second));
  EXPECT_FALSE(interactive.isConnected()) << "only a launch sets it";

  // The bridge stays open: a second handshake fails at once, and the hand-over goes through it.
  Mark();
  EXPECT_FALSE(interactive.handshake(second));
  EXPECT_TRUE(Warned("Problem initializing Communication Channel."));
  EXPECT_FALSE(interactive.sendReinit(""));
  const std::string third = NewName();
  EXPECT_TRUE(interactive.sendReinit(third));
  EXPECT_TRUE(AwaitRecord(firstLocation(), "reinit " + third));
}

TEST_F(InstallHelperTest, AReadTimeOutOf25msPollsTwice) {
  PlaceHelper(firstLocation(), "sync=missing\n");
  WorkflowTimings timings = ShortTimings();
  timings.installHelperSyncTimeout = 25ms;
  // An hour keeps the 20 ms cancel interval of ShortTimings from adding wake-ups to this read, so
  // the count reflects the read's own polls.
  timings.installHelperCancelCheck = std::chrono::hours(1);
  std::atomic<int> asked{0};
  InstallHelperInterface helper(context_, timings, [&] {
    ++asked;
    return false;
  });
  EXPECT_FALSE(helper.launchInstallHelper(NewName()));
  EXPECT_TRUE(Warned("Did not receive SYNC pkt."));
  EXPECT_TRUE(Warned("time out in reading from pipe"));
  // The count covers the whole launch, opening included, so one more question anywhere before the
  // timeout would fail this.
  EXPECT_EQ(asked.load(), 2);
}

// Only a confirmed quit or the application's quit ends a waiting handshake; a cancel asks to confirm the quit, and
// a user who declines it still gets the helper.
TEST_F(InstallHelperTest, OnlyAConfirmedQuitEndsAWaitingHandshake) {
  const struct {
    const char* name;
    bool helperRuns;  // from the start; else nobody opens the other end until the user acts
    std::function<void(const std::string&)> user;
    bool handshakes;
  } rows[] = {
      {"a cancel while the pipe opens asks to confirm, and the confirmed quit ends the wait", false,
       [this](const std::string&) {
         workflow_->sharedState().uiAction = UIAction::kCancel;
         // The confirmed quit overwrites the cancel in the same field, so it has to wait until the
         // cancel has been seen and the dialog shown.
         EXPECT_TRUE(context_.view.WaitForCall("showQuitConfirmation()"));
         workflow_->sharedState().uiAction = UIAction::kQuitConfirmed;
       },
       false},
      {"a cancel while the pipe opens, declined, goes on waiting for the helper", false,
       [this](const std::string& name) {
         workflow_->sharedState().uiAction = UIAction::kCancel;
         if (!context_.view.WaitForCall("showQuitConfirmation()")) {
           ADD_FAILURE() << "no quit confirmation";
           workflow_->sharedState().uiAction = UIAction::kQuitConfirmed;  // the wait must end all the same
           return;
         }
         workflow_->sharedState().uiAction = UIAction::kQuitDeclined;
         // The helper comes after all, moved to the name the interactive process waits on.
         PlaceHelper(firstLocation());
         // A second interface object does the elevated side's launch and hands the helper over to
         // the name on which the test thread is still waiting.
         InstallHelperInterface elevated(context_, ShortTimings());
         EXPECT_TRUE(elevated.launchInstallHelper(name));
       },
       true},
      {"the user confirms quitting while SYNC is awaited", true,
       [this](const std::string&) {
         AwaitRecord(firstLocation(), "connected", /*prefixOnly=*/true);
         workflow_->sharedState().uiAction = UIAction::kQuitConfirmed;
       },
       false},
      {"the application quits while SYNC is awaited", true,
       [this](const std::string&) {
         AwaitRecord(firstLocation(), "connected", /*prefixOnly=*/true);
         context_.setQuitFlag(true);
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RemoveHelpers();
    context_.setQuitFlag(false);
    // Otherwise the confirmation shown in the first row would satisfy WaitForCall in the second
    // before its own cancel was handled.
    context_.view.Clear();
    WorkflowTimings timings = ShortTimings();
    // With limits of an hour a wait does not end by timing out during the test, so the result
    // depends on what the user thread does.
    timings.installHelperOpenTimeout = std::chrono::hours(1);
    timings.installHelperSyncTimeout = std::chrono::hours(1);
    workflow_ = std::make_unique<WorkflowManager>(context_, timings);
    context_.manager = workflow_.get();
    workflow_->sharedState().confirmQuit = 1;
    Mark();
    const std::string name = NewName();
    if (row.helperRuns) PlaceHelper(firstLocation(), "sync=missing\nidle-timeout-ms=600000\n");
    // Has to start before the call below, which blocks. It uses row and name by reference, so the
    // join must come before either goes out of scope.
    std::thread user([&] { row.user(name); });
    const bool handshook = row.helperRuns ? workflow_->installHelper().launchInstallHelper(name)
                                          : workflow_->installHelper().handshake(name);
    user.join();
    EXPECT_EQ(handshook, row.handshakes);
    EXPECT_EQ(Warned("Waiting for the install helper was cancelled."), !row.handshakes);
  }
}

TEST_F(InstallHelperTest, OnlyALocationOfRootsWithTheMakersProgramIsUsed) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool launched;
    std::string notUsed;  // the start of the warning about the first location, "" for none
  } rows[] = {
      {"neither location has a helper", [] {}, false, ""},
      {"the first lies in a folder others may write",
       [&] {
         PlaceHelper(firstLocation());
         // Comes after PlaceHelper, because the folder must exist before its mode can be changed.
         // Mode 0777 lets any user replace the program in it.
         chmod(sandbox_.Path("/media/ElevationManager").c_str(), 0777);
       },
       false, "a folder another user may change"},
      {"the first is another user's",
       [&] {
         PlaceHelper(firstLocation());
         ASSERT_EQ(chown(firstLocation().c_str(), 4321, 4321), 0);
       },
       false, "a program another user may change"},
      {"the first is not signed",
       [&] {
         PlaceHelper(firstLocation());
         fs::remove(firstLocation() + ".p7s");
       },
       false, "it is not signed by the maker"},
      {"the second serves when the first cannot", [&] {
         PlaceHelper(firstLocation());
         fs::remove(firstLocation() + ".p7s");
         PlaceHelper(secondLocation());
       },
       true, "it is not signed by the maker"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RemoveHelpers();
    Mark();
    row.prepare();
    InstallHelperInterface helper(context_, ShortTimings());
    EXPECT_EQ(helper.launchInstallHelper(NewName()), row.launched);
    // In the failing rows the second location is empty, so the search must have gone on to it and
    // logged this. In the last row it holds a helper and the line must be absent.
    EXPECT_EQ(Warned("Install Helper does not exists at path '" + secondLocation() + "'"), !row.launched);
    EXPECT_FALSE(fs::exists(firstLocation() + ".record")) << "the first location's program never ran";
    EXPECT_EQ(fs::exists(secondLocation() + ".record"), row.launched);
    if (!row.notUsed.empty()) {
      EXPECT_EQ(WarningsStartingWith("Install Helper at '" + firstLocation() + "' is not used: " + row.notUsed), 1);
    }
  }
}

}  // namespace
}  // namespace workflow_test
