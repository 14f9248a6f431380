// The installer's package client against the package server, with a host that records the install errors.
#include "package_manager/asset_downloader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/os_utils.h"
#include "package_manager/tests/workflow_fixture.h"
#include "platform/fakes/uname_fake.h"

namespace {

namespace fs = std::filesystem;
using namespace morva::PackageDownloadManager;

// Runs AssetDownloader against a local server and checks the query it sends, the files it leaves,
// the install codes it reports and where its progress goes. FakeHost answers the downloader's
// questions from plain fields and appends reported errors and details to vectors, so a test sets
// fields before a call and reads the vectors after it. The fixture fills the common fields in
// SetUp, and each test builds its own downloaders from host_ and timings_. The vectors are not
// cleared between downloaders, so within one test their sizes keep growing and an index tells
// which failure is meant.
class FakeHost : public AssetDownloaderHost {
 public:
  quil::AbstractLogger* getLogger() override { return logger; }
  std::string getProxyUserName() override { return proxyUser; }
  std::string getProxyPassword() override { return proxyPassword; }
  std::string getDesktopApplicationVersion() override { return version; }
  std::string getTempExtractionPath() override { return tempPath; }
  std::string getPackageServiceUrl() override { return serviceUrl; }
  bool isSilentRun() override { return silent; }
  void handleInstallError(int code, bool resumable) override { errors.push_back({code, resumable}); }
  void setErrorDetail(const std::string& detail) override { details.push_back(detail); }

  quil::AbstractLogger* logger = nullptr;
  std::string proxyUser, proxyPassword, version, tempPath, serviceUrl;
  bool silent = false;
  std::vector<std::pair<int, bool>> errors;
  std::vector<std::string> details;
};

class AssetDownloaderTest : public pdmtest::WorkflowTest {
 protected:
  // The base fixture is set up first because the lines after it use what it provides: the logger,
  // the folders and the server. The host keeps a pointer to logger_, so both must live as long as
  // a downloader uses them.
  void SetUp() override {
    WorkflowTest::SetUp();
    host_.logger = &logger_;
    host_.tempPath = Folder("extract");
    host_.serviceUrl = server_.Url("/core/v1/applications");
    timings_.poll = std::chrono::hours(1);  // every end is signalled: no poll hides a missing one
    timings_.manager.step = std::chrono::milliseconds(2);
  }
  FakeHost host_;
  AssetDownloaderTimings timings_;
};

// The text comes from the same OSUtils calls on every run instead of a literal, so the expected
// query follows whatever version they report.
std::string OsVersion() {
  QUILUtils::OSUtils::OSVersion version;
  std::string text;
  QUILUtils::OSUtils::GetCurrentOSVersion(version);
  QUILUtils::OSUtils::GetOSVersionStringFromOSVersion(version, text);
  return text;
}

// An empty host version makes the query carry osVersion; a known one drops it and adds version at
// the end. The machine name picks the platform, x86_64 giving osx10 and aarch64 giving macarm64.
// An ampersand inside a value is escaped so that it cannot start a new parameter: 5.2&x=1 is sent
// as 5.2%26x=1, with the equals sign left alone.
TEST_F(AssetDownloaderTest, PackageServiceQueryFollowsTheVersionAndTheProcessor) {
  platform::FakeUname uname;
  struct Case {
    const char* name;
    std::string machine;
    std::string version;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"no version yet", "x86_64", "", "name=Lumera&name=LMBRIX&osVersion=" + OsVersion() + "&platform=osx10"},
      {"version known", "x86_64", "5.2.1", "name=Lumera&name=LMBRIX&platform=osx10&version=5.2.1"},
      {"Arm processor", "aarch64", "5.2.1", "name=Lumera&name=LMBRIX&platform=macarm64&version=5.2.1"},
      {"a value that would change the query", "x86_64", "5.2&x=1", "name=Lumera&name=LMBRIX&platform=osx10&version=5.2%26x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The machine and the version are both in place before the downloader is built, so the case
    // holds whether they are read at construction or at the call.
    uname.Set(platform::UnameInfo{c.machine, "6.1.0"});
    host_.version = c.version;
    AssetDownloader downloader(host_, timings_);
    EXPECT_EQ(downloader.resolvePackageServiceURL(), host_.serviceUrl + "?" + c.query);
  }
}

TEST_F(AssetDownloaderTest, ApplicationsListReplacesAStaleCopy) {
  const std::string body = "<applications><application name=\"Lumera\"/></applications>";
  server_.Serve("/core/v1/applications", body);
  // The target name is already taken by other content, so the comparison with body further down
  // fails if the old file is kept or appended to.
  testsupport::WriteFile(host_.tempPath + "/applications.xml", "stale list");
  host_.version = "5.2.1";
  host_.proxyUser = "ann";
  host_.proxyPassword = "secret";
  AssetDownloader downloader(host_, timings_);
  std::string path;
  ASSERT_TRUE(downloader.downloadApplicationsXml(path)) << pdmtest::Dump(logger_);
  EXPECT_EQ(path, host_.tempPath + "/applications.xml");
  EXPECT_EQ(testsupport::ReadFile(path), body);
  EXPECT_TRUE(host_.errors.empty());
  const auto requests = server_.Requests();
  // The list must hold something before back() is used on it, so an empty one ends the test here.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Query(), "name=Lumera&name=LMBRIX&platform=osx10&version=5.2.1");
  const auto initialised = engine_.initialisedRequests();
  // Exactly one download may have been started, and the check also guards the indexing of element
  // 0 below.
  ASSERT_EQ(initialised.size(), 1u);
  EXPECT_TRUE(initialised[0].preferences.singleStream);  // no size query
  EXPECT_EQ(initialised[0].preferences.proxyUserName, "ann");
  EXPECT_EQ(initialised[0].preferences.proxyPassword, "secret");
  EXPECT_EQ(engine_.sizeQueries(), 0);
}

// Three failures in turn, each with its own downloader: a network error from the engine, an
// unreadable manifest and an empty manifest address. The error count rises by one each time, which
// shows that a failure is reported to the host once and not repeated.
TEST_F(AssetDownloaderTest, FailuresBecomeInstallErrors) {
  // The list itself is served, so the failure comes from the error added to the engine and not
  // from a missing page.
  server_.Serve("/core/v1/applications", ziptest::SampleData(200000, 2));
  ErrorStruct network;
  network.errorType = ERROR_NETWORK_UNAVAILABLE;
  network.isResumable = true;
  engine_.addError({"/core/v1/applications", 1, network});
  {
    AssetDownloader downloader(host_, timings_);
    std::string path;
    EXPECT_FALSE(downloader.downloadApplicationsXml(path));
  }
  ASSERT_EQ(host_.errors.size(), 1u);
  // The network error's isResumable reaches the host as the second value; the two package failures
  // below report false.
  EXPECT_EQ(host_.errors[0], std::make_pair(206, true));

  // The package: a manifest that cannot be read, and a refused start.
  server_.Serve("/harn/manifest.xml", "<manifest>");
  {
    // The manifest is an element that is never closed. It ends as error -3 in the log and as code
    // 214 for the host.
    AssetDownloader downloader(host_, timings_);
    EXPECT_FALSE(downloader.downloadHARNPackage(server_.Url("/harn/manifest.xml"), Folder("harn")));
  }
  ASSERT_EQ(host_.errors.size(), 2u);
  EXPECT_EQ(host_.errors[1], std::make_pair(214, false));
  EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_ERROR, "AssetDownloader", "PDM stopped with fatal error in downloading HARN with error -3"));
  {
    AssetDownloader downloader(host_, timings_);
    EXPECT_FALSE(downloader.downloadHARNPackage("", Folder("harn")));
  }
  ASSERT_EQ(host_.errors.size(), 3u);
  EXPECT_EQ(host_.errors[2], std::make_pair(1, false));
  // One detail after three failures: only the refused start sets it, while the other two report a
  // code alone.
  EXPECT_EQ(host_.details, std::vector<std::string>{"LMBRIXDownloadInitFailure"});
  EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_ERROR, "AssetDownloader", "Failed to initialize LMBRIX asset downloader"));

  // Install codes of the package error types not met above.
  const std::map<int32_t, int> codes = {{-60, 205}, {-45, 207}, {-30, 208}, {-20, 209}, {-15, 210}, {-10, 211},
                                        {-8, 212},  {-4, 213},  {-230, 46}, {-220, 203}, {-190, 204}, {-201, 201},
                                        {-210, 201}, {0, 0}};
  // InstallErrorCode is called without a downloader, so the mapping can be checked without a
  // download. It is not one to one, as -201 and -210 both give 201, and 0 stays 0. The type is
  // printed on a mismatch to name the failing pair.
  for (const auto& [type, code] : codes) EXPECT_EQ(AssetDownloader::InstallErrorCode(type), code) << type;
}

TEST_F(AssetDownloaderTest, ProductInstallerPackageIsExtractedIntoTheFolder) {
  const pdmtest::Package package = MakePackage();
  server_.Serve("/harn/manifest.xml", Manifest(package, AbsoluteAsset(package)));
  const std::string folder = Folder("harn-ok");
  AssetDownloader downloader(host_, timings_);
  ASSERT_TRUE(downloader.downloadHARNPackage(server_.Url("/harn/manifest.xml"), folder)) << pdmtest::Dump(logger_);
  ExpectExtracted(package, folder);
  EXPECT_TRUE(host_.errors.empty());
  // Despite its wording this is the line of a successful run: it is logged at info level and ends
  // in error 0.
  EXPECT_TRUE(pdmtest::Has(logger_, quil::QUIL_LOG_INFO, "AssetDownloader", "PDM completed with error in downloading HARN with error 0"));
  EXPECT_EQ(LoggerBridge::GetInstance()->getLoggerName(), "Bootstrapper");
}

// The download's progress is the console's in a silent run (no line in the log), and the log's otherwise (nothing
// on standard output, where an interactive run's terminal would show every step).
TEST_F(AssetDownloaderTest, ProgressGoesToStandardOutputInASilentRunAndToTheLogOtherwise) {
  const pdmtest::Package package = MakePackage();
  server_.Serve("/harn/manifest.xml", Manifest(package, AbsoluteAsset(package)));
  // Each pass downloads into its own folder, so the second cannot profit from files the first one
  // left.
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent run" : "interactive run");
    // Without this, lines of the silent pass would still be in the log when the interactive pass
    // is judged.
    logger_.Clear();
    host_.silent = silent;
    testing::internal::CaptureStdout();
    // The result is kept and asserted only after the capture has been read, because a failing
    // ASSERT returns at once and would leave standard output captured.
    bool downloaded = false;
    {
      AssetDownloader downloader(host_, timings_);
      // The downloader lives in an inner block, so anything it prints up to its destruction is
      // part of the captured text.
      downloaded = downloader.downloadHARNPackage(server_.Url("/harn/manifest.xml"), Folder(silent ? "silent" : "ui"));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(downloaded) << pdmtest::Dump(logger_);
    const bool logged = pdmtest::Has(logger_, quil::QUIL_LOG_INFO, "AssetDownloader", "Progress of PDM is 100");
    if (silent) {
      EXPECT_NE(out.find("Progress of PDM is 100\n"), std::string::npos) << out;
      EXPECT_FALSE(logged) << pdmtest::Dump(logger_);
    } else {
      EXPECT_EQ(out, "");
      EXPECT_TRUE(logged) << pdmtest::Dump(logger_);
    }
  }
}

}  // namespace

namespace {

// Into a folder that outlives the run: the package's files stay there beside what it unpacks, and the next call
// fetches the manifest and the signature file again but not a complete archive; a manifest that is no manifest
// is an install error.
TEST_F(AssetDownloaderTest, AProductInstallerPackageKeptInItsFolderIsNotFetchedTwice) {
  const pdmtest::Package package = MakePackage();
  server_.Serve("/harn/manifest.xml", Manifest(package, AbsoluteAsset(package)));
  const std::string folder = Folder("harn-kept");
  // Counts the engine requests that contain the archive's path; each comparison adds 0 or 1. The
  // engine's list covers the whole test, so a run is judged by the difference from the count taken
  // before it.
  auto archiveRequests = [&] {
    size_t count = 0;
    for (const std::string& request : engine_.requests()) count += request.find(package.zipPath) != std::string::npos;
    return count;
  };
  for (const char* run : {"the first run downloads it", "the next run finds it complete"}) {
    SCOPED_TRACE(run);
    const size_t before = archiveRequests();
    AssetDownloader downloader(host_, timings_);
    ASSERT_TRUE(downloader.downloadHARNPackageInto(server_.Url("/harn/manifest.xml"), folder)) << pdmtest::Dump(logger_);
    ExpectExtracted(package, folder);
    EXPECT_TRUE(fs::exists(folder + "/manifest.xml"));
    // The substring starts at the last slash and keeps it, so a path such as /a/b.zip becomes
    // /b.zip and can be appended to the folder directly.
    EXPECT_TRUE(fs::exists(folder + package.zipPath.substr(package.zipPath.rfind('/'))));
    // Both directions are checked: the count must grow in the first run and must stay the same in
    // the second. The comparison with the run's label yields true only for the first.
    EXPECT_EQ(archiveRequests() > before, std::string(run) == "the first run downloads it");
  }
  EXPECT_TRUE(host_.errors.empty());

  server_.Serve("/harn/broken.xml", "<manifest>");
  AssetDownloader downloader(host_, timings_);
  EXPECT_FALSE(downloader.downloadHARNPackageInto(server_.Url("/harn/broken.xml"), Folder("harn-broken")));
  // The two good runs left the list empty, so the single entry belongs to the broken manifest,
  // with the same code 214 as in downloadHARNPackage.
  ASSERT_EQ(host_.errors.size(), 1u);
  EXPECT_EQ(host_.errors[0], std::make_pair(214, false));
}

}  // namespace
