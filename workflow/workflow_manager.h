// WorkflowManager: the install workflow, one state machine that both processes of an installation run (the
// interactive process as the user, the elevated copy as root), each performing only its own states. It owns the
// shared workflow record and the window record, which it mirrors into the other process (packets 6 and 8), and it
// executes the user's UI actions and reports every failure to the pages.
//
//   WorkflowManager workflow(context);
//   workflow.setCurrentUIAction(UIAction::kRetry);       // main thread, from a page message
//   if (workflow.processCurrentUIAction()) { ... }        // workflow thread, at the top of a step
//   workflow.handleInstallError(206, true);               // an alert with retry; the machine waits for the user
//
// Sources: workflow_manager.cc (construction and the threads' end), workflow_ui_actions.cc (UI actions,
// product commands, location errors), workflow_errors.cc (error reporting) and workflow_step_machine.cc (the
// workflow thread and the step). The state operations, a friend struct of the folder's own
// (internal/workflow_state_operations.h), are in workflow_states_checks.cc and workflow_states_screens.cc (the
// states up to the main screen) and workflow_states_install.cc (the states from the applications list to the end).
// Its concerns are classes of their own, which it makes and owns and which report their errors through it
// (install_errors.h): PeerRecords (peer_records.h, the records and their sync), InstallerLocks (workflow_locks.h),
// SystemChecks (workflow_system_checks.h), ProductCheck (workflow_product_check.h), ProductInstallerLibrary
// (workflow_harn.h), ProductInstallProgress (workflow_product_progress.h), DesktopLaunches (workflow_launch.h) and
// TempRelaunch (workflow_relaunch.h); its methods of theirs forward.
//
// Thread rules: the record fields are atomics and the texts and whole-record copies are taken under the record's
// lock (workflow_record.h); a sync and the receipt of a record hold one send lock (peer_records.h). The install
// location is guarded. The four threads are GuardedThreads (the desktop application's install thread is the
// library's). Every operation may be called from any thread unless its comment says otherwise.
// Ownership: one instance, owned by the application context; the context outlives it. The destructor joins the
// product-data, desktop application install, product install and workflow threads, in this order (the owner sets
// the quit flag first), then unloads the product installer library.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/locked_string.h"
#include "app/mlm_application.h"
#include "foundation/tagged_log.h"
#include "workflow/guarded_thread.h"
#include "workflow/harn_records.h"
#include "workflow/install_errors.h"
#include "workflow/install_helper_interface.h"
#include "workflow/peer_records.h"
#include "workflow/product_progress_record.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_harn.h"
#include "workflow/workflow_launch.h"
#include "workflow/workflow_lock_keys.h"
#include "workflow/workflow_locks.h"
#include "workflow/workflow_product_check.h"
#include "workflow/workflow_product_progress.h"
#include "workflow/workflow_record.h"
#include "workflow/workflow_relaunch.h"
#include "workflow/workflow_shared_state.h"
#include "workflow/workflow_states.h"
#include "workflow/workflow_system_checks.h"
#include "workflow/workflow_timings.h"

namespace workflow_internal {
struct StateOperations;
}

class WorkflowManager : public HarnWorkflowHost, public ProductInstallWorkflow {
 public:
  explicit WorkflowManager(WorkflowContext& context, const WorkflowTimings& timings = WorkflowTimings(),
                           const WorkflowLockKeys& lockKeys = WorkflowLockKeys());
  ~WorkflowManager() override;
  WorkflowManager(const WorkflowManager&) = delete;
  WorkflowManager& operator=(const WorkflowManager&) = delete;

  // The records and their sync to the other process (peer_records.h), for the page dispatcher, the mediators,
  // the message gateway's reader and the analytics snapshot.
  WorkflowRecord& sharedState() override { return records_.sharedState(); }
  WorkflowWindowRecord& windowState() override { return records_.windowState(); }
  std::string stateName(uint32_t code) const { return PeerRecords::stateName(code); }
  std::string screenName(uint32_t code) const { return PeerRecords::screenName(code); }
  void setCurrentScreen(WorkflowScreen screen) { records_.setCurrentScreen(screen); }
  void syncWorkflowStateToPeer() override { records_.syncWorkflowState(); }
  void syncWindowStateToPeer() { records_.syncWindowState(); }
  bool onPeerWorkflowState(const std::string& payload) { return records_.onPeerWorkflowState(payload); }
  bool onPeerWindowState(const std::string& payload) { return records_.onPeerWindowState(payload); }
  // The install location chosen on the page.
  std::string getInstallLocation() const override { return installLocation_.get(); }
  void setInstallLocation(const std::string& path) { installLocation_ = path; }

  // UI actions. setCurrentUIAction is called on the main thread by the page dispatcher; processCurrentUIAction on
  // the workflow thread before the state's operation (false: skip this step's operation).
  void setCurrentUIAction(UIAction action);
  bool processCurrentUIAction();
  void retryCurrentState();
  // Passes "cancel" or "retry" (with the install location when asked for) to the applet host.
  void sendProductCommand(const std::string& command, bool withInstallLocation) override;
  static void getInstallLocationErrorKeys(const std::string& errorNumber, std::string& titleKey,
                                          std::string& messageKey);
  // A location rejected on the page: alert with the location, the machine waits for the user.
  void showInstallLocationError(const std::string& title, const std::string& text, const std::string& installLocation,
                                bool showAlertIcon, const std::string& errorParam) override;
  // Joins the workflow thread; the record's errorCode (the process entry maps it with ExitStatusForErrorCode).
  int waitForWorkflowThread();

  // Error reporting: a code turned into the page's message key, or an alert built from keys. Both block the
  // machine (UI action 8) until the user answers; in silent mode the first error ends the run.
  void handleInstallError(uint32_t errorCode, bool recoverable) override;
  // The same with the page's message key given (not the code's own).
  void handleInstallError(uint32_t errorCode, bool recoverable, const std::string& messageKey);
  void showError(const std::string& errorType, unsigned buttonKind, const std::string& errorCode,
                 const std::string& errorParam, const std::string& errorTitle, const std::string& moreInfoLink,
                 bool appendParamsAtEnd) override;
  // Stores the detail text (cut to 99 bytes on a character boundary); an empty text leaves it.
  void setErrorDetail(const std::string& detail) override;
  // The code handleInstallError reported last; showError clears the record's errorCode, this keeps it.
  uint32_t lastReportedErrorCode() const override { return lastReportedErrorCode_; }
  // The analytics name of an error code: the event-tracking wrapper's name for it, else its decimal text.
  static std::string getErrorCodeName(uint32_t errorCode);

  // Reads a single application's description (its version and platform) into the applications list holder.
  bool initializeApplicationXML(const std::string& path);
  // The applications list holder (the states that download and read it; tests fill it).
  MlmApplication& applicationsList() { return applicationsList_; }
  int returnZero() { return 0; }

  // ---- The concerns' methods, forwarded (their headers say what each does) ----------------------------------
  // The product installer library (workflow_harn.h); onHARNProgress is its progress callback (the library's
  // threads), through the registered context.
  bool downloadAndLoadHARN() { return harn_.downloadAndLoad(); }
  void removeLibraryPackageCache() { harn_.removePackageCache(); }
  bool StartInstallWorkflow() { return harn_.startInstallThread(); }
  static void InstallThreadProc(void* workflowManager) {
    static_cast<WorkflowManager*>(workflowManager)->harn_.runInstall();
  }
  static int32_t onHARNProgress(HarnProgressRecord* record);
  // The launches (workflow_launch.h) and the relaunch from a temporary copy (workflow_relaunch.h).
  bool launchDesktopApp(bool quiet, bool helperBridge) { return launches_.launchDesktopApp(quiet, helperBridge); }
  bool sendProductLaunchEvent() { return launches_.sendProductLaunchEvent(); }
  void loadLaunchAgent() { launches_.loadLaunchAgent(); }
  bool preLaunchDesktopService() { return launches_.preLaunchDesktopService(); }
  void relaunchFromTempForUnmount() { TempRelaunch::RelaunchFromTempForUnmount(context_); }
  bool buildUnmountArguments(std::vector<std::string>& arguments) {
    return TempRelaunch::BuildUnmountArguments(context_, arguments);
  }
  std::string copySelfToTempLocation() { return TempRelaunch::CopySelfToTempLocation(context_); }
  // The installer locks (workflow_locks.h) and the system checks (workflow_system_checks.h).
  bool acquireLocks() { return locks_.acquire(); }
  bool releaseLocks(bool keepInstallationLocks) { return locks_.release(keepInstallationLocks); }
  bool checkGeneralSystemRequirements() { return systemChecks_.checkGeneralSystemRequirements(); }
  // The stored proxy credentials into the context, then to the view mediator, both analytics back ends and the
  // other process. Always true.
  bool applyStoredProxyCredentials();

  // The product check (workflow_product_check.h): the installed product's launch path, the personal-information
  // notice and the audience-matching request.
  std::string productLaunchPath() const { return productCheck_.productLaunchPath(); }
  bool isPiiNoticeShown() { return productCheck_.isPiiNoticeShown(); }
  void savePiiNoticeConsent() { productCheck_.savePiiNoticeConsent(); }
  bool sendAudienceMatch() { return productCheck_.sendAudienceMatch(); }
  // The product install (workflow_product_progress.h); updateProductProgressCallbackProc is the applet host's
  // progress callback (its threads), through the registered context; always 0.
  static int updateProductProgressCallbackProc(ProductProgressRecord record);
  void handleProductInstallProgress(const ProductProgressRecord& record) { productProgress_.showErrorAlert(record); }
  bool startProductInstallThread() { return productProgress_.startInstallThread(); }
  static void productInstallThreadProc(void* workflowManager) {
    static_cast<WorkflowManager*>(workflowManager)->productProgress_.runInstall();
  }

  // The install helper client (install_helper_interface.h). installHelperWaitCancelled: true when a wait for the
  // install helper should end, the quit flag or a confirmed quit; a cancel meanwhile is executed as at the top of a
  // step (the quit confirmation, or the quit when none is needed) and the wait goes on, so a user who declines to
  // quit still gets the helper. The waiting thread only.
  InstallHelperInterface& installHelper() { return installHelper_; }
  bool installHelperWaitCancelled();

  // ---- The step machine: its thread and one step; the state operations are internal
  // (internal/workflow_state_operations.h) ----
  // Starts the workflow thread at the first state (SHOW_WELCOME_SCREEN in the test workflow, else ACQUIRE_LOCKS);
  // true when it runs, also when it was running already.
  bool StartWorkflow();
  // The workflow thread: a step every stepTick until the context's quit flag is set (tested before each tick and
  // again before the step).
  static void workflowThreadProc(void* workflowManager);
  // One step: the kind bits, the pending UI action, the waiting bit, then the state's operation. Workflow thread
  // (tests call it directly).
  void performStateOperations();

 private:
  // Logs the UI action line and stores the action.
  void storeUIAction(UIAction action);
  // The cancel action: the quit confirmation when quitting needs one, else a confirmed quit for the next step.
  void executeCancel();
  // The alert of a location error: UI action 8, no error code, quit needs confirmation, key "PathError"; then
  // the mediator's path alert and a sync.
  void showPathError(const std::string& title, const std::string& text, const std::string& installLocation,
                     bool incorrectLocation, const std::string& errorParam);
  // Hands the context's proxy credentials to the mediator, both analytics back ends and the other process.
  void passOnProxyCredentials();
  const quil::TaggedLog log{workflow_internal::WorkflowLog::kTag,
                            [this] { return context_.applicationContext().getLogger(); }};

  WorkflowContext& context_;
  const WorkflowTimings timings_;

  // The members the workflow's operations share, in the system's order.
  PeerRecords records_;
  LockedString installLocation_;
  std::string applicationsListPath_;
  MlmApplication applicationsList_;
  bool alreadySignedIn_ = false;  // workflow thread
  GuardedThread workflowThread_;

  std::atomic<uint32_t> lastReportedErrorCode_{0};

  // The step machine's own members; the state operations reach the members above as its friend.
  friend struct workflow_internal::StateOperations;
  // True when this process performs states of that code (its kind bits against the elevated and child flags).
  bool performsState(WorkflowState state) const;
  // True in the interactive process when `state` is the elevated copy's and the channel to that copy has ended.
  bool elevatedCopyGone(WorkflowState state) const;
  // The error of a missing elevated process: error 1, not recoverable, detail "OtherProcessInactive".
  void reportOtherProcessInactive();

  std::atomic<bool> otherProcessGoneReported_{false};  // the elevated copy's end was shown (workflow thread)
  std::mutex startLock_;  // one StartWorkflow at a time

  // The install helper client (install_helper_interface.h).
  InstallHelperInterface installHelper_{context_, timings_, [this] { return installHelperWaitCancelled(); }};

  // The concerns of their own, made over the members above.
  InstallerLocks locks_;
  SystemChecks systemChecks_{context_, *this, applicationsList_};
  ProductInstallerLibrary harn_{context_, *this, applicationsList_, timings_, &WorkflowManager::onHARNProgress};
  DesktopLaunches launches_;
  ProductCheck productCheck_{context_, timings_};
  ProductInstallProgress productProgress_{context_, *this, *this};
};
