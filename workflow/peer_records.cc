/*
 * Keeps two records in step between the installer processes by comparing each with a last-sent
 * copy. A sync takes a snapshot, compares it, and passes the payload to the gateway; a receipt
 * parses the payload and overwrites both record and copy. The send lock covers record and copy
 * together, so any new code that touches a last-sent copy must hold it.
 */
#include "workflow/peer_records.h"

#include <ctime>
#include <map>
#include <optional>

#include "workflow/peer_channel.h"

namespace {

constexpr char kDroppedWorkflowState[] = "Dropped a workflow record from the other process: %s";
constexpr char kDroppedWindowState[] = "Dropped a window record from the other process: %s";

std::string NameOf(const std::map<uint32_t, std::string>& names, uint32_t code) {
  const auto found = names.find(code);
  return found == names.end() ? std::string() : found->second;
}

}  // namespace

PeerRecords::PeerRecords(WorkflowContext& context) : context_(context), log_(context) {}

std::string PeerRecords::stateName(uint32_t code) { return NameOf(WorkflowStateNames(), code); }

std::string PeerRecords::screenName(uint32_t code) { return NameOf(WorkflowScreenNames(), code); }

void PeerRecords::setCurrentScreen(WorkflowScreen screen) {
  context_.setScreenShownTime(static_cast<int64_t>(std::time(nullptr)));
  sharedState_.screen = screen;
}

// The send happens under the send lock: two threads that sync one change send it once, and a later record never
// leaves before an earlier one, so the other process ends with the newest.
void PeerRecords::syncWorkflowState() {
  std::lock_guard<std::mutex> guard(sendLock_);
  const WorkflowSharedState current = sharedState_.snapshot();
  // Progress is not compared: a move from 10 to 20 percent alone returns here.
  if (ComparedFieldsEqual(current, lastSentState_)) return;
  context_.messageGateway().sendPacket(CB_PktID_WorkflowState, SharedStatePayload(current));
  // Updated whatever sendPacket returned, so an unchanged record is not tried again.
  lastSentState_ = current;
}

void PeerRecords::syncWindowState() {
  std::lock_guard<std::mutex> guard(sendLock_);
  const WorkflowWindowState current = windowState_.snapshot();
  if (current == lastSentWindowState_) return;
  context_.messageGateway().sendPacket(CB_PktID_WindowState, WindowStatePayload(current));
  lastSentWindowState_ = current;
}

bool PeerRecords::onPeerWorkflowState(const std::string& payload) {
  std::string reason;
  const std::optional<WorkflowSharedState> received = ParseSharedStatePayload(payload, reason);
  if (!received) {
    log_(quil::QUIL_LOG_WARN, kDroppedWorkflowState, reason.c_str());
    return true;
  }
  // Without the lock over both writes, a sync on another thread could compare the new record with
  // the old copy and send it back.
  std::lock_guard<std::mutex> guard(sendLock_);
  sharedState_.overwrite(*received);
  lastSentState_ = *received;
  return true;
}

bool PeerRecords::onPeerWindowState(const std::string& payload) {
  std::string reason;
  const std::optional<WorkflowWindowState> received = ParseWindowStatePayload(payload, reason);
  if (!received) {
    log_(quil::QUIL_LOG_WARN, kDroppedWindowState, reason.c_str());
    return true;
  }
  std::lock_guard<std::mutex> guard(sendLock_);
  windowState_.overwrite(*received);
  lastSentWindowState_ = *received;
  return true;
}

bool PeerRecords::raiseProgress(float percent) {
  sharedState_.progress = percent;
  std::lock_guard<std::mutex> guard(sendLock_);
  // Compared before the copy is overwritten, and the copy follows downward too: after 40, 55 gives
  // true, 30 gives false, and then 35 gives true.
  const bool show = lastSentState_.progress < percent;
  lastSentState_.progress = percent;
  return show;
}
