// The launches at the end of the workflow: the desktop application with its command line and the product
// information, the product launch event, the desktop application's autostart entry (its launch agent) and the
// desktop service's pre-launch for the applet host.
#include "workflow/desktop_launches.h"

#include <chrono>
#include <utility>

#include "analytics/analytics_utils.h"
#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/launch_config.h"
#include "app/product_info_xml.h"
#include "foundation/file_utils.h"
#include "foundation/process_utils.h"
#include "foundation/shared_constants.h"
#include "foundation/string_utils.h"
#include "platform/autostart_entry.h"
#include "workflow/workflow_view.h"

namespace {

using QUILUtils::FileUtils;

constexpr char kLaunchingDesktopApp[] = "Launching Morva Lumera";
constexpr char kDesktopAppFolder[] = "MLM";
constexpr char kDesktopAppExecutable[] = "Lumera.app/Contents/MacOS/Lumera";
constexpr char kQuietArgument[] = "--showwindow=false";
constexpr char kHelperBridgeArgument[] = "--helperBridgeName=";
constexpr char kReinitFailed[] = "Failed to reinit second Install Helper";
constexpr char kAppletIdArgument[] = "--appletID=AppsPanel_BL";
constexpr char kAppletVersionArgument[] = "--appletVersion=1.0";
constexpr char kInputXmlArgument[] = "--inputXmlPath=";
constexpr char kWorkflowIdArgument[] = "--brixWorkflowID=";
constexpr char kInstallerWorkflowIdArgument[] = "--brixInstallerWorkflowID=";
// One of these two goes on each desktop application command line, so the application is told
// either way.
constexpr char kServicePrelaunchedTrue[] = "--mdsPrelaunched=true";
constexpr char kServicePrelaunchedFalse[] = "--mdsPrelaunched=false";

constexpr char kHandOverNotStarted[] = "The hand-over started nothing: Morva Lumera could not be started from %s";
constexpr char kHandOverFailed[] = "Morva Lumera ended the hand-over with status %d";
constexpr char kHandOverEnded[] = "Morva Lumera ended the hand-over with success";
constexpr unsigned long kUnknownExitStatus = 255;

constexpr char kProductLaunchEvent[] = "brix-product-launch";

constexpr char kLaunchAgentName[] = "com.morva.MorvaLumera.desktop";
constexpr char kLaunchAgentMissing[] = "LaunchdPlist file is not present at %s";
constexpr char kLaunchAgentCommand[] = "Running launchctl Command: %s";
constexpr char kLaunchAgentUnusable[] = "Autostart entry at %s holds no command that may be run";

constexpr char kPrelaunchingService[] = "Pre launching Morva Desktop Service";
constexpr char kServiceFolder[] = "MDS";
constexpr char kServiceExecutable[] = "Morva Desktop Service.app/Contents/MacOS/Morva Desktop Service";
constexpr char kServiceLaunchFailed[] = "Launched Morva Desktop Service from path %s with errorcode %d and returncode %d";

}  // namespace

// The references are kept, not copied, so the timings too must outlive this object.
// productInstalled is stored as a callback and asked when a command line is built, so an install
// that completes after construction still counts.
DesktopLaunches::DesktopLaunches(WorkflowContext& context, InstallHelperInterface& installHelper,
                                 InstallerLocks& locks, const WorkflowTimings& timings,
                                 std::function<bool()> productInstalled)
    : context_(context),
      installHelper_(installHelper),
      locks_(locks),
      timings_(timings),
      productInstalled_(std::move(productInstalled)),
      log_(context) {}

// The desktop application and the desktop service both get these two arguments. An id held by the
// context wins; the analytics utilities are asked only for one that is empty there, and each id is
// decided on its own.
std::vector<std::string> DesktopLaunches::workflowIdArguments() const {
  using QUILUtils::AnalyticsUtils::GetWorkflowID;
  std::string workflowId = context_.text(WorkflowContext::Text::kWorkflowId);
  if (workflowId.empty()) workflowId = GetWorkflowID(QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_0, false);
  std::string installerWorkflowId = context_.text(WorkflowContext::Text::kInstallerWorkflowId);
  if (installerWorkflowId.empty()) {
    installerWorkflowId = GetWorkflowID(QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_RENEWABLE, false);
  }
  return {kWorkflowIdArgument + workflowId, kInstallerWorkflowIdArgument + installerWorkflowId};
}

// False means that nothing was started. Callers give errorCode and exitStatus a value beforehand,
// and that value is what remains when a launch has nothing to report.
bool DesktopLaunches::launchForUser(const std::string& path, const std::vector<std::string>& arguments, bool wait,
                                    bool bringToFront, unsigned long& errorCode, unsigned long& exitStatus) {
  quil::AbstractLogger* logger = context_.applicationContext().getLogger();
  if (context_.flag(WorkflowContext::Flag::kRoot)) {
    return QUILUtils::ProcessUtils::LaunchProcessDeElevated(path, arguments, errorCode, wait, exitStatus, bringToFront,
                                                            logger);
  }
  // An extra argument that only LaunchProcess takes; its value is not read afterwards.
  int unused = 0;
  return QUILUtils::ProcessUtils::LaunchProcess(path, arguments, errorCode, wait, exitStatus, bringToFront, unused,
                                                logger);
}

std::string DesktopLaunches::desktopAppPath() {
  std::string path;
  FileUtils::GetDirectoryPath(FileUtils::PATH_LUMERA_UTILITY, path);
  // The path has to end at the executable inside the application bundle, not at the bundle itself.
  FileUtils::AppendPath(path, kDesktopAppFolder);
  FileUtils::AppendPath(path, kDesktopAppExecutable);
  return path;
}

// Building the command line has side effects: it may send the install helper a new pipe name and
// write the product information file, so build it once for each launch. A non-empty productInfo
// afterwards names a file that the caller has to take back when the launch starts nothing.
std::vector<std::string> DesktopLaunches::desktopAppArguments(bool quietLaunch, bool withHelperBridge,
                                                              std::string& productInfo) {
  std::vector<std::string> arguments;
  if (quietLaunch) arguments.push_back(kQuietArgument);
  if (withHelperBridge) {
    // The same fresh name goes to the install helper and onto the command line, so that both ends
    // can meet on it; the helper is told before the application is started. A failed send is only
    // logged, and the argument is still passed.
    std::string pipeName;
    StringUtils::GUIDString(pipeName);
    if (!installHelper_.sendReinit(pipeName)) log_(quil::QUIL_LOG_ERROR, "%s", kReinitFailed);
    arguments.push_back(kHelperBridgeArgument + pipeName);
  }
  // Left out in one case only: a quiet launch while no product is installed. When quietLaunch is
  // false the callback is not asked at all.
  if (!quietLaunch || productInstalled_()) {
    arguments.push_back(kAppletIdArgument);
    arguments.push_back(kAppletVersionArgument);
  }
  // The product information in a fresh private folder of the console user's.
  productInfo.clear();
  if (writeHandOverProductInfo(context_.applicationContext().getLaunchConfig(), !quietLaunch, productInfo)) {
    arguments.push_back(kInputXmlArgument + productInfo);
  }
  for (const std::string& argument : workflowIdArguments()) arguments.push_back(argument);
  // True needs both the sibling product and an earlier successful pre-launch, so
  // preLaunchDesktopService has to run before this point to be reported. The flag is read here
  // without desktopServiceLock_, which is why it is atomic.
  arguments.push_back(context_.flag(WorkflowContext::Flag::kSiblingProduct) && desktopServicePrelaunched_
                          ? kServicePrelaunchedTrue
                          : kServicePrelaunchedFalse);
  return arguments;
}

bool DesktopLaunches::launchDesktopApp(bool quietLaunch, bool withHelperBridge) {
  log_(quil::QUIL_LOG_INFO, "%s", kLaunchingDesktopApp);
  const std::string path = desktopAppPath();
  std::string productInfo;
  const std::vector<std::string> arguments = desktopAppArguments(quietLaunch, withHelperBridge, productInfo);
  // Not waited for: the desktop application runs on after the installer ends. A launch that started nothing (as
  // root with nobody to start it for) leaves no product information behind.
  unsigned long errorCode = 0;
  // Required by the call but not read: nothing is waited for, so there is no exit status to learn.
  unsigned long exitStatus = 0;
  if (!launchForUser(path, arguments, false, !quietLaunch, errorCode, exitStatus) && !productInfo.empty()) {
    takeBackHandOverProductInfo(productInfo);
  }
  return true;
}

// Blocks until the desktop application ends. Look at started before exitStatus: when nothing was
// started, exitStatus still holds its default 0, which would read as success.
DesktopLaunches::HandOver DesktopLaunches::handOverToDesktopApp() {
  log_(quil::QUIL_LOG_INFO, "%s", kLaunchingDesktopApp);
  HandOver handOver;
  handOver.path = desktopAppPath();
  std::string productInfo;
  const std::vector<std::string> arguments = desktopAppArguments(false, false, productInfo);
  // A wait that could not learn the status leaves it as a failure.
  unsigned long exitStatus = kUnknownExitStatus;
  handOver.started = launchForUser(handOver.path, arguments, true, true, handOver.launchError, exitStatus);
  if (!handOver.started) {
    if (!productInfo.empty()) takeBackHandOverProductInfo(productInfo);
    log_(quil::QUIL_LOG_ERROR, kHandOverNotStarted, handOver.path.c_str());
    return handOver;
  }
  handOver.exitStatus = static_cast<int>(exitStatus);
  // When the wait learnt no status, the preset 255 is still there, so the failure branch logs
  // status 255.
  if (handOver.exitStatus != 0) {
    log_(quil::QUIL_LOG_ERROR, kHandOverFailed, handOver.exitStatus);
  } else {
    log_(quil::QUIL_LOG_INFO, "%s", kHandOverEnded);
  }
  return handOver;
}

// Hands the event to both back ends before waiting for either, so the second one can already send
// while the first is waited for. The result is true even when a wait runs out.
bool DesktopLaunches::sendProductLaunchEvent() {
  QELTWrapper::getInstance()->sendServiceEvent(kProductLaunchEvent);
  RavixWrapper* ravix = RavixWrapper::getInstance();
  ravix->sendEvent(kProductLaunchEvent, ravix->getInstallWorkflowName(), "launch", "app", "", {});
  // The launch events go out before the desktop application starts: the wait ends once both back ends have sent
  // them, at most productLaunchEventWait after they were queued.
  const auto deadline = std::chrono::steady_clock::now() + timings_.productLaunchEventWait;
  QELTWrapper::getInstance()->waitForSentEvents(timings_.productLaunchEventWait);
  // Gets only what the first wait left: with a limit of 5000 ms, for example, and 3200 ms spent on
  // the first back end, 1800 ms remain. Rounding up turns a rest of 0.4 ms into 1 ms instead of 0.
  // Once the deadline has passed, the value is zero or negative.
  ravix->waitForSentEvents(
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  return true;
}

// The caller learns nothing of the outcome: it goes to the debug log, and only a command that
// could be read is started.
void DesktopLaunches::loadLaunchAgent() {
  std::string path;
  FileUtils::GetDirectoryPath(FileUtils::PATH_LAUNCH_AGENTS, path);
  FileUtils::AppendPath(path, kLaunchAgentName);
  std::vector<std::string> command;
  switch (platform::ReadAutostartCommand(path, command)) {
    case platform::AutostartRead::kMissing:
      log_(quil::QUIL_LOG_DEBUG, kLaunchAgentMissing, path.c_str());
      return;
    case platform::AutostartRead::kRead: {
      // Joined for the log line only. The command is started from the separate parts, so "a" and
      // "b c" are logged as "a b c" but handed on as two.
      std::string text;
      for (const std::string& part : command) text += (text.empty() ? "" : " ") + part;
      log_(quil::QUIL_LOG_DEBUG, kLaunchAgentCommand, text.c_str());
      platform::StartAutostartCommand(command);
      return;
    }
    default:
      log_(quil::QUIL_LOG_DEBUG, kLaunchAgentUnusable, path.c_str());
      return;
  }
}

bool DesktopLaunches::preLaunchDesktopService() {
  // Held through the launch, so a second caller waits and then finds the flag set instead of
  // starting another service. After a failed launch the flag stays false, and a later call tries
  // again.
  std::lock_guard<std::mutex> guard(desktopServiceLock_);
  if (!context_.flag(WorkflowContext::Flag::kSiblingProduct) || desktopServicePrelaunched_) return true;
  log_(quil::QUIL_LOG_INFO, "%s", kPrelaunchingService);
  // Reached only when a launch is about to be attempted; the locks stay released even if that
  // launch fails.
  locks_.release(false);
  std::string path;
  FileUtils::GetDirectoryPath(FileUtils::PATH_DESKTOP_COMMON, path);
  FileUtils::AppendPath(path, kServiceFolder);
  FileUtils::AppendPath(path, kServiceExecutable);
  unsigned long errorCode = 0;
  unsigned long returnCode = 0;
  // De-elevated whatever kRoot says, unlike launchForUser. It is not waited for, so returnCode
  // serves only the error line below.
  if (QUILUtils::ProcessUtils::LaunchProcessDeElevated(path, workflowIdArguments(), errorCode, false, returnCode,
                                                       true, context_.applicationContext().getLogger())) {
    desktopServicePrelaunched_ = true;
    return true;
  }
  // The casts match the two %d in the format; an unsigned long passed there would be undefined
  // behaviour.
  log_(quil::QUIL_LOG_ERROR, kServiceLaunchFailed, path.c_str(), static_cast<int>(errorCode),
      static_cast<int>(returnCode));
  return false;
}
