/*
 * Obtains the administrator's authorisation and gets an elevated copy of the running executable
 * started, first through the helper tool and, if that fails, through the elevation tool.
 * launchElevatedChild returns the outcome in an ElevatedChildStart: started, started but still
 * awaiting an answer, or failed with a status and cause. In the awaiting case the caller must
 * watch for the copy's connection and then pass the result to fallbackAnswered, which settles the
 * start. authorizeAndBless covers the authorisation and helper set-up alone, without starting a
 * copy.
 */
#include "workflow/message_gateway_mac.h"

#include "foundation/file_utils.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "platform/elevation.h"
#include "platform/own_process.h"
#include "platform/process_launcher.h"
#include "platform/program_identity.h"
#include "platform/running_executable.h"
#include "workflow/helper_tool_communicator.h"
#include "workflow/workflow_context.h"

namespace {

constexpr char kTag[] = "MessageGatewayMac";
constexpr char kTestOption[] = "test";

// The authorisation, with its two failure messages; false when it was not granted.
bool Authorize(const ElevatedChildGateway& gateway, HelperToolAuthorization& authorization) {
  const quil::TaggedLog log{kTag, gateway.context.applicationContext().getLogger()};
  const long status = gateway.helperTool.getAuthorizationRef(authorization);
  if (status != platform::kElevationGranted) {
    // Logged for a cancel as well, so each failure leaves two lines: the cause here, then the line
    // for its kind below.
    log(quil::QUIL_LOG_ERROR, "The administrator's authorisation was not obtained: %s", authorization.cause.c_str());
  }
  if (status == platform::kElevationCancelled) {
    log(quil::QUIL_LOG_ERROR, "Authorization cancelled by user");
    return false;
  }
  if (status != platform::kElevationGranted) {
    log(quil::QUIL_LOG_ERROR, "Unable to create authorization (%d)", static_cast<int>(status));
    return false;
  }
  return true;
}

// Whether the helper's reply says the copy was started.
bool ReplySaysStarted(const ElevatedChildGateway& gateway, const std::string& reply) {
  const quil::TaggedLog log{kTag, gateway.context.applicationContext().getLogger()};
  QUILUtils::XMLParser document;
  std::string result;
  // A reply that cannot be parsed and one without a result element are treated alike, as not
  // started.
  if (!document.initWithXMLString(reply) || !document.stringValueForXQuery("/output/result", result)) {
    log(quil::QUIL_LOG_ERROR, "Failed to initialize the XML returned by LMHelperTool.");
    return false;
  }
  const std::string lowered = StringUtils::ToLower(result);
  std::string code;
  // The result is compared without regard to case and counts only together with its code:
  // "Success" with a retCode of 0 gives true, while "Success" without a retCode falls through to
  // the invalid reply. The code's value is logged, not judged.
  if (lowered == "success" && document.stringValueForXQuery("/output/retCode", code)) {
    log(quil::QUIL_LOG_INFO, "Launch process was successful with retCode %s", code.c_str());
    return true;
  }
  if (lowered == "fail" && document.stringValueForXQuery("/output/errCode", code)) {
    log(quil::QUIL_LOG_ERROR, "Launch process failed with errCode %s", code.c_str());
    return false;
  }
  log(quil::QUIL_LOG_ERROR, "Invalid XML returned from LMHelperTool.");
  return false;
}

}  // namespace

// Both ways of starting the copy use this list. It carries the gateway's pipe name so that the two
// processes open the same pipes; the test option is added only when this process was given one.
std::vector<std::string> MessageGatewayMac::elevatedChildArguments(const ElevatedChildGateway& gateway) {
  ApplicationContextInterface& application = gateway.context.applicationContext();
  std::vector<std::string> arguments = {kPipeNameArgument + gateway.pipeName,
                                        kLocaleArgument + application.getLocale()};
  std::string test;
  if (application.getOptionValue(kTestOption, test)) arguments.push_back(kTestArgument + test);
  return arguments;
}

ElevatedChildStart MessageGatewayMac::launchElevatedChild(const ElevatedChildGateway& gateway) {
  const quil::TaggedLog log{kTag, gateway.context.applicationContext().getLogger()};
  ElevatedChildStart start;
  platform::ActivateProcessWindow(platform::ProcessId());
  HelperToolAuthorization authorization;
  // A refused authorisation ends the start here, without going on to the elevation tool. The
  // status and cause are handed on because startElevatedCopy chooses its message by them.
  if (!Authorize(gateway, authorization)) {
    start.failure = {static_cast<int>(authorization.status), authorization.cause};
    return start;
  }
  const std::string executable = platform::RunningExecutablePath();
  const std::vector<std::string> arguments = elevatedChildArguments(gateway);

  bool started = false;
  HelperToolCommunicator& helperTool = gateway.helperTool;
  // Not final: started stays false and the elevation tool is tried below.
  if (!helperTool.blessHelper(authorization)) {
    log(quil::QUIL_LOG_ERROR, "Failed to bless helper tool.");
  } else {
    HelperPathPairs files;
    std::string library;
    // The conditions build the path step by step in library: application folder, then the
    // resources folder, then the library's name. If a step fails, files stays empty and the helper
    // is still asked to start the copy.
    if (gateway.context.installMode() == InstallMode::kEsd &&
        QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_APPLICATION_FOLDER, library) &&
        QUILUtils::FileUtils::AppendPath(library, kEsdResourcesFolder) &&
        QUILUtils::FileUtils::AppendPath(library, kHarnLibraryName)) {
      files.emplace_back(library, kEsdResourcesFolder);
      log(quil::QUIL_LOG_INFO, "ESD mode: passing HARN path to copy to resources %s", library.c_str());
    }
    std::string reply;
    // A successful status only says that the request was carried through; whether the copy runs is
    // read from the reply.
    const int status = helperTool.launchProcessViaHelperTool(executable, arguments, false, reply, files, {});
    if (status != kHelperRequestSucceeded) {
      log(quil::QUIL_LOG_ERROR, "Failure returned by launchElevatedProcessViaHelperTool. Status: %d", status);
    } else {
      started = ReplySaysStarted(gateway, reply);
    }
  }
  if (started) {
    // awaitsAnswer is not set on this path, so startElevatedCopy takes the authorisation as given
    // and starts its reader afterwards.
    start.started = true;
    return start;
  }

  // The same arguments, without the helper's files; the elevation tool asks again, and its start is not its answer.
  log(quil::QUIL_LOG_INFO, "In elevateAndLaunchProcessFallback now");
  // Kept in start because the caller still needs it: awaitConnection watches its process, and
  // fallbackAnswered asks it how the run ended.
  start.toolRun = platform::GetElevation().RunWithPrivileges(executable, arguments);
  if (start.toolRun.status != platform::kElevationGranted) {
    // ended may be empty, and calling it then would throw; in that case the run's own status is
    // used with a fixed cause.
    start.failure = start.toolRun.ended ? start.toolRun.ended()
                                        : platform::ElevationOutcome{start.toolRun.status, "not started"};
    log(quil::QUIL_LOG_ERROR, "AuthorizationExecuteWithPrivileges failed with status: %d", start.failure.status);
    log(quil::QUIL_LOG_ERROR, "The elevation tool did not start the copy: %s", start.failure.cause.c_str());
    return start;
  }
  start.started = true;
  // Tells the caller that the start is provisional: it has to have its reader running and call
  // fallbackAnswered before treating the elevation as granted.
  start.awaitsAnswer = true;
  return start;
}

bool MessageGatewayMac::fallbackAnswered(const ElevatedChildGateway& gateway, bool connected,
                                         ElevatedChildStart& start) {
  const quil::TaggedLog log{kTag, gateway.context.applicationContext().getLogger()};
  if (connected) {
    log(quil::QUIL_LOG_INFO, "AuthorizationExecuteWithPrivileges succeeded.");
    return true;
  }
  // The tool's run ended before the copy connected (or the copy never came): its end says why.
  if (start.toolRun.process.valid() && platform::ProcessEnded(start.toolRun.process.get()) && start.toolRun.ended) {
    start.failure = start.toolRun.ended();
  } else {
    start.failure = {platform::kElevationFailed, "the elevated copy did not connect in time"};
  }
  log(quil::QUIL_LOG_ERROR, "AuthorizationExecuteWithPrivileges failed with status: %d", start.failure.status);
  log(quil::QUIL_LOG_ERROR, "The elevation tool did not start the copy: %s", start.failure.cause.c_str());
  return false;
}

// Called for an installer that already runs as root and is no child; false means that the
// authorisation or the helper set-up failed, with the reason already logged.
bool MessageGatewayMac::authorizeAndBless(const ElevatedChildGateway& gateway) {
  const quil::TaggedLog log{kTag, gateway.context.applicationContext().getLogger()};
  HelperToolAuthorization authorization;
  if (!Authorize(gateway, authorization)) return false;
  if (gateway.helperTool.blessHelper(authorization)) return true;
  log(quil::QUIL_LOG_ERROR, "Failed to bless helper tool.");
  return false;
}
