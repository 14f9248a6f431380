// ZIP assets: extraction through the unzip layer with three attempts, and what it refuses.
#include "package_manager/zip_asset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/unzip_handler.h"
#include "package_manager/tests/pdm_test_support.h"
#include "testsupport/data/zip_fixture.h"
#include "testsupport/scoped_temp_folder.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using morva::PackageDownloadManager::ZIPAsset;

// Packs small archives, extracts them through ZIPAsset and checks the result code, the log and the
// files left on disk. Extract writes the archive, gives the asset its source and destination, and
// only then starts the extraction. The destination lies two levels down in the temporary folder,
// so an entry climbing out by one or two levels still lands where a test can look for it. The log
// route is declared after the logger, so it is withdrawn before the logger is destroyed.
class ZipAssetTest : public testing::Test {
 protected:
  // Extracts the archive (or the given bytes, when not empty) under "root/out"; the asset's result.
  int Extract(const std::vector<ziptest::Entry>& entries, const std::string& bytes = "") {
    const std::string archive = folder_.Join("asset.zip");
    // Raw bytes take precedence over the entries, which lets a case supply a file that is no ZIP
    // at all.
    if (bytes.empty()) {
      EXPECT_TRUE(ziptest::WriteZip(archive, entries));
    } else {
      testsupport::WriteFile(archive, bytes);
    }
    ZIPAsset asset;
    asset.setAssetRequiredPaths(archive, out_);
    return asset.extract();
  }
  testsupport::ScopedTempFolder folder_;
  // Built from folder_, so it has to stay declared after it. The folder itself is not created
  // here; extraction has to do that.
  const std::string out_ = folder_.Join("root/out");
  testing_log::RecordingLogger logger_;
  pdmtest::ScopedPdmLogger route_{&logger_};
};

TEST_F(ZipAssetTest, ExtractsTheArchive) {
  ASSERT_EQ(Extract({{"bin/tool", "#!/bin/sh\n", 0100755}, {"readme.txt", "hello"}}), 0);
  EXPECT_EQ(testsupport::ReadFile(out_ + "/readme.txt"), "hello");
  // The archive stores 0100755, file type and permissions together. The mask drops the type,
  // leaving the permission bits that extraction must restore.
  EXPECT_EQ(ziptest::ModeOf(out_ + "/bin/tool") & 07777, 0755u);
  std::string name = "kept";
  // The call reports false and must leave the caller's name untouched.
  EXPECT_FALSE(ZIPAsset().getNextAvailableFolderName(name));
  EXPECT_EQ(name, "kept");
}

TEST_F(ZipAssetTest, RefusedArchivesFailAfterThreeAttempts) {
  struct Case {
    const char* name;
    std::vector<ziptest::Entry> entries;
    std::string bytes;
  };
  // Each archive has one reason to be refused. From root/out, "../escaped.txt" would land in root
  // and the link's "../../outside" in the temporary folder itself; 0120777 marks that entry as a
  // symbolic link. In the last case the final flag gives the entry a wrong checksum.
  const std::vector<Case> cases = {
      {"not an archive", {}, "this is not a zip file"},
      {"climbs out", {{"ok.txt", "fine"}, {"../escaped.txt", "outside"}}, ""},
      {"absolute name", {{"/tmp/absolute.txt", "outside"}}, ""},
      {"link leaves the destination", {{"link", "../../outside", 0120777}}, ""},
      {"wrong checksum", {{"bad.bin", "data", 0100644, 0, "", true}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger_.Clear();
    // The result is 2 for each of these causes; the caller cannot tell from it why the archive was
    // refused.
    EXPECT_EQ(Extract(c.entries, c.bytes), 2);
    EXPECT_TRUE(
        pdmtest::Has(logger_, quil::QUIL_LOG_WARN, "ZIPAsset",
                    "Error in unZip even after 3 attempts. Source Package to unzip was: " + folder_.Join("asset.zip")));
    EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_WARN, "ZIPAsset", "Error in creating the process for extraction."));
    // Checked after each case, because a refusal alone would not show that nothing had been
    // written outside the destination first.
    EXPECT_FALSE(fs::exists(folder_.Join("root/escaped.txt")));
    EXPECT_FALSE(fs::exists(folder_.Join("escaped.txt")));
    EXPECT_FALSE(fs::exists(folder_.Join("outside")));
  }
}

TEST_F(ZipAssetTest, NoAttemptsMeansFailure) {
  UnzipHandler handler;
  ZIPAsset asset;
  // With a limit of 0 the handler gets no chance to succeed, and the outcome must be failure
  // rather than success by default. The message carries the limit passed in, not a fixed 3.
  EXPECT_FALSE(asset.unZipWithRetry(handler, folder_.Join("none.zip"), out_, 0));
  EXPECT_TRUE(testing_log::Logged(logger_, "Error in unZip even after 0 attempts"));
}

}  // namespace
