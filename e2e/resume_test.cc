// Kill and resume: the built installer, run as root against the local services over https, downloads the
// desktop application's package set through the product installer library into its root-only cache. The package
// service paces the archive on each connection, so once the cache holds half of it every installer process is
// killed with SIGKILL. The next run, with the pace gone, resumes from the partial file and its resume state: the
// services' request log shows no segment the first run had on disk fetched again and none fetched twice, and the
// installed files are the payload's.
//
// As root one process performs every state of the workflow, and a user the identity library already knows skips
// the sign-in (the survey is switched off, the notice was accepted before); nothing on the pages needs a click on
// the way to the download.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "platform/http_transport.h"
#include "testsupport/resume_checks.h"
#include "testsupport/test_files.h"
#include "testsupport/test_signing_authority.h"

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

// Upper bounds only: each wait ends as soon as what it waits for has happened.
struct Timings {
  std::chrono::milliseconds portFree{60s};     // another run's services leave the LOCAL port
  std::chrono::milliseconds listening{10s};    // the services take it
  std::chrono::milliseconds halfOnDisk{120s};  // the first run has half the archive on disk
  std::chrono::milliseconds run{300s};         // the second run through the desktop application's install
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

class ResumeTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = e2e::SkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "the interactive installer needs a display (Xvfb)";
    if (!Within(kTimings.portFree, [] { return !PortAnswers(INSTALLER_LOCAL_SERVICES_PORT); })) {
      GTEST_SKIP() << "the LOCAL port " << INSTALLER_LOCAL_SERVICES_PORT << " stays taken by another program";
    }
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
              {"Setup.p7s", testsupport::ReadFile(SETUP_STAND_IN ".p7s")}};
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

  // The local services on the LOCAL port with the build's certificate, the payload, the log and the archive paced
  // on each connection.
  void StartServices() {
    testsupport::WriteFile(harness_->Path(kFaults), std::string(R"({"faults":[{"path":")") + kArchivePath +
                                                        R"(","bytesPerSecond":32768}]})");
    const std::vector<std::string> argv = {
        LOCAL_SERVICES_PATH, "--port", std::to_string(INSTALLER_LOCAL_SERVICES_PORT), "--tls-cert",
        LOCAL_CA_DIR "/server.pem", "--tls-key", LOCAL_CA_DIR "/server.key", "--payload", kPayload, "--log", kServicesLog,
        "--faults", kFaults};
    harness_->Start(argv, harness_->RootOptions());
    EXPECT_TRUE(Within(kTimings.listening, [] { return AskServices("GET", "/__faults", "").httpStatus == 200; }))
        << "the LOCAL port answers, but not with this build's services";
  }

  std::vector<std::string> Installer() const {
    // "asv": no survey.
    return {std::string(kBundle) + "/Contents/MacOS/Install", "--environment=LOCAL", "--test=asv"};
  }

  std::unique_ptr<e2e::Harness> harness_;
  std::map<std::string, std::string> files_;
  std::string archive_;
};

TEST_F(ResumeTest, AnInstallKilledMidDownloadResumesAndFetchesNoSegmentItHadAgain) {
  const uint64_t segments = (archive_.size() + kSegment - 1) / kSegment;
  const std::string state = harness_->Path(kCacheState);
  std::set<uint64_t> had;
  StartServices();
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
    const std::string installed = path.rfind("Lumera.app/", 0) == 0
                                      ? std::string(kApp) + path.substr(10)
                                      : std::string(kCommon) + (path.rfind("Setup", 0) == 0 ? "/ZARev/" : "/ElevationManager/") + path;
    EXPECT_TRUE(testsupport::ReadFile(harness_->Path(installed)) == bytes) << installed;
  }
  EXPECT_FALSE(fs::exists(harness_->Path(kCacheState)));
  EXPECT_FALSE(fs::exists(harness_->Path(kCachePartial)));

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
}

}  // namespace
