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
#include "workflow/install_errors.h"
#include "workflow/internal/workflow_download_host.h"
#include "workflow/peer_channel.h"
#include "workflow/privileged_helper_client.h"
#include "workflow/workflow_manager.h"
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
constexpr char kInstallationSucceeded[] = "Installation successful.\n";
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

constexpr float kListProgress = 2.0f;
constexpr float kLibraryProgress = 5.0f;
constexpr float kInstalledProgress = 100.0f;
constexpr int kFirstProductProgress = 1;
constexpr int kFullWeightage = 100;
constexpr int kWeightagePerDriver = 10;
using install_errors::kInvalidArchitecture;
using install_errors::kApplicationsListNotUsable;
constexpr int kNoApplicationsInList = 2;
using install_errors::kGenericError;

bool EsdLayout(InstallMode mode) { return mode == InstallMode::kEsd || mode == InstallMode::kOemEsd; }

}  // namespace

void WorkflowManager::addLateStateOperations(StateOperationTable& table) {
  table[WorkflowState::DOWNLOAD_MLM_APPLICATION_XML] = &WorkflowManager::performDownloadApplicationsXml;
  table[WorkflowState::DOWNLOAD_AND_LOAD_HARN] = &WorkflowManager::performDownloadAndLoadHarn;
  table[WorkflowState::INSTALL_MLM] = &WorkflowManager::performInstallMlm;
  table[WorkflowState::POST_MLM_INSTALL_ADMIN] = &WorkflowManager::performPostMlmInstallAdmin;
  table[WorkflowState::POST_MLM_INSTALL_PARENT] = &WorkflowManager::performPostMlmInstallParent;
  table[WorkflowState::INSTALL_PRODUCT] = &WorkflowManager::performInstallProduct;
  table[WorkflowState::LAUNCH_PRODUCT_AND_MLM] = &WorkflowManager::performLaunchProductAndMlm;
  table[WorkflowState::LAUNCH_ALREADY_INSTALLED_PRODUCT] = &WorkflowManager::performLaunchAlreadyInstalledProduct;
  table[WorkflowState::FATAL_ERROR_STATE] = &WorkflowManager::performEndOfWorkflow;
  table[WorkflowState::TERMINATE_BRIX] = &WorkflowManager::performEndOfWorkflow;
}

bool WorkflowManager::runsTranslatedOnArm() const {
  QUILUtils::OSUtils::OSArchitecture architecture = QUILUtils::OSUtils::OS_ARCH_INTEL;
  return QUILUtils::OSUtils::GetCurrentOSArchitecture(architecture) &&
         architecture == QUILUtils::OSUtils::OS_ARCH_ARM;
}

void WorkflowManager::raiseMlmProgress(float percent) {
  if (records_.raiseProgress(percent)) context_.viewMediator().updateMLMProgress(static_cast<int>(percent), true);
}

void WorkflowManager::pause(std::chrono::milliseconds wait) const {
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

void WorkflowManager::performDownloadApplicationsXml() {
  WorkflowView& view = context_.viewMediator();
  if (EsdLayout(context_.installMode())) {
    // The installer's own packages: no list to download; the payload's products take their share of the bar.
    const int weightage = kFullWeightage - kWeightagePerDriver * context_.asyncProductInstallManager().loadDriverXmlPaths();
    view.updateMLMInstallWeightage("", static_cast<unsigned>(weightage < 0 ? 0 : weightage));
    sharedState().state = WorkflowState::DOWNLOAD_AND_LOAD_HARN;
    syncWorkflowStateToPeer();
    return;
  }
  workflow_internal::WorkflowDownloadHost host(context_, *this);
  morva::PackageDownloadManager::AssetDownloader downloader(host, timings_.packageDownloads);
  if (!downloader.downloadApplicationsXml(applicationsListPath_)) {
    log(quil::QUIL_LOG_ERROR, kListDownloadFailed, applicationsListPath_.c_str());
    return;
  }
  log(quil::QUIL_LOG_INFO, kListDownloaded, applicationsListPath_.c_str());
  raiseMlmProgress(kListProgress);

  const int parsed = applicationsList_.parseApplicationsXml(applicationsListPath_);
  if (parsed == 0) {
    context_.messageGateway().sendDesktopAppVersion(applicationsList_.applicationVersion);
    view.updateMLMInstallWeightage(std::to_string(applicationsList_.totalPackageSize), 0);
    sharedState().state = WorkflowState::DOWNLOAD_AND_LOAD_HARN;
    syncWorkflowStateToPeer();
    return;
  }
  // The next state first: the user's retry of the alert goes on with the library.
  sharedState().state = WorkflowState::DOWNLOAD_AND_LOAD_HARN;
  if (parsed == kNoApplicationsInList) {
    log(quil::QUIL_LOG_ERROR, "%s", kNoApplications);
    handleInstallError(runsTranslatedOnArm() ? kInvalidArchitecture : kApplicationsListNotUsable, false);
  } else {
    log(quil::QUIL_LOG_ERROR, "%s", kListUnreadable);
    handleInstallError(kApplicationsListNotUsable, false);
  }
}

void WorkflowManager::performDownloadAndLoadHarn() {
  if (!downloadAndLoadHARN()) {
    log(quil::QUIL_LOG_ERROR, "%s", kHarnFailed);
    return;
  }
  raiseMlmProgress(kLibraryProgress);
  sharedState().state = WorkflowState::INSTALL_MLM;
  syncWorkflowStateToPeer();
}

void WorkflowManager::performInstallMlm() {
  // The waiting state before the thread starts: the thread's own end state is never overwritten by it.
  sharedState().state = WorkflowState::INSTALLING_MLM;
  if (!StartInstallWorkflow()) sharedState().state = WorkflowState::TERMINATE_BRIX;
  syncWorkflowStateToPeer();
}

void WorkflowManager::performPostMlmInstallAdmin() {
  AsyncProductInstallManager& installs = context_.asyncProductInstallManager();
  if (installs.isAsyncInstallSupported() &&
      !installHelper_.launchInstallHelper(context_.text(WorkflowContext::Text::kInstallHelperPipeName))) {
    log(quil::QUIL_LOG_ERROR, "%s", kHelperLaunchFailed);
  }
  if (!context_.flag(WorkflowContext::Flag::kSilent) && !context_.flag(WorkflowContext::Flag::kUpdater) &&
      !installHelper_.launchInstallHelper(context_.text(WorkflowContext::Text::kInstallHelper2PipeName))) {
    log(quil::QUIL_LOG_ERROR, "%s", kSecondHelperLaunchFailed);
  }
  raiseMlmProgress(kInstalledProgress);
  std::vector<std::string> failed;
  if (EsdLayout(context_.installMode()) && !installs.installAsyncProducts(&failed) &&
      context_.flag(WorkflowContext::Flag::kSilent)) {
    // A scripted install never reports success with products of its payload missing: it names them and ends with
    // the failure line.
    const std::string names = StringUtils::CombineStrings(failed, kPayloadNamesSeparator);
    log(quil::QUIL_LOG_ERROR, kPayloadProductsFailed, names.c_str());
    std::printf(kPayloadProductsFailedLine, names.c_str());
    setErrorDetail(kPayloadInstallFailure);
    handleInstallError(kGenericError, false);
    return;
  }
  sharedState().state = WorkflowState::POST_MLM_INSTALL_PARENT;
  syncWorkflowStateToPeer();
  // The interactive process goes on from the record just sent; the elevated copy's own workflow ends here.
  if (context_.applicationContext().isChildProcess()) sharedState().state = WorkflowState::TERMINATE_BRIX;
}

void WorkflowManager::performPostMlmInstallParent() {
  if (!context_.flag(WorkflowContext::Flag::kUpdater) &&
      HelperToolCommunicator::getInstance()->reBlessHelperToolUsingBRIX() != kHelperRequestSucceeded) {
    log(quil::QUIL_LOG_ERROR, "%s", kReBlessFailed);
  }
  RavixWrapper* ravix = RavixWrapper::getInstance();
  if (context_.flag(WorkflowContext::Flag::kSilent) || context_.flag(WorkflowContext::Flag::kUpdater)) {
    ravix->sendEvent("", ravix->getInstallWorkflowName(), kSuccessType, kInstallSubtype, "", {});
    std::fputs(kInstallationSucceeded, stdout);
    std::fflush(stdout);
    sharedState().state = WorkflowState::TERMINATE_BRIX;
    return;
  }
  if (!installHelper_.handshake(context_.text(WorkflowContext::Text::kInstallHelper2PipeName))) {
    log(quil::QUIL_LOG_ERROR, "%s", kHandshakeFailed);
    // The user's quit ended the wait: the next step executes it in this state.
    if (installHelperWaitCancelled()) return;
  }
  releaseLocks(true);
  locks_.acquireInstallationLock();

  ApplicationContextInterface& application = context_.applicationContext();
  TAVOUserProfile& profile = context_.userProfile();
  profile.setProxyCredentials(application.getProxyUserName(), application.getProxyPassword());
  profile.storeDeviceTokenAndGetDefaultUser();

  if (!runsTranslatedOnArm() && context_.asyncProductInstallManager().isAsyncInstallSupported()) {
    context_.viewMediator().updateProductProgress(kFirstProductProgress);
    sharedState().state = WorkflowState::INSTALL_PRODUCT;
  } else {
    sharedState().state = WorkflowState::LAUNCH_PRODUCT_AND_MLM;
  }
}

void WorkflowManager::performInstallProduct() {
  // The waiting state first: the applet host's progress counts only there, and it may report at once.
  sharedState().state = WorkflowState::INSTALLING_PRODUCT;
  if (!startProductInstallThread()) sharedState().state = WorkflowState::TERMINATE_BRIX;
}

void WorkflowManager::performLaunchProductAndMlm() {
  RavixWrapper* ravix = RavixWrapper::getInstance();
  ravix->sendEvent("", ravix->getInstallWorkflowName(), kSuccessType, kInstallSubtype, "", {});
  const bool translated = runsTranslatedOnArm();
  if (!translated) context_.viewMediator().showLaunchingProductScreen();
  releaseLocks(false);
  LaunchConfig& launchConfig = context_.applicationContext().getLaunchConfig();
  if (launchConfig.isSuiteAppSapCode()) {
    if (context_.installMode() == InstallMode::kEsd) {
      std::string experience;
      FileUtils::GetDirectoryPath(FileUtils::PATH_LUMERA_UTILITY, experience);
      FileUtils::GetParentDirectory(experience);
      FileUtils::AppendPath(experience, kExperienceFolder);
      FileUtils::AppendPath(experience, kExperienceApp);
      QUILUtils::ProcessUtils::LaunchAppViaOpenDeElevated(experience, {}, context_.applicationContext().getLogger());
      pause(timings_.esdExperienceLaunchWait);
    }
    launchDesktopApp(false, true);
    pause(timings_.desktopAppLaunchWait);
    // Taking the installer out of the Dock has no counterpart on Linux; the wait stays.
    pause(timings_.activationPolicyWait);
  } else {
    if (!translated) sendProductLaunchEvent();
    launchDesktopApp(!translated, true);
    if (context_.flag(WorkflowContext::Flag::kSiblingProduct)) context_.appletHost().sendRefreshDeploymentCommand();
    pause(launchConfig.getSapCode() == kSlowProduct ? timings_.slowProductLaunchWait : timings_.productLaunchWait);
  }
  loadLaunchAgent();
  relaunchFromTempForUnmount();
  sharedState().state = WorkflowState::TERMINATE_BRIX;
}

void WorkflowManager::performLaunchAlreadyInstalledProduct() {
  context_.viewMediator().showLaunchingProductScreen();
  releaseLocks(false);
  quil::AbstractLogger* logger = context_.applicationContext().getLogger();
  // Never as root: the product runs as the person at the console.
  if (context_.flag(WorkflowContext::Flag::kRoot)) {
    QUILUtils::ProcessUtils::LaunchAppViaOpenDeElevated(productLaunchPath(), {}, logger);
  } else {
    QUILUtils::ProcessUtils::LaunchAppViaOpen(productLaunchPath(), {}, logger);
  }
  QELTWrapper::getInstance()->sendServiceEvent(kAppStoreLaunchEvent);
  RavixWrapper::getInstance()->sendEvent(kAppStoreLaunchEvent, kBootStrapWorkflow, "click", "launch", "app-store", {});
  pause(timings_.installedProductLaunchWait);
  relaunchFromTempForUnmount();
  sharedState().state = WorkflowState::TERMINATE_BRIX;
}

void WorkflowManager::performEndOfWorkflow() {
  context_.setQuitFlag(true);
  WorkflowView& view = context_.viewMediator();
  view.hideWindow();
  if (productProgress_.appletWorkflowStarted()) {
    const int result = context_.appletHost().finalizeCore();
    log(quil::QUIL_LOG_INFO, kEndLMIMWorkflow, result);
  }
  releaseLocks(false);
  view.quitApplication();
}
