/*
 * Passes what the shell asks on to the view mediator and the workflow of the application context.
 * The helpers below look the context up again at each call and give null when it or the wanted
 * part is absent, so no pointer is kept across a shutdown. The methods turn that null into doing
 * nothing, an empty string, a false or true answer, or status 0.
 */
#include "installer/interactive_run_delegate.h"

#include "foundation/quil_logger.h"
#include "installer/application_context.h"
#include "mediator/view_mediator_ui.h"
#include "workflow/exit_status.h"
#include "workflow/workflow_manager.h"

namespace {

ApplicationContext* Context() { return ApplicationContext::getInstance(); }

ViewMediatorBase* Mediator() {
  ApplicationContext* context = Context();
  return context != nullptr ? context->viewMediator : nullptr;
}

// The interactive run's mediator is always the interactive one; the page views are its alone.
ViewMediatorUI* Interactive() { return dynamic_cast<ViewMediatorUI*>(Mediator()); }

WorkflowManager* Workflow() {
  ApplicationContext* context = Context();
  return context != nullptr ? context->workflowManager : nullptr;
}

}  // namespace

quil::AbstractLogger* InteractiveRunDelegate::logger() {
  ApplicationContext* context = Context();
  return context != nullptr ? context->logger : nullptr;
}

bool InteractiveRunDelegate::hasPages() { return Mediator() != nullptr; }

void InteractiveRunDelegate::initViews(ui::NativeView parentView, const std::string& url) {
  if (ViewMediatorUI* mediator = Interactive()) mediator->initViews(parentView, url);
}

void InteractiveRunDelegate::onMessageFromView(const std::string& name, const std::string& data) {
  if (ViewMediatorBase* mediator = Mediator()) mediator->onMessageFromView(name, data);
}

std::string InteractiveRunDelegate::getLocalizedString(const std::string& key) {
  ViewMediatorBase* mediator = Mediator();
  return mediator != nullptr ? mediator->getLocalizedString(key) : "";
}

std::string InteractiveRunDelegate::productName() {
  ApplicationContext* context = Context();
  return context != nullptr ? context->launchConfig.getProductName() : "";
}

void InteractiveRunDelegate::showSpinnerScreen() {
  if (ViewMediatorBase* mediator = Mediator()) mediator->showSpinnerScreen();
}

void InteractiveRunDelegate::showMainView() {
  if (ViewMediatorUI* mediator = Interactive()) mediator->showMainView();
}

void InteractiveRunDelegate::showTavoView() {
  if (ViewMediatorUI* mediator = Interactive()) mediator->showTavoView();
}

// The two absences are answered differently: no context counts as terminating, while a context
// without a workflow does not.
bool InteractiveRunDelegate::workflowTerminating() {
  if (Context() == nullptr) return true;
  WorkflowManager* workflow = Workflow();
  return workflow != nullptr &&
         static_cast<uint32_t>(workflow->sharedState().state.load()) == ApplicationContext::kTerminatingState;
}

// Stores the new state and calls no method of the workflow. Without a workflow nothing happens.
void InteractiveRunDelegate::restartSignIn() {
  if (WorkflowManager* workflow = Workflow()) {
    workflow->sharedState().state = static_cast<WorkflowState>(ApplicationContext::kStartSignInWorkflowState);
  }
}

// Reads the error code as it stands and does not wait for the workflow thread, so it means the
// final result only after the workflow has ended.
int InteractiveRunDelegate::workflowExitStatus() {
  WorkflowManager* workflow = Workflow();
  return workflow != nullptr ? ExitStatusForErrorCode(workflow->sharedState().errorCode.load()) : 0;
}

// From here on Context() gives null and the other methods take their empty answers. The shutdown
// that RunInstaller makes afterwards then changes nothing.
void InteractiveRunDelegate::shutdown() { ApplicationContext::shutdown(); }
