/*
 * Turns one action XML into a process started as root and an XML reply. Handle reads the XML, lets
 * AllowedStartFor judge the request, has BundleCopy make the copy, launches from that copy, and
 * then either waits or files the process in running_. Each step runs only when the one before it
 * succeeded; a failed one ends the call with a Fail reply. Entries leave running_ through
 * ReapEnded, once their handle shows the end, or through WaitForAll, which the destructor also
 * calls.
 */
#include "tools/lumera-helper/helper_actions.h"

#include <optional>
#include <utility>
#include <vector>

#include "foundation/crypt_utils.h"
#include "foundation/log_route.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"
#include "platform/elevation.h"
#include "platform/process_launcher.h"
#include "platform/program_identity.h"
#include "platform/user_database.h"
#include "tools/lumera-helper/helper_requests.h"

namespace lumera_helper {
namespace {

constexpr char kTag[] = "LMHelperTool";
constexpr char kCreateProcess[] = "createProcess";
// Where the elevated copy finds the installer's media: the folder that held the client's bundle.
constexpr char kSourcePathArgument[] = "--sourcePath=";

// The result goes in first, then the code under the element name the caller picks. If the document
// cannot be built, the answer is a fixed Fail text without an errCode, so a reader of replies has
// to cope with that element missing.
std::string Reply(const char* result, const char* codeElement, const std::string& code) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  std::string xml;
  if (!document.initWithXMLString("<output/>") || !document.getRootNode(root) ||
      !document.addChildToNode("result", result, root) || !document.addChildToNode(codeElement, code, root) ||
      !document.getXMLString(xml)) {
    return "<output><result>Fail</result></output>";
  }
  return xml;
}

std::vector<std::string> Values(QUILUtils::XMLParser& document, const std::string& query) {
  std::vector<std::string> values;
  int count = 0;
  document.stringValueListForXQuery(query, values, &count);
  return values;
}

// The dependencies of one kind ("file" or "folder") as source and destination pairs.
PathPairs Dependencies(QUILUtils::XMLParser& document, const char* kind) {
  const std::string base = std::string("/action/actionArgs/dependencies/") + kind;
  const std::vector<std::string> sources = Values(document, base + "/source");
  const std::vector<std::string> destinations = Values(document, base + "/destination");
  PathPairs pairs;
  // Runs to the longer list and pads the other with empty strings. One source without a
  // destination becomes (source, ""), which AllowedStartFor refuses, so a stray value is not
  // dropped unseen.
  for (size_t i = 0; i < sources.size() || i < destinations.size(); ++i) {
    pairs.emplace_back(i < sources.size() ? sources[i] : "", i < destinations.size() ? destinations[i] : "");
  }
  return pairs;
}

// The peer's rights for reading its bundle: nothing to switch for root.
std::optional<platform::ConsoleUser> Reader(const RequestClient& client) {
  if (client.reader == 0) return std::nullopt;
  if (std::optional<platform::ConsoleUser> user = platform::LookUpUserById(client.reader)) return user;
  // A peer without an entry in the user database still reads with no more than its own ids.
  return platform::ConsoleUser{"", client.reader, client.readerGroup, ""};
}

}  // namespace

// The name chain taken from the signature is what the maker check works on, so the order is fixed.
// `reason` is written only on failure.
bool SignedByMaker(const std::string& path, std::string& reason) {
  std::string chain;
  if (QUILUtils::CryptUtils::GetFileDSCANameChain(path, chain) != 0) {
    reason = "no valid signature";
    return false;
  }
  if (!QUILUtils::CryptUtils::VerifyMorvaChainCertificate(chain)) {
    reason = "not signed by the maker";
    return false;
  }
  return true;
}

std::string SuccessReply(long long retCode) { return Reply("Success", "retCode", std::to_string(retCode)); }

std::string FailReply(int errCode) { return Reply("Fail", "errCode", std::to_string(errCode)); }

ActionHandler::ActionHandler(CopyLimits limits) : limits_(limits) {}

ActionHandler::~ActionHandler() { WaitForAll(); }

std::string ActionHandler::Handle(const std::string& actionXml, const RequestClient& client) {
  QUILUtils::XMLParser action;
  std::string type;
  std::string path;
  if (!action.initWithXMLString(actionXml) || !action.stringValueForXQuery("/action/actionType", type)) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "The action is not readable");
    return FailReply(kActionNotReadable);
  }
  if (type != kCreateProcess) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "Unknown action '%s'", type.c_str());
    return FailReply(kUnknownAction);
  }
  if (!action.stringValueForXQuery("/action/actionArgs/processPath", path) || path.empty()) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "createProcess without a process path");
    return FailReply(kActionNotReadable);
  }
  // Order matters here: AllowedStartFor checks the arguments by position.
  const std::vector<std::string> arguments = Values(action, "/action/actionArgs/cmdArgs/cmdArg");
  std::string waitText;
  action.stringValueForXQuery("/action/actionArgs/waitForFinish", waitText);
  std::string reason;
  const std::optional<AllowedStart> start =
      AllowedStartFor(path, arguments, Dependencies(action, "file"), Dependencies(action, "folder"),
                      StringUtils::ToLower(waitText) == "true", reason);
  if (!start) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "Refused to start '%s': %s", path.c_str(),
                          reason.c_str());
    return FailReply(kRequestRefused);
  }

  BundleCopy::Failure failure = BundleCopy::Failure::kNotCopied;
  std::unique_ptr<BundleCopy> copy = BundleCopy::Make(*start, Reader(client), limits_, failure, reason);
  if (!copy) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "Not starting '%s': %s", path.c_str(), reason.c_str());
    // Only a bundle turned down for its signer answers kProgramNotSigned; whatever else kept Make
    // from a copy, the preset kNotCopied included, answers kProgramUnusable.
    return FailReply(failure == BundleCopy::Failure::kNotMakers ? kProgramNotSigned : kProgramUnusable);
  }

  platform::LaunchRequest request;
  // Path and descriptor both come from the copy, not from processPath, which names the client's
  // own file. The copy keeps owning the descriptor, so it has to live until Launch has returned.
  request.path = copy->program().path;
  request.arguments = start->arguments;
  // Added after the client's arguments were checked, so the value derives from the checked path
  // alone: /Volumes/Media/Setup.app/Contents/MacOS/Setup gives --sourcePath=/Volumes/Media. The
  // re-bless gets no extra argument.
  if (start->kind == StartKind::kElevatedCopy) request.arguments.push_back(kSourcePathArgument + start->bundleFolder);
  request.executableFd = copy->program().fd.get();
  request.inputFromNull = true;
  // An authorised id of 0 means there is no such user, so it is passed as nullopt and not as
  // root's id.
  request.environment =
      platform::PlainRootEnvironment(client.authorised != 0 ? std::optional<uid_t>(client.authorised) : std::nullopt);
  platform::ProcessLauncher& launcher = platform::GetProcessLauncher();
  const platform::LaunchOutcome outcome = launcher.Launch(request);
  if (!outcome.started) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "Starting the copy of '%s' failed: errno %d",
                          path.c_str(), outcome.error);
    return FailReply(kStartFailed);
  }
  QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_INFO, kTag, "Started the copy of '%s' in %s as process %d",
                        path.c_str(), copy->folder().c_str(), static_cast<int>(outcome.pid));
  // The copy now belongs to the entry and stays in place until the entry releases it.
  Running running{outcome.pid, platform::OpenProcessHandle(outcome.pid), std::move(copy)};
  if (!start->wait) {
    // The program outlives this call: the reply carries its pid, and its exit status later shows
    // up only in the log.
    running_.push_back(std::move(running));
    return SuccessReply(outcome.pid);
  }
  int status = 0;
  // This entry is never put in running_, so ReapEnded and WaitForAll cannot wait for the same pid
  // a second time. The copy is released whether or not the wait worked.
  const bool waited = launcher.WaitForExit(outcome.pid, &status);
  running.copy.reset();
  if (!waited) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_WARN, kTag, "Waiting for process %d failed",
                          static_cast<int>(outcome.pid));
    return FailReply(kWaitFailed);
  }
  QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_INFO, kTag, "Process %d ended with %d", static_cast<int>(outcome.pid),
                        status);
  return SuccessReply(status);
}

std::vector<int> ActionHandler::RunningHandles() const {
  std::vector<int> handles;
  for (const Running& running : running_) {
    // A program whose handle could not be opened has nothing to poll and is left out; ReapEnded
    // recognises it by the invalid handle.
    if (running.handle.valid()) handles.push_back(running.handle.get());
  }
  return handles;
}

// The copy is released even when the wait fails; only the log line depends on the result. The
// caller has to drop the entry afterwards, as both callers do, or its pid would be waited for
// again.
void ActionHandler::Reap(Running& running) {
  int status = 0;
  if (platform::GetProcessLauncher().WaitForExit(running.pid, &status)) {
    QUILUtils::LogMessage(nullptr, quil::QUIL_LOG_INFO, kTag, "Process %d ended with %d; its copy is removed",
                          static_cast<int>(running.pid), status);
  }
  running.copy.reset();
}

// Entries that still run are moved to a fresh vector, because erasing from running_ inside the
// loop would upset the iteration. An entry without a valid handle cannot be asked whether it has
// ended, so it goes straight to Reap, which waits for it.
void ActionHandler::ReapEnded() {
  std::vector<Running> still;
  for (Running& running : running_) {
    if (running.handle.valid() && !platform::ProcessEnded(running.handle.get())) {
      still.push_back(std::move(running));
    } else {
      Reap(running);
    }
  }
  running_ = std::move(still);
}

// Waits in the order the programs were started. With an empty list it does nothing, so the
// destructor's call adds nothing after an explicit one.
void ActionHandler::WaitForAll() {
  for (Running& running : running_) Reap(running);
  running_.clear();
}

}  // namespace lumera_helper
