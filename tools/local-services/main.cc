// local-services: serves the loopback stand-in of the maker's catalogue, applications, features, context, identity
// and audience-matching services (testsupport::LocalServices) on 127.0.0.1, for running the installer in the LOCAL
// environment.
//
//   local-services [--port N] [--fixtures DIR] [--tls-ca-out FILE]
//
// --port defaults to the LOCAL row's port of the build (0 takes an ephemeral port), --fixtures to the repository's
// stand-in fixtures. With --tls-ca-out every route is served over https, with a certificate of a CA made for the
// run, whose certificate is written to FILE (a new file; an existing one is refused). The identity service knows
// the clients of the build's LOCAL identity row. Once it listens it prints its base URL ("http://127.0.0.1:8480",
// or "https://...") on its own line, then serves until SIGTERM or SIGINT and exits 0. Exit 2 on a bad argument, 1
// when the fixtures folder is missing, the port cannot be taken or the CA file cannot be made; the reason goes to
// standard error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "testsupport/services/local_services.h"

namespace {

constexpr char kName[] = "local-services";
constexpr char kUsage[] = "usage: local-services [--port N] [--fixtures DIR] [--tls-ca-out FILE]";

std::optional<int> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int port = std::stoi(text);
  if (port > 65535) return std::nullopt;
  return port;
}

// Writes the text to a file made for it; false (errno set) when the file exists or cannot be written.
bool WriteNewFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  close(fd);
  errno = error;
  return written;
}

int BadArgument(const std::string& reason) {
  std::cerr << kName << ": " << reason << "\n" << kUsage << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = LOCAL_SERVICES_DEFAULT_PORT;
  std::string fixtures = LOCAL_SERVICES_DEFAULT_FIXTURES;
  std::string caOut;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage << std::endl;
      return 0;
    }
    if (argument != "--port" && argument != "--fixtures" && argument != "--tls-ca-out") {
      return BadArgument("unknown argument \"" + argument + "\"");
    }
    if (i + 1 == argc) return BadArgument(argument + " needs a value");
    const std::string value = argv[++i];
    if (argument == "--fixtures") {
      fixtures = value;
      continue;
    }
    if (argument == "--tls-ca-out") {
      if (value.empty()) return BadArgument("--tls-ca-out needs a file");
      caOut = value;
      continue;
    }
    const std::optional<int> parsed = ParsePort(value);
    if (!parsed) return BadArgument("--port takes a number from 0 to 65535, not \"" + value + "\"");
    port = *parsed;
  }

  std::error_code error;
  if (!std::filesystem::is_directory(fixtures, error)) {
    std::cerr << kName << ": no fixtures folder at " << fixtures << std::endl;
    return 1;
  }

  // The signals are taken by sigwait below; blocked before the server's threads start, so that they inherit it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  testsupport::LocalServices services(fixtures);
  if (const auto clients = testsupport::IdentityStandIn::ClientsFromServicesFile(LOCAL_SERVICES_IDENTITY_SERVICES,
                                                                                 "LOCAL")) {
    services.identity().SetClients(*clients);
  }
  const bool started = caOut.empty() ? services.Start(port) : services.StartTls(port);
  if (!started) {
    const int reason = errno;
    std::cerr << kName << ": cannot listen on 127.0.0.1:" << port << ": " << std::strerror(reason) << std::endl;
    return 1;
  }
  if (!caOut.empty() && !WriteNewFile(caOut, services.CaCertificatePem())) {
    const int reason = errno;
    std::cerr << kName << ": cannot write the CA certificate to " << caOut << ": " << std::strerror(reason)
              << std::endl;
    return 1;
  }
  std::cout << services.BaseUrl() << std::endl;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  services.Stop();
  return 0;
}
