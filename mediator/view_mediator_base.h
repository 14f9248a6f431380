// ViewMediatorBase: the abstract mediator between the installer's pages and the install workflow. Page messages
// (a name and a data text, usually a flat JSON object) arrive at onMessageFromView of a concrete mediator, which
// ends in processMessageFromView: the dispatcher turns each of the 24 names into a UI action or a state change in
// the shared workflow record, a service call (sign-in client, survey, carousel, browser, location chooser, SMS) and
// analytics events. The other way, the senders build the page messages of the workflow and hand them to the
// concrete mediator's sendMessageToView: the interactive mediator delivers them to the main web view, the silent
// one to the other process. It reaches the application context, its workflow manager and services through the
// MediatorContext it is made with (mediator/mediator_context.h), which outlives it.
//
// What the pages may do is bounded here:
// - JSON page data is a JSON object read strictly (no comments, nothing after it, UTF-8 only); the members a
//   message uses are read by their JSON type (a number or a boolean as its text) and must not be objects or
//   arrays; other data makes its message do nothing. Members a message does not use are ignored.
// - The continue buttons act only while their page is up (welcome and test page 0x0805, survey 0x0E05, notice
//   0x1105); a late or repeated click is logged at DEBUG and changes nothing. The test page acts only in the test
//   workflow.
// - Links open in the browser only as web links; documents only as plain files (mediator/browser_opening.h); a jump
//   token is asked only for the maker's web site.
// - The log line of each message leaves out the proxy password and the phone number.
// - The SMS request runs on the mediator's worker thread; the page's answer comes back through sendMessageToView.
// - The welcome Continue that starts the elevated process (the combined welcome) has the page wait (the spinner)
//   while the start runs on a thread of its own (mediator/elevation_start.h): sign-in follows when it started, the
//   welcome page comes back when the permission was refused, and a Continue meanwhile changes nothing.
//
// Slot order (WorkflowView): destructor, sendMessageToView, onMessageFromView (both pure here), quitApplication,
// showSignInScreen, getLocalizedString, showWindow, hideWindow, setProxyCredentials (base behaviour: nothing, or
// the empty text), then the senders and the location check.
//
// Thread rules: processMessageFromView on the main thread or the gateway's reader; the senders from any thread
// (workflow, install threads, reader, main). The flags are atomic; nothing else is shared. The location chooser
// runs on the main thread while the caller waits. Ownership: the application context owns the mediator.
// Concrete mediators call finishBackgroundWork() first in their destructors, so that no reply reaches a mediator
// being destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "mediator/elevation_start.h"
#include "mediator/sms_client.h"
#include "workflow/workflow_states.h"
#include "workflow/workflow_view.h"

class MediatorContext;

class ViewMediatorBase : public WorkflowView {
 public:
  // Lets the user choose a folder (path in and out), as browseForInstallLocation does.
  using InstallLocationChooser =
      std::function<bool(std::string& path, std::string& errorNumber, const std::string& title)>;

  explicit ViewMediatorBase(MediatorContext& context, const SMSTimings& smsTimings = SMSTimings());
  ~ViewMediatorBase() override;
  ViewMediatorBase(const ViewMediatorBase&) = delete;
  ViewMediatorBase& operator=(const ViewMediatorBase&) = delete;

  void sendMessageToView(const std::string& name, const std::string& data) override = 0;
  void onMessageFromView(const std::string& name, const std::string& data) override = 0;
  void quitApplication() override {}
  void showSignInScreen() override {}
  std::string getLocalizedString(const std::string& /*key*/) override { return {}; }
  void showWindow(const std::string& /*title*/) override {}
  void hideWindow() override {}
  void setProxyCredentials(const std::string& /*user*/, const std::string& /*password*/) override {}

  // The dispatcher of page messages; a name it does not know is ignored.
  void processMessageFromView(const std::string& name, const std::string& data);
  // The page messages that act on the user's session (links, documents and the browser, the SMS request, the
  // location chooser): only the user's own, interactive process runs them.
  static bool actsOnUserSession(const std::string& name);

  // Native-to-page messages. Those that name a screen store it (WorkflowManager::setCurrentScreen) first.
  void showSpinnerScreen() override;
  void showWebSSOPollingScreen();
  void showWelcomeScreen(bool showElevationInfo, bool showSSOInfo, bool showPIINotice) override;
  void showSurveyScreen(unsigned questionsAlreadyFilled) override;
  void showPiiScreen() override;
  void showMainScreen() override;
  void showErrorAlert(const std::string& errorType, unsigned buttonKind, const std::string& errorCode,
                      const std::string& errorParam, const std::string& errorTitle, const std::string& moreInfoLink,
                      bool appendParamsAtEnd) override;
  void showPathErrorAlert(const std::string& alertTitle, const std::string& alertText,
                          const std::string& installLocation, bool incorrectLocation,
                          const std::string& errorParam) override;
  void showCompatibilityErrorAlert(const std::string& data) override;
  void showProxyAlert() override;
  void updateMLMProgress(int progress, bool isCancelEnabled) override;
  void updateProductProgress(int progress) override;
  void updateMLMInstallWeightage(const std::string& mlmSize, unsigned weightage) override;
  void updateCancelButtonState(bool enabled) override;
  void showQuitConfirmation() override;
  void showQuittingScreen() override;
  void showLaunchingProductScreen() override;
  void showDefaultContent(const std::string& errorURL);

  // The install-location check (ui/lmm_open_panel_delegate.h).
  bool isInstallableLocation(const std::string& path, std::string& errorNumber) override;

  // A link of the carousel or the Pelis search panel, in the browser; signed in through a jump token when the
  // page asks and the link is the maker's web site.
  void openUrlInBrowser(const std::string& data);
  // The SMS request of the main page ("phoneNumber", "mobileApp"); answered with "sendSMSResponse".
  void sendSMS(const std::string& data);

  // What the welcome page was last told to show (showSSOInfo and socialSignIn are WorkflowView's).
  std::atomic<bool> showElevationInfo{false};
  std::atomic<bool> showPIINotice{false};

  // Waits until a start of the elevated process in progress (the welcome Continue's) has had its outcome.
  void waitForElevationStart();

  // Tests: the folder chooser of "locationChangeClicked" (null restores browseForInstallLocation).
  void setInstallLocationChooserForTesting(InstallLocationChooser chooser);

 protected:
  // Ends the SMS request in flight without a reply and joins its worker; waits for a start of the elevated
  // process in progress.
  void finishBackgroundWork();

  // What the mediator reads and calls of the application.
  MediatorContext& context_;

 private:
  using Handler = void (ViewMediatorBase::*)(const std::string& data);
  struct Row {
    const char* name;
    Handler handler;
  };
  static const Row kRows[];

  // The page messages, one per row of the vocabulary.
  void carouselLoadComplete(const std::string& data);
  void overrideCrossButtonState(const std::string& data);
  void locationChangeClicked(const std::string& data);
  void locationRetryClicked(const std::string& data);
  void openUrl(const std::string& data);
  void openFileUrl(const std::string& data);
  void learnMoreClicked(const std::string& data);
  void piiLearnMoreClicked(const std::string& data);
  void piiAccountPreferencesClicked(const std::string& data);
  void carouselCardDisplayed(const std::string& data);
  void carouselDotClicked(const std::string& data);
  void defaultContentShown(const std::string& data);
  void welcomeContinueButtonClick(const std::string& data);
  void surveyContinueButtonClicked(const std::string& data);
  void testAppContinueButtonClicked(const std::string& data);
  void piiContinueButtonClicked(const std::string& data);
  void cancelButtonClicked(const std::string& data);
  void quitConfirmationYesClicked(const std::string& data);
  void quitConfirmationNoClicked(const std::string& data);
  void retryClicked(const std::string& data);
  void proxyAlertLoginButtonClicked(const std::string& data);

  // The carousel's card events (displayed, dot clicked): service and collection event with index and card.
  void carouselCardEvent(const std::string& data, const char* eventName, const char* type, const char* subtype);
  // The outcome of the elevated process's start that the welcome Continue asked for (on the start's thread).
  void elevationStarted(bool started);
  // The personal-information consent event with the button's label.
  void sendConsentEvent(const std::string& label);
  // True while the workflow is in `state`; otherwise a DEBUG line for the message.
  bool inPageState(WorkflowState state, const char* message);
  void setState(WorkflowState state);
  void setUIAction(UIAction action);
  // The screen, stored before the message that shows it.
  void setScreen(WorkflowScreen screen);
  // Opens the maker's page signed in through a jump token for `target`; without one the page itself, with the
  // analytics parameters when fallbackWithParams is set.
  void openSignedIn(const std::string& url, const std::string& target, bool fallbackWithParams);
  // The mediator the application shows its pages with (this one when the context has none).
  ViewMediatorBase& applicationMediator();

  InstallLocationChooser chooser_;
  // Set while the folder chooser of "locationChangeClicked" is up.
  std::atomic<bool> choosingLocation_{false};
  SMSClient sms_;
  ElevationStart elevationStart_;
};
