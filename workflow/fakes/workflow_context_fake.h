// Test double of the workflow's application context: a FakeApplicationContext for the core's own values, the
// flags, texts and numbers a test sets, and the recording fakes of the view mediator, the message gateway and the
// applet host, with a real product catalogue, compatibility check, asynchronous installs, sign-in client and survey
// over the fake core
// (the sign-in client in production until a test chooses its environment).
// Optionally registered as the process's workflow context for its lifetime.
//
//   workflow_fakes::FakeWorkflowContext context;
//   context.SetFlag(WorkflowContext::Flag::kSilent, true);
//   WorkflowManager workflow(context);
//   context.manager = &workflow;
//
// Thread rules: the flags, texts and numbers from any thread (one lock, the quit flag atomic); the core's values
// (`application`, which setProxyCredentials writes too) are not changed while another thread reads them.
// Ownership: the test owns the fake and the manager it points to.
#pragma once

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "app/compatibility_check.h"
#include "app/fakes/application_context_fake.h"
#include "app/products_data.h"
#include "services/survey_manager.h"
#include "services/tavo_user_profile.h"
#include "workflow/fakes/applet_host_fake.h"
#include "workflow/fakes/peer_channel_fake.h"
#include "workflow/fakes/workflow_view_fake.h"
#include "workflow/async_product_install_manager.h"
#include "workflow/workflow_context.h"

namespace workflow_fakes {

class FakeWorkflowContext : public WorkflowContext {
 public:
  explicit FakeWorkflowContext(bool registerAsProcessContext = false) : registered_(registerAsProcessContext) {
    if (registered_) RegisterWorkflowContext(this);
  }
  ~FakeWorkflowContext() override {
    if (registered_) RegisterWorkflowContext(nullptr);
  }
  FakeWorkflowContext(const FakeWorkflowContext&) = delete;
  FakeWorkflowContext& operator=(const FakeWorkflowContext&) = delete;

  ApplicationContextInterface& applicationContext() override { return application; }

  bool quitFlag() const override { return quit; }
  void setQuitFlag(bool value) override { quit = value; }

  bool flag(Flag which) const override {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = flags_.find(which);
    return found != flags_.end() && found->second;
  }
  void setFlag(Flag which, bool value) override { SetFlag(which, value); }
  void SetFlag(Flag which, bool value) {
    std::lock_guard<std::mutex> guard(lock_);
    flags_[which] = value;
  }
  InstallMode installMode() const override { return mode; }

  std::string text(Text which) const override {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = texts_.find(which);
    return found == texts_.end() ? std::string() : found->second;
  }
  void setText(Text which, const std::string& value) override {
    std::lock_guard<std::mutex> guard(lock_);
    texts_[which] = value;
  }

  void setProxyCredentials(const std::string& userName, const std::string& password) override {
    std::lock_guard<std::mutex> guard(lock_);
    application.proxyUserName = userName;
    application.proxyPassword = password;
  }

  int64_t screenShownTime() const override { return shownTime; }
  void setScreenShownTime(int64_t seconds) override { shownTime = seconds; }

  std::string getTempExtractionPath() override {
    std::lock_guard<std::mutex> guard(lock_);
    return tempExtractionPath;
  }
  bool initMessageGateway() override {
    ++gatewayStarts;
    return gatewayStartResult;
  }

  WorkflowManager& workflowManager() override {
    if (manager == nullptr) std::abort();  // the test did not hand in its manager
    return *manager;
  }
  WorkflowView& viewMediator() override { return view; }
  PeerChannel& messageGateway() override { return peer; }
  AppletHost& appletHost() override { return applet; }
  AsyncProductInstallManager& asyncProductInstallManager() override { return asyncInstalls; }
  CompatibilityCheck& compatibilityCheck() override { return compatibility; }
  ProductsData& productsData() override { return products; }
  SurveyManager& surveyManager() override { return survey; }
  TAVOUserProfile& userProfile() override { return profile; }

  FakeApplicationContext application;
  std::atomic<bool> quit{false};
  std::atomic<InstallMode> mode{InstallMode::kNormal};
  std::atomic<int64_t> shownTime{0};
  std::string tempExtractionPath;
  std::atomic<int> gatewayStarts{0};
  std::atomic<bool> gatewayStartResult{true};
  WorkflowManager* manager = nullptr;
  FakeWorkflowView view;
  FakePeerChannel peer;
  FakeAppletHost applet;
  AsyncProductInstallManager asyncInstalls{*this};
  ProductsData products{application};
  CompatibilityCheck compatibility{application, products};
  TAVOUserProfile profile{&application};
  SurveyManager survey{profile, &application};

 private:
  mutable std::mutex lock_;
  std::map<Flag, bool> flags_;
  std::map<Text, std::string> texts_;
  bool registered_;
};

}  // namespace workflow_fakes
