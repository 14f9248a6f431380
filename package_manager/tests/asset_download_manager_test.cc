// The package workflow through its handle, on the test engine and a loopback package server.
#include "package_manager/asset_download_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "package_manager/asset_downloader.h"
#include "package_manager/pdm_workflow_manager.h"
#include "package_manager/tests/workflow_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace morva::PackageDownloadManager;
using pdmtest::PackageServer;
using pdmtest::WorkflowTest;

// A handle that was never initialised reports a percentage of -1 and the closed status, and
// refuses to start. The refused inputs below must leave it in that same state, with no request
// made.
TEST_F(WorkflowTest, FreshHandleAndRefusals) {
  AssetDownloadHandle handle(timings_);
  PDMProgressStruct progress;
  PDMErrorStruct error;
  handle.getCurrentProgress(progress);
  handle.getCurrentError(error);
  EXPECT_EQ(progress.percentage, -1);
  EXPECT_EQ(progress.totalSize, 0u);
  EXPECT_EQ(progress.status, PDMStatus::kClosed);
  EXPECT_EQ(error.errorType, 0);
  EXPECT_TRUE(error.resumable);
  EXPECT_EQ(handle.startWorkflow(), kPdmNotInitialised);
  EXPECT_TRUE(engine_.requests().empty());

  struct Case {
    const char* name;
    int32_t kind;
    std::string url, data, location, message;
  };
  // Each row leaves out something its kind needs. Kind 0 is given data and is still refused for
  // its missing URL, while kind 3 has neither and is refused for the data, so the message depends
  // on the kind.
  const std::vector<Case> cases = {
      {"kind 0 without URL", 0, "", "x", "/l", "Failed to Init PDM instance as the initiator URL is empty"},
      {"kind 1 without URL", 1, "", "", "/l", "Failed to Init PDM instance as the initiator URL is empty"},
      {"no operation location", 1, "https://h/f", "", "", "Failed to Init PDM instance as the operation URL is empty"},
      {"kind 2 without data", 2, "https://h/f", "", "/l", "Failed to Init PDM instance as the initiator data is empty"},
      {"kind 3 without data", 3, "", "", "/l", "Failed to Init PDM instance as the initiator data is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows expect the same text, so a message left over from an earlier row would satisfy
    // a later one.
    logger_.Clear();
    PDMInputStruct input;
    input.workflowKind = c.kind;
    input.initiatorUrl = c.url;
    input.initiatorData = c.data;
    input.operationLocation = c.location;
    EXPECT_EQ(handle.initialize(input), kPdmInvalidInput);
    EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_ERROR, "PackageDownloadManager", c.message)) << pdmtest::Dump(logger_);
    // The same handle serves all rows, which shows that a refused initialize does not leave it
    // half set up and ready to start.
    EXPECT_EQ(handle.startWorkflow(), kPdmNotInitialised);
  }
}

TEST_F(WorkflowTest, ManifestByUrlDownloadsValidatesAndExtractsLeavingNoFolder) {
  const pdmtest::Package package = ExpectManifestByUrlInstalls();
  // The division drops the partial last segment, so one of the 2 stands for that segment and the
  // other for the size query. With 65536-byte segments, an archive of 200000 bytes takes 3 whole
  // segments, 1 partial one and the query: 5 requests, or 200000 / 65536 + 2.
  EXPECT_EQ(server_.RequestsFor("/pkg/files/pkg.zip"), package.zip.size() / kSegment + 2);  // segments and the size
  EXPECT_EQ(engine_.callsAfterClose(), 0);
  EXPECT_EQ(engine_.downloadsOpen(), 0);
  EXPECT_EQ(engine_.libraryReferences(), 0);
}

TEST_F(WorkflowTest, SingleFileMakesItsFolderAndTakesTheNameFromTheUrl) {
  const std::string content = ziptest::SampleData(200000, 3);
  server_.Serve("/dl/tool.bin", content);
  // The location is only named here and not made with Folder, as the other tests do, because
  // creating both levels of it is part of what the workflow has to do.
  const std::string location = sandbox_.Join("new/folder");
  PDMInputStruct input = SingleFile("/dl/tool.bin", location);
  input.intercept = &intercept_;
  AssetDownloadHandle handle(timings_);
  const PDMProgressStruct progress = Run(handle, input);
  ASSERT_EQ(progress.status, PDMStatus::kCompleted) << pdmtest::Dump(logger_);
  EXPECT_TRUE(testsupport::ReadFile(location + "/tool.bin") == content);
  // The bytes are collected under the .mamdownload name, so a finished download must leave the
  // final name alone in the folder.
  EXPECT_FALSE(fs::exists(location + "/tool.bin.mamdownload"));
  EXPECT_EQ(intercept_.percentages().back(), 100);
  EXPECT_EQ(engine_.sizeQueries(), 1);

  // Started again after completion: it ends at once, nothing fetched again.
  const size_t requests = engine_.requests().size();
  // The second start needs no new initialize. The request count taken before it must stay the
  // same, which proves that the finished workflow does not download again.
  ASSERT_EQ(handle.startWorkflow(), 0);
  EXPECT_EQ(pdmtest::WaitForEnd(handle).status, PDMStatus::kCompleted);
  EXPECT_EQ(engine_.requests().size(), requests);
}

TEST_F(WorkflowTest, EngineErrorsBecomePackageErrorsAndInstallCodes) {
  const std::string content = ziptest::SampleData(200000, 4);
  server_.Serve("/dl/file.bin", content);
  struct Case {
    const char* name;
    int32_t engineType;
    bool resumable;
    int32_t pdmType;
    int installCode;
  };
  // The four file errors from -100 to -70 share package error -190, the other listed codes keep
  // their value, and everything else becomes -210. The row with -85 lies between two listed codes
  // and still gets -210, so the mapping goes by exact value and not by range.
  const std::vector<Case> cases = {
      {"rename failed", -100, false, -190, 204},   {"path too long", -90, false, -190, 204},
      {"bad path", -80, false, -190, 204},         {"file handling", -70, false, -190, 204},
      {"invalid file", -60, false, -60, 205},      {"network", -50, true, -50, 206},
      {"server unresponsive", -45, true, -45, 207}, {"disk full", -30, true, -30, 208},
      {"write permission", -20, false, -20, 209},  {"no ranges", -15, false, -15, 210},
      {"configuration", -10, false, -10, 211},     {"proxy auth", -8, true, -8, 212},
      {"invalid URL", -4, false, -4, 213},         {"HTTP failure", -40, false, -210, 201},
      {"not in the table", -85, false, -210, 201}, {"small code", -3, false, -210, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorStruct engineError;
    engineError.errorType = c.engineType;
    // An arbitrary extended code, chosen so that it can be recognised in the error text below.
    engineError.extendedErrorCode = 4711;
    engineError.isResumable = c.resumable;
    engine_.addError({"/dl/file.bin", 1, engineError});
    pdmtest::RecordingIntercept intercept;
    PDMInputStruct input = SingleFile("/dl/file.bin", Folder("errors"));
    input.intercept = &intercept;
    AssetDownloadHandle handle(timings_);
    const PDMProgressStruct progress = Run(handle, input);
    PDMErrorStruct error;
    handle.getCurrentError(error);
    // The resumable flag of the engine error alone decides between the two error statuses; the
    // error type has no say in it.
    EXPECT_EQ(progress.status, c.resumable ? PDMStatus::kResumableError : PDMStatus::kFatalError);
    EXPECT_EQ(error.errorType, c.pdmType);
    EXPECT_EQ(error.resumable, c.resumable);
    // The text holds the package error, the extended code and the engine's own code in that order.
    // For the first row it is P:-190,PS:4711,G:-100, so the original cause stays readable after
    // several codes were folded into one.
    EXPECT_EQ(error.errorCodes,
              "P:" + std::to_string(c.pdmType) + ",PS:4711,G:" + std::to_string(c.engineType));
    EXPECT_EQ(error.detail, input.initiatorUrl);
    EXPECT_EQ(AssetDownloader::InstallErrorCode(error.errorType), c.installCode);
    // The intercept must hear of the error exactly once, and with the package error type instead
    // of the engine's.
    ASSERT_EQ(intercept.errors().size(), 1u);
    EXPECT_EQ(intercept.errors()[0].errorType, c.pdmType);
    // The handle goes while the thread idles on a resumable error, or after it ended.
  }
  // Checked after the loop, when each handle is gone, so it covers both ways of ending: a close
  // during a resumable error and one after a fatal error.
  EXPECT_EQ(engine_.callsAfterClose(), 0);
  EXPECT_EQ(engine_.downloadsOpen(), 0);
}

// A fatal error ends the run but not the handle's usefulness: startWorkflow is called again
// without another initialize and must bring the same file to completion.
TEST_F(WorkflowTest, StartedAgainAfterAFatalErrorRunsTheFailedStateAgain) {
  const std::string content = ziptest::SampleData(300000, 5);
  server_.Serve("/dl/again.bin", content);
  ErrorStruct engineError;
  engineError.errorType = ERROR_WRITE_PERMISSION;
  engineError.isResumable = false;
  engine_.addError({"/dl/again.bin", 2, engineError});
  const std::string location = Folder("again");
  PDMInputStruct input = SingleFile("/dl/again.bin", location);
  AssetDownloadHandle handle(timings_);
  ASSERT_EQ(Run(handle, input).status, PDMStatus::kFatalError);
  ASSERT_EQ(handle.startWorkflow(), 0);
  const PDMProgressStruct progress = pdmtest::WaitForEnd(handle);
  EXPECT_EQ(progress.status, PDMStatus::kCompleted) << pdmtest::Dump(logger_);
  EXPECT_TRUE(testsupport::ReadFile(location + "/again.bin") == content);
}

// A client reads the status and the error in two separate calls, so the workflow has to store the
// error before it lets the error status be seen. In the other order a client could read the
// status, then still find the old error.
TEST_F(WorkflowTest, APollerNeverSeesAnErrorStatusWithoutItsError) {
  const std::string content = ziptest::SampleData(100000, 6);
  server_.Serve("/dl/poll.bin", content);
  for (int round = 0; round < 20; ++round) {
    ErrorStruct engineError;
    engineError.errorType = ERROR_NETWORK_UNAVAILABLE;
    // Even rounds give a resumable error and odd rounds a fatal one, so both ways of setting an
    // error status are raced.
    engineError.isResumable = round % 2 == 0;
    engine_.addError({"/dl/poll.bin", 1, engineError});
    PDMInputStruct input = SingleFile("/dl/poll.bin", Folder("poll"));
    // A step time of zero removes the pause between steps, and twenty rounds give the race many
    // chances to show.
    AssetDownloadHandle handle(PdmTimings{std::chrono::milliseconds(0)});
    ASSERT_EQ(handle.initialize(input), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    PDMProgressStruct progress;
    // There is no sleep in this loop on purpose: the gap between the status and its error would be
    // short, and only a poller without pause is likely to hit it.
    do {
      handle.getCurrentProgress(progress);
      PDMErrorStruct error;
      handle.getCurrentError(error);
      if (progress.status == PDMStatus::kResumableError || progress.status == PDMStatus::kFatalError) {
        // Error read after the status: it must be there already.
        ASSERT_EQ(error.errorType, ERROR_NETWORK_UNAVAILABLE) << round;
      }
    } while (!pdmtest::IsEndStatus(progress.status));
  }
}

// A client waiting for the end is woken by the status that ends its workflow, a close under it included; the
// wait's bound is far longer than the test, so a missing signal fails the test at its deadline.
TEST_F(WorkflowTest, AWaitingClientIsWokenByEveryEndIncludingAClose) {
  server_.Serve("/dl/quick.bin", ziptest::SampleData(100000, 9));
  server_.Serve("/dl/slow-end.bin", ziptest::SampleData(400000, 10), std::chrono::milliseconds(50));
  // The manifest element is never closed, so reading it fails and gives the fatal end of the
  // second row.
  server_.Serve("/bad/manifest.xml", "<manifest>");
  struct Case {
    const char* name;
    PDMInputStruct input;
    bool closeWhileRunning;
    uint32_t status;
  };
  const Case cases[] = {
      {"completed", SingleFile("/dl/quick.bin", Folder("quick")), false, PDMStatus::kCompleted},
      {"fatal error", ManifestUrl("/bad/manifest.xml", Folder("bad")), false, PDMStatus::kFatalError},
      {"closed under the client", SingleFile("/dl/slow-end.bin", Folder("slow-end")), true, PDMStatus::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager is used directly here, with a factory that supplies its workflow manager,
    // because one thread has to wait on it while another closes it.
    AssetDownloadManager manager([] { return std::unique_ptr<WorkflowManagerBase>(std::make_unique<PDMWorkflowManager>()); },
                                 timings_);
    ASSERT_EQ(manager.initialize(c.input), 0);
    ASSERT_EQ(manager.startWorkflow(), 0);
    std::promise<uint32_t> ended;
    // The client waits up to an hour and hands its result over through the promise. The test
    // thread can then judge by the future, with its own bound of 30 seconds, whether the client
    // was woken.
    std::thread client([&] { ended.set_value(manager.waitForEnd(std::chrono::hours(1))); });
    // The close is held back until a request has been seen, so that it falls into a running
    // download. The status is checked as well, so the loop also ends if the workflow stops before
    // making a request.
    if (c.closeWhileRunning) {
      while (manager.getStatus() == PDMStatus::kRunning && engine_.requests().empty()) std::this_thread::yield();
      manager.closeWorkflow();
    }
    std::future<uint32_t> status = ended.get_future();
    const bool woken = status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(woken) << "no signal reached the waiting client";
    // A client that was not woken could keep the join below blocked for up to an hour. Closing the
    // workflow gives it another reason to wake.
    if (!woken) manager.closeWorkflow();
    // The thread uses the promise and the manager by reference, so it must be joined before either
    // leaves scope.
    client.join();
    // After a missed signal the status would only reflect the close just made, so it is compared
    // only when the client woke by itself.
    if (woken) {
      EXPECT_EQ(status.get(), c.status) << pdmtest::Dump(logger_);
    }
  }
}

// The waits from 0 to 80 milliseconds spread the destruction over the workflow's life, from just
// after the start to well into a slow download. No status is asserted, since where each run stands
// depends on timing.
TEST_F(WorkflowTest, DestroyingTheHandleInAnyStateEndsCleanly) {
  const std::string content = ziptest::SampleData(400000, 8);
  server_.Serve("/dl/slow.bin", content, std::chrono::milliseconds(20));
  for (int waitMs : {0, 1, 5, 30, 80}) {
    SCOPED_TRACE(waitMs);
    PDMInputStruct input = SingleFile("/dl/slow.bin", Folder("slow"));
    {
      AssetDownloadHandle handle(timings_);
      ASSERT_EQ(handle.initialize(input), 0);
      ASSERT_EQ(handle.startWorkflow(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    }
    // Checked right after the inner block with no further wait, so the handle's destructor itself
    // must have closed the downloads and released the library by the time it returns.
    EXPECT_EQ(engine_.downloadsOpen(), 0);
    EXPECT_EQ(engine_.libraryReferences(), 0);
  }
  EXPECT_EQ(engine_.callsAfterClose(), 0);
}

// Plain HTTP works for the loopback server in the other tests but must be refused for another
// host. The refusal appears as the workflow's fatal error, and it comes so early that the engine
// is not even asked to initialise a request.
TEST_F(WorkflowTest, NonLoopbackHttpIsRefusedBeforeAnyRequest) {
  PDMInputStruct input;
  input.workflowKind = kWorkflowSingleFile;
  input.initiatorUrl = "http://packages.example.test/file.bin";
  input.operationLocation = Folder("plain");
  // With the signature check switched off, it cannot be the cause of the fatal error expected
  // here.
  input.validateSignature = false;
  AssetDownloadHandle handle(timings_);
  EXPECT_EQ(Run(handle, input).status, PDMStatus::kFatalError);
  PDMErrorStruct error;
  handle.getCurrentError(error);
  EXPECT_EQ(error.errorType, ERROR_HTTP_INVALID_URL);
  EXPECT_FALSE(error.resumable);
  EXPECT_TRUE(engine_.requests().empty());
  EXPECT_TRUE(engine_.initialisedRequests().empty());
}

struct AlterCase {
  const char* name;
  PackageServer::Alter mode;
};

// Also overlapped: the extractor inflates an entry as its segments arrive, and only a segment that passed the check
// is ever read; one that never passes leaves the entry it lies in out of the extraction path.
TEST_F(WorkflowTest, WrongSegmentBytesAreFetchedAgainAndNeverInstalled) {
  const pdmtest::Package package = MakePackage();
  for (const int32_t kind : {kWorkflowManifestText, kWorkflowOverlapped}) {
    for (const AlterCase& c : {AlterCase{"once", PackageServer::Alter::kOnce},
                               AlterCase{"always", PackageServer::Alter::kAlways}}) {
      const bool overlapped = kind == kWorkflowOverlapped;
      SCOPED_TRACE(std::string(c.name) + (overlapped ? ", overlapped" : ""));
      logger_.Clear();
      // The ten altered bytes start 100 bytes into the second segment. Segments count from 0, so
      // this is the segment 1 named in the expected log message.
      server_.AlterRange(package.zipPath, kSegment + 100, 10, c.mode);
      const std::string name = std::string("altered-") + c.name + (overlapped ? "-o" : "");
      const std::string location = Folder(name);
      // The manifest text kind unpacks into the download folder itself, while the overlapped kind
      // gets a folder of its own. The checks below go through this one name for both.
      const std::string extraction = overlapped ? Folder(name + "-x") : location;
      PDMInputStruct input = overlapped ? ManifestText(kind, package, location, extraction, false) : PDMInputStruct();
      if (!overlapped) {
        input.workflowKind = kWorkflowManifestText;
        input.initiatorData = Manifest(package, AbsoluteAsset(package));
        input.operationLocation = location;
      }
      input.validateSignature = false;
      PDMProgressStruct progress;
      PDMErrorStruct error;
      {
        // The handle lives only in this block, so the workflow has been closed before the files on
        // disk are examined.
        AssetDownloadHandle handle(timings_);
        progress = Run(handle, input);
        handle.getCurrentError(error);
      }
      // Bytes that are wrong once cost only a repeated fetch: the workflow completes, the archive
      // is identical to the source, and the log shows that the bad segment was noticed.
      if (c.mode == PackageServer::Alter::kOnce) {
        ASSERT_EQ(progress.status, overlapped ? PDMStatus::kCompletedExtractionDone : PDMStatus::kCompleted)
            << pdmtest::Dump(logger_);
        ExpectExtracted(package, extraction);
        EXPECT_TRUE(testsupport::ReadFile(location + "/pkg.zip") == package.zip);
        EXPECT_TRUE(testing_log::Logged(logger_, "Segment 1 of size 65536 is Invalid"));
      } else {
        // Bytes that stay wrong end in a fatal error with install code 205, and the archive never
        // gets its final name.
        EXPECT_EQ(progress.status, PDMStatus::kFatalError);
        EXPECT_EQ(error.errorType, ERROR_DOWNLOAD_FILE_INVALID);
        EXPECT_EQ(AssetDownloader::InstallErrorCode(error.errorType), 205);
        EXPECT_FALSE(fs::exists(extraction + "/" + package.entries[0].name));  // segment 1 lies in entry 0
        // Without overlap, extraction starts only after a complete download, so nothing at all may
        // be unpacked. The overlapped kind may already have unpacked entries from segments that
        // passed, so for it only the entry with the bad segment is checked.
        if (!overlapped) {
          EXPECT_FALSE(fs::exists(location + "/dir"));
        }
        EXPECT_FALSE(fs::exists(location + "/pkg.zip"));
      }
    }
  }
}

TEST_F(WorkflowTest, BadManifestsAndSignatureFilesFailWithNothingFetchedAfter) {
  const pdmtest::Package package = MakePackage();
  server_.Serve("/files/bad.xml", "<signature>broken");
  // Builds a well-formed signature file for the real archive, but with 4096-byte segments. It can
  // be read without error, so only the check of the segment size can refuse it.
  server_.Serve("/files/small.xml", [&] {
    const std::string file = sandbox_.Join("small-src.zip");
    testsupport::WriteFile(file, package.zip);
    std::unique_ptr<ValidatorBase> validator = ValidatorFactory().createFromType("TYPE1");
    EXPECT_TRUE(validator->createSignatureFile(file, sandbox_.Join("small.xml"), 4096));
    return testsupport::ReadFile(sandbox_.Join("small.xml"));
  }());
  const std::string asset = AbsoluteAsset(package);
  // Points the manifest at another signature file by replacing the URL in its text. If the URL
  // were not found, replace would throw for a position past the end, so a changed manifest layout
  // cannot go unnoticed.
  auto withSignature = [&](const std::string& path) {
    std::string manifest = Manifest(package, asset);
    const std::string from = server_.Url(package.signaturePath);
    manifest.replace(manifest.find(from), from.size(), server_.Url(path));
    return manifest;
  };
  struct Case {
    const char* name;
    std::string manifest;
    std::string message;
  };
  // Each row breaks one thing, in the order in which the workflow would meet it: first the
  // manifest's XML and contents, then its agreement with the signature file, then the signature
  // file itself. The size row is wrong by a single byte.
  const std::vector<Case> cases = {
      {"not XML", "<manifest><version>", "Could not init xml parser with download manifest XML at"},
      {"no version", "<manifest><asset_list>" + asset + "</asset_list></manifest>", "Could not find manifest version"},
      {"no asset", "<manifest><version>1</version><asset_list/></manifest>",
       "Could not find the asset info in manifest file"},
      {"sizes disagree", Manifest(package, asset, true, package.zip.size() + 1),
       "The size of asset does not match with the size in the validator"},
      {"signature file unreadable", withSignature("/files/bad.xml"),
       "Validation data for asset sequence number 1 could not be initialized"},
      {"segment size the engine would clamp", withSignature("/files/small.xml"),
       "The segment size 4096 of the validation data is outside what the download can use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger_.Clear();
    PDMInputStruct input;
    input.workflowKind = kWorkflowManifestText;
    input.initiatorData = c.manifest;
    input.operationLocation = Folder("bad");
    AssetDownloadHandle handle(PdmTimings{std::chrono::milliseconds(1)});
    EXPECT_EQ(Run(handle, input).status, PDMStatus::kFatalError);
    PDMErrorStruct error;
    handle.getCurrentError(error);
    // The six faults share one error type and one error text, so only the logged message tells
    // them apart. The text has the package part alone, because no engine error lies behind it.
    EXPECT_EQ(error.errorType, PDM_ERROR_INVALID_DATA);
    EXPECT_FALSE(error.resumable);
    EXPECT_EQ(error.errorCodes, "P:-3");
    EXPECT_TRUE(testing_log::Logged(logger_, c.message)) << pdmtest::Dump(logger_);
  }
  // Counted once after all rows: not one of them may have asked for the archive, since the
  // manifest and the signature file are settled before its download begins.
  EXPECT_EQ(server_.RequestsFor(package.zipPath), 0u);
}

TEST_F(WorkflowTest, AFileAlreadyCompleteAndValidIsKeptAndAStaleOneReplaced) {
  const pdmtest::Package package = MakePackage();
  for (int32_t kind : {kWorkflowManifestText, kWorkflowOverlapped}) {
    for (bool valid : {true, false}) {
      SCOPED_TRACE(std::to_string(kind) + (valid ? " valid" : " stale"));
      const std::string location = Folder("kept-" + std::to_string(kind) + (valid ? "v" : "s"));
      const std::string extraction = Folder("kept-x-" + std::to_string(kind) + (valid ? "v" : "s"));
      std::string existing = package.zip;
      // Flipping one bit in the middle keeps the length the same, so a comparison of sizes would
      // accept the file and only the check of its contents can reject it.
      if (!valid) existing[existing.size() / 2] ^= 1;
      testsupport::WriteFile(location + "/pkg.zip", existing);
      // A leftover partial file lies beside the archive in both cases. It must neither spoil the
      // valid file nor end up in the new download.
      testsupport::WriteFile(location + "/pkg.zip.mamdownload", "stale partial bytes");
      pdmtest::RecordingIntercept intercept;
      PDMInputStruct input;
      input.workflowKind = kind;
      input.initiatorData = Manifest(package, AbsoluteAsset(package), kind == kWorkflowManifestText);
      input.operationLocation = location;
      input.extractionPath = extraction;
      input.intercept = &intercept;
      // The server's count runs on across the four runs, so each run compares with its own
      // starting point.
      const size_t before = server_.RequestsFor(package.zipPath);
      AssetDownloadHandle handle(timings_);
      const PDMProgressStruct progress = Run(handle, input);
      EXPECT_EQ(progress.status,
                kind == kWorkflowOverlapped ? PDMStatus::kCompletedExtractionDone : PDMStatus::kCompleted)
          << pdmtest::Dump(logger_);
      EXPECT_EQ(progress.percentage, 100);
      EXPECT_TRUE(testsupport::ReadFile(location + "/pkg.zip") == package.zip);
      // One comparison covers both cases: the count must be unchanged for a valid file and must
      // have grown for a stale one.
      EXPECT_EQ(server_.RequestsFor(package.zipPath) == before, valid);
      if (kind == kWorkflowManifestText) ExpectExtracted(package, location);
      // The overlapped kind's folder is examined only when the archive was fetched again; for a
      // kept file the final status is what is asserted.
      if (kind == kWorkflowOverlapped && !valid) ExpectExtracted(package, extraction);
    }
  }
}

// The manager thread's wait between two steps ends at its event: a completed state or a download the step moved
// on is followed at once, the download's end, the overlapped extraction's end and a close wake it. The step time
// here is far longer than the test's bound, so a wait that only the clock ends fails the test.
TEST_F(WorkflowTest, EveryKindEndsWithoutWaitingOutTheStepTime) {
  const pdmtest::Package package = MakePackage();
  // The manifest names its asset by a relative path, which is resolved against the manifest's own
  // folder: /files/pkg.zip beside /pkg/manifest.xml gives /pkg/files/pkg.zip, the path served on
  // the next line.
  server_.Serve("/pkg/manifest.xml", Manifest(package, "<asset_rel_path>/files/pkg.zip</asset_rel_path>"));
  server_.Serve("/pkg/files/pkg.zip", package.zip);
  server_.Serve("/dl/single.bin", ziptest::SampleData(100000, 12));
  server_.Serve("/dl/stays.bin", ziptest::SampleData(100000, 13));
  ErrorStruct engineError;
  engineError.errorType = ERROR_NETWORK_UNAVAILABLE;
  // A resumable error leaves the manager thread idle instead of ending it. That makes this row the
  // one where the close has to wake a thread that would otherwise sleep for the full hour.
  engineError.isResumable = true;
  engine_.addError({"/dl/stays.bin", 1, engineError});
  struct Case {
    const char* name;
    PDMInputStruct input;
    uint32_t status;
  };
  const Case cases[] = {
      {"manifest by URL", ManifestUrl("/pkg/manifest.xml", Folder("slow-0")), PDMStatus::kCompleted},
      {"single file", SingleFile("/dl/single.bin", Folder("slow-1")), PDMStatus::kCompleted},
      {"manifest text", ManifestText(kWorkflowManifestText, package, Folder("slow-2")), PDMStatus::kCompleted},
      {"overlapped", ManifestText(kWorkflowOverlapped, package, Folder("slow-3"), Folder("slow-3x"), false),
       PDMStatus::kCompletedExtractionDone},
      {"a resumable error, then closed", SingleFile("/dl/stays.bin", Folder("slow-e")), PDMStatus::kResumableError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the handle is made and compared after it is destroyed, so the bound of 60
    // seconds includes the join of the manager thread. One wait for the one-hour step time would
    // exceed it.
    const auto started = std::chrono::steady_clock::now();
    {
      AssetDownloadHandle handle(PdmTimings{std::chrono::hours(1)});
      EXPECT_EQ(Run(handle, c.input).status, c.status) << pdmtest::Dump(logger_);
    }  // the handle's close ends the idle manager thread of the resumable error, which its destruction joins
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  }
}

// A client that reports progress at its own pace waits between two reports: the end ends the wait at once, and
// a workflow still running is answered at the limit.
TEST_F(WorkflowTest, AWaitAtMostEndsAtTheEndOrAtItsLimit) {
  server_.Serve("/dl/at-once.bin", ziptest::SampleData(100000, 14));
  server_.Serve("/dl/slow.bin", ziptest::SampleData(400000, 15), std::chrono::milliseconds(50));
  struct Case {
    const char* name;
    PDMInputStruct input;
    std::chrono::milliseconds limit;
    uint32_t status;
  };
  // The two limits are far apart on purpose: an hour cannot run out during the test, so the first
  // row can end only by the signal, while 10 milliseconds pass before the delayed download can
  // finish.
  const Case cases[] = {
      {"the end before the limit", SingleFile("/dl/at-once.bin", Folder("at-once")), std::chrono::hours(1),
       PDMStatus::kCompleted},
      {"the limit while it runs", SingleFile("/dl/slow.bin", Folder("slow")), std::chrono::milliseconds(10),
       PDMStatus::kRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssetDownloadHandle handle(timings_);
    ASSERT_EQ(handle.initialize(c.input), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    // Reaching the limit is not an error and does not stop anything: the call returns the running
    // status, and the workflow goes on until the handle is destroyed.
    EXPECT_EQ(handle.waitForEndAtMost(c.limit), c.status) << pdmtest::Dump(logger_);
  }
}

// Six entries of 120000 bytes give an archive of many segments, so there is something to unpack
// while later segments are still on their way.
TEST_F(WorkflowTest, OverlappedExtractionUnpacksWhileDownloading) {
  const pdmtest::Package package = MakePackage(6, 120000);
  const std::string location = Folder("overlap");
  const std::string extraction = Folder("overlap-x");
  PDMInputStruct input = ManifestText(kWorkflowOverlapped, package, location, extraction, false);
  input.preferences.tailSegmentsFirst = false;  // the workflow asks for the tail first itself
  AssetDownloadHandle handle(timings_);
  const PDMProgressStruct progress = Run(handle, input);
  ASSERT_EQ(progress.status, PDMStatus::kCompletedExtractionDone) << pdmtest::Dump(logger_);
  ExpectExtracted(package, extraction);
  EXPECT_TRUE(testsupport::ReadFile(location + "/pkg.zip") == package.zip);
  EXPECT_FALSE(fs::exists(location + "/pkg.zip.mamdownload"));
  EXPECT_GT(progress.extractedBytes, 0u);
  // The tail came first.
  const std::vector<std::string> requests = engine_.requests();
  // Looks for the first request for the archive's contents, passing over the 0-0 range, which is
  // the size query.
  const auto first = std::find_if(requests.begin(), requests.end(), [&](const std::string& r) {
    return r.find(package.zipPath) != std::string::npos && r.find(" 0-0") == std::string::npos;
  });
  ASSERT_NE(first, requests.end());
  // Compares the start of the requested range, the digits between the last space and the dash,
  // with the start of the last segment. For 200000 bytes and 65536-byte segments that is 199999 /
  // 65536 * 65536 = 196608. Subtracting 1 matters when the size is an exact multiple: 196608 bytes
  // give 131072, where the last segment starts, and not the end of the file.
  EXPECT_EQ(first->substr(first->rfind(' ') + 1, first->find('-', first->rfind(' ')) - first->rfind(' ') - 1),
            std::to_string((package.zip.size() - 1) / kSegment * kSegment));
}

// Polls without pause, as a client may, until the status is an end: the statuses seen on the way, the end last.
std::vector<uint32_t> PollToTheEnd(AssetDownloadHandle& handle) {
  std::vector<uint32_t> seen;
  PDMProgressStruct progress;
  // Keeps a workflow that never ends from hanging the test. When the time is up, the last status
  // in the list is not an end status, and the caller's comparison fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    handle.getCurrentProgress(progress);
    // Only changes are recorded, so thousands of polls leave a short list. The body runs at least
    // once, so the list is never empty and back() can be used on it.
    if (seen.empty() || seen.back() != progress.status) seen.push_back(progress.status);
  } while (!pdmtest::IsEndStatus(progress.status) && std::chrono::steady_clock::now() < deadline);
  return seen;
}

// Archives the overlapped extractor cannot unpack end the workflow in its failed state, never in a wait for
// segments that will not come, and never in a status a client takes for the end before the extraction's outcome
// is in it (each archive is run a few times: a client polling without pause would see such a status).
TEST_F(WorkflowTest, ABadArchiveEndsTheOverlappedKindWithExtractionFailed) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& zip)> bytes;
  };
  // The first central-directory entry's local-header offset set to `offset`.
  auto placeFirstEntryAt = [](std::string zip, uint32_t offset) {
    // A ZIP file without a comment closes with a 22-byte end record, so its start can be found by
    // subtraction. The central directory's offset is at byte 16 of that record.
    const size_t end = zip.size() - 22;
    uint32_t directory = 0;
    // Puts the little-endian offset together byte by byte. The cast to uint8_t comes first because
    // a char may be signed: 0x80 would otherwise widen to 0xffffff80 and spoil the higher bytes.
    for (int i = 0; i < 4; ++i) directory |= static_cast<uint32_t>(static_cast<uint8_t>(zip[end + 16 + i])) << (8 * i);
    // The local-header offset is at byte 42 of a central-directory entry and is written back low
    // byte first. The length of the archive does not change.
    for (int i = 0; i < 4; ++i) zip[directory + 42 + i] = static_cast<char>(offset >> (8 * i));
    return zip;
  };
  // The first archive has no directory to read at all. The other two have a readable one that
  // leads nowhere: one offset far beyond the file, and one equal to its size, the first position
  // that no segment covers.
  const Case cases[] = {
      {"bytes that are no archive", [](const std::string& zip) { return ziptest::SampleData(zip.size(), 99); }},
      {"an entry placed past the end of the file",
       [&](const std::string& zip) { return placeFirstEntryAt(zip, 0x7fffff00u); }},
      {"an entry placed at the end of the file",
       [&](const std::string& zip) { return placeFirstEntryAt(zip, static_cast<uint32_t>(zip.size())); }},
  };
  constexpr int kRunsPerArchive = 8;
  int round = 0;
  for (const Case& c : cases) {
    for (int run = 0; run < kRunsPerArchive; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      // The number runs on over all 24 runs, so each has its own folders and server paths, and no
      // run can find a file that an earlier one left behind.
      const std::string name = "broken" + std::to_string(round++);
      pdmtest::Package package = MakePackage(2, 100000);
      const std::string broken = c.bytes(package.zip);
      package.zipPath = "/files/" + name + ".zip";
      package.signaturePath = "/files/" + name + ".xml";
      testsupport::WriteFile(sandbox_.Join(name + ".zip"), broken);
      // The signature file is made from the broken bytes, so each segment passes its check and the
      // download succeeds. Only the extraction is left to fail, which is the outcome under test.
      std::unique_ptr<ValidatorBase> validator = ValidatorFactory().createFromType("TYPE1");
      ASSERT_TRUE(
          validator->createSignatureFile(sandbox_.Join(name + ".zip"), sandbox_.Join(name + ".xml"), kSegment));
      package.zip = broken;
      server_.Serve(package.zipPath, broken);
      server_.Serve(package.signaturePath, testsupport::ReadFile(sandbox_.Join(name + ".xml")));
      PDMInputStruct input;
      input.workflowKind = kWorkflowOverlapped;
      input.initiatorData = Manifest(package, AbsoluteAsset(package), false);
      input.operationLocation = Folder(name);
      input.extractionPath = Folder(name + "-x");
      AssetDownloadHandle handle(timings_);
      ASSERT_EQ(handle.initialize(input), 0);
      ASSERT_EQ(handle.startWorkflow(), 0);
      const std::vector<uint32_t> seen = PollToTheEnd(handle);
      // Polling stops at the first end status, so one shown too early, such as a plain completion
      // before the extraction's outcome was known, would be the last in the list and fail here.
      EXPECT_EQ(seen.back(), PDMStatus::kCompletedExtractionFailed) << pdmtest::Dump(logger_);
    }
  }
}

}  // namespace
