#include "workflow/workflow_manager.h"

#include <cstdarg>
#include <ctime>

#include "app/app_log.h"
#include "foundation/shared_constants.h"
#include "foundation/text_format.h"
#include "workflow/peer_channel.h"

namespace {

constexpr char kWaitingForWorkflowThread[] = "Waiting for workflowThread to terminate.";
constexpr char kDroppedWorkflowState[] = "Dropped a workflow record from the other process: %s";
constexpr char kDroppedWindowState[] = "Dropped a window record from the other process: %s";

std::string NameOf(const std::map<uint32_t, std::string>& names, uint32_t code) {
  const auto found = names.find(code);
  return found == names.end() ? std::string() : found->second;
}

}  // namespace

WorkflowManager::WorkflowManager(WorkflowContext& context, const WorkflowTimings& timings,
                                 const WorkflowLockKeys& lockKeys)
    : context_(context),
      timings_(timings),
      stateNames_(WorkflowStateNames()),
      screenNames_(WorkflowScreenNames()),
      applicationsList_(context.applicationContext()),
      locks_(context, *this, lockKeys),
      launches_(context, installHelper_, locks_, timings_, [this] {
        std::lock_guard<std::mutex> guard(productsDoneLock_);
        return !productsDone_.empty();
      }) {}

// The library is unloaded with its holder, after every thread that may call it was joined.
WorkflowManager::~WorkflowManager() {
  productDataThread_.close();
  harn_.close();
  productInstallThread_.close();
  workflowThread_.close();
}

int32_t WorkflowManager::onHARNProgress(HarnProgressRecord* record) {
  if (record == nullptr) return kHarnNoRecord;
  WorkflowContext* context = RegisteredWorkflowContext();
  if (context == nullptr) return kHarnNoRecord;
  return context->workflowManager().harn_.onProgressRecord(*record);
}

bool WorkflowManager::applyStoredProxyCredentials() {
  systemChecks_.readStoredProxyCredentials();
  passOnProxyCredentials();
  return true;
}

std::string WorkflowManager::stateName(uint32_t code) const { return NameOf(stateNames_, code); }

std::string WorkflowManager::screenName(uint32_t code) const { return NameOf(screenNames_, code); }

void WorkflowManager::setCurrentScreen(WorkflowScreen screen) {
  context_.setScreenShownTime(static_cast<int64_t>(std::time(nullptr)));
  sharedState_.screen = screen;
}

// The send happens under the send lock: two threads that sync one change send it once, and a later record never
// leaves before an earlier one, so the other process ends with the newest.
void WorkflowManager::syncWorkflowStateToPeer() {
  std::lock_guard<std::mutex> guard(sendLock_);
  const WorkflowSharedState current = sharedState_.snapshot();
  if (ComparedFieldsEqual(current, lastSentState_)) return;
  context_.messageGateway().sendPacket(CB_PktID_WorkflowState, SharedStatePayload(current));
  lastSentState_ = current;
}

void WorkflowManager::syncWindowStateToPeer() {
  std::lock_guard<std::mutex> guard(sendLock_);
  const WorkflowWindowState current = windowState_.snapshot();
  if (current == lastSentWindowState_) return;
  context_.messageGateway().sendPacket(CB_PktID_WindowState, WindowStatePayload(current));
  lastSentWindowState_ = current;
}

bool WorkflowManager::onPeerWorkflowState(const std::string& payload) {
  std::string reason;
  const std::optional<WorkflowSharedState> received = ParseSharedStatePayload(payload, reason);
  if (!received) {
    log(quil::QUIL_LOG_WARN, kDroppedWorkflowState, reason.c_str());
    return true;
  }
  std::lock_guard<std::mutex> guard(sendLock_);
  sharedState_.overwrite(*received);
  lastSentState_ = *received;
  return true;
}

bool WorkflowManager::onPeerWindowState(const std::string& payload) {
  std::string reason;
  const std::optional<WorkflowWindowState> received = ParseWindowStatePayload(payload, reason);
  if (!received) {
    log(quil::QUIL_LOG_WARN, kDroppedWindowState, reason.c_str());
    return true;
  }
  std::lock_guard<std::mutex> guard(sendLock_);
  windowState_.overwrite(*received);
  lastSentWindowState_ = *received;
  return true;
}

int WorkflowManager::waitForWorkflowThread() {
  log(quil::QUIL_LOG_DEBUG, "%s", kWaitingForWorkflowThread);
  if (workflowThread_.handle() != pthread_t{}) workflowThread_.join();
  return static_cast<int>(sharedState_.errorCode.load());
}

bool WorkflowManager::initializeApplicationXML(const std::string& path) {
  if (path.empty()) {
    log(quil::QUIL_LOG_DEBUG, "Inside initializeApplicationXML. Empty path");
    return false;
  }
  applicationsListPath_ = path;
  return applicationsList_.parseApplicationsXmlFromPath(path);
}
