// The process entry's ApplicationServices: it makes the real components of the subsystems above the application
// core (the sign-in client, the message gateway, the workflow, the survey, the applet host's message manager, the
// carousel, the asynchronous installs and the view mediators), carries the application core's calls to them and
// destroys them; shutdownStarted releases every thread that waits on the main loop. With it come what the process
// installs beside it before the first ApplicationContext::getInstance: the InstallerContext through which the
// components reach the application context (installer/installer_context.h) and the analytics wrappers' view of the
// installer (InstallerAnalyticsContext).
//
//   InstallerServices services;   // installs itself and the analytics context
//   return RunInstaller(argc, argv, hooks);
//
// The waits of the workflow, the gateway and the applet host are the system's unless the caller gives shorter
// ones (tests); the installer locks' keys likewise.
//
// Thread rules: made and destroyed on the main thread, around the context's whole life; the make and destroy calls
// come from the context on the main thread. The analytics context's calls come from any thread. Ownership: the
// services own the InstallerContext and the analytics context; the components belong to the application context
// until destroyed here.
#pragma once

#include <memory>

#include "applet_host/applet_host_timings.h"
#include "applet_host/apps_panel_timings.h"
#include "installer/application_services.h"
#include "installer/installer_context.h"
#include "workflow/workflow_lock_keys.h"
#include "workflow/workflow_timings.h"

class InstallerAnalyticsContext;

class InstallerServices : public ApplicationServices {
 public:
  // What the components are made with.
  struct Settings {
    WorkflowTimings workflow;
    WorkflowLockKeys lockKeys;
    AppletHostTimings appletHost;
    AppsPanelTimings appsPanel;
  };

  explicit InstallerServices(const Settings& settings = Settings());
  ~InstallerServices() override;
  InstallerServices(const InstallerServices&) = delete;
  InstallerServices& operator=(const InstallerServices&) = delete;

  // The components' view of the application context.
  InstallerContext& installerContext() { return context_; }

  void attachContext(ApplicationContext* context) override;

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
  // The workflow's error code as an exit status (workflow/exit_status.h).
  int waitForWorkflowThread(WorkflowManager& workflow) override;
  void waitForTermination(MessageGateway& gateway) override;
  DesktopAppHandOver handOverToDesktopApp(WorkflowManager& workflow) override;
  bool blessHelper(WorkflowManager& workflow) override;
  void loadLocalisationDictionary(ViewMediatorBase& mediator, std::string& locale) override;
  void shutdownStarted() override;

 private:
  ApplicationContext& attached();

  const Settings settings_;
  InstallerContext context_;
  std::shared_ptr<InstallerAnalyticsContext> analyticsContext_;
  std::shared_ptr<InstallerAnalyticsContext> previousAnalyticsContext_;
};
