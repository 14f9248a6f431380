// local-services: serves the loopback stand-in of the maker's catalogue, applications, features, context, identity,
// audience-matching and analytics services (testsupport::LocalServices) on 127.0.0.1, for running the installer in
// the LOCAL environment.
//
//   local-services [--port N] [--fixtures DIR] [--identity-services FILE]
//                  [--tls-cert FILE --tls-key FILE | --tls-ca-out FILE] [--payload DIR] [--faults FILE] [--log FILE]
//
// --port defaults to the LOCAL row's port of the build (0 takes an ephemeral port), --fixtures to the repository's
// stand-in fixtures, --identity-services to the build's identity service table: the identity service knows the
// clients of its LOCAL row. With --tls-cert and --tls-key every route is served over https with that certificate
// chain and key (the build's build/local-ca/server.pem and server.key, which installers of the build trust on
// 127.0.0.1); with --tls-ca-out instead, with a certificate of a CA made for the run, whose certificate is written
// to FILE (a new file; an existing one is refused). --payload serves a payload folder made by make-payload: its
// files below /packages/ with ranges and ETags, and its applications list. --faults puts a JSON document of faults
// in force from the start (testsupport/services/service_faults.h); POST /__faults replaces them while it runs.
// --log appends a line per answered request to FILE (made if missing; its owner's alone, 0600), tab-separated:
//   <ordinal> <connection> <method> <target> <Range or -> <If-Range or -> <status> <body bytes sent>
// where the target's query values that are secrets (tokens, codes, client secrets, passwords) read "****".
// Once it listens it prints its base URL ("http://127.0.0.1:8480", or "https://...") on its own line, then serves
// until SIGTERM or SIGINT and exits 0. Exit 2 on a bad argument, 1 when the fixtures or payload folder is missing,
// the port cannot be taken, a TLS file, the faults or the log cannot be read or made; the reason goes to standard
// error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "testsupport/services/local_services.h"

namespace {

constexpr char kName[] = "local-services";
constexpr char kUsage[] =
    "usage: local-services [--port N] [--fixtures DIR] [--identity-services FILE]\n"
    "                      [--tls-cert FILE --tls-key FILE | --tls-ca-out FILE] [--payload DIR] [--faults FILE]\n"
    "                      [--log FILE]";
constexpr const char* kOptions[] = {"--port",       "--fixtures", "--identity-services", "--tls-cert", "--tls-key",
                                    "--tls-ca-out", "--payload",  "--faults",            "--log"};
constexpr size_t kMaxTextFile = 1 << 20;
constexpr mode_t kLogMode = 0600;
constexpr char kMasked[] = "****";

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

// A small text file; nullopt (errno set) when it cannot be read or is larger than any of ours.
std::optional<std::string> ReadTextFile(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    errno = error ? error.value() : EINVAL;
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) {
    errno = EIO;
    return std::nullopt;
  }
  if (text.str().size() > kMaxTextFile) {
    errno = EFBIG;
    return std::nullopt;
  }
  return text.str();
}

int BadArgument(const std::string& reason) {
  std::cerr << kName << ": " << reason << "\n" << kUsage << std::endl;
  return 2;
}

int Failure(const std::string& reason) {
  std::cerr << kName << ": " << reason << std::endl;
  return 1;
}

// Whether a query parameter of this name carries a secret: an access, device or bearer token, an authorisation
// code, a client secret or a password.
bool IsSecretParameter(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.find("token") != std::string::npos || name.find("secret") != std::string::npos || name == "code" ||
         name.find("password") != std::string::npos;
}

// The request target with the values of its secret query parameters masked.
std::string MaskedTarget(const std::string& target) {
  const size_t query = target.find('?');
  if (query == std::string::npos) return target;
  std::string masked = target.substr(0, query + 1);
  size_t start = query + 1;
  while (start <= target.size()) {
    size_t end = target.find('&', start);
    if (end == std::string::npos) end = target.size();
    const std::string part = target.substr(start, end - start);
    const size_t equals = part.find('=');
    if (equals != std::string::npos && IsSecretParameter(part.substr(0, equals))) {
      masked += part.substr(0, equals + 1) + kMasked;
    } else {
      masked += part;
    }
    if (end < target.size()) masked += '&';
    start = end + 1;
  }
  return masked;
}

// The request log: one line per answered request, written whole and flushed, into a file only its owner may read.
class RequestLog {
 public:
  bool Open(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogMode);
    if (fd < 0) return false;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      close(fd);
      errno = EINVAL;
      return false;
    }
    // A log an earlier run left open to others becomes private too.
    if (status.st_uid == geteuid() && (status.st_mode & 077) != 0 && fchmod(fd, kLogMode) != 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return false;
    }
    file_ = fdopen(fd, "a");
    if (file_ == nullptr) close(fd);
    return file_ != nullptr;
  }
  ~RequestLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void Write(const testsupport::RecordedRequest& request) {
    const auto value = [&](const char* name) { return request.Header(name).value_or("-"); };
    std::ostringstream line;
    line << request.ordinal << '\t' << request.connectionId << '\t' << request.method << '\t'
         << MaskedTarget(request.target) << '\t' << value("Range") << '\t' << value("If-Range") << '\t'
         << request.status << '\t' << request.bodyBytesSent << '\n';
    std::lock_guard<std::mutex> hold(mutex_);
    std::fputs(line.str().c_str(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int port = LOCAL_SERVICES_DEFAULT_PORT;
  std::map<std::string, std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage << std::endl;
      return 0;
    }
    bool known = false;
    for (const char* option : kOptions) known |= argument == option;
    if (!known) return BadArgument("unknown argument \"" + argument + "\"");
    if (i + 1 == argc) return BadArgument(argument + " needs a value");
    const std::string value = argv[++i];
    if (value.empty()) return BadArgument(argument + " needs a value");
    if (argument == "--port") {
      const std::optional<int> parsed = ParsePort(value);
      if (!parsed) return BadArgument("--port takes a number from 0 to 65535, not \"" + value + "\"");
      port = *parsed;
    }
    given[argument] = value;
  }
  const auto option = [&](const char* name) {
    const auto found = given.find(name);
    return found == given.end() ? std::string() : found->second;
  };
  const std::string fixtures = given.count("--fixtures") ? option("--fixtures") : LOCAL_SERVICES_DEFAULT_FIXTURES;
  const std::string identityServices =
      given.count("--identity-services") ? option("--identity-services") : LOCAL_SERVICES_IDENTITY_SERVICES;
  const std::string certFile = option("--tls-cert");
  const std::string keyFile = option("--tls-key");
  const std::string caOut = option("--tls-ca-out");
  const std::string payload = option("--payload");
  if (certFile.empty() != keyFile.empty()) return BadArgument("--tls-cert and --tls-key go together");
  if (!certFile.empty() && !caOut.empty()) return BadArgument("--tls-cert and --tls-ca-out exclude each other");

  std::error_code error;
  if (!std::filesystem::is_directory(fixtures, error)) return Failure("no fixtures folder at " + fixtures);
  if (!payload.empty() && !std::filesystem::is_directory(payload, error)) {
    return Failure("no payload folder at " + payload);
  }
  std::string certificate;
  std::string key;
  for (const auto& [file, into] : {std::pair{certFile, &certificate}, std::pair{keyFile, &key}}) {
    if (file.empty()) continue;
    const std::optional<std::string> text = ReadTextFile(file);
    if (!text) return Failure("cannot read " + file + ": " + std::strerror(errno));
    *into = *text;
  }

  // The signals are taken by sigwait below; blocked before the server's threads start, so that they inherit it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  testsupport::LocalServices services(fixtures);
  if (const auto clients = testsupport::IdentityStandIn::ClientsFromServicesFile(identityServices, "LOCAL")) {
    services.identity().SetClients(*clients);
  }
  if (!payload.empty()) services.ServePayload(payload);
  if (const std::string faults = option("--faults"); !faults.empty()) {
    const std::optional<std::string> document = ReadTextFile(faults);
    if (!document) return Failure("cannot read " + faults + ": " + std::strerror(errno));
    std::string reason;
    if (!services.faults().Set(*document, reason)) return Failure("no faults in " + faults + ": " + reason);
  }
  RequestLog log;
  if (const std::string logFile = option("--log"); !logFile.empty()) {
    if (!log.Open(logFile)) return Failure("cannot open the log " + logFile + ": " + std::strerror(errno));
    services.SetAnswerObserver([&log](const testsupport::RecordedRequest& request) { log.Write(request); });
  }

  bool started = false;
  errno = 0;
  if (!certificate.empty()) {
    started = services.StartTls(certificate, key, port);
  } else {
    started = caOut.empty() ? services.Start(port) : services.StartTls(port);
  }
  if (!started) {
    const int reason = errno;
    if (!certificate.empty() && reason == 0) return Failure("the TLS certificate and key do not make a server");
    return Failure("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(reason));
  }
  if (!caOut.empty() && !WriteNewFile(caOut, services.CaCertificatePem())) {
    return Failure("cannot write the CA certificate to " + caOut + ": " + std::strerror(errno));
  }
  std::cout << services.BaseUrl() << std::endl;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  services.Stop();
  return 0;
}
