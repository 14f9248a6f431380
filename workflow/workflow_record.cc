/*
 * Guards the two texts and the whole-record copies of the live records with one mutex per record.
 * Texts are brought into their fixed-size form before the lock is taken, so the lock covers only
 * the copy. Snapshots go out as plain structs, and overwrite puts such a struct back into the live
 * fields.
 */
#include "workflow/workflow_record.h"

#include "foundation/shared_constants.h"

std::string WorkflowRecord::errorKey() const {
  std::lock_guard<std::mutex> guard(lock_);
  return RecordTextValue(errorKey_);
}

void WorkflowRecord::setErrorKey(std::string_view text) {
  const RecordText value = MakeRecordText(text);
  std::lock_guard<std::mutex> guard(lock_);
  errorKey_ = value;
}

std::string WorkflowRecord::errorDetail() const {
  std::lock_guard<std::mutex> guard(lock_);
  return RecordTextValue(errorDetail_);
}

void WorkflowRecord::setErrorDetail(std::string_view text) {
  if (text.empty()) return;
  const RecordText value = MakeRecordText(text);
  std::lock_guard<std::mutex> guard(lock_);
  errorDetail_ = value;
}

// Loading under lock_ keeps overwrite and the text setters out. Stores to a single atomic do not
// take lock_, so one made during the copy may or may not be in it.
WorkflowSharedState WorkflowRecord::snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  WorkflowSharedState record;
  record.state = state.load();
  record.uiAction = uiAction.load();
  record.installControl = installControl.load();
  record.errorCode = errorCode.load();
  record.confirmQuit = confirmQuit.load();
  record.errorKey = errorKey_;
  record.errorDetail = errorDetail_;
  record.quitConfirmed = quitConfirmed.load();
  record.closeButtonOverridden = closeButtonOverridden.load();
  record.progress = progress.load();
  record.screen = screen.load();
  return record;
}

// Assigning state and uiAction goes through their signalling type, which can wake the workflow
// thread. Unlike setErrorDetail, this copies an empty detail too, so it can clear the old one.
void WorkflowRecord::overwrite(const WorkflowSharedState& record) {
  std::lock_guard<std::mutex> guard(lock_);
  state = record.state;
  uiAction = record.uiAction;
  installControl = record.installControl;
  errorCode = record.errorCode;
  confirmQuit = record.confirmQuit;
  errorKey_ = record.errorKey;
  errorDetail_ = record.errorDetail;
  quitConfirmed = record.quitConfirmed;
  closeButtonOverridden = record.closeButtonOverridden;
  progress = record.progress;
  screen = record.screen;
}

WorkflowWindowState WorkflowWindowRecord::snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return WorkflowWindowState{minutesLeftMin.load(), minutesLeftMax.load(), progress.load()};
}

// Replaces all three numbers under the lock, so a snapshot never mixes two received records.
void WorkflowWindowRecord::overwrite(const WorkflowWindowState& record) {
  std::lock_guard<std::mutex> guard(lock_);
  minutesLeftMin = record.minutesLeftMin;
  minutesLeftMax = record.minutesLeftMax;
  progress = record.progress;
}
