// The states from the hand-over to the elevated process to the end of the workflow: the applications list, the
// product installer library and the desktop application's install (elevated), the install helpers, the return to
// the interactive process, the product install, the launches and the end.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/launch_config.h"
#include "foundation/file_utils.h"
#include "foundation/os_utils.h"
#include "foundation/process_utils.h"
#include "foundation/shared_constants.h"
#include "foundation/string_utils.h"
#include "package_manager/asset_downloader.h"
#include "services/tavo_user_profile.h"
#include "workflow/applet_host.h"
#include "workflow/async_product_install_manager.h"
#include "workflow/closing_line.h"
#include "workflow/helper_tool_communicator.h"
#include "workflow/install_errors.h"
#include "workflow/internal/state_operations.h"
#include "workflow/internal/workflow_download_host.h"
#include "workflow/peer_channel.h"
#include "workflow/workflow_view.h"

namespace {

using QUILUtils::FileUtils;

constexpr char kListDownloadFailed[] = "Failed in  downloading application xml at path %s";
constexpr char kListDownloaded[] = "Successfully downloaded application xml at path %s";
constexpr char kNoApplications[] = "Failed in getting applications from applicationInfo xml";
constexpr char kListUnreadable[] = "Failed in reading applicationInfo xml";
constexpr char kHarnFailed[] = "Failed in download or load HARN ";
constexpr char kHelperLaunchFailed[] = "Failed to launch Install Helper";
constexpr char kSecondHelperLaunchFailed[] = "Failed to launch second Install Helper";
constexpr char kReBlessFailed[] = "Failed to bless helper tool using BRIX";
constexpr char kHandshakeFailed[] = "Failed to handshake with second Install Helper";
constexpr char kEndLMIMWorkflow[] = "End LMIM workflow returned: %d";
constexpr char kPayloadProductsFailed[] = "Products of the installer's payload were not installed: %s";
constexpr char kPayloadProductsFailedLine[] = "Products not installed: %s\n";
constexpr char kPayloadInstallFailure[] = "AsyncProductInstallFailure";
constexpr char kPayloadNamesSeparator[] = ", ";

constexpr char kSuccessType[] = "success";
constexpr char kInstallSubtype[] = "install";
constexpr char kAppStoreLaunchEvent[] = "brix-appstore-product-launch";
constexpr char kBootStrapWorkflow[] = "Boot Strap";
constexpr char kExperienceFolder[] = "Morva Lumera Experience";
constexpr char kExperienceApp[] = "LMXProcess.app";
constexpr char kSlowProduct[] = "QVNE";

// Fixed points of the progress bar in percent: 2 once the applications list is downloaded, 5 once
// the library is loaded, 100 when the elevated install is over. The packaged layouts have no list
// to download and skip the first.
constexpr float kListProgress = 2.0f;
constexpr float kLibraryProgress = 5.0f;
constexpr float kInstalledProgress = 100.0f;
constexpr int kFirstProductProgress = 1;
constexpr int kFullWeightage = 100;
// Each driver path found in the payload takes this much from the desktop application's share of
// the bar.
constexpr int kWeightagePerDriver = 10;
using install_errors::kApplicationsListNotUsable;
using install_errors::kInvalidArchitecture;
// The one parse result with an error path of its own. 0 is success, and any other value is handled
// as an unreadable list.
constexpr int kNoApplicationsInList = 2;
using install_errors::kGenericError;

bool EsdLayout(InstallMode mode) { return mode == InstallMode::kEsd || mode == InstallMode::kOemEsd; }

}  // namespace

using workflow_internal::StateOperations;

// Enters the later states in the dispatch table. INSTALLING_MLM and INSTALLING_PRODUCT get no
// entry because no work is performed in a waiting state; both end states share one operation, so
// an error and a normal end shut down the same way.
void StateOperations::addLateStateOperations(Table& table) {
  table[WorkflowState::DOWNLOAD_MLM_APPLICATION_XML] = &StateOperations::performDownloadApplicationsXml;
  table[WorkflowState::DOWNLOAD_AND_LOAD_HARN] = &StateOperations::performDownloadAndLoadHarn;
  table[WorkflowState::INSTALL_MLM] = &StateOperations::performInstallMlm;
  table[WorkflowState::POST_MLM_INSTALL_ADMIN] = &StateOperations::performPostMlmInstallAdmin;
  table[WorkflowState::POST_MLM_INSTALL_PARENT] = &StateOperations::performPostMlmInstallParent;
  table[WorkflowState::INSTALL_PRODUCT] = &StateOperations::performInstallProduct;
  table[WorkflowState::LAUNCH_PRODUCT_AND_MLM] = &StateOperations::performLaunchProductAndMlm;
  table[WorkflowState::LAUNCH_ALREADY_INSTALLED_PRODUCT] = &StateOperations::performLaunchAlreadyInstalledProduct;
  table[WorkflowState::FATAL_ERROR_STATE] = &StateOperations::performEndOfWorkflow;
  table[WorkflowState::TERMINATE_BRIX] = &StateOperations::performEndOfWorkflow;
}

// True only when the query succeeds and reports ARM; a failed query counts as not ARM, and the run
// then goes on as on Intel.
bool StateOperations::runsTranslatedOnArm() {
  QUILUtils::OSUtils::OSArchitecture architecture = QUILUtils::OSUtils::OS_ARCH_INTEL;
  return QUILUtils::OSUtils::GetCurrentOSArchitecture(architecture) && architecture == QUILUtils::OSUtils::OS_ARCH_ARM;
}

// The record decides: the page is told only when raiseProgress returns true. The page gets whole
// percents, with any fraction cut off.
void StateOperations::raiseMlmProgress(WorkflowManager& w, float percent) {
  if (w.records_.raiseProgress(percent)) w.context_.viewMediator().updateMLMProgress(static_cast<int>(percent), true);
}

// Blocks the calling thread. A zero or negative wait returns at once, so a timing set to zero
// switches that wait off.
void StateOperations::pause(std::chrono::milliseconds wait) {
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

// Prepares the bar's weighting and moves on to the library step. The packaged layouts compute the
// weighting from their driver paths; other runs download the list, parse it and pass on the total
// package size. If the download fails, the state stays as it is.
void StateOperations::performDownloadApplicationsXml(WorkflowManager& w) {
  WorkflowView& view = w.context_.viewMediator();
  if (EsdLayout(w.context_.installMode())) {
    // The installer's own packages: no list to download; the payload's products take their share of the bar.
    const int weightage =
        kFullWeightage - kWeightagePerDriver * w.context_.asyncProductInstallManager().loadDriverXmlPaths();
    // The negative case must be cut to 0 before the cast. Three driver paths give 100 - 30 = 70;
    // eleven give 100 - 110 = -10, which would turn into a huge unsigned number.
    view.updateMLMInstallWeightage("", static_cast<unsigned>(weightage < 0 ? 0 : weightage));
    w.sharedState().state = WorkflowState::DOWNLOAD_AND_LOAD_HARN;
    w.syncWorkflowStateToPeer();
    return;
  }
  // The downloader is built on this host, so the host is declared first and is destroyed after it.
  workflow_internal::WorkflowDownloadHost host(w.context_, w);
  morva::PackageDownloadManager::AssetDownloader downloader(host, w.timings_.packageDownloads);
  if (!downloader.downloadApplicationsXml(w.step_.applicationsListPath)) {
    w.log(quil::QUIL_LOG_ERROR, kListDownloadFailed, w.step_.applicationsListPath.c_str());
    return;
  }
  w.log(quil::QUIL_LOG_INFO, kListDownloaded, w.step_.applicationsListPath.c_str());
  raiseMlmProgress(w, kListProgress);

  const int parsed = w.step_.applicationsList.parseApplicationsXml(w.step_.applicationsListPath);
  if (parsed == 0) {
    // The version and the package size come from the parse just done, so neither may be read
    // before it has returned 0.
    w.context_.messageGateway().sendDesktopAppVersion(w.step_.applicationsList.applicationVersion);
    view.updateMLMInstallWeightage(std::to_string(w.step_.applicationsList.totalPackageSize), 0);
    w.sharedState().state = WorkflowState::DOWNLOAD_AND_LOAD_HARN;
    w.syncWorkflowStateToPeer();
    return;
  }
  // The next state first: the user's retry of the alert goes on with the library.
  w.sharedState().state = WorkflowState::DOWNLOAD_AND_LOAD_HARN;
  if (parsed == kNoApplicationsInList) {
    w.log(quil::QUIL_LOG_ERROR, "%s", kNoApplications);
    // An empty list on an ARM machine is reported as a wrong architecture, elsewhere as an
    // unusable list. The latter shares its error code with the unreadable list below, so only the
    // log line tells those two apart.
    w.handleInstallError(runsTranslatedOnArm() ? kInvalidArchitecture : kApplicationsListNotUsable, false);
  } else {
    w.log(quil::QUIL_LOG_ERROR, "%s", kListUnreadable);
    w.handleInstallError(kApplicationsListNotUsable, false);
  }
}

// INSTALL_MLM is entered only with the library loaded. On failure the state and the progress stay
// where they were.
void StateOperations::performDownloadAndLoadHarn(WorkflowManager& w) {
  if (!w.downloadAndLoadHARN()) {
    w.log(quil::QUIL_LOG_ERROR, "%s", kHarnFailed);
    return;
  }
  raiseMlmProgress(w, kLibraryProgress);
  w.sharedState().state = WorkflowState::INSTALL_MLM;
  w.syncWorkflowStateToPeer();
}

void StateOperations::performInstallMlm(WorkflowManager& w) {
  // The waiting state before the thread starts: the thread's own end state is never overwritten by it.
  w.sharedState().state = WorkflowState::INSTALLING_MLM;
  // If the start fails, no thread is there to move the machine out of the waiting state, so the
  // workflow is ended instead.
  if (!w.StartInstallWorkflow()) w.sharedState().state = WorkflowState::TERMINATE_BRIX;
  // Serves both outcomes. The thread may already have moved the state on by now, so the record
  // sent carries whatever state holds at this moment.
  w.syncWorkflowStateToPeer();
}

// The last elevated step: it starts the install helpers, installs the payload's products in the
// packaged layouts and hands over to the interactive process. A helper that does not start is only
// logged.
void StateOperations::performPostMlmInstallAdmin(WorkflowManager& w) {
  AsyncProductInstallManager& installs = w.context_.asyncProductInstallManager();
  // The launch is part of the condition, so it is attempted only where asynchronous installs are
  // supported.
  if (installs.isAsyncInstallSupported() &&
      !w.installHelper_.launchInstallHelper(w.context_.text(WorkflowContext::Text::kInstallHelperPipeName))) {
    w.log(quil::QUIL_LOG_ERROR, "%s", kHelperLaunchFailed);
  }
  // performPostMlmInstallParent shakes hands with this second helper over the same pipe name.
  // Silent and updater runs leave that step before the handshake, so they do not start it.
  if (!w.context_.flag(WorkflowContext::Flag::kSilent) && !w.context_.flag(WorkflowContext::Flag::kUpdater) &&
      !w.installHelper_.launchInstallHelper(w.context_.text(WorkflowContext::Text::kInstallHelper2PipeName))) {
    w.log(quil::QUIL_LOG_ERROR, "%s", kSecondHelperLaunchFailed);
  }
  raiseMlmProgress(w, kInstalledProgress);
  std::vector<std::string> failed;
  // The order of the tests matters: the products are installed in every packaged run, and only
  // then does the silent flag decide whether a failure ends it. With the flag tested first,
  // interactive runs would skip the install. An interactive run with failed products goes on.
  if (EsdLayout(w.context_.installMode()) && !installs.installAsyncProducts(&failed) &&
      w.context_.flag(WorkflowContext::Flag::kSilent)) {
    // A scripted install never reports success with products of its payload missing: it names them and ends with
    // the failure line.
    const std::string names = StringUtils::CombineStrings(failed, kPayloadNamesSeparator);
    w.log(quil::QUIL_LOG_ERROR, kPayloadProductsFailed, names.c_str());
    // Standard output gets the names as well as the log, so the calling script sees them: failures
    // A and B print "Products not installed: A, B".
    std::printf(kPayloadProductsFailedLine, names.c_str());
    // The detail goes in before the error is raised, because a change of the detail alone is not
    // sent to the peer.
    w.setErrorDetail(kPayloadInstallFailure);
    w.handleInstallError(kGenericError, false);
    return;
  }
  w.sharedState().state = WorkflowState::POST_MLM_INSTALL_PARENT;
  // Must come before the child's own state changes, or the interactive process would receive
  // TERMINATE_BRIX and end too. An elevated run that is not a child keeps POST_MLM_INSTALL_PARENT
  // and performs that step itself.
  w.syncWorkflowStateToPeer();
  // The interactive process goes on from the record just sent; the elevated copy's own workflow ends here.
  if (w.context_.applicationContext().isChildProcess()) w.sharedState().state = WorkflowState::TERMINATE_BRIX;
}

// Takes the workflow back in the user's process. Silent and updater runs report success and end
// here; the others wait for the second helper, renew the lock, load the user's profile and choose
// between installing the product and launching directly.
void StateOperations::performPostMlmInstallParent(WorkflowManager& w) {
  // An updater run skips the request altogether. For the others a failure is logged and does not
  // stop the install.
  if (!w.context_.flag(WorkflowContext::Flag::kUpdater) &&
      HelperToolCommunicator::getInstance()->reBlessHelperToolUsingBRIX() != kHelperRequestSucceeded) {
    w.log(quil::QUIL_LOG_ERROR, "%s", kReBlessFailed);
  }
  RavixWrapper* ravix = RavixWrapper::getInstance();
  if (w.context_.flag(WorkflowContext::Flag::kSilent) || w.context_.flag(WorkflowContext::Flag::kUpdater)) {
    // A run that ends here does not reach performLaunchProductAndMlm, which sends this same
    // success event for interactive runs, so the event goes out once either way.
    ravix->sendEvent("", ravix->getInstallWorkflowName(), kSuccessType, kInstallSubtype, "", {});
    std::fputs(closing_line::SilentSuccessLine().c_str(), stdout);
    // Output to a pipe or file is buffered; the flush hands the line to the reader now and does
    // not leave it to the way the process ends.
    std::fflush(stdout);
    w.sharedState().state = WorkflowState::TERMINATE_BRIX;
    return;
  }
  // A failed handshake alone is not fatal. Only a cancelled wait leaves the step early, with the
  // state unchanged and the locks still held.
  if (!w.installHelper_.handshake(w.context_.text(WorkflowContext::Text::kInstallHelper2PipeName))) {
    w.log(quil::QUIL_LOG_ERROR, "%s", kHandshakeFailed);
    // The user's quit ended the wait: the next step executes it in this state.
    if (w.installHelperWaitCancelled()) return;
  }
  // The locks are let go and the installation lock is taken again straight away; the launch steps
  // and the end of the workflow release it.
  w.releaseLocks(true);
  w.locks_.acquireInstallationLock();

  ApplicationContextInterface& application = w.context_.applicationContext();
  TAVOUserProfile& profile = w.context_.userProfile();
  // The profile gets the proxy credentials before it is asked for the token and the user, in the
  // same order as in the network check.
  profile.setProxyCredentials(application.getProxyUserName(), application.getProxyPassword());
  profile.storeDeviceTokenAndGetDefaultUser();

  // On ARM, or where asynchronous installs are not supported, the product install is skipped and
  // the workflow goes straight to the launch.
  if (!runsTranslatedOnArm() && w.context_.asyncProductInstallManager().isAsyncInstallSupported()) {
    w.context_.viewMediator().updateProductProgress(kFirstProductProgress);
    w.sharedState().state = WorkflowState::INSTALL_PRODUCT;
  } else {
    w.sharedState().state = WorkflowState::LAUNCH_PRODUCT_AND_MLM;
  }
}

void StateOperations::performInstallProduct(WorkflowManager& w) {
  // The waiting state first: the applet host's progress counts only there, and it may report at once.
  w.sharedState().state = WorkflowState::INSTALLING_PRODUCT;
  // With no thread running nothing would lead out of INSTALLING_PRODUCT, so a failed start ends
  // the workflow.
  if (!w.startProductInstallThread()) w.sharedState().state = WorkflowState::TERMINATE_BRIX;
}

void StateOperations::performLaunchProductAndMlm(WorkflowManager& w) {
  // Kept for writeClosingLine, which reads it when the workflow ends.
  w.step_.runOutcome = closing_line::InteractiveRunEnd::Outcome::kInstalled;
  RavixWrapper* ravix = RavixWrapper::getInstance();
  ravix->sendEvent("", ravix->getInstallWorkflowName(), kSuccessType, kInstallSubtype, "", {});
  const bool translated = runsTranslatedOnArm();
  // On ARM performPostMlmInstallParent skipped the product install, so the product's launch screen
  // and launch event are left out, and launchDesktopApp gets false as its first argument.
  if (!translated) w.context_.viewMediator().showLaunchingProductScreen();
  w.releaseLocks(false);
  LaunchConfig& launchConfig = w.context_.applicationContext().getLaunchConfig();
  if (launchConfig.isSuiteAppSapCode()) {
    if (w.context_.installMode() == InstallMode::kEsd) {
      std::string experience;
      FileUtils::GetDirectoryPath(FileUtils::PATH_LUMERA_UTILITY, experience);
      // The path is built in place: up from the utility folder to its parent, then down into the
      // sibling folder and the application in it.
      FileUtils::GetParentDirectory(experience);
      FileUtils::AppendPath(experience, kExperienceFolder);
      FileUtils::AppendPath(experience, kExperienceApp);
      QUILUtils::ProcessUtils::LaunchAppViaOpenDeElevated(experience, {}, w.context_.applicationContext().getLogger());
      pause(w.timings_.esdExperienceLaunchWait);
    }
    w.launchDesktopApp(false, true);
    // The waits of this branch add up: a packaged run has already paused once for the application
    // launched above.
    pause(w.timings_.desktopAppLaunchWait);
    // Taking the installer out of the Dock has no counterpart on Linux; the wait stays.
    pause(w.timings_.activationPolicyWait);
  } else {
    if (!translated) w.sendProductLaunchEvent();
    w.launchDesktopApp(!translated, true);
    if (w.context_.flag(WorkflowContext::Flag::kSiblingProduct)) w.context_.appletHost().sendRefreshDeploymentCommand();
    // One product code has a wait of its own; the comparison is exact, so any other spelling gets
    // the ordinary wait.
    pause(launchConfig.getSapCode() == kSlowProduct ? w.timings_.slowProductLaunchWait : w.timings_.productLaunchWait);
  }
  w.loadLaunchAgent();
  w.relaunchFromTempForUnmount();
  w.sharedState().state = WorkflowState::TERMINATE_BRIX;
}

// Reached from the product check when the product is already there. Nothing was installed, so it
// sends a launch event and not the install success event, and records an outcome of its own for
// the closing line.
void StateOperations::performLaunchAlreadyInstalledProduct(WorkflowManager& w) {
  w.step_.runOutcome = closing_line::InteractiveRunEnd::Outcome::kAlreadyInstalled;
  w.context_.viewMediator().showLaunchingProductScreen();
  w.releaseLocks(false);
  quil::AbstractLogger* logger = w.context_.applicationContext().getLogger();
  // Never as root: the product runs as the person at the console.
  if (w.context_.flag(WorkflowContext::Flag::kRoot)) {
    QUILUtils::ProcessUtils::LaunchAppViaOpenDeElevated(w.productLaunchPath(), {}, logger);
  } else {
    QUILUtils::ProcessUtils::LaunchAppViaOpen(w.productLaunchPath(), {}, logger);
  }
  QELTWrapper::getInstance()->sendServiceEvent(kAppStoreLaunchEvent);
  RavixWrapper::getInstance()->sendEvent(kAppStoreLaunchEvent, kBootStrapWorkflow, "click", "launch", "app-store", {});
  pause(w.timings_.installedProductLaunchWait);
  w.relaunchFromTempForUnmount();
  w.sharedState().state = WorkflowState::TERMINATE_BRIX;
}

// Shuts the run down for both end states. The quit flag is set before anything is taken down, and
// quitApplication comes last, after the locks are released and the closing line is written.
void StateOperations::performEndOfWorkflow(WorkflowManager& w) {
  w.context_.setQuitFlag(true);
  WorkflowView& view = w.context_.viewMediator();
  view.hideWindow();
  // The applet core is finalised only if its workflow was started. The result is logged and does
  // not change how the run ends.
  if (w.productProgress_.appletWorkflowStarted()) {
    const int result = w.context_.appletHost().finalizeCore();
    w.log(quil::QUIL_LOG_INFO, kEndLMIMWorkflow, result);
  }
  // The launch steps have already released the locks when they lead here, while a failed thread
  // start arrives without that, so this call has to work in both cases.
  w.releaseLocks(false);
  writeClosingLine(w);
  view.quitApplication();
}

// Prints the one closing line of an interactive run. Silent runs print their own lines, and the
// elevated child leaves the line to the interactive process.
void StateOperations::writeClosingLine(WorkflowManager& w) {
  if (w.context_.flag(WorkflowContext::Flag::kSilent) || w.context_.applicationContext().isChildProcess() ||
      w.step_.closingLineWritten) {
    return;
  }
  // Set before the line is built, so a second pass through the end of the workflow returns early
  // and prints nothing.
  w.step_.closingLineWritten = true;
  closing_line::InteractiveRunEnd end;
  end.outcome = w.step_.runOutcome;
  end.productName = w.context_.applicationContext().getLaunchConfig().getProductName();
  end.errorCodeText = w.sharedState().errorKey();
  end.errorCode = w.sharedState().errorCode.load();
  std::fputs(closing_line::InteractiveClosingLine(end).c_str(), stdout);
  std::fflush(stdout);
}
