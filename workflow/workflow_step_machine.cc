// The workflow thread and the step machine: starting the thread, one step every tick, and the table from state
// code to the state's operation. Each group of states adds its operations to the table; a code that is no state
// (or a state without an operation here) does nothing.
#include <ctime>

#include "app/launch_config.h"
#include "foundation/shared_constants.h"
#include "workflow/internal/state_operations.h"
#include "workflow/peer_channel.h"

namespace {

constexpr char kThreadAlreadyRunning[] = "StartWorkflow: thread (%lu) is already running";
constexpr char kThreadNotCreated[] = "failed to create a new worker thread.";
constexpr char kPerformingState[] = "Performing operations for state: %s";
constexpr char kCombinedWorkflowName[] = "Elevation+SSO+PII";
constexpr char kWelcomeWorkflowName[] = "POMO";
constexpr char kSignOnWorkflowName[] = "SSO";

}  // namespace

using workflow_internal::StateOperations;

bool WorkflowManager::StartWorkflow() {
  std::lock_guard<std::mutex> guard(startLock_);
  const pthread_t running = workflowThread_.handle();
  if (running != pthread_t{}) {
    log(quil::QUIL_LOG_WARN, kThreadAlreadyRunning, static_cast<unsigned long>(running));
    return true;
  }
  sharedState().state = context_.flag(WorkflowContext::Flag::kTestWorkflow) ? WorkflowState::SHOW_WELCOME_SCREEN
                                                                            : WorkflowState::ACQUIRE_LOCKS;
  if (workflowThread_.start(&WorkflowManager::workflowThreadProc, this)) return true;
  log(quil::QUIL_LOG_WARN, "%s", kThreadNotCreated);
  return false;
}

void WorkflowManager::workflowThreadProc(void* workflowManager) {
  auto* self = static_cast<WorkflowManager*>(workflowManager);
  const StepSignal& signal = self->sharedState().stepSignal();
  // The first state was set before the thread started: its work is ready at once.
  bool first = true;
  uint64_t seen = 0;
  while (!self->context_.quitFlag()) {
    // The next step comes at the tick, or as soon as the state or the UI action changed since the last one began
    // (the step's own move included): a state that stays is tried again a tick later.
    if (!first) signal.waitForChangeAfter(seen, self->timings_.stepTick);
    first = false;
    // A quit that came during the wait (shutdown) ends the thread before another step.
    if (self->context_.quitFlag()) break;
    seen = signal.changes();
    self->performStateOperations();
  }
}

// True when this process performs states of that code (its kind bits against the elevated and child flags).
bool WorkflowManager::performsState(WorkflowState state) const {
  if (HasKind(state, kUserProcessStep) && context_.applicationContext().isChildProcess()) return false;
  if (HasKind(state, kElevatedStep) && !context_.flag(WorkflowContext::Flag::kElevated)) return false;
  return true;
}

// True in the interactive process when `state` is the elevated copy's and the channel to that copy has ended.
bool WorkflowManager::elevatedCopyGone(WorkflowState state) const {
  return HasKind(state, kElevatedStep) && !context_.flag(WorkflowContext::Flag::kElevated) &&
         !context_.applicationContext().isChildProcess() && context_.messageGateway().channelEnded();
}

void WorkflowManager::performStateOperations() {
  if (!performsState(sharedState().state)) {
    // The elevated copy that performs the state has gone: this process tells the user, once, and executes the
    // user's answers itself (a quit then ends the run here and releases the locks).
    if (!elevatedCopyGone(sharedState().state)) return;
    if (!step_.elevatedCopyEndReported.exchange(true)) reportOtherProcessInactive();
  }
  if (!processCurrentUIAction()) {
    syncWorkflowStateToPeer();
    return;
  }
  // The action, or a record from the other process, may have moved the machine: the state is read again, and a
  // state of the other process's kind is left to it.
  const WorkflowState state = sharedState().state;
  if (HasKind(state, kWaitingState) || !performsState(state)) return;
  log(quil::QUIL_LOG_INFO, kPerformingState, stateName(static_cast<uint32_t>(state)).c_str());
  const StateOperations::Table& operations = StateOperations::table();
  const auto found = operations.find(state);
  if (found != operations.end()) found->second(*this);
}

const StateOperations::Table& StateOperations::table() {
  static const Table table = [] {
    Table operations;
    addEarlyStateOperations(operations);
    addLateStateOperations(operations);
    return operations;
  }();
  return table;
}

void StateOperations::addEarlyStateOperations(Table& table) {
  table[WorkflowState::ACQUIRE_LOCKS] = &StateOperations::performAcquireLocks;
  table[WorkflowState::CHECK_GENERAL_SYSTEM_REQUIREMENTS] = &StateOperations::performCheckGeneralSystemRequirements;
  table[WorkflowState::CHECK_FOR_PROXY] = &StateOperations::performCheckForProxy;
  table[WorkflowState::CHECK_FOR_NETWORK] = &StateOperations::performCheckForNetwork;
  table[WorkflowState::CHECK_PRODUCT_SYSTEM_REQUIREMENTS] = &StateOperations::performCheckProductSystemRequirements;
  table[WorkflowState::SHOW_WELCOME_SCREEN] = &StateOperations::performShowWelcomeScreen;
  table[WorkflowState::START_SIGNIN_WORKFLOW] = &StateOperations::performStartSignInWorkflow;
  table[WorkflowState::SIGNIN_COMPLETE] = &StateOperations::performSignInComplete;
  table[WorkflowState::SHOW_SURVEY_SCREEN] = &StateOperations::performShowSurveyScreen;
  table[WorkflowState::SURVEY_SCREEN_SHOWN] = &StateOperations::performSurveyScreenShown;
  table[WorkflowState::SHOW_PII_SCREEN] = &StateOperations::performShowPiiScreen;
  table[WorkflowState::PII_SCREEN_SHOWN] = &StateOperations::performPiiScreenShown;
  table[WorkflowState::SHOW_MAIN_SCREEN] = &StateOperations::performShowMainScreen;
}

bool StateOperations::combinedWelcome(WorkflowManager& w) {
  return w.context_.applicationContext().getLaunchConfig().isTestFlagSet(kCombinedWelcomeFlag, true);
}

std::string StateOperations::welcomeWorkflowName(WorkflowManager& w) {
  return combinedWelcome(w) ? kCombinedWorkflowName : kWelcomeWorkflowName;
}

std::string StateOperations::signOnWorkflowName(WorkflowManager& w) {
  return combinedWelcome(w) ? kCombinedWorkflowName : kSignOnWorkflowName;
}
