/*
 * Picks an install helper program that passes an ownership and a signature check, starts it with a
 * fresh pipe name and runs the SYNC, AUTH, AUTH_RESP exchange with it over one bridge.
 * launchInstallHelper does all of that, then sends REINIT and closes the bridge; handshake enters
 * at the exchange, on a name it is given, and leaves the bridge open. Both go through
 * handshakeWith, which polls for packets and gives up when the cancel test says so. After cleanUp
 * there is no bridge, and the handshake and the packet calls return false.
 */
#include "workflow/install_helper_interface.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/crypt_utils.h"
#include "foundation/file_utils.h"
#include "foundation/process_utils.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"
#include "platform/file_bytes.h"
#include "platform/own_process.h"
#include "platform/program_identity.h"

namespace {

constexpr char kTokenWordsResource[] = "install_helper_token_words.txt";
constexpr size_t kTokenWordsFileLimit = 256;
// The exact lengths LoadAuthTokenWords demands: words shaped like "ABCDE" and "XYZ" pass, "ABCD"
// or "xyz" do not.
constexpr size_t kPrefixLength = 5;
constexpr size_t kSuffixLength = 3;
constexpr char kHelperFolder[] = "ElevationManager";
constexpr char kHelperName[] = "Morva Installer";
constexpr char kPipeNameArgument[] = "--pipename=";

constexpr char kNegative[] = "false";

constexpr char kReadTimedOut[] = "time out in reading from pipe";

bool UpperCaseWord(const std::string& word, size_t length) {
  if (word.size() != length) return false;
  for (char c : word) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// The helper's location below a looked-up folder, or "" when the folder cannot be had.
std::string HelperBelow(QUILUtils::FileUtils::PathType kind, bool parentOfIt) {
  std::string path;
  if (!QUILUtils::FileUtils::GetDirectoryPath(kind, path)) return {};
  // With parentOfIt the helper's folder is looked for beside the looked-up folder instead of
  // inside it.
  if (parentOfIt && !QUILUtils::FileUtils::GetParentDirectory(path)) return {};
  if (!QUILUtils::FileUtils::AppendPath(path, kHelperFolder) || !QUILUtils::FileUtils::AppendPath(path, kHelperName)) {
    return {};
  }
  return path;
}

}  // namespace

std::optional<AuthTokenWords> LoadAuthTokenWords(const std::string& path) {
  std::string text;
  if (path.empty() || !platform::ReadFileBytes(path, text, kTokenWordsFileLimit)) return std::nullopt;
  std::vector<std::string> lines;
  size_t start = 0;
  // Takes lines with or without a carriage return, and the last one needs no newline. For
  // "ABCDE\r\nXYZ" the first pass ends at 6, drops the '\r' and moves start to 7; the second finds
  // no newline, takes "XYZ" up to 10 and sets start to 11, which ends the loop. Reading stops
  // after three lines, and a third is ignored.
  while (start < text.size() && lines.size() < 3) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  if (lines.size() < 2 || !UpperCaseWord(lines[0], kPrefixLength) || !UpperCaseWord(lines[1], kSuffixLength)) {
    return std::nullopt;
  }
  return AuthTokenWords{lines[0], lines[1]};
}

InstallHelperInterface::InstallHelperInterface(WorkflowContext& context, const WorkflowTimings& timings,
                                               CancelTest cancelled)
    : context_(context),
      timings_(timings),
      cancelTest_(std::move(cancelled)),
      bridge_(std::make_unique<CommBridgeImpl>()) {
  // Only the retry interval is taken from the workflow's timings; the other bridge timings keep
  // their defaults.
  CommBridgeImpl::Timings bridgeTimings;
  bridgeTimings.openRetryInterval = timings_.pipeOpenRetryInterval;
  bridge_->setTimings(bridgeTimings);
}

InstallHelperInterface::~InstallHelperInterface() = default;

QUILUtils::BundleResource& InstallHelperInterface::tokenWords() {
  // One resource shared by all instances, so a file put in its place changes the token words for
  // each of them.
  static QUILUtils::BundleResource resource(kTokenWordsResource);
  return resource;
}

// Must not run while another thread is in a handshake, because the bridge pointer is not guarded
// by a lock.
void InstallHelperInterface::cleanUp() { bridge_.reset(); }

std::string InstallHelperInterface::findInstallHelper(std::string& lastCandidate) {
  // The order is the preference: the first candidate that passes the checks wins. HelperBelow
  // gives "" for a folder it cannot find, and the loop skips that entry.
  const std::string candidates[] = {HelperBelow(QUILUtils::FileUtils::PATH_APPLICATION_FOLDER, true),
                                    HelperBelow(QUILUtils::FileUtils::PATH_DESKTOP_COMMON, false)};
  for (const std::string& candidate : candidates) {
    // Set before the checks, so that when nothing is found the caller can log the last location
    // tried, which may be empty.
    lastCandidate = candidate;
    if (candidate.empty() || !QUILUtils::FileUtils::PathExists(candidate)) continue;
    // It runs as root: only a program that nobody else can change, signed by the maker.
    std::string reason;
    if (!platform::IsRootOwnedAllTheWay(candidate, &reason)) {
      log(quil::QUIL_LOG_WARN, "Install Helper at '%s' is not used: %s", candidate.c_str(), reason.c_str());
      continue;
    }
    std::string chain;
    // The ownership check comes first for a reason: in a place that others can write to, the file
    // could be replaced between this signature check and the launch. A failed check moves on to
    // the next candidate instead of ending the search.
    if (QUILUtils::CryptUtils::GetFileDSCANameChain(candidate, chain) != 0 ||
        !QUILUtils::CryptUtils::VerifyMorvaChainCertificate(chain)) {
      log(quil::QUIL_LOG_WARN, "Install Helper at '%s' is not used: it is not signed by the maker",
          candidate.c_str());
      continue;
    }
    return candidate;
  }
  return {};
}

bool InstallHelperInterface::launchInstallHelper(const std::string& reinitPipeName) {
  std::string lastCandidate;
  const std::string path = findInstallHelper(lastCandidate);
  if (path.empty()) {
    log(quil::QUIL_LOG_WARN, "Install Helper does not exists at path '%s'", lastCandidate.c_str());
    return false;
  }
  log(quil::QUIL_LOG_INFO, "Install Helper Path is %s", path.c_str());
  std::string pipeName;
  // A new name for each launch. The helper learns it from its command line, and the handshake
  // below opens the same name.
  StringUtils::GUIDString(pipeName);
  unsigned long error = 0;
  unsigned long exitStatus = 0;
  int unused = 0;
  if (!QUILUtils::ProcessUtils::LaunchProcess(path, {kPipeNameArgument + pipeName}, error, false, exitStatus, false,
                                              unused, context_.applicationContext().getLogger())) {
    log(quil::QUIL_LOG_WARN, "Failed to execute the Install Helper process!");
    return false;
  }
  // Both ends run as root: the channel lies in the root-only folder.
  if (!handshakeWith(pipeName, CommBridgeImpl::FifoOwner::kSelf)) {
    log(quil::QUIL_LOG_WARN, "Handshake with MAMHelper failed");
    return false;
  }
  // Records that the handshake succeeded; closing the bridge below does not reset it.
  connected_ = true;
  // REINIT travels over the bridge that is still open, so it has to come before closeBridge. Its
  // result does not change the return value.
  sendReinit(reinitPipeName);
  bridge_->closeBridge();
  return true;
}

bool InstallHelperInterface::handshake(const std::string& pipeName) {
  return handshakeWith(pipeName, CommBridgeImpl::FifoOwner::kConsoleUser);
}

// Blocks until the open succeeds, fails, times out or is interrupted. The caller must have checked
// that bridge_ exists. The cancel test is called on the watcher's thread here, so it must not rely
// on running on the caller's thread.
int InstallHelperInterface::openBridge(const std::string& pipeName, CommBridgeImpl::FifoOwner owner) {
  bridge_->setFifoOwner(owner);
  // A watcher asks the cancel test while the open waits for the helper, and interrupts the open when it says so.
  std::mutex lock;
  std::condition_variable done;
  bool opened = false;
  std::thread watcher;
  if (cancelTest_) {
    watcher = std::thread([&] {
      std::unique_lock<std::mutex> guard(lock);
      bool told = false;
      // wait_for returns the value of the predicate: false means that the interval passed and the
      // open is still running, true means that the open has returned and the watcher can end.
      while (!done.wait_for(guard, timings_.installHelperCancelCheck, [&] { return opened; })) {
        if (!cancelled()) continue;
        if (!told) log(quil::QUIL_LOG_WARN, "Waiting for the install helper was cancelled.");
        told = true;
        // Repeated until the open returns: a close just before the open began would not reach it.
        guard.unlock();
        bridge_->closeBridge();
        guard.lock();
      }
    });
  }
  const int status = bridge_->initCommBridge(CommunicationBridge::CB_PipeContext_ReadIn1, pipeName, true,
                                             static_cast<uint32_t>(timings_.installHelperOpenTimeout.count()), nullptr,
                                             nullptr);
  // The watcher uses this function's local variables by reference, so it must be joined before
  // they go away. `opened` is set after a failed open too; it means that the call has returned,
  // not that it succeeded.
  if (watcher.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock);
      opened = true;
    }
    done.notify_all();
    watcher.join();
  }
  return status;
}

// The steps must run in this order, since the helper speaks first and AUTH answers its SYNC. Each
// failure after the open closes the bridge through `fail`; success leaves it open for the caller.
bool InstallHelperInterface::handshakeWith(const std::string& pipeName, CommBridgeImpl::FifoOwner owner) {
  if (!bridge_ || openBridge(pipeName, owner) != 0) {
    log(quil::QUIL_LOG_WARN, "Problem initializing Communication Channel.");
    return false;
  }
  auto fail = [this](const char* message) {
    log(quil::QUIL_LOG_WARN, "%s", message);
    bridge_->closeBridge();
    return false;
  };
  std::string payload;
  if (!readPacket(payload, timings_.installHelperSyncTimeout)) return fail("Did not receive SYNC pkt.");
  if (!validateSync(payload)) return fail("Validation of SYNC pkt failed!");
  if (!sendAuth()) return fail("Could not send AUTH pkt.");
  if (!readPacket(payload, timings_.installHelperAuthResponseTimeout)) return fail("Did not receive AUTH_RESP pkt");
  if (!validateAuthResp(payload)) return fail("Validation of AUTH_RESP pkt failed");
  return true;
}

bool InstallHelperInterface::readPacket(std::string& payload, std::chrono::milliseconds timeout) {
  if (!bridge_) return false;
  // A poll interval of zero or less counts as 1 here, which avoids a division by zero below.
  const long long poll = timings_.installHelperReadPoll.count() > 0 ? timings_.installHelperReadPoll.count() : 1;
  // The time-out becomes a number of tries: 1000 ms with a poll of 100 ms gives 10. Time spent
  // inside the reads is not counted, and a time-out shorter than one poll gives 0 tries, so it
  // fails without reading.
  const long long polls = timeout.count() / poll;
  for (long long i = 0; i < polls; ++i) {
    if (cancelled()) {
      log(quil::QUIL_LOG_WARN, "Waiting for the install helper was cancelled.");
      return false;
    }
    CommunicationBridge::CBPacket packet;
    const int status = bridge_->CBReadPacket(packet);
    if (status == 0) {
      payload = packet.data;
      return true;
    }
    // Zero is a packet and a negative status ends the wait. A positive one means nothing has
    // arrived yet, so the loop sleeps and tries again.
    if (status < 0) {
      log(quil::QUIL_LOG_WARN, "ReadPacket returned error : %d", status);
      log(quil::QUIL_LOG_WARN, "%s", kReadTimedOut);
      return false;
    }
    std::this_thread::sleep_for(timings_.installHelperReadPoll);
  }
  log(quil::QUIL_LOG_WARN, "%s", kReadTimedOut);
  return false;
}

bool InstallHelperInterface::validateSync(const std::string& xml) {
  QUILUtils::XMLParser document;
  std::string msgId;
  return document.initWithXMLString(xml) && document.stringValueForXQuery("/msg/msgId", msgId) && msgId == kInstallHelperSync;
}

// True means that the write was attempted, and its outcome is in `status`. Without a bridge or a
// text `status` is left untouched, so callers set it beforehand and must test both.
bool InstallHelperInterface::writePacket(const std::string& xml, int* status) {
  if (!bridge_ || xml.empty()) return false;
  CommunicationBridge::CBPacket packet;
  packet.type = kInstallHelperPacketType;
  packet.code = CommunicationBridge::kDefaultPacketCode;
  // The length counts one byte more than the text: a message of 40 characters is sent with length
  // 41.
  packet.length = static_cast<uint32_t>(xml.size() + 1);
  packet.data = xml;
  *status = bridge_->CBWritePacket(packet);
  return true;
}

bool InstallHelperInterface::sendAuth() {
  const std::string token = buildAuthToken();
  if (token.empty()) return false;
  // The token is never written to a log.
  log(quil::QUIL_LOG_INFO, "LMM: MD5 getSignatureStringOfData = ****");
  int status = 0;
  if (!writePacket(buildAuthXml(token, platform::ProcessId()), &status)) return false;
  if (status < 0) {
    log(quil::QUIL_LOG_ERROR, "LMM: error sending AUTH CBPacket : %d", status);
    return false;
  }
  return true;
}

bool InstallHelperInterface::validateAuthResp(const std::string& xml) {
  QUILUtils::XMLParser document;
  std::string msgId;
  if (!document.initWithXMLString(xml) || !document.stringValueForXQuery("/msg/msgId", msgId) ||
      msgId != kInstallHelperAuthResponse) {
    return false;
  }
  std::string elevated;
  // Both status elements must be present; a reply that lacks either is refused, as is one where
  // either reads exactly "false".
  if (!document.stringValueForXQuery("/msg/eStatus", elevated)) return false;
  if (elevated == kNegative) {
    log(quil::QUIL_LOG_WARN, "Install Helper is not elevated");
    return false;
  }
  std::string genuine;
  if (!document.stringValueForXQuery("/msg/signStatus", genuine)) return false;
  if (genuine == kNegative) {
    log(quil::QUIL_LOG_WARN, "Install Helper is not genuine");
    return false;
  }
  return true;
}

std::string InstallHelperInterface::buildAuthToken() {
  const std::optional<AuthTokenWords> words = LoadAuthTokenWords(tokenWords().path());
  if (!words) {
    log(quil::QUIL_LOG_ERROR, "The install helper's token words could not be read.");
    return {};
  }
  // The token depends on the current time, so it is built just before AUTH is sent and not kept.
  return BuildAuthTokenAt(*words, std::time(nullptr));
}

std::string InstallHelperInterface::buildAuthXml(const std::string& token, pid_t pid) {
  return BuildInstallHelperMessage(kInstallHelperAuth, {{"token", token}, {"pid", std::to_string(pid)}});
}

bool InstallHelperInterface::sendReinit(const std::string& pipeName) {
  if (pipeName.empty()) return false;
  int status = -1;
  // Stricter than sendAuth, which refuses only negative statuses: here the write must return
  // exactly 0.
  return writePacket(BuildInstallHelperMessage(kInstallHelperReinit, {{"pipeName", pipeName}}), &status) && status == 0;
}

