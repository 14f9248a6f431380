#include "download_engine/dle_logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download_engine/logger_bridge.h"
#include "download_engine/tests/engine_sandbox.h"
#include "testsupport/test_files.h"

namespace {

using enginetest::Sandbox;

class DleLoggerTest : public ::testing::Test {};

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST_F(DleLoggerTest, WritesDlmLogIntoTheConsoleUsersEngineFolder) {
  Sandbox sandbox;
  dleLogger::getCurrentLogger()->info("hello from the engine %d", 7);
  dleLogger::getCurrentLogger()->debug("debug lines are not written");
  const std::string file = sandbox.engineLogFolder() + "/DLM.log";
  EXPECT_EQ(dleLogger::logFilePath(), file);
  dleLogger::closeLogger();
  const std::string text = testsupport::ReadFile(file);
  EXPECT_NE(text.find("hello from the engine 7"), std::string::npos);
  EXPECT_EQ(text.find("debug lines are not written"), std::string::npos);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(sandbox.engineLogFolder()), 0700u);
}

TEST_F(DleLoggerTest, RootWritesIntoTheConsoleUsersFolderAndGivesItToThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  Sandbox sandbox(enginetest::kOtherUid, enginetest::kOtherGid);
  dleLogger::getCurrentLogger()->info("elevated line");
  dleLogger::closeLogger();
  const std::string file = sandbox.engineLogFolder() + "/DLM.log";
  ASSERT_TRUE(std::filesystem::exists(file));
  for (const std::string& path : {sandbox.home() + "/.local/state/Lumera", sandbox.engineLogFolder(), file}) {
    SCOPED_TRACE(path);
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, enginetest::kOtherUid);
    EXPECT_EQ(info.st_mode & 0077, 0u);
  }
}

TEST_F(DleLoggerTest, APlantedLinkInTheLogFolderPathIsNotFollowed) {
  std::vector<uid_t> users = {geteuid()};
  if (geteuid() == 0) users.push_back(enginetest::kOtherUid);  // the elevated process logging for a user
  for (uid_t uid : users) {
    SCOPED_TRACE(uid);
    Sandbox sandbox(uid, uid == geteuid() ? getegid() : enginetest::kOtherGid);
    const std::string elsewhere = sandbox.Join("elsewhere");
    std::filesystem::create_directories(elsewhere);
    const std::string mlm = sandbox.home() + "/.local/state/Lumera/MLM";
    std::filesystem::create_directories(mlm);
    for (const std::string& level : {sandbox.home() + "/.local", sandbox.home() + "/.local/state",
                                     sandbox.home() + "/.local/state/Lumera", mlm}) {
      ASSERT_EQ(chown(level.c_str(), uid, uid == geteuid() ? getegid() : enginetest::kOtherGid), 0);
    }
    // Where the engine's folder should be, the user has put a link to a folder of root's.
    std::filesystem::create_directory_symlink(elsewhere, sandbox.engineLogFolder());
    dleLogger::getCurrentLogger()->info("must not land elsewhere");
    dleLogger::closeLogger();
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/DLM.log"));
  }
}

TEST_F(DleLoggerTest, TheLogClosesOnlyWhenTheLastHoldIsReleasedAndIsMadeAgainLater) {
  Sandbox sandbox;
  dleLogger::retainLogger();
  dleLogger::retainLogger();
  dleLogger::closeLogger();
  EXPECT_TRUE(dleLogger::isInitialised());
  dleLogger::closeLogger();
  EXPECT_FALSE(dleLogger::isInitialised());
  std::filesystem::remove(sandbox.engineLogFolder() + "/DLM.log");
  dleLogger::getCurrentLogger()->info("after the last close");
  EXPECT_TRUE(dleLogger::isInitialised());
  dleLogger::closeLogger();
  EXPECT_NE(testsupport::ReadFile(sandbox.engineLogFolder() + "/DLM.log").find("after the last close"),
            std::string::npos);
}

// Writers log without pause while the log is closed and made again many times. Each writer's progress is an
// event the test waits for: every writer has logged before the closes start, and again after the last one.
TEST_F(DleLoggerTest, ThreadsLoggingThroughTheLastCloseKeepWorking) {
  constexpr int kWriters = 4;
  Sandbox sandbox;
  std::atomic<bool> stop{false};
  std::array<std::atomic<int>, kWriters> logged{};  // lines each writer has finished
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        dleLogger::getCurrentLogger()->info("writer %d line %d.", t, i);
        logged[t] = i + 1;
      }
    });
  }
  // Until every writer has reached `counts` (a bound far longer than the test, so a writer that hangs fails it).
  auto waitForWriters = [&](const std::array<int, kWriters>& counts) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int t = 0; t < kWriters; ++t) {
      while (logged[t] < counts[t] && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
  };
  waitForWriters({1, 1, 1, 1});
  for (int round = 0; round < 50; ++round) {
    dleLogger::retainLogger();
    dleLogger::closeLogger();
  }
  // A line begun after the last close: the one after the line that may have been under way during it.
  std::array<int, kWriters> after{};
  for (int t = 0; t < kWriters; ++t) after[t] = logged[t] + 1;
  std::array<int, kWriters> done{};
  for (int t = 0; t < kWriters; ++t) done[t] = after[t] + 1;
  waitForWriters(done);
  stop = true;
  for (std::thread& writer : writers) writer.join();
  dleLogger::closeLogger();
  // Lines from before the closes may have gone into a rotated copy (the log is rotated as it is made again);
  // those begun after the last close are in the live file.
  const std::string text = testsupport::ReadFile(sandbox.engineLogFolder() + "/DLM.log");
  for (int t = 0; t < kWriters; ++t) {
    SCOPED_TRACE(t);
    ASSERT_GE(logged[t], done[t]) << "the writer stopped logging";
    EXPECT_NE(text.find("writer " + std::to_string(t) + " line " + std::to_string(after[t]) + "."),
              std::string::npos);
  }
}

TEST(LoggerBridgeTest, HoldsTheLoggerAndNameItWasGiven) {
  quil::Logger logger("bridge-test");
  LoggerBridge::GetInstance()->setLoggerInfo(&logger, "AssetDownloader");
  EXPECT_EQ(LoggerBridge::GetInstance()->getLoggerPtr(), &logger);
  EXPECT_EQ(LoggerBridge::GetInstance()->getLoggerName(), "AssetDownloader");
  LoggerBridge::GetInstance()->setLoggerInfo(nullptr, "");
  EXPECT_EQ(LoggerBridge::GetInstance()->getLoggerPtr(), nullptr);
}

}  // namespace
