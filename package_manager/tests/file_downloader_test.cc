// The file downloader's own rules, on the test engine.
#include "package_manager/file_downloader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "package_manager/fakes/test_engine.h"
#include "package_manager/md5_validator.h"
#include "package_manager/tests/pdm_test_support.h"
#include "package_manager/validator_factory.h"
#include "testsupport/scoped_temp_folder.h"
#include "testsupport/test_files.h"

namespace {

using namespace morva::PackageDownloadManager;

// Members are built in the order written and destroyed in reverse: the logger exists before the
// log route that points at it and is gone only after it. The downloaders are locals of the test
// bodies, so they are destroyed while the engine and the log route are still there.
class FileDownloaderTest : public testing::Test {
 protected:
  testing_log::RecordingLogger logger_;
  pdmtest::ScopedPdmLogger route_{&logger_};
  pdmtest::TestEngine engine_;
};

TEST_F(FileDownloaderTest, SkippedSizeQueryGoesStraightToReady) {
  FileDownloader downloader;
  ASSERT_TRUE(downloader.initialize("https://127.0.0.1:1/f.bin", "/nowhere", "f.bin", ""));
  DLEPrefStruct preferences;
  // With a single stream the preparation step reaches kReady without asking the engine for a size,
  // so the query count stays at 0, while one resumable request is still initialised.
  preferences.singleStream = true;
  downloader.setDownloadPreferences(preferences);
  EXPECT_TRUE(downloader.performPreDownloadSteps());
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kReady);
  EXPECT_TRUE(downloader.isDownloaderInitialized());
  EXPECT_EQ(engine_.sizeQueries(), 0);
  // This has to be an ASSERT, because the next line indexes element 0.
  ASSERT_EQ(engine_.initialisedRequests().size(), 1u);
  EXPECT_TRUE(engine_.initialisedRequests()[0].resumable);
  EXPECT_TRUE(downloader.closeDownloader());
  EXPECT_EQ(engine_.downloadsOpen(), 0);
}

TEST_F(FileDownloaderTest, CallbacksAndClosing) {
  FileDownloader downloader;
  EXPECT_FALSE(downloader.closeDownloader());  // nothing to close
  ASSERT_TRUE(downloader.initialize("https://127.0.0.1:1/f.bin", "/nowhere", "f.bin", ""));
  DLEProgressStruct progress;
  progress.bytesDownloaded = 10;
  // Pointer and length are both checked: a good record with length 0 and a null record with the
  // right length each give kNoData, and the 10 bytes are not counted.
  EXPECT_EQ(downloader.execute(IDleIntercept::PROGRESS, &progress, 0), FileDownloader::kNoData);
  EXPECT_EQ(downloader.execute(IDleIntercept::PROGRESS, nullptr, sizeof progress), FileDownloader::kNoData);
  EXPECT_EQ(downloader.getDownloadedBytes(), 0u);
  downloader.setTotalSize(1000);
  progress.downloadState = DLEDownloadState::kCompleted;  // done, although fewer bytes than the size
  EXPECT_EQ(downloader.execute(IDleIntercept::PROGRESS, &progress, sizeof progress), 0);
  EXPECT_EQ(downloader.getCurrentState(), FileDownloader::kComplete);

  // A segment that does not match its signature is refused and logged with its index and length.
  testsupport::ScopedTempFolder folder;
  // 70000 bytes cut at 65536 give segment 0 of 65536 bytes and segment 1 of 70000 - 65536 = 4464
  // bytes, the length the log line must name.
  const std::string data = std::string(70000, 'a');
  testsupport::WriteFile(folder.path() + "/d", data);
  std::unique_ptr<ValidatorBase> made = ValidatorFactory().createFromType("TYPE1");
  ASSERT_TRUE(made->createSignatureFile(folder.path() + "/d", folder.path() + "/s.xml", 65536));
  std::unique_ptr<ValidatorBase> validator = ValidatorFactory().createFromPath(folder.path() + "/s.xml");
  ASSERT_TRUE(validator);
  // Only the raw pointer is passed; the unique_ptr here keeps ownership and must live through the
  // execute calls below.
  downloader.setValidator(validator.get());
  std::string wrong = data.substr(65536);
  wrong[0] = 'b';
  DLESegmentRecord segment{wrong.size(), 1, reinterpret_cast<const unsigned char*>(wrong.data())};
  EXPECT_EQ(downloader.execute(IDleIntercept::SEGMENT_RECEIVED, &segment, sizeof segment),
            FileDownloader::kSegmentInvalid);
  EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_ERROR, "PDMWorkflowManager", "Segment 1 of size 4464 is Invalid"));
  // The same index is offered again with the right bytes, so a refusal does not bar a later good
  // copy.
  segment.bytes = reinterpret_cast<const unsigned char*>(data.data() + 65536);
  EXPECT_EQ(downloader.execute(IDleIntercept::SEGMENT_RECEIVED, &segment, sizeof segment), 0);
  // The test never sets a segment size; 65536 is the one the signature file was made with.
  EXPECT_EQ(downloader.getPreferences().segmentSize, 65536u);
}

TEST_F(FileDownloaderTest, DownloadersShareOneLibraryReference) {
  {
    FileDownloader first;
    FileDownloader second;
    ASSERT_TRUE(first.initialize("https://127.0.0.1:1/a", "/x", "a", ""));
    ASSERT_TRUE(second.initialize("https://127.0.0.1:1/b", "/x", "b", ""));
    ASSERT_TRUE(first.initialize("https://127.0.0.1:1/a", "/x", "a", ""));  // a second use counts once
    EXPECT_EQ(engine_.librariesMade(), 1);
    EXPECT_EQ(engine_.libraryReferences(), 1);
  }
  // Nothing was closed explicitly, so the destructors alone must give the reference back.
  EXPECT_EQ(engine_.libraryReferences(), 0);
}

}  // namespace
