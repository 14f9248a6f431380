// InstallerContext: the application context as the components above the application core reach it. The context
// itself (installer/application_context.h) sits below the workflow and knows its neighbours only as pointers; this
// object, owned by the process entry's services, gives the workflow, the message gateway and the asynchronous
// installs their WorkflowContext, the applet host its AppletHostContext and the view mediators their
// MediatorContext over the one ApplicationContext of the process.
//
//   InstallerContext context;
//   context.attach(applicationContext);          // while the context lives; registers the workflow and mediator
//                                                // contexts
//   WorkflowManager workflow(context, timings);
//
// Where the values live: the flags and texts that the application context has are its own fields (read and written
// here under one lock); the others (the test sign-in flag, the signed-in user's texts that were set, the package
// version, the screen-shown time, the desktop service's pre-launch flag) are kept here. The signed-in user's texts
// that nobody set are the sign-in client's: its user id (account id and user GUID), service level and code,
// country code, access token, the local part of the user id (audience id) and the installer's client id. The
// device token is only what the sign-in view stored.
//
// Before the view mediator exists (the hand-over run, early start-up) and after it is gone, the view is one that
// shows nothing.
//
// Thread rules: every member from any thread; the fields go through one lock (the quit flag is the context's atomic)
// and texts are returned as copies. attach runs on the main thread while no other thread uses the object.
// Ownership: the context owns the components handed out; this object owns nothing of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "applet_host/applet_host_context.h"
#include "mediator/mediator_context.h"
#include "workflow/workflow_context.h"

class ApplicationContext;

class InstallerContext : public WorkflowContext, public AppletHostContext, public MediatorContext {
 public:
  InstallerContext();
  ~InstallerContext() override;
  InstallerContext(const InstallerContext&) = delete;
  InstallerContext& operator=(const InstallerContext&) = delete;

  // The application context this object answers for (null: none); registers itself as the process's workflow and
  // mediator context while one is attached.
  void attach(ApplicationContext* context);
  ApplicationContext* attached() const { return context_.load(); }

  // WorkflowContext (installMode and initMessageGateway also serve MediatorContext).
  ApplicationContextInterface& applicationContext() override;
  bool quitFlag() const override;
  void setQuitFlag(bool quit) override;
  bool flag(Flag which) const override;
  void setFlag(Flag which, bool value) override;
  InstallMode installMode() const override;
  std::string text(Text which) const override;
  void setText(Text which, const std::string& value) override;
  void setProxyCredentials(const std::string& userName, const std::string& password) override;
  int64_t screenShownTime() const override { return screenShownTime_.load(); }
  void setScreenShownTime(int64_t seconds) override { screenShownTime_ = seconds; }
  std::string getTempExtractionPath() override;
  bool initMessageGateway() override;
  WorkflowManager& workflowManager() override;
  WorkflowView& viewMediator() override;
  PeerChannel& messageGateway() override;
  AppletHost& appletHost() override;
  CompatibilityCheck& compatibilityCheck() override;
  ProductsData& productsData() override;
  SurveyManager& surveyManager() override;
  TAVOUserProfile& userProfile() override;
  AsyncProductInstallManager& asyncProductInstallManager() override;

  // AppletHostContext.
  std::string getProxyUserName() override;
  std::string getProxyPassword() override;
  LaunchConfig& getLaunchConfig() override;
  std::string getAccessToken() override { return text(Text::kAccessToken); }
  std::string getPersonGuid() override { return text(Text::kUserGuid); }
  std::string getProfileJson() override;
  std::string getDeviceId() override;
  // The applet host's helper bridge is the first install helper's pipe (the second serves the workflow only).
  std::string getHelperBridgeName() override { return text(Text::kInstallHelperPipeName); }
  bool getDesktopServicePreLaunchFlag() override;
  void setDesktopServicePreLaunchFlag(bool set) override;
  void sendDesktopAppVersion(const std::string& version) override;
  void updateProductProgressCallbackProc(const ProductProgressRecord& record) override;
  void onAutoInstallAppsStatus(const std::string& payload) override;
  void onProductDeploymentEvent(const std::string& payload) override;
  bool hasProgressContributor(const std::string& productCode) override;
  bool preLaunchDesktopService() override;

  // MediatorContext: the application context's fields; the components are null while there is none.
  ViewMediatorBase* mediator() override;
  std::string locale() override;
  LaunchConfig& launchConfig() override { return getLaunchConfig(); }
  bool isAdmin() override { return flag(Flag::kElevated); }
  bool isTestWorkflow() override { return flag(Flag::kTestWorkflow); }
  ProxyCredentialsRecord& proxyCredentials() override;
  WorkflowManager* workflow() override;
  TAVOUserProfile* profile() override;
  PersonalizedCarouselManager* carousel() override;
  SurveyManager* survey() override;
  MessageGateway* gateway() override;
  ProductsData* products() override;
  bool startWorkflow() override;

 private:
  // The attached context; it must be there for the component getters (the components exist only with it).
  ApplicationContext& context() const;
  // The text of the application context's own field for `which`; false when it has none.
  bool contextField(Text which, std::string*& field) const;
  std::string profileText(Text which) const;

  std::atomic<ApplicationContext*> context_{nullptr};
  std::unique_ptr<WorkflowView> noView_;
  mutable std::mutex lock_;
  std::map<Text, std::string> texts_;  // guarded by lock_
  bool testSignIn_ = false;            // guarded by lock_
  int preLaunchFlag_ = -1;             // guarded by lock_; -1 until set: the sibling-product flag
  std::atomic<int64_t> screenShownTime_{0};
};
