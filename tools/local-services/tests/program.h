// Running the project's programs of this folder as real processes in tests: local-services and make-payload with
// their standard output and error on pipes, loopback ports, and requests through the platform's transport.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_transport.h"

extern char** environ;

namespace localservicestest {

using namespace std::chrono_literals;

// Upper bounds only: every wait ends as soon as the program has answered.
struct Timings {
  std::chrono::milliseconds listening{10s};  // until the base URL is printed
  std::chrono::milliseconds exit{10s};       // until the process has ended
};
inline constexpr Timings kTimings;

// A program with its standard output and error on pipes. Killed when still running at the end.
class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments, const char* path = LOCAL_SERVICES_PATH) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> all{path};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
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
inline int FreePort() { return TakenPort().port(); }

// One request through the platform's transport (10 s at most), with these headers.
inline platform::HttpTransferResult Request(const std::string& method, const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers = {},
                                            const std::string& body = "") {
  platform::HttpTransferRequest request;
  request.url = url;
  request.method = method;
  request.headers = headers;
  request.sendBody = method == "POST";
  request.body = body;
  request.timeout = 10s;
  return platform::GetHttpTransport().Transfer(request);
}

// The value of a header of the answer ("" when absent).
inline std::string HeaderOf(const platform::HttpTransferResult& result, const std::string& name) {
  for (const auto& [key, value] : result.headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

// The exit code of a program run to its end (make-payload); nullopt when it did not end in time.
inline std::optional<int> RunToEnd(const char* path, const std::vector<std::string>& arguments, std::string* errors = nullptr) {
  Program program(arguments, path);
  const std::optional<int> code = program.ExitCode(kTimings.exit);
  if (errors != nullptr) *errors = program.Errors();
  return code;
}

}  // namespace localservicestest
