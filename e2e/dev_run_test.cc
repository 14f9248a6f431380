// `bash scripts/dev.sh run` as a newcomer meets it, end to end under the test display: the E2E user (and, in a
// second row, root) runs the script from a clone of theirs, with the build already made (DEV_SKIP_BUILD=1); it
// starts the local services, attaches the installer's image where a desktop's automounter would (/media/<user>/,
// which it makes for root) and runs the installer from it. The view-testing walker signs in and passes the pages,
// which name the product of the image's launch data; for the user the elevation tool (the test's, answering as an
// administrator would) starts the privileged helper as root. The run installs the desktop application and the
// product, dev.sh exits 0 and leaves neither the image attached nor its copy in Downloads; the install helpers
// ended with the run, nothing of the run stays in /tmp and nothing unlisted (no cache) in /var/lib/Morva. The run's
// logs hold no ERROR line, their folders are 0700 and their files 0600, no library line reaches a terminal, and the
// services' log is private and names no secret of a request. The installer's standard output is its one closing
// line, with no progress line. A third row is a user without sudo whose /media/<user> does not exist: dev.sh
// attaches the image below the run's folder, says so in one line, and the run goes as the others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_harness.h"
#include "e2e/elevation_tool.h"
#include "e2e/interactive_session.h"
#include "platform/descriptor_walk.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::WaitUntil;

// The run's waits (the run: dev.sh run, from its start to its end) and this test's own, upper bounds only.
struct Timings : e2e::InteractiveRunTimings {
  std::chrono::milliseconds helperListens{60s}; // the privileged helper, started as root, takes its socket
  std::chrono::milliseconds request{200ms};     // one look for the elevation tool's next request
  std::chrono::milliseconds helperEnds{60s};    // the helper after its client, and nothing left in /tmp
  std::chrono::milliseconds installHelpersEnd{120s};  // the install helpers, which end with the run
};
constexpr Timings kTimings;

constexpr char kClone[] = "/lumera";  // the clone below the runner's home
constexpr char kHelperSocket[] = "/run/quil/helper/com.morva.mlm.installer.v2";
constexpr char kHelperProgram[] = "com.morva.mlm.installer.v2";
constexpr char kErrorField[] = " | [ERROR] | ";
// The install helpers' stand-in records each helper's start and end beside itself.
constexpr char kInstallHelperRecord[] = "/var/lib/Morva/Morva Desktop Common/ElevationManager/Morva Installer.record";
// What the README's tables list below /var/lib/Morva.
constexpr const char* kListedInMorva[] = {"Morva Desktop Common", "caps"};
// Lines of the library's log that must reach the log only.
constexpr const char* kLibraryLines[] = {"DEBUG XMLParser", "LMHelperTool", "XMLParser:"};
// What the test itself keeps in /tmp (the walk, the elevation tool's requests, the display's authority and
// socket folder).
constexpr const char* kTestEntries[] = {"e2e-walk", "e2e-elevation", ".private-root-Xauthority", ".X11-unix"};

// The entry of /tmp that holds `path`, or "": a checkout or a build below /tmp stays in sight in the private root,
// which binds it at its own path.
std::string TmpEntryOf(const std::string& path) {
  const std::string tmp = "/tmp/";
  if (path.rfind(tmp, 0) != 0) return "";
  return path.substr(tmp.size(), path.find('/', tmp.size()) - tmp.size());
}

const std::vector<std::string> kWalk = {
    "screen tavo sign-in",        "click tavo sign-in",     "screen main screen-survey",
    "click main survey-continue", "screen main screen-pii", "click main pii-continue",
    "screen main screen-main",    "text main main-product-name Lumera Demo",
};

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// The interactive run's closing line after the install of the image's product.
constexpr char kInstalledLine[] = "Installation successful. Lumera Demo is installed.\n";
constexpr char kProgressLine[] = "Progress of PDM";
constexpr char kRunFolderVolume[] = "/build/e2e/dev-run/Lumera Demo";  // below the clone

// Who runs dev.sh.
struct Runner {
  const char* name;
  bool asE2EUser;  // else root
  bool withoutRootAtHand = false;  // the user has no sudo and no /media/<user>
};
void PrintTo(const Runner& runner, std::ostream* out) { *out << runner.name; }

class DevRunTest : public e2e::InteractiveRunTest, public ::testing::WithParamInterface<Runner> {
 protected:
  std::string Path(const std::string& inside) const { return harness_->Path(inside); }
  bool AsUser() const { return GetParam().asE2EUser; }
  std::string Home() const { return AsUser() ? e2e::TheE2EUser().home : harness_->RootHome(); }
  std::string Clone() const { return Home() + kClone; }
  std::string Volumes() const { return AsUser() ? "/media/" + e2e::TheE2EUser().name : std::string("/media/root"); }
  bool WithoutRootAtHand() const { return GetParam().withoutRootAtHand; }

  // No /media/<user> (the session made the user's), and no sudo in the copy of /usr/bin the elevation tool's
  // programs meet (a folder of that name hides the machine's, when it has one).
  void TakeRootAway() {
    std::error_code error;
    fs::remove(Path(Volumes()), error);
    ASSERT_FALSE(fs::exists(Path(Volumes()))) << Volumes() << ": " << error.message();
    if (fs::exists("/usr/bin/sudo")) { ASSERT_TRUE(fs::create_directory(Path("/usr/bin/sudo"), error)) << error.message(); }
  }

  // The user's clone: the script, the services' fixtures and what dev.sh uses of a build, all the user's.
  void MakeClone() {
    const std::vector<std::pair<std::string, std::string>> parts = {
        {E2E_SOURCE_DIR "/scripts/dev.sh", "scripts/dev.sh"},
        {E2E_SOURCE_DIR "/testsupport/data/local-services", "testsupport/data/local-services"},
        {LOCAL_SERVICES_PATH, "build/tools/local-services/local-services"},
        {E2E_LOCAL_SERVER_CERT, "build/local-ca/server.pem"},
        {E2E_LOCAL_SERVER_KEY, "build/local-ca/server.key"},
        {E2E_BUILT_IDENTITY_SERVICES, "build/services/identity_services.xml"},
        {E2E_PAYLOAD_DIR, "build/payload"},
        {E2E_INSTALLER_IMAGE, "build/e2e/Lumera Demo.dmg"},
        {DISKIMAGE_TOOL_PATH, "build/Install.app/Contents/MacOS/diskimage"},
    };
    std::error_code error;
    for (const auto& [built, at] : parts) {
      const fs::path target = Path(Clone() + "/" + at);
      fs::create_directories(target.parent_path(), error);
      fs::copy(built, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
      ASSERT_FALSE(error) << built << ": " << error.message();
    }
    if (!AsUser()) return;
    std::string name;
    const platform::UniqueFd home = platform::OpenParentFolder(Path(Clone()), name);
    ASSERT_TRUE(home.valid());
    ASSERT_TRUE(platform::ChangeTreeOwnerAt(home.get(), name, e2e::TheE2EUser().uid, e2e::TheE2EUser().gid));
  }

  // Answers the elevation tool: the privileged helper's start is run as root for the installer (the elevation
  // tool's caller the E2E user), and "ready" once it listens; anything else is refused and kept.
  void ServeElevation(e2e::ElevationTool& tool) {
    const std::optional<e2e::ElevationTool::Request> request = tool.NextRequest(kTimings.request);
    if (!request) return;
    const std::vector<std::string>& command = request->command;
    if (helper_ != nullptr || command.size() != 3 || fs::path(command[0]).filename() != kHelperProgram ||
        command[1] != "--serve") {
      refused_.push_back(command);
      tool.Answer(*request, 126);
      return;
    }
    testsupport::PrivateRootProgram::Options options = harness_->RootOptions();
    options.limit = kTimings.run;
    options.environment["PKEXEC_UID"] = std::to_string(e2e::TheE2EUser().uid);
    helper_ = &harness_->Start(command, options);
    const bool listens = WaitUntil([&] { return fs::exists(Path(kHelperSocket)) || helper_->Ended(); },
                                   kTimings.helperListens) &&
                         fs::exists(Path(kHelperSocket));
    tool.Answer(*request, listens ? 0 : 127, listens ? "ready" : "");
  }

  // The install helpers' record, and how many started and how each ended ("peer gone", "idle", "open failed") by
  // its lines.
  std::string InstallHelperRecord() const { return e2e::Harness::ReadAsOwner(Path(kInstallHelperRecord)).value_or(""); }
  std::map<std::string, int> InstallHelperEnds() const {
    std::map<std::string, int> ends;
    std::istringstream lines(InstallHelperRecord());
    for (std::string line; std::getline(lines, line);) {
      for (const char* kind : {"started", "peer gone", "idle", "open failed"}) {
        if (line.rfind(kind, 0) == 0) ++ends[kind];
      }
    }
    return ends;
  }

  // Every line of the run's logs (the user's and root's) that is an ERROR line.
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> found;
    for (const std::string& home : {e2e::TheE2EUser().home, harness_->RootHome()}) {
      std::error_code ignored;
      for (auto it = fs::recursive_directory_iterator(Path(home + "/.local/state"), ignored);
           it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (!it->is_regular_file(ignored)) continue;
        std::istringstream lines(e2e::Harness::ReadAsOwner(it->path().string()).value_or(""));
        for (std::string line; std::getline(lines, line);) {
          if (line.find(kErrorField) != std::string::npos) found.push_back(it->path().filename().string() + ": " + line);
        }
      }
    }
    return found;
  }

  testsupport::PrivateRootProgram* helper_ = nullptr;
  std::vector<std::vector<std::string>> refused_;
};

TEST_P(DevRunTest, DevShRunInstallsTheProductFromTheImageAndLeavesOnlyWhatTheReadmeLists) {
  ASSERT_NO_FATAL_FAILURE(MakeClone());
  session_->PlaceWalker(kWalk, kTimings.walkerStep);

  testsupport::PrivateRootProgram::Options options = AsUser() ? session_->UserOptions() : harness_->RootOptions();
  options.limit = kTimings.run;
  options.environment["DEV_SKIP_BUILD"] = "1";
  options.environment["HOME"] = Home();
  e2e::ElevationTool tool(*harness_);
  if (AsUser()) { ASSERT_NO_FATAL_FAILURE(tool.Place(options)); }
  if (WithoutRootAtHand()) { ASSERT_NO_FATAL_FAILURE(TakeRootAway()); }
  // The test process's network namespace is its own: the LOCAL port is dev.sh's services'.
  testsupport::PrivateRootProgram& devRun = harness_->Start({"/bin/bash", Clone() + "/scripts/dev.sh", "run"}, options);
  ASSERT_TRUE(devRun.started());
  const auto deadline = std::chrono::steady_clock::now() + kTimings.run;
  while (!devRun.Ended() && std::chrono::steady_clock::now() < deadline) {
    if (AsUser()) {
      ServeElevation(tool);
    } else {
      std::this_thread::sleep_for(kTimings.request);
    }
  }
  const testsupport::ProgramResult result = devRun.Wait();
  harness_->KeepRun(result, "dev-run", Home());
  harness_->KeepFile(Path(Clone() + "/build/e2e/dev-run/local-services.log"), "local-services.log");
  EXPECT_EQ(result.exitCode, 0) << result.err << result.error;
  EXPECT_TRUE(session_->WaitForWalk("done", 1s)) << "the walk did not reach the main screen naming Lumera Demo";
  EXPECT_TRUE(refused_.empty()) << "the run asked for root once more: " << refused_.front().front();

  // The installer's standard output: its closing line alone, no progress line.
  EXPECT_EQ(result.out.find(kProgressLine), std::string::npos) << result.out;
  EXPECT_EQ(result.out, kInstalledLine);

  // The image was attached where the automounter would (root's folder made by dev.sh, the runner's alone); the
  // installer's clean-up copy (or dev.sh after it) detached it and deleted the copy in Downloads.
  if (WithoutRootAtHand()) {
    // Below the run's folder, as one line said; nothing asked for sudo and /media/<user> was not made.
    const std::string volume = Clone() + kRunFolderVolume;
    EXPECT_NE(result.err.find("the installer's image is attached at " + volume + " instead.\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("sudo: "), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(Path(Volumes()))) << Volumes();
    EXPECT_FALSE(fs::exists(Path(volume))) << "the image is still attached";
  } else {
    struct stat volumes {};
    ASSERT_EQ(lstat(Path(Volumes()).c_str(), &volumes), 0) << Volumes();
    EXPECT_TRUE(S_ISDIR(volumes.st_mode));
    EXPECT_EQ(volumes.st_uid, AsUser() ? e2e::TheE2EUser().uid : 0u);
    EXPECT_FALSE(fs::exists(Path(Volumes() + "/Lumera Demo/Install.app"))) << "the image is still attached";
  }
  EXPECT_FALSE(fs::exists(Path(Home() + "/Downloads/Lumera Demo.dmg"))) << "the image's copy stays in Downloads";

  // Nothing of the run stays in /tmp once the helpers have ended. The user's run asked for the privileged helper
  // through the elevation tool; root's started it itself.
  testsupport::ProgramResult helper;
  if (AsUser()) {
    ASSERT_NE(helper_, nullptr) << "the privileged helper was never asked for";
    helper = helper_->Wait();
    harness_->KeepRun(helper, "privileged-helper", Home());
  }
  // The install helpers ended with the run they served: each once its last client was gone, none by waiting out
  // its own limit.
  std::map<std::string, int> helperEnds;
  WaitUntil(
      [&] {
        helperEnds = InstallHelperEnds();
        return helperEnds["started"] > 0 &&
               helperEnds["started"] == helperEnds["peer gone"] + helperEnds["idle"] + helperEnds["open failed"];
      },
      kTimings.installHelpersEnd);
  EXPECT_GT(helperEnds["started"], 0) << "no install helper ran";
  EXPECT_EQ(helperEnds["started"], helperEnds["peer gone"]) << "an install helper outlived its run:\n"
                                                            << InstallHelperRecord();
  std::vector<std::string> left;
  WaitUntil(
      [&] {
        left.clear();
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(Path("/tmp"), ignored)) {
          const std::string name = entry.path().filename().string();
          bool ours = false;
          for (const char* test : kTestEntries) ours = ours || name == test;
          ours = ours || name == TmpEntryOf(E2E_SOURCE_DIR) || name == TmpEntryOf(E2E_PAYLOAD_DIR);
          if (!ours) left.push_back(name);
        }
        return left.empty();
      },
      kTimings.helperEnds);
  for (const std::string& name : left) ADD_FAILURE() << "left in /tmp: " << name;
  e2e::Expected expected;
  expected.asE2EUser = AsUser();
  expected.preferences = true;
  expected.product = true;
  expected.mlmcVersion = "9.1.0";
  harness_->ExpectInstalled(expected);
  // Below the local Application Support folder only what the README's tables list, beside the walker the test
  // placed there: no cache of the product installer library or of its package stays once the install completed.
  std::error_code unread;
  for (const auto& entry : fs::directory_iterator(Path("/var/lib/Morva"), unread)) {
    const std::string name = entry.path().filename().string();
    const bool listed =
        std::find(std::begin(kListedInMorva), std::end(kListedInMorva), name) != std::end(kListedInMorva);
    const bool walker = name.rfind("HTMLViewTester.", 0) == 0;
    EXPECT_TRUE(listed || walker) << "left in /var/lib/Morva: " << name;
  }

  // The logs: no ERROR line; their folders the user's alone, their files too.
  for (const std::string& line : ErrorLines()) ADD_FAILURE() << line;
  const std::string logs = Home() + "/.local/state/Lumera";
  for (const std::string& folder : {logs, logs + "/MLM", logs + "/MLM/MorvaDownload"}) {
    EXPECT_EQ(ModeOf(Path(folder)) & 07777, 0700u) << folder;
  }
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(Path(logs), ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->is_regular_file(ignored)) { EXPECT_EQ(ModeOf(it->path().string()) & 07777, 0600u) << it->path(); }
  }

  // No library line on a terminal: not the installer's, not the helper's.
  for (const char* line : kLibraryLines) {
    EXPECT_EQ(result.err.find(line), std::string::npos) << "dev.sh's standard error: " << result.err;
    EXPECT_EQ(helper.err.find(line), std::string::npos) << "the helper's standard error: " << helper.err;
  }
  EXPECT_NE(harness_->InstallerLog(Home()).find(" | LMHelperTool | "), std::string::npos)
      << "the helper's lines are not in the log";

  // The services' log: private, and the user's bearer token masked.
  const std::string servicesLog = Path(Clone() + "/build/e2e/dev-run/local-services.log");
  EXPECT_EQ(ModeOf(servicesLog) & 07777, 0600u);
  const std::string requests = e2e::Harness::ReadAsOwner(servicesLog).value_or("");
  EXPECT_NE(requests.find("bearer_token=****"), std::string::npos) << "no organisations request was logged";
  for (size_t at = requests.find("bearer_token="); at != std::string::npos; at = requests.find("bearer_token=", at + 1)) {
    EXPECT_EQ(requests.compare(at, 17, "bearer_token=****"), 0) << requests.substr(at, 60);
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, DevRunTest,
                         ::testing::Values(Runner{"AsTheE2EUser", true}, Runner{"AsRoot", false},
                                           Runner{"AsTheE2EUserWithoutSudoOrMediaFolder", true, true}),
                         [](const ::testing::TestParamInfo<Runner>& info) { return std::string(info.param.name); });

}  // namespace
