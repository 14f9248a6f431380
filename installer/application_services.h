// ApplicationServices: how the application context reaches the long-lived components of the other subsystems (the
// workflow manager, the message gateway, the view mediators, the applet host's message manager, the account
// services, the asynchronous product installs and the sign-in client).
// The context holds them as pointers to their own types, declared here only; the implementation of this interface
// makes and destroys them and carries the calls the application core makes of them.
//
// The process entry installs its implementation before the first ApplicationContext::getInstance; tests install a
// recording fake (installer/tests/application_services_fake.h).
//
// Thread rules: installed once on the main thread before other threads exist, and left installed while the
// context lives. Each call's thread is the caller's: the context's start-up steps run on the main thread; the
// delegate's calls come from the main loop. Ownership: the registry does not own the services; the objects that
// a make call returns are owned by the caller until it hands them to the matching destroy call.
#pragma once

#include <cstdint>
#include <string>

namespace QUILUtils {
class CommandLineParser;
}

class WorkflowManager;
class MessageGateway;
class SurveyManager;
class ViewMediatorBase;
class LMIMMessageManager;
class PersonalizedCarouselManager;
class AsyncProductInstallManager;
class TAVOUserProfile;
class ApplicationContext;

// How the hand-over to the installed desktop application ended.
struct DesktopAppHandOver {
  bool started = false;           // the desktop application was started
  int exitStatus = 0;             // once started: its exit status (the signal number when a signal ended it)
  unsigned long launchError = 0;  // not started: ProcessUtils' launch error; 0 when there was nobody to start it for
  std::string path;               // the desktop application's executable
};

class ApplicationServices {
 public:
  virtual ~ApplicationServices() = default;

  // The context being made, before the first make call; null after the last destroy call, once it is gone. The
  // components may reach the context through what is attached here while getInstance still makes it.
  virtual void attachContext(ApplicationContext* context) { (void)context; }

  // Construction of the context, in this order; none of them starts a thread or a request.
  virtual TAVOUserProfile* createUserProfile() = 0;
  virtual MessageGateway* createMessageGateway() = 0;
  virtual WorkflowManager* createWorkflowManager() = 0;
  virtual SurveyManager* createSurveyManager() = 0;
  virtual LMIMMessageManager* createMessageManager() = 0;
  virtual PersonalizedCarouselManager* createCarouselManager() = 0;
  virtual AsyncProductInstallManager* createAsyncProductInstallManager() = 0;
  // The silent mediator (silent run, elevated child) or the interactive one.
  virtual ViewMediatorBase* createViewMediator(bool silent, int argc, char** argv) = 0;

  // Destruction; each accepts null. Destroying the workflow manager joins its threads.
  virtual void destroy(TAVOUserProfile* profile) = 0;
  virtual void destroy(MessageGateway* gateway) = 0;
  virtual void destroy(WorkflowManager* workflow) = 0;
  virtual void destroy(SurveyManager* survey) = 0;
  virtual void destroy(ViewMediatorBase* mediator) = 0;
  virtual void destroy(LMIMMessageManager* manager) = 0;
  virtual void destroy(PersonalizedCarouselManager* carousel) = 0;
  virtual void destroy(AsyncProductInstallManager* installs) = 0;

  // The sign-in client's identity environment, by the launch configuration's environment name.
  virtual void setEnvironment(TAVOUserProfile& profile, const std::string& name) = 0;
  // The applications description of the ESD "packages" folder.
  virtual void initializeApplicationXML(WorkflowManager& workflow, const std::string& path) = 0;
  // The ESD "products" folder.
  virtual void setProductsFolder(AsyncProductInstallManager& installs, const std::string& path) = 0;
  // Starts the channel to the other process (and, in the interactive process, the elevated child).
  virtual bool InitMessageGateway(MessageGateway& gateway, QUILUtils::CommandLineParser& parser) = 0;
  // After InitMessageGateway failed in the interactive process: true when the page tells the user why (nobody could
  // be asked for an administrator's authorisation, or it was refused), so that the run opens its window for it.
  virtual bool gatewayFailureShownOnPage(MessageGateway& gateway) {
    (void)gateway;
    return false;
  }
  // Starts the workflow thread; false when it already runs.
  virtual bool StartWorkflow(WorkflowManager& workflow) = 0;
  // Waits for the workflow thread to end; the workflow's error code (0 on success).
  virtual int waitForWorkflowThread(WorkflowManager& workflow) = 0;
  // Waits until the channel to the parent process has ended.
  virtual void waitForTermination(MessageGateway& gateway) = 0;
  // The hand-over: launches the installed desktop application with the product information of the launch
  // configuration and waits for its end, which says whether the product it was handed got installed.
  virtual DesktopAppHandOver handOverToDesktopApp(WorkflowManager& workflow) = 0;
  // Installs or refreshes the privileged helper tool from this bundle (the helper's re-bless run); true on success.
  virtual bool blessHelper(WorkflowManager& workflow) = 0;
  // Fills the interactive mediator's localisation text from the bundle's dictionary for `locale`; the locale
  // becomes "en_US" when its dictionary is missing.
  virtual void loadLocalisationDictionary(ViewMediatorBase& mediator, std::string& locale) = 0;

  // Shutdown has begun (the quit flag is set, nothing is destroyed yet): threads waiting on the main loop are
  // released from here on, so the joins that follow cannot hang on it.
  virtual void shutdownStarted() = 0;
};

// The installed services, or null.
ApplicationServices* GetApplicationServices();
// Installs the services (null removes them); before the first ApplicationContext::getInstance.
void SetApplicationServices(ApplicationServices* services);
