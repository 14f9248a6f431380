// PeerRecords: the shared workflow record and the window record of this process, and their mirror in the other
// installer process. A record is sent (packet 6 or 8) only when it differs from the copy last sent; a received
// record replaces ours and becomes the copy last sent, so it is never echoed back.
//
//   PeerRecords records(context);
//   records.sharedState().state = WorkflowState::INSTALL_MLM;
//   records.syncWorkflowState();                    // sent once; a second sync sends nothing
//
// Thread rules: every member from any thread. The sends and the receipts hold one send lock, so a change is sent
// once and packets leave in the order of the records. Ownership: owned by WorkflowManager; the context outlives it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "workflow/internal/workflow_log.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_record.h"
#include "workflow/workflow_shared_state.h"
#include "workflow/workflow_states.h"

class PeerRecords {
 public:
  explicit PeerRecords(WorkflowContext& context);
  PeerRecords(const PeerRecords&) = delete;
  PeerRecords& operator=(const PeerRecords&) = delete;

  WorkflowRecord& sharedState() { return sharedState_; }
  WorkflowWindowRecord& windowState() { return windowState_; }
  // The log names of a state or screen code; empty for a code without one.
  static std::string stateName(uint32_t code);
  static std::string screenName(uint32_t code);

  // Records the time the screen is shown (the context's screen-shown time) and the screen; sends nothing.
  void setCurrentScreen(WorkflowScreen screen);
  // Sends the shared record when a compared field changed since the last send.
  void syncWorkflowState();
  // Sends the window record when it changed since the last send.
  void syncWindowState();
  // Packet 6 / 8 received: the record and its last-sent copy become the peer's. A payload that is not a record
  // of ours is dropped with a warning. Always true.
  bool onPeerWorkflowState(const std::string& payload);
  bool onPeerWindowState(const std::string& payload);
  // Sets the record's progress and takes it as sent (progress is no compared field); true when the progress last
  // sent was lower, so that the page is to show it.
  bool raiseProgress(float percent);

 private:
  WorkflowContext& context_;
  const workflow_internal::WorkflowLog log_;
  WorkflowRecord sharedState_;
  WorkflowWindowRecord windowState_;
  std::mutex sendLock_;
  WorkflowSharedState lastSentState_;        // guarded by sendLock_
  WorkflowWindowState lastSentWindowState_;  // guarded by sendLock_
};
