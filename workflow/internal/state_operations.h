// The operations of the states up to TERMINATE_BRIX, each over the manager whose step performs it, the table
// from state code to operation, and the helpers only the operations use. WorkflowManager names this struct its
// friend; its sources are the state sources (workflow_states_checks.cc, workflow_states_screens.cc,
// workflow_states_install.cc) and workflow_step_machine.cc (the table and the welcome experiment).
//
//   const auto& table = workflow_internal::StateOperations::table();
//   if (const auto found = table.find(state); found != table.end()) found->second(workflow);
//
// Thread rules: the workflow thread. Ownership: static operations; the manager outlives each call.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "workflow/workflow_manager.h"
#include "workflow/workflow_states.h"

namespace workflow_internal {

struct StateOperations {
  using Operation = void (*)(WorkflowManager&);
  using Table = std::map<WorkflowState, Operation>;

  // One operation per state code; a code without an entry does nothing.
  static const Table& table();

  // The states up to SHOW_MAIN_SCREEN (workflow_states_checks.cc, workflow_states_screens.cc).
  static void addEarlyStateOperations(Table& table);
  static void performAcquireLocks(WorkflowManager& w);
  static void performCheckGeneralSystemRequirements(WorkflowManager& w);
  static void performCheckForProxy(WorkflowManager& w);
  static void performCheckForNetwork(WorkflowManager& w);
  static void performCheckProductSystemRequirements(WorkflowManager& w);
  static void performShowWelcomeScreen(WorkflowManager& w);
  static void performStartSignInWorkflow(WorkflowManager& w);
  static void performSignInComplete(WorkflowManager& w);
  static void performShowSurveyScreen(WorkflowManager& w);
  static void performSurveyScreenShown(WorkflowManager& w);
  static void performShowPiiScreen(WorkflowManager& w);
  static void performPiiScreenShown(WorkflowManager& w);
  static void performShowMainScreen(WorkflowManager& w);

  // The states from DOWNLOAD_MLM_APPLICATION_XML to TERMINATE_BRIX (workflow_states_install.cc).
  static void addLateStateOperations(Table& table);
  static void performDownloadApplicationsXml(WorkflowManager& w);
  static void performDownloadAndLoadHarn(WorkflowManager& w);
  static void performInstallMlm(WorkflowManager& w);
  static void performPostMlmInstallAdmin(WorkflowManager& w);
  static void performPostMlmInstallParent(WorkflowManager& w);
  static void performInstallProduct(WorkflowManager& w);
  static void performLaunchProductAndMlm(WorkflowManager& w);
  static void performLaunchAlreadyInstalledProduct(WorkflowManager& w);
  static void performEndOfWorkflow(WorkflowManager& w);
  // The interactive process's one closing line on standard output (the silent run has its own lines; the
  // elevated copy writes none).
  static void writeClosingLine(WorkflowManager& w);

  // Raises the record's progress to `percent` and shows it when the last sent progress was lower.
  static void raiseMlmProgress(WorkflowManager& w, float percent);
  // True when this process runs translated on an Arm processor.
  static bool runsTranslatedOnArm();
  // A wait of the launch states (shortened by tests).
  static void pause(std::chrono::milliseconds wait);
  // The combined-welcome experiment ("nujm1", en_US only) and the two workflow names of the analytics that
  // depend on it.
  static bool combinedWelcome(WorkflowManager& w);
  static std::string welcomeWorkflowName(WorkflowManager& w);  // "Elevation+SSO+PII", else "POMO"
  static std::string signOnWorkflowName(WorkflowManager& w);   // "Elevation+SSO+PII", else "SSO"
  // The interactive process's start of its elevated copy failed in a way the page tells: nobody could be asked for
  // an administrator's authorisation, or polkit refused it (workflow_states_screens.cc).
  static bool elevatedStartRefusedForThePage(WorkflowManager& w);
  // Shows why the elevated copy did not start, not recoverable: what to install ("InitErrorElevationUnavailable",
  // P1) when nobody could be asked, that installing needs an administrator (P24) when polkit said no, else the
  // generic error (P1); the detail "OtherProcessInactive".
  static void showElevatedStartRefused(WorkflowManager& w);
};

}  // namespace workflow_internal
