// The silent run from the installer's own media (the ESD layout), as root and offline: the real executable
// installs the desktop application from the media's packages through the product installer library's stand-in,
// or ends with the error of what is wrong with the media, the library or the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "platform/code_signature.h"
#include "testsupport/build_signing.h"
#include "testsupport/test_files.h"
#include "testsupport/test_signing_authority.h"
#include "testsupport/main_job_skip.h"

namespace {

namespace fs = std::filesystem;

constexpr char kEsd[] = "/tmp/esd";
constexpr char kHarnRecord[] = "/tmp/harn-record";
constexpr char kStarting[] = "Starting installer...\n";
// The tracer's record of the sockets the run connects and sends to.
constexpr char kTrace[] = "/tmp/sockets.trace";
constexpr char kTracer[] = "/usr/bin/strace";

class SilentEsdTest : public ::testing::Test {
 public:
  void SetUp() override {
    const std::string reason = e2e::SkipReason();
    if (!reason.empty()) MAIN_JOB_SKIP() << reason;
    harness_ = std::make_unique<e2e::Harness>();
    install_ = harness_->PlaceEsd(kEsd);
  }

  // A path of the media's copy, in the test's process.
  std::string Esd(const std::string& inside) const { return harness_->Path(std::string(kEsd) + inside); }
  std::string Log() const { return harness_->InstallerLog(harness_->RootHome()); }

  // Puts a scenario for the library into the media's description (its record in kHarnRecord).
  void AddScenario(const std::string& steps) {
    const std::string description = Esd("/packages/ApplicationInfo.xml");
    std::string text = testsupport::ReadFile(description);
    const size_t end = text.rfind("</application>");
    ASSERT_NE(end, std::string::npos);
    text.insert(end, std::string("  <harnScenario record=\"") + kHarnRecord + "\">" + steps + "</harnScenario>\n");
    testsupport::WriteFile(description, text);
  }
  std::vector<std::string> Record() const {
    std::vector<std::string> lines;
    std::ifstream file(harness_->Path(kHarnRecord));
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }


  // Aims the media's bundle's analytics services at `port` of the loopback (the bundle signed again, as the build
  // signed it).
  void AimAnalyticsAt(int port) {
    const std::string services = Esd("/Install.app/Contents/Resources/analytics_services.xml");
    std::string text = testsupport::ReadFile(services);
    const std::string local = "127.0.0.1:" + std::to_string(INSTALLER_LOCAL_SERVICES_PORT);
    ASSERT_NE(text.find(local), std::string::npos) << text;
    for (size_t at = text.find(local); at != std::string::npos; at = text.find(local, at)) {
      text.replace(at, local.size(), "127.0.0.1:" + std::to_string(port));
    }
    testsupport::WriteFile(services, text);
    std::string error;
    ASSERT_TRUE(platform::SignBundle(Esd("/Install.app"), testsupport::BuildSigningIdentity(), error)) << error;
  }

  std::vector<std::string> Silent() const { return {install_, "--mode=silent"}; }
  testsupport::ProgramResult RunSilent(const std::string& name, std::vector<std::string> argv = {}) {
    if (argv.empty()) argv = Silent();
    const testsupport::ProgramResult result = harness_->Run(argv);
    harness_->KeepRun(result, name, harness_->RootHome());
    return result;
  }

  std::unique_ptr<e2e::Harness> harness_;
  std::string install_;
};

// A loopback port that nothing listens on now: one the system gave out and took back.
int ClosedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// Flips one byte in the middle of a file.
void AlterByte(const std::string& path) {
  std::string bytes = testsupport::ReadFile(path);
  ASSERT_FALSE(bytes.empty()) << path;
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  testsupport::WriteFile(path, bytes);
}

// Signs the file again with a signer the build's root trusts that is not the maker ("Other Vendor Incorporated").
void SignAsAnotherVendor(const std::string& path, const std::string& folder) {
  const std::string root = testsupport::BuildSigningRootPath();
  const std::string rootKey = fs::path(root).parent_path() / "root.key";
  fs::create_directories(folder);
  testsupport::WriteFile(folder + "/signer.ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                                 "extendedKeyUsage=codeSigning\n");
  ASSERT_TRUE(testsupport::RunQuietly("openssl", {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                                  "-nodes", "-keyout", folder + "/other.key", "-out",
                                                  folder + "/other.csr", "-subj", "/CN=Other Vendor Incorporated"}));
  ASSERT_TRUE(testsupport::RunQuietly("openssl", {"x509", "-req", "-in", folder + "/other.csr", "-CA", root, "-CAkey",
                                                  rootKey, "-set_serial", "77", "-days", "2", "-sha256", "-extfile",
                                                  folder + "/signer.ext", "-out", folder + "/other.pem"}));
  platform::SigningIdentity identity;
  identity.privateKeyPem = testsupport::ReadFile(folder + "/other.key");
  identity.certificatePem = testsupport::ReadFile(folder + "/other.pem");
  std::string error;
  ASSERT_TRUE(platform::SignFile(path, identity, error)) << error;
}

// The network addresses the trace shows a connect or a send to ("address:port"), Unix sockets left out.
std::vector<std::string> NetworkPeers(const std::string& trace) {
  static const std::regex kInet("sin6?_port=htons\\((\\d+)\\).*?(?:inet_addr\\(\"([^\"]+)\"\\)|inet_pton\\(AF_INET6, \"([^\"]+)\")");
  std::vector<std::string> peers;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("sa_family=AF_UNIX") != std::string::npos) continue;
    if (line.find("sa_family=AF_INET") == std::string::npos) continue;
    std::smatch match;
    if (std::regex_search(line, match, kInet)) {
      peers.push_back((match[2].matched ? match[2].str() : match[3].str()) + ":" + match[1].str());
    } else {
      peers.push_back(line);
    }
  }
  return peers;
}

TEST_F(SilentEsdTest, InstallsTheDesktopApplicationFromTheMediaOfflineAndEndsWithZero) {
  if (!fs::exists(kTracer)) MAIN_JOB_SKIP() << "no " << kTracer << " to watch the run's sockets (scripts/install-deps.sh)";
  if (!testsupport::RunQuietly(kTracer, {"-f", "-qq", "-o", "/dev/null", "/bin/true"})) {
    MAIN_JOB_SKIP() << "the tracer may not trace here (ptrace refused)";
  }
  AddScenario("");  // only the record
  // Where nothing listens, as on the LOCAL port when no development services run (another run on this machine
  // may hold the LOCAL port itself).
  const int analyticsPort = ClosedLoopbackPort();
  ASSERT_NE(analyticsPort, 0);
  ASSERT_NO_FATAL_FAILURE(AimAnalyticsAt(analyticsPort));
  std::vector<std::string> argv = {kTracer, "-f", "-qq", "-e", "trace=connect,sendto,sendmsg", "-o", kTrace};
  argv.insert(argv.end(), {install_, "--mode=silent"});
  const testsupport::ProgramResult result = RunSilent("silent", argv);
  harness_->KeepFile(harness_->Path(kTrace), "sockets.trace");
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << result.error;
  EXPECT_EQ(result.out, std::string(kStarting) + "Installation successful.\n");
  harness_->ExpectInstalled(e2e::Expected::SilentEsd());
  // Each package was checked as a download (types 1 and 2) before any was installed (type 5); every answer was go on.
  const std::vector<std::string> expected = {
      "start mode=1 data=-",
      "answer download-start 0 0", "answer download-end 0 0",   // Lumera
      "answer download-start 0 0", "answer download-end 0 0",   // DesktopCommon
      "answer download-start 0 0", "answer download-end 0 0",   // Autostart
      "answer install-start 0 0",  "installed package Lumera",
      "answer install-start 0 0",  "installed package DesktopCommon",
      "answer install-start 0 0",  "installed package Autostart",
      "answer progress 0 0",       "result 0"};
  EXPECT_EQ(Record(), expected);

  // Nothing left the machine: the only network peer is the loopback analytics service, where nothing listens (no
  // service runs): one warning says so, and the run's log holds no error.
  for (const std::string& peer : NetworkPeers(testsupport::ReadFile(harness_->Path(kTrace)))) {
    EXPECT_EQ(peer, "127.0.0.1:" + std::to_string(analyticsPort)) << "a socket beyond the loopback analytics";
  }
  const std::string log = Log();
  std::istringstream lines(log);
  int unreachable = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find(" | [ERROR] | "), std::string::npos) << line;
    unreachable += line.find(" | [WARN] | ") != std::string::npos && line.find("cannot be reached") != std::string::npos;
  }
  EXPECT_EQ(unreachable, 1) << "the unreachable analytics service is not one warning";
  // The launch, workflow-start and install-end events were built and sent.
  for (const char* event : {">brix-launch<", ">brix-workflow-start<", "<eventCode>MLMC_BOOTSTRAP_INSTALL_END<"}) {
    EXPECT_NE(log.find(event), std::string::npos) << event;
  }
  EXPECT_TRUE(e2e::LogHas(log, "WorkflowManager", "Performing operations for state: TERMINATE_BRIX"));
  // The setup the library installed ran the media's product.
  EXPECT_NE(log.find("LMDEMO/Driver.xml"), std::string::npos);
}

// Faults of the media, the library and the machine, each of which ends the run with its error and installs
// nothing of the desktop application.
TEST_F(SilentEsdTest, EndsWithTheErrorOfTheFaultAndInstallsNothing) {
  struct Case {
    const char* name;
    void (*fault)(SilentEsdTest& test);
    int exitCode;
    std::string logLine;     // a line of the installer's log that names the fault, or ""
    std::string recordLine;  // the start of a line of the library's record that names it, or ""
  };
  static const Case kCases[] = {
      {"a segment of a package is altered",
       [](SilentEsdTest& t) {
         t.AddScenario("");
         AlterByte(t.Esd("/packages/Lumera/Lumera.zip"));
       },
       205, "", "segments failed Lumera: segment "},
      {"the library is unsigned", [](SilentEsdTest& t) { fs::remove(t.Esd("/resources/MorvaHARN.so.p7s")); }, 42,
       "could not get the CANameChain of the library /tmp/esd/resources/MorvaHARN.so", ""},
      {"the library was changed after signing", [](SilentEsdTest& t) { AlterByte(t.Esd("/resources/MorvaHARN.so")); },
       42, "could not get the CANameChain of the library /tmp/esd/resources/MorvaHARN.so", ""},
      {"the library is signed by another vendor",
       [](SilentEsdTest& t) {
         SignAsAnotherVendor(t.Esd("/resources/MorvaHARN.so"), t.harness_->sandbox().Join("other-vendor"));
       },
       72, "Process certificate didnt match to Morva certificate! CANameChain: signed by Other Vendor Incorporated", ""},
      {"the library ends with a fatal error",
       [](SilentEsdTest& t) { t.AddScenario("<step kind=\"error\" code=\"107\"/>"); }, 107, "",
       "answer error 107 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    harness_.reset();  // one sandbox at a time
    harness_ = std::make_unique<e2e::Harness>();
    install_ = harness_->PlaceEsd(kEsd);
    c.fault(*this);
    const std::string run = std::regex_replace(c.name, std::regex("[^A-Za-z0-9]+"), "-");
    const testsupport::ProgramResult result = RunSilent(run);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err << result.error;
    EXPECT_EQ(result.out, std::string(kStarting) + "Installation failed with error code: " +
                              std::to_string(c.exitCode) + "\n");
    if (!c.logLine.empty()) {
      EXPECT_TRUE(e2e::LogHas(Log(), "WorkflowManager", c.logLine)) << c.logLine;
    }
    if (!c.recordLine.empty()) {
      const std::vector<std::string> record = Record();
      EXPECT_TRUE(std::any_of(record.begin(), record.end(),
                              [&](const std::string& line) { return line.rfind(c.recordLine, 0) == 0; }))
          << c.recordLine;
    }
    // The library was not loaded when it was refused.
    if (c.exitCode == 42 || c.exitCode == 72) {
      EXPECT_FALSE(e2e::LogHas(Log(), "WorkflowManager", "Installing latest"));
    }
    harness_->ExpectNothingInstalled();
    EXPECT_TRUE(fs::is_regular_file(harness_->Path("/var/lib/Morva/caps/caps.db")));
  }
}

TEST_F(SilentEsdTest, WithoutTheMediasDescriptionSaysSoAndEndsWithAnError) {
  fs::remove(Esd("/packages/ApplicationInfo.xml"));
  const testsupport::ProgramResult result = RunSilent("no-description");
  EXPECT_NE(result.exitCode, 0) << result.out << result.err << result.error;
  EXPECT_EQ(result.out, std::string(kStarting) +
                            "The installer's packages folder holds no readable ApplicationInfo.xml. Quitting.\n");
  harness_->ExpectNothingInstalled();
}

// A second installer started while one runs ends at once with the installer lock's error; the first completes.
TEST_F(SilentEsdTest, ASecondInstallerWhileOneRunsEndsWithTheLockError) {
  const std::string release = "/tmp/release-first-run";
  AddScenario("<hold until=\"" + release + "\"/>");
  testsupport::PrivateRootProgram& first = harness_->Start(Silent(), harness_->RootOptions());
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(e2e::WaitForFileText(harness_->Path(kHarnRecord), "holding " + release)) << Log();

  const testsupport::ProgramResult second = RunSilent("second");
  EXPECT_EQ(second.exitCode, 81) << second.out << second.err << second.error;
  EXPECT_EQ(second.out, std::string(kStarting) + "Installation failed with error code: 81\n");
  EXPECT_TRUE(e2e::LogHas(Log(), "WorkflowManager", "Failed to acquire Bootstrapper Lock"));
  EXPECT_EQ(waitpid(first.pid(), nullptr, WNOHANG), 0) << "the first run ended";

  testsupport::WriteFile(harness_->Path(release), "");
  const testsupport::ProgramResult result = first.Wait();
  harness_->KeepRun(result, "first", harness_->RootHome());
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << result.error;
  harness_->ExpectInstalled(e2e::Expected::SilentEsd());
}

}  // namespace
