/*
 * Connects the application core, the analytics wrappers and the package client to the installer's
 * concrete components. Constructing InstallerServices registers an analytics view and the services
 * object itself; destroying it shuts the application context down before those registrations are
 * undone. The analytics view and the package client's host hold no pointer to the context: they
 * look it up on each call that needs it and fall back to an empty, null, false or zero answer when
 * there is none. Component calls mostly forward to the object passed in, while calls meant for the
 * interactive view first test the mediator's real type.
 */
#include "app/main/installer_services.h"

#include "analytics/installer_analytics_context.h"
#include "app/application_context.h"
#include "foundation/quil_logger.h"
#include "app/main/stand_ins.h"
#include "ui/app_controller.h"
#include "ui/main_thread.h"

namespace {

// What the event wrappers read of the installer: the application context's values, read when asked. Before the
// context exists, and after it is gone, every answer is empty.
class ContextAnalytics : public InstallerAnalyticsContext {
 public:
  // The pointer is handed out untyped and still belongs to the context's side; callers get null,
  // not a substitute logger, when there is no context.
  void* logger() const override { return read<void*>([](ApplicationContext& c) { return c.logger; }, nullptr); }
  std::string locale() const override { return text([](ApplicationContext& c) { return c.locale; }); }
  std::string sessionId() const override { return text([](ApplicationContext& c) { return c.sessionId; }); }
  std::string workflowId() const override { return text([](ApplicationContext& c) { return c.workflowId; }); }
  std::string installerWorkflowId() const override {
    return text([](ApplicationContext& c) { return c.brixInstallerWorkflowId; });
  }
  std::string edtWorkflow() const override { return text([](ApplicationContext& c) { return c.isEdtWorkflow; }); }
  std::string desktopAppVersion() const override {
    return text([](ApplicationContext& c) { return c.desktopAppVersion; });
  }
  bool isSilent() const override { return read<bool>([](ApplicationContext& c) { return c.isSilent; }, false); }

  std::string sapCode() const override { return config(&LaunchConfig::getSapCode); }
  std::string productName() const override { return config(&LaunchConfig::getProductName); }
  std::string component() const override { return config(&LaunchConfig::getComponent); }
  std::string visitorGuid() const override { return config(&LaunchConfig::getVisitorGuid); }
  std::string campaignId() const override { return config(&LaunchConfig::getCampaignId); }
  std::string variationId() const override { return config(&LaunchConfig::getVariationId); }
  std::string contextParams() const override { return config(&LaunchConfig::getContextParams); }
  std::string contextParamsString() const override { return config(&LaunchConfig::getContextParamsString); }
  bool isStageEnvironment() const override {
    return read<bool>([](ApplicationContext& c) { return c.launchConfig.isStageEnvironment(); }, false);
  }
  // The flag is cleared first because the lambda that fills it does not run without a context. The
  // caller then gets an empty GUID with an empty flag, never a value left in its string from an
  // earlier call. With a context, the flag comes back as "true" or "false" from the launch
  // configuration.
  std::string getOrCreateContextGuid(std::string& createdFlag) const override {
    createdFlag.clear();
    return text([&](ApplicationContext& c) { return c.launchConfig.getOrCreateContextGuid(createdFlag); });
  }
  bool isTestFlagSet(const std::string& flag, bool enUsOnly) const override {
    return read<bool>([&](ApplicationContext& c) { return c.launchConfig.isTestFlagSet(flag, enUsOnly); }, false);
  }
  InstallerWorkflowSnapshot workflowSnapshot() const override {
    InstallerWorkflowSnapshot snapshot;
    // State 0 covers two cases: no context at all, and a context whose workflow manager is null.
    // Only this field is set here; the rest of the snapshot keeps its initial contents.
    snapshot.state = read<int32_t>(
        [](ApplicationContext& c) {
          return c.workflowManager != nullptr ? static_cast<int32_t>(c.workflowManager->state.load()) : 0;
        },
        0);
    return snapshot;
  }

 private:
  // Looks the context up anew on each call, so this object can be registered before the context
  // exists. T is named by the caller because it fixes one result type for both branches: with
  // read<int32_t>, the getter's value and the fallback 0 both come back as int32_t.
  template <class T, class F>
  static T read(F&& get, T otherwise) {
    ApplicationContext* context = ApplicationContext::getInstance();
    return context != nullptr ? get(*context) : otherwise;
  }
  // The lambdas passed here return std::string by value, so the caller owns a copy that does not
  // refer back into the context's fields.
  template <class F>
  static std::string text(F&& get) {
    return read<std::string>(std::forward<F>(get), std::string());
  }
  // Takes a pointer to a const LaunchConfig getter, so each plain key needs one line above. For
  // example, sapCode() passes getSapCode, which runs on the context's launchConfig and returns its
  // upper-cased copy, or "" without a context.
  static std::string config(std::string (LaunchConfig::*getter)() const) {
    return text([getter](ApplicationContext& c) { return (c.launchConfig.*getter)(); });
  }
};

}  // namespace

// The package client's view of the application: the context's logger, proxy credentials and folders; install
// errors go to the workflow.
class InstallerServices::PackageClientHost : public morva::PackageDownloadManager::AssetDownloaderHost {
 public:
  quil::AbstractLogger* getLogger() override {
    ApplicationContext* context = ApplicationContext::getInstance();
    return context != nullptr ? context->logger : nullptr;
  }
  std::string getProxyUserName() override { return field(&ApplicationContext::proxyUserName); }
  std::string getProxyPassword() override { return field(&ApplicationContext::proxyPassword); }
  std::string getDesktopApplicationVersion() override { return field(&ApplicationContext::desktopAppVersion); }
  // Asked of the class and not of an instance, so unlike its neighbours it has no null check and
  // no empty fallback here.
  std::string getTempExtractionPath() override { return ApplicationContext::getTempExtractionPath(); }
  // An empty result has two causes: there is no context, or the host table has no address for the
  // configured environment.
  std::string getPackageServiceUrl() override {
    ApplicationContext* context = ApplicationContext::getInstance();
    return context != nullptr ? context->launchConfig.getPackageServiceUrl() : "";
  }
  void handleInstallError(int code, bool resumable) override {
    lastError_ = code;
    lastErrorResumable_ = resumable;
  }
  void setErrorDetail(const std::string& detail) override { lastErrorDetail_ = detail; }

 private:
  // Serves string members of the context through a pointer to member; the result is a copy, and ""
  // when there is no context.
  static std::string field(std::string ApplicationContext::*member) {
    ApplicationContext* context = ApplicationContext::getInstance();
    return context != nullptr ? context->*member : "";
  }

  int lastError_ = 0;
  bool lastErrorResumable_ = false;
  std::string lastErrorDetail_;
};

InstallerServices::InstallerServices()
    : packageClientHost_(std::make_unique<PackageClientHost>()),
      analyticsContext_(std::make_shared<ContextAnalytics>()) {
  // The context registered until now is kept so that the destructor can put it back.
  previousAnalyticsContext_ = SetInstallerAnalyticsContext(analyticsContext_);
  SetApplicationServices(this);
}

InstallerServices::~InstallerServices() {
  // The context must go first: its components are released through the destroy overloads below,
  // which need this object still registered and alive. Clearing the registration earlier would
  // leave the shutdown without services to call. The host and the analytics context are members,
  // so they outlast this whole body.
  ApplicationContext::shutdown();
  SetApplicationServices(nullptr);
  SetInstallerAnalyticsContext(previousAnalyticsContext_);
}

morva::PackageDownloadManager::AssetDownloaderHost& InstallerServices::packageClientHost() {
  return *packageClientHost_;
}

// Each create call returns a new object that the caller owns and gives back through the destroy
// overload for its type.
TAVOUserProfile* InstallerServices::createUserProfile() { return new TAVOUserProfile(); }
MessageGateway* InstallerServices::createMessageGateway() { return new MessageGateway(); }
WorkflowManager* InstallerServices::createWorkflowManager() { return new WorkflowManager(); }
SurveyManager* InstallerServices::createSurveyManager() { return new SurveyManager(); }
LMIMMessageManager* InstallerServices::createMessageManager() { return new LMIMMessageManager(); }
PersonalizedCarouselManager* InstallerServices::createCarouselManager() { return new PersonalizedCarouselManager(); }
AsyncProductInstallManager* InstallerServices::createAsyncProductInstallManager() {
  return new AsyncProductInstallManager();
}
// The choice made here decides what later calls do: the view calls below act only on a
// ViewMediatorUI and pass over a ViewMediatorSilent. The command line reaches the interactive
// mediator alone.
ViewMediatorBase* InstallerServices::createViewMediator(bool silent, int argc, char** argv) {
  if (silent) return new ViewMediatorSilent();
  return new ViewMediatorUI(argc, argv);
}

void InstallerServices::destroy(TAVOUserProfile* profile) { delete profile; }
void InstallerServices::destroy(MessageGateway* gateway) { delete gateway; }
void InstallerServices::destroy(WorkflowManager* workflow) { delete workflow; }
void InstallerServices::destroy(SurveyManager* survey) { delete survey; }
// Deletes either mediator through the base pointer, so ViewMediatorBase must keep a virtual
// destructor.
void InstallerServices::destroy(ViewMediatorBase* mediator) { delete mediator; }
void InstallerServices::destroy(LMIMMessageManager* manager) { delete manager; }
void InstallerServices::destroy(PersonalizedCarouselManager* carousel) { delete carousel; }
void InstallerServices::destroy(AsyncProductInstallManager* installs) { delete installs; }

void InstallerServices::setEnvironment(TAVOUserProfile& profile, const std::string& name) {
  profile.setEnvironment(name);
}
void InstallerServices::initializeApplicationXML(WorkflowManager& workflow, const std::string& path) {
  workflow.initializeApplicationXML(path);
}
void InstallerServices::setProductsFolder(AsyncProductInstallManager& installs, const std::string& path) {
  installs.setProductsFolder(path);
}
bool InstallerServices::InitMessageGateway(MessageGateway& gateway, QUILUtils::CommandLineParser& parser) {
  return gateway.InitMessageGateway(parser);
}
bool InstallerServices::StartWorkflow(WorkflowManager& workflow) { return workflow.StartWorkflow(); }
int InstallerServices::waitForWorkflowThread(WorkflowManager& workflow) { return workflow.waitForWorkflowThread(); }
void InstallerServices::waitForTermination(MessageGateway& gateway) { gateway.waitForTermination(); }
void InstallerServices::launchDesktopApp(WorkflowManager& workflow, int first, int second) {
  workflow.launchDesktopApp(first, second);
}
bool InstallerServices::blessHelper(WorkflowManager& workflow) { return workflow.blessHelper(); }

void InstallerServices::loadLocalisationDictionary(ViewMediatorBase& mediator, std::string& locale) {
  std::string text;
  // A silent mediator gives null here, and the && then skips the load altogether. The text is
  // handed over only when the load succeeds, so a failed load leaves the mediator's text as it
  // was. The locale is passed on as a modifiable reference, so callers should not assume it is
  // unchanged afterwards.
  auto* interactive = dynamic_cast<ViewMediatorUI*>(&mediator);
  if (interactive != nullptr && ui::loadLocalisationDictionary(locale, text)) interactive->setLocalizationText(text);
}

// The delegate's calls; the interactive run's mediator is always the interactive one.
void InstallerServices::initViews(ViewMediatorBase& mediator, void* parentView, const std::string& url) {
  if (auto* interactive = dynamic_cast<ViewMediatorUI*>(&mediator)) interactive->initViews(parentView, url);
}
// Goes through the base class without a cast, so silent and interactive mediators both receive the
// message.
void InstallerServices::onMessageFromView(ViewMediatorBase& mediator, const std::string& name,
                                          const std::string& data) {
  mediator.onMessageFromView(name, data);
}
std::string InstallerServices::getLocalizedString(ViewMediatorBase& mediator, const std::string& key) {
  return mediator.getLocalizedString(key);
}
void InstallerServices::showSpinnerScreen(ViewMediatorBase& mediator) { mediator.showSpinnerScreen(); }
void InstallerServices::showMainView(ViewMediatorBase& mediator) {
  if (auto* interactive = dynamic_cast<ViewMediatorUI*>(&mediator)) interactive->showMainView();
}
void InstallerServices::showTavoView(ViewMediatorBase& mediator) {
  if (auto* interactive = dynamic_cast<ViewMediatorUI*>(&mediator)) interactive->showTavoView();
}
uint32_t InstallerServices::workflowState(WorkflowManager& workflow) { return workflow.state.load(); }
// Stores the value whatever the current state is. Reading with workflowState and then writing here
// are two separate steps, so a change made by another thread in between is overwritten.
void InstallerServices::setWorkflowState(WorkflowManager& workflow, uint32_t state) { workflow.state = state; }

void InstallerServices::shutdownStarted() { ui::EndMainThreadDispatch(); }
