// The elevated process downloading into a folder another user can change: everything the download makes there is
// made with that user's rights, through the folder it opened, so a link the user plants (before the run or in its
// middle) to a folder only root may write gets nothing of root's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include "download_engine/tests/download_fixture.h"
#include "download_engine/tests/engine_sandbox.h"
#include "platform/file_error_codes.h"
#include "testsupport/hostile_user.h"
#include "testsupport/test_files.h"

namespace {

using namespace downloadtest;
namespace State = DLEDownloadState;
namespace fs = std::filesystem;

// Its last component is also the file name the tests expect in the target folder.
constexpr char kPath[] = "/file.bin";
// Five times kSegment plus 77 bytes, so a range starting at 2 * kSegment has data before and after
// it, and the last piece is a short one.
constexpr uint64_t kSize = 5 * kSegment + 77;

// The error_code form gives an empty set, not an exception, when the folder cannot be opened. A
// comparison with {"keep"} then fails.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
  return names;
}

// lstat does not follow links, so a link reports its own owner. A failed call gives uid_t(-1), so
// a missing file fails the owner check.
uid_t OwnerOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// Two folders lie side by side in the sandbox: one owned by the other user, one by root and
// holding only "keep". The target lies in the user's folder and does not exist until a download or
// plantLink() makes it.
class RootSideDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing owners and acting as another user need root. GTEST_SKIP returns from SetUp, so
    // nothing below it runs.
    if (!testsupport::RootSkipReason().empty()) GTEST_SKIP() << testsupport::RootSkipReason();
    // The other user needs search permission on the sandbox folder to reach its own folder inside
    // it.
    ASSERT_EQ(chmod(sandbox.folder().c_str(), 0755), 0);
    ASSERT_TRUE(fs::create_directory(userFolder()));
    // Renaming the target and planting a link both change entries of this folder, so the user has
    // to own it.
    ASSERT_EQ(chown(userFolder().c_str(), enginetest::kOtherUid, enginetest::kOtherGid), 0);
    ASSERT_TRUE(fs::create_directory(rootFolder()));
    ASSERT_EQ(chmod(rootFolder().c_str(), 0755), 0);
    testsupport::WriteFile(rootFolder() + "/keep", "root's own");
    ASSERT_TRUE(server.Start());
  }
  // Runs after a skipped SetUp too, so Stop() has to cope with a server that was not started.
  void TearDown() override { server.Stop(); }

  std::string userFolder() const { return sandbox.folder() + "/user"; }
  std::string rootFolder() const { return sandbox.folder() + "/root-owned"; }
  std::string target() const { return userFolder() + "/downloads"; }
  std::string url() const { return server.BaseUrl() + kPath; }

  // As the user: the target folder becomes a link to root's folder (the folder itself, if any, is moved aside).
  int plantLink() const {
    const std::string folder = target();
    const std::string aside = userFolder() + "/moved";
    const std::string root = rootFolder();
    return testsupport::RunAsUser([&] {
      // Before a run the target is absent, access() fails and the rename is skipped. In the middle
      // of a run the folder must be moved first, because symlink() fails on a name that exists.
      // The result tells the steps apart: 1 for the move, 2 for the link.
      if (access(folder.c_str(), F_OK) == 0 && rename(folder.c_str(), aside.c_str()) != 0) return 1;
      return symlink(root.c_str(), folder.c_str()) == 0 ? 0 : 2;
    });
  }

  enginetest::Sandbox sandbox;
  FastEngine engine;
  testsupport::HttpTestServer server;
};

TEST_F(RootSideDownloadTest, TheFilesOfADownloadInAUsersFolderAreTheUsers) {
  ServedFile file(server, kPath, RandomBytes(kSize, 31));
  Download download(url(), target());
  ASSERT_EQ(download.start(), 0);
  ASSERT_EQ(download.waitForEnd(), State::kCompleted) << download.lastError().errorMessage;
  EXPECT_TRUE(ReadFile(target() + "/file.bin") == file.content());
  EXPECT_EQ(OwnerOf(target()), enginetest::kOtherUid);
  EXPECT_EQ(OwnerOf(target() + "/file.bin"), enginetest::kOtherUid);
}

TEST_F(RootSideDownloadTest, ATargetFolderPlantedAsALinkToRootsFolderGetsNothingOfRoots) {
  ServedFile file(server, kPath, RandomBytes(kSize, 31));
  ASSERT_EQ(plantLink(), 0);
  Download download(url(), target());
  // The refusal comes from start() itself, so there is no end to wait for.
  EXPECT_EQ(download.start(), DLEReturnCodes::kGeneralFailure);
  EXPECT_EQ(download.lastError().errorType, ERROR_WRITE_PERMISSION) << download.lastError().errorMessage;
  EXPECT_EQ(Names(rootFolder()), std::set<std::string>{"keep"});
  EXPECT_EQ(ReadFile(rootFolder() + "/keep"), "root's own");
}

TEST_F(RootSideDownloadTest, ATargetFolderSwappedForALinkMidDownloadGetsNothingOfRoots) {
  ServedFile file(server, kPath, RandomBytes(kSize, 31));
  // The two flags form a handshake: asked says the chosen request has arrived, swapped says the
  // link is in place. The reply is held between them, so the swap falls in the middle of the
  // transfer.
  std::atomic<bool> asked{false};
  std::atomic<bool> swapped{false};
  file.setFault([&](const RecordedRequest& request, std::optional<Range> range, int) -> std::optional<HttpReply> {
    if (request.method != "GET" || !range || range->start != 2 * kSegment) return std::nullopt;
    asked = true;
    // At most 10000 sleeps of 1 ms. If the test stops at a failed assertion before setting
    // swapped, the handler still returns.
    for (int wait = 0; wait < 10000 && !swapped; ++wait) std::this_thread::sleep_for(1ms);
    return std::nullopt;
  });
  Download download(url(), target());
  // With one thread, no other worker can fetch the remaining segments while this request is held.
  download.preferences.threadCount = 1;
  ASSERT_EQ(download.start(), 0);
  for (int wait = 0; wait < 10000 && !asked; ++wait) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(asked);
  ASSERT_EQ(plantLink(), 0);
  swapped = true;
  // The transfer goes on to its end; what fails is placing the finished file, as the target path
  // now leads through the link.
  EXPECT_EQ(download.waitForEnd(), State::kPlacingFailed);
  EXPECT_EQ(download.lastError().errorType, ERROR_BAD_PATH_NAME) << download.lastError().errorMessage;
  EXPECT_EQ(Names(rootFolder()), std::set<std::string>{"keep"});
  // The run stayed in the folder it opened, now moved aside; what it made there is the user's.
  const std::string partial = userFolder() + "/moved/file.bin.mamdownload";
  // Complete, with the segments fetched after the swap, yet still under its partial name because
  // placing failed.
  EXPECT_TRUE(ReadFile(partial) == file.content());
  EXPECT_EQ(OwnerOf(partial), enginetest::kOtherUid);
}

}  // namespace
