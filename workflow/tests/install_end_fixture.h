// Shared pieces of the tests of the workflow's install end: the installer's Linux layout below the sandbox's root,
// the stand-in product installer library's scenario and its record, the library's package on a loopback server,
// the stand-ins' records, short timings, and a fixture whose context is the process's registered one (the
// library's and the applet host's callbacks find the workflow through it).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "foundation/process_utils.h"
#include "package_manager/validator_factory.h"
#include "testsupport/build_signing.h"
#include "testsupport/data/zip_fixture.h"
#include "testsupport/http_test_server.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "workflow/fakes/workflow_context_fake.h"
#include "workflow/tests/workflow_test_fixture.h"
#include "workflow/workflow_manager.h"

namespace workflow_test {

namespace fs = std::filesystem;

// Where the installer's things lie below the sandbox's root.
struct InstallLayout {
  explicit InstallLayout(testsupport::Sandbox& sandbox)
      : desktopCommon(sandbox.Path("/var/lib/Morva/Morva Desktop Common")),
        installedLibrary(desktopCommon + "/Core/MorvaHARN.so"),
        installHelper(desktopCommon + "/ElevationManager/Morva Installer"),
        setup(desktopCommon + "/ZARev/Setup"),
        lumeraFolder(sandbox.Path("/opt/Utilities/Morva Lumera")),
        desktopApp(lumeraFolder + "/MLM/Lumera.app/Contents/MacOS/Lumera"),
        autostartEntry(sandbox.Path("/etc/xdg/autostart/com.morva.MorvaLumera.desktop")) {}

  std::string desktopCommon;
  std::string installedLibrary;
  std::string installHelper;
  std::string setup;
  std::string lumeraFolder;
  std::string desktopApp;
  std::string autostartEntry;
};

// Every wait of the workflow shortened: the launch states do not sleep; the waits for a peer (the other end, the
// helpers) end as soon as it comes, with a bound no loaded machine reaches.
inline WorkflowTimings ShortWorkflowTimings() {
  WorkflowTimings timings;
  timings.stepTick = std::chrono::milliseconds(2);
  for (auto* wait : {&timings.esdExperienceLaunchWait, &timings.desktopAppLaunchWait, &timings.activationPolicyWait,
                     &timings.productLaunchWait, &timings.slowProductLaunchWait, &timings.installedProductLaunchWait,
                     &timings.productLaunchEventWait}) {
    *wait = std::chrono::milliseconds(0);
  }
  timings.gatewayReaderPass = std::chrono::milliseconds(5);
  timings.gatewayOpenTimeout = std::chrono::milliseconds(120000);
  timings.gatewaySendRetryInterval = std::chrono::milliseconds(10);
  timings.installHelperOpenTimeout = std::chrono::milliseconds(120000);
  timings.installHelperSyncTimeout = std::chrono::milliseconds(120000);
  timings.installHelperAuthResponseTimeout = std::chrono::milliseconds(120000);
  timings.installHelperReadPoll = std::chrono::milliseconds(2);
  timings.installHelperCancelCheck = std::chrono::milliseconds(20);
  timings.pipeOpenRetryInterval = std::chrono::milliseconds(20);
  timings.helperToolReplyTimeout = std::chrono::milliseconds(200);
  timings.helperToolBlessRetryInterval = std::chrono::milliseconds(10);
  timings.packageDownloads.poll = std::chrono::milliseconds(20);
  timings.packageDownloads.manager.step = std::chrono::milliseconds(2);
  return timings;
}

// The stand-in library's scenario (see testsupport/libraries/harn/harn_stand_in.cc): `children` are its steps.
inline std::string HarnScenario(const std::string& root, const std::string& record, const std::string& children,
                                int result = 0, const std::string& status = "") {
  std::string xml = "<harnScenario root=\"" + root + "\" record=\"" + record + "\" pollMs=\"2\" result=\"" +
                    std::to_string(result) + "\"";
  if (!status.empty()) xml += " status=\"" + status + "\"";
  return xml + ">" + children + "</harnScenario>";
}

// The desktop application's description as the applications list hands it to the library.
inline std::string DesktopApplicationXml(const std::string& scenario, const std::string& version = "9.1.0") {
  return "<application><name>Lumera</name><version>" + version +
         "</version><packageSets><packageSet><packages><package><assetSize>2097152</assetSize><version>" + version +
         "</version><manifestUrl>/packages/Lumera/manifest.xml</manifestUrl></package></packages></packageSet>"
         "</packageSets>" +
         scenario + "</application>";
}

// An applications list: the library's package (its version and manifest) and the desktop application.
inline std::string ApplicationsList(const std::string& harnVersion, const std::string& manifestUrl,
                                    const std::string& scenario, const std::string& desktopVersion = "9.1.0") {
  return "<?xml version=\"1.0\"?><applications><cdn><secure>http://127.0.0.1:9</secure></cdn><application>"
         "<name>LMBRIX</name><version>" +
         harnVersion + "</version><packageSets><packageSet><packages><package><assetSize>1048576</assetSize><version>" +
         harnVersion + "</version><manifestUrl>" + manifestUrl +
         "</manifestUrl></package></packages></packageSet></packageSets></application>" +
         DesktopApplicationXml(scenario, desktopVersion) + "</applications>";
}

// The file's lines ("" lines kept); none when it cannot be read.
inline std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// The lines that begin with `prefix`.
inline std::vector<std::string> LinesStartingWith(const std::string& path, const std::string& prefix) {
  std::vector<std::string> selected;
  for (const std::string& line : Lines(path)) {
    if (line.rfind(prefix, 0) == 0) selected.push_back(line);
  }
  return selected;
}

// Waits until `done` holds (at most `limit`, so a broken test fails instead of hanging); true when it did.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The library's package as the package service serves it: a ZIP of `entries` and its segment signature file,
// under `prefix` of the server, with the manifest at <prefix>/manifest.xml; the manifest's URL.
inline std::string ServeLibraryPackage(testsupport::HttpTestServer& server, testsupport::Sandbox& sandbox,
                                       const std::string& prefix, const std::vector<ziptest::Entry>& entries) {
  const std::string zipFile = sandbox.Join("package-" + std::to_string(entries.size()) + ".zip");
  const std::string signatureFile = zipFile + ".xml";
  EXPECT_TRUE(ziptest::WriteZip(zipFile, entries));
  std::unique_ptr<morva::PackageDownloadManager::ValidatorBase> validator =
      morva::PackageDownloadManager::ValidatorFactory().createFromType("TYPE1");
  EXPECT_TRUE(validator->createSignatureFile(zipFile, signatureFile, 65536));
  const std::string zip = testsupport::ReadFile(zipFile);
  server.SetResource(prefix + "/files/harn.zip", zip, "\"harn-zip\"");
  server.SetResource(prefix + "/files/harn.xml", testsupport::ReadFile(signatureFile), "\"harn-xml\"");
  const std::string manifest =
      "<manifest><version>1.0</version><asset_list><asset><asset_type>ZIP</asset_type><validation_data>" +
      server.BaseUrl() + prefix + "/files/harn.xml</validation_data><asset_path>" + server.BaseUrl() + prefix +
      "/files/harn.zip</asset_path><sequence_no>1</sequence_no><asset_size>" + std::to_string(zip.size()) +
      "</asset_size><actions><action><name>extract</name><sequence_no>1</sequence_no></action></actions></asset>"
      "</asset_list></manifest>";
  server.SetResource(prefix + "/manifest.xml", manifest, "\"harn-manifest\"");
  return server.BaseUrl() + prefix + "/manifest.xml";
}

// The built stand-in library and its signature, as ZIP entries below `folder` ("" for the top).
inline std::vector<ziptest::Entry> LibraryEntries(const std::string& folder, const std::string& library = HARN_STAND_IN_LIBRARY) {
  const std::string prefix = folder.empty() ? "" : folder + "/";
  return {ziptest::Entry(prefix + "MorvaHARN.so", testsupport::ReadFile(library)),
          ziptest::Entry(prefix + "MorvaHARN.so.p7s", testsupport::ReadFile(library + ".p7s"))};
}

// A WorkflowManager with short timings over a fake context registered as the process's, the build's signing root
// trusted, both analytics back ends and the application's lines recorded.
class InstallEndTest : public ::testing::Test {
 public:
  InstallEndTest() {
    context_.application.logger = &logger_;
    context_.tempExtractionPath = sandbox_.Join("extract");
    fs::create_directories(context_.tempExtractionPath);
    QUILUtils::ProcessUtils::Timings launches;
    launches.bringToFrontSearch = std::chrono::milliseconds(0);
    QUILUtils::ProcessUtils::SetTimings(launches);
    workflow_ = std::make_unique<WorkflowManager>(context_, ShortWorkflowTimings());
    context_.manager = workflow_.get();
  }
  ~InstallEndTest() override {
    context_.setQuitFlag(true);
    workflow_.reset();
    QUILUtils::ProcessUtils::SetTimings(QUILUtils::ProcessUtils::Timings());
  }

  WorkflowRecord& record() { return workflow_->sharedState(); }
  // Where the application's lines stand now, and whether a line was logged since.
  size_t LogMark() const { return logger_.entries().size(); }
  bool LoggedSince(size_t mark, quil::Log_Level level, const std::string& text) const {
    const std::vector<testing_log::RecordingLogger::Entry> lines = logger_.entries();
    for (size_t i = mark; i < lines.size(); ++i) {
      if (lines[i].level == level && lines[i].text == text) return true;
    }
    return false;
  }
  // A new workflow in place of the test's (the old one's threads joined first).
  void RenewWorkflow() {
    workflow_.reset();
    context_.setQuitFlag(false);
    workflow_ = std::make_unique<WorkflowManager>(context_, ShortWorkflowTimings());
    context_.manager = workflow_.get();
  }

  // The collection events as (name, subtype) pairs, in order: "event.context_guid|event.subtype".
  std::vector<std::string> CollectionNames() const {
    std::vector<std::string> names;
    for (const auto& event : analytics_.Events("ravix")) {
      names.push_back(event.Property("event.context_guid") + "|" + event.Property("event.subtype"));
    }
    return names;
  }
  // The event-tracking codes, in order (service events by their type).
  std::vector<std::string> TrackingCodes() const {
    std::vector<std::string> codes;
    for (const auto& event : analytics_.Events("qelt")) {
      codes.push_back(event.code == "MLMC_SERVICE" ? event.Property("eventType") : event.code);
    }
    return codes;
  }

  testsupport::ScopedBuildSigningTrust trust_;
  testsupport::Sandbox sandbox_;
  InstallLayout layout_{sandbox_};
  analytics_fakes::RecordingAnalytics analytics_;
  testing_log::RecordingLogger logger_;
  workflow_fakes::FakeWorkflowContext context_{true};
  std::unique_ptr<WorkflowManager> workflow_;
};

}  // namespace workflow_test
