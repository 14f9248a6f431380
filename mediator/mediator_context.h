// MediatorContext: what the view mediators read and call of the application context: the run's view mediator,
// locale, launch configuration, role flags and install mode, the proxy credentials the user gave, the components
// they talk to (workflow manager, sign-in client, carousel, survey, message gateway, products data), and the late
// starts of the message gateway and the workflow. The process entry's context implements it and hands it to each
// mediator it makes; it also registers it while an application context is attached, for the web views' load and
// message callbacks, which carry no mediator and find the running one through it. installMode and
// initMessageGateway read as the workflow's context has them, so that one object may be both. A fake in
// mediator/fakes/.
//
// Thread rules: every member from any thread; the component getters answer null while there is none, and what
// they return is used only while the context is registered. Ownership: the context owns the components it hands
// out; the mediators own nothing of them.
#pragma once

#include <string>

#include "workflow/workflow_context.h"

class LaunchConfig;
class MessageGateway;
class PersonalizedCarouselManager;
class ProductsData;
class ProxyCredentialsRecord;
class SurveyManager;
class TAVOUserProfile;
class ViewMediatorBase;
class WorkflowManager;

class MediatorContext {
 public:
  virtual ~MediatorContext() = default;

  // The run's view mediator: the interactive or the silent one (null before it is made and after it is gone).
  virtual ViewMediatorBase* mediator() = 0;

  virtual std::string locale() = 0;
  virtual LaunchConfig& launchConfig() = 0;
  // The user is an administrator; the launch configuration's product code is "TEST".
  virtual bool isAdmin() = 0;
  virtual bool isTestWorkflow() = 0;
  virtual InstallMode installMode() const = 0;
  // The credentials the user gave for the network proxy, and whether to remember them.
  virtual ProxyCredentialsRecord& proxyCredentials() = 0;

  // Components: the workflow manager, the sign-in client, the carousel, the survey, the message gateway and the
  // products data (null while there is none).
  virtual WorkflowManager* workflow() = 0;
  virtual TAVOUserProfile* profile() = 0;
  virtual PersonalizedCarouselManager* carousel() = 0;
  virtual SurveyManager* survey() = 0;
  virtual MessageGateway* gateway() = 0;
  virtual ProductsData* products() = 0;

  // Starts the message gateway now (the elevated copy, after the user's consent); false when that fails.
  virtual bool initMessageGateway() = 0;
  // Starts the install workflow (once the main page has its "initialize"); false when it did not start.
  virtual bool startWorkflow() = 0;
};

// The process's mediator context (null while none is registered).
MediatorContext* RegisteredMediatorContext();
void RegisterMediatorContext(MediatorContext* context);
