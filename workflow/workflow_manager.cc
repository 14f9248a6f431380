/*
 * Builds the manager from its parts, shuts their threads down and leads library callbacks to the
 * part concerned. The callbacks are static and get no manager pointer, so they go through the
 * registered context to the live manager. The destructor and waitForWorkflowThread both signal the
 * step before joining, so that a waiting workflow thread sees a quit flag set beforehand.
 */
#include "workflow/workflow_manager.h"

#include <cstdarg>

#include "foundation/shared_constants.h"
#include "foundation/text_format.h"

namespace {

constexpr char kWaitingForWorkflowThread[] = "Waiting for workflowThread to terminate.";

}  // namespace

// Members are made in the order of the header, so installHelper_ and locks_ exist when launches_
// takes them. productProgress_ does not yet, so the lambda may run only after construction.
WorkflowManager::WorkflowManager(WorkflowContext& context, const WorkflowTimings& timings,
                                 const WorkflowLockKeys& lockKeys)
    : context_(context),
      timings_(timings),
      records_(context),
      step_(context.applicationContext()),
      locks_(context, *this, lockKeys),
      launches_(context, installHelper_, locks_, timings_, [this] {
        return productProgress_.anyProductDone();
      }) {}

// The library is unloaded with its holder, after every thread that may call it was joined.
WorkflowManager::~WorkflowManager() {
  productCheck_.close();
  harn_.close();
  productProgress_.close();
  sharedState().stepSignal().notify();
  workflowThread_.close();
}

int32_t WorkflowManager::onHARNProgress(HarnProgressRecord* record) {
  if (record == nullptr) return kHarnNoRecord;
  WorkflowContext* context = RegisteredWorkflowContext();
  if (context == nullptr) return kHarnNoRecord;
  return context->workflowManager().harn_.onProgressRecord(*record);
}

int WorkflowManager::updateProductProgressCallbackProc(ProductProgressRecord record) {
  WorkflowContext* context = RegisteredWorkflowContext();
  if (context == nullptr) return 0;
  context->workflowManager().productProgress_.onProgressRecord(record);
  return 0;
}

bool WorkflowManager::applyStoredProxyCredentials() {
  systemChecks_.readStoredProxyCredentials();
  passOnProxyCredentials();
  return true;
}

int WorkflowManager::waitForWorkflowThread() {
  log(quil::QUIL_LOG_DEBUG, "%s", kWaitingForWorkflowThread);
  // A quit set before the join is seen at once, not at the end of the thread's tick.
  sharedState().stepSignal().notify();
  // A zero handle means there is no thread to join. errorCode is read after the join, so it
  // includes the thread's last store.
  if (workflowThread_.handle() != pthread_t{}) workflowThread_.join();
  return static_cast<int>(sharedState().errorCode.load());
}

bool WorkflowManager::initializeApplicationXML(const std::string& path) {
  if (path.empty()) {
    log(quil::QUIL_LOG_DEBUG, "Inside initializeApplicationXML. Empty path");
    return false;
  }
  // Stored before parsing, so the path stays even when parsing fails; an empty path changes
  // neither path nor list.
  step_.applicationsListPath = path;
  return step_.applicationsList.parseApplicationsXmlFromPath(path);
}
