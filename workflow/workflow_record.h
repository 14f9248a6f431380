// The live shared workflow record and window record of one process, which several threads read and write: the
// main thread (UI actions, screen, page-driven state changes, the quit bytes), the workflow thread, the message
// gateway's reader (a whole record on receipt) and the install and applet-host threads.
//
// Each number and byte field is an atomic that its writers store on their own, one writer per field at a time. The
// two texts, and every whole-record copy (taken to send it, written on receipt), are held under one small lock, so
// no reader sees half a text and a received record lands whole. Texts pass MakeRecordText (record_text.h). A change
// of the state or the UI action, a received record's included, wakes the workflow thread for its next step
// (stepSignal(), step_signal.h).
//
// Thread rules: every member from any thread. Ownership: values inside WorkflowManager.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "workflow/record_text.h"
#include "workflow/step_signal.h"
#include "workflow/workflow_shared_state.h"
#include "workflow/workflow_states.h"

class WorkflowRecord {
 public:
  // All zeros except confirmQuit, which starts at 1.
  WorkflowRecord() = default;
  WorkflowRecord(const WorkflowRecord&) = delete;
  WorkflowRecord& operator=(const WorkflowRecord&) = delete;

 private:
  StepSignal stepSignal_;  // before the fields that signal through it

 public:
  SignalledAtomic<WorkflowState> state{stepSignal_, WorkflowState::STATE_NONE};
  SignalledAtomic<UIAction> uiAction{stepSignal_, UIAction::kNone};
  std::atomic<InstallControl> installControl{InstallControl::kNone};
  std::atomic<uint32_t> errorCode{0};
  std::atomic<uint8_t> confirmQuit{1};
  std::atomic<uint8_t> quitConfirmed{0};
  std::atomic<uint8_t> closeButtonOverridden{0};
  std::atomic<float> progress{0.0f};
  std::atomic<WorkflowScreen> screen{WorkflowScreen::NO_SCREEN};

  std::string errorKey() const;
  // An empty text clears the key.
  void setErrorKey(std::string_view text);
  std::string errorDetail() const;
  // An empty text leaves the detail as it is.
  void setErrorDetail(std::string_view text);

  // Signalled by every change of the state or the UI action.
  StepSignal& stepSignal() { return stepSignal_; }

  // The whole record at once.
  WorkflowSharedState snapshot() const;
  void overwrite(const WorkflowSharedState& record);

 private:
  mutable std::mutex lock_;
  RecordText errorKey_{};     // guarded by lock_
  RecordText errorDetail_{};  // guarded by lock_
};

class WorkflowWindowRecord {
 public:
  WorkflowWindowRecord() = default;
  WorkflowWindowRecord(const WorkflowWindowRecord&) = delete;
  WorkflowWindowRecord& operator=(const WorkflowWindowRecord&) = delete;

  std::atomic<int32_t> minutesLeftMin{0};
  std::atomic<int32_t> minutesLeftMax{0};
  std::atomic<int32_t> progress{0};

  WorkflowWindowState snapshot() const;
  void overwrite(const WorkflowWindowState& record);

 private:
  mutable std::mutex lock_;  // makes whole-record copies one step
};
