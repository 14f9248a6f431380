// The process entry's ApplicationServices: it makes the components of app/main/stand_ins.h and carries the
// application core's calls to them; shutdownStarted releases every thread that waits on the main loop. With it
// come what the process installs beside it before the first ApplicationContext::getInstance: the analytics
// wrappers' view of the installer (InstallerAnalyticsContext) and the package client's host.
//
//   InstallerServices services;   // installs itself, the analytics context and the host
//   return RunInstaller(argc, argv, hooks);
//
// Thread rules: made and destroyed on the main thread, around the context's whole life. The host's and the
// analytics context's calls come from any thread and read the context through getInstance. Ownership: the
// services own the host and the analytics context; the components belong to the context until destroyed here.
#pragma once

#include <memory>

#include "app/application_services.h"
#include "package_manager/asset_downloader_host.h"

class InstallerAnalyticsContext;

class InstallerServices : public ApplicationServices {
 public:
  InstallerServices();
  ~InstallerServices() override;
  InstallerServices(const InstallerServices&) = delete;
  InstallerServices& operator=(const InstallerServices&) = delete;

  // The package client's view of the application, for the workflow's asset downloads.
  morva::PackageDownloadManager::AssetDownloaderHost& packageClientHost();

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
  bool StartWorkflow(WorkflowManager& workflow) override;
  int waitForWorkflowThread(WorkflowManager& workflow) override;
  void waitForTermination(MessageGateway& gateway) override;
  void launchDesktopApp(WorkflowManager& workflow, int first, int second) override;
  bool blessHelper(WorkflowManager& workflow) override;
  void loadLocalisationDictionary(ViewMediatorBase& mediator, std::string& locale) override;

  void initViews(ViewMediatorBase& mediator, void* parentView, const std::string& url) override;
  void onMessageFromView(ViewMediatorBase& mediator, const std::string& name, const std::string& data) override;
  std::string getLocalizedString(ViewMediatorBase& mediator, const std::string& key) override;
  void showSpinnerScreen(ViewMediatorBase& mediator) override;
  void showMainView(ViewMediatorBase& mediator) override;
  void showTavoView(ViewMediatorBase& mediator) override;
  uint32_t workflowState(WorkflowManager& workflow) override;
  void setWorkflowState(WorkflowManager& workflow, uint32_t state) override;
  void shutdownStarted() override;

 private:
  class PackageClientHost;

  std::unique_ptr<PackageClientHost> packageClientHost_;
  std::shared_ptr<InstallerAnalyticsContext> analyticsContext_;
  std::shared_ptr<InstallerAnalyticsContext> previousAnalyticsContext_;
};
