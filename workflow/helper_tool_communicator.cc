/*
 * Carries XML action requests to a helper process over a local socket, one connection with one
 * frame each way per request, and turns the reply into a status code and a reply text. A launch is
 * built as an action, sent to the current helper and, where the caller allows it, to the older
 * one, and the reply is marked with which of the two routes was taken. Getting authorization
 * starts a helper if none answers, and blessing then polls until one does, so both come before the
 * first request. One request lock covers every exchange.
 */
#include "workflow/helper_tool_communicator.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "foundation/file_utils.h"
#include "foundation/os_utils.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/text_format.h"
#include "foundation/xml_parser.h"
#include "platform/elevation.h"
#include "platform/local_socket.h"
#include "platform/own_process.h"

namespace {

constexpr char kTag[] = "HelperToolCommunicator";
constexpr char kRequestLockName[] = "MLMC.EM.HELPERTOOLINTF.LOCK.ID";
// The reply handed back when no frame arrived, so callers can parse the response and look up its
// result in the same way as a real answer.
constexpr char kFailReply[] = "<output><result>Fail</result></output>";
constexpr char kSuccessResult[] = "Success";
// Between a failed request to the current helper and the try with the older one.
constexpr std::chrono::milliseconds kFallbackPause{100};

// Both texts carry a zero-width space before the last placeholder.
constexpr char kActionRequestMessage[] =
    "Inside launchProcessViaHelperTool | Action request passed to LMHelperTool: \u200b%s";
constexpr char kActionResponseMessage[] =
    "Inside launchProcessViaHelperTool | Status:%d & Response XML recevied from LMHelperTool: \u200b%s";

enum Level { kTrace = 10, kInfo = 30, kError = 50 };

const quil::TaggedLog Log{kTag};

// One path pair element ("file" or "folder") with its source and destination.
bool AddPathPair(QUILUtils::XMLParser& document, void* parent, const char* element,
                 const std::pair<std::string, std::string>& pair) {
  // The first call fills node, which the next two use as their parent; the chain stops at the
  // first failure, so nothing is added below a node that was not made.
  void* node = nullptr;
  return document.addChildToNode(element, "", parent, node) && document.addChildToNode("source", pair.first, node) &&
         document.addChildToNode("destination", pair.second, node);
}

// The time-out a request waits for its reply: none when the action waits for its process, else the reply limit.
std::optional<std::chrono::milliseconds> ReplyTimeout(const std::string& actionXml, const WorkflowTimings& timings) {
  QUILUtils::XMLParser action;
  std::string waitForFinish;
  // Case does not matter: "True" lifts the limit as "true" does. A text that does not parse, a
  // missing element or another value keeps the limit.
  if (action.initWithXMLString(actionXml) &&
      action.stringValueForXQuery("/action/actionArgs/waitForFinish", waitForFinish) &&
      StringUtils::ToLower(waitForFinish) == "true") {
    Log(kInfo, "sendMessageToHelperToolInternal: waitforfinish is true");
    return std::nullopt;
  }
  return timings.helperToolReplyTimeout;
}

// The kError text is read from errno, so call this right after the failed frame, before another
// call can overwrite it.
std::string FrameFailure(platform::FrameStatus status) {
  switch (status) {
    case platform::FrameStatus::kClosed: return "the helper tool closed the connection";
    case platform::FrameStatus::kBadSize: return "the helper tool sent a frame of a size out of bounds";
    case platform::FrameStatus::kTimedOut: return "timed out";
    case platform::FrameStatus::kError: return std::strerror(errno);
    case platform::FrameStatus::kOk: break;
  }
  return "";
}

}  // namespace

std::string BuildCreateProcessAction(const std::string& path, const std::vector<std::string>& args, bool waitForFinish,
                                     const HelperPathPairs& files, const HelperPathPairs& folders) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  void* actionArgs = nullptr;
  void* cmdArgs = nullptr;
  // built carries the first failure along: once it is false, each later step is skipped. With the
  // one argument "-a" and no pairs, actionArgs ends up holding cmdArgs with a single cmdArg, then
  // processPath and waitForFinish.
  bool built = document.initWithXMLString("<action/>") && document.getRootNode(root) &&
               document.addChildToNode("actionType", "createProcess", root) &&
               document.addChildToNode("actionArgs", "", root, actionArgs) &&
               document.addChildToNode("cmdArgs", "", actionArgs, cmdArgs);
  for (const std::string& arg : args) built = built && document.addChildToNode("cmdArg", arg, cmdArgs);
  built = built && document.addChildToNode("processPath", path, actionArgs) &&
          document.addChildToNode("waitForFinish", waitForFinish ? "true" : "false", actionArgs);
  // The dependencies element appears only when there is at least one pair; files come before
  // folders, each in the caller's order.
  if (built && (!files.empty() || !folders.empty())) {
    void* dependencies = nullptr;
    built = document.addChildToNode("dependencies", "", actionArgs, dependencies);
    for (const auto& file : files) built = built && AddPathPair(document, dependencies, "file", file);
    for (const auto& folder : folders) built = built && AddPathPair(document, dependencies, "folder", folder);
  }
  std::string xml;
  // An empty text means that some step failed; a partly built action is never returned.
  if (!built || !document.getXMLString(xml)) return {};
  return xml;
}

HelperToolCommunicator* HelperToolCommunicator::getInstance() {
  // Made on the first call and shared by all callers; the language guarantees that threads racing
  // to that call still get one instance.
  static HelperToolCommunicator instance;
  return &instance;
}

HelperToolCommunicator::HelperToolCommunicator(const WorkflowTimings& timings)
    : timings_(timings), requestLock_(kRequestLockName), helperProgram_(kHelperToolServiceName) {}

int HelperToolCommunicator::launchProcessViaHelperTool(const std::string& path, const std::vector<std::string>& args,
                                                       bool waitForFinish, std::string& response,
                                                       const HelperPathPairs& files, const HelperPathPairs& folders) {
  Log(kInfo, "Method Entry: launchProcessViaHelperTool path = %s", path.c_str());
  const std::string action = BuildCreateProcessAction(path, args, waitForFinish, files, folders);
  Log(kInfo, kActionRequestMessage, action.c_str());
  // The older helper is not tried for launches, so a reply that parses comes back with
  // usedFallback set to "false".
  const int status = sendMessageToHelperTool(action, response, false);
  Log(kInfo, kActionResponseMessage, status, response.c_str());
  return status;
}

int HelperToolCommunicator::sendMessageToHelperTool(const std::string& actionXml, std::string& response,
                                                    bool allowFallback) {
  int status = sendMessageToHelperToolInternal(kHelperToolServiceName, actionXml, response);
  bool usedFallback = false;
  // Any status but success leads here, a time-out or a reply of Fail included, so with
  // allowFallback the same action can reach both helpers. The status and response of the second
  // try replace those of the first.
  if (status != kHelperRequestSucceeded && allowFallback) {
    response.clear();
    std::this_thread::sleep_for(kFallbackPause);
    Log(kTrace, "Method Entry: sendMessageToHelperTool. Trying with OLD helper");
    status = sendMessageToHelperToolInternal(kOldHelperToolServiceName, actionXml, response);
    usedFallback = true;
  }
  QUILUtils::XMLParser reply;
  void* root = nullptr;
  std::string rewritten;
  // Marking the reply is best effort: if it does not parse or cannot be written out again, the
  // response stays as received and the status is unaffected. "true" says that the older helper was
  // asked, not that it succeeded.
  if (reply.initWithXMLString(response) && reply.getRootNode(root) &&
      reply.addChildToNode("usedFallback", usedFallback ? "true" : "false", root) && reply.getXMLString(rewritten)) {
    response = rewritten;
    Log(kTrace, "Inside sendMessageToHelperTool. Response XML: %s", response.c_str());
  }
  return status;
}

int HelperToolCommunicator::sendMessageToHelperToolInternal(const std::string& serviceName,
                                                            const std::string& actionXml, std::string& response) {
  Log(kInfo, "Method Entry: sendMessageToHelperToolInternal inactionXML = %s with helper %s", actionXml.c_str(),
      serviceName.c_str());
  // Held for the whole exchange, the wait for the reply included. An action that waits for its
  // process therefore holds up every other request and version query on this object until the
  // reply arrives or the connection fails.
  QUILUtils::AutoAcquireCriticalSection hold(requestLock_);
  // Status and reply start out as failure and change only as the exchange gets further, so a path
  // that sets neither still reports a failed request.
  int status = kHelperRequestFailed;
  std::string reply = kFailReply;
  platform::UniqueFd connection = platform::ConnectToRootSocket(platform::HelperSocketFolder(), serviceName);
  if (!connection.valid()) {
    Log(kError, "sendMessageToHelperToolInternal failed!");
    response = reply;
    return kHelperRequestNoConnection;
  }
  const std::optional<std::chrono::milliseconds> timeout = ReplyTimeout(actionXml, timings_);
  // Sending is limited even when the reply is not: the time-out chosen above applies to the read
  // alone.
  platform::FrameStatus frame = platform::WriteFrame(connection.get(), actionXml, timings_.helperToolReplyTimeout);
  std::string received;
  // The read happens only after a complete write; a failure of either step ends up in frame and is
  // sorted by the same branches below.
  if (frame == platform::FrameStatus::kOk) frame = platform::ReadFrame(connection.get(), received, timeout);
  if (frame == platform::FrameStatus::kTimedOut) {
    Log(kError, "sendMessageToHelperToolInternal: Wait Timed Out");
    status = kHelperRequestTimedOut;
  } else if (frame != platform::FrameStatus::kOk) {
    Log(kError, "sendMessageToHelperToolInternal ERROR %s:%d", FrameFailure(frame).c_str(), static_cast<int>(frame));
    status = kHelperRequestConnectionError;
  } else {
    // Taken over before it is examined, so the caller sees the helper's own text even when it is
    // not XML or reports a failure. In both cases the status stays kHelperRequestFailed; only a
    // result of exactly "Success", in that case, changes it.
    reply = received;
    Log(kTrace, "sendMessageToHelperToolInternal: Response %s!!", reply.c_str());
    QUILUtils::XMLParser document;
    std::string result;
    if (!document.initWithXMLString(reply)) {
      Log(kError, "sendMessageToHelperToolInternal initWithXMLString failed for string %s", reply.c_str());
    } else if (document.stringValueForXQuery("/output/result", result) && result == kSuccessResult) {
      Log(kTrace, "sendMessageToHelperToolInternal: Success!!");
      status = kHelperRequestSucceeded;
    }
  }
  response = reply;
  return status;
}

long HelperToolCommunicator::getAuthorizationRef(HelperToolAuthorization& authorization) {
  Log(kInfo, "Inside getAuthorizationRef");
  const std::string program = helperProgram_.path();
  long status = platform::kElevationFailed;
  std::string version;
  std::string failure;
  std::string cause;
  // Asked first, so a helper that already answers counts as granted without a new elevation, even
  // if the program is not found in the bundle. The failure text is dropped here, since no answer
  // just means that one has to be started.
  if (requestHelperVersion(version, failure)) {
    Log(kInfo, "Inside getAuthorizationRef. A helper tool already serves this process: %s", version.c_str());
    status = platform::kElevationGranted;
  } else if (program.empty()) {
    Log(kError, "Inside getAuthorizationRef. The helper tool is not in the bundle");
    cause = "the helper tool is not in the bundle";
  } else {
    // The helper is started with this process's id. Status and cause are taken from the outcome as
    // they are, and granted is derived from the status below.
    const platform::ElevationOutcome outcome = platform::GetElevation().StartPrivilegedHelper(program, platform::ProcessId());
    status = outcome.status;
    cause = outcome.cause;
  }
  authorization.granted = status == platform::kElevationGranted;
  authorization.status = status;
  authorization.cause = cause;
  Log(kInfo, "Inside getAuthorizationRef. Return Status: %ld", status);
  return status;
}

bool HelperToolCommunicator::requestHelperVersion(std::string& version, std::string& failure) {
  // The same lock as for actions, taken per query, so other requests can get in between two tries
  // of blessHelper.
  QUILUtils::AutoAcquireCriticalSection hold(requestLock_);
  platform::UniqueFd connection = platform::ConnectToRootSocket(platform::HelperSocketFolder(), kHelperToolServiceName);
  if (!connection.valid()) {
    failure = std::string("no connection to the helper tool: ") + std::strerror(errno);
    return false;
  }
  platform::FrameStatus frame =
      platform::WriteFrame(connection.get(), kHelperVersionRequest, timings_.helperToolReplyTimeout);
  if (frame == platform::FrameStatus::kOk) {
    // Any complete frame counts as an answer: the text is handed back as it came, without parsing
    // or comparing it.
    frame = platform::ReadFrame(connection.get(), version, timings_.helperToolReplyTimeout);
  }
  if (frame != platform::FrameStatus::kOk) {
    failure = "the helper tool did not answer: " + FrameFailure(frame);
    return false;
  }
  return true;
}

bool HelperToolCommunicator::blessHelper(const HelperToolAuthorization&) {
  Log(kInfo, "Inside blessHelper");
  if (!isXPCSupported()) return false;
  std::string failure;
  // Pauses fall between tries, not after the last: with 3 tries there are at most 2 pauses. The
  // first answer ends the loop, and failure keeps the reason of the latest failed try for the log.
  for (int attempt = 0; attempt < timings_.helperToolBlessTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(timings_.helperToolBlessRetryInterval);
    std::string version;
    if (requestHelperVersion(version, failure)) {
      Log(kInfo, "Inside blessHelper | SMJobBlessHelper blessed successfully");
      return true;
    }
  }
  Log(kError, "Inside blessHelper | Error in blessing SMJobBlessHelper");
  if (!failure.empty()) Log(kError, "Inside blessHelper | Error: %s", failure.c_str());
  return false;
}

int HelperToolCommunicator::reBlessHelperToolUsingBRIX() {
  Log(kInfo, "Inside reBlessHelperToolUsingBRIX");
  if (!isXPCSupported()) return kHelperRequestFailed;
  std::string path;
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_LUMERA_UTILITY, path) ||
      !QUILUtils::FileUtils::AppendPath(path, "Utils") ||
      !QUILUtils::FileUtils::AppendPath(path, "Lumera Installer.app") ||
      !QUILUtils::FileUtils::AppendPath(path, "/Contents/MacOS/Install")) {
    // A path that cannot be put together counts as nothing to do, like a missing installer below,
    // so neither is reported to the caller as a failure.
    return kHelperRequestSucceeded;
  }
  // Before the desktop application brought its installer (a first install) there is nothing to re-bless with.
  if (!QUILUtils::FileUtils::PathExists(path)) {
    Log(kInfo, "Inside reBlessHelperToolUsingBRIX. No installed installer at %s: nothing to do", path.c_str());
    return kHelperRequestSucceeded;
  }
  Log(kTrace, "Inside reBlessHelperToolUsingBRIX. Launching executable from path: %s", path.c_str());
  std::string reply;
  // Not waiting for the installer keeps the reply limit in force. Success thus tells that the
  // helper accepted the launch, not how the installer's run ended.
  const int status = launchProcessViaHelperTool(path, {kBlessHelperArgument}, false, reply, {}, {});
  Log(kInfo, "Inside reBlessHelperToolUsingBRIX. Response XML: %s", reply.c_str());
  return status;
}

// Both blessing methods ask this first and give up when it is false; sending actions and getting
// authorization do not depend on it.
bool HelperToolCommunicator::isXPCSupported() {
  Log(kInfo, "Inside isXPCSupported");
  // The helper's transport checks its client by process descriptor: the kernel the installer needs, whatever the
  // distribution calls its release.
  const bool supported = QUILUtils::OSUtils::IsRequiredKernelRunning();
  Log(kInfo, supported ? "Inside isXPCSupported. XPC is supported on current OS."
                       : "Inside isXPCSupported. XPC is not supported on current OS.");
  return supported;
}
