// Shared set-up of the package workflow tests: a sandbox, the test engine, a package server, packages made of a
// ZIP archive and its signature file, manifests, and a client intercept that records what it was told.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "package_manager/asset_download_handle.h"
#include "package_manager/fakes/test_engine.h"
#include "package_manager/tests/package_server.h"
#include "package_manager/tests/pdm_test_support.h"
#include "package_manager/validator_factory.h"
#include "testsupport/data/zip_fixture.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace pdmtest {

using namespace morva::PackageDownloadManager;

// Records every report of the manager.
class RecordingIntercept : public IPdmIntercept {
 public:
  int onProgress(const PDMInterceptType& type, const void* data, unsigned int size) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (type == kInterceptProgress && size == sizeof(PDMProgressStruct)) {
      percentages_.push_back(static_cast<const PDMProgressStruct*>(data)->percentage);
    } else if (type == kInterceptError && size == sizeof(PDMErrorStruct)) {
      errors_.push_back(*static_cast<const PDMErrorStruct*>(data));
    }
    return 0;
  }
  std::vector<int> percentages() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return percentages_;
  }
  std::vector<PDMErrorStruct> errors() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> percentages_;
  std::vector<PDMErrorStruct> errors_;
};

inline bool IsEndStatus(uint32_t status) {
  return status == PDMStatus::kResumableError || status == PDMStatus::kFatalError ||
         status == PDMStatus::kCompleted || status == PDMStatus::kCompletedExtractionFailed ||
         status == PDMStatus::kCompletedExtractionDone;
}

// Polls until the workflow ends (or 30 s pass: the test then fails instead of hanging).
inline PDMProgressStruct WaitForEnd(AssetDownloadHandle& handle) {
  PDMProgressStruct progress;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    handle.getCurrentProgress(progress);
  } while (!IsEndStatus(progress.status) && std::chrono::steady_clock::now() < deadline);
  return progress;
}

struct Package {
  std::vector<ziptest::Entry> entries;
  std::string zip;
  std::string signature;
  std::string zipPath = "/files/pkg.zip";
  std::string signaturePath = "/files/pkg.xml";
};

class WorkflowTest : public testing::Test {
 protected:
  static constexpr uint32_t kSegment = 65536;

  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  std::string Folder(const std::string& name) {
    const std::string path = sandbox_.Join(name);
    std::filesystem::create_directories(path);
    return path;
  }

  // A ZIP of `count` incompressible entries and its signature file, served at their paths.
  Package MakePackage(int count = 3, size_t entrySize = 150000, uint32_t segmentSize = kSegment) {
    Package package;
    for (int i = 0; i < count; ++i) {
      package.entries.emplace_back("dir/entry" + std::to_string(i) + ".bin",
                                   ziptest::SampleData(entrySize, static_cast<unsigned>(i + 7)));
    }
    const std::string zipFile = sandbox_.Join("made.zip");
    const std::string signatureFile = sandbox_.Join("made.xml");
    EXPECT_TRUE(ziptest::WriteZip(zipFile, package.entries));
    std::unique_ptr<ValidatorBase> validator = ValidatorFactory().createFromType("TYPE1");
    EXPECT_TRUE(validator->createSignatureFile(zipFile, signatureFile, segmentSize));
    package.zip = testsupport::ReadFile(zipFile);
    package.signature = testsupport::ReadFile(signatureFile);
    server_.Serve(package.zipPath, package.zip);
    server_.Serve(package.signaturePath, package.signature);
    return package;
  }

  // A manifest with one ZIP asset; `assetElement` names the file ("<asset_path>...</asset_path>").
  std::string Manifest(const Package& package, const std::string& assetElement, bool extract = true,
                       size_t size = 0) {
    std::string asset = "<asset><asset_type>ZIP</asset_type><validation_data>" + server_.Url(package.signaturePath) +
                        "</validation_data>" + assetElement + "<sequence_no>1</sequence_no><asset_size>" +
                        std::to_string(size != 0 ? size : package.zip.size()) + "</asset_size>";
    if (extract) asset += "<actions><action><name>extract</name><sequence_no>1</sequence_no></action></actions>";
    return "<manifest><version>1.0</version><asset_list>" + asset + "</asset></asset_list></manifest>";
  }

  // One file of the server, without signature check, cut in small segments.
  PDMInputStruct SingleFile(const std::string& path, const std::string& location) {
    PDMInputStruct input;
    input.workflowKind = kWorkflowSingleFile;
    input.initiatorUrl = server_.Url(path);
    input.operationLocation = location;
    input.validateSignature = false;
    input.preferences.segmentSize = kSegment;
    return input;
  }

  // A manifest at `path` of the server, its asset extracted into `target`, reported to the fixture's intercept.
  PDMInputStruct ManifestUrl(const std::string& path, const std::string& target) {
    PDMInputStruct input;
    input.workflowKind = kWorkflowManifestUrl;
    input.initiatorUrl = server_.Url(path);
    input.operationLocation = target;
    input.validateSignature = false;
    input.intercept = &intercept_;
    return input;
  }

  // A manifest by URL whose relative asset path goes behind the manifest URL cut before its last "/": downloaded,
  // checked and extracted, the workflow's folder under the temporary folder gone with the handle, progress never
  // backwards through 5, 10, 80 and 100.
  Package ExpectManifestByUrlInstalls() {
    const Package package = MakePackage();
    server_.Serve("/pkg/manifest.xml", Manifest(package, "<asset_rel_path>/files/pkg.zip</asset_rel_path>"));
    server_.Serve("/pkg/files/pkg.zip", package.zip);
    const std::string target = Folder("target");
    const std::string tmp = sandbox_.Path("/tmp");
    const std::vector<std::string> tmpBefore = TempEntries(tmp);
    {
      AssetDownloadHandle handle(timings_);
      EXPECT_EQ(handle.initialize(ManifestUrl("/pkg/manifest.xml", target)), 0);
      EXPECT_EQ(handle.startWorkflow(), 0);
      EXPECT_EQ(handle.startWorkflow(), kPdmAlreadyRunning);
      const PDMProgressStruct progress = WaitForEnd(handle);
      EXPECT_EQ(progress.status, PDMStatus::kCompleted) << Dump(logger_);
      EXPECT_EQ(progress.percentage, 100);
      EXPECT_EQ(progress.totalSize, package.zip.size());
      EXPECT_EQ(TempEntries(tmp).size(), tmpBefore.size() + 1);  // the workflow's own folder while it lives
    }
    ExpectExtracted(package, target);
    EXPECT_EQ(TempEntries(tmp), tmpBefore);
    const std::vector<int> seen = intercept_.percentages();
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    for (int step : {5, 10, 80, 100}) EXPECT_NE(std::find(seen.begin(), seen.end(), step), seen.end()) << step;
    return package;
  }

  static std::vector<std::string> TempEntries(const std::string& tmp) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) names.push_back(entry.path().filename());
    return names;
  }

  // The package's manifest as text (kind 2 or 3), the files going to `location`, extracted to `extraction`.
  PDMInputStruct ManifestText(int32_t kind, const Package& package, const std::string& location,
                              const std::string& extraction = "", bool extractAction = true) {
    PDMInputStruct input;
    input.workflowKind = kind;
    input.initiatorData = Manifest(package, AbsoluteAsset(package), extractAction);
    input.operationLocation = location;
    input.extractionPath = extraction;
    return input;
  }

  // Initialises and starts the workflow, then waits for its end.
  PDMProgressStruct Run(AssetDownloadHandle& handle, const PDMInputStruct& input) {
    EXPECT_EQ(handle.initialize(input), 0);
    EXPECT_EQ(handle.startWorkflow(), 0);
    return WaitForEnd(handle);
  }

  std::string AbsoluteAsset(const Package& package) {
    return "<asset_path>" + server_.Url(package.zipPath) + "</asset_path>";
  }

  // Every entry of the package lies in `folder` with its content.
  void ExpectExtracted(const Package& package, const std::string& folder) {
    for (const ziptest::Entry& entry : package.entries) {
      const std::string path = folder + "/" + entry.name;
      ASSERT_TRUE(std::filesystem::exists(path)) << path;
      EXPECT_TRUE(testsupport::ReadFile(path) == entry.data) << path;
    }
  }

  testsupport::Sandbox sandbox_;
  testing_log::RecordingLogger logger_;
  ScopedPdmLogger route_{&logger_};
  TestEngine engine_;
  PackageServer server_;
  PdmTimings timings_{std::chrono::milliseconds(2)};
  RecordingIntercept intercept_;
};

}  // namespace pdmtest
