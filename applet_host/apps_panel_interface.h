// AppsPanelInterface: the installer's host for the apps-panel applet "AppsPanel_BL" (version "1.0"), which the applet
// platform's core library loads and which installs the launch configuration's product. It loads and unloads the
// applet, hands it the proxy credentials and the product-install command line, turns the panel's messages
// (progress, popups, errors, other products' installs) into ProductProgressRecords for its owner's progress sink,
// answers the user's retry and cancel with "UserAction" documents, and keeps the bar moving with an
// extraction-progress thread while the panel extracts.
//
// Sending: every message goes out through the owner's AppletMessageManager (its virtual sendMessage reaches the
// core); loading and unloading use VaskSDK::Core::LoadApplet/UnloadApplet, which go through the first registered
// manager, the owner. Payloads are never logged: "proxyCredentialsUpdated" carries the proxy password.
//
// Thread rules: loadAppsPanel, startProductInstall and unloadAppsPanel run on the owner's thread;
// processAppsPanelMessage on the thread the core delivers the panel's messages on; handleProductAction on the
// workflow thread; all at once. The pending error and popup (lastErrorCode, isGlobalError, popupContext),
// productContext and cancelledContexts are guarded by one mutex, never held across a send or a sink call; the
// progress counters, the running flag, panelResponded (with a condition its owner waits on) and isAppsPanelLoaded
// are atomics; starting and stopping the extraction thread is serialised by its own lock. The sink is called from
// the extraction thread and the delivering thread at once. Ownership: owned by its applet host; the manager, the
// context and the sink outlive it. The destructor stops and joins the extraction thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "applet_host/apps_panel_timings.h"
#include "foundation/install_error_codes.h"
#include "foundation/native_critical_section.h"
#include "workflow/product_progress_record.h"

class AppletHostContext;

namespace QUILUtils {
class NativeThread;
class XMLParser;
}  // namespace QUILUtils

namespace VaskSDK {
class AppletMessageManager;
}  // namespace VaskSDK

// The panel's identity and the messages the host exchanges with it.
inline constexpr char kAppsPanelAppletID[] = "AppsPanel_BL";
inline constexpr char kAppsPanelAppletVersion[] = "1.0";
inline constexpr char kProcessCommandLineMessage[] = "ProcessCommandLine";
inline constexpr char kProxyCredentialsUpdatedMessage[] = "proxyCredentialsUpdated";
inline constexpr char kUserActionMessage[] = "UserAction";
inline constexpr char kShowFileOpenDialogResponseMessage[] = "ShowFileOpenDialog_Response";
inline constexpr char kProductInstallMode[] = "zephProductInstall";

// Installer error codes the panel's errors and popups are reported with.
inline constexpr uint32_t kProxyAuthenticationErrorCode = install_errors::kProductProxyAuthentication;
inline constexpr uint32_t kConflictingProcessErrorCode = install_errors::kProductConflictingProcess;
inline constexpr uint32_t kAppNotApplicableErrorCode = install_errors::kProductNotApplicable;

class AppsPanelInterface {
 public:
  // The owner's progress callback; may be called from two threads at once. Its result is not read.
  using ProgressSink = std::function<int(const ProductProgressRecord&)>;

  AppsPanelInterface(VaskSDK::AppletMessageManager& host, AppletHostContext& context, ProgressSink sink,
                     AppsPanelTimings timings = AppsPanelTimings());
  ~AppsPanelInterface();
  AppsPanelInterface(const AppsPanelInterface&) = delete;
  AppsPanelInterface& operator=(const AppsPanelInterface&) = delete;

  // Asks the core to load the panel, then hands it the stored proxy credentials; 0, or 1 when the core refused.
  int loadAppsPanel();
  // "<proxy-preferences>" with the two values and fSaveProxyCredentials "false", sent asynchronously to the panel.
  void sendProxyCredentials(const std::string& userName, const std::string& password);
  // 0 when nothing was loaded or the core unloaded the panel, 1 when it refused.
  int unloadAppsPanel();
  // Sends the product-install command line ("mode", "noCFU" and, unless the product is the suite application or
  // its updater, "inputXmlPath" of a fresh "productInfo.xml" in the temporary extraction folder) to the core and
  // then to the panel. Always 0.
  int startProductInstall();

  // Starts the extraction-progress thread, after stopping and joining a running one.
  void startExtractionProgressThread();
  // Stops and joins the extraction-progress thread, when one exists.
  void stopExtractionProgressThread();
  // The thread's body; its argument is the AppsPanelInterface (null ends it at once).
  static void extractionProgressThreadProc(void* host);

  // One message of the panel. 1 when the payload is not well-formed XML, else 0.
  int processAppsPanelMessage(const std::string& name, const std::string& payload);
  void showPopup(const std::string& payload);
  // The workflow's retry or cancel, answered by the pending error or popup; context names the product (empty: the
  // main product). Always 0.
  int handleProductAction(const ProductActionRequest& request, const std::string& context);
  void updateExtractionProgress(const std::string& payload);
  void handleProductError(const std::string& payload, bool isGlobal);
  // The installer error code of the panel's error type and code.
  static uint32_t getInstallerErrorCode(const std::string& errType, const std::string& errCode);
  // "<params><driveName>...</driveName></params>" for the disk-space codes 120 and 133, read from the first error
  // parameter under the object path of the error; "" otherwise and when there is none.
  static std::string getErrorDescParameters(QUILUtils::XMLParser& document, const ProductProgressRecord& record,
                                            bool isGlobal);

  // The panel has answered; the owner stops waiting for it.
  bool panelResponded() const { return panelResponded_.load(); }
  void setPanelResponded(bool responded);
  // Waits until the panel has answered, at most `limit`; true when it has.
  bool waitForPanelResponse(std::chrono::milliseconds limit);
  // The main product's context as the panel last reported it (or as the owner set it).
  std::string productContext() const;
  void setProductContext(const std::string& context);
  bool isAppsPanelLoaded() const { return isAppsPanelLoaded_.load(); }
  // Last combined progress reported (-1 before any) and the extraction share added to the panel's progress.
  int displayedProgress() const { return displayedProgress_.load(); }
  int extractionShare() const { return extractionShare_.load(); }
  // The panel's progress P combined with the extraction share E: (P + E) * 100 / (E + 100), truncated.
  static int CombinedProgress(int panelProgress, int share);

 private:
  // The answer's fields after "event", in this order; unset ones are left out, and without a propertyID the
  // document has none.
  struct Answer {
    std::optional<std::string> propertyID;
    std::optional<std::string> componentID;
    std::optional<std::string> context;
    std::optional<std::string> buttonClicked;
    std::optional<std::string> isRecoverable;
    std::optional<std::string> componentMode;
  };

  void report(const ProductProgressRecord& record) const;
  void sendAnswer(const Answer& answer);
  Answer productAnswer(const std::string& action, const std::string& context);
  void handleProductListChange(QUILUtils::XMLParser& document, const std::string& payload);
  void stopExtractionThreadLocked();
  bool extractionThreadExists();
  void runExtractionProgress();

  VaskSDK::AppletMessageManager& host_;
  AppletHostContext& context_;
  ProgressSink sink_;
  const AppsPanelTimings timings_;

  std::string appsPanelInstanceID;  // written by loadAppsPanel, read by unloadAppsPanel (the owner's thread)

  mutable std::mutex stateMutex_;  // guards the five members below
  uint32_t lastErrorCode = 0;
  bool isGlobalError = false;
  std::string popupContext;
  std::string productContext_;
  std::map<std::string, std::string> cancelledContexts;

  QUILUtils::NativeCriticalSection extractionLock_;        // guards extractionThread_, serialises start and stop
  std::unique_ptr<QUILUtils::NativeThread> extractionThread_;
  std::atomic<bool> extractionRunning_{false};
  std::mutex wakeMutex_;  // with wake_, ends the thread's pass delay early when it is stopped
  std::condition_variable wake_;

  std::atomic<bool> isAppsPanelLoaded_{false};
  std::atomic<int> displayedProgress_{-1};
  std::atomic<int> extractionShare_{0};
  std::atomic<bool> panelResponded_{false};
  std::mutex respondedMutex_;  // with responded_, wakes the owner's wait when panelResponded_ is set
  std::condition_variable responded_;
};
