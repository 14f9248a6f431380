/*
 * Makes the real components behind the application context, passes the context's calls on to them
 * and deletes them. Each create method hands out a raw pointer that comes back through the
 * matching destroy overload. Components reach the application through context_ or through the
 * interface of the context that attached() finds, so attachContext has to run before those that
 * need the latter are made. The constructor installs this object and its analytics context for the
 * whole process, and the destructor shuts the application context down before it takes both away.
 */
#include "installer/installer_services.h"

#include <cstdlib>

#include "analytics/installer_analytics_context.h"
#include "applet_host/lmim_message_manager.h"
#include "foundation/quil_logger.h"
#include "foundation/tagged_log.h"
#include "installer/application_context.h"
#include "installer/context_analytics.h"
#include "mediator/view_mediator_silent.h"
#include "mediator/view_mediator_ui.h"
#include "services/personalized_carousel_manager.h"
#include "services/survey_manager.h"
#include "services/tavo_user_profile.h"
#include "ui/app_controller.h"
#include "ui/main_thread.h"
#include "workflow/async_product_install_manager.h"
#include "workflow/exit_status.h"
#include "workflow/helper_tool_communicator.h"
#include "workflow/message_gateway.h"
#include "workflow/workflow_manager.h"

namespace {

constexpr char kTag[] = "InstallerServices";

}  // namespace

// context_ is declared ahead of analyticsContext_ in the class, so it is already built when
// MakeContextAnalytics receives it. Swapping the two members would hand over an object not yet
// constructed.
InstallerServices::InstallerServices(const Settings& settings)
    : settings_(settings), analyticsContext_(MakeContextAnalytics(context_)) {
  // The context that was installed before is kept, and the destructor puts it back.
  previousAnalyticsContext_ = SetInstallerAnalyticsContext(analyticsContext_);
  SetApplicationServices(this);
}

InstallerServices::~InstallerServices() {
  // Shutdown comes first because it calls the destroy methods of this object, which must still be
  // registered and whole. After a run that has already shut down, this call changes nothing.
  ApplicationContext::shutdown();
  SetApplicationServices(nullptr);
  SetInstallerAnalyticsContext(previousAnalyticsContext_);
}

void InstallerServices::attachContext(ApplicationContext* context) { context_.attach(context); }

// Callers dereference the result without a test, so a missing context ends the process here and
// does not return null.
ApplicationContext& InstallerServices::attached() {
  ApplicationContext* context = context_.attached();
  if (context == nullptr) {
    // A component was asked for without an application context: a fault of the process entry.
    std::abort();
  }
  return *context;
}

TAVOUserProfile* InstallerServices::createUserProfile() {
  return new TAVOUserProfile(&attached().contextInterface());
}
MessageGateway* InstallerServices::createMessageGateway() { return new MessageGateway(context_, settings_.workflow); }
WorkflowManager* InstallerServices::createWorkflowManager() {
  return new WorkflowManager(context_, settings_.workflow, settings_.lockKeys);
}
// The user profile is dereferenced untested here and in createCarouselManager, so
// createUserProfile must have run and its result must be stored in the context before either of
// them.
SurveyManager* InstallerServices::createSurveyManager() {
  ApplicationContext& context = attached();
  return new SurveyManager(*context.userProfile, &context.contextInterface());
}
LMIMMessageManager* InstallerServices::createMessageManager() {
  return new LMIMMessageManager(context_, settings_.appletHost, settings_.appsPanel);
}
PersonalizedCarouselManager* InstallerServices::createCarouselManager() {
  ApplicationContext& context = attached();
  return new PersonalizedCarouselManager(*context.userProfile, &context.contextInterface());
}
AsyncProductInstallManager* InstallerServices::createAsyncProductInstallManager() {
  return new AsyncProductInstallManager(context_);
}
// The silent mediator takes neither the arguments nor the parts; those are for the interactive
// one.
ViewMediatorBase* InstallerServices::createViewMediator(bool silent, int argc, char** argv) {
  if (silent) return new ViewMediatorSilent(context_);
  ViewMediatorUI::Parts parts;
  InstallerContext* context = &context_;
  // The lambda holds a pointer to the InstallerContext, not to the application context or its
  // install manager, and looks both up at each call. It therefore answers false before the manager
  // exists and after the context is detached.
  parts.asyncInstallSupported = [context] {
    ApplicationContext* application = context->attached();
    return application != nullptr && application->asyncProductInstallManager != nullptr &&
           application->asyncProductInstallManager->isAsyncInstallSupported();
  };
  return new ViewMediatorUI(context_, argc, argv, std::move(parts));
}

void InstallerServices::destroy(TAVOUserProfile* profile) { delete profile; }
void InstallerServices::destroy(MessageGateway* gateway) { delete gateway; }
void InstallerServices::destroy(WorkflowManager* workflow) {
  // Its threads run until the quit flag is set; the destructor joins them.
  context_.setQuitFlag(true);
  delete workflow;
}
void InstallerServices::destroy(SurveyManager* survey) { delete survey; }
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
// Tells the two failures a page can explain, elevation that could not be asked for and elevation
// that was refused, from other failed starts.
bool InstallerServices::gatewayFailureShownOnPage(MessageGateway& gateway) {
  return gateway.elevationUnavailable() || gateway.elevationDenied();
}
bool InstallerServices::StartWorkflow(WorkflowManager& workflow) { return workflow.StartWorkflow(); }
// Blocks until the workflow thread ends, then turns its error code into the status that a silent
// run exits with.
int InstallerServices::waitForWorkflowThread(WorkflowManager& workflow) {
  return ExitStatusForErrorCode(static_cast<uint32_t>(workflow.waitForWorkflowThread()));
}
void InstallerServices::waitForTermination(MessageGateway& gateway) { gateway.waitForTermination(); }
// The values are matched by position, so their order here has to follow that of
// DesktopAppHandOver.
DesktopAppHandOver InstallerServices::handOverToDesktopApp(WorkflowManager& workflow) {
  const DesktopLaunches::HandOver handOver = workflow.handOverToDesktopApp();
  return {handOver.started, handOver.exitStatus, handOver.launchError, handOver.path};
}
// The workflow argument is not used; the helper is reached through the communicator's single
// instance.
bool InstallerServices::blessHelper(WorkflowManager&) {
  // Run as root: the authorisation starts this bundle's helper directly, which installs its own copy when the
  // installed one is missing or differs; blessing then waits until it answers.
  HelperToolCommunicator& helper = *HelperToolCommunicator::getInstance();
  HelperToolAuthorization authorization;
  const long status = helper.getAuthorizationRef(authorization);
  if (status != 0) {
    const quil::TaggedLog log{kTag, attached().logger};
    log(quil::QUIL_LOG_ERROR, "The privileged helper could not be started: %ld", status);
    return false;
  }
  return helper.blessHelper(authorization);
}

// The locale is passed by reference because loading can change it: asked for xx_YY, with no
// dictionary in the bundle, it ends as en_US.
void InstallerServices::loadLocalisationDictionary(ViewMediatorBase& mediator, std::string& locale) {
  std::string text;
  auto* interactive = dynamic_cast<ViewMediatorUI*>(&mediator);
  // The cast is tested first, so for a silent mediator nothing is loaded and the locale stays as
  // it was.
  if (interactive != nullptr && ui::loadLocalisationDictionary(locale, text)) interactive->setLocalizationText(text);
}

// Has to come before destroy(WorkflowManager), which joins the workflow's threads: one still
// waiting for the main thread would keep that join from returning.
void InstallerServices::shutdownStarted() { ui::EndMainThreadDispatch(); }
