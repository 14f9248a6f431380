/*
 * Drives the logging facade from the outside: set a level, log with a tag, then read the file. The
 * facade keeps its state for the life of the process, so each scenario runs in a forked child with
 * a fresh instance while the parent checks the lines. Until a level is set, nothing is written.
 * Afterwards both the facade and the log target below it decide whether a message passes.
 */
#include "foundation/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/tests/log_test_support.h"
#include "testsupport/sandbox.h"

namespace {

using logtest::Child;
using logtest::Lines;
using logtest::Split;

// The facade is a process singleton: each case drives it in a child of its own and reads the file afterwards.
class FacadeTest : public ::testing::Test {
 protected:
  FacadeTest() {
    sandbox.Forget(sandbox.home(), 2147483547);
    sandbox.Forget(logPath(), 11);
  }
  std::string logPath() const { return sandbox.logFolder() + "/QZApp.log"; }
  // Runs `body` with the facade in a child; returns the lines of the log as field lists.
  std::vector<std::vector<std::string>> run(const std::function<void(Logger*)>& body) {
    Child child([&](int out) {
      Logger* logger = Logger::getInstance();
      body(logger);
      // P tells the parent that the facade logs to another file than the one the test reads.
      Child::Report(out, logger->logFilePath() == logPath() ? 'D' : 'P');
    });
    EXPECT_EQ(child.Next(), 'D');
    // Reading starts after the child has ended, so its output is complete.
    child.Wait();
    std::vector<std::vector<std::string>> lines;
    for (const auto& line : Lines(logtest::ReadFile(logPath()))) lines.push_back(Split(line, " | "));
    return lines;
  }

  testsupport::Sandbox sandbox;
};

TEST_F(FacadeTest, WritesNothingBeforeTheLevelIsSet) {
  auto lines = run([](Logger* logger) {
    logger->logFatal("QPM", "fatal before any level");
    logger->logInfo("QPM", "info before any level");
  });
  EXPECT_TRUE(lines.empty());
}

TEST_F(FacadeTest, SettingTheLevelWritesTheBuildAndVerbosityLines) {
  auto lines = run([](Logger* logger) {
    logger->setLogLevel(4, "QPM", nullptr);
    logger->logInfo("Native-Utils", "after %s", "setup");
    logger->logDebug("Native-Utils", "debug is off");
  });
  ASSERT_EQ(lines.size(), 3u);
  // No session was given, and the child's process id is not known here, so the value is taken from
  // the first line and only checked for not being empty.
  const std::string pid = lines[0][2];
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(std::vector<std::string>(lines[0].begin() + 1, lines[0].begin() + 8),
            (std::vector<std::string>{"[INFO]", pid, "MSU", "QPM", "QPM", "", ""}));
  EXPECT_EQ(lines[0].back(), "Build Version - 10.0.0.254");
  EXPECT_EQ(lines[1].back(), "Logging Level verbosity Set  to 4");
  // The application name goes into field 4 and the tag of the call into field 5.
  EXPECT_EQ(lines[2][4], "QPM");
  EXPECT_EQ(lines[2][5], "Native-Utils");
  EXPECT_EQ(lines[2].back(), "after setup");
}

TEST_F(FacadeTest, TraceSwitchStaysOnButTheTargetDropsTraceLines) {
  auto lines = run([](Logger* logger) {
    logger->setLogLevel(6, nullptr, "session-7");
    logger->logTrace("T", "trace at six");
    // Going from 6 down to 4 has to silence trace messages while warnings still pass. Only "trace
    // at six" and the warning are expected.
    logger->setLogLevel(4, nullptr, nullptr);
    logger->logTrace("T", "trace at four");
    logger->logWarn("T", "warn %d", 3);
  });
  // No application name was given, and the build and verbosity lines of the test above do not
  // appear.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0][1], "[TRACE]");
  EXPECT_EQ(lines[0][2], "session-7");
  EXPECT_EQ(lines[0].back(), "trace at six");
  EXPECT_EQ(lines[1][1], "[WARN]");
  EXPECT_EQ(lines[1][6], "");
  EXPECT_EQ(lines[1].back(), "warn 3");
}

TEST_F(FacadeTest, LongMessagesAreCutAndPercentSignsKept) {
  const std::string longText(1500, 'l');
  auto lines = run([&](Logger* logger) {
    logger->setLogLevel(3, nullptr, nullptr);
    logger->logError("T", "%s", longText.c_str());
    // The percent sign comes in as an argument. It would be garbled if the finished text were
    // formatted a second time.
    logger->logError("T", "%s", "100%d done");
  });
  ASSERT_EQ(lines.size(), 2u);
  // The facade cuts at 1022 characters, well before the 4094 of the logger beneath.
  EXPECT_EQ(lines[0].back(), std::string(1022, 'l'));
  EXPECT_EQ(lines[1].back(), "100%d done");
}

TEST_F(FacadeTest, TraceMarkerOverridesTheApplicationsLevel) {
  std::filesystem::create_directories(sandbox.logsFolder());
  // Has to exist before the child sets its level. Level 2 alone would not let a trace message
  // through.
  logtest::WriteFile(sandbox.logsFolder() + "/QZApp.trace", "");
  auto lines = run([](Logger* logger) {
    logger->setLogLevel(2, nullptr, nullptr);
    logger->logTrace("T", "traced anyway");
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].back(), "traced anyway");
}

TEST_F(FacadeTest, MessagesOfTwoProcessesAreBothWritten) {
  // Started before run() forks its own child, so the two can write at the same time.
  Child other([&](int out) {
    Logger* logger = Logger::getInstance();
    logger->setLogLevel(4, nullptr, nullptr);
    for (int i = 0; i < 200; ++i) logger->logInfo("B", "other %d", i);
    Child::Report(out, 'D');
  });
  auto lines = run([](Logger* logger) {
    logger->setLogLevel(4, nullptr, nullptr);
    for (int i = 0; i < 200; ++i) logger->logInfo("A", "mine %d", i);
  });
  ASSERT_EQ(other.Next(), 'D');
  other.Wait();
  // run() read the file when its own child was done, maybe with the other still writing. The lines
  // are therefore read again after both have ended.
  lines.clear();
  for (const auto& line : Lines(logtest::ReadFile(logPath()))) lines.push_back(Split(line, " | "));
  int a = 0, b = 0;
  for (const auto& fields : lines) {
    ASSERT_EQ(fields.size(), 11u);
    a += fields[5] == "A";
    b += fields[5] == "B";
  }
  EXPECT_EQ(a, 200);
  EXPECT_EQ(b, 200);
}

}  // namespace
