// ViewMediatorBase: construction, the dispatcher of page messages and what each message does; browser opening and
// the SMS request. The native-to-page senders are in view_mediator_senders.cc.
#include "mediator/view_mediator_base.h"

#include <map>
#include <set>
#include <utility>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/application_context_interface.h"
#include "app/launch_config.h"
#include "app/proxy_credentials.h"
#include "foundation/process_utils.h"
#include "foundation/shared_constants.h"
#include "foundation/tagged_log.h"
#include "mediator/browser_opening.h"
#include "mediator/internal/mediator_reach.h"
#include "mediator/internal/page_json.h"
#include "mediator/mediator_context.h"
#include "services/personalized_carousel_manager.h"
#include "services/survey_manager.h"
#include "services/tavo_user_profile.h"
#include "ui/bridge_origins.h"
#include "ui/browse_object.h"
#include "ui/lmm_open_panel_delegate.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_manager.h"

namespace {

using Params = std::map<std::string, std::string>;

constexpr char kTag[] = "ViewMediatorBase";
const quil::TaggedLog Log{kTag, getRegisteredApplicationLogger};
constexpr char kProcessingMessage[] = "Processing message from view: %s data:%s";
constexpr char kUserCancelledElevation[] = "User cancelled on elevation permission.";
constexpr char kInvalidLirraUrl[] = "Invalid lirraUrl : %s";
// Takes the message name, the state found and the state expected. Both states print in hex with at
// least four digits, so 0x12 shows as 0x0012.
constexpr char kNotInPageState[] = "Ignoring %s: the workflow is in state 0x%04x, not 0x%04x.";
constexpr char kNotTestWorkflow[] = "Ignoring testAppContinueButtonClicked outside the test workflow.";
constexpr char kDocumentRefused[] = "Refused to open \"%s\" as a document: %s.";
constexpr char kNotMakerSite[] = "Not a page of the maker's web site, opened without signing in: %s";
constexpr char kSmsResponse[] = "ctx response %s";
constexpr char kChooserOpen[] = "Ignoring locationChangeClicked: the folder chooser is already open.";
constexpr char kElevationStarting[] = "Ignoring welcomeContinueButtonClick: the elevated process is being started.";

// Message names.
constexpr char kProxyLoginMessage[] = "proxyAlertLoginButtonClicked";
// This constant also feeds the dispatch table, the session list and the masking in LoggedData.
// Renaming the message here keeps all three in step.
constexpr char kSendSmsMessage[] = "sendSMS";
constexpr char kSmsResponseMessage[] = "sendSMSResponse";

// Data keys.
constexpr char kPasswordKey[] = "password";
constexpr char kPhoneNumberKey[] = "phoneNumber";
constexpr char kMaskedValue[] = "***";

// Texts, flags and keys the messages use.
constexpr char kTrue[] = "true";
constexpr char kSelectKey[] = "Select";
constexpr char kContinueKey[] = "Continue";
constexpr char kStartInstallingKey[] = "StartInstalling";
constexpr char kLirraCohort[] = "cohort1";
constexpr char kLirraJumpTarget[] = "lmHome";

// Analytics.
constexpr char kCarousel[] = "Carousel";
constexpr char kPII[] = "PII";
constexpr char kClick[] = "click";
constexpr char kRender[] = "render";
constexpr char kScreen[] = "screen";
constexpr char kCarouselLoadEnd[] = "brix-carousel-load-end";
constexpr char kCarouselButton[] = "brix-carousel-button";
constexpr char kCarouselCardDisplayed[] = "brix-carousel-card-displayed";
constexpr char kCarouselDots[] = "brix-carousel-dots";
constexpr char kDefaultContentShown[] = "default-content-shown";
constexpr char kPiiLearnMore[] = "brix-pii-notice-learn-more";
constexpr char kWelcomeContinue[] = "brix-welcome-continue-clicked";
constexpr char kSurveyContinue[] = "brix-survey-continue";
constexpr char kPiiContinue[] = "brix-pii-notice-continue";
constexpr char kOpenUrlInBrowser[] = "open-url-in-browser";
constexpr char kScreenUrlParam[] = "brix-carousel-screen-url";
constexpr char kScreenIndexParam[] = "brix-carousel-screen-index";
constexpr char kScreenIdParam[] = "brix-carousel-screen-id";
constexpr char kSequenceParam[] = "ui.sequence";
constexpr char kScreenUrlCollectionParam[] = "lmi.screen_url";

// The message's data as its log line shows it: without the proxy password and the phone number.
std::string LoggedData(const std::string& name, const std::string& data) {
  // Two messages have a member to hide. For any other name the pointer stays null and the data is
  // logged exactly as it came.
  const char* hidden = name == kProxyLoginMessage ? kPasswordKey : name == kSendSmsMessage ? kPhoneNumberKey : nullptr;
  if (hidden == nullptr) return data;
  Json::Value page;
  // If the text can't be parsed, the private member can't be located in it, so the whole text is
  // replaced by the mask.
  if (!mediator::ParsePageObject(data, page)) return kMaskedValue;
  // A password member stays visible as "***", so the log still shows that one was sent. The phone
  // number disappears with its key: {"phoneNumber":"555","mobileApp":"a"} is logged with mobileApp
  // alone. Data without the member gets no mask.
  if (page.isMember(hidden)) {
    if (name == kProxyLoginMessage) {
      page[hidden] = kMaskedValue;
    } else {
      page.removeMember(hidden);
    }
  }
  std::string text = mediator::CompactJson(page);
  // The compact text may end in a line break, which would split the log entry. One is dropped,
  // after the check that there is a last character to look at.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// Maps the exact, case-sensitive message name to its handler, and processMessageFromView takes the
// first match. Two names may share a handler, as openUrlInBrowser and searchPelisInBrowser do.
// Every handler takes the raw data string and decides itself whether to parse it as JSON. A new
// message that acts on the user's session also needs its name in actsOnUserSession.
const ViewMediatorBase::Row ViewMediatorBase::kRows[] = {
    {"carouselLoadComplete", &ViewMediatorBase::carouselLoadComplete},
    {"overrideCrossButtonState", &ViewMediatorBase::overrideCrossButtonState},
    {"locationChangeClicked", &ViewMediatorBase::locationChangeClicked},
    {"locationRetryClicked", &ViewMediatorBase::locationRetryClicked},
    {"openurl", &ViewMediatorBase::openUrl},
    {"openUrlInBrowser", &ViewMediatorBase::openUrlInBrowser},
    {"searchPelisInBrowser", &ViewMediatorBase::openUrlInBrowser},
    {"openFileURL", &ViewMediatorBase::openFileUrl},
    {"learnMoreClicked", &ViewMediatorBase::learnMoreClicked},
    {"piiLearnMoreClicked", &ViewMediatorBase::piiLearnMoreClicked},
    {"piiAccountPreferencesClicked", &ViewMediatorBase::piiAccountPreferencesClicked},
    {kSendSmsMessage, &ViewMediatorBase::sendSMS},
    {"carouselCardDisplayed", &ViewMediatorBase::carouselCardDisplayed},
    {"carouselDotClicked", &ViewMediatorBase::carouselDotClicked},
    {"defaultContentShown", &ViewMediatorBase::defaultContentShown},
    {"welcomeContinueButtonClick", &ViewMediatorBase::welcomeContinueButtonClick},
    {"surveyContinueButtonClicked", &ViewMediatorBase::surveyContinueButtonClicked},
    {"testAppContinueButtonClicked", &ViewMediatorBase::testAppContinueButtonClicked},
    {"piiContinueButtonClicked", &ViewMediatorBase::piiContinueButtonClicked},
    {"cancelButtonClicked", &ViewMediatorBase::cancelButtonClicked},
    {"quitConfirmationYesClicked", &ViewMediatorBase::quitConfirmationYesClicked},
    {"quitConfirmationNoClicked", &ViewMediatorBase::quitConfirmationNoClicked},
    {"retryClicked", &ViewMediatorBase::retryClicked},
    {kProxyLoginMessage, &ViewMediatorBase::proxyAlertLoginButtonClicked},
};

// Answers by name alone, from a list kept separately from kRows, so an unknown name gives false
// just like a known one that isn't listed. The set is built on the first call and then reused.
bool ViewMediatorBase::actsOnUserSession(const std::string& name) {
  static const std::set<std::string> names = {"openurl",          "openFileURL", "openUrlInBrowser",
                                              "searchPelisInBrowser", "learnMoreClicked", kSendSmsMessage,
                                              "locationChangeClicked"};
  return names.count(name) != 0;
}

ViewMediatorBase::ViewMediatorBase(MediatorContext& context, const SMSTimings& smsTimings)
    : context_(context), sms_(smsTimings) {}

ViewMediatorBase::~ViewMediatorBase() = default;

// The callbacks of both jobs capture this mediator, so neither job may still be running when the
// object goes away.
void ViewMediatorBase::finishBackgroundWork() {
  sms_.finish();
  elevationStart_.finish();
}

// Setting an empty function brings back the real folder dialog, because locationChangeClicked
// tests chooser_ before it calls it.
void ViewMediatorBase::setInstallLocationChooserForTesting(InstallLocationChooser chooser) {
  chooser_ = std::move(chooser);
}

bool ViewMediatorBase::isInstallableLocation(const std::string& path, std::string& errorNumber) {
  // The leading :: picks the free function. Without it the member would call itself without end.
  return ::isInstallableLocation(path, errorNumber);
}

void ViewMediatorBase::processMessageFromView(const std::string& name, const std::string& data) {
  // Logged before the lookup, so a message with an unknown name still leaves a trace although
  // nothing handles it.
  Log(quil::QUIL_LOG_TRACE, kProcessingMessage, name.c_str(), LoggedData(name, data).c_str());
  for (const Row& row : kRows) {
    if (name == row.name) {
      (this->*row.handler)(data);
      return;
    }
  }
}

// --- State and record ---

bool ViewMediatorBase::inPageState(WorkflowState state, const char* message) {
  // Guards the buttons that move the workflow on. A click that arrives late or twice finds another
  // state and is dropped: after a first Continue has set START_SIGNIN_WORKFLOW, a second one no
  // longer matches SHOWING_WELCOME_SCREEN. Without a workflow the answer is false, and nothing is
  // logged.
  WorkflowManager* workflow = context_.workflow();
  if (workflow == nullptr) return false;
  // Read once, so that the comparison and the log line speak of the same value even if the state
  // changes in between.
  const WorkflowState current = workflow->sharedState().state;
  if (current == state) return true;
  Log(quil::QUIL_LOG_DEBUG, kNotInPageState, message, static_cast<unsigned>(current), static_cast<unsigned>(state));
  return false;
}

// Overwrites whatever state is there, so the handlers call inPageState first. Where time passes
// between check and change, as in elevationStarted, a compare-and-exchange is used instead.
void ViewMediatorBase::setState(WorkflowState state) {
  if (WorkflowManager* workflow = context_.workflow()) workflow->sharedState().state = state;
}

// Several buttons do no work of their own: they leave an action here for the workflow thread to
// pick up. Anything that thread needs along with the action must be stored before this call.
void ViewMediatorBase::setUIAction(UIAction action) {
  if (WorkflowManager* workflow = context_.workflow()) workflow->setCurrentUIAction(action);
}

void ViewMediatorBase::setScreen(WorkflowScreen screen) {
  if (WorkflowManager* workflow = context_.workflow()) workflow->setCurrentScreen(screen);
}

ViewMediatorBase& ViewMediatorBase::applicationMediator() {
  // Falls back to this object, so callers always get a usable reference. The button labels
  // reported to analytics are looked up through it.
  return context_.mediator() != nullptr ? *context_.mediator() : *this;
}

void ViewMediatorBase::sendConsentEvent(const std::string& label) {
  // Without a profile the user ID is reported as empty rather than the event being dropped. The
  // label is the button's localized text, not its key.
  Params params = {{"locale", context_.locale()},
                   {"morvaID", context_.profile() != nullptr ? context_.profile()->getUserId() : ""},
                   {"consentButtonLabel", label}};
  if (QELTWrapper* qelt = QELTWrapper::getInstance()) qelt->sendPIIConsentEvent(params, false);
}

// --- The page messages ---

void ViewMediatorBase::carouselLoadComplete(const std::string&) {
  if (QELTWrapper* qelt = QELTWrapper::getInstance()) qelt->sendCarouselLoadEvent(false);
  mediator::SendCollectionEvent(kCarouselLoadEnd, kCarousel, kRender, kScreen, "");
}

void ViewMediatorBase::overrideCrossButtonState(const std::string& data) {
  WorkflowManager* workflow = context_.workflow();
  if (workflow == nullptr) return;
  // Only the exact text "true" sets the override. Anything else, such as "True", "1" or empty
  // data, clears it.
  workflow->sharedState().closeButtonOverridden = data == kTrue ? 1 : 0;
  // Comes after the change, so that the peer receives the new value and not the previous one.
  workflow->syncWorkflowStateToPeer();
}

void ViewMediatorBase::locationChangeClicked(const std::string& data) {
  WorkflowManager* workflow = context_.workflow();
  // Tested before the chooser flag is taken. Returning after that point without clearing the flag
  // would block later clicks.
  if (workflow == nullptr) return;
  // One chooser at a time: a "Change…" while the chooser is up changes nothing.
  if (choosingLocation_.exchange(true)) {
    Log(quil::QUIL_LOG_DEBUG, "%s", kChooserOpen);
    return;
  }
  // Starts as the current location. If the chooser leaves it untouched, the store below simply
  // puts the same value back.
  std::string path = workflow->getInstallLocation();
  std::string errorNumber;
  const std::string title = getLocalizedString(kSelectKey);
  const bool chosen =
      chooser_ ? chooser_(path, errorNumber, title) : browseForInstallLocation(path, errorNumber, title);
  // Cleared as soon as the chooser returns, before the workflow is told, so the next click can
  // open it again.
  choosingLocation_ = false;
  // Runs whether or not the chooser reported success, so the stored location and the one passed to
  // the calls below are the same.
  workflow->setInstallLocation(path);
  if (chosen) {
    Json::Value page;
    // The texts come from the page in this case. If they can't be parsed nothing is shown, but the
    // new location is already stored.
    if (!mediator::ParsePageObject(data, page, {"alertTitle", "alertText"})) return;
    workflow->showInstallLocationError(mediator::MemberText(page, "alertTitle"),
                                       mediator::MemberText(page, "alertText"), path, false, "");
    return;
  }
  std::string titleKey;
  std::string messageKey;
  // Turns the chooser's error number into the two text keys. This path passes keys and true, where
  // the successful one passes the page's own texts and false.
  WorkflowManager::getInstallLocationErrorKeys(errorNumber, titleKey, messageKey);
  workflow->showInstallLocationError(titleKey, messageKey, path, true, "");
}

void ViewMediatorBase::locationRetryClicked(const std::string&) { setUIAction(UIAction::kLocationRetry); }

// The data is the address itself, not a JSON object.
void ViewMediatorBase::openUrl(const std::string& data) { mediator::OpenWebLink(data, true, kTag); }

void ViewMediatorBase::openFileUrl(const std::string& data) {
  std::string reason;
  // Yields either a URL or a reason for refusing. What gets opened is this result, not the text
  // the page sent.
  const std::optional<std::string> url = mediator::DocumentFileUrl(data, reason);
  if (!url) {
    Log(quil::QUIL_LOG_WARN, kDocumentRefused, data.c_str(), reason.c_str());
    return;
  }
  // A file URL names a file; a query would name another.
  QUILUtils::ProcessUtils::OpenURL(*url, false);
}

void ViewMediatorBase::learnMoreClicked(const std::string& data) {
  Json::Value page;
  // Data that doesn't parse ends the handler here: no link is opened and no click is reported.
  if (!mediator::ParsePageObject(data, page, {"url", "index", "cardID"})) return;
  const std::string url = mediator::MemberText(page, "url");
  const std::string index = mediator::MemberText(page, "index");
  const std::string cardId = mediator::MemberText(page, "cardID");
  mediator::OpenWebLink(url, true, kTag);
  Params params = {{kScreenUrlParam, url}, {kScreenIndexParam, index}, {kScreenIdParam, cardId}};
  if (context_.carousel() != nullptr) {
    // Has to run before the service event, which sends this map. The collection event below gets
    // its own, smaller set of values.
    context_.carousel()->populateCarouselAnalyticsParam(params);
  }
  mediator::SendServiceEvent(kCarouselButton, params);
  mediator::SendCollectionEvent(kCarouselButton, kCarousel, kClick, "learn-more", cardId,
                                {{kSequenceParam, index}, {kScreenUrlCollectionParam, url}});
}

void ViewMediatorBase::piiLearnMoreClicked(const std::string&) {
  // The click is reported here and nothing is opened.
  mediator::SendServiceEvent(kPiiLearnMore, {});
  mediator::SendCollectionEvent("", kPII, kClick, "learnmore", "");
}

void ViewMediatorBase::piiAccountPreferencesClicked(const std::string&) {
  mediator::SendCollectionEvent("", kPII, kClick, "account-preferences", "");
}

// Shared by the card and dot messages, which differ in event name, type and subtype. A click on
// the dot with index "2" and cardID "c7" sends brix-carousel-dots to both services: one gets 2 and
// c7 as screen index and ID, the other gets c7 as an argument and 2 as ui.sequence.
void ViewMediatorBase::carouselCardEvent(const std::string& data, const char* eventName, const char* type,
                                         const char* subtype) {
  Json::Value page;
  if (!mediator::ParsePageObject(data, page, {"index", "cardID"})) return;
  const std::string index = mediator::MemberText(page, "index");
  const std::string cardId = mediator::MemberText(page, "cardID");
  Params params = {{kScreenIndexParam, index}, {kScreenIdParam, cardId}};
  if (context_.carousel() != nullptr) {
    context_.carousel()->populateCarouselAnalyticsParam(params);
  }
  mediator::SendServiceEvent(eventName, params);
  mediator::SendCollectionEvent(eventName, kCarousel, type, subtype, cardId, {{kSequenceParam, index}});
}

void ViewMediatorBase::carouselCardDisplayed(const std::string& data) {
  carouselCardEvent(data, kCarouselCardDisplayed, kRender, "card");
}

void ViewMediatorBase::carouselDotClicked(const std::string& data) {
  carouselCardEvent(data, kCarouselDots, kClick, "dot");
}

void ViewMediatorBase::defaultContentShown(const std::string& data) {
  Json::Value page;
  if (!mediator::ParsePageObject(data, page, {"timeOut", "errorURL"})) return;
  const std::string timeOut = mediator::MemberText(page, "timeOut");
  const std::string errorUrl = mediator::MemberText(page, "errorURL");
  mediator::SendServiceEvent(kDefaultContentShown, {{"isTimeOut", timeOut}, {"errorURL", errorUrl}});
  // The collection event has no fields of its own for these two, so the timeout value travels as
  // the error code and the failing address as its description.
  mediator::SendCollectionEvent(kDefaultContentShown, kCarousel, kRender, kScreen, "default-content",
                                {{"event.error_code", timeOut}, {"event.error_desc", errorUrl}});
}

void ViewMediatorBase::welcomeContinueButtonClick(const std::string&) {
  if (!inPageState(WorkflowState::SHOWING_WELCOME_SCREEN, "welcomeContinueButtonClick")) return;
  // The state stays SHOWING_WELCOME_SCREEN until the elevated process has started, so the state
  // check alone would let a second click through and start another one.
  if (elevationStart_.running()) {
    Log(quil::QUIL_LOG_DEBUG, "%s", kElevationStarting);
    return;
  }
  // Decides the path: without the flag the state moves straight to sign-in, with it the elevated
  // process has to start first.
  const bool piiMode = context_.launchConfig().isTestFlagSet(kCombinedWelcomeFlag, true);
  const std::string label = applicationMediator().getLocalizedString(kContinueKey);
  // Consent is reported only if the welcome page carried the notice. The same member is passed to
  // showWelcomeScreen when the page is shown again.
  if (showPIINotice) sendConsentEvent(label);
  mediator::SendServiceEvent(kWelcomeContinue, {});
  mediator::SendCollectionEvent(kWelcomeContinue, piiMode ? "Elevation+SSO+PII" : "SSO", kClick, "continue", label);
  if (!piiMode) {
    setState(WorkflowState::START_SIGNIN_WORKFLOW);
    return;
  }
  // The elevated process starts now: the system asks the user for an administrator's permission. That runs off
  // the thread of the page's messages, so the window keeps drawing; the page waits meanwhile.
  showSpinnerScreen();
  // The first function does the work and its result goes to the second. The state isn't changed
  // here: elevationStarted does that once the outcome is known.
  elevationStart_.start([this] { return context_.initMessageGateway(); },
                        [this](bool started) { elevationStarted(started); });
}

void ViewMediatorBase::elevationStarted(bool started) {
  WorkflowManager* workflow = context_.workflow();
  // The workflow is fetched anew, since time has passed since the click. Without one there is no
  // state to move and no page to restore.
  if (workflow == nullptr) return;
  if (!started) {
    Log(quil::QUIL_LOG_ERROR, "%s", kUserCancelledElevation);
    // The welcome page again, as it was, unless the workflow has left it meanwhile.
    if (workflow->sharedState().state.load() == WorkflowState::SHOWING_WELCOME_SCREEN) {
      showWelcomeScreen(showElevationInfo, showSSOInfo, showPIINotice);
    }
    return;
  }
  // Sign-in follows, unless the workflow has left the welcome page meanwhile (the user quit while asked).
  WorkflowState welcome = WorkflowState::SHOWING_WELCOME_SCREEN;
  // Compares and stores in one step, so a state set by another thread at the same moment isn't
  // overwritten. If the workflow has moved on, the exchange fails, the state stays as it is and
  // the result is ignored on purpose.
  workflow->sharedState().state.compare_exchange_strong(welcome, WorkflowState::START_SIGNIN_WORKFLOW);
}

// Covers the elevation job alone, whereas finishBackgroundWork also ends the SMS request.
void ViewMediatorBase::waitForElevationStart() { elevationStart_.finish(); }

void ViewMediatorBase::surveyContinueButtonClicked(const std::string& data) {
  if (!inPageState(WorkflowState::SHOWING_SURVEY_SCREEN, "surveyContinueButtonClicked")) return;
  // The answers are handed over before the state changes, because the new state lets the workflow
  // go on. Without a survey manager the state still advances, so the user isn't held on this page.
  if (context_.survey() != nullptr) context_.survey()->getSurveyData(data);
  setState(WorkflowState::SURVEY_SCREEN_SHOWN);
  mediator::SendServiceEvent(kSurveyContinue, {});
  if (context_.survey() != nullptr) context_.survey()->sendSurveyContinueEvent();
}

void ViewMediatorBase::testAppContinueButtonClicked(const std::string& data) {
  if (!context_.isTestWorkflow()) {
    Log(quil::QUIL_LOG_WARN, "%s", kNotTestWorkflow);
    return;
  }
  // The test page runs under the welcome state, so this message and welcomeContinueButtonClick are
  // accepted in the same state.
  if (!inPageState(WorkflowState::SHOWING_WELCOME_SCREEN, "testAppContinueButtonClicked")) return;
  Json::Value page;
  if (!mediator::ParsePageObject(data, page, {"signInClicked", "environment"})) return;
  // Anything but the exact text "true" skips sign-in and goes to the main screen. The environment
  // is then ignored.
  if (mediator::MemberText(page, "signInClicked") != kTrue) {
    setState(WorkflowState::SHOW_MAIN_SCREEN);
    return;
  }
  // The flag and the environment are set before the state below, so they are in place when sign-in
  // starts.
  if (WorkflowContext* workflowContext = RegisteredWorkflowContext()) {
    workflowContext->setFlag(WorkflowContext::Flag::kTestSignIn, true);
  }
  const std::string environment = mediator::MemberText(page, "environment");
  // An empty value keeps the current environment. Otherwise the launch configuration and the
  // profile are both updated, so that they agree.
  if (!environment.empty()) {
    context_.launchConfig().setEnvironment(environment);
    if (context_.profile() != nullptr) context_.profile()->setEnvironment(environment);
  }
  setState(WorkflowState::START_SIGNIN_WORKFLOW);
}

void ViewMediatorBase::piiContinueButtonClicked(const std::string&) {
  if (!inPageState(WorkflowState::SHOWING_PII_SCREEN, "piiContinueButtonClicked")) return;
  // Set before the reporting and the browser, so a repeated click fails the check above and can't
  // send consent twice. The workflow also goes on whatever happens to the page opened below.
  setState(WorkflowState::PII_SCREEN_SHOWN);
  const std::string label = applicationMediator().getLocalizedString(kStartInstallingKey);
  sendConsentEvent(label);
  mediator::SendCollectionEvent(kPiiContinue, kPII, kClick, "accept", label);
  // The steps from here on are for one cohort. For the others the click ends with the consent
  // reports.
  if (context_.launchConfig().getLirraCohort() != kLirraCohort) return;
  const std::string url = context_.launchConfig().getLirraUrl();
  // The address comes from the configuration, yet it must lie on the maker's site before a
  // signed-in link is made for it. If not, nothing is opened, not even the plain address.
  if (!mediator::IsMakerWebSite(url, context_.launchConfig().getWebSiteBaseUrl())) {
    Log(quil::QUIL_LOG_ERROR, kInvalidLirraUrl, url.c_str());
    return;
  }
  openSignedIn(url, kLirraJumpTarget, false);
}

void ViewMediatorBase::cancelButtonClicked(const std::string&) { setUIAction(UIAction::kCancel); }

void ViewMediatorBase::quitConfirmationYesClicked(const std::string& data) {
  // The page's data is passed on unparsed as the last value of the event.
  mediator::SendCollectionEvent("", "", kClick, "feedback", data);
  // Set before the action, so that whoever reacts to the action already finds the confirmation.
  if (WorkflowManager* workflow = context_.workflow()) workflow->sharedState().quitConfirmed = 1;
  setUIAction(UIAction::kQuitConfirmed);
}

void ViewMediatorBase::quitConfirmationNoClicked(const std::string& data) {
  mediator::SendCollectionEvent("", "", kClick, "continue-installation", data);
  // Only the action is recorded; quitConfirmed keeps its value.
  setUIAction(UIAction::kQuitDeclined);
}

void ViewMediatorBase::retryClicked(const std::string&) { setUIAction(UIAction::kRetry); }

void ViewMediatorBase::proxyAlertLoginButtonClicked(const std::string& data) {
  Json::Value page;
  // If the data doesn't parse, the stored credentials stay as they were and the workflow gets no
  // action.
  if (!mediator::ParsePageObject(data, page, {"userName", kPasswordKey, "rememberMe"})) return;
  // Stored before the action: the workflow thread reads them once it sees the action.
  context_.proxyCredentials().set(mediator::MemberText(page, "userName"), mediator::MemberText(page, kPasswordKey));
  // Only the exact text "true" asks to remember the credentials. A missing or different value
  // turns it off.
  context_.proxyCredentials().setRemember(mediator::MemberText(page, "rememberMe") == kTrue);
  setUIAction(UIAction::kProxyCredentialsEntered);
}

// --- Browser and SMS ---

void ViewMediatorBase::openSignedIn(const std::string& url, const std::string& target, bool fallbackWithParams) {
  std::string jumpUrl;
  // The profile must both report success and deliver an address. If there is no profile, the call
  // fails or the result is empty, the user still gets the page, but without being signed in.
  if (context_.profile() != nullptr && context_.profile()->getJumpURL(url, target, context_.locale(), jumpUrl) &&
      !jumpUrl.empty()) {
    // The jump address is opened with false whatever the caller asked for; fallbackWithParams
    // applies to the plain address alone.
    mediator::OpenWebLink(jumpUrl, false, kTag);
    return;
  }
  mediator::OpenWebLink(url, fallbackWithParams, kTag);
}

void ViewMediatorBase::openUrlInBrowser(const std::string& data) {
  Json::Value page;
  if (!mediator::ParsePageObject(data, page,
                                 {"url", "index", "cardID", "isAuthenticationRequired", "type", "searchQuery"})) {
    return;
  }
  std::string url = mediator::MemberText(page, "url");
  const std::string index = mediator::MemberText(page, "index");
  const std::string cardId = mediator::MemberText(page, "cardID");
  const std::string authenticationRequired = mediator::MemberText(page, "isAuthenticationRequired");
  const std::string type = mediator::MemberText(page, "type");
  const std::string searchQuery = mediator::MemberText(page, "searchQuery");
  const std::string webSite = context_.launchConfig().getWebSiteBaseUrl();
  // A search query takes precedence over the url member. The built address replaces it, so the
  // checks and the reports below work on the search page.
  if (!searchQuery.empty()) {
    const std::string clientId = context_.profile() != nullptr ? context_.profile()->getInstallerClientId() : "";
    url = mediator::PelisSearchUrl(webSite, searchQuery, context_.locale(), clientId);
  }

  // Three ways to open the address: plainly when sign-in isn't requested with the exact text
  // "true", signed in when it is requested and the address is on the maker's site, and plainly
  // with a warning when it is requested for another site. In the signed-in case type also serves
  // as the jump target.
  if (authenticationRequired != kTrue) {
    mediator::OpenWebLink(url, true, kTag);
  } else if (mediator::IsMakerWebSite(url, webSite)) {
    openSignedIn(url, type, true);
  } else {
    // Only the origin goes into the log, which leaves out the path and query. An address without
    // one is opened without a warning.
    if (const std::optional<std::string> origin = ui::BridgeOrigins::OriginOf(url)) {
      Log(quil::QUIL_LOG_WARN, kNotMakerSite, origin->c_str());
    }
    mediator::OpenWebLink(url, true, kTag);
  }

  // Reports the address as requested or built from the search. The jump address stays inside
  // openSignedIn and isn't reported.
  mediator::SendServiceEvent(kOpenUrlInBrowser, {{"open-url-type", type},
                                                 {kScreenUrlParam, url},
                                                 {"authentication-required", authenticationRequired},
                                                 {kScreenIndexParam, index},
                                                 {kScreenIdParam, cardId}});
  mediator::SendCollectionEvent(kOpenUrlInBrowser, kCarousel, kClick, "learn-more", cardId,
                                {{kSequenceParam, index},
                                 {"lmi.url_type", type},
                                 {kScreenUrlCollectionParam, url},
                                 {"lmi.authentication_required", authenticationRequired}});
}

void ViewMediatorBase::sendSMS(const std::string& data) {
  Json::Value page;
  if (!mediator::ParsePageObject(data, page, {kPhoneNumberKey, "mobileApp"})) return;
  // What the worker needs is copied here, on the thread the context's values belong to.
  SMSRequest request;
  request.url = context_.launchConfig().getSmsServiceUrl();
  request.phoneNumber = mediator::MemberText(page, kPhoneNumberKey);
  request.mobileApp = mediator::MemberText(page, "mobileApp");
  request.locale = context_.locale();
  // Without a profile the token and client ID keep their initial values, and the request is
  // started all the same.
  if (context_.profile() != nullptr) {
    request.accessToken = context_.profile()->getAccessToken();
    request.clientId = context_.profile()->getInstallerClientId();
  }
  // A snapshot taken at the time of the click. Credentials entered later apply to the next
  // request.
  const ProxyCredentials proxy = context_.proxyCredentials().get();
  request.proxyUserName = proxy.userName;
  request.proxyPassword = proxy.password;
  // The request is moved into the worker and mustn't be read after this line. The callback
  // captures this mediator, which is why finishBackgroundWork has to end the job first.
  const bool started = sms_.start(std::move(request), [this](const SMSOutcome& outcome) {
    Log(quil::QUIL_LOG_INFO, kSmsResponse, outcome.responseBody.c_str());
    // The page learns just whether it worked and the response code. The body goes to the log.
    sendMessageToView(kSmsResponseMessage, SMSResponseData(outcome.success, outcome.responseCode));
  });
  // One request at a time: the page hears at once that this one was not sent.
  if (!started) sendMessageToView(kSmsResponseMessage, SMSResponseData(false, 0));
}
