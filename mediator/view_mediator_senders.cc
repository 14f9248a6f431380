// ViewMediatorBase: the native-to-page messages. Each stores the screen it shows, sends its analytics events, then
// builds its data (empty, JsonCpp's compact form, or the message record) and hands it to sendMessageToView.
#include <json/json.h>

#include <string>
#include <vector>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/launch_config.h"
#include "app/products_data.h"
#include "foundation/shared_constants.h"
#include "mediator/internal/mediator_reach.h"
#include "mediator/internal/page_json.h"
#include "mediator/json_message_data.h"
#include "mediator/mediator_context.h"
#include "mediator/view_mediator_base.h"
#include "services/personalized_carousel_manager.h"
#include "workflow/workflow_manager.h"

namespace {

// A field filled from these reaches the page as a JSON string, not a JSON boolean. In JavaScript
// the string "false" counts as true, so the receiving side has to compare the text.
// showWelcomeScreen sends real booleans instead, so the two forms must not be swapped within a
// message.
constexpr char kTrue[] = "true";
constexpr char kFalse[] = "false";

const char* TrueOrFalse(bool value) { return value ? kTrue : kFalse; }

// The quit confirmation's reasons to offer, by the screen on show and what the welcome page was told to show.
std::vector<const char*> FeedbackOptions(WorkflowScreen screen, bool showSSOInfo, bool showElevationInfo,
                                         bool showPIINotice) {
  // The three flags matter for WELCOME_SCREEN alone; the other cases return fixed lists. The order
  // of each list is kept in the array that showQuitConfirmation sends.
  switch (screen) {
    case WorkflowScreen::NO_SCREEN:
    case WorkflowScreen::SPINNER_BEFORE_WELCOME_SCREEN:
    case WorkflowScreen::SPINNER_BETWEEN_WELCOME_POMO:
    case WorkflowScreen::SPINNER_BEFORE_POMO_TYPE3:
    case WorkflowScreen::SPINNER_BEFORE_WEBSSO_POLLING_SCREEN:
      return {"InstallerStuck", "TakingTooLong", "InstallDifferentApp", "ChangedMind", "SomethingElse"};
    case WorkflowScreen::WELCOME_SCREEN: {
      std::vector<const char*> options;
      // The list is built in display order, and some reasons exclude others. With elevation and
      // SSO both shown and no PII notice it is NoMorvaID, CantRememberMorvaID, DontKnowAdmin,
      // InstallDifferentApp, SomethingElse. With elevation alone it is DontKnowAdmin,
      // NoPermissions, InstallDifferentApp, ChangedMind, SomethingElse.
      if (showSSOInfo) options.insert(options.end(), {"NoMorvaID", "CantRememberMorvaID"});
      if (showElevationInfo) options.push_back("DontKnowAdmin");
      if (showElevationInfo && !showSSOInfo) options.push_back("NoPermissions");
      if (showPIINotice) options.push_back("NoDataCollected");
      options.push_back("InstallDifferentApp");
      if (!(showElevationInfo && showSSOInfo)) options.push_back("ChangedMind");
      options.push_back("SomethingElse");
      return options;
    }
    case WorkflowScreen::POMO_SCREEN:
      return {"NoMorvaID", "CantRememberMorvaID", "InstallDifferentApp", "ChangedMind", "SomethingElse"};
    case WorkflowScreen::SURVEY_SCREEN:
    case WorkflowScreen::PII_SCREEN:
      return {"NoDataCollected", "ChangedMind", "SomethingElse"};
    // Screens without a case of their own land here, such as MAIN_SCREEN, LAUNCH_SCREEN and the
    // spinners that follow a sign-in. Unlike the early spinners they do not offer
    // InstallDifferentApp. A new WorkflowScreen value gets this list unless it is added above.
    default:
      return {"InstallerStuck", "TakingTooLong", "ChangedMind", "SomethingElse"};
  }
}

}  // namespace

// Stores no screen, because several phases share this one spinner. A caller that needs the phase
// recorded sets it itself, as the sign-in code does with values such as
// SPINNER_BETWEEN_WELCOME_POMO.
void ViewMediatorBase::showSpinnerScreen() { sendMessageToView("showSpinnerScreen", ""); }

void ViewMediatorBase::showWebSSOPollingScreen() { sendMessageToView("showWebSSOPollingScreen", ""); }

void ViewMediatorBase::showWelcomeScreen(bool elevationInfo, bool ssoInfo, bool piiNotice) {
  setScreen(WorkflowScreen::WELCOME_SCREEN);
  // The flags outlive this message: showQuitConfirmation picks its reasons from them, and the
  // sign-in code reads showSSOInfo to choose between the default browser and the embedded page,
  // clearing it when the browser path fails.
  showElevationInfo = elevationInfo;
  showSSOInfo = ssoInfo;
  showPIINotice = piiNotice;
  Json::Value data(Json::objectValue);
  data["showElevationInfo"] = elevationInfo;
  data["showSSOInfo"] = ssoInfo;
  data["showPIINotice"] = piiNotice;
  sendMessageToView("showWelcomeScreen", mediator::CompactJson(data));
}

void ViewMediatorBase::showSurveyScreen(unsigned questionsAlreadyFilled) {
  setScreen(WorkflowScreen::SURVEY_SCREEN);
  // The event's flag is "true" for exactly 1; both 0 and 2 give "false". The page gets the number
  // itself, as text.
  mediator::SendServiceEvent("brix-survey",
                             {{"survey-common-questions-skipped", TrueOrFalse(questionsAlreadyFilled == 1)}});
  mediator::SendCollectionEvent("brix-survey", "Survey", "render", "survey");
  Json::Value data(Json::objectValue);
  data["surveyQuestionsAlreadyFilled"] = std::to_string(questionsAlreadyFilled);
  sendMessageToView("showSurveyScreen", mediator::CompactJson(data));
}

void ViewMediatorBase::showPiiScreen() {
  setScreen(WorkflowScreen::PII_SCREEN);
  mediator::SendServiceEvent("brix-pii-notice");
  mediator::SendCollectionEvent("brix-pii-notice", "PII", "render", "screen");
  sendMessageToView("showPiiScreen", "");
}

void ViewMediatorBase::showMainScreen() {
  // The carousel's address first: it may ask the personalisation service.
  const std::string carouselUrl = context_.carousel() != nullptr ? context_.carousel()->getUrlFromBrenn() : "";
  setScreen(WorkflowScreen::MAIN_SCREEN);
  mediator::SendServiceEvent("brix-window-load");
  // The wrapper is needed here for the workflow name that labels the collection event. Without it
  // that event is skipped, while the service event and the message still go out.
  if (RavixWrapper* ravix = RavixWrapper::getInstance()) {
    mediator::SendCollectionEvent("brix-window-load", ravix->getInstallWorkflowName(), "render", "screen");
  }
  Json::Value data(Json::objectValue);
  data["brennActionUrl"] = carouselUrl;
  data["showCarousel"] = TrueOrFalse(context_.launchConfig().isShowCarousel());
  // A number sent as text: "200" for a suite app's code, "1000" otherwise.
  data["progressUpdateTime"] = context_.launchConfig().isSuiteAppSapCode() ? "200" : "1000";
  sendMessageToView("showMainScreen", mediator::CompactJson(data));
}

// Does not call setScreen, so the stored screen stays the one beneath the alert, and a quit
// confirmation raised over it offers that screen's reasons.
void ViewMediatorBase::showErrorAlert(const std::string& errorType, unsigned buttonKind, const std::string& errorCode,
                                      const std::string& errorParam, const std::string& errorTitle,
                                      const std::string& moreInfoLink, bool appendParamsAtEnd) {
  Json::Value data(Json::objectValue);
  data["errorType"] = errorType;
  data["errorTitle"] = errorTitle;
  data["errorCode"] = errorCode;
  data["errorParam"] = errorParam;
  data["moreInfoLink"] = moreInfoLink;
  // One number becomes four flags, of which at most one is "true": 1 is open, 2 retry, 3 continue,
  // 4 yes. With 0, or anything above 4, all four are "false".
  data["showOpen"] = TrueOrFalse(buttonKind == 1);
  data["showRetry"] = TrueOrFalse(buttonKind == 2);
  data["showContinue"] = TrueOrFalse(buttonKind == 3);
  data["showYes"] = TrueOrFalse(buttonKind == 4);
  data["appendParamsAtEnd"] = TrueOrFalse(appendParamsAtEnd);
  data["systemRequirementURL"] = context_.products() != nullptr ? context_.products()->getSystemRequirementURL() : "";
  sendMessageToView("showErrorAlert", mediator::CompactJson(data));
}

void ViewMediatorBase::showPathErrorAlert(const std::string& alertTitle, const std::string& alertText,
                                          const std::string& installLocation, bool incorrectLocation,
                                          const std::string& errorParam) {
  Json::Value data(Json::objectValue);
  data["alertTitle"] = alertTitle;
  data["alertText"] = alertText;
  data["installLocation"] = installLocation;
  data["errorParam"] = errorParam;
  data["showAlertIcon"] = kTrue;
  data["incorrectLocation"] = TrueOrFalse(incorrectLocation);
  sendMessageToView("showPathErrorAlert", mediator::CompactJson(data));
}

void ViewMediatorBase::showCompatibilityErrorAlert(const std::string& data) {
  // The text is passed on as it came, without being parsed or wrapped, so the caller must supply
  // it already in the form the page reads.
  sendMessageToView("showCompatibilityErrorAlert", data);
}

void ViewMediatorBase::showProxyAlert() {
  if (QELTWrapper* qelt = QELTWrapper::getInstance()) qelt->sendProxyModeEvent();
  sendMessageToView("showProxyAlert", "");
}

void ViewMediatorBase::updateMLMProgress(int progress, bool isCancelEnabled) {
  JsonMessageData data;
  data.addStringValue("isCancelEnabled", TrueOrFalse(isCancelEnabled));
  // The figure is neither clamped nor checked; 42 goes out as the text "42".
  data.addStringValue("progress", std::to_string(progress));
  sendMessageToView("updateMLMProgress", data.toString());
}

void ViewMediatorBase::updateProductProgress(int progress) {
  JsonMessageData data;
  data.addStringValue("progress", std::to_string(progress));
  sendMessageToView("updateProductProgress", data.toString());
}

void ViewMediatorBase::updateMLMInstallWeightage(const std::string& mlmSize, unsigned weightage) {
  JsonMessageData data;
  data.addStringValue("mlmSize", mlmSize);
  // A weightage of 0 leaves the field out altogether, so the message then holds mlmSize alone; 30
  // adds the text "30".
  if (weightage != 0) data.addStringValue("weightage", std::to_string(weightage));
  sendMessageToView("updateMLMInstallWeightage", data.toString());
}

void ViewMediatorBase::updateCancelButtonState(bool enabled) {
  JsonMessageData data;
  data.addStringValue("enabled", TrueOrFalse(enabled));
  sendMessageToView("updateCancelButtonState", data.toString());
}

void ViewMediatorBase::showQuitConfirmation() {
  WorkflowManager* workflow = context_.workflow();
  mediator::SendCollectionEvent("", "", "render", "feedback");
  // The screen is loaded once, so the whole list follows a single value even if another thread
  // moves the workflow on meanwhile. Without a workflow the choice is NO_SCREEN, which gives the
  // reasons of the early spinners.
  const WorkflowScreen screen = workflow != nullptr ? workflow->sharedState().screen.load() : WorkflowScreen::NO_SCREEN;
  Json::Value options(Json::arrayValue);
  for (const char* option : FeedbackOptions(screen, showSSOInfo, showElevationInfo, showPIINotice)) {
    options.append(option);
  }
  Json::Value data(Json::objectValue);
  data["isMessageFromNative"] = kTrue;
  // The reasons are sent whether or not this flag is set, so the page receives both and the list
  // is filled even when feedback is off.
  data["showQuitConfirmationFeedback"] = context_.launchConfig().isTestFlagSet(kCombinedWelcomeFlag, true);
  data["feedbackOptions"] = options;
  sendMessageToView("showQuitConfirmation", mediator::CompactJson(data));
}

void ViewMediatorBase::showQuittingScreen() { sendMessageToView("showQuittingScreen", ""); }

void ViewMediatorBase::showLaunchingProductScreen() {
  setScreen(WorkflowScreen::LAUNCH_SCREEN);
  sendMessageToView("showLaunchingProductScreen", "");
}

void ViewMediatorBase::showDefaultContent(const std::string& errorURL) {
  JsonMessageData data;
  data.addStringValue("errorURL", errorURL);
  sendMessageToView("showDefaultContent", data.toString());
}
