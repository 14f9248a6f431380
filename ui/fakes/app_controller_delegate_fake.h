// Test double of AppControllerDelegate: records every call that asks for something ("initViews:<url>",
// "onMessageFromView:<name>[,<data>]", "showSpinnerScreen", "showMainView", "showTavoView", "restartSignIn",
// "workflowExitStatus", "shutdown"), keeps the parent view it was handed, and answers what the test set.
//
//   ui::FakeAppControllerDelegate delegate;
//   ui::AppController controller(host, delegate);
//   host.CloseMainWindow();
//   EXPECT_EQ(delegate.Calls(), std::vector<std::string>{"onMessageFromView:cancelButtonClicked"});
//
// Thread rules: any thread (one lock). Ownership: plain values.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ui/app_controller_delegate.h"

namespace ui {

class FakeAppControllerDelegate : public AppControllerDelegate {
 public:
  // What the fake answers.
  bool pages = true;
  std::map<std::string, std::string> localizedStrings;
  std::string product = "Lumera Demo";
  bool terminating = false;
  int exitStatus = 0;

  quil::AbstractLogger* logger() override { return nullptr; }
  bool hasPages() override { return pages; }
  void initViews(NativeView parentView, const std::string& url) override {
    record("initViews:" + url);
    std::lock_guard<std::mutex> guard(lock_);
    parentView_ = parentView;
  }
  void onMessageFromView(const std::string& name, const std::string& data) override {
    record("onMessageFromView:" + name + (data.empty() ? "" : "," + data));
  }
  std::string getLocalizedString(const std::string& key) override {
    const auto found = localizedStrings.find(key);
    return found == localizedStrings.end() ? "" : found->second;
  }
  std::string productName() override { return product; }
  void showSpinnerScreen() override { record("showSpinnerScreen"); }
  void showMainView() override { record("showMainView"); }
  void showTavoView() override { record("showTavoView"); }
  bool workflowTerminating() override { return terminating; }
  void restartSignIn() override { record("restartSignIn"); }
  int workflowExitStatus() override {
    record("workflowExitStatus");
    return exitStatus;
  }
  void shutdown() override { record("shutdown"); }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  bool Called(const std::string& call) const {
    for (const std::string& made : Calls()) {
      if (made == call) return true;
    }
    return false;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
  }
  NativeView ParentView() const {
    std::lock_guard<std::mutex> guard(lock_);
    return parentView_;
  }

 private:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
  }

  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  NativeView parentView_ = nullptr;
};

}  // namespace ui
