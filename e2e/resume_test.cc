// Kill and resume: the built installer, run as root against the local services over https, downloads the product
// installer library's package into root's cache and the desktop application's package set through the product
// installer library into its root-only cache. The package service paces the desktop application's archive on each
// connection, so once the cache holds half of it every installer process is killed with SIGKILL. The next run, with
// the pace gone, removes the temporary folders the killed run left, resumes from the partial file and its resume
// state: the services' request log shows no segment the first run had on disk fetched again, none fetched twice,
// and nothing of the library's package fetched again; the installed files are the payload's.
//
// Killed once the desktop application is installed, the next run finds it installed and hands over to it, and
// ends with it: the desktop application's stand-in takes the product the hand-over names and installs it, as root
// at once (root at its own display, with nobody at the console, starts it as itself) or, as the user, asking for
// root through the elevation tool, which the test plays. A dismissed elevation leaves the product uninstalled:
// the desktop application's window says so, and the run fails with its status; a desktop application that cannot
// be started is said in the installer's window, and the run fails. Each window is kept as a PNG.
//
// As root one process performs every state of the workflow, and a user the identity library already knows skips
// the sign-in (the survey is switched off, the notice was accepted before); nothing on the pages needs a click on
// the way to the download.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_harness.h"
#include "e2e/elevation_tool.h"
#include "e2e/interactive_session.h"
#include "e2e/screen_window.h"
#include "platform/code_signature.h"
#include "platform/http_transport.h"
#include "testsupport/build_signing.h"
#include "testsupport/resume_checks.h"
#include "testsupport/test_files.h"
#include "testsupport/test_signing_authority.h"
#include "testsupport/main_job_skip.h"
#include "testsupport/programs/desktop-app/hand_over_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kSegment = 65536;
constexpr uint64_t kNoiseSegments = 48;
constexpr char kArchivePath[] = "/packages/Lumera/Lumera.zip";
constexpr char kCacheState[] = "/var/lib/Morva/HARNStandIn/Lumera/Lumera.zip.mamdownload.mamd";
constexpr char kCachePartial[] = "/var/lib/Morva/HARNStandIn/Lumera/Lumera.zip.mamdownload";
constexpr char kApp[] = "/opt/Utilities/Morva Lumera/MLM/Lumera.app";
constexpr char kCommon[] = "/var/lib/Morva/Morva Desktop Common";
constexpr char kBundle[] = "/tmp/app/Install.app";
constexpr char kPayload[] = "/tmp/payload";
constexpr char kServicesLog[] = "/tmp/services.log";
constexpr char kFaults[] = "/tmp/faults.json";
constexpr char kLibraryArchivePath[] = "/packages/LMBRIX/LMBRIX.zip";
constexpr char kLibraryCache[] = "/var/lib/Morva/InstallerCache";
constexpr char kDesktopApp[] = "/opt/Utilities/Morva Lumera/MLM/Lumera.app/Contents/MacOS/Lumera";
constexpr char kProduct[] = "/opt/Morva/Lumera Demo/LMDEMO.app";
constexpr char kPostInstallState[] = "Performing operations for state: POST_MLM_INSTALL_ADMIN";
// Where the elevation tool stand-in leaves its requests and finds their answers.
constexpr char kElevationRequests[] = "/tmp/e2e-elevation";
// The apps panel's scenario in the desktop application's package: the product install step the hand-over follows.
constexpr char kPanelScenario[] = R"(<scenario context="LMDEMO_1.0.0">
  <install product="LMDEMO" version="1.0.0" folder="Morva/Lumera Demo"/>
  <end/>
</scenario>
)";

// Upper bounds only: each wait ends as soon as what it waits for has happened.
struct Timings {
  std::chrono::milliseconds portFree{300s};    // another run's services leave the LOCAL port
  std::chrono::milliseconds listening{10s};    // the services take it
  std::chrono::milliseconds halfOnDisk{120s};  // the first run has half the archive on disk
  std::chrono::milliseconds run{300s};         // the second run through the desktop application's install
  std::chrono::milliseconds handOver{60s};     // the desktop application's start after the hand-over
};
constexpr Timings kTimings;

bool PortAnswers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answered;
}

template <typename Condition>
bool Within(std::chrono::milliseconds bound, Condition condition) {
  return e2e::WaitUntil(condition, bound);
}

// The segment of each logged GET of the archive (of `fileSize` bytes) that asked for a whole segment and carried
// all of it; the rest of a segment that the killed run had begun does not count.
std::vector<uint64_t> WholeSegmentsSent(const std::vector<testsupport::ServicesLogLine>& lines, uint64_t fileSize) {
  std::vector<uint64_t> segments;
  for (const testsupport::ServicesLogLine& line : lines) {
    if (line.method != "GET" || line.target != kArchivePath || line.status != 206) continue;
    if (const auto segment = testsupport::WholeSegmentSent(line.range, line.sent, fileSize, kSegment)) {
      segments.push_back(*segment);
    }
  }
  return segments;
}

// A request to the services on the LOCAL port, trusting only this build's CA: an answer comes from this build's
// services, not from another program that holds the port.
platform::HttpTransferResult AskServices(const std::string& method, const std::string& path, const std::string& body) {
  platform::SetHttpTestCaFileForTesting(LOCAL_CA_DIR "/ca.pem");
  platform::HttpTransferRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(INSTALLER_LOCAL_SERVICES_PORT) + path;
  request.method = method;
  request.sendBody = !body.empty();
  request.body = body;
  request.timeout = 5s;
  platform::HttpTransferResult result = platform::GetHttpTransport().Transfer(request);
  platform::SetHttpTestCaFileForTesting("");
  return result;
}

std::string MountNamespace(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", error).string();
}

// Kills with SIGKILL every process in the program's private root: the installer and whatever it started there.
void KillEveryProcessBeside(pid_t program) {
  const std::string space = MountNamespace(program);
  if (space.empty() || space == MountNamespace(getpid())) return;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && *end == '\0' && MountNamespace(static_cast<pid_t>(pid)) == space) {
      kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  closedir(proc);
}

// The temporary folders of runs in the program's /tmp (GUID names).
std::set<std::string> RunFolders(const std::string& tmp) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(tmp, ignored)) {
    const std::string name = entry.path().filename().string();
    if (fs::is_directory(fs::symlink_status(entry.path(), ignored)) && name.size() == 36 && name[8] == '-') {
      names.insert(name);
    }
  }
  return names;
}

// The rest of the text's first line that starts with `prefix`; "" when none does.
std::string LineValue(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ResumeTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = e2e::SkipReason();
    if (!reason.empty()) MAIN_JOB_SKIP() << reason;
    if (std::getenv("DISPLAY") == nullptr) MAIN_JOB_SKIP() << "the interactive installer needs a display (Xvfb)";
    harness_ = std::make_unique<e2e::Harness>();
    MakePayload();
    std::error_code error;
    fs::create_directories(harness_->Path("/tmp/app"));
    fs::copy(INSTALLER_BUNDLE_DIR, harness_->Path(kBundle), fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             error);
    ASSERT_FALSE(error) << error.message();
    // A user the identity library already knows: the sign-in is skipped.
    harness_->PlaceFile(IDENTITY_STAND_IN_LIBRARY, std::string(kCommon) + "/QLC/TAVOLib.so");
    testsupport::WriteFile(harness_->Path(std::string(kCommon) + "/QLC/TAVOLib.scenario.xml"),
                           "<scenario><defaultUser>e2e-user-1</defaultUser></scenario>");
    // The personal-information notice was accepted on this machine before.
    const std::string notice = harness_->Path(harness_->RootHome() + "/.local/share/Morva/PII");
    fs::create_directories(notice);
    fs::permissions(notice, fs::perms::owner_all);
    testsupport::WriteFile(notice + "/com.morva.pii.prefs",
                           "<prefs><property key=\"piiNoticeShown\">YES</property></prefs>");
    fs::permissions(notice + "/com.morva.pii.prefs", fs::perms::owner_read | fs::perms::owner_write);
  }

  void TearDown() override {
    if (harness_) {
      harness_->KeepFile(harness_->Path(kServicesLog), "services.log");
    }
  }

  // The package service's payload for the LOCAL address: the library's package and the desktop application's,
  // which is made large enough that a paced download is still running when the test looks.
  void MakePayload() {
    const std::string packages = harness_->sandbox().Join("packages");
    testsupport::WriteFile(packages + "/payload.xml",
                           "<payload><package name=\"LMBRIX\" version=\"" HARN_STAND_IN_VERSION "\" application=\"LMBRIX\"/>"
                           "<package name=\"Lumera\" version=\"9.1.0\" application=\"Lumera\"/></payload>");
    files_ = {{"Lumera.app/Contents/MacOS/Lumera", testsupport::ReadFile(DESKTOP_APP_STAND_IN)},
              {"Lumera.app/Contents/MacOS/Lumera.p7s", testsupport::ReadFile(DESKTOP_APP_STAND_IN ".p7s")},
              {"Lumera.app/Contents/Resources/data.bin", testsupport::NoiseBytes(kNoiseSegments * kSegment, 5)},
              {"Morva Installer", testsupport::ReadFile(INSTALL_HELPER_STAND_IN)},
              {"Morva Installer.p7s", testsupport::ReadFile(INSTALL_HELPER_STAND_IN ".p7s")},
              {"Setup", testsupport::ReadFile(SETUP_STAND_IN)},
              {"Setup.p7s", testsupport::ReadFile(SETUP_STAND_IN ".p7s")},
              {"Applets/AppsPanel_BL/scenario.xml", kPanelScenario}};
    for (const auto& [path, bytes] : files_) testsupport::WriteFile(packages + "/Lumera/" + path, bytes);
    for (const char* program : {"Lumera.app/Contents/MacOS/Lumera", "Morva Installer", "Setup"}) {
      fs::permissions(packages + "/Lumera/" + program, fs::perms(0755));
    }
    ASSERT_TRUE(testsupport::RunQuietly(MAKE_PAYLOAD_PATH,
                                        {"--packages", packages, "--out", harness_->Path(kPayload), "--add",
                                         std::string("LMBRIX/MorvaHARN.so=") + HARN_STAND_IN_LIBRARY, "--add",
                                         std::string("LMBRIX/MorvaHARN.so.p7s=") + HARN_STAND_IN_LIBRARY + ".p7s"}));
    archive_ = testsupport::ReadFile(harness_->Path(kPayload) + "/Lumera/Lumera.zip");
    ASSERT_GT(archive_.size(), kNoiseSegments * kSegment);
  }

  // The local services on the LOCAL port with the build's certificate, the payload, the log and, when `paced`,
  // the desktop application's archive paced on each connection.
  void StartServices(bool paced = true) {
    testsupport::WriteFile(harness_->Path(kFaults),
                           paced ? std::string(R"({"faults":[{"path":")") + kArchivePath +
                                       R"(","bytesPerSecond":32768}]})"
                                 : std::string(R"({"faults":[]})"));
    const std::vector<std::string> argv = {
        LOCAL_SERVICES_PATH, "--port", std::to_string(INSTALLER_LOCAL_SERVICES_PORT), "--tls-cert",
        LOCAL_CA_DIR "/server.pem", "--tls-key", LOCAL_CA_DIR "/server.key", "--payload", kPayload, "--log", kServicesLog,
        "--faults", kFaults};
    // Another run's services (another checkout's, which this build's CA does not vouch for) may hold the port:
    // ours start once it is free, and a start that lost the port to another run is tried again.
    const bool ours = Within(kTimings.portFree, [&] {
      if (PortAnswers(INSTALLER_LOCAL_SERVICES_PORT)) return false;
      testsupport::PrivateRootProgram& services = harness_->Start(argv, harness_->RootOptions());
      const bool answered = Within(kTimings.listening, [&] {
        return services.Ended() || AskServices("GET", "/__faults", "").httpStatus == 200;
      });
      return answered && !services.Ended();
    });
    ASSERT_TRUE(ours) << "this build's services could not take the LOCAL port";
  }

  std::vector<std::string> Installer() const {
    // "asv": no survey.
    return {std::string(kBundle) + "/Contents/MacOS/Install", "--environment=LOCAL", "--test=asv"};
  }

  // The bundle names `sapCode` as its product (signed again, as the build signed it).
  void NameProduct(const std::string& sapCode) {
    const std::string bundle = harness_->Path(kBundle);
    testsupport::WriteFile(bundle + "/Contents/Resources/config.xml",
                           "<config><sapCode>" + sapCode + "</sapCode><productName>Lumera Demo</productName></config>\n");
    std::string error;
    ASSERT_TRUE(platform::SignBundle(bundle, testsupport::BuildSigningIdentity(), error)) << error;
  }

  // Waits for the elevation tool's first command and answers it: run as root (with the elevation tool's caller),
  // when it is `expected` and not `dismissed`; the command as it came.
  std::vector<std::string> ServeElevation(e2e::ElevationTool& tool, const std::vector<std::string>& expected,
                                          bool dismissed) {
    const std::optional<e2e::ElevationTool::Request> request = tool.NextRequest(kTimings.handOver);
    if (!request) return {};
    int status = 126;  // the prompt dismissed
    if (request->command == expected && !dismissed) {
      testsupport::PrivateRootProgram::Options options = harness_->RootOptions();
      options.environment["PKEXEC_UID"] = std::to_string(e2e::TheE2EUser().uid);
      const testsupport::ProgramResult result = harness_->Run(request->command, options);
      harness_->KeepRun(result, "elevated-product-install", harness_->RootHome());
      status = result.exitCode;
    }
    tool.Answer(*request, status);
    return request->command;
  }

  std::unique_ptr<e2e::Harness> harness_;
  std::map<std::string, std::string> files_;
  std::string archive_;
};

TEST_F(ResumeTest, AnInstallKilledMidDownloadResumesAndFetchesNoSegmentItHadAgain) {
  const uint64_t segments = (archive_.size() + kSegment - 1) / kSegment;
  const std::string state = harness_->Path(kCacheState);
  std::set<uint64_t> had;
  ASSERT_NO_FATAL_FAILURE(StartServices());
  {
    testsupport::PrivateRootProgram& first = harness_->Start(Installer(), harness_->RootOptions());
    const bool half = Within(kTimings.halfOnDisk, [&] {
      return testsupport::WholeSegmentsOnDisk(state, archive_.size(), kSegment).size() * 2 >= segments;
    });
    KillEveryProcessBeside(first.pid());
    const testsupport::ProgramResult killed = first.Wait();
    harness_->KeepRun(killed, "killed-run", harness_->RootHome());
    ASSERT_TRUE(half) << "the cache never held half the archive\n" << killed.out << killed.err;
    EXPECT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
  }
  had = testsupport::WholeSegmentsOnDisk(state, archive_.size(), kSegment);
  ASSERT_LT(had.size(), segments) << "the kill came after the download";
  EXPECT_TRUE(fs::exists(harness_->Path(kCachePartial)));
  EXPECT_FALSE(fs::exists(harness_->Path(kApp)));
  // The library's package stays in root's cache for the next run; the killed run's temporary folders stay in /tmp
  // until the next run starts.
  const std::string libraryPackage = std::string(kLibraryCache) + "/LMBRIX/" HARN_STAND_IN_VERSION;
  EXPECT_TRUE(fs::exists(harness_->Path(libraryPackage + "/LMBRIX.zip"))) << libraryPackage;
  struct stat cacheStatus {};
  ASSERT_EQ(lstat(harness_->Path(std::string(kLibraryCache) + "/LMBRIX").c_str(), &cacheStatus), 0);
  EXPECT_EQ(cacheStatus.st_uid, 0u);
  EXPECT_EQ(cacheStatus.st_mode & 077, 0u) << "the cache is root's alone";
  const std::set<std::string> leftBehind = RunFolders(harness_->Path("/tmp"));
  EXPECT_FALSE(leftBehind.empty()) << "the killed run left no temporary folder";
  // The pace goes; every request of the killed run came before this one.
  ASSERT_EQ(AskServices("POST", "/__faults", "{}").httpStatus, 200);
  size_t cleared = 0;
  ASSERT_TRUE(Within(kTimings.listening, [&] {
    for (const testsupport::ServicesLogLine& line : testsupport::ReadServicesLog(harness_->Path(kServicesLog))) {
      if (line.method == "POST" && line.target == "/__faults") cleared = line.ordinal;
    }
    return cleared != 0;
  }));

  // The resumed run goes on to the product install, which is not part of this run: the test ends it once the
  // desktop application's install is done.
  testsupport::PrivateRootProgram& second = harness_->Start(Installer(), harness_->RootOptions());
  const bool installed = Within(kTimings.run, [&] {
    return harness_->InstallerLog(harness_->RootHome()).find("Performing operations for state: POST_MLM_INSTALL_ADMIN") !=
           std::string::npos;
  });
  KillEveryProcessBeside(second.pid());
  harness_->KeepRun(second.Wait(), "resumed-run", harness_->RootHome());
  ASSERT_TRUE(installed) << "the resumed run never finished the desktop application's install";
  EXPECT_NE(testsupport::ReadFile(harness_->Path("/opt/Utilities/Morva Lumera/harn-installed-packages.xml"))
                .find("<name>MLMC</name><version>9.1.0</version>"),
            std::string::npos);

  // The installed files are the payload's.
  for (const auto& [path, bytes] : files_) {
    std::string installed = std::string(kCommon) + "/ElevationManager/" + path;
    if (path.rfind("Lumera.app/", 0) == 0) installed = std::string(kApp) + path.substr(10);
    if (path.rfind("Setup", 0) == 0) installed = std::string(kCommon) + "/ZARev/" + path;
    if (path.rfind("Applets/", 0) == 0) installed = std::string(kCommon) + "/" + path;
    EXPECT_TRUE(testsupport::ReadFile(harness_->Path(installed)) == bytes) << installed;
  }
  EXPECT_FALSE(fs::exists(harness_->Path(kCacheState)));
  EXPECT_FALSE(fs::exists(harness_->Path(kCachePartial)));
  // The killed run's temporary folders went when the next run started; the library's package cache once the
  // desktop application was installed.
  const std::set<std::string> now = RunFolders(harness_->Path("/tmp"));
  for (const std::string& name : leftBehind) EXPECT_EQ(now.count(name), 0u) << name << " is still in /tmp";
  EXPECT_FALSE(fs::exists(harness_->Path(kLibraryCache)));

  // No segment the first run had on disk is fetched again, none twice, and together they are the whole archive.
  std::vector<testsupport::ServicesLogLine> killedLines;
  std::vector<testsupport::ServicesLogLine> resumedLines;
  for (const testsupport::ServicesLogLine& line : testsupport::ReadServicesLog(harness_->Path(kServicesLog))) {
    (line.ordinal < cleared ? killedLines : resumedLines).push_back(line);
  }
  std::set<uint64_t> killedRun;
  for (const uint64_t segment : WholeSegmentsSent(killedLines, archive_.size())) {
    EXPECT_TRUE(killedRun.insert(segment).second) << "segment " << segment << " was fetched twice before the kill";
  }
  const std::vector<uint64_t> resumed = WholeSegmentsSent(resumedLines, archive_.size());
  EXPECT_FALSE(resumed.empty());
  std::set<uint64_t> once;
  for (const uint64_t segment : resumed) {
    EXPECT_EQ(had.count(segment), 0u) << "segment " << segment << " was on disk and was fetched again";
    EXPECT_TRUE(once.insert(segment).second) << "segment " << segment << " was fetched twice";
  }
  EXPECT_EQ(had.size() + once.size(), segments);

  // The library's package, complete before the kill, is not fetched again.
  size_t libraryFetches = 0;
  for (const testsupport::ServicesLogLine& line : resumedLines) {
    libraryFetches += line.method == "GET" && line.target == kLibraryArchivePath;
  }
  EXPECT_EQ(libraryFetches, 0u) << "the resumed run fetched the library's package again";
}

// How the run after the kill meets the installed desktop application: who runs it, and what goes wrong.
struct HandOverRow {
  const char* name;
  bool asUser;  // the E2E user with the elevation tool; else root at the test's display (no console user)
  enum Fault { kNone, kElevationDismissed, kDesktopAppCannotStart } fault;
  int exitCode;
  const char* handOver;  // the desktop application's "handOver=" record line; "" when it never ran
  // Whose window says what was not installed: the installer's (nothing could be started) or the desktop
  // application's (its install failed); neither on a good run.
  enum Window { kNoWindow, kInstallerWindow, kDesktopAppWindow } window;
};

TEST_F(ResumeTest, AnInstallKilledOnceTheDesktopApplicationIsInstalledIsHandedOverOnTheNextRun) {
  NameProduct("LMDEMO");
  ASSERT_NO_FATAL_FAILURE(StartServices(false));
  {
    // Killed once the desktop application's install has ended, before the product's.
    testsupport::PrivateRootProgram& first = harness_->Start(Installer(), harness_->RootOptions());
    const bool installed = Within(kTimings.run, [&] {
      return harness_->InstallerLog(harness_->RootHome()).find(kPostInstallState) != std::string::npos;
    });
    KillEveryProcessBeside(first.pid());
    const testsupport::ProgramResult killed = first.Wait();
    harness_->KeepRun(killed, "killed-run", harness_->RootHome());
    ASSERT_TRUE(installed) << "the desktop application's install never ended\n" << killed.out << killed.err;
  }
  ASSERT_TRUE(fs::exists(harness_->Path(kDesktopApp)));
  ASSERT_FALSE(fs::exists(harness_->Path(kProduct))) << "the kill came after the product's install";

  // The user's display authority and runtime folder, as their session has them.
  e2e::InteractiveSession session(*harness_);
  const e2e::E2EUser& user = e2e::TheE2EUser();
  const HandOverRow rows[] = {
      {"AsTheE2EUserWithTheElevationTool", true, HandOverRow::kNone, 0, "handOver=elevation LMDEMO installed",
       HandOverRow::kNoWindow},
      {"AsRootAtItsOwnDisplay", false, HandOverRow::kNone, 0, "handOver=installed LMDEMO", HandOverRow::kNoWindow},
      {"AsTheE2EUserWithTheElevationDismissed", true, HandOverRow::kElevationDismissed, 94,
       "handOver=failed LMDEMO the administrator's authorisation was dismissed", HandOverRow::kDesktopAppWindow},
      {"WithADesktopApplicationThatCannotBeStarted", false, HandOverRow::kDesktopAppCannotStart, 1, "",
       HandOverRow::kInstallerWindow},
  };
  const std::string record = std::string(kDesktopApp) + ".record";
  const std::string installRecord = std::string(kDesktopApp) + ".install-record";
  for (const HandOverRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each run meets the desktop application installed and the product not: the record is fresh, the user's.
    std::error_code ignored;
    fs::remove_all(harness_->Path("/opt/Morva"), ignored);
    fs::remove(harness_->Path(installRecord), ignored);
    testsupport::WriteFile(harness_->Path(record), "");
    ASSERT_EQ(chown(harness_->Path(record).c_str(), user.uid, user.gid), 0);
    fs::permissions(harness_->Path(kDesktopApp),
                    fs::perms(row.fault == HandOverRow::kDesktopAppCannotStart ? 0644 : 0755));
    const std::string home = row.asUser ? user.home : harness_->RootHome();
    const size_t logMark = harness_->InstallerLog(home).size();

    testsupport::PrivateRootProgram::Options options = row.asUser ? session.UserOptions() : harness_->RootOptions();
    options.limit = kTimings.run;
    // A fresh elevation tool for each user's run: every run has a process namespace of its own, so the tool's
    // process id, which names its request, comes again.
    fs::remove_all(harness_->Path(kElevationRequests), ignored);
    e2e::ElevationTool tool(*harness_);
    if (row.asUser) {
      ASSERT_NO_FATAL_FAILURE(tool.Place(options));
    }
    testsupport::PrivateRootProgram& rerun = harness_->Start(Installer(), options);
    if (row.asUser) {
      // The desktop application asks for root to install the product it got; the administrator answers.
      const std::vector<std::string> expected = {kDesktopApp, "--installProduct=LMDEMO", "--appletID=AppsPanel_BL"};
      const std::vector<std::string> command =
          ServeElevation(tool, expected, row.fault == HandOverRow::kElevationDismissed);
      EXPECT_EQ(command, expected) << "the desktop application never asked for root as expected";
    }
    std::string started;
    if (row.window != HandOverRow::kNoWindow) {
      pid_t shows = rerun.pid();
      const char* title = "Lumera";
      if (row.window == HandOverRow::kDesktopAppWindow) {
        EXPECT_TRUE(Within(kTimings.handOver, [&] {
          started = e2e::Harness::ReadAsOwner(harness_->Path(record)).value_or("");
          return started.find("\nend\n") != std::string::npos;
        })) << started;
        const std::string pid = LineValue(started, "pid=");
        shows = pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
        title = desktop_app::kFailureTitle;
      }
      std::optional<e2e::ScreenWindow> window = e2e::ScreenWindow::WaitFor(shows, title, kTimings.handOver);
      EXPECT_TRUE(window.has_value()) << "no window says what was not installed";
      if (window) {
        EXPECT_TRUE(window->SavePng(harness_->artifacts() + "/" + row.name + ".png"));
        EXPECT_TRUE(window->Close());
      }
    }
    const testsupport::ProgramResult result = rerun.Wait();
    harness_->KeepRun(result, row.name, home);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.err << result.error;
    const std::string log = harness_->InstallerLog(home).substr(logMark);
    EXPECT_TRUE(e2e::LogHas(log, "Main", "Running as: hand-over"));
    started = e2e::Harness::ReadAsOwner(harness_->Path(record)).value_or("");
    harness_->KeepText(started, std::string(row.name) + ".desktop-app.record");
    const std::vector<std::string> lines = Lines(started);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    const bool installed = row.exitCode == 0;
    if (*row.handOver == '\0') {
      EXPECT_EQ(started, "") << "the desktop application ran";
      EXPECT_NE(result.err.find("Lumera could not be started, so Lumera Demo was not installed."), std::string::npos)
          << result.err;
    } else {
      // The desktop application got the product with the applet that installs it, as the run's user.
      const uid_t uid = row.asUser ? user.uid : 0;
      EXPECT_TRUE(has("uid=" + std::to_string(uid) + " euid=" + std::to_string(uid))) << started;
      EXPECT_TRUE(has("arg=--appletID=AppsPanel_BL")) << started;
      EXPECT_TRUE(has("arg=--appletVersion=1.0")) << started;
      EXPECT_NE(started.find("<SAPCode>LMDEMO</SAPCode>"), std::string::npos) << started;
      EXPECT_TRUE(has(row.handOver)) << started;
    }
    if (installed) {
      // The product is installed, root's, with its version record; the run's log holds no ERROR line (the
      // desktop application's window was found and brought to the front).
      EXPECT_EQ(testsupport::ReadFile(harness_->Path(installRecord)), "install LMDEMO ok\n");
      struct stat product {};
      EXPECT_EQ(lstat(harness_->Path(std::string(kProduct) + "/Contents/MacOS/LMDEMO").c_str(), &product), 0);
      EXPECT_EQ(product.st_uid, 0u);
      EXPECT_NE(testsupport::ReadFile(harness_->Path(std::string(kProduct) + "/Contents/version.xml"))
                    .find("<version>1.0.0</version>"),
                std::string::npos);
      for (const std::string& line : Lines(log)) {
        EXPECT_EQ(line.find(" | [ERROR] | "), std::string::npos) << line;
      }
      EXPECT_NE(log.find("Bring to front success"), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(harness_->Path(kProduct))) << "installed after all";
    }
  }
}

}  // namespace
