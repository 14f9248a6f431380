// AppsPanelInterface: loading and unloading the panel, the proxy credentials, the product-install command line and
// the extraction-progress thread. The panel's messages and the user's actions are in apps_panel_messages.cc.
#include "applet_host/apps_panel_interface.h"

#include <cstring>
#include <limits>
#include <utility>

#include "app/launch_config.h"
#include "app/product_info_xml.h"
#include "applet_host/applet_host_context.h"
#include "applet_host/internal/apps_panel_log.h"
#include "applet_host/sdk/applet_message_manager.h"
#include "applet_host/sdk/core_requests.h"
#include "foundation/command_line_parser.h"
#include "foundation/file_utils.h"
#include "foundation/native_thread.h"
#include "foundation/xml_parser.h"

namespace {

using apps_panel_log::kLevelError;
using apps_panel_log::kLevelInfo;
using apps_panel_log::kLevelTrace;
using apps_panel_log::kLevelWarn;
using apps_panel_log::Log;

constexpr char kLoadingMessage[] = "Loading Apps panel BL.";
constexpr char kLoadFailedMessage[] = "Some error occured in loading Apps Panel.";
constexpr char kStartingInstallFormat[] = "Starting installation by sending commandline for product: %s xml: %s";
constexpr char kProductInfoFailedFormat[] = "Could not write the product information for the apps panel in '%s'.";
constexpr char kStartingThreadMessage[] = "Starting thread for Extraction Progress.";
constexpr char kStoppingThreadMessage[] = "Stopping thread for Extraction Progress.";
constexpr char kStoppedThreadMessage[] = "Stopped thread for Extraction Progress.";
constexpr char kStopFailedFormat[] = "Exception during stopping Extraction progress thread - %s.";
constexpr char kThreadNotStartedMessage[] = "Could not start the thread for Extraction Progress.";
constexpr char kProxyNotBuiltMessage[] = "Could not build the proxy credentials for Apps Panel; nothing sent.";

// The command line.
constexpr char kModeArgument[] = "mode";
constexpr char kInputXmlPathArgument[] = "inputXmlPath";
constexpr char kNoCFUArgument[] = "noCFU";
constexpr char kTrue[] = "true";

// The proxy credentials document.
constexpr char kProxyDocument[] = "<proxy-preferences/>";
constexpr char kProxyUserElement[] = "proxy-user";
constexpr char kProxyPasswordElement[] = "proxy-password";
constexpr char kSaveProxyElement[] = "fSaveProxyCredentials";
constexpr char kFalse[] = "false";

}  // namespace

AppsPanelInterface::AppsPanelInterface(VaskSDK::AppletMessageManager& host, AppletHostContext& context,
                                       ProgressSink sink, AppsPanelTimings timings)
    : host_(host), context_(context), sink_(std::move(sink)), timings_(timings) {}

// The extraction thread works on this object, so it must be joined before the members go. The
// check avoids the stopping log line when there is no thread.
AppsPanelInterface::~AppsPanelInterface() {
  QUILUtils::AutoAcquireCriticalSection guard(extractionLock_);
  if (extractionThread_) stopExtractionThreadLocked();
}

int AppsPanelInterface::loadAppsPanel() {
  Log(kLevelTrace, kLoadingMessage);
  // The core gets a copy, so a refused load leaves the stored instance ID as it was.
  std::string instanceID = appsPanelInstanceID;
  if (!VaskSDK::Core::LoadApplet(kAppsPanelAppletID, kAppsPanelAppletVersion, instanceID)) {
    Log(kLevelError, kLoadFailedMessage);
    return 1;
  }
  appsPanelInstanceID = instanceID;
  // The credentials go out only after the core has accepted the applet, and before the panel is
  // marked as loaded.
  sendProxyCredentials(context_.getProxyUserName(), context_.getProxyPassword());
  isAppsPanelLoaded_.store(true);
  return 0;
}

void AppsPanelInterface::sendProxyCredentials(const std::string& userName, const std::string& password) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  std::string xml;
  // The chain stops at the first step that fails, and then nothing is sent, so the panel cannot
  // receive a document with only part of the credentials.
  if (!document.initWithXMLString(kProxyDocument) || !document.getRootNode(root) ||
      !document.addChildToNode(kProxyUserElement, userName, root) ||
      !document.addChildToNode(kProxyPasswordElement, password, root) ||
      !document.addChildToNode(kSaveProxyElement, kFalse, root) || !document.getXMLString(xml)) {
    Log(kLevelWarn, kProxyNotBuiltMessage);
    return;
  }
  host_.sendAsyncMessageToApplet(kAppsPanelAppletID, kAppsPanelAppletVersion, kProxyCredentialsUpdatedMessage, xml);
}

int AppsPanelInterface::unloadAppsPanel() {
  if (!isAppsPanelLoaded_.load()) return 0;
  if (VaskSDK::Core::UnloadApplet(kAppsPanelAppletID, kAppsPanelAppletVersion, appsPanelInstanceID)) return 0;
  Log(kLevelError, kLoadFailedMessage);
  return 1;
}

int AppsPanelInterface::startProductInstall() {
  QUILUtils::CommandLineParser arguments;
  arguments.setValueForArgument(kModeArgument, kProductInstallMode);
  LaunchConfig& config = context_.getLaunchConfig();
  if (!config.isSuiteAppSapCode()) {
    // An empty folder would put the file at the top of the file system: then no file is written at all.
    std::string path = context_.getTempExtractionPath();
    // AppendPath extends path in place, so the same variable then names the file to write and to
    // pass on. A failure here is logged but does not end the install: the command line still goes
    // out, without "inputXmlPath".
    if (!path.empty() && QUILUtils::FileUtils::AppendPath(path, kProductInfoFileName) &&
        config.writeConfigXml(path, true)) {
      arguments.setValueForArgument(kInputXmlPathArgument, path);
    } else {
      Log(kLevelError, kProductInfoFailedFormat, path.c_str());
    }
  }
  arguments.setValueForArgument(kNoCFUArgument, kTrue);
  std::string xml;
  arguments.getArgumentsXML(xml);
  // The core gets the command line first and the panel second, both with the same XML.
  host_.sendSyncMessageToCore(kProcessCommandLineMessage, xml);
  Log(kLevelInfo, kStartingInstallFormat, config.getSapCode().c_str(), xml.c_str());
  host_.sendSyncMessageToApplet(kAppsPanelAppletID, kAppsPanelAppletVersion, kProcessCommandLineMessage, xml);
  return 0;
}

void AppsPanelInterface::startExtractionProgressThread() {
  QUILUtils::AutoAcquireCriticalSection guard(extractionLock_);
  // The lock is already held, so the Locked variant is used. Stopping first keeps it to one
  // thread, as two would advance the counters twice as fast.
  if (extractionThread_) stopExtractionThreadLocked();
  Log(kLevelInfo, kStartingThreadMessage);
  // Must be set before the thread is created: its loop tests the flag first and would end at once
  // if it still read false.
  extractionRunning_.store(true);
  auto thread = std::make_unique<QUILUtils::NativeThread>(false);
  if (!thread->createNativeThread(&AppsPanelInterface::extractionProgressThreadProc, this)) {
    extractionRunning_.store(false);
    Log(kLevelWarn, kThreadNotStartedMessage);
    return;
  }
  // Stored only after a successful start, so a non-null pointer means there is a thread to join.
  extractionThread_ = std::move(thread);
}

void AppsPanelInterface::stopExtractionProgressThread() {
  QUILUtils::AutoAcquireCriticalSection guard(extractionLock_);
  stopExtractionThreadLocked();
}

// The caller must hold extractionLock_. Without a thread this only logs and clears the flag.
void AppsPanelInterface::stopExtractionThreadLocked() {
  Log(kLevelInfo, kStoppingThreadMessage);
  {
    // The flag changes under the mutex the thread waits with. Otherwise the change and the notify
    // could fall between its test of the flag and its sleep, and the stop would take a whole pass
    // delay.
    std::lock_guard<std::mutex> wakeGuard(wakeMutex_);
    extractionRunning_.store(false);
  }
  wake_.notify_all();
  if (!extractionThread_) return;
  int error = 0;
  // The join happens with extractionLock_ held. A sink that tried to start or stop the thread from
  // the extraction thread would block on that lock while this call waits for it, and neither would
  // go on.
  if (!extractionThread_->waitForFinish(&error)) Log(kLevelWarn, kStopFailedFormat, std::strerror(error));
  extractionThread_.reset();
}

bool AppsPanelInterface::extractionThreadExists() {
  QUILUtils::AutoAcquireCriticalSection guard(extractionLock_);
  return extractionThread_ != nullptr;
}

void AppsPanelInterface::extractionProgressThreadProc(void* host) {
  if (host != nullptr) static_cast<AppsPanelInterface*>(host)->runExtractionProgress();
}

// Each pass either counts or reports, then sleeps. With extractionPassesPerTick at 2, the first
// two passes raise tick to 2, the third reports and sets it back to 0, so every third pass moves
// the bar.
void AppsPanelInterface::runExtractionProgress() {
  int tick = 0;
  while (extractionRunning_.load()) {
    if (tick < timings_.extractionPassesPerTick) {
      ++tick;
    } else {
      // fetch_add returns the old value, hence the + 1 for the new one. From the initial -1 and 0
      // the first tick gives 0 and 1, which combine to 1 * 100 / 101, truncated to 0.
      const int displayed = displayedProgress_.fetch_add(1) + 1;
      const int share = extractionShare_.fetch_add(1) + 1;
      ProductProgressRecord record;
      record.type = ProductProgressType::kExtractionTick;
      record.progress = static_cast<float>(CombinedProgress(displayed, share));
      report(record);
      tick = 0;
    }
    std::unique_lock<std::mutex> wakeGuard(wakeMutex_);
    // The predicate is tested before sleeping as well, so a stop that came during the report ends
    // the loop without a delay.
    wake_.wait_for(wakeGuard, timings_.extractionPassDelay, [this] { return !extractionRunning_.load(); });
  }
  Log(kLevelInfo, kStoppedThreadMessage);
}

int AppsPanelInterface::CombinedProgress(int panelProgress, int share) {
  // Widened to 64 bits so that neither the sum nor the product by 100 can overflow. For example,
  // progress 50 with share 25 gives 75 * 100 / 125 = 60, progress 100 gives 100 with the same
  // share, and a share of 0 leaves the progress unchanged.
  const long long denominator = static_cast<long long>(share) + 100;
  // Only a share of -100 gets here; it would otherwise divide by zero.
  if (denominator == 0) return 0;
  const long long combined = (static_cast<long long>(panelProgress) + share) * 100 / denominator;
  // A small denominator can push the result past int: with a share of -99 it is 1, and a large
  // progress is multiplied by 100. Such results are clamped before the cast.
  if (combined > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (combined < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(combined);
}
void AppsPanelInterface::report(const ProductProgressRecord& record) const {
  // An empty sink is allowed; calling an empty std::function would throw.
  if (sink_) sink_(record);
}

void AppsPanelInterface::setPanelResponded(bool responded) {
  {
    // Although the flag is atomic, it is set under the mutex so that a waiter cannot test it, miss
    // the notify and sleep out its limit. Setting false rearms the wait and wakes nobody.
    std::lock_guard<std::mutex> guard(respondedMutex_);
    panelResponded_.store(responded);
  }
  if (responded) responded_.notify_all();
}

bool AppsPanelInterface::waitForPanelResponse(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(respondedMutex_);
  // Returns at once when the panel has already answered; at the limit the result is the flag's
  // value at that moment.
  return responded_.wait_for(guard, limit, [this] { return panelResponded_.load(); });
}

std::string AppsPanelInterface::productContext() const {
  // The copy is made under the lock, so the caller's string is unaffected when another thread sets
  // a new context.
  std::lock_guard<std::mutex> guard(stateMutex_);
  return productContext_;
}

void AppsPanelInterface::setProductContext(const std::string& context) {
  std::lock_guard<std::mutex> guard(stateMutex_);
  productContext_ = context;
}
