// The states of the pages before the installation: sign-in, survey, the personal-information notice and the main
// page, where the interactive process hands the workflow over to the elevated one.
//
// A state that shows a page enters its waiting state first: the page's answer (a state written on the main thread)
// may come at once, and the step must not overwrite it.
#include <map>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/launch_config.h"
#include "app/system_browser_info.h"
#include "foundation/shared_constants.h"
#include "preferences/brix_qpm_wrapper.h"
#include "services/survey_manager.h"
#include "services/tavo_user_profile.h"
#include "workflow/applet_host.h"
#include "workflow/install_errors.h"
#include "workflow/peer_channel.h"
#include "workflow/workflow_manager.h"
#include "workflow/workflow_view.h"

namespace {

constexpr char kCombinedWorkflowName[] = "Elevation+SSO+PII";
constexpr char kCheckType[] = "check";
constexpr char kPiiAcceptedSubtype[] = "pii-accepted-on-device";
constexpr char kAlreadySignedInEvent[] = "brix-already-signed-in";
constexpr char kSignedOnDeviceSubtype[] = "signed-on-device";
constexpr char kSignedOnWebSubtype[] = "signed-on-web";
constexpr char kWebSsoWelcomeEvent[] = "brix-webSSO-welcome";
constexpr char kWelcomeSkippedEvent[] = "brix-welcome-skipped";
constexpr char kSsoExperienceSubtype[] = "sso-experience";
constexpr char kWelcomeEvent[] = "brix-welcome";
constexpr char kGatewayNotStarted[] = "Some error occured in initializing MessageGateway.";
// The page's text when nobody could be asked for an administrator's authorisation: what to install.
constexpr char kElevationUnavailableKey[] = "InitErrorElevationUnavailable";

constexpr char kLoginEvent[] = "brix-login";
constexpr char kSuccessType[] = "success";
constexpr char kSignInSubtype[] = "signin";

constexpr char kSurveySkippedEvent[] = "brix-survey-skipped";
constexpr char kSurveyWorkflow[] = "Survey";
constexpr char kSurveyFilledSubtype[] = "survey-filled";

constexpr char kPiiSkippedEvent[] = "brix-pii-skipped";
constexpr char kPiiAlreadyAcceptedEvent[] = "brix-pii-already-accepted";
constexpr char kPiiWorkflow[] = "PII";
constexpr char kLocaleParameter[] = "locale";
constexpr char kMorvaIdParameter[] = "morvaID";

constexpr char kOtherProcessInactive[] = "Error Case: In parent process and otherProcessNotActive";
constexpr char kOtherProcessInactiveDetail[] = "OtherProcessInactive";
constexpr char kProductDataThreadFailed[] = "failed to create a new GetProductsData thread.";
using install_errors::kGenericError;
constexpr int kTestWorkflowProductProgress = 100;

}  // namespace

void WorkflowManager::performShowWelcomeScreen() {
  WorkflowView& view = context_.viewMediator();
  if (context_.flag(WorkflowContext::Flag::kTestWorkflow)) {
    sharedState().state = WorkflowState::SHOWING_WELCOME_SCREEN;
    view.showWelcomeScreen(false, false, false);
    return;
  }
  ApplicationContextInterface& application = context_.applicationContext();
  QELTWrapper* qelt = QELTWrapper::getInstance();
  RavixWrapper* ravix = RavixWrapper::getInstance();
  const bool combined = combinedWelcome();
  const bool showElevationInfo = combined && !context_.flag(WorkflowContext::Flag::kElevated);
  const bool webSSO = !application.getLaunchConfig().getUserGuid().empty() ||
                      SystemBrowserInfo::getInstance()->isOSBefore10_12();

  productCheck_.setPiiNoticeNeeded(false);
  if (combined) {
    const bool accepted = isPiiNoticeShown();
    productCheck_.setPiiNoticeNeeded(!accepted);
    ravix->sendEvent("", kCombinedWorkflowName, kCheckType, kPiiAcceptedSubtype, accepted ? "yes" : "no", {});
  }

  TAVOUserProfile& profile = context_.userProfile();
  profile.setProxyCredentials(application.getProxyUserName(), application.getProxyPassword());
  alreadySignedIn_ = profile.getDefaultUserForClientId();

  bool showSSOInfo = false;
  if (alreadySignedIn_) {
    qelt->sendServiceEvent(kAlreadySignedInEvent);
    ravix->sendEvent(kAlreadySignedInEvent, welcomeWorkflowName(), kCheckType, kSignedOnDeviceSubtype, "yes", {});
  } else {
    ravix->sendEvent("", welcomeWorkflowName(), kCheckType, kSignedOnDeviceSubtype, "no", {});
    if (webSSO) {
      ravix->sendEvent("", welcomeWorkflowName(), kCheckType, kSignedOnWebSubtype, "yes", {});
      ravix->sendEvent(kWebSsoWelcomeEvent, signOnWorkflowName(), kCheckType, kSsoExperienceSubtype, "yes", {});
      showSSOInfo = true;
    } else {
      ravix->sendEvent("", welcomeWorkflowName(), kCheckType, kSignedOnWebSubtype, "no", {});
      qelt->sendServiceEvent(kWelcomeSkippedEvent);
      ravix->sendEvent(kWelcomeSkippedEvent, signOnWorkflowName(), kCheckType, kSsoExperienceSubtype, "no", {});
    }
  }

  if (!showSSOInfo && !showElevationInfo && !productCheck_.piiNoticeNeeded()) {
    // No page: with the combined welcome the elevated process, which the page would have started, starts now.
    if (combined && !context_.initMessageGateway()) {
      log(quil::QUIL_LOG_ERROR, "%s", kGatewayNotStarted);
      setErrorDetail(kOtherProcessInactiveDetail);
      handleInstallError(kGenericError, false,
                         context_.messageGateway().elevationUnavailable() ? kElevationUnavailableKey : "");
      return;
    }
    sharedState().state = WorkflowState::START_SIGNIN_WORKFLOW;
    return;
  }
  qelt->sendServiceEvent(kWelcomeEvent);
  ravix->sendEvent(kWelcomeEvent, signOnWorkflowName(), "render", "welcome-page", "", {});
  sharedState().state = WorkflowState::SHOWING_WELCOME_SCREEN;
  view.showWelcomeScreen(showElevationInfo, showSSOInfo, productCheck_.piiNoticeNeeded());
}

void WorkflowManager::performStartSignInWorkflow() {
  if (alreadySignedIn_) {
    sharedState().state = WorkflowState::SHOW_SURVEY_SCREEN;
    return;
  }
  sharedState().state = WorkflowState::SHOWING_SIGNIN_SCREEN;
  context_.viewMediator().showSignInScreen();
}

void WorkflowManager::performSignInComplete() {
  ApplicationContextInterface& application = context_.applicationContext();
  if (context_.flag(WorkflowContext::Flag::kRememberProxy)) {
    BRIXQPMWRAPPER store;
    store.createLibRef();
    store.setProxyCredentials(application.getProxyUserName(), application.getProxyPassword());
    store.freeLibRef();
  }
  // A device token taken from the sign-in redirect; the code exchange keeps its token in the client itself.
  TAVOUserProfile& profile = context_.userProfile();
  const std::string deviceToken = context_.text(WorkflowContext::Text::kDeviceToken);
  if (!deviceToken.empty()) profile.setDeviceToken(deviceToken);
  profile.setProxyCredentials(application.getProxyUserName(), application.getProxyPassword());
  profile.initWithDeviceToken();

  QELTWrapper::getInstance()->sendServiceEvent(kLoginEvent);
  WorkflowView& view = context_.viewMediator();
  RavixWrapper* ravix = RavixWrapper::getInstance();
  if (view.showSSOInfo) {
    ravix->sendEvent(kLoginEvent, signOnWorkflowName(), kSuccessType, kSignInSubtype, "sso", {});
  } else {
    ravix->sendEvent(kLoginEvent, welcomeWorkflowName(), kSuccessType, kSignInSubtype,
                     view.socialSignIn ? "social-pomo" : "pomo", {});
  }
  sharedState().state = context_.flag(WorkflowContext::Flag::kTestWorkflow) ? WorkflowState::SHOW_MAIN_SCREEN
                                                                           : WorkflowState::SHOW_SURVEY_SCREEN;
}

void WorkflowManager::performShowSurveyScreen() {
  RavixWrapper* ravix = RavixWrapper::getInstance();
  if (!context_.applicationContext().getLaunchConfig().isShowSurvey()) {
    QELTWrapper::getInstance()->sendServiceEvent(kSurveySkippedEvent);
    ravix->sendEvent(kSurveySkippedEvent, kSurveyWorkflow, kCheckType, kSurveyFilledSubtype, "skipped", {});
    sharedState().state = WorkflowState::SHOW_PII_SCREEN;
    return;
  }
  sendAudienceMatch();
  SurveyManager& survey = context_.surveyManager();
  const int result = survey.fetchSurvey();
  if (result == SurveyManager::kSkillKnown) {  // nothing left to ask
    QELTWrapper::getInstance()->sendServiceEvent(kSurveySkippedEvent);
    ravix->sendEvent(kSurveySkippedEvent, kSurveyWorkflow, kCheckType, kSurveyFilledSubtype, "yes", {});
    sharedState().state = WorkflowState::SHOW_PII_SCREEN;
    return;
  }
  ravix->sendEvent("", kSurveyWorkflow, kCheckType, kSurveyFilledSubtype, "no", {});
  sharedState().state = WorkflowState::SHOWING_SURVEY_SCREEN;
  context_.viewMediator().showSurveyScreen(static_cast<unsigned>(result));
  survey.sendWebAnalyticsBeacon(true);
}

void WorkflowManager::performSurveyScreenShown() {
  setCurrentScreen(WorkflowScreen::SPINNER_AFTER_SURVEY_SCREEN);
  context_.viewMediator().showSpinnerScreen();
  context_.surveyManager().submitSurvey();
  sharedState().state = WorkflowState::SHOW_PII_SCREEN;
}

void WorkflowManager::performShowPiiScreen() {
  // With the combined welcome the notice was part of the welcome page.
  if (combinedWelcome()) {
    sharedState().state =
        productCheck_.piiNoticeNeeded() ? WorkflowState::PII_SCREEN_SHOWN : WorkflowState::SHOW_MAIN_SCREEN;
    return;
  }
  RavixWrapper* ravix = RavixWrapper::getInstance();
  if (!context_.applicationContext().getLaunchConfig().isShowPII()) {
    QELTWrapper::getInstance()->sendServiceEvent(kPiiSkippedEvent);
    ravix->sendEvent(kPiiSkippedEvent, kPiiWorkflow, kCheckType, kPiiAcceptedSubtype, "skipped", {});
    sharedState().state = WorkflowState::SHOW_MAIN_SCREEN;
    return;
  }
  if (!isPiiNoticeShown()) {
    ravix->sendEvent("", kPiiWorkflow, kCheckType, kPiiAcceptedSubtype, "no", {});
    sharedState().state = WorkflowState::SHOWING_PII_SCREEN;
    context_.viewMediator().showPiiScreen();
    return;
  }
  ravix->sendEvent(kPiiAlreadyAcceptedEvent, kPiiWorkflow, kCheckType, kPiiAcceptedSubtype, "yes", {});
  QELTWrapper::Params params = {
      {kLocaleParameter, context_.applicationContext().getLocale()},
      {kMorvaIdParameter, context_.text(WorkflowContext::Text::kSignedInAccountId)},
  };
  QELTWrapper::getInstance()->sendPIIConsentEvent(params, true);
  sharedState().state = WorkflowState::SHOW_MAIN_SCREEN;
}

void WorkflowManager::performPiiScreenShown() {
  savePiiNoticeConsent();
  sharedState().state = WorkflowState::SHOW_MAIN_SCREEN;
}

void WorkflowManager::reportOtherProcessInactive() {
  log(quil::QUIL_LOG_ERROR, "%s", kOtherProcessInactive);
  setErrorDetail(kOtherProcessInactiveDetail);
  handleInstallError(kGenericError, false);
}

void WorkflowManager::performShowMainScreen() {
  WorkflowView& view = context_.viewMediator();
  QELTWrapper::getInstance()->sendCarouselLoadEvent(true);
  view.showMainScreen();
  if (!context_.messageGateway().channelUp() && !context_.flag(WorkflowContext::Flag::kElevated)) {
    reportOtherProcessInactive();
    return;
  }
  if (context_.flag(WorkflowContext::Flag::kTestWorkflow)) {
    sharedState().state = WorkflowState::SHOWING_PII_SCREEN;
    view.updateProductProgress(kTestWorkflowProductProgress);
    return;
  }
  if (context_.applicationContext().getLaunchConfig().isSuiteAppSapCode() &&
      !context_.flag(WorkflowContext::Flag::kSilent) &&
      !productCheck_.startProductDataThread()) {
    log(quil::QUIL_LOG_WARN, "%s", kProductDataThreadFailed);
  }
  context_.appletHost().fetchFeaturesData();
  sharedState().state = WorkflowState::DOWNLOAD_MLM_APPLICATION_XML;
  context_.messageGateway().sendInitData();
  syncWorkflowStateToPeer();
}
