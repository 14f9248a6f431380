// Test double of the applet host: records the product commands (each text, or nullopt for a null pointer) and
// counts the other calls. startLMIMWorkflow runs duringStart (when set: a test reports the product's progress
// from there, on the product install thread, as the host does) and returns startResult; with holdStartUntilCancel
// it first waits until a "cancel" command arrives (at most a minute, so a broken test fails instead of hanging),
// as the host's workflow ends when the user quits.
//
// Thread rules: any thread (one lock); set the answers before the calls. Ownership: the test (or the fake
// context) owns it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "workflow/applet_host.h"

namespace workflow_fakes {

class FakeAppletHost : public AppletHost {
 public:
  struct Command {
    std::string action;
    std::optional<std::string> proxyUserName;
    std::optional<std::string> proxyPassword;
    std::optional<std::string> fileDialogResponse;

    bool operator==(const Command&) const = default;
  };

  int startLMIMWorkflow() override {
    if (duringStart) duringStart();
    std::unique_lock<std::mutex> guard(lock_);
    ++starts_;
    started_.notify_all();
    if (holdStartUntilCancel) {
      changed_.wait_for(guard, std::chrono::minutes(1), [this] { return cancelled_; });
    }
    return startResult;
  }
  void fetchFeaturesData() override { ++featuresFetches; }
  void fetchProductsData() override { ++productsFetches; }
  void sendRefreshDeploymentCommand() override { ++refreshDeploymentCommands; }
  int finalizeCore() override {
    ++finalizeCalls;
    return finalizeResult;
  }
  int handleCancel(const ProductActionRequest& request) override {
    auto text = [](const char* value) { return value ? std::optional<std::string>(value) : std::nullopt; };
    std::lock_guard<std::mutex> guard(lock_);
    commands_.push_back({request.action ? request.action : "", text(request.proxyUserName),
                         text(request.proxyPassword), text(request.fileDialogResponse)});
    if (commands_.back().action == "cancel") cancelled_ = true;
    changed_.notify_all();
    return 0;
  }
  void reportProgress(float percent) override {
    std::lock_guard<std::mutex> guard(lock_);
    reportedProgress_.push_back(percent);
  }
  void setAppsPanelProductKey(const std::string& key) override {
    std::lock_guard<std::mutex> guard(lock_);
    appsPanelProductKey_ = key;
  }
  void setAppsPanelHeaderBarFlag(bool set) override { appsPanelHeaderBarFlag = set; }

  std::vector<Command> Commands() const {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
  }
  // Waits until startLMIMWorkflow has been entered (at most a minute); true when it was.
  bool WaitForStart() {
    std::unique_lock<std::mutex> guard(lock_);
    return started_.wait_for(guard, std::chrono::minutes(1), [this] { return starts_ > 0; });
  }
  int Starts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return starts_;
  }
  std::vector<float> ReportedProgress() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reportedProgress_;
  }
  std::string AppsPanelProductKey() const {
    std::lock_guard<std::mutex> guard(lock_);
    return appsPanelProductKey_;
  }

  // Answers, set before the calls.
  int startResult = 0;
  bool holdStartUntilCancel = false;
  std::function<void()> duringStart;
  int finalizeResult = 0;

  std::atomic<int> featuresFetches{0};
  std::atomic<int> productsFetches{0};
  std::atomic<int> refreshDeploymentCommands{0};
  std::atomic<int> finalizeCalls{0};
  std::atomic<bool> appsPanelHeaderBarFlag{false};

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::condition_variable started_;
  std::vector<Command> commands_;
  std::vector<float> reportedProgress_;
  std::string appsPanelProductKey_;
  int starts_ = 0;
  bool cancelled_ = false;
};

}  // namespace workflow_fakes
