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
// Sources: workflow_manager.cc (construction, the records and their sync), workflow_ui_actions.cc (UI actions,
// product commands, location errors, the product install thread), workflow_errors.cc (error reporting),
// workflow_step_machine.cc (the workflow thread, the step and the table of state operations),
// workflow_states_checks.cc and workflow_states_screens.cc (the states up to the main screen), workflow_locks.cc
// (the installer locks), workflow_system_checks.cc (system requirements, stored proxy credentials) and
// workflow_product_check.cc (the product check, the personal-information notice, audience matching, the
// product-data thread), workflow_harn.cc (the product installer library: obtaining, checking and loading it, the
// install thread and its progress callback), workflow_states_install.cc (the states from the applications list to
// the end), workflow_launch.cc (the desktop application's launch, its launch agent, the desktop service),
// workflow_product_progress.cc (the product install's progress and errors) and workflow_relaunch.cc (the relaunch
// from a temporary copy).
//
// Thread rules: the record fields are atomics and the texts and whole-record copies are taken under the record's
// lock (workflow_record.h); syncWorkflowStateToPeer and the receipt of a record hold one send lock, so a change is
// sent once and packets leave in the order of the records. The install location is guarded. The four threads are
// GuardedThreads. Every operation may be called from any thread unless its comment says otherwise.
// Ownership: one instance, owned by the application context; the context outlives it. The destructor joins the
// product-data, desktop application install, product install and workflow threads, in this order (the owner sets
// the quit flag first), then unloads the product installer library.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/locked_string.h"
#include "app/mlm_application.h"
#include "foundation/native_library.h"
#include "foundation/native_lock.h"
#include "foundation/system_level_mutex.h"
#include "workflow/harn_records.h"
#include "workflow/product_progress_record.h"
#include "workflow/install_helper_interface.h"
#include "workflow/guarded_thread.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_lock_keys.h"
#include "workflow/workflow_record.h"
#include "workflow/workflow_shared_state.h"
#include "workflow/workflow_states.h"
#include "workflow/workflow_timings.h"

class WorkflowManager {
 public:
  explicit WorkflowManager(WorkflowContext& context, const WorkflowTimings& timings = WorkflowTimings(),
                           const WorkflowLockKeys& lockKeys = WorkflowLockKeys());
  ~WorkflowManager();
  WorkflowManager(const WorkflowManager&) = delete;
  WorkflowManager& operator=(const WorkflowManager&) = delete;

  // The records, for the page dispatcher, the mediators and the analytics snapshot.
  WorkflowRecord& sharedState() { return sharedState_; }
  WorkflowWindowRecord& windowState() { return windowState_; }
  // The log names of a state or screen code; empty for a code without one.
  std::string stateName(uint32_t code) const;
  std::string screenName(uint32_t code) const;
  // The install location chosen on the page.
  std::string getInstallLocation() const { return installLocation_.get(); }
  void setInstallLocation(const std::string& path) { installLocation_ = path; }

  // Records the time the screen is shown (the context's screen-shown time) and the screen; sends nothing.
  void setCurrentScreen(WorkflowScreen screen);
  // Sends the shared record to the other process when a compared field changed since the last send.
  void syncWorkflowStateToPeer();
  // Sends the window record when it changed since the last send.
  void syncWindowStateToPeer();
  // Packet 6 / 8 received (gateway reader): the record and its last-sent copy become the peer's. A payload that
  // is not a record of ours is dropped with a warning. Always true.
  bool onPeerWorkflowState(const std::string& payload);
  bool onPeerWindowState(const std::string& payload);

  // UI actions. setCurrentUIAction is called on the main thread by the page dispatcher; processCurrentUIAction on
  // the workflow thread before the state's operation (false: skip this step's operation).
  void setCurrentUIAction(UIAction action);
  bool processCurrentUIAction();
  void retryCurrentState();
  // Passes "cancel" or "retry" (with the install location when asked for) to the applet host.
  void sendProductCommand(const std::string& command, bool withInstallLocation);
  static void getInstallLocationErrorKeys(const std::string& errorNumber, std::string& titleKey,
                                          std::string& messageKey);
  // A location rejected on the page: alert with the location, the machine waits for the user.
  void showInstallLocationError(const std::string& title, const std::string& text, const std::string& installLocation,
                                bool showAlertIcon, const std::string& errorParam);
  // Joins the workflow thread; the record's errorCode (the process entry maps it with ExitStatusForErrorCode).
  int waitForWorkflowThread();

  // The product install thread: the applet-host workflow that installs the product. True when it runs (also when
  // it already ran).
  bool startProductInstallThread();
  static void productInstallThreadProc(void* workflowManager);

  // Error reporting: a code turned into the page's message key, or an alert built from keys. Both block the
  // machine (UI action 8) until the user answers; in silent mode the first error ends the run.
  void handleInstallError(uint32_t errorCode, bool recoverable);
  void showError(const std::string& errorType, unsigned buttonKind, const std::string& errorCode,
                 const std::string& errorParam, const std::string& errorTitle, const std::string& moreInfoLink,
                 bool appendParamsAtEnd);
  // Stores the detail text (cut to 99 bytes on a character boundary); an empty text leaves it.
  void setErrorDetail(const std::string& detail);
  // The analytics name of an error code: the event-tracking wrapper's name for it, else its decimal text.
  static std::string getErrorCodeName(uint32_t errorCode);

  // Reads a single application's description (its version and platform) into the applications list holder.
  bool initializeApplicationXML(const std::string& path);
  // The applications list holder (the states that download and read it; tests fill it).
  MlmApplication& applicationsList() { return applicationsList_; }
  int returnZero() { return 0; }

  // ---- The product installer library and the desktop application's install thread ---------------------------
  // Obtains the library (the installer's own copy, the machine's when it is not older, else a download), checks
  // its signature and loads it; false after the error was reported.
  bool downloadAndLoadHARN();
  // Removes root's cache of the library's package (in the elevated process) once the desktop application is
  // installed.
  void removeLibraryPackageCache();
  // Starts the install thread; false (error reported) when it could not be made.
  bool StartInstallWorkflow();
  static void InstallThreadProc(void* workflowManager);
  // The library's progress callback (its threads), through the registered context; its answer.
  static int32_t onHARNProgress(HarnProgressRecord* record);

  // ---- The end of the workflow: product install progress, launches, relaunch --------------------------------
  // The applet host's product progress (its threads); always 0. Acts only in INSTALLING_PRODUCT.
  static int updateProductProgressCallbackProc(ProductProgressRecord record);
  // The alert of a product install error.
  void handleProductInstallProgress(const ProductProgressRecord& record);
  // Starts the desktop application (not waited for; as the console user when this process is root). Always true.
  bool launchDesktopApp(bool quietLaunch, bool withHelperBridge);
  bool sendProductLaunchEvent();
  // Starts the desktop application's autostart entry now, as loading its launch agent does.
  void loadLaunchAgent();
  // The applet host's pre-launch of the desktop service, at most once per run.
  bool preLaunchDesktopService();
  // The copy of this bundle in a fresh temporary folder that detaches the installer's volume after this process.
  void relaunchFromTempForUnmount();
  bool buildUnmountArguments(std::vector<std::string>& arguments);
  std::string copySelfToTempLocation();

  // ---- The step machine, the installer locks, the system checks and the product check ----------------------
  // Starts the workflow thread at the first state (SHOW_WELCOME_SCREEN in the test workflow, else ACQUIRE_LOCKS);
  // true when it runs, also when it was running already.
  bool StartWorkflow();
  // The workflow thread: a step every stepTick until the context's quit flag is set (tested before each tick and
  // again before the step).
  static void workflowThreadProc(void* workflowManager);
  // One step: the kind bits, the pending UI action, the waiting bit, then the state's operation. Workflow thread
  // (tests call it directly).
  void performStateOperations();

  // One state's operation, and the table from state code to operation. A code without an entry does nothing.
  using StateOperation = void (WorkflowManager::*)();
  using StateOperationTable = std::map<WorkflowState, StateOperation>;
  static const StateOperationTable& stateOperations();

  // The installer locks (workflow_lock_keys.h). acquireLocks: true with the bootstrapper lock (and, unless
  // silent, the BRIX lock) held and no conflicting workflow running; false after the error was reported, holding
  // none. releaseLocks: those two, then (unless keepInstallationLocks) the two installation locks; always true.
  bool acquireLocks();
  bool releaseLocks(bool keepInstallationLocks);
  // Operating system, architecture and the case handling of the start-up volume and the user's folder; false
  // after the error was reported.
  bool checkGeneralSystemRequirements();
  // The stored proxy credentials into the context, the view mediator, both analytics back ends and the other
  // process. Always true.
  bool applyStoredProxyCredentials();

  // True when the product is installed already: its launch path is kept and the page is told.
  bool checkProductInstalled();
  std::string productLaunchPath() const;
  // The console user's personal-information notice file (pii_notice.h).
  bool isPiiNoticeShown();
  void savePiiNoticeConsent();
  // The audience-matching request, when the launch data names a "mam_uuid" and the environment an audience host.
  // Always true.
  bool sendAudienceMatch();
  static void productDataThreadProc(void* workflowManager);
  // ---- end of the step machine's members ---------------------------------------------------------------------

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
  // onHARNProgress for this workflow.
  int32_t onHarnProgressRecord(HarnProgressRecord& record);
  // The --brixWorkflowID= and --brixInstallerWorkflowID= arguments.
  std::vector<std::string> workflowIdArguments() const;
  // Starts a program for the person at the console (as that user when this process is root).
  bool launchForUser(const std::string& path, const std::vector<std::string>& arguments, bool bringToFront,
                     unsigned long& errorCode, unsigned long& exitStatus);
  // A wait of the launch states (shortened by tests).
  void pause(std::chrono::milliseconds wait) const;
  void log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  WorkflowContext& context_;
  const WorkflowTimings timings_;

  // The members the workflow's operations share, in the system's order.
  LockedString installLocation_;
  WorkflowRecord sharedState_;
  WorkflowWindowRecord windowState_;
  const std::map<uint32_t, std::string> stateNames_;
  const std::map<uint32_t, std::string> screenNames_;
  WorkflowSharedState lastSentState_;       // guarded by sendLock_
  WorkflowWindowState lastSentWindowState_;  // guarded by sendLock_
  std::string applicationsListPath_;
  MlmApplication applicationsList_;
  QUILUtils::NativeLibrary harnLibrary_;
  std::atomic<bool> appletWorkflowStarted_{false};
  std::atomic<bool> desktopServicePrelaunched_{false};
  std::mutex desktopServiceLock_;  // one pre-launch at a time
  std::string productLaunchPath_;  // guarded by productLaunchPathLock_
  bool alreadySignedIn_ = false;  // workflow thread
  bool piiNoticeNeeded_ = false;  // workflow thread
  std::unique_ptr<QUILUtils::NativeLock> installationLock_;
  std::map<std::string, std::string> productsDone_;  // guarded by productsDoneLock_
  std::atomic<float> lastProductProgress_{0.0f};
  std::atomic<int> lastHarnPercent_{0};  // the last percent of the library's progress shown
  std::mutex harnProxyLock_;
  std::string harnProxyUserName_;  // guarded by harnProxyLock_; the texts a 212 retry hands the library
  std::string harnProxyPassword_;  // guarded by harnProxyLock_
  GuardedThread workflowThread_;
  GuardedThread productDataThread_;
  GuardedThread installThread_;
  GuardedThread productInstallThread_;

  // The last code handleInstallError reported; showError clears the record's errorCode, the retry events keep it.
  std::atomic<uint32_t> lastReportedErrorCode_{0};
  std::mutex sendLock_;
  std::mutex productsDoneLock_;

  // ---- The step machine's own members ------------------------------------------------------------------------
  // The state operations (workflow thread).
  void performAcquireLocks();
  void performCheckGeneralSystemRequirements();
  void performCheckForProxy();
  void performCheckForNetwork();
  void performCheckProductSystemRequirements();
  void performShowWelcomeScreen();
  void performStartSignInWorkflow();
  void performSignInComplete();
  void performShowSurveyScreen();
  void performSurveyScreenShown();
  void performShowPiiScreen();
  void performPiiScreenShown();
  void performShowMainScreen();
  // Adds the operations of the states up to SHOW_MAIN_SCREEN.
  static void addEarlyStateOperations(StateOperationTable& table);
  // The states from DOWNLOAD_MLM_APPLICATION_XML to TERMINATE_BRIX (workflow_states_install.cc).
  void performDownloadApplicationsXml();
  void performDownloadAndLoadHarn();
  void performInstallMlm();
  void performPostMlmInstallAdmin();
  void performPostMlmInstallParent();
  void performInstallProduct();
  void performLaunchProductAndMlm();
  void performLaunchAlreadyInstalledProduct();
  void performEndOfWorkflow();
  // Raises the record's progress to `percent` and shows it when the last sent progress was lower.
  void raiseMlmProgress(float percent);
  // True when this process runs translated on an Arm processor.
  bool runsTranslatedOnArm() const;
  static void addLateStateOperations(StateOperationTable& table);
  // True when this process performs states of that code (its kind bits against the elevated and child flags).
  bool performsState(WorkflowState state) const;
  // True in the interactive process when `state` is the elevated copy's and the channel to that copy has ended.
  bool elevatedCopyGone(WorkflowState state) const;
  // The error of a missing elevated process: error 1, not recoverable, detail "OtherProcessInactive".
  void reportOtherProcessInactive();
  // The combined-welcome experiment ("nujm1", en_US only) and the two workflow names of the analytics that
  // depend on it.
  bool combinedWelcome() const;
  std::string welcomeWorkflowName() const;  // "Elevation+SSO+PII", else "POMO"
  std::string signOnWorkflowName() const;   // "Elevation+SSO+PII", else "SSO"

  const WorkflowLockKeys lockKeys_;
  std::atomic<bool> otherProcessGoneReported_{false};  // the elevated copy's end was shown (workflow thread)
  std::mutex startLock_;  // one StartWorkflow at a time
  std::mutex locksLock_;  // guards the lock objects below and installationLock_
  std::unique_ptr<QUILUtils::SystemLevelMutex> bootstrapperLock_;
  std::unique_ptr<QUILUtils::NativeLock> brixLock_;
  std::unique_ptr<QUILUtils::NativeLock> mamInstallationLock_;  // never taken here; released with the others
  mutable std::mutex productLaunchPathLock_;  // guards productLaunchPath_

  // ---- The install helper client (install_helper_interface.h) ----
 public:
  InstallHelperInterface& installHelper() { return installHelper_; }
  // True when a wait for the install helper should end: the quit flag or a confirmed quit. A cancel meanwhile is
  // executed as at the top of a step (the quit confirmation, or the quit when none is needed) and the wait goes
  // on, so a user who declines to quit still gets the helper. The waiting thread only.
  bool installHelperWaitCancelled();

 private:
  InstallHelperInterface installHelper_{context_, timings_, [this] { return installHelperWaitCancelled(); }};
  // ---- End of the install helper client ----
};
