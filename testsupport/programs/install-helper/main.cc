// The install helper's stand-in:
//
//   install-helper-stand-in --pipename=<name>
//
// On each pipe (the start-up name, then each name REINIT gives) it opens its end (context 3), sends SYNC, checks
// the AUTH token against the time of day (one minute either way), answers AUTH_RESP (eStatus: it runs as root;
// signStatus: its own signature verifies with the maker as signer) and waits for REINIT. The first pipe is one
// between two root processes (the root-only folder), later ones serve the console user's process: there it also
// installs the products the peer asks for, as root, below its own system root, one answer a request
// (testsupport/libraries/product_install/helper_requests.h; the request's product and folder must be plain names,
// every write goes by descriptor with no link followed). It ends when its peer closes the pipe, after a bad token,
// or when it has waited too long (removing the named pipes of a REINIT pipe nobody came to).
//
// "<path>.faults", lines of key=value, changes what it does:
//   sync=missing|trailing-blank|not-xml   estatus=missing|false|FALSE   signstatus=missing|false
//   open-timeout-ms=N (30000)   idle-timeout-ms=N (30000)   open-retry-ms=N (20)
//   system-root=<folder> (the test's relocated root)   console-uid=<uid> (the test's console user)
// "<path>.record" gets one line per event: "started pid=P euid=U pipe=N", "connected N", "auth ok pid=P",
// "auth bad-token", "auth-resp eStatus=E signStatus=S", "install-product P ok|failed ERROR|refused", "reinit N",
// "peer gone", "idle", "open failed RC".
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "foundation/comm_bridge_impl.h"
#include "foundation/crypt_utils.h"
#include "foundation/file_utils.h"
#include "foundation/install_helper_messages.h"
#include "platform/code_signature.h"
#include "platform/console_user.h"
#include "platform/file_bytes.h"
#include "platform/running_executable.h"
#include "platform/system_root.h"
#include "platform/user_database.h"
#include "testsupport/libraries/product_install/helper_requests.h"
#include "testsupport/libraries/product_install/product_install.h"

namespace {

using Faults = std::map<std::string, std::string>;

constexpr uint32_t kPeerGoneType = CommunicationBridge::CB_PktID_Terminate;
constexpr std::chrono::milliseconds kReadPoll{5};

std::string g_recordPath;

void Record(const std::string& line) {
  std::ofstream(g_recordPath, std::ios::app) << line << "\n";
}

Faults ReadFaults(const std::string& path) {
  Faults faults;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) faults[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return faults;
}

long Number(const Faults& faults, const std::string& key, long fallback) {
  const auto found = faults.find(key);
  return found == faults.end() ? fallback : std::stol(found->second);
}

std::string Fault(const Faults& faults, const std::string& key) {
  const auto found = faults.find(key);
  return found == faults.end() ? std::string() : found->second;
}

bool Send(CommBridgeImpl& bridge, const std::string& text) { return stand_in_product::SendToPeer(bridge, text); }

// The next packet within the time; false on time-out or a closed bridge.
bool Next(CommBridgeImpl& bridge, CommunicationBridge::CBPacket& packet, long timeoutMs) {
  return stand_in_product::NextPacket(bridge, packet, std::chrono::milliseconds(timeoutMs), kReadPoll);
}

std::string Value(const std::string& xml, const std::string& query) {
  return stand_in_product::MessageValue(xml, query);
}

// Text of the peer's for a record line: one line, no control characters.
std::string OneLine(const std::string& text) {
  std::string line;
  for (char c : text) line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
  return line;
}

// Installs the requested product below this helper's own system root (never one the peer names) and answers.
void ServeInstallRequest(CommBridgeImpl& bridge, const stand_in_product::ProductRequest& request) {
  stand_in_product::HelperAnswer answer;
  answer.installed = stand_in_product::InstallProduct(
      {platform::SystemRoot(), request.folder, request.product, request.version}, answer.error);
  Record("install-product " + OneLine(request.product) +
         (answer.installed ? std::string(" ok") : " failed " + OneLine(answer.error)));
  Send(bridge, stand_in_product::BuildAnswer(answer));
}

// The console user the test names.
class NamedConsoleUser : public platform::ConsoleUserService {
 public:
  explicit NamedConsoleUser(uid_t uid) : uid_(uid) {}
  std::optional<platform::ConsoleUser> Current() override { return platform::LookUpUserById(uid_); }

 private:
  uid_t uid_;
};

bool SignedByMaker(const std::string& self) {
  std::string chain;
  return QUILUtils::CryptUtils::GetFileDSCANameChain(self, chain) == 0 &&
         QUILUtils::CryptUtils::VerifyMorvaChainCertificate(chain);
}

std::string AuthResponse(const Faults& faults, const std::string& self) {
  std::string xml = "<msg><msgId>AUTH_RESP</msgId>";
  const std::string elevated = Fault(faults, "estatus");
  if (elevated != "missing") {
    xml += "<eStatus>" + (elevated.empty() ? std::string(geteuid() == 0 ? "true" : "false") : elevated) +
           "</eStatus>";
  }
  const std::string genuine = Fault(faults, "signstatus");
  if (genuine != "missing") {
    xml += "<signStatus>" + (genuine.empty() ? std::string(SignedByMaker(self) ? "true" : "false") : genuine) +
           "</signStatus>";
  }
  return xml + "</msg>";
}

std::string SyncMessage(const Faults& faults) {
  const std::string sync = Fault(faults, "sync");
  if (sync == "trailing-blank") return "<msg><msgId>SYNC </msgId></msg>";
  if (sync == "not-xml") return "SYNC";
  return "<msg><msgId>SYNC</msgId></msg>";
}

// Removes the named pipes "<temporary folder>/<name>_IN" and "_OUT" (only named pipes, never through a link).
void RemoveFifoNames(const std::string& name) {
  std::string folder;
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_TEMP, folder)) return;
  for (const char* suffix : {"_IN", "_OUT"}) {
    const std::string path = folder + "/" + name + suffix;
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) unlink(path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipeName;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--pipename=", 0) == 0) pipeName = argument.substr(11);
  }
  const std::string self = platform::RunningExecutablePath();
  g_recordPath = self + ".record";
  if (pipeName.empty()) {
    Record("no pipe name");
    return 2;
  }
  const Faults faults = ReadFaults(self + ".faults");
  if (!Fault(faults, "system-root").empty()) platform::SetSystemRootForTesting(Fault(faults, "system-root"));
  static NamedConsoleUser consoleUser(static_cast<uid_t>(Number(faults, "console-uid", 0)));
  if (!Fault(faults, "console-uid").empty()) platform::SetConsoleUserServiceForTesting(&consoleUser);
  Record("started pid=" + std::to_string(getpid()) + " euid=" + std::to_string(geteuid()) + " pipe=" + pipeName);
  std::string root;
  if (platform::ReadFileBytes(BUILD_SIGNING_ROOT, root)) platform::SetCodeSigningTrustAnchorsForTesting(root);

  CommBridgeImpl::FifoOwner owner = CommBridgeImpl::FifoOwner::kSelf;
  const long openTimeout = Number(faults, "open-timeout-ms", 30000);
  const long idleTimeout = Number(faults, "idle-timeout-ms", 30000);
  CommBridgeImpl::Timings timings;
  timings.openRetryInterval = std::chrono::milliseconds(Number(faults, "open-retry-ms", 20));
  for (;;) {
    CommBridgeImpl bridge;
    bridge.setTimings(timings);
    bridge.setFifoOwner(owner);
    const int opened = bridge.initCommBridge(CommunicationBridge::CB_PipeContext_ReadOut1, pipeName, true,
                                             static_cast<uint32_t>(openTimeout), nullptr, nullptr);
    if (opened != 0) {
      Record("open failed " + std::to_string(opened));
      // Nobody came to the pipe it was told to wait at: the names it made there go with it.
      if (owner == CommBridgeImpl::FifoOwner::kConsoleUser) RemoveFifoNames(pipeName);
      return 3;
    }
    Record("connected " + pipeName);
    if (Fault(faults, "sync") != "missing") Send(bridge, SyncMessage(faults));
    CommunicationBridge::CBPacket packet;
    if (!Next(bridge, packet, idleTimeout) || packet.type == kPeerGoneType) {
      Record("peer gone");
      return 0;
    }
    if (Value(packet.data, "/msg/msgId") != kInstallHelperAuth ||
        !stand_in_product::TokenFitsNow(Value(packet.data, "/msg/token"))) {
      Record("auth bad-token");
      bridge.closeBridge();
      return 4;
    }
    Record("auth ok pid=" + Value(packet.data, "/msg/pid"));
    const std::string response = AuthResponse(faults, self);
    Send(bridge, response);
    Record("auth-resp eStatus=" + Value(response, "/msg/eStatus") + " signStatus=" + Value(response, "/msg/signStatus"));
    std::string next;
    for (;;) {
      if (!Next(bridge, packet, idleTimeout)) {
        Record("idle");
        return 0;
      }
      if (packet.type == kPeerGoneType) {
        Record("peer gone");
        return 0;
      }
      if (Value(packet.data, "/msg/msgId") == kInstallHelperReinit) {
        next = Value(packet.data, "/msg/pipeName");
        break;
      }
      stand_in_product::ProductRequest request;
      if (stand_in_product::ParseRequest(packet.data, request)) {
        // Products are installed for the console user's process only, never on the pipe between root processes.
        if (owner == CommBridgeImpl::FifoOwner::kConsoleUser) {
          ServeInstallRequest(bridge, request);
        } else {
          Record("install-product " + OneLine(request.product) + " refused");
          Send(bridge, stand_in_product::BuildAnswer({false, "not served on this pipe"}));
        }
      }
    }
    Record("reinit " + next);
    bridge.closeBridge();
    pipeName = next;
    // Whoever comes next is the console user's process.
    owner = CommBridgeImpl::FifoOwner::kConsoleUser;
  }
}
