// WorkflowView: the view mediator as the workflow reaches it. `ViewMediatorBase` derives from it: its virtual
// operations come first in the mediator's own slot order (after the destructor: sendMessageToView,
// onMessageFromView, quitApplication, showSignInScreen, getLocalizedString, showWindow, hideWindow,
// setProxyCredentials), then the native-to-page senders the workflow calls, then the install-location check of the
// location chooser. The interactive mediator delivers what it sends to the main web view, the silent one to the
// other process. A recording fake in workflow/fakes/.
//
// Thread rules: the workflow calls the senders from the workflow thread, the install threads and the gateway's
// reader; implementations hand page work to the main thread. `socialSignIn` and `showSSOInfo` are written by the
// sign-in views and the welcome sender and read by the workflow, hence atomic.
// Ownership: the application context owns the mediator; the workflow holds none.
#pragma once

#include <atomic>
#include <string>

// The buttons of an error alert, WorkflowView::showErrorAlert's buttonKind.
namespace alert_buttons {
constexpr unsigned kClose = 0;  // close only
constexpr unsigned kOpen = 1;
constexpr unsigned kRetry = 2;
constexpr unsigned kContinue = 3;
constexpr unsigned kYes = 4;
}  // namespace alert_buttons

class WorkflowView {
 public:
  virtual ~WorkflowView() = default;

  // One native-to-page message (name, data text).
  virtual void sendMessageToView(const std::string& name, const std::string& data) = 0;
  // One page-to-native message, dispatched as if this process's own page had sent it.
  virtual void onMessageFromView(const std::string& name, const std::string& data) = 0;
  virtual void quitApplication() = 0;
  virtual void showSignInScreen() = 0;
  virtual std::string getLocalizedString(const std::string& key) = 0;
  virtual void showWindow(const std::string& title) = 0;
  virtual void hideWindow() = 0;
  virtual void setProxyCredentials(const std::string& user, const std::string& password) = 0;

  // Native-to-page senders.
  virtual void showSpinnerScreen() = 0;
  virtual void showWelcomeScreen(bool showElevationInfo, bool showSSOInfo, bool showPIINotice) = 0;
  virtual void showSurveyScreen(unsigned questionsAlreadyFilled) = 0;
  virtual void showPiiScreen() = 0;
  virtual void showMainScreen() = 0;
  // buttonKind: one of alert_buttons.
  virtual void showErrorAlert(const std::string& errorType, unsigned buttonKind, const std::string& errorCode,
                              const std::string& errorParam, const std::string& errorTitle,
                              const std::string& moreInfoLink, bool appendParamsAtEnd) = 0;
  virtual void showPathErrorAlert(const std::string& alertTitle, const std::string& alertText,
                                  const std::string& installLocation, bool incorrectLocation,
                                  const std::string& errorParam) = 0;
  virtual void showCompatibilityErrorAlert(const std::string& data) = 0;
  virtual void showProxyAlert() = 0;
  virtual void updateMLMProgress(int progress, bool isCancelEnabled) = 0;
  virtual void updateProductProgress(int progress) = 0;
  virtual void updateMLMInstallWeightage(const std::string& mlmSize, unsigned weightage) = 0;
  virtual void updateCancelButtonState(bool enabled) = 0;
  virtual void showQuitConfirmation() = 0;
  virtual void showQuittingScreen() = 0;
  virtual void showLaunchingProductScreen() = 0;

  // The location chooser's check of a folder as an install location: true when installable (an empty path is);
  // otherwise false with the error number text ("1" root of its volume ... "7" no usable folder) in errorNumber.
  virtual bool isInstallableLocation(const std::string& path, std::string& errorNumber) = 0;

  // A sign-in through a social provider is under way.
  std::atomic<bool> socialSignIn{false};
  // The welcome page was told to show the sign-in information (sign in through web single sign-on).
  std::atomic<bool> showSSOInfo{false};
};
