// Test double of the view mediator: records every call as one line, "name(arg|arg|...)" with booleans as
// true/false, and answers the location check and the localised strings as the test set them.
//
//   workflow_fakes::FakeWorkflowView view;
//   view.installable = false; view.locationErrorNumber = "5";
//   ... EXPECT_EQ(view.Calls(), (std::vector<std::string>{"updateCancelButtonState(true)"}));
//
// Thread rules: any thread may call while the test reads or waits for a call (one lock); set the answers before
// the calls.
// Ownership: the test (or the fake context) owns it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "workflow/workflow_view.h"

namespace workflow_fakes {

class FakeWorkflowView : public WorkflowView {
 public:
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
  }
  // Waits until a call equal to `line` was recorded (at most a minute, so a broken test fails instead of
  // hanging); true when one was.
  bool WaitForCall(const std::string& line) { return WaitForCalls(line, 1); }
  // Waits, as WaitForCall does, until `count` calls equal to `line` were recorded.
  bool WaitForCalls(const std::string& line, int count) {
    std::unique_lock<std::mutex> guard(lock_);
    return recorded_.wait_for(guard, std::chrono::minutes(1), [&] {
      int found = 0;
      for (const std::string& call : calls_) found += call == line ? 1 : 0;
      return found >= count;
    });
  }

  void sendMessageToView(const std::string& name, const std::string& data) override {
    Record("sendMessageToView", {name, data});
  }
  void onMessageFromView(const std::string& name, const std::string& data) override {
    Record("onMessageFromView", {name, data});
  }
  void quitApplication() override { Record("quitApplication", {}); }
  void showSignInScreen() override { Record("showSignInScreen", {}); }
  std::string getLocalizedString(const std::string& key) override {
    Record("getLocalizedString", {key});
    const auto found = localizedStrings.find(key);
    return found == localizedStrings.end() ? std::string() : found->second;
  }
  void showWindow(const std::string& title) override { Record("showWindow", {title}); }
  void hideWindow() override { Record("hideWindow", {}); }
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    Record("setProxyCredentials", {user, password});
  }

  void showSpinnerScreen() override { Record("showSpinnerScreen", {}); }
  void showWelcomeScreen(bool showElevationInfo, bool showSSOInfoFlag, bool showPIINotice) override {
    Record("showWelcomeScreen", {Bool(showElevationInfo), Bool(showSSOInfoFlag), Bool(showPIINotice)});
  }
  void showSurveyScreen(unsigned questionsAlreadyFilled) override {
    Record("showSurveyScreen", {std::to_string(questionsAlreadyFilled)});
  }
  void showPiiScreen() override { Record("showPiiScreen", {}); }
  void showMainScreen() override { Record("showMainScreen", {}); }
  void showErrorAlert(const std::string& errorType, unsigned buttonKind, const std::string& errorCode,
                      const std::string& errorParam, const std::string& errorTitle, const std::string& moreInfoLink,
                      bool appendParamsAtEnd) override {
    Record("showErrorAlert", {errorType, std::to_string(buttonKind), errorCode, errorParam, errorTitle, moreInfoLink,
                              Bool(appendParamsAtEnd)});
  }
  void showPathErrorAlert(const std::string& alertTitle, const std::string& alertText,
                          const std::string& installLocation, bool incorrectLocation,
                          const std::string& errorParam) override {
    Record("showPathErrorAlert", {alertTitle, alertText, installLocation, Bool(incorrectLocation), errorParam});
  }
  void showCompatibilityErrorAlert(const std::string& data) override { Record("showCompatibilityErrorAlert", {data}); }
  void showProxyAlert() override { Record("showProxyAlert", {}); }
  void updateMLMProgress(int progress, bool isCancelEnabled) override {
    Record("updateMLMProgress", {std::to_string(progress), Bool(isCancelEnabled)});
  }
  void updateProductProgress(int progress) override { Record("updateProductProgress", {std::to_string(progress)}); }
  void updateMLMInstallWeightage(const std::string& mlmSize, unsigned weightage) override {
    Record("updateMLMInstallWeightage", {mlmSize, std::to_string(weightage)});
  }
  void updateCancelButtonState(bool enabled) override { Record("updateCancelButtonState", {Bool(enabled)}); }
  void showQuitConfirmation() override { Record("showQuitConfirmation", {}); }
  void showQuittingScreen() override { Record("showQuittingScreen", {}); }
  void showLaunchingProductScreen() override { Record("showLaunchingProductScreen", {}); }

  bool isInstallableLocation(const std::string& path, std::string& errorNumber) override {
    Record("isInstallableLocation", {path});
    if (installable) return true;
    errorNumber = locationErrorNumber;
    return false;
  }

  // Answers, set before the calls.
  bool installable = true;
  std::string locationErrorNumber;  // reported when not installable
  std::map<std::string, std::string> localizedStrings;

 private:
  static std::string Bool(bool value) { return value ? "true" : "false"; }
  void Record(const char* name, std::initializer_list<std::string> args) {
    std::string line = std::string(name) + "(";
    bool first = true;
    for (const std::string& arg : args) {
      if (!first) line += "|";
      line += arg;
      first = false;
    }
    line += ")";
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(line);
    recorded_.notify_all();
  }

  mutable std::mutex lock_;
  std::condition_variable recorded_;
  std::vector<std::string> calls_;
};

}  // namespace workflow_fakes
