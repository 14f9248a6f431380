// The states of the pages before the installation: sign-in, survey, the personal-information notice and the main
// page, where the interactive process hands the workflow over to the elevated one.
#include <map>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/launch_config.h"
#include "foundation/shared_constants.h"
#include "workflow/applet_host.h"
#include "workflow/peer_channel.h"
#include "workflow/survey_client.h"
#include "workflow/workflow_manager.h"
#include "workflow/workflow_view.h"

namespace {

constexpr char kSurveySkippedEvent[] = "brix-survey-skipped";
constexpr char kSurveyWorkflow[] = "Survey";
constexpr char kCheckType[] = "check";
constexpr char kSurveyFilledSubtype[] = "survey-filled";

constexpr char kPiiSkippedEvent[] = "brix-pii-skipped";
constexpr char kPiiAlreadyAcceptedEvent[] = "brix-pii-already-accepted";
constexpr char kPiiWorkflow[] = "PII";
constexpr char kPiiAcceptedSubtype[] = "pii-accepted-on-device";
constexpr char kLocaleParameter[] = "locale";
constexpr char kMorvaIdParameter[] = "morvaID";

constexpr char kOtherProcessInactive[] = "Error Case: In parent process and otherProcessNotActive";
constexpr char kOtherProcessInactiveDetail[] = "OtherProcessInactive";
constexpr char kProductDataThreadFailed[] = "failed to create a new GetProductsData thread.";
constexpr uint32_t kGenericError = 1;
constexpr int kTestWorkflowProductProgress = 100;

}  // namespace

void WorkflowManager::performStartSignInWorkflow() {
  if (alreadySignedIn_) {
    sharedState_.state = WorkflowState::SHOW_SURVEY_SCREEN;
    return;
  }
  context_.viewMediator().showSignInScreen();
  sharedState_.state = WorkflowState::SHOWING_SIGNIN_SCREEN;
}

void WorkflowManager::performShowSurveyScreen() {
  RavixWrapper* ravix = RavixWrapper::getInstance();
  if (!context_.applicationContext().getLaunchConfig().isShowSurvey()) {
    QELTWrapper::getInstance()->sendServiceEvent(kSurveySkippedEvent);
    ravix->sendEvent(kSurveySkippedEvent, kSurveyWorkflow, kCheckType, kSurveyFilledSubtype, "skipped", {});
    sharedState_.state = WorkflowState::SHOW_PII_SCREEN;
    return;
  }
  sendAudienceMatch();
  SurveyClient& survey = context_.surveyManager();
  const int result = survey.fetchSurvey();
  if (result == SurveyClient::kNoSurveyToShow) {
    QELTWrapper::getInstance()->sendServiceEvent(kSurveySkippedEvent);
    ravix->sendEvent(kSurveySkippedEvent, kSurveyWorkflow, kCheckType, kSurveyFilledSubtype, "yes", {});
    sharedState_.state = WorkflowState::SHOW_PII_SCREEN;
    return;
  }
  ravix->sendEvent("", kSurveyWorkflow, kCheckType, kSurveyFilledSubtype, "no", {});
  context_.viewMediator().showSurveyScreen(static_cast<unsigned>(result));
  sharedState_.state = WorkflowState::SHOWING_SURVEY_SCREEN;
  survey.sendWebAnalyticsBeacon(true);
}

void WorkflowManager::performSurveyScreenShown() {
  setCurrentScreen(WorkflowScreen::SPINNER_AFTER_SURVEY_SCREEN);
  context_.viewMediator().showSpinnerScreen();
  context_.surveyManager().submitSurvey();
  sharedState_.state = WorkflowState::SHOW_PII_SCREEN;
}

void WorkflowManager::performShowPiiScreen() {
  // With the combined welcome the notice was part of the welcome page.
  if (combinedWelcome()) {
    sharedState_.state = piiNoticeNeeded_ ? WorkflowState::PII_SCREEN_SHOWN : WorkflowState::SHOW_MAIN_SCREEN;
    return;
  }
  RavixWrapper* ravix = RavixWrapper::getInstance();
  if (!context_.applicationContext().getLaunchConfig().isShowPII()) {
    QELTWrapper::getInstance()->sendServiceEvent(kPiiSkippedEvent);
    ravix->sendEvent(kPiiSkippedEvent, kPiiWorkflow, kCheckType, kPiiAcceptedSubtype, "skipped", {});
    sharedState_.state = WorkflowState::SHOW_MAIN_SCREEN;
    return;
  }
  if (!isPiiNoticeShown()) {
    ravix->sendEvent("", kPiiWorkflow, kCheckType, kPiiAcceptedSubtype, "no", {});
    context_.viewMediator().showPiiScreen();
    sharedState_.state = WorkflowState::SHOWING_PII_SCREEN;
    return;
  }
  ravix->sendEvent(kPiiAlreadyAcceptedEvent, kPiiWorkflow, kCheckType, kPiiAcceptedSubtype, "yes", {});
  QELTWrapper::Params params = {
      {kLocaleParameter, context_.applicationContext().getLocale()},
      {kMorvaIdParameter, context_.text(WorkflowContext::Text::kSignedInAccountId)},
  };
  QELTWrapper::getInstance()->sendPIIConsentEvent(params, true);
  sharedState_.state = WorkflowState::SHOW_MAIN_SCREEN;
}

void WorkflowManager::performPiiScreenShown() {
  savePiiNoticeConsent();
  sharedState_.state = WorkflowState::SHOW_MAIN_SCREEN;
}

void WorkflowManager::performShowMainScreen() {
  WorkflowView& view = context_.viewMediator();
  QELTWrapper::getInstance()->sendCarouselLoadEvent(true);
  view.showMainScreen();
  if (!context_.messageGateway().channelUp() && !context_.flag(WorkflowContext::Flag::kElevated)) {
    log(quil::QUIL_LOG_ERROR, "%s", kOtherProcessInactive);
    setErrorDetail(kOtherProcessInactiveDetail);
    handleInstallError(kGenericError, false);
    return;
  }
  if (context_.flag(WorkflowContext::Flag::kTestWorkflow)) {
    sharedState_.state = WorkflowState::SHOWING_PII_SCREEN;
    view.updateProductProgress(kTestWorkflowProductProgress);
    return;
  }
  if (context_.applicationContext().getLaunchConfig().isSuiteAppSapCode() &&
      !context_.flag(WorkflowContext::Flag::kSilent) &&
      !productDataThread_.start(&WorkflowManager::productDataThreadProc, this)) {
    log(quil::QUIL_LOG_WARN, "%s", kProductDataThreadFailed);
  }
  context_.appletHost().fetchFeaturesData();
  sharedState_.state = WorkflowState::DOWNLOAD_MLM_APPLICATION_XML;
  context_.messageGateway().sendInitData();
  syncWorkflowStateToPeer();
}
