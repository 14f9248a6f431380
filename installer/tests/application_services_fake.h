// Test double of ApplicationServices: it records every call (as "name" or "name:argument"), answers what the test
// set, and hands out objects that stand for the components without being any of them (the context only keeps and
// passes them on). Installed for its lifetime; it shuts a context down that is still alive when it goes.
//
//   FakeApplicationServices services;
//   ApplicationContext* context = ApplicationContext::getInstance();
//   ... context->initialize(argc, argv) ...
//   EXPECT_TRUE(services.Called("InitMessageGateway"));
//
// Thread rules: calls from any thread (one lock); the test reads while others call. Ownership: the objects it
// hands out are freed by the destroy calls; those never destroyed are freed with the fake.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "installer/application_services.h"

class FakeApplicationServices : public ApplicationServices {
 public:
  FakeApplicationServices();
  ~FakeApplicationServices() override;
  FakeApplicationServices(const FakeApplicationServices&) = delete;
  FakeApplicationServices& operator=(const FakeApplicationServices&) = delete;

  // What the fake answers.
  struct Answers {
    bool initMessageGateway = true;
    bool gatewayFailureShownOnPage = false;
    bool startWorkflow = true;
    int workflowResult = 0;  // also the exit status of the workflow's error code
    bool blessHelper = true;
    DesktopAppHandOver handOver{true, 0, 0, "/opt/Utilities/Morva Lumera/MLM/Lumera.app/Contents/MacOS/Lumera"};
    // The dictionary locales that exist; a missing locale falls back to "en_US" when this has it.
    std::set<std::string> dictionaryLocales = {"en_US"};
  };
  void SetAnswers(const Answers& answers);
  // Runs inside InitMessageGateway before it answers (null: nothing), outside the fake's lock: a test holds the
  // start there to see what goes on meanwhile.
  void SetInitMessageGatewayHook(std::function<void()> hook);

  // Every call, in order.
  std::vector<std::string> Calls() const;
  // True when a call recorded as exactly `call` was made.
  bool Called(const std::string& call) const;
  // The calls whose name (the part before ":") is `name`, with their arguments.
  std::vector<std::string> CallsNamed(const std::string& name) const;
  void ClearCalls();
  // Whether the mediator made is the silent one.
  bool SilentMediator() const;

  TAVOUserProfile* createUserProfile() override;
  MessageGateway* createMessageGateway() override;
  WorkflowManager* createWorkflowManager() override;
  SurveyManager* createSurveyManager() override;
  LMIMMessageManager* createMessageManager() override;
  PersonalizedCarouselManager* createCarouselManager() override;
  AsyncProductInstallManager* createAsyncProductInstallManager() override;
  ViewMediatorBase* createViewMediator(bool silent, int argc, char** argv) override;

  void destroy(TAVOUserProfile* profile) override;
  void destroy(MessageGateway* gateway) override;
  void destroy(WorkflowManager* workflow) override;
  void destroy(SurveyManager* survey) override;
  void destroy(ViewMediatorBase* mediator) override;
  void destroy(LMIMMessageManager* manager) override;
  void destroy(PersonalizedCarouselManager* carousel) override;
  void destroy(AsyncProductInstallManager* installs) override;

  void setEnvironment(TAVOUserProfile& profile, const std::string& name) override;
  void initializeApplicationXML(WorkflowManager& workflow, const std::string& path) override;
  void setProductsFolder(AsyncProductInstallManager& installs, const std::string& path) override;
  bool InitMessageGateway(MessageGateway& gateway, QUILUtils::CommandLineParser& parser) override;
  bool gatewayFailureShownOnPage(MessageGateway& gateway) override;
  bool StartWorkflow(WorkflowManager& workflow) override;
  int waitForWorkflowThread(WorkflowManager& workflow) override;
  void waitForTermination(MessageGateway& gateway) override;
  DesktopAppHandOver handOverToDesktopApp(WorkflowManager& workflow) override;
  bool blessHelper(WorkflowManager& workflow) override;
  void loadLocalisationDictionary(ViewMediatorBase& mediator, std::string& locale) override;
  void shutdownStarted() override;

 private:
  struct Object;
  void* make(const std::string& kind);
  void release(const void* object, const std::string& kind);
  void record(const std::string& call);

  mutable std::mutex lock_;
  Answers answers_;
  std::function<void()> initMessageGatewayHook_;  // guarded by lock_
  std::vector<std::string> calls_;
  std::set<Object*> objects_;
  bool silentMediator_ = false;
};
