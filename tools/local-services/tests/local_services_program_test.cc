// The local-services program as a real process: it prints its base URL once it listens, answers from its fixtures,
// ends with 0 on SIGTERM or SIGINT, can take its port again at once, and refuses bad arguments, a missing fixtures
// folder and a taken port with a reason.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/http_connector.h"
#include "platform/http_transport.h"
#include "testsupport/scoped_temp_folder.h"
#include "testsupport/services/identity_stand_in.h"
#include "testsupport/services/local_services.h"
#include "testsupport/test_files.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Upper bounds only: every wait ends as soon as the program has answered.
struct Timings {
  std::chrono::milliseconds listening{10s};  // until the base URL is printed
  std::chrono::milliseconds exit{10s};       // until the process has ended
};
constexpr Timings kTimings;

// The program with its standard output and error on pipes. Killed when still running at the end.
class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> all{LOCAL_SERVICES_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, LOCAL_SERVICES_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  void Signal(int signal) { kill(pid_, signal); }

  // The first line of standard output, without its newline; nullopt when none came within `limit`.
  std::optional<std::string> FirstLine(std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
      if (!ReadSome(out_, line, end)) return std::nullopt;
    }
    return line.substr(0, line.find('\n'));
  }

  // The exit code once the process has ended within `limit`; nullopt when it did not end or did not exit.
  std::optional<int> ExitCode(std::chrono::milliseconds limit) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return std::nullopt;
    pollfd ready{pidfd, POLLIN, 0};
    const bool ended = poll(&ready, 1, static_cast<int>(limit.count())) == 1;
    close(pidfd);
    int status = 0;
    if (!ended || waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  // Everything the ended process wrote to standard output and error.
  std::string Output() { return Drain(out_); }
  std::string Errors() { return Drain(err_); }

 private:
  static bool ReadSome(int fd, std::string& into, std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
  }
  static std::string Drain(int fd) {
    std::string text;
    while (ReadSome(fd, text, std::chrono::steady_clock::now() + kTimings.exit)) {
    }
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// A listening socket on an ephemeral loopback port, holding it taken while it lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~TakenPort() { close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago.
int FreePort() { return TakenPort().port(); }

TEST(LocalServicesProgramTest, ServesOnItsPortUntilSignalledAndTakesThePortAgainAtOnce) {
  const std::string fixtures = LOCAL_SERVICES_FIXTURES;
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The second run follows the first at once on the same port, whose answered connections still linger.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    Program program({"--port", std::to_string(port), "--fixtures", fixtures});
    ASSERT_TRUE(program.started());
    ASSERT_EQ(program.FirstLine(kTimings.listening), base) << program.Errors();

    EXPECT_EQ(testsupport::FetchWithConnector(base + "/morva-glim-external/core/v4/products/all?channel=lmm&_type=xml&sapCode=LMBRIX"),
              std::make_pair(200, testsupport::ReadFile(fixtures + "/catalogue/LMBRIX.xml")));
    EXPECT_EQ(testsupport::FetchWithConnector(base + "/morva-glim-external/core/v3/features"),
              std::make_pair(200, testsupport::ReadFile(fixtures + "/features.xml")));
    EXPECT_EQ(testsupport::FetchWithConnector(base + "/ibs:dpid=813&dpuuid=A1&d_uuid=M2"),
              std::make_pair(200, std::string()));

    program.Signal(signal);
    EXPECT_EQ(program.ExitCode(kTimings.exit), 0);
    EXPECT_EQ(program.Errors(), "");
  }
}

TEST(LocalServicesProgramTest, PortZeroPrintsThePortItTook) {
  Program program({"--port", "0"});
  ASSERT_TRUE(program.started());
  const std::optional<std::string> base = program.FirstLine(kTimings.listening);
  ASSERT_TRUE(base.has_value()) << program.Errors();
  ASSERT_EQ(base->rfind("http://127.0.0.1:", 0), 0u) << *base;
  EXPECT_NE(base->substr(base->rfind(':') + 1), "0");
  // The default fixtures are the repository's.
  EXPECT_EQ(testsupport::FetchWithConnector(*base + "/core/v1/applications?name=Lumera&name=LMBRIX"),
            std::make_pair(200, testsupport::ReadFile(std::string(LOCAL_SERVICES_FIXTURES) + "/applications.xml")));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.ExitCode(kTimings.exit), 0);
}

// What the identity service answers a device-token grant: whether it took the client (and so knows the build's
// LOCAL secrets) shows in the error.
std::string TokenGrantError(const std::string& base, const std::string& secret) {
  QUILUtils::HTTPConnector connector;
  QUILUtils::HTTPRequest request;
  request.baseURL = base + testsupport::IdentityStandIn::kTokenPath;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"X-TAVO-ClientId", "FkkurbgsbBpqtNoikzzwab_l7_6"}};
  request.body = "grant_type=device&device_id=D&device_token=unknown&client_id=FkkurbgsbBpqtNoikzzwab_l7_6"
                 "&client_secret=" + secret + "&scope=openid";
  request.timeout = 5;
  std::map<std::string, std::string> headers;
  std::string body;
  connector.sendHTTPRequest(request, &headers, body);
  return body;
}

TEST(LocalServicesProgramTest, ServesHttpsWithTheCaItWritesAndTheBuildsIdentityClients) {
  testsupport::ScopedTempFolder folder;
  const std::string ca = folder.Join("ca.pem");
  Program program({"--port", "0", "--tls-ca-out", ca});
  ASSERT_TRUE(program.started());
  const std::optional<std::string> base = program.FirstLine(kTimings.listening);
  ASSERT_TRUE(base.has_value()) << program.Errors();
  ASSERT_EQ(base->rfind("https://127.0.0.1:", 0), 0u) << *base;
  ASSERT_NE(testsupport::ReadFile(ca).find("BEGIN CERTIFICATE"), std::string::npos);

  // Not trusted without the CA it wrote; trusted with it.
  EXPECT_NE(testsupport::FetchWithConnector(*base + "/morva-glim-external/core/v3/features").first, 200);
  platform::SetHttpTestCaFileForTesting(ca);
  EXPECT_EQ(testsupport::FetchWithConnector(*base + "/morva-glim-external/core/v3/features"),
            std::make_pair(200, testsupport::ReadFile(std::string(LOCAL_SERVICES_FIXTURES) + "/features.xml")));
  const auto local = testsupport::IdentityStandIn::ClientsFromServicesFile(LOCAL_SERVICES_IDENTITY_SERVICES, "LOCAL");
  if (local) {
    EXPECT_NE(TokenGrantError(*base, local->installerClientSecret).find("invalid_grant"), std::string::npos);
  }
  EXPECT_NE(TokenGrantError(*base, "wrong-secret").find("invalid_client"), std::string::npos);
  platform::SetHttpTestCaFileForTesting("");

  program.Signal(SIGTERM);
  EXPECT_EQ(program.ExitCode(kTimings.exit), 0);
}

TEST(LocalServicesProgramTest, RefusesWhatItCannotServe) {
  TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  const std::string takenPort = std::to_string(taken.port());
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string reason;
  };
  const Row rows[] = {
      {"taken port", {"--port", takenPort}, 1,
       "cannot listen on 127.0.0.1:" + takenPort + ": Address already in use"},
      {"missing fixtures folder", {"--port", "0", "--fixtures", "no/such/folder"}, 1,
       "no fixtures folder at no/such/folder"},
      {"port not a number", {"--port", "84a0"}, 2, "--port takes a number from 0 to 65535, not \"84a0\""},
      {"port out of range", {"--port", "65536"}, 2, "--port takes a number from 0 to 65535"},
      {"negative port", {"--port", "-1"}, 2, "--port takes a number from 0 to 65535"},
      {"option without its value", {"--fixtures"}, 2, "--fixtures needs a value"},
      {"unknown argument", {"--verbose"}, 2, "unknown argument \"--verbose\""},
      {"a CA file that exists already",
       {"--port", "0", "--tls-ca-out", std::string(LOCAL_SERVICES_FIXTURES) + "/features.xml"}, 1,
       "cannot write the CA certificate to " + std::string(LOCAL_SERVICES_FIXTURES) + "/features.xml: File exists"},
      {"a CA file option without its file", {"--tls-ca-out"}, 2, "--tls-ca-out needs a value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Program program(row.arguments);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.ExitCode(kTimings.exit), row.exitCode);
    EXPECT_NE(program.Errors().find("local-services: " + row.reason), std::string::npos);
    EXPECT_EQ(program.Output(), "");
  }
}

}  // namespace
