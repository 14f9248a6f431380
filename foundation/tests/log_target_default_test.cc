/*
 * Drives a real log target against files in a sandbox and checks what ends up on disk: line
 * format, masking, level filter, ownership, rotation, pruning and the header. Most tests build a
 * target through the fixture, register it with the process-wide logging core, write through the
 * core or a logger, and read the file back split at " | ". Rotation and pruning are also called
 * directly, without waiting for the interval. Forked children serve where a lock, a resource limit
 * or a second writer has to live in another process.
 */
#include "foundation/log_target_default.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <thread>

#include "foundation/file_utils.h"
#include "foundation/logging_core.h"
#include "foundation/quil_logger.h"
#include "foundation/tests/log_test_support.h"
#include "testsupport/sandbox.h"

namespace {

using logtest::Child;
using logtest::Lines;
using logtest::ReadFile;
using testsupport::Sandbox;
using logtest::Split;
using logtest::WriteFile;
namespace fs = std::filesystem;

constexpr char kRule[] = "******************************************************************************";

// Owns the sandbox and the targets of one test. The logging core outlives the test, so targets
// that makeTarget hands out are taken out of it again at the end.
class LogTargetTest : public ::testing::Test {
 protected:
  LogTargetTest() : sandbox(Sandbox::Options().Ids(4242, 4243)) {}
  ~LogTargetTest() override {
    // Runs before the members are destroyed, so the core holds no pointer to a target that is
    // gone. Targets that were never registered may be passed too.
    for (auto& target : targets) quil::LoggingCore::getInstance()->unregisterTarget(target.get());
  }

  // Builds a target that logs to the default folder. The fixture keeps ownership, and the returned
  // pointer stays valid until the test ends, even when later calls make the vector grow.
  quil::LogTargetDefault* makeTarget(const char* identifier, const char* file = "QZApp.log",
                                     quil::LogRotationLimits limits = {}) {
    targets.push_back(std::make_unique<quil::LogTargetDefault>(identifier));
    quil::LogTargetDefault* target = targets.back().get();
    // The limits are, in order, the size for trace, the size for debug, the size for the other
    // levels, and the seconds between two size checks.
    target->setRotationLimits(limits);
    EXPECT_TRUE(target->setLogFile(file, ""));
    // Names the lock that belongs to the log file, for clean-up. The number 11 is the one
    // LineIsWrittenWhenTheLockCannotBeHad uses to create the lock on this same path.
    sandbox.Forget(target->getLogFilePath(), 11);
    return target;
  }
  bool registerTarget(quil::LogTargetDefault* target) {
    return quil::LoggingCore::getInstance()->registerTarget(target);
  }
  // Sends a finished text with fixed context fields, so a test looks just at level and message.
  // The text is not a format string, and a percent sign in it is kept.
  void write(const char* identifier, quil::Log_Level level, const char* message, unsigned long long timeMs = 0) {
    quil::LoggingCore::getInstance()->log(identifier, level, "s", "d", "sd", "c", "x1", "x2", message, timeMs);
  }
  std::string logPath() const { return sandbox.logFolder() + "/QZApp.log"; }
  // Every line of the live file and of its copies, split into fields.
  std::vector<std::vector<std::string>> allLines() const {
    // Rotation moves lines out of the live file, so a count of what was written has to include the
    // copies.
    std::vector<std::string> files = copies();
    files.push_back("QZApp.log");
    std::vector<std::vector<std::string>> lines;
    for (const auto& name : files) {
      for (const auto& line : Lines(ReadFile(sandbox.logFolder() + "/" + name))) lines.push_back(Split(line, " | "));
    }
    return lines;
  }
  std::vector<std::string> copies() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox.logFolder())) {
      std::string name = entry.path().filename();
      // The space after the name separates copies such as "QZApp 2024-01-31 10-20-30.log" from the
      // live file "QZApp.log".
      if (name.rfind("QZApp ", 0) == 0) names.push_back(name);
    }
    // The directory order is unspecified. Sorting by name puts copies in order of time, as the
    // stamp runs from year to second.
    std::sort(names.begin(), names.end());
    return names;
  }

  Sandbox sandbox;
  // Declared after the sandbox and therefore destroyed before it, while the folders still exist.
  std::vector<std::unique_ptr<quil::LogTargetDefault>> targets;
};

TEST_F(LogTargetTest, LineHasTheExactFormat) {
  auto* target = makeTarget("T");
  ASSERT_TRUE(registerTarget(target));
  // Ends in 045 milliseconds, which checks that the fraction is padded to three digits:
  // 1765794030045 / 1000 gives the second, and the rest prints as ":045".
  const unsigned long long timeMs = 1765794030045ULL;
  write("T", quil::QUIL_LOG_ERROR, "disk is 100% full", timeMs);
  quil::Logger logger("T", "4711", "MSU", "QPM", "Comp");
  logger.warn(nullptr, "value %d of %s", 7, "eight");

  time_t seconds = static_cast<time_t>(timeMs / 1000);
  tm local{};
  localtime_r(&seconds, &local);
  char when[128];
  // Built with the same local time and locale formats as the expected line, so the test holds in
  // any time zone.
  strftime(when, sizeof when, "%x %X", &local);
  const std::string threadAndUser =
      std::to_string(static_cast<int>(syscall(SYS_gettid))) + " | " + std::to_string(geteuid()) + " | ";
  auto lines = Lines(ReadFile(logPath()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(when) + ":045 | [ERROR] | s | d | sd | c | x1 | x2 | " + threadAndUser +
                          "disk is 100% full");
  auto fields = Split(lines[1], " | ");
  // Time, level, six context fields, thread id, user id and message make 11.
  ASSERT_EQ(fields.size(), 11u);
  EXPECT_EQ(fields[1], "[WARN]");
  EXPECT_EQ(std::vector<std::string>(fields.begin() + 2, fields.begin() + 8),
            (std::vector<std::string>{"4711", "MSU", "QPM", "Comp", "", ""}));
  EXPECT_EQ(fields[10], "value 7 of eight");
  // The 4 extra characters are the colon and three digits of milliseconds.
  EXPECT_EQ(fields[0].size(), std::string(when).size() + 4);
}

// Pins which parts of XML-like text are masked. Element names match in any letter case but as
// whole names, so "users" is left alone while "user" is masked. Values of password and user
// attributes are masked in either kind of quote. Empty content stays empty, and an element without
// an end tag is left as it is.
TEST_F(LogTargetTest, CredentialsAreMasked) {
  struct Case {
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {"<password>secret</password>", "<password>****</password>"},
      {"<PassWord>Secret</PASSWORD>", "<PassWord>****</PASSWORD>"},
      {"<user></user>", "<user></user>"},
      {"<user>ann</user> and <user>bob</user>", "<user>****</user> and <user>****</user>"},
      {"<username>bob</username>", "<username>****</username>"},
      {"<users>all</users>", "<users>all</users>"},
      {"</password> then <password>secret</password>", "</password> then <password>****</password>"},
      {"<password type=\"plain\">secret</password>", "<password type=\"plain\">****</password>"},
      {"<proxy password=\"secret\" user='bob' host=\"h\"/>", "<proxy password=\"****\" user='****' host=\"h\"/>"},
      {"<proxy-user>u</proxy-user><proxypass>p</proxypass>", "<proxy-user>****</proxy-user><proxypass>****</proxypass>"},
      {"<proxy-password>a</proxy-password><proxypassword>b</proxypassword>",
       "<proxy-password>****</proxy-password><proxypassword>****</proxypassword>"},
      {"<proxyuser>u</proxyuser><proxyusername>v</proxyusername>",
       "<proxyuser>****</proxyuser><proxyusername>****</proxyusername>"},
      {"<password/> stays", "<password/> stays"},
      {"<password>no end", "<password>no end"},
      {"plain text with password but no element", "plain text with password but no element"},
  };
  // Neither given a file nor registered, since the masking works on strings alone.
  quil::LogTargetDefault target("M");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string out;
    target.hideDataOfXMLTag(c.message, out);
    EXPECT_EQ(out, c.expected) << c.message;
  }
}

// A message in which "eyJ" is followed later by ".eyJ" is replaced as a whole by a fixed warning,
// whatever its own level was. One "eyJ" alone is not enough, so the third message is written
// unchanged.
TEST_F(LogTargetTest, TokensSkipTheMessageAsWarning) {
  auto* target = makeTarget("T");
  ASSERT_TRUE(registerTarget(target));
  write("T", quil::QUIL_LOG_INFO, "token eyJhbGciOi.eyJzdWIiOi.sig");
  // The ".eyJ" at the start has no "eyJ" before it; the pair is formed by the later two.
  write("T", quil::QUIL_LOG_ERROR, "x.eyJ before eyJ then .eyJ");
  write("T", quil::QUIL_LOG_INFO, "only eyJhbGciOi here");
  auto lines = Lines(ReadFile(logPath()));
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    auto fields = Split(lines[i], " | ");
    EXPECT_EQ(fields[1], "[WARN]");
    EXPECT_EQ(fields.back(), "Found access/device token. Log skipped.");
  }
  EXPECT_EQ(Split(lines[2], " | ").back(), "only eyJhbGciOi here");
}

TEST_F(LogTargetTest, LevelFiltersLines) {
  auto* target = makeTarget("T");
  target->setLogLevel(quil::QUIL_LOG_WARN);
  ASSERT_TRUE(registerTarget(target));
  write("T", quil::QUIL_LOG_INFO, "dropped");
  write("T", quil::QUIL_LOG_WARN, "kept");
  // A number above the known levels passes the WARN filter and gets the label [ALL] instead of
  // being dropped.
  write("T", static_cast<quil::Log_Level>(99), "outside the scale");
  auto lines = Lines(ReadFile(logPath()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Split(lines[0], " | ").back(), "kept");
  EXPECT_EQ(Split(lines[1], " | ")[1], "[ALL]");
}

// A marker file can make logging more detailed but not less: with QZApp.debug present, a request
// for TRACE stays TRACE. A marker named after another log has no effect.
TEST_F(LogTargetTest, MarkerFilesRaiseTheLevel) {
  struct Case {
    const char* marker;
    quil::Log_Level requested;
    quil::Log_Level expected;
  };
  const Case cases[] = {
      {"QZApp.trace", quil::QUIL_LOG_ERROR, quil::QUIL_LOG_TRACE},
      {"QZApp.debug", quil::QUIL_LOG_INFO, quil::QUIL_LOG_DEBUG},
      {"QZApp.debug", quil::QUIL_LOG_TRACE, quil::QUIL_LOG_TRACE},
      {"msu.trace", quil::QUIL_LOG_INFO, quil::QUIL_LOG_TRACE},
      {"msu.debug", quil::QUIL_LOG_WARN, quil::QUIL_LOG_DEBUG},
      {"Other.trace", quil::QUIL_LOG_INFO, quil::QUIL_LOG_INFO},
      {nullptr, quil::QUIL_LOG_WARN, quil::QUIL_LOG_WARN},
  };
  auto* target = makeTarget("T");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker ? c.marker : "no marker");
    // These markers lie in logsFolder(), while the "keeplogs" marker of the pruning tests lies in
    // logFolder().
    std::string marker = c.marker ? sandbox.logsFolder() + "/" + c.marker : std::string();
    if (c.marker) WriteFile(marker, "");
    // The marker takes effect inside this call, so the file has to exist before it.
    target->setLogLevel(c.requested);
    EXPECT_EQ(target->getLogLevel(), c.expected) << (c.marker ? c.marker : "none");
    // Removed at once, or it would still raise the level in the cases that follow.
    if (c.marker) fs::remove(marker);
  }
}

TEST_F(LogTargetTest, FolderAndFileAreTheConsoleUsersAndPrivate) {
  auto* target = makeTarget("T");
  ASSERT_TRUE(registerTarget(target));
  EXPECT_EQ(target->getLogFilePath(), logPath());
  // Both folder levels are created by the target and have to be closed to others, not just the
  // innermost one.
  for (const std::string& folder : {sandbox.logsFolder() + "/Lumera", sandbox.logFolder()}) {
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    // Giving a folder to user 4242, the id set in the fixture, needs root; without root just the
    // mode can be checked.
    if (geteuid() == 0) {
      EXPECT_EQ(info.st_uid, 4242u) << folder;
    }
  }
  struct stat info {};
  ASSERT_EQ(lstat(logPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  if (geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 4242u);
  }
}

// Covers two planted links. A link in place of the log file is swapped for a regular file and its
// destination keeps its content; a folder that is a link of another user makes setLogFile fail.
TEST_F(LogTargetTest, LinkedLogFileIsReplacedAndLinkedFolderRefused) {
  fs::create_directories(sandbox.logFolder());
  const std::string victim = sandbox.root() + "/victim";
  WriteFile(victim, "untouched");
  // Planted before the target exists, so the target meets the link when it first opens its file.
  fs::create_symlink(victim, logPath());
  sandbox.GiveHomeToUser();
  auto* target = makeTarget("T");
  ASSERT_TRUE(registerTarget(target));
  write("T", quil::QUIL_LOG_INFO, "line");
  EXPECT_FALSE(fs::is_symlink(logPath()));
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_EQ(Lines(ReadFile(logPath())).size(), 1u);

  fs::create_directories(sandbox.root() + "/real");
  fs::create_directory_symlink(sandbox.root() + "/real", sandbox.logFolder() + "/linked");
  // Planted by another user (a link of our own is one already when not root).
  if (geteuid() == 0) {
    ASSERT_EQ(lchown((sandbox.logFolder() + "/linked").c_str(), 65534, 65534), 0);
  }
  quil::LogTargetDefault linked("L");
  EXPECT_FALSE(linked.setLogFile("QZApp.log", (sandbox.logFolder() + "/linked").c_str()));
  // Has to be refused as well. This target lives on the stack and is not unregistered, so a listed
  // pointer would dangle after the test.
  EXPECT_FALSE(quil::LoggingCore::getInstance()->registerTarget(&linked));
  EXPECT_FALSE(fs::exists(sandbox.root() + "/real/QZApp.log"));
}

TEST_F(LogTargetTest, FileNameWithAFolderPartMakesTheTargetUnusable) {
  quil::LogTargetDefault target("U");
  // The name has to be a plain file name; folders go into the second argument. After this failure
  // the registration fails too and the core lists nothing for the identifier.
  EXPECT_FALSE(target.setLogFile("sub/QZApp.log", ""));
  EXPECT_FALSE(quil::LoggingCore::getInstance()->registerTarget(&target));
  EXPECT_TRUE(quil::LoggingCore::getInstance()->targetsOf("U").empty());
}

// Checks both sides of each limit: one byte below it the file stays, exactly at it the file is
// rotated. ERROR shares the limit of INFO.
TEST_F(LogTargetTest, ThresholdFollowsTheLevel) {
  struct Case {
    quil::Log_Level level;
    long long limit;
  };
  const quil::LogRotationLimits limits{300, 200, 100, 900};
  const Case cases[] = {{quil::QUIL_LOG_TRACE, 300}, {quil::QUIL_LOG_DEBUG, 200}, {quil::QUIL_LOG_INFO, 100},
                        {quil::QUIL_LOG_ERROR, 100}};
  auto* target = makeTarget("T", "QZApp.log", limits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    target->setLogLevel(c.level);
    WriteFile(logPath(), std::string(c.limit - 1, 'a'));
    // A direct call checks the size at once, although the limits ask for 900 seconds between
    // checks.
    ASSERT_TRUE(target->SegmentLogFile());
    EXPECT_EQ(fs::file_size(logPath()), static_cast<uintmax_t>(c.limit - 1)) << c.level;
    WriteFile(logPath(), std::string(c.limit, 'b'));
    ASSERT_TRUE(target->SegmentLogFile());
    // Rotation leaves an empty live file here, with no header in it.
    EXPECT_EQ(fs::file_size(logPath()), 0u) << c.level;
    // Clears the copies so that the next level starts with none.
    for (const auto& name : copies()) fs::remove(sandbox.logFolder() + "/" + name);
  }
}

TEST_F(LogTargetTest, RotationCopiesTheFileAndWritesTheHeader) {
  auto* target = makeTarget("T", "QZApp.log", {1000, 1000, 200, 900});
  ASSERT_TRUE(registerTarget(target));
  // In milliseconds, as the time argument of the log call expects.
  const unsigned long long now = static_cast<unsigned long long>(time(nullptr)) * 1000;
  for (int i = 0; i < 5; ++i) write("T", quil::QUIL_LOG_INFO, "a line that fills the file up");
  const std::string before = ReadFile(logPath());
  // Guards the test itself: the file is already over its limit of 200, so the missing copy below
  // is due to the interval and not to the size.
  ASSERT_GE(before.size(), 200u);
  EXPECT_TRUE(copies().empty());  // the size is read only after the interval
  // 901 seconds ahead is just past the interval of 900, so this write checks the size and rotates.
  // The line itself does not appear in the new live file.
  write("T", quil::QUIL_LOG_INFO, "fifteen minutes later", now + 901 * 1000);
  write("T", quil::QUIL_LOG_INFO, "after rotation");

  auto names = copies();
  ASSERT_EQ(names.size(), 1u);
  // Skips the 6 characters of "QZApp " and takes the 19 of a stamp such as "2024-01-31 10-20-30".
  std::string stamp = names[0].substr(6, 19);
  EXPECT_EQ(names[0], "QZApp " + stamp + ".log");
  // Compares just the beginning, since the copy may also hold the line that set off the rotation.
  EXPECT_EQ(ReadFile(sandbox.logFolder() + "/" + names[0]).substr(0, before.size()), before);
  auto lines = Lines(ReadFile(logPath()));
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    auto fields = Split(line, " | ");
    EXPECT_EQ(fields[1], "[INFO]");
    texts.push_back(fields.back());
  }
  // Six header lines and the one line written after the rotation.
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], kRule);
  EXPECT_EQ(texts[1].rfind("Bit: ", 0), 0u);
  EXPECT_EQ(texts[2].rfind("OS Locale: ", 0), 0u);
  EXPECT_EQ(texts[3].rfind("OS Name: ", 0), 0u);
  EXPECT_EQ(texts[4].rfind("OS Version: ", 0), 0u);
  EXPECT_EQ(texts[5], kRule);
  EXPECT_EQ(texts[6], "after rotation");
}

// The version is read from the property list of the application bundle, and its line is placed
// between "Bit: " and "OS Locale: ". That makes seven header lines instead of the six seen in the
// rotation test.
TEST_F(LogTargetTest, HeaderShowsTheInstalledDesktopApplicationVersion) {
  std::string utility;
  ASSERT_TRUE(QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_LUMERA_UTILITY, utility));
  fs::create_directories(utility + "/MLM/Lumera.app/Contents");
  WriteFile(utility + "/MLM/Lumera.app/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
            "<key>CFBundleShortVersionString</key><string>5.3.0.48</string></dict></plist>");
  auto* target = makeTarget("T");
  ASSERT_TRUE(registerTarget(target));
  target->logHeader(quil::QUIL_LOG_INFO, "s", "d", "sd", "c", nullptr, true);
  std::vector<std::string> texts;
  for (const auto& line : Lines(ReadFile(logPath()))) texts.push_back(Split(line, " | ").back());
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[1].rfind("Bit: ", 0), 0u);
  EXPECT_EQ(texts[2], "MLM Version: 5.3.0.48");
  EXPECT_EQ(texts[3].rfind("OS Locale: ", 0), 0u);
}

TEST_F(LogTargetTest, OversizedFileIsRotatedAtRegistrationAndWarnTargetWritesNoHeader) {
  fs::create_directories(sandbox.logFolder());
  // 501 bytes against a limit of 100, left behind as if by an earlier run.
  WriteFile(logPath(), std::string(500, 'z') + "\n");
  sandbox.GiveHomeToUser();
  auto* target = makeTarget("T", "QZApp.log", {1000, 1000, 100, 900});
  // Set before registration: the rotation happens there, and the level decides about both the size
  // limit and the header.
  target->setLogLevel(quil::QUIL_LOG_WARN);
  ASSERT_TRUE(registerTarget(target));
  // Registration checks the size at once and does not wait for the interval.
  ASSERT_EQ(copies().size(), 1u);
  write("T", quil::QUIL_LOG_WARN, "first after rotation");
  auto lines = Lines(ReadFile(logPath()));
  // No header precedes the line, because header lines are written at INFO and this target starts
  // at WARN.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Split(lines[0], " | ").back(), "first after rotation");
}

// Losing old lines is worse than a file over its limit, so the live file is emptied only after a
// complete copy. Two failures are tried: a copy that cannot be created and one that breaks off
// halfway.
TEST_F(LogTargetTest, FailedCopyLeavesTheLiveFileAsItIs) {
  auto* target = makeTarget("T", "QZApp.log", {100, 100, 100, 900});
  const std::string text(300, 'q');
  WriteFile(logPath(), text);
  // Every copy name of the next seconds is taken by a folder, so no copy can be made.
  std::vector<std::string> blockers;
  // The copy name contains the current second. Blocking five seconds in a row covers a slow run in
  // which the clock moves on before the rotation.
  for (int i = 0; i < 5; ++i) {
    time_t when = time(nullptr) + i;
    tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
    blockers.push_back(sandbox.logFolder() + "/QZApp " + stamp + ".log");
    fs::create_directories(blockers.back());
  }
  // A copy that fails still counts as success for the caller; the file just keeps growing.
  EXPECT_TRUE(target->SegmentLogFile());
  EXPECT_EQ(ReadFile(logPath()), text);
  for (const auto& folder : blockers) fs::remove(folder);

  // A copy cut short (here by a file-size limit) leaves the live file whole and no partial copy behind.
  Child shortCopy([&](int out) {
    // Without this the signal would end the child at the limit. Ignored, it lets the write fail
    // with an error that the target can handle.
    signal(SIGXFSZ, SIG_IGN);
    // 200 bytes are less than the 300 of the log, so the copy breaks off partway. The limit is set
    // in a child because it would otherwise hold for the rest of the test process.
    rlimit limit{200, 200};
    setrlimit(RLIMIT_FSIZE, &limit);
    target->SegmentLogFile();
    // K needs both: the live file unchanged and no copy left in the folder.
    Child::Report(out, ReadFile(logPath()) == text && copies().empty() ? 'K' : 'L');
  });
  EXPECT_EQ(shortCopy.Next(), 'K');
}

// Adds helpers to plant copies of a chosen day. The files are all created now, so a copy can be
// old by the date in its name alone.
class LogPruningTest : public LogTargetTest {
 protected:
  // Offset 0 is today and -1 yesterday, written as in the names of the copies.
  std::string day(int offset) {
    std::string date;
    quil::getOffSetDate(date, offset);
    return date;
  }
  void touch(const std::string& name) { WriteFile(sandbox.logFolder() + "/" + name, "x"); }
  bool exists(const std::string& name) { return fs::exists(sandbox.logFolder() + "/" + name); }
};

// Two rules act together: a copy has to be recent, and it has to be among the newest N. With N =
// 2, both copies of today stay, yesterday's goes as the third newest, and the one from three days
// ago goes by age.
TEST_F(LogPruningTest, KeepsTheLiveFileAndTheTwoNewestRecentCopiesOnly) {
  auto* target = makeTarget("T");
  const std::string today1 = "QZApp " + day(0) + " 00-00-01.log", today2 = "QZApp " + day(0) + " 00-00-02.log";
  const std::string yesterday = "QZApp " + day(-1) + " 23-59-59.log", old = "QZApp " + day(-3) + " 10-00-00.log";
  // Names that come close but are no copies of this log: no stamp, a wrong ending, a longer name,
  // or the stamp of another log. Pruning has to leave them alone.
  const std::vector<std::string> others = {"QZApp notes.log", "QZApp.log.bak", "QZAppendix.txt",
                                           "QZApp " + day(0) + " 00-00-03.txt", "Other " + day(-5) + " 10-00-00.log"};
  for (const auto& name : {today1, today2, yesterday, old}) touch(name);
  for (const auto& name : others) touch(name);
  // A folder that starts like a copy is neither removed nor searched.
  fs::create_directories(sandbox.logFolder() + "/QZApp folder");
  touch("QZApp folder/QZApp " + day(-4) + " 10-00-00.log");

  target->removeLogFilesExceptLastN(2);
  EXPECT_TRUE(exists("QZApp.log"));
  EXPECT_TRUE(exists(today1));
  EXPECT_TRUE(exists(today2));
  EXPECT_FALSE(exists(yesterday));
  EXPECT_FALSE(exists(old));
  for (const auto& name : others) EXPECT_TRUE(exists(name)) << name;
  EXPECT_TRUE(exists("QZApp folder/QZApp " + day(-4) + " 10-00-00.log"));
}

TEST_F(LogPruningTest, OldCopyGoesEvenWhenItIsAmongTheNewest) {
  auto* target = makeTarget("T");
  const std::string old = "QZApp " + day(-3) + " 10-00-00.log";
  touch(old);
  // Two copies may stay and there is just one, so the count would spare it; the age alone removes
  // it.
  target->removeLogFilesExceptLastN(2);
  EXPECT_FALSE(exists(old));
  EXPECT_TRUE(exists("QZApp.log"));
}

// The content of msu.trace has to equal "keeplogs" exactly. A trailing newline, which many editors
// add, is enough for pruning to go on.
TEST_F(LogPruningTest, KeepLogsMarkerStopsPruningOnlyWhenExact) {
  for (const char* marker : {"keeplogs", "keeplogs\n"}) {
    auto* target = makeTarget("T", "QZApp.log", {50, 50, 50, 900});
    const std::string old = "QZApp " + day(-3) + " 10-00-00.log";
    touch(old);
    WriteFile(sandbox.logFolder() + "/msu.trace", marker);
    // 100 bytes exceed the limit of 50, so the call below rotates and then prunes.
    WriteFile(logPath(), std::string(100, 'r'));
    ASSERT_TRUE(target->SegmentLogFile());
    EXPECT_EQ(exists(old), std::string(marker) == "keeplogs") << marker;
    // Also removes the old copy if it was kept, so the second round starts from the same state.
    for (const auto& name : copies()) fs::remove(sandbox.logFolder() + "/" + name);
  }
}

// Logging goes on without the lock: when another process holds it past the waiting time, the line
// is still written instead of being lost.
TEST_F(LogTargetTest, LineIsWrittenWhenTheLockCannotBeHad) {
  auto* target = makeTarget("T");
  // Keeps the test short, as the target gives up after 30 milliseconds.
  target->setLockTiming({std::chrono::milliseconds(30)});
  const std::string path = logPath();
  Child holder([&](int out) {
    quil::BinaryLock lock;
    Child::Report(out, lock.create(path, 11) && lock.wait() ? 'L' : 'F');
    // Stays alive with the lock held; returning would end its scope.
    pause();
  });
  // Waits for the report, otherwise the target could take the lock before the child does.
  ASSERT_EQ(holder.Next(), 'L');
  ASSERT_TRUE(registerTarget(target));
  write("T", quil::QUIL_LOG_INFO, "written anyway");
  EXPECT_EQ(Split(Lines(ReadFile(path)).at(0), " | ").back(), "written anyway");
}

// Two processes append to (and rotate) one log at once: every line arrives whole, none is lost.
TEST_F(LogTargetTest, TwoProcessesWritingOneLogLeaveEveryLineWhole) {
  constexpr int kLines = 1500;
  fs::create_directories(sandbox.logFolder());
  WriteFile(sandbox.logFolder() + "/msu.trace", "keeplogs");  // keep every copy, so every line can be counted
  sandbox.GiveHomeToUser();
  const std::string payload(200, 'p');
  auto writer = [&](char name) {
    return [&, name](int out) {
      quil::LogTargetDefault target("W");
      // The interval of 0 lets each write check the size. One writer alone produces over 300000
      // bytes against a limit of 20000, so rotations fall into the middle of the writing.
      target.setRotationLimits({20000, 20000, 20000, 0});
      bool ok = target.setLogFile("QZApp.log", "") && quil::LoggingCore::getInstance()->registerTarget(&target);
      // The letter becomes the component, which is field 5 of the line. Comparing it with the text
      // shows whether two lines were mixed.
      quil::Logger logger("W", "s", "d", "sd", std::string(1, name).c_str());
      for (int i = 0; ok && i < kLines; ++i) logger.info("%c-%05d-%s-end", name, i, payload.c_str());
      // The target is local to this function and has to leave the core before it is destroyed.
      quil::LoggingCore::getInstance()->unregisterTarget(&target);
      Child::Report(out, ok ? 'D' : 'F');
    };
  };
  sandbox.Forget(logPath(), 11);
  Child a(writer('A')), b(writer('B'));
  ASSERT_EQ(a.Next(), 'D');
  ASSERT_EQ(b.Next(), 'D');
  a.Wait();
  b.Wait();

  std::map<char, std::vector<int>> seen;
  for (const auto& fields : allLines()) {
    ASSERT_EQ(fields.size(), 11u);
    const std::string& text = fields.back();
    if (text == kRule || text.find(": ") != std::string::npos) continue;  // header lines
    // "A-", five digits, a dash, 200 characters of payload and "-end" add up to 212.
    ASSERT_EQ(text.size(), 2 + 5 + 1 + payload.size() + 4) << text;
    ASSERT_EQ(text.substr(text.size() - 4), "-end") << text;
    ASSERT_EQ(fields[5], text.substr(0, 1));
    // "A-00042-..." gives 42.
    seen[text[0]].push_back(std::stoi(text.substr(2, 5)));
  }
  for (char name : {'A', 'B'}) {
    auto& numbers = seen[name];
    std::sort(numbers.begin(), numbers.end());
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kLines)) << name;
    // After sorting, number i has to stand at position i. That rules out gaps as well as
    // duplicates, and the order of the copies does not matter.
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(numbers[i], i) << name;
  }
  EXPECT_FALSE(copies().empty());  // the log was rotated while both wrote
}

// Without merge, the given header stands alone: its top line and its field, two lines. With merge,
// its fields overwrite those of the own header with the same key, and the six own lines keep their
// order.
TEST_F(LogTargetTest, GivenHeadersReplaceOrMergeIntoTheOwnHeader) {
  auto* target = makeTarget("T");
  ASSERT_TRUE(registerTarget(target));
  quil::stLogHeader given;
  given.top = "== top ==";
  given.fields["Build: "] = "77";
  given.merge = false;
  target->logHeader(quil::QUIL_LOG_INFO, "a", "b", "c", "d", &given, true);
  // With an empty top, the merged header begins with the usual rule.
  given.top.clear();
  given.fields = {{"OS Name: ", "Merged OS"}};
  given.merge = true;
  target->logHeader(quil::QUIL_LOG_INFO, "a", "b", "c", "d", &given, true);
  std::vector<std::string> texts;
  for (const auto& line : Lines(ReadFile(logPath()))) texts.push_back(Split(line, " | ").back());
  ASSERT_EQ(texts.size(), 2u + 6u);
  EXPECT_EQ(texts[0], "== top ==");
  EXPECT_EQ(texts[1], "Build: 77");
  EXPECT_EQ(texts[2], kRule);
  // The second header starts at index 2 and its name line is the fourth, so 2 + 3 = 5.
  EXPECT_EQ(texts[5], "OS Name: Merged OS");
  EXPECT_EQ(texts[7], kRule);
}

// The limit belongs to the formatting: of 5000 characters the logger loses 906, while the same
// text handed over finished arrives complete.
TEST_F(LogTargetTest, FormattedMessagesAreCutAt4094Characters) {
  auto* target = makeTarget("T");
  ASSERT_TRUE(registerTarget(target));
  quil::Logger logger("T");
  const std::string text(5000, 'k');
  logger.info("%s", text.c_str());
  write("T", quil::QUIL_LOG_INFO, text.c_str());  // a finished message is written whole
  auto lines = Lines(ReadFile(logPath()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Split(lines[0], " | ").back(), std::string(4094, 'k'));
  EXPECT_EQ(Split(lines[1], " | ").back(), text);
}

// The counterpart of the two-process test within one process: four threads share one target while
// it rotates, and the lines are counted over the live file and the copies.
TEST_F(LogTargetTest, ThreadsWritingThroughOneTargetLeaveEveryLineWhole) {
  auto* target = makeTarget("T", "QZApp.log", {4000, 4000, 4000, 0});
  // Pruning would delete copies and with them lines that are counted below.
  WriteFile(sandbox.logFolder() + "/msu.trace", "keeplogs");
  ASSERT_TRUE(registerTarget(target));
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has a logger of its own; they meet in the one target registered for "T".
    threads.emplace_back([t] {
      quil::Logger logger("T", "s", "d", "sd", "c");
      for (int i = 0; i < kLines; ++i) logger.info("thread %d line %d %s", t, i, std::string(100, 'w').c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  int lines = 0;
  for (const auto& fields : allLines()) {
    ASSERT_EQ(fields.size(), 11u);
    // Skips the header lines that rotation adds.
    if (fields.back().rfind("thread ", 0) == 0) {
      ++lines;
      ASSERT_EQ(fields.back().substr(fields.back().size() - 100), std::string(100, 'w'));
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
