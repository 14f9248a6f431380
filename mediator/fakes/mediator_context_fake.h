// FakeMediatorContext: a MediatorContext of plain fields that a test sets before the mediator runs, registered as
// the process's mediator context while it lives. The launch configuration and the proxy credentials are its own
// unless the test aims them at another owner's (an application context whose services read the same ones); the
// two late starts count their calls and answer as set, or hand on to what the test set for them.
//
//   mediator_fakes::FakeMediatorContext context;
//   context.isAdminAnswer = true;
//   context.workflowManager = &workflow;
//
// Thread rules: fields are set while no mediator thread runs; the call counters are atomic.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "app/launch_config.h"
#include "app/proxy_credentials.h"
#include "mediator/mediator_context.h"

namespace mediator_fakes {

class FakeMediatorContext : public MediatorContext {
 public:
  FakeMediatorContext() { RegisterMediatorContext(this); }
  ~FakeMediatorContext() override {
    if (RegisteredMediatorContext() == this) RegisterMediatorContext(nullptr);
  }
  FakeMediatorContext(const FakeMediatorContext&) = delete;
  FakeMediatorContext& operator=(const FakeMediatorContext&) = delete;

  ViewMediatorBase* mediator() override { return viewMediator; }
  std::string locale() override { return localeName; }
  LaunchConfig& launchConfig() override { return *launch; }
  bool isAdmin() override { return isAdminAnswer; }
  bool isTestWorkflow() override { return isTestWorkflowAnswer; }
  InstallMode installMode() const override { return mode; }
  ProxyCredentialsRecord& proxyCredentials() override { return *proxy; }
  WorkflowManager* workflow() override { return workflowManager; }
  TAVOUserProfile* profile() override { return userProfile; }
  PersonalizedCarouselManager* carousel() override { return carouselManager; }
  SurveyManager* survey() override { return surveyManager; }
  MessageGateway* gateway() override { return messageGateway; }
  ProductsData* products() override { return productsData; }
  bool initMessageGateway() override {
    ++initMessageGatewayCalls;
    return onInitMessageGateway ? onInitMessageGateway() : initMessageGatewayAnswer;
  }
  bool startWorkflow() override {
    ++startWorkflowCalls;
    return onStartWorkflow ? onStartWorkflow() : startWorkflowAnswer;
  }

  ViewMediatorBase* viewMediator = nullptr;
  std::string localeName = "en_US";
  LaunchConfig ownLaunch;
  LaunchConfig* launch = &ownLaunch;
  bool isAdminAnswer = false;
  bool isTestWorkflowAnswer = false;
  InstallMode mode = InstallMode::kNormal;
  ProxyCredentialsRecord ownProxy;
  ProxyCredentialsRecord* proxy = &ownProxy;
  WorkflowManager* workflowManager = nullptr;
  TAVOUserProfile* userProfile = nullptr;
  PersonalizedCarouselManager* carouselManager = nullptr;
  SurveyManager* surveyManager = nullptr;
  MessageGateway* messageGateway = nullptr;
  ProductsData* productsData = nullptr;
  bool initMessageGatewayAnswer = true;
  bool startWorkflowAnswer = true;
  std::function<bool()> onInitMessageGateway;
  std::function<bool()> onStartWorkflow;
  std::atomic<int> initMessageGatewayCalls{0};
  std::atomic<int> startWorkflowCalls{0};
};

}  // namespace mediator_fakes
