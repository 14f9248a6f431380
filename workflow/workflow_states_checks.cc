// The states of the checks before the first page: the installer locks, the system requirements, the proxy
// credentials and the hardware summary, the network check, and the product check with the compatibility check.
#include <map>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/compatibility_check.h"
#include "app/launch_config.h"
#include "app/products_data.h"
#include "foundation/shared_constants.h"
#include "services/tavo_user_profile.h"
#include "workflow/install_errors.h"
#include "workflow/internal/state_operations.h"
#include "workflow/workflow_view.h"

namespace {

constexpr char kBootStrapWorkflow[] = "Boot Strap";
constexpr char kDetectType[] = "detect";
constexpr char kSystemSubtype[] = "system";
constexpr char kCompatibilityFailEvent[] = "brix-compatibility-check-fail";
constexpr char kCompatibilityOldVersionEvent[] = "brix-compatibility-check-old-version";
constexpr char kCompatibilityPassEvent[] = "brix-compatibility-check-pass";
constexpr char kCompatibilityErrorKey[] = "CompatibilityError";
constexpr char kIncompatibleOSKey[] = "InitErrorIncompatibleOS";
constexpr char kOlderVersionKey[] = "InitErrorIncompatibleInstallOlderVersion";
constexpr char kOlderVersionTitle[] = "InitErrorIncompatibleInstallOlderVersionTitle";

using install_errors::kNetworkUnavailable;
constexpr char kAlreadyInstalledBody[] = "ProductAlreadyInstalledBody";
constexpr char kAlreadyInstalledHeader[] = "ProductAlreadyInstalledHeader";
using install_errors::kIncompatibleOS;
// The elevated steps cannot run in a silent run without administrator rights.
using install_errors::kAdminRequired;

}  // namespace

using workflow_internal::StateOperations;

void StateOperations::performAcquireLocks(WorkflowManager& w) {
  w.setCurrentScreen(WorkflowScreen::SPINNER_BEFORE_WELCOME_SCREEN);
  // The elevated copy did not start at initialisation, and the window is open only to say why: nothing else runs.
  if (elevatedStartRefusedForThePage(w)) {
    w.log(quil::QUIL_LOG_ERROR, "The elevated process did not start; the page says why.");
    showElevatedStartRefused(w);
    return;
  }
  if (w.acquireLocks()) w.sharedState().state = WorkflowState::CHECK_GENERAL_SYSTEM_REQUIREMENTS;
}

void StateOperations::performCheckGeneralSystemRequirements(WorkflowManager& w) {
  if (w.checkGeneralSystemRequirements()) w.sharedState().state = WorkflowState::CHECK_FOR_PROXY;
}

void StateOperations::performCheckForProxy(WorkflowManager& w) {
  if (!w.context_.applicationContext().getLaunchConfig().isSuiteAppSapCode()) {
    w.context_.compatibilityCheck().fetchHardwareSummary(true);
  }
  w.applyStoredProxyCredentials();
  if (!w.context_.flag(WorkflowContext::Flag::kSilent)) {
    w.sharedState().state = WorkflowState::CHECK_FOR_NETWORK;
    return;
  }
  // A silent run goes straight to the product installer library, a step of the elevated process. Only a run
  // that is elevated itself performs it; any other would wait for ever, so it ends here with the error.
  if (w.context_.flag(WorkflowContext::Flag::kElevated)) {
    w.sharedState().state = WorkflowState::DOWNLOAD_AND_LOAD_HARN;
  } else {
    w.handleInstallError(kAdminRequired, false);
  }
}

void StateOperations::performCheckForNetwork(WorkflowManager& w) {
  w.context_.viewMediator().showSpinnerScreen();
  ApplicationContextInterface& application = w.context_.applicationContext();
  TAVOUserProfile& profile = w.context_.userProfile();
  profile.setProxyCredentials(application.getProxyUserName(), application.getProxyPassword());
  profile.getSocialProvidersList(true);
  LaunchConfig& launchConfig = application.getLaunchConfig();
  if (!launchConfig.isSuiteAppSapCode()) w.context_.productsData().getProductsData(launchConfig.getSapCode(), true);
  switch (profile.waitForSocialProvidersThread()) {
    case TAVOUserProfile::kNetworkProxyAuthenticationNeeded:
      // The credentials come back as UI action 1, which runs the check again.
      w.storeUIAction(UIAction::kAlertShown);
      w.context_.viewMediator().showProxyAlert();
      return;
    case TAVOUserProfile::kNetworkUnavailable:
      w.handleInstallError(kNetworkUnavailable, true);
      return;
    default:
      w.sharedState().state = WorkflowState::CHECK_PRODUCT_SYSTEM_REQUIREMENTS;
      return;
  }
}

bool WorkflowManager::checkProductInstalled() {
  if (!productCheck_.findInstalledProduct()) return false;
  showError(kAlreadyInstalledBody, alert_buttons::kOpen, "", "", kAlreadyInstalledHeader, "", true);
  return true;
}

void StateOperations::performCheckProductSystemRequirements(WorkflowManager& w) {
  if (w.context_.applicationContext().getLaunchConfig().isSuiteAppSapCode()) {
    w.sharedState().state = WorkflowState::SHOW_WELCOME_SCREEN;
    return;
  }
  if (w.checkProductInstalled()) {
    w.sharedState().state = WorkflowState::LAUNCH_ALREADY_INSTALLED_PRODUCT;
    return;
  }
  std::string errorData;
  std::string osErrorParam;
  std::map<std::string, std::string> serviceParams;
  std::map<std::string, std::string> collectionParams;
  const int result =
      w.context_.compatibilityCheck().checkCompatibility(errorData, osErrorParam, serviceParams, collectionParams);
  QELTWrapper* qelt = QELTWrapper::getInstance();
  RavixWrapper* ravix = RavixWrapper::getInstance();
  WorkflowView& view = w.context_.viewMediator();

  switch (result) {
    case CompatibilityCheck::NOT_COMPATIBLE:
      qelt->sendServiceEventWithParams(kCompatibilityFailEvent, serviceParams);
      ravix->sendEvent(kCompatibilityFailEvent, kBootStrapWorkflow, kDetectType, kSystemSubtype, "not-compatible",
                       collectionParams);
      if (!errorData.empty()) {
        w.storeUIAction(UIAction::kAlertShown);
        w.sharedState().errorCode = 0;
        w.sharedState().confirmQuit = 0;
        w.sharedState().setErrorKey(kCompatibilityErrorKey);
        view.showCompatibilityErrorAlert(errorData);
        w.syncWorkflowStateToPeer();
      } else {
        w.handleInstallError(kIncompatibleOS, false);
        if (!osErrorParam.empty()) {
          w.showError(kIncompatibleOSKey, alert_buttons::kClose, "", osErrorParam, "", "", false);
        }
      }
      return;

    case CompatibilityCheck::OLDER_VERSION_COMPATIBLE:
      // Yes (a retry) takes the older version and goes on to the welcome page.
      qelt->sendServiceEvent(kCompatibilityOldVersionEvent);
      ravix->sendEvent(kCompatibilityOldVersionEvent, kBootStrapWorkflow, kDetectType, kSystemSubtype,
                       "older-version-compatible", {});
      w.showError(kOlderVersionKey, alert_buttons::kYes, "", "", kOlderVersionTitle, "", false);
      return;

    default:
      qelt->sendServiceEvent(kCompatibilityPassEvent);
      ravix->sendEvent(kCompatibilityPassEvent, kBootStrapWorkflow, kDetectType, kSystemSubtype,
                       "current-version-compatible", {});
      w.sharedState().state = WorkflowState::SHOW_WELCOME_SCREEN;
      return;
  }
}
