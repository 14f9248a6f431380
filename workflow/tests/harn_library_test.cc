// The product installer library: where it is taken from (the installer's own copy, the machine's when it is not
// older, its downloaded package), the checks of its signature, and the desktop application's install run through
// the signed stand-in library: its progress on the page, its errors and the user's answers, its results and their
// analytics events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/code_signature.h"
#include "platform/running_executable.h"
#include "platform/user_identity.h"
#include "testsupport/hostile_user.h"
#include "testsupport/test_signing_authority.h"
#include "workflow/tests/install_end_fixture.h"

namespace workflow_test {
namespace {

using S = WorkflowState;
using Flag = WorkflowContext::Flag;

// Adds a package server and path helpers to the install fixture. A test names the wanted version
// and the manifest address in applicationsList(), or moves the installer into an ESD layout, then
// calls downloadAndLoadHARN() and judges it by the page calls, the log and the requests the server
// saw.
class HarnLibraryTest : public InstallEndTest {
 public:
  HarnLibraryTest() {
    EXPECT_TRUE(trust_.ok());
    EXPECT_TRUE(server_.Start());
  }
  // The path UseEsdLayout sets is not held by the fixture and would outlive it, so a later test
  // would look for its library beside this test's installer.
  ~HarnLibraryTest() override { platform::SetRunningExecutablePathForTesting(""); }

  std::string WorkFolder() const { return context_.tempExtractionPath + "/LMBRIX"; }
  // Where a downloaded package of `version` lies: root's cache in an elevated process, else the run's work folder.
  std::string PackageFolder(const std::string& version) const {
    return platform::IsElevated() ? CacheFolder() + "/LMBRIX/" + version : WorkFolder();
  }
  std::string CacheFolder() const { return sandbox_.Path("/var/lib/Morva/InstallerCache"); }
  // Counts the archive alone, not the manifest, so a run that reads the manifest again but reuses
  // the cached archive counts as no fetch. The server's list keeps growing, so callers compare the
  // counts before and after a run.
  size_t ArchiveRequests(const std::string& prefix) const {
    size_t count = 0;
    for (const auto& request : server_.Requests()) count += request.Path() == prefix + "/files/harn.zip";
    return count;
  }
  // Matches any path that begins with "/harn", so "/harn2/manifest.xml" and
  // "/harn2/files/harn.zip" both count and even a failed try for a manifest shows up.
  size_t PackageRequests() const {
    size_t count = 0;
    for (const auto& request : server_.Requests()) count += request.Path().rfind("/harn", 0) == 0;
    return count;
  }
  // The installer as an ESD bundle in `folder`, its library in "resources" beside it.
  std::string UseEsdLayout(const std::string& folder) {
    context_.mode = InstallMode::kEsd;
    fs::create_directories(folder + "/Install.app/Contents/MacOS");
    fs::create_directories(folder + "/resources");
    // Only the folders are made. The executable itself does not exist, and the library at the
    // returned path is for the caller to place.
    platform::SetRunningExecutablePathForTesting(folder + "/Install.app/Contents/MacOS/Install");
    return folder + "/resources/MorvaHARN.so";
  }

  // One server serves all rows of a test, so each package needs its own path prefix to keep its
  // files and its request count apart.
  testsupport::HttpTestServer server_;
};

TEST_F(HarnLibraryTest, TheMachinesCopyIsTakenWhenItIsNotOlderElseThePackageIsDownloaded) {
  const struct {
    const char* name;
    bool installed;
    bool installedSignature;
    std::string wanted;
    std::vector<ziptest::Entry> package;  // empty: no package is served
    bool loaded;
    std::string loadedFrom;  // below the work folder
    bool downloaded;
    std::vector<std::string> view;
  } rows[] = {
      {"the installed copy of the same version is copied", true, true, HARN_STAND_IN_VERSION, {}, true,
       "/MorvaHARN.so", false, {}},
      {"a newer installed copy is copied", true, true, "5.2.9.0", {}, true, "/MorvaHARN.so", false, {}},
      {"an older installed copy: the package is downloaded", true, true, "5.4.0.0", LibraryEntries(""), true,
       "/MorvaHARN.so", true, {}},
      {"nothing installed: the package is downloaded", false, false, HARN_STAND_IN_VERSION, LibraryEntries(""), true,
       "/MorvaHARN.so", true, {}},
      {"one harnx file marks the library's folder", false, false, "5.4.0.0",
       [] {
         // The library lies two folders down, and the marker beside it is what leads the loader
         // there, so the expected path keeps "/Contents/lib".
         auto entries = LibraryEntries("Contents/lib");
         entries.emplace_back("Contents/lib/MorvaHARN.harnx", "marker");
         return entries;
       }(),
       true, "/Contents/lib/MorvaHARN.so", true, {}},
      {"two harnx files: the work folder itself", false, false, "5.4.0.0",
       [] {
         // The library is at the top of the package and neither marked folder holds one, so
         // following either marker would find nothing to load.
         auto entries = LibraryEntries("");
         entries.emplace_back("a/one.harnx", "marker");
         entries.emplace_back("b/two.harnx", "marker");
         return entries;
       }(),
       true, "/MorvaHARN.so", true, {}},
      {"an installed copy without its signature cannot be copied", true, false, HARN_STAND_IN_VERSION, {}, false, "",
       false, {"showErrorAlert(MLMInstallFileCopyErrorInstall|0|P43||||false)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RenewWorkflow();
    context_.view.Clear();
    fs::remove_all(layout_.desktopCommon);
    fs::remove_all(CacheFolder());
    if (row.installed) {
      ASSERT_TRUE(testsupport::PlaceSignedFile(HARN_STAND_IN_LIBRARY, layout_.installedLibrary));
      // Only the signature goes. The version can still be read, so this copy is chosen and the
      // "Failed to get the HARN version" line must stay absent; the refusal comes at the copying
      // step.
      if (!row.installedSignature) fs::remove(layout_.installedLibrary + ".p7s");
    }
    // The row's index, found by pointer distance, which holds only while the loop takes rows by
    // reference. The third row gets "/harn2".
    const std::string prefix = "/harn" + std::to_string(&row - rows);
    // With no package the address leads to nothing the server offers, but it still starts with
    // "/harn", so an unwanted download attempt would be counted.
    std::string manifest = server_.BaseUrl() + prefix + "/manifest.xml";
    if (!row.package.empty()) manifest = ServeLibraryPackage(server_, sandbox_, prefix, row.package);
    workflow_->applicationsList().bootstrapperVersion = row.wanted;
    workflow_->applicationsList().bootstrapperManifestUrl = manifest;
    const size_t before = PackageRequests();
    const size_t mark = LogMark();

    EXPECT_EQ(workflow_->downloadAndLoadHARN(), row.loaded);

    EXPECT_EQ(context_.view.Calls(), row.view);
    EXPECT_EQ(PackageRequests() > before, row.downloaded);
    EXPECT_EQ(LoggedSince(mark, quil::QUIL_LOG_INFO, "HARN validation successful"), row.loaded);
    if (row.loaded) {
      // A copy of the machine's library goes to the work folder even in an elevated process; only
      // a downloaded package goes to root's cache.
      const std::string folder = row.downloaded ? PackageFolder(row.wanted) : WorkFolder();
      EXPECT_TRUE(LoggedSince(mark, quil::QUIL_LOG_INFO,
                              "Inside downloadAndLoadHARN | Loading HARN from " + folder + row.loadedFrom));
    }
    // This line belongs to the copying route alone: it must be missing both when the package was
    // downloaded and when the copy failed.
    EXPECT_EQ(LoggedSince(mark, quil::QUIL_LOG_INFO, "HARN dll is latest on machine"), row.loaded && !row.downloaded);
    EXPECT_EQ(LoggedSince(mark, quil::QUIL_LOG_INFO,
                          "Failed to get the HARN version from location: " + layout_.installedLibrary),
              !row.installed);
  }
}

// The elevated process keeps the library's package in root's cache: the next run (after a kill) does not fetch a
// complete archive again, another version's package replaces it, and the cache goes once the desktop application
// is installed.
TEST_F(HarnLibraryTest, TheDownloadedPackageStaysInRootsCacheForTheNextRunUntilTheDesktopApplicationIsInstalled) {
  if (!platform::IsElevated()) GTEST_SKIP() << "root's cache is the elevated process's";
  // The first row expects a fetch, so nothing may be left from an earlier test.
  fs::remove_all(CacheFolder());
  // Served once and shared by the first two rows, so the second run sees the same manifest and
  // archive and has no reason to fetch again except a lost or incomplete cache.
  const std::string first = ServeLibraryPackage(server_, sandbox_, "/cache1", LibraryEntries(""));
  const struct {
    const char* name;
    std::string version;
    std::string manifest;
    const char* prefix;
    bool fetched;            // this row's archive
    const char* loadedFrom;  // below the version's folder
  } rows[] = {
      {"the first run downloads the package", "5.4.0.0", first, "/cache1", true, "/MorvaHARN.so"},
      {"the next run finds it complete", "5.4.0.0", first, "/cache1", false, "/MorvaHARN.so"},
      {"another version replaces it", "5.5.0.0",
       ServeLibraryPackage(server_, sandbox_, "/cache2",
                           [] {
                             // The second package has another layout than the first, so the
                             // expected path "/lib/MorvaHARN.so" can only come from the new
                             // version's files.
                             auto entries = LibraryEntries("lib");
                             entries.emplace_back("lib/MorvaHARN.harnx", "marker");
                             return entries;
                           }()),
       "/cache2", true, "/lib/MorvaHARN.so"},
  };
  // The rows depend on their order: the cache is deliberately not emptied between them, and each
  // one starts from what the row before left.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new workflow plays the next run of the installer; what carries over is on disk.
    RenewWorkflow();
    workflow_->applicationsList().bootstrapperVersion = row.version;
    workflow_->applicationsList().bootstrapperManifestUrl = row.manifest;
    const size_t before = ArchiveRequests(row.prefix);
    const size_t mark = LogMark();

    ASSERT_TRUE(workflow_->downloadAndLoadHARN());

    EXPECT_EQ(ArchiveRequests(row.prefix) > before, row.fetched);
    EXPECT_TRUE(LoggedSince(mark, quil::QUIL_LOG_INFO,
                            "Inside downloadAndLoadHARN | Loading HARN from " + PackageFolder(row.version) +
                                row.loadedFrom));
    // Root's alone, and only the wanted version.
    struct stat status {};
    // lstat() does not follow a link. A symbolic link in place of the folder would be judged by
    // its own mode, which on Linux is 0777 and fails the check below.
    ASSERT_EQ(lstat((CacheFolder() + "/LMBRIX").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    // The mask keeps the group's and others' bits: 0700 gives 0 and passes, 0755 leaves 055 and
    // fails.
    EXPECT_EQ(status.st_mode & 077, 0u);
    std::vector<std::string> versions;
    for (const auto& entry : fs::directory_iterator(CacheFolder() + "/LMBRIX")) {
      versions.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(versions, std::vector<std::string>{row.version});
  }

  // Called directly, without an install run. The whole cache folder has to go, not only the LMBRIX
  // folder in it.
  workflow_->removeLibraryPackageCache();
  EXPECT_FALSE(fs::exists(CacheFolder()));
}

TEST_F(HarnLibraryTest, ADownloadThatFailsReportsItsErrorAndLoadsNothing) {
  workflow_->applicationsList().bootstrapperVersion = "5.4.0.0";
  workflow_->applicationsList().bootstrapperManifestUrl = server_.BaseUrl() + "/harn-missing/manifest.xml";
  EXPECT_FALSE(workflow_->downloadAndLoadHARN());
  EXPECT_TRUE(logger_.Has(quil::QUIL_LOG_ERROR, "Failed in download HARN "));
  EXPECT_EQ(record().uiAction, UIAction::kAlertShown);
  // Fatal, because the next line reads the first element. Exactly one call also means the failure
  // is not reported twice.
  ASSERT_EQ(context_.view.Calls().size(), 1u);
  // Only the kind of call is checked; the message and code in the alert are left open here.
  EXPECT_EQ(context_.view.Calls()[0].rfind("showErrorAlert(", 0), 0u);
  EXPECT_FALSE(logger_.Has(quil::QUIL_LOG_INFO, "HARN validation successful"));
}

// In the ESD layout the library is taken from the folder beside the installer, so each row only
// arranges files there. Rows whose signature cannot be tied to the file expect 42, and the row
// with a valid signature by another signer expects 72.
TEST_F(HarnLibraryTest, OnlyALibraryTheMakerSignedIsLoaded) {
  const std::string library = UseEsdLayout(sandbox_.Join("media"));
  testsupport::TestSigningAuthority stranger(sandbox_.Join("stranger"), "Stranger Root");
  ASSERT_TRUE(stranger.ok());
  const struct {
    const char* name;
    std::function<void()> place;
    bool loaded;
    uint32_t errorCode;  // shown in the alert
    // The start of the expected log line, or null for the row that loads, which then skips the log
    // check.
    const char* errorLine;
  } rows[] = {
      {"signed by the maker", [&] { ASSERT_TRUE(testsupport::PlaceSignedFile(HARN_STAND_IN_LIBRARY, library)); },
       true, 0, nullptr},
      {"missing", [] {}, false, 42, "could not get the CANameChain of the library "},
      {"unsigned", [&] { fs::copy_file(HARN_STAND_IN_LIBRARY, library); }, false, 42,
       "could not get the CANameChain of the library "},
      {"the signature of another file",
       [&] {
         // Both files are genuine on their own, but the signature was made over other bytes, so a
         // check that only looked at the signer would let this pair through.
         fs::copy_file(HARN_STAND_IN_LIBRARY, library);
         fs::copy_file(std::string(SETUP_STAND_IN) + ".p7s", library + ".p7s");
       },
       false, 42, "could not get the CANameChain of the library "},
      {"signed by someone else under a trusted root",
       [&] {
         fs::copy_file(HARN_STAND_IN_LIBRARY, library);
         std::string error;
         ASSERT_TRUE(platform::SignFile(library, stranger.Issue("Someone Else Incorporated"), error)) << error;
         // The stranger's root becomes the trusted one, so the chain itself verifies and only the
         // comparison with the maker's name is left to refuse the library.
         platform::SetCodeSigningTrustAnchorsForTesting(stranger.rootPem());
       },
       false, 72, "HARN Validation Failed:Process certificate didnt match to Morva certificate! CANameChain: "},
      {"a link to the maker's library",
       [&] {
         // The target is properly signed and a matching signature lies beside the link's name too,
         // so the link itself is the one thing left to object to.
         ASSERT_TRUE(testsupport::PlaceSignedFile(HARN_STAND_IN_LIBRARY, library + ".real"));
         fs::copy_file(library + ".real.p7s", library + ".p7s");
         fs::create_symlink(library + ".real", library);
       },
       false, 42, "could not get the CANameChain of the library "},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(library.c_str(), 0600), 0); }, false, 42,
       "could not get the CANameChain of the library "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RenewWorkflow();
    // copy_file() throws when its target exists, and mkfifo() and create_symlink() fail, so each
    // row needs these names free. remove() takes away a link itself, not what it points to.
    for (const std::string& path : {library, library + ".p7s", library + ".real", library + ".real.p7s"}) {
      fs::remove(path);
    }
    // Undoes the row that trusts the stranger's root; without this the rows after it would be
    // judged against the wrong root.
    platform::SetCodeSigningTrustAnchorsForTesting(testsupport::ReadFile(testsupport::BuildSigningRootPath()));
    // Runs after the clean-up and the trust reset, since it may change both. A fatal assertion
    // inside it leaves only the lambda, and the load below still runs.
    row.place();
    // The log is kept across rows and five of them expect the same line, so the row must raise the
    // count by exactly one.
    const int before = row.errorLine != nullptr ? logger_.CountStartingWith(quil::QUIL_LOG_ERROR, row.errorLine) : 0;

    context_.view.Clear();
    EXPECT_EQ(workflow_->downloadAndLoadHARN(), row.loaded);
    if (row.loaded) {
      EXPECT_TRUE(context_.view.Calls().empty());
    } else {
      EXPECT_EQ(context_.view.Calls(), std::vector<std::string>{"showErrorAlert(MLMInstallFileAccessErrorInstall|0|P" +
                                                                std::to_string(row.errorCode) + "||||false)"});
    }
    if (row.errorLine != nullptr) {
      EXPECT_EQ(logger_.CountStartingWith(quil::QUIL_LOG_ERROR, row.errorLine), before + 1);
    }
  }
  // The trust setting outlives the fixture, so the build's root is put back whichever row came
  // last.
  platform::SetCodeSigningTrustAnchorsForTesting(testsupport::ReadFile(testsupport::BuildSigningRootPath()));
}

// The installer's media may lie where its user can write: the user swaps the library for an unsigned one while
// root loads it. What is mapped is always what was checked: a loaded library is the maker's (it has the entry
// point the unsigned one lacks, and installs).
TEST_F(HarnLibraryTest, ALibrarySwappedWhileItIsCheckedLoadsTheCheckedBytesOrNothing) {
  // An empty reason means the test can run here.
  const std::string reason = testsupport::RootSkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string media = sandbox_.Join("media");
  const std::string library = UseEsdLayout(media);
  ASSERT_TRUE(testsupport::PlaceSignedFile(HARN_STAND_IN_LIBRARY, library));
  const std::string signedCopy = media + "/resources/signed.so";
  const std::string unsignedCopy = media + "/resources/unsigned.so";
  fs::copy_file(HARN_STAND_IN_LIBRARY, signedCopy);
  fs::copy_file(HARN_STAND_IN_INCOMPLETE_LIBRARY, unsignedCopy);
  // Linking and renaming need write access to the folders. The user also owns the files, because
  // Linux can refuse hard links to files of others.
  for (const std::string& path : {media, media + "/resources", signedCopy, unsignedCopy, library}) {
    ASSERT_EQ(chown(path.c_str(), testsupport::kHostileUid, testsupport::kHostileGid), 0) << path;
  }
  const std::string swap = media + "/resources/swap.so";
  // Each call puts the other copy in place. A hard link followed by rename() switches the name in
  // one step, so the library's path always leads to a complete file, signed or unsigned, and never
  // to a missing or half-written one.
  testsupport::HostileUser hostile([&] {
    static bool which = false;
    which = !which;
    // link() fails when its new name exists, so a swap.so left by an earlier call has to go first.
    unlink(swap.c_str());
    if (link((which ? unsignedCopy : signedCopy).c_str(), swap.c_str()) == 0) rename(swap.c_str(), library.c_str());
  });
  ASSERT_TRUE(hostile.started());
  context_.SetFlag(Flag::kElevated, true);
  int loads = 0;
  for (int attempt = 0; attempt < 12; ++attempt) {
    SCOPED_TRACE(attempt);
    RenewWorkflow();
    context_.view.Clear();
    // Either outcome is right, depending on which copy the loader met. A refusal must be the plain
    // 42 alert and nothing else.
    if (!workflow_->downloadAndLoadHARN()) {
      EXPECT_EQ(context_.view.Calls(),
                std::vector<std::string>{"showErrorAlert(MLMInstallFileAccessErrorInstall|0|P42||||false)"});
      continue;
    }
    ++loads;
    // Set before the start, because the wait below takes any other state as the end of the
    // install.
    record().state = S::INSTALLING_MLM;
    ASSERT_TRUE(workflow_->StartInstallWorkflow());
    ASSERT_TRUE(Eventually([&] { return record().state.load() != S::INSTALLING_MLM; }));
    // The unsigned copy has no entry point, so had its bytes been mapped the run would end in
    // FATAL_ERROR_STATE instead.
    EXPECT_EQ(record().state, S::POST_MLM_INSTALL_ADMIN) << record().errorDetail();
  }
  hostile.Stop();
  // Recorded, not asserted: the number of loads depends on timing, and anything from 0 to 12 is
  // correct.
  RecordProperty("loads", loads);
}

// One install run of the stand-in library: its steps, what the user does meanwhile, and what comes of it.
struct RunRow {
  const char* name;
  std::string steps;
  // What the scenario returns when its steps run through. A cancelled run returns 215 instead,
  // which is why the quit rows give 0 here and still end with 215.
  int result;
  std::function<void(HarnLibraryTest&)> user;  // acts while the library runs; may be empty
  S end;
  uint32_t errorCode;  // the record's at the end (an alert's code is on the page, not in the record)
  // Each entry reads step, code, reply. In "answer error 206 2" the 2 makes the library wait and
  // poll; "answer poll 206 5" lets it go on after a retry, and a reply of 4 cancels it.
  std::vector<std::string> answers;  // the library's record: how it was answered
  std::vector<std::string> view;
  std::vector<std::string> collections;  // "name|subtype" of the library's collection events
  std::vector<std::string> tracking;
  const char* library = HARN_STAND_IN_LIBRARY;
  // Text the scenario reports along with its result; the row with result 1000 expects to find it
  // in installResultXml.
  std::string status = "";
};

class HarnRunTest : public HarnLibraryTest {
 public:
  // Performs one row from a fresh workflow to the comparison of its traces. Its fatal assertions
  // return from this method only, so the caller goes on to its own checks even after a failed run.
  void Run(const RunRow& row) {
    RenewWorkflow();
    // The row in which the other process goes leaves the peer down and ended, which would cancel
    // the waiting library in later rows.
    context_.peer.up = true;
    context_.peer.ended = false;
    ResetRunFlags();
    fs::remove_all(layout_.desktopCommon);
    ASSERT_TRUE(testsupport::PlaceSignedFile(row.library, layout_.installedLibrary));
    workflow_->applicationsList().bootstrapperVersion = HARN_STAND_IN_VERSION;
    ASSERT_TRUE(workflow_->downloadAndLoadHARN());
    // A new file for each run. With a shared one, the "result " line of the row before would
    // satisfy the wait below at once.
    const std::string harnRecord = sandbox_.Join(std::string("harn-record-") + std::to_string(runs_++));
    workflow_->applicationsList().applicationXml =
        DesktopApplicationXml(HarnScenario(sandbox_.root(), harnRecord, row.steps, row.result, row.status));
    // Cleared after the load, so the comparisons see only what the install run itself caused.
    context_.view.Clear();
    analytics_.Clear();
    record().state = S::INSTALLING_MLM;

    ASSERT_TRUE(workflow_->StartInstallWorkflow());
    // Runs on the test's thread while the install thread is at work, so a callback has to wait for
    // the page call it reacts to.
    if (row.user) row.user(*this);
    ASSERT_TRUE(Eventually([&] { return record().state.load() != S::INSTALLING_MLM; }));
    // A second wait, because the state alone does not show that the library has written its last
    // line; reading the answers earlier could miss some.
    ASSERT_TRUE(Eventually([&] { return !LinesStartingWith(harnRecord, "result ").empty(); }));

    EXPECT_EQ(record().state, row.end);
    EXPECT_EQ(record().errorCode, row.errorCode);
    EXPECT_EQ(LinesStartingWith(harnRecord, "answer "), row.answers);
    EXPECT_EQ(context_.view.Calls(), row.view);
    std::vector<std::string> collections;
    // Other collection events may be sent as well; only those the library's steps cause are
    // compared.
    for (const std::string& name : CollectionNames()) {
      if (name.rfind("MLMC_BOOTSTRAP", 0) == 0) collections.push_back(name);
    }
    EXPECT_EQ(collections, row.collections);
    EXPECT_EQ(TrackingCodes(), row.tracking);
    // Removes the hook before its notes are read and reset. Left in place, it would also note the
    // retry events of the following row, which does not watch them.
    analytics_.OnSend(nullptr);
    std::lock_guard<std::mutex> hold(retryEventsLock_);
    // Both back ends' retry events were seen, each while the library still waited.
    if (watchingRetries_) EXPECT_EQ(retryEventsSent_, (std::vector<std::string>{"held", "held"}));
    watchingRetries_ = false;
    retryEventsSent_.clear();
    // Kept for the caller's extra checks. It is set last, so after a run that broke off it still
    // names an earlier record.
    harnRecord_ = harnRecord;
  }

  // Notes, for each retry event, whether the library still waited for the user's decision when it was sent.
  void WatchTheRetryEvents() {
    {
      std::lock_guard<std::mutex> hold(retryEventsLock_);
      watchingRetries_ = true;
    }
    analytics_.OnSend([this](const analytics_fakes::RecordedAnalyticsEvent& event) {
      // The retry is sent through two back ends, one naming it in the event code and the other in
      // the context_guid property, so a match in either place counts.
      if (event.code != kRetryEvent && event.Property("event.context_guid") != kRetryEvent) return;
      // Read at the moment of sending. Had the decision been passed on first, the library could go
      // on and report its next step before the retry event was out.
      const bool held = record().installControl.load() == InstallControl::kAwaitingDecision;
      std::lock_guard<std::mutex> hold(retryEventsLock_);
      retryEventsSent_.push_back(held ? "held" : "gone on");
    });
  }

  // The user's answer to what is on the page, as the page dispatcher stores it and the next step executes it.
  void Answer(const std::string& waitFor, UIAction action) {
    // The answer only makes sense once the library waits for it, and the page call is the sign of
    // that. If the call never comes, no answer is given.
    ASSERT_TRUE(context_.view.WaitForCall(waitFor));
    // Stored first, because performStateOperations() acts on the stored action.
    workflow_->setCurrentUIAction(action);
    workflow_->performStateOperations();
  }

  // What one run of the library leaves in the analytics senders.
  static void ResetRunFlags() {
    // These senders are singletons and survive RenewWorkflow(), so a start flag or result text
    // from one row would still be set in the next.
    RavixWrapper::getInstance()->installStarted = false;
    RavixWrapper::getInstance()->downloadStarted = false;
    QELTWrapper::getInstance()->installStarted = false;
    QELTWrapper::getInstance()->downloadStarted = false;
    QELTWrapper::getInstance()->installResultXml = std::string();
  }

  static constexpr char kRetryEvent[] = "MLMC_BOOTSTRAP_DL_RETRY";
  int runs_ = 0;
  std::string harnRecord_;
  // Guards the two fields below: the hook writes from whichever thread sends an event, while the
  // test's thread reads and resets them.
  std::mutex retryEventsLock_;
  std::vector<std::string> retryEventsSent_;  // "held" or "gone on", in the order sent
  // Set by WatchTheRetryEvents(), so Run() expects the two notes only in a row that asked for
  // them.
  bool watchingRetries_ = false;
};

TEST_F(HarnRunTest, TheLibrarysReportsBecomePageProgressAlertsAndAnswers) {
  context_.SetFlag(Flag::kElevated, true);
  const std::string networkAlert = "showErrorAlert(MLMInstallNetworkUnavailable|2|P206||||false)";
  // The progress figures fit 5 + p * 95 / 100, cut to a whole number: 0 gives 5, 10 gives 14, 40
  // gives 43 and 100 gives 100. A later 30 would give 33, which is below 43 and so never reaches
  // the page, though the library still gets its answer.
  const RunRow rows[] = {
      {"progress 0 shows 5 and 100 shows 100; a lower percent is not shown",
       "<step kind='progress' progress='0'/><step kind='progress' progress='40'/><step kind='progress' progress='30'/>"
       "<step kind='progress' progress='100'/>",
       0, nullptr, S::POST_MLM_INSTALL_ADMIN, 0,
       {"answer progress 0 0", "answer progress 0 0", "answer progress 0 0", "answer progress 0 0"},
       {"updateMLMProgress(5|true)", "updateMLMProgress(43|true)", "updateMLMProgress(100|true)"},
       {},
       {}},
      {"a recoverable error waits for the user's retry, then goes on",
       "<step kind='download-start'/><step kind='error' code='206' recoverable='true'/>"
       "<step kind='download-end' progress='60'/>",
       0, [](HarnLibraryTest& test) {
         // RunRow is declared before HarnRunTest, so callbacks receive the base class. The cast
         // holds because Run() passes its own object.
         auto& run = static_cast<HarnRunTest&>(test);
         // Installed before the answer, since the retry events are sent as a result of it.
         run.WatchTheRetryEvents();
         run.Answer("showErrorAlert(MLMInstallNetworkUnavailable|2|P206||||false)", UIAction::kRetry);
       },
       S::POST_MLM_INSTALL_ADMIN, 0,
       {"answer download-start 0 0", "answer error 206 2", "answer poll 206 5", "answer download-end 0 0"},
       {networkAlert, "updateCancelButtonState(true)"},
       {"MLMC_BOOTSTRAP_DL_START|start", "MLMC_BOOTSTRAP_DL_RETRY|retry", "MLMC_BOOTSTRAP_DL_END|end"},
       {"MLMC_BOOTSTRAP_DL_START", "MLMC_BOOTSTRAP_DL_RETRY", "MLMC_BOOTSTRAP_DL_END"}},
      {"a retry of error 212 hands the library the credentials the user gave",
       "<step kind='error' code='212' recoverable='true'/>", 0,
       [](HarnLibraryTest& test) {
         // Stored before the answer, so they are there when the retry hands them to the library;
         // the loop below looks for them in the library's record.
         test.context_.setProxyCredentials("ann", "s3cret");
         static_cast<HarnRunTest&>(test).Answer("showProxyAlert()", UIAction::kProxyCredentialsEntered);
       },
       S::POST_MLM_INSTALL_ADMIN, 0, {"answer error 212 2", "answer poll 212 5"},
       {"showProxyAlert()", "setProxyCredentials(ann|s3cret)", "updateCancelButtonState(true)"},
       {"MLMC_BOOTSTRAP_DL_RETRY|retry"},
       {}},
      {"a confirmed quit cancels the library: 4, then 215 ends the workflow",
       "<step kind='install-start' progress='10'/><step kind='error' code='206' recoverable='true'/>", 0,
       [](HarnLibraryTest& test) { static_cast<HarnRunTest&>(test).Answer(
           "showErrorAlert(MLMInstallNetworkUnavailable|2|P206||||false)", UIAction::kQuitConfirmed); },
       S::TERMINATE_BRIX, 215, {"answer install-start 0 0", "answer error 206 2", "answer poll 206 4"},
       {"updateMLMProgress(14|true)", networkAlert, "showQuittingScreen()", "updateCancelButtonState(false)"},
       {"MLMC_BOOTSTRAP_INSTALL_START|start", "MLMC_BOOTSTRAP_INSTALL_CANCEL|cancel"},
       {"MLMC_BOOTSTRAP_INSTALL_START", "brix-quit-clicked"}},
      // Nobody can answer any more: the library is cancelled, never told to wait, so the install thread ends.
      {"the application quits while an error waits for the user: the library is cancelled",
       "<step kind='error' code='206' recoverable='true'/>", 0,
       [networkAlert](HarnLibraryTest& test) {
         // The alert shows that the library is already waiting. No user action follows, so the 4
         // it gets at its next poll comes from the quit flag alone.
         ASSERT_TRUE(test.context_.view.WaitForCall(networkAlert));
         test.context_.setQuitFlag(true);
       },
       S::TERMINATE_BRIX, 215, {"answer error 206 2", "answer poll 206 4"}, {networkAlert}, {}, {}},
      {"the other process goes while an error waits for the user: the library is cancelled",
       "<step kind='error' code='206' recoverable='true'/>", 0,
       [networkAlert](HarnLibraryTest& test) {
         ASSERT_TRUE(test.context_.view.WaitForCall(networkAlert));
         test.context_.peer.up = false;
         test.context_.peer.ended = true;
       },
       S::TERMINATE_BRIX, 215, {"answer error 206 2", "answer poll 206 4"}, {networkAlert}, {}, {}},
      {"a download error 215 is reported in the cancel category",
       "<step kind='download-start'/><step kind='download-error' code='215' subError='3'/>", 215, nullptr,
       S::TERMINATE_BRIX, 215, {"answer download-start 0 0", "answer download-error 215 0"}, {},
       {"MLMC_BOOTSTRAP_DL_START|start", "MLMC_BOOTSTRAP_DL_FATAL_ERROR|cancel"},
       {"MLMC_BOOTSTRAP_DL_START", "MLMC_BOOTSTRAP_DL_FATAL_ERROR"}},
      {"result 6 is an install without the success events", "<step kind='install-start'/>", 6, nullptr,
       S::POST_MLM_INSTALL_ADMIN, 0, {"answer install-start 0 0"}, {"updateMLMProgress(5|true)"},
       {"MLMC_BOOTSTRAP_INSTALL_START|start"}, {"MLMC_BOOTSTRAP_INSTALL_START"}},
      {"another result shows its alert, then ends the workflow fatally", "<step kind='install-start'/>", 1000,
       nullptr, S::FATAL_ERROR_STATE, 0, {"answer install-start 0 0"},
       {"updateMLMProgress(5|true)", "showErrorAlert(InitErrorGeneric|0|P1000||||false)"},
       {"MLMC_BOOTSTRAP_INSTALL_START|start", "MLMC_BOOTSTRAP_INSTALL_FATAL_ERROR|error"},
       {"MLMC_BOOTSTRAP_INSTALL_START", "MLMC_BOOTSTRAP_INSTALL_FATAL_ERROR"}, HARN_STAND_IN_LIBRARY, "disk full"},
      {"an error the library cannot retry is answered 4 and ends the run with its code",
       "<step kind='error' code='207'/>", 0, nullptr, S::FATAL_ERROR_STATE, 0, {"answer error 207 4"},
       {"showErrorAlert(MLMInstallDownloadServerErr|0|P207||||false)",
        "showErrorAlert(MLMInstallDownloadServerErr|0|P207||||false)"},
       {}, {}},
      {"a library without its entry point fails as an invalid library", "", 0, nullptr, S::FATAL_ERROR_STATE, 0,
       {}, {"showErrorAlert(InitErrorGeneric|0|P1||||false)"}, {}, {},
       HARN_STAND_IN_INCOMPLETE_LIBRARY},
  };
  for (const RunRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares the text, not the pointers: equal string literals need not share an address. Run()
    // cannot serve this row, as it would wait for a "result " line that never comes.
    if (std::string_view(row.library) == HARN_STAND_IN_INCOMPLETE_LIBRARY) {
      // No run: the record is never written; the outcome is the workflow's alone.
      RenewWorkflow();
      ResetRunFlags();
      context_.view.Clear();
      analytics_.Clear();
      fs::remove_all(layout_.desktopCommon);
      ASSERT_TRUE(testsupport::PlaceSignedFile(row.library, layout_.installedLibrary));
      workflow_->applicationsList().bootstrapperVersion = HARN_STAND_IN_VERSION;
      // Loading succeeds because the file is properly signed; the missing entry point shows only
      // when the install starts.
      ASSERT_TRUE(workflow_->downloadAndLoadHARN());
      record().state = S::INSTALLING_MLM;
      ASSERT_TRUE(workflow_->StartInstallWorkflow());
      ASSERT_TRUE(Eventually([&] { return record().state.load() != S::INSTALLING_MLM; }));
      EXPECT_EQ(record().state, row.end);
      EXPECT_EQ(record().errorCode, row.errorCode);
      EXPECT_EQ(record().errorDetail(), "InvalidHARN");
      EXPECT_EQ(context_.view.Calls(), row.view);
      EXPECT_EQ(TrackingCodes(), row.tracking);
      continue;
    }
    Run(row);
    // The run ends with error code 0, so it is the "212" in the row's name that selects this
    // check. Keep that text when renaming the row.
    if (row.errorCode == 212 || std::string(row.name).find("212") != std::string::npos) {
      EXPECT_EQ(LinesStartingWith(harnRecord_, "credentials "),
                std::vector<std::string>{"credentials user=ann password=s3cret"});
    }
    if (row.result == 1000) {
      EXPECT_EQ(QELTWrapper::getInstance()->installResultXml.get(), "disk full");
    }
  }
}

// With nobody to ask, even a recoverable error is answered 4 at once, and the progress step after
// it is never reached. This test does its own set-up instead of using Run(), because it also
// captures what the workflow prints.
TEST_F(HarnRunTest, ASilentRunStopsTheLibraryAtItsFirstErrorAndEndsWithThatCode) {
  context_.SetFlag(Flag::kElevated, true);
  context_.SetFlag(Flag::kSilent, true);
  ASSERT_TRUE(testsupport::PlaceSignedFile(HARN_STAND_IN_LIBRARY, layout_.installedLibrary));
  workflow_->applicationsList().bootstrapperVersion = HARN_STAND_IN_VERSION;
  ASSERT_TRUE(workflow_->downloadAndLoadHARN());
  const std::string harnRecord = sandbox_.Join("harn-record");
  workflow_->applicationsList().applicationXml = DesktopApplicationXml(HarnScenario(
      sandbox_.root(), harnRecord,
      "<step kind='download-start'/><step kind='error' code='206' recoverable='true'/><step kind='progress' "
      "progress='80'/>"));
  record().state = S::INSTALLING_MLM;
  // Has to begin before the start, since the line is printed in the course of the install.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(workflow_->StartInstallWorkflow());
  ASSERT_TRUE(Eventually([&] { return !LinesStartingWith(harnRecord, "result ").empty(); }));
  // State and code are separate atomics, so both are awaited together; checking the code right
  // after the state changed could read an old value.
  ASSERT_TRUE(Eventually([&] { return record().state.load() == S::TERMINATE_BRIX && record().errorCode.load() == 206; }));
  workflow_.reset();  // the install thread is done
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation failed with error code: 206\n");
  EXPECT_EQ(LinesStartingWith(harnRecord, "answer "),
            (std::vector<std::string>{"answer download-start 0 0", "answer error 206 4"}));
  // The library itself ends with the cancel result 215, while the workflow reports 206, the error
  // that caused it.
  EXPECT_EQ(LinesStartingWith(harnRecord, "result "), std::vector<std::string>{"result 215"});
}

TEST_F(HarnRunTest, ASecondStartWhileTheThreadRunsReportsItAndStartsNone) {
  context_.SetFlag(Flag::kElevated, true);
  ASSERT_TRUE(testsupport::PlaceSignedFile(HARN_STAND_IN_LIBRARY, layout_.installedLibrary));
  workflow_->applicationsList().bootstrapperVersion = HARN_STAND_IN_VERSION;
  ASSERT_TRUE(workflow_->downloadAndLoadHARN());
  const std::string harnRecord = sandbox_.Join("harn-record");
  // The error is left unanswered, which holds the install thread in its wait for as long as the
  // test needs it running.
  workflow_->applicationsList().applicationXml = DesktopApplicationXml(
      HarnScenario(sandbox_.root(), harnRecord, "<step kind='error' code='206' recoverable='true'/>"));
  record().state = S::INSTALLING_MLM;
  ASSERT_TRUE(workflow_->StartInstallWorkflow());
  // Proof that the first thread is alive and waiting; a second start made earlier or later might
  // not meet a running one.
  ASSERT_TRUE(context_.view.WaitForCall("showErrorAlert(MLMInstallNetworkUnavailable|2|P206||||false)"));

  // The call still returns true, so the error detail and the warning are what tell this case from
  // a real start.
  EXPECT_TRUE(workflow_->StartInstallWorkflow());
  EXPECT_EQ(record().errorDetail(), "InstallThreadRunning");
  EXPECT_EQ(logger_.CountStartingWith(quil::QUIL_LOG_WARN, "StartInstallWorkflow: thread ("), 1);
  // A single "start " line shows that the library was entered only once.
  EXPECT_EQ(LinesStartingWith(harnRecord, "start "), std::vector<std::string>{"start mode=0 data=-"});

  // Releases the waiting library by cancelling it, so that the install thread can end before the
  // fixture is torn down.
  workflow_->setCurrentUIAction(UIAction::kQuitConfirmed);
  workflow_->performStateOperations();
  ASSERT_TRUE(Eventually([&] { return record().state.load() == S::TERMINATE_BRIX; }));
}

}  // namespace
}  // namespace workflow_test
