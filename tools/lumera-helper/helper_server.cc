/*
 * Serves one authorised process from a single poll loop over the listening socket, the client's
 * process handle, the wake counter and the handles of running programs. Listen has to succeed
 * before Serve, whose loop runs only while the listener is valid. Each accepted connection passes
 * through the peer check, one framed read, then either the version text or the action handler, and
 * one framed reply. Requests are handled on the loop's own thread, so a slow one holds up the next
 * connection and the reaction to Stop.
 */
#include "tools/lumera-helper/helper_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/log_route.h"
#include "foundation/xml_parser.h"
#include "platform/local_socket.h"
#include "platform/program_identity.h"
#include "workflow/helper_tool_communicator.h"

namespace lumera_helper {
namespace {

constexpr char kTag[] = "LMHelperTool";
// The root of kHelperVersionRequest.
constexpr char kVersionRequestQuery[] = "/getHelperToolVersion";

// With no default case, compilers that warn about enum switches can point out a status added
// later. The caller filters kOk out beforehand, so the empty text is only a fallback.
const char* FrameText(platform::FrameStatus status) {
  switch (status) {
    case platform::FrameStatus::kClosed: return "the peer closed before a whole request";
    case platform::FrameStatus::kBadSize: return "the request's length is out of bounds";
    case platform::FrameStatus::kTimedOut: return "no request in time";
    case platform::FrameStatus::kError: return "reading the request failed";
    case platform::FrameStatus::kOk: break;
  }
  return "";
}

// Matches on the root element, not on the exact bytes. Text that does not parse counts as no
// version request and goes on to the action handler.
bool IsVersionRequest(const std::string& request) {
  QUILUtils::XMLParser document;
  return document.initWithXMLString(request) && document.nodeExistsXQuery(kVersionRequestQuery);
}

}  // namespace

// Members initialise in declaration order, so options_ must stay declared before actions_, which
// reads its copy limits from the member and not from the moved-from parameter. The wake counter
// starts at 0 and so is not readable until Stop.
HelperServer::HelperServer(HelperOptions options)
    : options_(std::move(options)), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), actions_(options_.copyLimits) {}

HelperServer::~HelperServer() = default;

bool HelperServer::Listen() {
  // Taken before anything on disk changes: when the client is already gone, neither leftovers nor
  // the socket are touched.
  client_ = platform::OpenProcessHandle(options_.clientPid);
  if (!client_.valid()) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_ERROR, kTag, "The client process %d is not running",
                          static_cast<int>(options_.clientPid));
    return false;
  }
  for (const std::string& name : RemoveLeftoverCopies()) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_INFO, kTag, "Removed the copy %s that an ended helper left",
                          name.c_str());
  }
  listener_ = platform::ListenInRootFolder(options_.socketFolder, kHelperToolServiceName);
  if (!listener_.valid()) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_ERROR, kTag, "Cannot listen at %s/%s: %s",
                          options_.socketFolder.c_str(), kHelperToolServiceName, std::strerror(errno));
    return false;
  }
  QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_INFO, kTag, "Serving process %d of user %u",
                        static_cast<int>(options_.clientPid), static_cast<unsigned>(options_.clientUid));
  return true;
}

void HelperServer::Serve() {
  while (listener_.valid()) {
    // The first three positions are fixed and the programs' handles follow from index 3; two
    // running programs give five entries. The list is rebuilt each round because programs start
    // and end in between.
    std::vector<pollfd> watch = {{listener_.get(), POLLIN, 0}, {client_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (int handle : actions_.RunningHandles()) watch.push_back({handle, POLLIN, 0});
    const int rc = poll(watch.data(), watch.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_ERROR, kTag, "Waiting for connections failed: %s",
                            std::strerror(errno));
      break;
    }
    // Comes before the exits below, so programs that ended in the same round are still reaped.
    // ReapEnded takes no handle, so one call serves the round.
    for (size_t i = 3; i < watch.size(); ++i) {
      if (watch[i].revents != 0) {
        actions_.ReapEnded();
        break;
      }
    }
    // Stop and the client's end outrank a waiting connection: one that arrives in the same round
    // is not accepted.
    if (watch[2].revents != 0) break;
    if (watch[1].revents != 0) {
      QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_INFO, kTag, "The client process %d has ended; the helper ends",
                            static_cast<int>(options_.clientPid));
      break;
    }
    if (watch[0].revents != 0) {
      platform::UniqueFd connection = platform::AcceptConnection(listener_.get());
      if (connection.valid()) HandleConnection(std::move(connection));
    }
  }
  // The name goes before the wait, which can last as long as the started programs run; new peers
  // must not find a socket that nobody serves.
  platform::RemoveSocketName(options_.socketFolder, kHelperToolServiceName);
  listener_.reset();
  actions_.WaitForAll();
}

// Nothing reads the counter back, so it stays set: a Stop before Serve ends the loop in its first
// round, and a Stop during a request takes effect after it.
void HelperServer::Stop() {
  const uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof one) < 0) {
    // The counter is already set: Serve wakes all the same.
  }
}

bool HelperServer::AcceptPeer(const std::optional<platform::PeerCredentials>& peer, std::string& reason) {
  if (!peer) {
    reason = "its credentials cannot be read";
    return false;
  }
  // A handle at once: whatever is checked below is this process, or the checks fail.
  const platform::UniqueFd peerHandle = platform::OpenProcessHandle(peer->pid);
  const bool root = peer->uid == 0;
  // Both numbers must match: another process of the same user is refused, and so is the client's
  // pid under another uid.
  const bool client = peer->pid == options_.clientPid && peer->uid == options_.clientUid;
  if (!root && !client) {
    reason = "it is neither the client nor root";
    return false;
  }
  platform::ProgramFile executable = platform::OpenProcessExecutable(peer->pid);
  if (!executable.ok()) {
    reason = executable.reason;
    return false;
  }
  std::string why;
  if (!SignedByMaker(executable.path, why)) {
    reason = executable.path + ": " + why;
    return false;
  }
  // The signature was checked by path, so the opened file must still be the one at that path. A
  // root peer does not depend on the client still living here.
  if (!peerHandle.valid() || platform::ProcessEnded(peerHandle.get()) ||
      (!root && platform::ProcessEnded(client_.get())) ||
      !platform::StillNamedBy(executable.fd.get(), executable.path)) {
    reason = "it ended or changed while it was checked";
    return false;
  }
  return true;
}

void HelperServer::HandleConnection(platform::UniqueFd connection) {
  const std::optional<platform::PeerCredentials> peer = platform::GetPeerCredentials(connection.get());
  std::string reason;
  if (!AcceptPeer(peer, reason)) {
    // Process -1 of user 0 in this line means that the credentials could not be read, not that
    // root connected.
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "Refused a connection from process %d of user %u: %s",
                          peer ? static_cast<int>(peer->pid) : -1, peer ? static_cast<unsigned>(peer->uid) : 0u,
                          reason.c_str());
    return;
  }
  std::string request;
  // The time limit matters because connections are served in turn: a silent peer would otherwise
  // block the loop for good.
  const platform::FrameStatus read = platform::ReadFrame(connection.get(), request, options_.requestTimeout);
  if (read != platform::FrameStatus::kOk) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "Closed a connection: %s", FrameText(read));
    return;
  }
  // For a root peer the identities differ: with a client of uid 1000 this holds 0, root's group
  // and 1000.
  const RequestClient client{peer->uid, peer->gid, options_.clientUid};
  const std::string reply = IsVersionRequest(request) ? options_.version : actions_.Handle(request, client);
  // A failed send is only logged; whatever the action already did is not undone here.
  if (platform::WriteFrame(connection.get(), reply, options_.requestTimeout) != platform::FrameStatus::kOk) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "The reply could not be sent");
  }
}

}  // namespace lumera_helper
