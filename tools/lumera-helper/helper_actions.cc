#include "tools/lumera-helper/helper_actions.h"

#include <optional>
#include <vector>

#include "foundation/crypt_utils.h"
#include "foundation/log_route.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"
#include "platform/elevation.h"
#include "platform/process_launcher.h"
#include "platform/program_identity.h"

namespace lumera_helper {
namespace {

constexpr char kTag[] = "LMHelperTool";
constexpr char kCreateProcess[] = "createProcess";

#define HELPER_LOG(level, ...) QUILUtils::LogMessage(nullptr, level, kTag, __VA_ARGS__)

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

void LogDependencies(QUILUtils::XMLParser& document, const char* kind) {
  const std::string base = std::string("/action/actionArgs/dependencies/") + kind;
  const std::vector<std::string> sources = Values(document, base + "/source");
  const std::vector<std::string> destinations = Values(document, base + "/destination");
  for (size_t i = 0; i < sources.size(); ++i) {
    HELPER_LOG(quil::QUIL_LOG_INFO, "Dependency %s '%s' -> '%s' is not copied: the program reads it where it lies",
               kind, sources[i].c_str(), i < destinations.size() ? destinations[i].c_str() : "");
  }
}

}  // namespace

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

std::string HandleAction(const std::string& actionXml, uid_t clientUid) {
  QUILUtils::XMLParser action;
  std::string type;
  std::string path;
  if (!action.initWithXMLString(actionXml) || !action.stringValueForXQuery("/action/actionType", type)) {
    HELPER_LOG(quil::QUIL_LOG_WARN, "The action is not readable");
    return FailReply(kActionNotReadable);
  }
  if (type != kCreateProcess) {
    HELPER_LOG(quil::QUIL_LOG_WARN, "Unknown action '%s'", type.c_str());
    return FailReply(kUnknownAction);
  }
  if (!action.stringValueForXQuery("/action/actionArgs/processPath", path) || path.empty()) {
    HELPER_LOG(quil::QUIL_LOG_WARN, "createProcess without a process path");
    return FailReply(kActionNotReadable);
  }
  const std::vector<std::string> arguments = Values(action, "/action/actionArgs/cmdArgs/cmdArg");
  std::string waitText;
  action.stringValueForXQuery("/action/actionArgs/waitForFinish", waitText);
  const bool wait = StringUtils::ToLower(waitText) == "true";
  LogDependencies(action, "file");
  LogDependencies(action, "folder");

  platform::ProgramFile program = platform::OpenProgramFile(path);
  if (!program.ok()) {
    HELPER_LOG(quil::QUIL_LOG_WARN, "Not starting '%s': %s", path.c_str(), program.reason.c_str());
    return FailReply(kProgramUnusable);
  }
  std::string reason;
  if (!SignedByMaker(path, reason)) {
    HELPER_LOG(quil::QUIL_LOG_WARN, "Not starting '%s': %s", path.c_str(), reason.c_str());
    return FailReply(kProgramNotSigned);
  }
  // What was checked must still be what the path names: the open descriptor is what runs.
  if (!platform::StillNamedBy(program.fd.get(), path)) {
    HELPER_LOG(quil::QUIL_LOG_WARN, "Not starting '%s': it changed while it was checked", path.c_str());
    return FailReply(kProgramUnusable);
  }

  platform::LaunchRequest request;
  request.path = path;
  request.arguments = arguments;
  request.executableFd = program.fd.get();
  request.inputFromNull = true;
  request.detached = !wait;
  request.environment =
      platform::PlainRootEnvironment(clientUid != 0 ? std::optional<uid_t>(clientUid) : std::nullopt);
  platform::ProcessLauncher& launcher = platform::GetProcessLauncher();
  const platform::LaunchOutcome outcome = launcher.Launch(request);
  if (!outcome.started) {
    HELPER_LOG(quil::QUIL_LOG_WARN, "Starting '%s' failed: errno %d", path.c_str(), outcome.error);
    return FailReply(kStartFailed);
  }
  HELPER_LOG(quil::QUIL_LOG_INFO, "Started '%s' as process %d", path.c_str(), static_cast<int>(outcome.pid));
  if (!wait) return SuccessReply(outcome.pid);
  int status = 0;
  if (!launcher.WaitForExit(outcome.pid, &status)) {
    HELPER_LOG(quil::QUIL_LOG_WARN, "Waiting for process %d failed", static_cast<int>(outcome.pid));
    return FailReply(kWaitFailed);
  }
  HELPER_LOG(quil::QUIL_LOG_INFO, "Process %d ended with %d", static_cast<int>(outcome.pid), status);
  return SuccessReply(status);
}

}  // namespace lumera_helper
