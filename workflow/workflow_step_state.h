// WorkflowStepState: what the workflow's steps keep between states. The applications list and the path it was
// downloaded to, whether the user was signed in already when the sign-in began, whether the elevated copy's end
// was shown, and the error code handleInstallError reported last (the record's errorCode is cleared by an alert;
// this one is kept for the retry's analytics and the product installer library's answers), how the run's install
// ended for its closing line, and whether that line was written.
//
//   WorkflowStepState step(context.applicationContext());
//   step.applicationsList.parseApplicationsXmlFromPath(step.applicationsListPath);
//
// Thread rules: the workflow thread, except the two atomics (any thread); the applications list is filled before
// the states that read it (at start-up, or by the state that downloads it). Ownership: a member of
// WorkflowManager, which hands the applications list to its collaborators; it outlives them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/mlm_application.h"
#include "workflow/closing_line.h"

struct WorkflowStepState {
  explicit WorkflowStepState(ApplicationContextInterface& application) : applicationsList(application) {}
  WorkflowStepState(const WorkflowStepState&) = delete;
  WorkflowStepState& operator=(const WorkflowStepState&) = delete;

  MlmApplication applicationsList;
  std::string applicationsListPath;
  bool alreadySignedIn = false;
  std::atomic<bool> elevatedCopyEndReported{false};
  std::atomic<uint32_t> lastReportedErrorCode{0};
  closing_line::InteractiveRunEnd::Outcome runOutcome = closing_line::InteractiveRunEnd::Outcome::kEnded;
  bool closingLineWritten = false;
};
