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
#include "workflow/internal/state_operations.h"
#include "workflow/peer_channel.h"
#include "workflow/workflow_view.h"

namespace {

// Step machine code has its own constant with this text, which welcomeWorkflowName and
// signOnWorkflowName return under the combined welcome. The two must stay equal, or the events of
// one welcome page end up under different workflow names.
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
// Shared by showElevatedStartRefused and reportOtherProcessInactive, so a refused start and a lost
// channel carry the same error detail and differ in the error code or the page text.
constexpr char kOtherProcessInactiveDetail[] = "OtherProcessInactive";
constexpr char kProductDataThreadFailed[] = "failed to create a new GetProductsData thread.";
using install_errors::kGenericError;
// polkit refused the administrator's authorisation: installing needs an administrator.
using install_errors::kAdminRequired;
constexpr int kTestWorkflowProductProgress = 100;

}  // namespace

using workflow_internal::StateOperations;

// Works out three independent reasons to show the page (elevation info, web sign-on info, the
// personal-information notice) and shows it when at least one holds. With none, the machine moves
// straight to START_SIGNIN_WORKFLOW. What it learns on the way, alreadySignedIn and
// piiNoticeNeeded, is read by later states.
void StateOperations::performShowWelcomeScreen(WorkflowManager& w) {
  WorkflowView& view = w.context_.viewMediator();
  // The test workflow gets the bare page: no profile lookup, no analytics and no notice check, and
  // step_.alreadySignedIn is left untouched.
  if (w.context_.flag(WorkflowContext::Flag::kTestWorkflow)) {
    w.sharedState().state = WorkflowState::SHOWING_WELCOME_SCREEN;
    view.showWelcomeScreen(false, false, false);
    return;
  }
  ApplicationContextInterface& application = w.context_.applicationContext();
  QELTWrapper* qelt = QELTWrapper::getInstance();
  RavixWrapper* ravix = RavixWrapper::getInstance();
  const bool combined = combinedWelcome(w);
  // An elevated process has nothing to ask for, so it drops this reason. A combined run that is
  // not elevated has it set, and therefore gets the page even when the user is signed in and has
  // accepted the notice.
  const bool showElevationInfo = combined && !w.context_.flag(WorkflowContext::Flag::kElevated);
  // Either a user GUID in the launch configuration or the system check is enough. The value
  // matters only when no user is signed in on the device; otherwise the branch below ignores it.
  const bool webSSO =
      !application.getLaunchConfig().getUserGuid().empty() || SystemBrowserInfo::getInstance()->isOSBefore10_12();

  // Cleared before the check because this state can run again, for example after the user accepts
  // an older compatible version. Without the combined welcome it stays false, and the notice is
  // left to performShowPiiScreen.
  w.productCheck_.setPiiNoticeNeeded(false);
  if (combined) {
    const bool accepted = w.isPiiNoticeShown();
    w.productCheck_.setPiiNoticeNeeded(!accepted);
    ravix->sendEvent("", kCombinedWorkflowName, kCheckType, kPiiAcceptedSubtype, accepted ? "yes" : "no", {});
  }

  TAVOUserProfile& profile = w.context_.userProfile();
  profile.setProxyCredentials(application.getProxyUserName(), application.getProxyPassword());
  // Kept in the step state because the sign-in decision is taken in a later step, by
  // performStartSignInWorkflow.
  w.step_.alreadySignedIn = profile.getDefaultUserForClientId();

  bool showSSOInfo = false;
  if (w.step_.alreadySignedIn) {
    qelt->sendServiceEvent(kAlreadySignedInEvent);
    ravix->sendEvent(kAlreadySignedInEvent, welcomeWorkflowName(w), kCheckType, kSignedOnDeviceSubtype, "yes", {});
  } else {
    ravix->sendEvent("", welcomeWorkflowName(w), kCheckType, kSignedOnDeviceSubtype, "no", {});
    if (webSSO) {
      ravix->sendEvent("", welcomeWorkflowName(w), kCheckType, kSignedOnWebSubtype, "yes", {});
      ravix->sendEvent(kWebSsoWelcomeEvent, signOnWorkflowName(w), kCheckType, kSsoExperienceSubtype, "yes", {});
      showSSOInfo = true;
    } else {
      ravix->sendEvent("", welcomeWorkflowName(w), kCheckType, kSignedOnWebSubtype, "no", {});
      qelt->sendServiceEvent(kWelcomeSkippedEvent);
      ravix->sendEvent(kWelcomeSkippedEvent, signOnWorkflowName(w), kCheckType, kSsoExperienceSubtype, "no", {});
    }
  }

  // Example: a combined run in an elevated process, user signed in, notice accepted gives false,
  // false, false, so no page. If the notice is still open, the third value is true and the page
  // appears for the notice alone.
  if (!showSSOInfo && !showElevationInfo && !w.productCheck_.piiNoticeNeeded()) {
    // No page: with the combined welcome the elevated process, which the page would have started, starts now.
    if (combined && !w.context_.initMessageGateway()) {
      // The state is not moved on here: without the gateway the run must not go on to sign-in as
      // if the other process were there.
      w.log(quil::QUIL_LOG_ERROR, "%s", kGatewayNotStarted);
      showElevatedStartRefused(w);
      return;
    }
    w.sharedState().state = WorkflowState::START_SIGNIN_WORKFLOW;
    return;
  }
  qelt->sendServiceEvent(kWelcomeEvent);
  ravix->sendEvent(kWelcomeEvent, signOnWorkflowName(w), "render", "welcome-page", "", {});
  w.sharedState().state = WorkflowState::SHOWING_WELCOME_SCREEN;
  view.showWelcomeScreen(showElevationInfo, showSSOInfo, w.productCheck_.piiNoticeNeeded());
}

// Tells whether the elevated copy could not be started, as seen by the interactive process. The
// elevated copy and the child process answer false without looking at the gateway, since the
// refusal does not concern them.
bool StateOperations::elevatedStartRefusedForThePage(WorkflowManager& w) {
  if (w.context_.flag(WorkflowContext::Flag::kElevated) || w.context_.applicationContext().isChildProcess()) {
    return false;
  }
  const PeerChannel& gateway = w.context_.messageGateway();
  return gateway.elevationUnavailable() || gateway.elevationDenied();
}

// Reports the refusal as an error that cannot be recovered from. Denial is tested first, so it
// wins if the gateway reports both conditions: the user then reads that an administrator is
// required instead of the generic error.
void StateOperations::showElevatedStartRefused(WorkflowManager& w) {
  const PeerChannel& gateway = w.context_.messageGateway();
  w.setErrorDetail(kOtherProcessInactiveDetail);
  if (gateway.elevationDenied()) {
    w.handleInstallError(kAdminRequired, false);
    return;
  }
  // The special page text goes only with an unavailable authorisation. Another failure, such as a
  // gateway that did not start, passes an empty key with the same generic error.
  w.handleInstallError(kGenericError, false, gateway.elevationUnavailable() ? kElevationUnavailableKey : "");
}

// Skips the sign-in page for a user found by the welcome step. This state is also entered again
// when the user declines to quit on a sign-in page, which brings that page back.
void StateOperations::performStartSignInWorkflow(WorkflowManager& w) {
  if (w.step_.alreadySignedIn) {
    w.sharedState().state = WorkflowState::SHOW_SURVEY_SCREEN;
    return;
  }
  w.sharedState().state = WorkflowState::SHOWING_SIGNIN_SCREEN;
  w.context_.viewMediator().showSignInScreen();
}

// Completes the profile after the sign-in page has answered, then reports the login and picks the
// next state. The profile is given its token and proxy credentials before initWithDeviceToken,
// which must not run ahead of them.
void StateOperations::performSignInComplete(WorkflowManager& w) {
  ApplicationContextInterface& application = w.context_.applicationContext();
  // Credentials go to the store only if the user asked for them to be remembered. The store is
  // used strictly between createLibRef and freeLibRef, so an early return added in between would
  // leave the reference held.
  if (w.context_.flag(WorkflowContext::Flag::kRememberProxy)) {
    BRIXQPMWRAPPER store;
    store.createLibRef();
    store.setProxyCredentials(application.getProxyUserName(), application.getProxyPassword());
    store.freeLibRef();
  }
  // A device token taken from the sign-in redirect; the code exchange keeps its token in the client itself.
  TAVOUserProfile& profile = w.context_.userProfile();
  const std::string deviceToken = w.context_.text(WorkflowContext::Text::kDeviceToken);
  // An empty text means there was no token in the redirect; setting it anyway would replace the
  // token the client already holds after a code exchange.
  if (!deviceToken.empty()) profile.setDeviceToken(deviceToken);
  profile.setProxyCredentials(application.getProxyUserName(), application.getProxyPassword());
  profile.initWithDeviceToken();

  QELTWrapper::getInstance()->sendServiceEvent(kLoginEvent);
  WorkflowView& view = w.context_.viewMediator();
  RavixWrapper* ravix = RavixWrapper::getInstance();
  if (view.showSSOInfo) {
    ravix->sendEvent(kLoginEvent, signOnWorkflowName(w), kSuccessType, kSignInSubtype, "sso", {});
  } else {
    ravix->sendEvent(kLoginEvent, welcomeWorkflowName(w), kSuccessType, kSignInSubtype,
                     view.socialSignIn ? "social-pomo" : "pomo", {});
  }
  // The test workflow jumps over both the survey and the personal-information states.
  w.sharedState().state = w.context_.flag(WorkflowContext::Flag::kTestWorkflow) ? WorkflowState::SHOW_MAIN_SCREEN
                                                                                : WorkflowState::SHOW_SURVEY_SCREEN;
}

// Ends in one of three ways: survey switched off, answer already known, or page shown. The first
// two go straight to SHOW_PII_SCREEN and are told apart in analytics by "skipped" and "yes"; the
// third reports "no" and waits for the page.
void StateOperations::performShowSurveyScreen(WorkflowManager& w) {
  RavixWrapper* ravix = RavixWrapper::getInstance();
  if (!w.context_.applicationContext().getLaunchConfig().isShowSurvey()) {
    QELTWrapper::getInstance()->sendServiceEvent(kSurveySkippedEvent);
    ravix->sendEvent(kSurveySkippedEvent, kSurveyWorkflow, kCheckType, kSurveyFilledSubtype, "skipped", {});
    w.sharedState().state = WorkflowState::SHOW_PII_SCREEN;
    return;
  }
  // Sent only when the survey is enabled, and ahead of the fetch, so it also goes out when the
  // survey turns out to need no page.
  w.sendAudienceMatch();
  SurveyManager& survey = w.context_.surveyManager();
  const int result = survey.fetchSurvey();
  if (result == SurveyManager::kSkillKnown) {  // nothing left to ask
    QELTWrapper::getInstance()->sendServiceEvent(kSurveySkippedEvent);
    ravix->sendEvent(kSurveySkippedEvent, kSurveyWorkflow, kCheckType, kSurveyFilledSubtype, "yes", {});
    w.sharedState().state = WorkflowState::SHOW_PII_SCREEN;
    return;
  }
  ravix->sendEvent("", kSurveyWorkflow, kCheckType, kSurveyFilledSubtype, "no", {});
  w.sharedState().state = WorkflowState::SHOWING_SURVEY_SCREEN;
  w.context_.viewMediator().showSurveyScreen(static_cast<unsigned>(result));
  survey.sendWebAnalyticsBeacon(true);
}

// The spinner replaces the page before the answers are submitted, because submitSurvey is called
// on the workflow thread and the next state is not set until it returns.
void StateOperations::performSurveyScreenShown(WorkflowManager& w) {
  w.setCurrentScreen(WorkflowScreen::SPINNER_AFTER_SURVEY_SCREEN);
  w.context_.viewMediator().showSpinnerScreen();
  w.context_.surveyManager().submitSurvey();
  w.sharedState().state = WorkflowState::SHOW_PII_SCREEN;
}

void StateOperations::performShowPiiScreen(WorkflowManager& w) {
  // With the combined welcome the notice was part of the welcome page.
  if (combinedWelcome(w)) {
    // The flag comes from performShowWelcomeScreen. Example: notice not yet accepted gives
    // piiNoticeNeeded true, so the machine passes through PII_SCREEN_SHOWN, where the consent is
    // saved; if it was accepted earlier, it goes directly to the main page. This branch returns
    // before isShowPII is consulted, so that setting has no effect on a combined welcome.
    w.sharedState().state =
        w.productCheck_.piiNoticeNeeded() ? WorkflowState::PII_SCREEN_SHOWN : WorkflowState::SHOW_MAIN_SCREEN;
    return;
  }
  RavixWrapper* ravix = RavixWrapper::getInstance();
  // Switched off by configuration: no page is shown and no consent is saved or reported, only the
  // skip.
  if (!w.context_.applicationContext().getLaunchConfig().isShowPII()) {
    QELTWrapper::getInstance()->sendServiceEvent(kPiiSkippedEvent);
    ravix->sendEvent(kPiiSkippedEvent, kPiiWorkflow, kCheckType, kPiiAcceptedSubtype, "skipped", {});
    w.sharedState().state = WorkflowState::SHOW_MAIN_SCREEN;
    return;
  }
  if (!w.isPiiNoticeShown()) {
    ravix->sendEvent("", kPiiWorkflow, kCheckType, kPiiAcceptedSubtype, "no", {});
    w.sharedState().state = WorkflowState::SHOWING_PII_SCREEN;
    w.context_.viewMediator().showPiiScreen();
    return;
  }
  ravix->sendEvent(kPiiAlreadyAcceptedEvent, kPiiWorkflow, kCheckType, kPiiAcceptedSubtype, "yes", {});
  // No page is needed for a notice accepted earlier, but the consent is still reported, with the
  // locale and the signed-in account.
  QELTWrapper::Params params = {
      {kLocaleParameter, w.context_.applicationContext().getLocale()},
      {kMorvaIdParameter, w.context_.text(WorkflowContext::Text::kSignedInAccountId)},
  };
  QELTWrapper::getInstance()->sendPIIConsentEvent(params, true);
  w.sharedState().state = WorkflowState::SHOW_MAIN_SCREEN;
}

// Reached from the notice page and from the combined welcome, so the consent is saved in one place
// for both.
void StateOperations::performPiiScreenShown(WorkflowManager& w) {
  w.savePiiNoticeConsent();
  w.sharedState().state = WorkflowState::SHOW_MAIN_SCREEN;
}

// The error of a missing elevated process: error 1, not recoverable, detail "OtherProcessInactive".
void WorkflowManager::reportOtherProcessInactive() {
  log(quil::QUIL_LOG_ERROR, "%s", kOtherProcessInactive);
  setErrorDetail(kOtherProcessInactiveDetail);
  handleInstallError(kGenericError, false);
}

// Shows the main page, checks that the other process can be reached, then starts the data fetches
// and hands over. The page comes before the check, so an error is raised with the main page
// already up.
void StateOperations::performShowMainScreen(WorkflowManager& w) {
  WorkflowView& view = w.context_.viewMediator();
  QELTWrapper::getInstance()->sendCarouselLoadEvent(true);
  view.showMainScreen();
  // An elevated process can go on without a channel, as it performs the elevated states itself.
  // Any other process would wait for a peer that is not there, so it reports the error and leaves
  // the state unchanged.
  if (!w.context_.messageGateway().channelUp() && !w.context_.flag(WorkflowContext::Flag::kElevated)) {
    w.reportOtherProcessInactive();
    return;
  }
  // The test workflow stops here: it parks in a state that waits for a page, with progress set to
  // 100, and neither fetches data nor contacts the peer.
  if (w.context_.flag(WorkflowContext::Flag::kTestWorkflow)) {
    w.sharedState().state = WorkflowState::SHOWING_PII_SCREEN;
    view.updateProductProgress(kTestWorkflowProductProgress);
    return;
  }
  // The thread start is the last operand, so it is attempted only for a suite application in a run
  // that is not silent. A failed start is logged as a warning and the installation continues
  // without that data.
  if (w.context_.applicationContext().getLaunchConfig().isSuiteAppSapCode() &&
      !w.context_.flag(WorkflowContext::Flag::kSilent) && !w.productCheck_.startProductDataThread()) {
    w.log(quil::QUIL_LOG_WARN, "%s", kProductDataThreadFailed);
  }
  w.context_.appletHost().fetchFeaturesData();
  // The state moves before the init data and the sync are sent, so the sync follows the move to
  // the download state; synced earlier, the peer could be told of SHOW_MAIN_SCREEN instead.
  w.sharedState().state = WorkflowState::DOWNLOAD_MLM_APPLICATION_XML;
  w.context_.messageGateway().sendInitData();
  w.syncWorkflowStateToPeer();
}
