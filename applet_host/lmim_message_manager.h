// LMIMMessageManager: the installer's applet host. It loads and initialises the applet platform's core library
// (AppletCoreLibrary), fetches the product catalogue and the feature flags, introduces itself to the core, loads the
// apps-panel applet through its AppsPanelInterface and relays the panel's product progress to the workflow; it
// answers what the core and the applets ask the host ("GetUserProfileXml", "getDataforService", "getTAVOClientID",
// "GetActionsForId") and hands the panel's other messages to the panel host; at the end it finalises and unloads the
// core. The workflow drives it through ProductInstallHost (and AppletHost).
//
// The core reaches the host through hostCallback, which finds it through a process-wide pointer that the
// constructor sets and the destructor clears ("" without a host). The host's identity is "LMIM" "1.0" with a fresh
// instance ID, entered into the SDK's registry by the constructor so that the SDK's requests to the core go out
// through this host.
//
// The catalogue and the features come from the maker's catalogue service through the download engine (PELKHelper);
// the catalogue falls back to the static copy on the content-delivery network and is kept in the user's tamper-
// evident disk cache ("products_zeph" in "com.morva.mlmc.apps" below the user's QUIL folder), except in stage.
// Replies and payloads are never logged: the profile XML carries the user's tokens, the panel's messages proxy
// credentials.
//
// Thread rules: startLMIMWorkflow runs on the workflow's install thread, fetchProductsData also on the catalogue
// worker thread, fetchFeaturesData, handleCancel and finalizeCore on the workflow thread, processMessage on the
// core's threads, all at once. The catalogue, the features and the actions lists are guarded by one mutex (never
// held across a request or a call out; readers work on copies); cache writes are serialised by their own; the host
// state is atomic, the progress base constant. Calls into the core pass a gate that finalizeCore closes, waiting
// for them, before the library is unloaded. Ownership: owned by the application context; the context outlives it.
// The destructor finalises a core that is still loaded, then stops the core's calls reaching this object before the
// library and the panel host go.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "applet_host/applet_core_library.h"
#include "applet_host/applet_host_timings.h"
#include "applet_host/apps_panel_interface.h"
#include "applet_host/apps_panel_timings.h"
#include "applet_host/internal/call_gate.h"
#include "applet_host/sdk/applet_message_manager.h"
#include "foundation/installer_version.h"
#include "workflow/applet_host.h"

class AppletHostContext;

namespace QUILUtils {
class XMLParser;
}  // namespace QUILUtils

// The host's identity and what it sends and answers.
inline constexpr char kHostAppletID[] = "LMIM";
inline constexpr char kHostAppletVersion[] = "1.0";
// The installer's identity-service client id, answered to "getTAVOClientID".
inline constexpr char kInstallerIdentityClientID[] = "FkkurbgsbBpqtNoikzzwab_l7_6";
// The installer's version as the services and the analytics core extension are told it.
inline constexpr char kInstallerVersion[] = QUIL_INSTALLER_VERSION;
// The error the workflow gets when the catalogue does not hold the product.
inline constexpr uint32_t kProductNotInCatalogueErrorCode = install_errors::kProductNotInCatalogue;
// The error the workflow gets when the core cannot load the apps panel (the host's start failed).
inline constexpr uint32_t kAppletHostStartErrorCode = install_errors::kGenericError;

class LMIMMessageManager : public VaskSDK::AppletMessageManager, public AppletHost {
 public:
  // 0 idle, 1 running startLMIMWorkflow, 2 apps panel running, 3 cancelled.
  enum HostState : int { kIdle = 0, kRunning = 1, kAppsPanelRunning = 2, kCancelled = 3 };

  explicit LMIMMessageManager(AppletHostContext& context, AppletHostTimings timings = AppletHostTimings(),
                              AppsPanelTimings panelTimings = AppsPanelTimings());
  ~LMIMMessageManager() override;

  // ProductInstallHost.
  int startLMIMWorkflow() override;
  int handleCancel(const ProductActionRequest& request) override;
  void fetchFeaturesData() override;
  void fetchProductsData() override;
  int finalizeCore() override;
  void sendRefreshDeploymentCommand() override;
  void reportProgress(float percent) override;
  // AppletHost: the apps panel's product key and header-bar flag.
  void setAppsPanelProductKey(const std::string& key) override;
  void setAppsPanelHeaderBarFlag(bool set) override;

  // Loads the core (AppletCoreLibrary's two places) and calls its "initialize" with the initialisation XML and
  // hostCallback; true only when it answered 1.
  bool initializeCore();
  // The initialisation XML for a core at this path: <Application> with CorePath, VozPaths, the core extensions
  // ("CmdCntr" first when the desktop service's pre-launch flag is set) and AppletRoles.
  std::string buildInitializationXml(const std::string& corePath);

  // The function handed to the core: the registered host answers the message; "" without one.
  static const char* hostCallback(const VaskSDK::MessageStruct* message, VaskSDK::ReplyFreeFunction* freeSlot);
  // The host's answers (the reply in output.text); true when the message was one the host takes.
  bool processMessage(const VaskSDK::MessageStruct* message, VaskSDK::AppletMessageOutput& output) override;
  // Fills the empty source fields and sends through the core's "processMessage"; "" when no core is loaded.
  std::string sendMessage(VaskSDK::MessageObject& message) override;
  // The apps panel's progress p, shown as base + (100 - base) * p / 100, to the workflow. Always 0.
  int productProgressCallback(const ProductProgressRecord& record);

  // Products and features data.
  // True when the catalogue holds the launch configuration's product, or is not XML.
  bool isProductInProductsData();
  // Evaluates the features: the apps-actions lists, the pre-launch flag, the highest compatible self-update
  // version (sent to the other process). False only when the features are not XML (nothing changed).
  bool checkFeatureList();
  // Writes the catalogue to the disk cache, unless the environment is stage.
  void cacheProductsData();
  // The global analytics parameters, one document for each back end, to the analytics core extension.
  void sendAnalyticsGlobalParams();

  HostState hostState() const { return static_cast<HostState>(hostState_.load()); }
  bool coreLoaded() const { return core_.isLoaded(); }
  AppsPanelInterface& appsPanel() { return *appsPanel_; }

 private:
  struct Data {
    std::string productsDataXml;
    std::string featuresDataXml;
    std::map<std::string, std::map<std::string, std::string>> actionsById;
  };

  std::string productsDataCopy() const;
  std::string featuresDataCopy() const;
  bool cancelled() const { return hostState_.load() == kCancelled; }
  void reportError(uint32_t errorCode, float progress);
  void evaluateSelfUpdate(const std::string& id, const std::string& state, const std::string& data,
                          const std::string& osVersion, std::string& highest, std::string& highestId);
  std::string userProfileXml();
  std::string actionsForId(const std::string& payload) const;
  std::string dataForService(const std::string& payload) const;

  AppletHostContext& context_;
  const AppletHostTimings timings_;
  std::atomic<int> hostState_{kIdle};
  // The share of the product progress that the host's own steps take: the panel's 0-100 is scaled into the rest.
  const float progressBase = 10.0f;

  AppletCoreLibrary core_;
  applet_host_internal::CallGate coreGate_{false};  // open while the core is loaded
  VaskSDK::InitializationStructure init_{};

  mutable std::mutex dataMutex_;  // guards data_
  Data data_;
  std::mutex cacheMutex_;  // serialises writes of the catalogue cache

  std::unique_ptr<AppsPanelInterface> appsPanel_;
};

// Adds <coreExtension><name>..</name><version>..</version></coreExtension>, built as a document of its own, under
// parent in document; false when it cannot be built.
bool addCoreExtensionNode(QUILUtils::XMLParser& document, const std::string& name, const std::string& version,
                          void* parent);
