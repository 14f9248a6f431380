/*
 * Starts a second copy of the running installer as root and tells the caller only whether that
 * worked. Both entry points obtain the authorisation first and then bless the helper with it. A
 * launch goes on to send the executable and its arguments through the helper and reads the XML
 * reply; when a step after the authorisation fails, the same command goes to the elevation tool
 * instead. Nothing is kept between calls, as the gateway passed in carries the context, the helper
 * client and the pipe name.
 */
#include "workflow/elevated_child_launch.h"

#include <unistd.h>

#include "app/app_log.h"
#include "foundation/file_utils.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"
#include "platform/elevation.h"
#include "platform/process_launcher.h"
#include "platform/running_executable.h"
#include "workflow/workflow_context.h"
#include "workflow/privileged_helper_client.h"

namespace {

constexpr char kTag[] = "MessageGatewayMac";
constexpr char kPipeNameArgument[] = "--pipename=";
constexpr char kLocaleArgument[] = "--locale=";
constexpr char kTestArgument[] = "--test=";
constexpr char kTestOption[] = "test";
// The product installer library the ESD installer carries beside itself, and where the elevated copy wants it.
constexpr char kEsdResourcesFolder[] = "resources";
constexpr char kHarnLibraryName[] = "MorvaHARN.so";

#define GATEWAY_LOG(gateway, level, ...) \
  appLog((gateway).context.applicationContext().getLogger(), level, kTag, nullptr, __VA_ARGS__)

// The authorisation, with its two failure messages; false when it was not granted.
bool Authorize(const ElevatedChildGateway& gateway, HelperToolAuthorization& authorization) {
  const long status = gateway.helperTool.getAuthorizationRef(authorization);
  // A cancelled prompt is told apart from other failures only in the log; the caller gets false
  // for both.
  if (status == platform::kElevationCancelled) {
    GATEWAY_LOG(gateway, quil::QUIL_LOG_ERROR, "Authorization cancelled by user");
    return false;
  }
  if (status != platform::kElevationGranted) {
    GATEWAY_LOG(gateway, quil::QUIL_LOG_ERROR, "Unable to create authorization (%d)", static_cast<int>(status));
    return false;
  }
  return true;
}

// Whether the helper's reply says the copy was started.
bool ReplySaysStarted(const ElevatedChildGateway& gateway, const std::string& reply) {
  // The reply must hold a result of success, in upper or lower case, and a retCode beside it. The
  // value of retCode is only logged, so a retCode of 5 still counts as started.
  QUILUtils::XMLParser document;
  std::string result;
  if (!document.initWithXMLString(reply) || !document.stringValueForXQuery("/output/result", result)) {
    GATEWAY_LOG(gateway, quil::QUIL_LOG_ERROR, "Failed to initialize the XML returned by LMHelperTool.");
    return false;
  }
  const std::string lowered = StringUtils::ToLower(result);
  std::string code;
  if (lowered == "success" && document.stringValueForXQuery("/output/retCode", code)) {
    GATEWAY_LOG(gateway, quil::QUIL_LOG_INFO, "Launch process was successful with retCode %s", code.c_str());
    return true;
  }
  if (lowered == "fail" && document.stringValueForXQuery("/output/errCode", code)) {
    GATEWAY_LOG(gateway, quil::QUIL_LOG_ERROR, "Launch process failed with errCode %s", code.c_str());
    return false;
  }
  // Also reached by a known result whose code is absent, such as success without a retCode.
  GATEWAY_LOG(gateway, quil::QUIL_LOG_ERROR, "Invalid XML returned from LMHelperTool.");
  return false;
}

}  // namespace

// The helper and the fallback both use this list, so the copy gets the same command line either
// way. The pipe name and the locale are always in it.
std::vector<std::string> MessageGatewayMac::elevatedChildArguments(const ElevatedChildGateway& gateway) {
  ApplicationContextInterface& application = gateway.context.applicationContext();
  std::vector<std::string> arguments = {kPipeNameArgument + gateway.pipeName,
                                        kLocaleArgument + application.getLocale()};
  std::string test;
  if (application.getOptionValue(kTestOption, test)) arguments.push_back(kTestArgument + test);
  return arguments;
}

bool MessageGatewayMac::launchElevatedChild(const ElevatedChildGateway& gateway) {
  platform::ActivateProcessWindow(getpid());
  HelperToolAuthorization authorization;
  // A refusal ends here, before the fallback, so a user who cancelled is not prompted a second
  // time.
  if (!Authorize(gateway, authorization)) return false;
  const std::string executable = platform::RunningExecutablePath();
  const std::vector<std::string> arguments = elevatedChildArguments(gateway);

  // Stays false after an unblessed helper, a failed request or a reply that does not report a
  // start; each of these leads to the fallback below.
  bool started = false;
  HelperToolCommunicator& helperTool = gateway.helperTool;
  if (!helperTool.blessHelper(authorization)) {
    GATEWAY_LOG(gateway, quil::QUIL_LOG_ERROR, "Failed to bless helper tool.");
  } else {
    HelperPathPairs files;
    std::string library;
    // The calls build the path in place and stop at the first that fails; files then stays empty
    // and the launch goes on without the library. With an application folder of /A the pair is
    // /A/resources/MorvaHARN.so and resources.
    if (gateway.context.installMode() == InstallMode::kEsd &&
        QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_APPLICATION_FOLDER, library) &&
        QUILUtils::FileUtils::AppendPath(library, kEsdResourcesFolder) &&
        QUILUtils::FileUtils::AppendPath(library, kHarnLibraryName)) {
      files.emplace_back(library, kEsdResourcesFolder);
      GATEWAY_LOG(gateway, quil::QUIL_LOG_INFO, "ESD mode: passing HARN path to copy to resources %s",
                  library.c_str());
    }
    std::string reply;
    // The status tells only whether the request succeeded; whether the copy was started has to be
    // read from the reply.
    const int status = helperTool.launchProcessViaHelperTool(executable, arguments, false, reply, files, {});
    if (status != kHelperRequestSucceeded) {
      GATEWAY_LOG(gateway, quil::QUIL_LOG_ERROR, "Failure returned by launchElevatedProcessViaHelperTool. Status: %d",
                  status);
    } else {
      started = ReplySaysStarted(gateway, reply);
    }
  }
  if (started) return true;

  // The same arguments, without the helper's files; the elevation tool asks again.
  GATEWAY_LOG(gateway, quil::QUIL_LOG_INFO, "In elevateAndLaunchProcessFallback now");
  const int status = platform::GetElevation().RunWithPrivileges(executable, arguments);
  if (status == platform::kElevationGranted) {
    GATEWAY_LOG(gateway, quil::QUIL_LOG_INFO, "AuthorizationExecuteWithPrivileges succeeded.");
    return true;
  }
  GATEWAY_LOG(gateway, quil::QUIL_LOG_ERROR, "AuthorizationExecuteWithPrivileges failed with status: %d", status);
  return false;
}

// Launches nothing and has no fallback: a helper that cannot be blessed makes this fail, where
// launchElevatedChild would go on to the elevation tool.
bool MessageGatewayMac::authorizeAndBless(const ElevatedChildGateway& gateway) {
  HelperToolAuthorization authorization;
  if (!Authorize(gateway, authorization)) return false;
  if (gateway.helperTool.blessHelper(authorization)) return true;
  GATEWAY_LOG(gateway, quil::QUIL_LOG_ERROR, "Failed to bless helper tool.");
  return false;
}
