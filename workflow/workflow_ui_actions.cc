// The UI actions of the workflow: executing the user's pending action at the top of a step, the retry of the
// current state, the product commands to the applet host and the install-location error alert.
#include <map>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "foundation/shared_constants.h"
#include "workflow/applet_host.h"
#include "workflow/install_errors.h"
#include "workflow/peer_channel.h"
#include "workflow/proxy_data_packet.h"
#include "workflow/workflow_manager.h"
#include "workflow/workflow_view.h"

namespace {

constexpr char kUIActionSet[] = "WorkflowManager::setCurrentUIAction : Current UI action set to : %d";
constexpr char kExecutingUIAction[] = "Executing UI action: %d";
constexpr char kProxyDataNotBuilt[] = "Could not build the proxy credentials packet.";
constexpr char kInstallPreviousVersionEvent[] = "brix-install-previous-version";
constexpr char kDownloadRetryEvent[] = "MLMC_BOOTSTRAP_DL_RETRY";
constexpr char kRetryCategory[] = "retry";
constexpr char kDownloadStage[] = "download";
constexpr char kEventValueKey[] = "event.value";
constexpr char kCancelCommand[] = "cancel";
constexpr char kRetryCommand[] = "retry";
constexpr char kPathErrorKey[] = "PathError";
constexpr char kNoLocationError[] = "0";
using install_errors::kCancelledByUser;

struct LocationErrorKeys {
  const char* title;
  const char* message;
};

constexpr char kGenericTitle[] = "InstallLocationTitleGenericErr";

// The location check's error numbers and the page's keys for them.
const std::map<std::string, LocationErrorKeys>& LocationErrorTable() {
  static const std::map<std::string, LocationErrorKeys> table = {
      {"1", {kGenericTitle, "InstallLocationRootPathErr"}},
      {"2", {kGenericTitle, "InstallLocationMaxPathErr"}},
      {"3", {kGenericTitle, "InstallLocationFlashPathErr"}},
      {"4", {kGenericTitle, "InstallLocationNetworkPathErr"}},
      {"5", {kGenericTitle, "InstallLocationCaseSensitivePathErr"}},
      {"6", {"InstallLocationTitleLockedPathErr", "InstallLocationLockedPathErr"}},
  };
  return table;
}
constexpr LocationErrorKeys kOtherLocationError = {kGenericTitle, "InstallLocationGenericErr"};

}  // namespace

// Logs the UI action line and stores the action.
void WorkflowManager::storeUIAction(UIAction action) {
  log(quil::QUIL_LOG_TRACE, kUIActionSet, static_cast<int>(action));
  sharedState().uiAction = action;
}

void WorkflowManager::setCurrentUIAction(UIAction action) { storeUIAction(action); }

bool WorkflowManager::processCurrentUIAction() {
  UIAction action = sharedState().uiAction.load();
  // Cleared only while it still holds the action read: one stored meanwhile (an alert, a page answer) is kept
  // and decided on instead.
  for (;;) {
    if (action == UIAction::kAlertShown) return false;
    if (action == UIAction::kNone) return true;
    log(quil::QUIL_LOG_TRACE, kUIActionSet, static_cast<int>(UIAction::kNone));
    if (sharedState().uiAction.compare_exchange_strong(action, UIAction::kNone)) break;
  }
  log(quil::QUIL_LOG_INFO, kExecutingUIAction, static_cast<int>(action));
  WorkflowView& view = context_.viewMediator();

  switch (action) {
    case UIAction::kProxyCredentialsEntered:
      passOnProxyCredentials();
      retryCurrentState();
      return true;

    case UIAction::kRetry:
      sharedState().setErrorKey("");
      retryCurrentState();
      return true;

    case UIAction::kCancel:
      executeCancel();
      return false;

    case UIAction::kQuitConfirmed: {
      QELTWrapper::getInstance()->sendQuitEvent();
      RavixWrapper::getInstance()->sendQuitEvent();
      sharedState().installControl = InstallControl::kQuitConfirmed;
      view.showQuittingScreen();
      view.updateCancelButtonState(false);
      if (sharedState().state == WorkflowState::INSTALLING_PRODUCT) {
        sendProductCommand(kCancelCommand, false);
        productProgress_.joinInstallThread();
      }
      // The install thread sees the answer through the library and ends the state itself, where it runs: when the
      // elevated copy that ran it has gone, the quit ends the state here.
      if (sharedState().state == WorkflowState::INSTALLING_MLM && !elevatedCopyGone(WorkflowState::INSTALLING_MLM)) {
        return true;
      }
      uint32_t noError = 0;
      sharedState().errorCode.compare_exchange_strong(noError, kCancelledByUser);
      sharedState().state = WorkflowState::TERMINATE_BRIX;
      return false;
    }

    case UIAction::kQuitDeclined: {
      view.updateCancelButtonState(true);
      sharedState().setErrorKey("");
      const WorkflowState state = sharedState().state;
      if (state == WorkflowState::SHOWING_SIGNIN_SCREEN || state == WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN) {
        sharedState().state = WorkflowState::START_SIGNIN_WORKFLOW;
        return false;
      }
      if (state == WorkflowState::INSTALLING_PRODUCT) return true;
      sharedState().installControl = InstallControl::kQuitDeclined;
      return false;
    }

    case UIAction::kLocationRetry: {
      sharedState().setErrorKey("");
      const std::string location = getInstallLocation();
      std::string errorNumber = kNoLocationError;
      if (view.isInstallableLocation(location, errorNumber)) {
        view.updateCancelButtonState(true);
        sendProductCommand(kRetryCommand, true);
        return true;
      }
      std::string titleKey;
      std::string messageKey;
      getInstallLocationErrorKeys(errorNumber, titleKey, messageKey);
      showPathError(titleKey, messageKey, location, true, "");
      return false;
    }

    default:  // 2 and codes above 8: nothing to do
      return true;
  }
}

// The cancel action: the quit confirmation when quitting needs one, else a confirmed quit for the next step.
void WorkflowManager::executeCancel() {
  if (sharedState().closeButtonOverridden == 0 && sharedState().confirmQuit == 1) {
    storeUIAction(UIAction::kAlertShown);
    sharedState().installControl = InstallControl::kAwaitingDecision;
    context_.viewMediator().showQuitConfirmation();
  } else {
    storeUIAction(UIAction::kQuitConfirmed);
  }
}

bool WorkflowManager::installHelperWaitCancelled() {
  if (context_.quitFlag()) return true;
  UIAction pending = UIAction::kCancel;
  if (sharedState().uiAction.compare_exchange_strong(pending, UIAction::kNone)) {
    log(quil::QUIL_LOG_INFO, kExecutingUIAction, static_cast<int>(UIAction::kCancel));
    executeCancel();
    pending = sharedState().uiAction.load();
  }
  return pending == UIAction::kQuitConfirmed || sharedState().quitConfirmed.load() != 0;
}

void WorkflowManager::retryCurrentState() {
  WorkflowView& view = context_.viewMediator();
  view.updateCancelButtonState(true);
  switch (sharedState().state.load()) {
    case WorkflowState::CHECK_PRODUCT_SYSTEM_REQUIREMENTS:
      // The user accepted the older compatible version.
      QELTWrapper::getInstance()->sendServiceEvent(kInstallPreviousVersionEvent);
      sharedState().state = WorkflowState::SHOW_WELCOME_SCREEN;
      break;
    case WorkflowState::SHOWING_SIGNIN_SCREEN:
      view.showSpinnerScreen();
      view.showSignInScreen();
      break;
    case WorkflowState::INSTALLING_MLM: {
      const uint32_t code = step_.lastReportedErrorCode;
      const std::string errorName = install_errors::ErrorCodeName(code);
      QELTWrapper::getInstance()->sendDownloadRetryEvent(errorName);
      RavixWrapper* ravix = RavixWrapper::getInstance();
      ravix->sendErrorEvent(kDownloadRetryEvent, ravix->getInstallWorkflowName(), kRetryCategory,
                            static_cast<int32_t>(code), kDownloadStage, errorName, 0,
                            {{kEventValueKey, std::to_string(windowState().progress.load())}});
      // The library goes on only once the retry is reported: its next events (the download's end, the install's
      // start, which closes the download's events) come after it.
      sharedState().installControl = InstallControl::kRetry;
      break;
    }
    case WorkflowState::INSTALLING_PRODUCT:
      sendProductCommand(kRetryCommand, false);
      break;
    default:  // the state's operation runs again on this step
      break;
  }
}

void WorkflowManager::sendProductCommand(const std::string& command, bool withInstallLocation) {
  ApplicationContextInterface& application = context_.applicationContext();
  const std::string userName = application.getProxyUserName();
  const std::string password = application.getProxyPassword();
  const std::string location = withInstallLocation ? getInstallLocation() : std::string();
  ProductActionRequest request;
  request.action = command.c_str();
  if (!userName.empty()) {
    request.proxyUserName = userName.c_str();
    request.proxyPassword = password.c_str();
  }
  if (!location.empty()) request.fileDialogResponse = location.c_str();
  context_.appletHost().handleCancel(request);
}

void WorkflowManager::getInstallLocationErrorKeys(const std::string& errorNumber, std::string& titleKey,
                                                  std::string& messageKey) {
  const auto found = LocationErrorTable().find(errorNumber);
  const LocationErrorKeys& keys = found == LocationErrorTable().end() ? kOtherLocationError : found->second;
  titleKey = keys.title;
  messageKey = keys.message;
}

void WorkflowManager::showInstallLocationError(const std::string& title, const std::string& text,
                                               const std::string& installLocation, bool showAlertIcon,
                                               const std::string& errorParam) {
  showPathError(title, text, installLocation, showAlertIcon, errorParam);
}

// The alert of a location error: UI action 8, no error code, quit needs confirmation, key "PathError"; then the
// mediator's path alert and a sync.
void WorkflowManager::showPathError(const std::string& title, const std::string& text,
                                    const std::string& installLocation, bool incorrectLocation,
                                    const std::string& errorParam) {
  storeUIAction(UIAction::kAlertShown);
  sharedState().errorCode = 0;
  sharedState().confirmQuit = 1;
  sharedState().setErrorKey(kPathErrorKey);
  context_.viewMediator().showPathErrorAlert(title, text, installLocation, incorrectLocation, errorParam);
  syncWorkflowStateToPeer();
}

// Hands the context's proxy credentials to the mediator, both analytics back ends and the other process.
void WorkflowManager::passOnProxyCredentials() {
  ApplicationContextInterface& application = context_.applicationContext();
  const std::string userName = application.getProxyUserName();
  const std::string password = application.getProxyPassword();
  context_.viewMediator().setProxyCredentials(userName, password);
  QELTWrapper::getInstance()->setProxyAuthentication(userName, password);
  RavixWrapper::getInstance()->setProxyAuthentication(userName, password);
  const std::string payload =
      BuildProxyDataPayload(userName, password, context_.flag(WorkflowContext::Flag::kRememberProxy));
  if (payload.empty()) {
    log(quil::QUIL_LOG_ERROR, "%s", kProxyDataNotBuilt);
    return;
  }
  context_.messageGateway().sendPacket(CB_PktID_ProxyData, payload);
}
