// The package workflow on the download engine itself (its flat entry points), against the package server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "download_engine/dle_logger.h"
#include "download_engine/dle_timings.h"
#include "download_engine/fakes/short_dle_timings.h"
#include "package_manager/asset_download_handle.h"
#include "package_manager/asset_downloader.h"
#include "package_manager/tests/workflow_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace morva::PackageDownloadManager;
using namespace std::chrono_literals;

// Runs whole package workflows through the engine's own entry points, with the fixture's server as
// the source and the files on disk as the proof. The fixture replaces the test engine and shortens
// the engine's timings before a handle exists; the tests then drive an AssetDownloadHandle through
// Run, or poll it themselves to catch a download halfway. Held and altered server responses decide
// when a download can finish and which segment arrives wrong. The engine log outlives a single
// test, so it is closed before and after each one, in a loop that ends only once it reports itself
// uninitialised.
void CloseEngineLog() {
  while (dleLogger::isInitialised()) dleLogger::closeLogger();
}

class RealEngineTest : public pdmtest::WorkflowTest {
 protected:
  // The base fixture's members, its test engine among them, are constructed before SetUp runs, so
  // Install(nullptr) has the last word. The timings must be in place before a test body creates a
  // handle. If the server fails to start, gtest skips the body but still runs TearDown.
  void SetUp() override {
    CloseEngineLog();
    PdmEngine::Install(nullptr);  // the engine's entry points, not the test engine
    DleTimings timings = dle_fakes::ShortDleTimings();
    timings.progressInterval = 10ms;
    timings.errorInterval = 10ms;
    SetDleTimingsForTesting(timings);
    WorkflowTest::SetUp();
  }
  void TearDown() override {
    SetDleTimingsForTesting(DleTimings());
    CloseEngineLog();
  }
};

TEST_F(RealEngineTest, ManifestByUrlAndSingleFile) {
  ExpectManifestByUrlInstalls();

  // 300000 bytes in segments of 65536 make four full segments and a last one of 37856 bytes, so a
  // short tail is covered too.
  const std::string content = ziptest::SampleData(300000, 3);
  server_.Serve("/dl/tool.bin", content);
  // The location is not made with Folder(), which would create it: the workflow has to cope with a
  // folder the test has not prepared.
  PDMInputStruct input = SingleFile("/dl/tool.bin", sandbox_.Join("single"));
  AssetDownloadHandle handle(timings_);
  ASSERT_EQ(Run(handle, input).status, PDMStatus::kCompleted) << pdmtest::Dump(logger_);
  EXPECT_TRUE(testsupport::ReadFile(sandbox_.Join("single/tool.bin")) == content);
}

TEST_F(RealEngineTest, WrongBytesOnceAreFetchedAgain) {
  const pdmtest::Package package = MakePackage();
  // Offset 2 * 65536 + 5 = 131077 lies in the third segment, which the log counts from zero as
  // segment 2. The bytes are wrong once only, so a second fetch can succeed.
  server_.AlterRange(package.zipPath, 2 * kSegment + 5, 3, pdmtest::PackageServer::Alter::kOnce);
  const std::string location = Folder("altered");
  PDMInputStruct input;
  input.workflowKind = kWorkflowManifestText;
  input.initiatorData = Manifest(package, AbsoluteAsset(package));
  input.operationLocation = location;
  // This does not switch off the segment check: the manifest still names the signature file, and
  // the test expects segment 2 to be rejected by it.
  input.validateSignature = false;
  AssetDownloadHandle handle(timings_);
  ASSERT_EQ(Run(handle, input).status, PDMStatus::kCompleted) << pdmtest::Dump(logger_);
  ExpectExtracted(package, location);
  EXPECT_TRUE(testing_log::Logged(logger_, "Segment 2 of size 65536 is Invalid")) << pdmtest::Dump(logger_);
}

TEST_F(RealEngineTest, OverlappedExtractionEndsBeforeTheDownloadDoes) {
  const pdmtest::Package package = MakePackage(8, 100000);
  server_.Serve(package.zipPath, package.zip);
  // The last segment the one downloader asks for waits until the extraction has written bytes: entries are
  // unpacked while the download has not ended, however slowly the machine runs either.
  server_.HoldRangedGet(package.zipPath, (package.zip.size() + kSegment - 1) / kSegment);
  const std::string location = Folder("overlap");
  const std::string extraction = Folder("overlap-x");
  // The manifest carries no extract action (the last argument), so the unpacking comes from the
  // overlapped workflow kind and goes to its own folder, apart from the archive.
  PDMInputStruct input = ManifestText(kWorkflowOverlapped, package, location, extraction, false);
  // The held request is picked by its number, which is the last segment only while a single
  // downloader asks for them in turn. 800000 bytes of entry data plus the ZIP records make 13
  // segments.
  input.preferences.threadCount = 1;
  AssetDownloadHandle handle(timings_);
  ASSERT_EQ(handle.initialize(input), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  bool extractedWhileDownloading = false;
  PDMProgressStruct progress;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    std::this_thread::sleep_for(1ms);
    handle.getCurrentProgress(progress);
    // All three conditions must hold in one snapshot: still running, bytes already unpacked, and
    // the percentage short of the end. Only then is the last segment let go, so the download
    // cannot finish before the overlap has been seen.
    if (progress.status == PDMStatus::kRunning && progress.extractedBytes > 0 && progress.percentage < 95) {
      extractedWhileDownloading = true;
      server_.ReleaseHeld();
    }
    // If no overlap shows within 30 s the segment is released anyway, and the loop allows another
    // 30 s for the workflow to end. The test then fails on its expectations instead of waiting on
    // a held response.
    if (std::chrono::steady_clock::now() >= deadline) server_.ReleaseHeld();
  } while (!pdmtest::IsEndStatus(progress.status) && std::chrono::steady_clock::now() < deadline + 30s);
  ASSERT_EQ(progress.status, PDMStatus::kCompletedExtractionDone) << pdmtest::Dump(logger_);
  EXPECT_TRUE(extractedWhileDownloading);
  ExpectExtracted(package, extraction);
  EXPECT_TRUE(testsupport::ReadFile(location + "/pkg.zip") == package.zip);
  // The archive stays under its final name, and the partial file must be gone.
  EXPECT_FALSE(fs::exists(location + "/pkg.zip.mamdownload"));
}

}  // namespace

namespace {

TEST_F(RealEngineTest, AResumedDownloadChecksTheSegmentsItFindsOnDisk) {
  const pdmtest::Package package = MakePackage(6, 100000);
  server_.Serve(package.zipPath, package.zip);
  // The first run cannot finish: its last segment is held until the run has been stopped.
  const size_t segments = (package.zip.size() + kSegment - 1) / kSegment;
  // 600000 bytes of entry data plus the ZIP records make 10 segments, so the tenth request is the
  // one held.
  server_.HoldRangedGet(package.zipPath, segments);
  const std::string location = Folder("resume");
  PDMInputStruct input;
  input.workflowKind = kWorkflowManifestText;
  input.initiatorData = Manifest(package, AbsoluteAsset(package));
  input.operationLocation = location;
  input.validateSignature = false;
  input.preferences.threadCount = 1;
  const std::string partial = location + "/pkg.zip.mamdownload";
  {
    AssetDownloadHandle handle(timings_);
    ASSERT_EQ(handle.initialize(input), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    PDMProgressStruct progress;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      std::this_thread::sleep_for(1ms);
      handle.getCurrentProgress(progress);
    } while (progress.percentage < 50 && std::chrono::steady_clock::now() < deadline);
  }  // the download stops half-way
  // Released only after the handle is destroyed, since the first run could otherwise complete, and
  // before the second run, which needs that last segment.
  server_.ReleaseHeld();
  ASSERT_TRUE(fs::exists(partial + ".mamd"));
  // Someone changes a byte of the first segment while nothing runs.
  std::string bytes = testsupport::ReadFile(partial);
  // Proves that the first segment had really been written, so the flipped byte below damages good
  // data and not a gap.
  ASSERT_EQ(bytes.substr(0, 100), package.zip.substr(0, 100));
  bytes[10] ^= 0x20;
  testsupport::WriteFile(partial, bytes);
  // The count is taken and the log cleared between the runs, so the checks at the end see the
  // second run alone.
  const size_t before = server_.RequestsFor(package.zipPath);
  logger_.Clear();

  AssetDownloadHandle handle(timings_);
  ASSERT_EQ(Run(handle, input).status, PDMStatus::kCompleted) << pdmtest::Dump(logger_);
  EXPECT_TRUE(testsupport::ReadFile(location + "/pkg.zip") == package.zip);
  ExpectExtracted(package, location);
  EXPECT_TRUE(testing_log::Logged(logger_, "Segment 0 of size 65536 is Invalid"));
  // Fetching everything again would take at least 10 requests. Staying below that means only the
  // damaged segment and the unfinished ones were asked for.
  EXPECT_LT(server_.RequestsFor(package.zipPath) - before, segments);  // complete segments were not fetched again
}

}  // namespace
