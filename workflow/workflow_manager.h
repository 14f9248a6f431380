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
// Its concerns are classes it owns (their headers say what each does), reporting errors through it
// (install_errors.h); its methods of theirs forward. The state operations are a friend
// (internal/state_operations.h); what the steps keep between states is one record (workflow_step_state.h).
// Thread rules: any thread unless a comment says otherwise; the records are atomics and locked copies
// (workflow_record.h), the install location is guarded. Ownership: one instance, owned by the application
// context, which outlives it. The destructor joins the product-data, desktop application install, product install
// and workflow threads, in this order (the owner sets the quit flag first), then unloads the library.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "analytics/locked_string.h"
#include "foundation/tagged_log.h"
#include "workflow/desktop_launches.h"
#include "workflow/guarded_thread.h"
#include "workflow/harn_records.h"
#include "workflow/install_errors.h"
#include "workflow/install_helper_interface.h"
#include "workflow/installer_locks.h"
#include "workflow/peer_records.h"
#include "workflow/product_check.h"
#include "workflow/product_install_progress.h"
#include "workflow/product_installer_library.h"
#include "workflow/product_progress_record.h"
#include "workflow/system_checks.h"
#include "workflow/temp_relaunch.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_lock_keys.h"
#include "workflow/workflow_record.h"
#include "workflow/workflow_states.h"
#include "workflow/workflow_step_state.h"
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

  // The records and their sync to the other process (peer_records.h).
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
  // Passes "cancel" or "retry" (with the install location when asked for) to the applet host.
  void sendProductCommand(const std::string& command, bool withInstallLocation) override;
  static void getInstallLocationErrorKeys(const std::string& errorNumber, std::string& titleKey,
                                          std::string& messageKey);
  // A location rejected on the page: alert with the location, the machine waits for the user.
  void showInstallLocationError(const std::string& title, const std::string& text, const std::string& installLocation,
                                bool showAlertIcon, const std::string& errorParam) override;
  // Joins the workflow thread; the record's errorCode (the process entry maps it with ExitStatusForErrorCode).
  int waitForWorkflowThread();

  // Error reporting: a code turned into the page's message key (or the key given), or an alert built from keys.
  // Both block the machine (UI action 8) until the user answers; in silent mode the first error ends the run.
  void handleInstallError(uint32_t errorCode, bool recoverable) override;
  void handleInstallError(uint32_t errorCode, bool recoverable, const std::string& messageKey);
  void showError(const std::string& errorType, unsigned buttonKind, const std::string& errorCode,
                 const std::string& errorParam, const std::string& errorTitle, const std::string& moreInfoLink,
                 bool appendParamsAtEnd) override;
  // Stores the detail text (cut to 99 bytes on a character boundary); an empty text leaves it.
  void setErrorDetail(const std::string& detail) override;
  uint32_t lastReportedErrorCode() const override { return step_.lastReportedErrorCode; }

  // Reads a single application's description (its version and platform) into the applications list.
  bool initializeApplicationXML(const std::string& path);
  MlmApplication& applicationsList() { return step_.applicationsList; }
  // The stored proxy credentials into the context, then on as a proxy credentials action does. Always true.
  bool applyStoredProxyCredentials();
  // True when a wait for the install helper should end (install_helper_interface.h): the quit flag or a confirmed
  // quit; a cancel meanwhile is executed as at the top of a step. The waiting thread only.
  bool installHelperWaitCancelled();
  InstallHelperInterface& installHelper() { return installHelper_; }

  // ---- The concerns' methods, forwarded ----
  bool downloadAndLoadHARN() { return harn_.downloadAndLoad(); }
  void removeLibraryPackageCache() { harn_.removePackageCache(); }
  bool StartInstallWorkflow() { return harn_.startInstallThread(); }
  bool launchDesktopApp(bool quiet, bool helperBridge) { return launches_.launchDesktopApp(quiet, helperBridge); }
  DesktopLaunches::HandOver handOverToDesktopApp() { return launches_.handOverToDesktopApp(); }
  bool sendProductLaunchEvent() { return launches_.sendProductLaunchEvent(); }
  void loadLaunchAgent() { launches_.loadLaunchAgent(); }
  bool preLaunchDesktopService() { return launches_.preLaunchDesktopService(); }
  void relaunchFromTempForUnmount() { relaunch_.relaunchFromTempForUnmount(); }
  bool acquireLocks() { return locks_.acquire(); }
  bool releaseLocks(bool keepInstallationLocks) { return locks_.release(keepInstallationLocks); }
  bool checkGeneralSystemRequirements() { return systemChecks_.checkGeneralSystemRequirements(); }
  // True when the product is installed already (its launch path kept): the events are sent and the page is told
  // with the already-installed alert, which the user answers. False to go on installing.
  bool checkProductInstalled();
  std::string productLaunchPath() const { return productCheck_.productLaunchPath(); }
  bool isPiiNoticeShown() { return productCheck_.isPiiNoticeShown(); }
  void savePiiNoticeConsent() { productCheck_.savePiiNoticeConsent(); }
  bool sendAudienceMatch() { return productCheck_.sendAudienceMatch(); }
  static int updateProductProgressCallbackProc(ProductProgressRecord record);
  void handleProductInstallProgress(const ProductProgressRecord& record) { productProgress_.showErrorAlert(record); }
  bool startProductInstallThread() { return productProgress_.startInstallThread(); }
  static void productInstallThreadProc(void* workflowManager) {
    static_cast<WorkflowManager*>(workflowManager)->productProgress_.runInstall();
  }

  // ---- The step machine ----
  // Starts the workflow thread at SHOW_WELCOME_SCREEN (test workflow) or ACQUIRE_LOCKS; true also when running.
  bool StartWorkflow();
  // Steps until the quit flag is set (tested before each wait and again before the step): the first at once, each
  // next one a stepTick after the last, or as soon as the state or the UI action changed since the last began.
  static void workflowThreadProc(void* workflowManager);
  // One step (the workflow thread; tests call it): the kind bits, the UI action, the waiting bit, the operation.
  void performStateOperations();

 private:
  friend struct workflow_internal::StateOperations;
  static int32_t onHARNProgress(HarnProgressRecord* record);
  void storeUIAction(UIAction action);
  void retryCurrentState();
  void executeCancel();
  void showPathError(const std::string& title, const std::string& text, const std::string& installLocation,
                     bool incorrectLocation, const std::string& errorParam);
  void passOnProxyCredentials();
  bool performsState(WorkflowState state) const;
  bool elevatedCopyGone(WorkflowState state) const;
  void reportOtherProcessInactive();
  const quil::TaggedLog log{workflow_internal::WorkflowLog::kTag,
                            [this] { return context_.applicationContext().getLogger(); }};

  WorkflowContext& context_;
  const WorkflowTimings timings_;
  PeerRecords records_;
  LockedString installLocation_;
  WorkflowStepState step_;
  GuardedThread workflowThread_;
  std::mutex startLock_;  // one StartWorkflow at a time
  InstallHelperInterface installHelper_{context_, timings_, [this] { return installHelperWaitCancelled(); }};
  // The concerns, made over the members above.
  InstallerLocks locks_;
  SystemChecks systemChecks_{context_, *this, step_.applicationsList};
  ProductInstallerLibrary harn_{context_, *this, step_.applicationsList, timings_, &WorkflowManager::onHARNProgress};
  DesktopLaunches launches_;
  TempRelaunch relaunch_{context_};
  ProductCheck productCheck_{context_, timings_};
  ProductInstallProgress productProgress_{context_, *this, *this};
};
