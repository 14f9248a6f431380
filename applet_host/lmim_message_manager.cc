// LMIMMessageManager: construction and the end, the core library's lifecycle, the applet-host workflow, the
// workflow's cancel and the progress. The host's answers are in lmim_host_messages.cc, the products and features
// data in lmim_products_data.cc.
#include "applet_host/lmim_message_manager.h"

#include <cstring>
#include <exception>
#include <utility>

#include "app/launch_config.h"
#include "applet_host/applet_host_context.h"
#include "applet_host/internal/lmim_log.h"
#include "foundation/command_line_parser.h"
#include "foundation/file_utils.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"

namespace {

using applet_host_internal::CallGate;
using applet_host_internal::GatePass;
using lmim_log::kLevelError;
using lmim_log::kLevelInfo;
using lmim_log::kLevelTrace;
using lmim_log::kLevelWarn;
using lmim_log::Log;

constexpr char kStartingMessage[] = "Starting LMIM workflow.";
constexpr char kInitializingCoreMessage[] = "Initializing Core library.";
constexpr char kCoreFailedMessage[] = "Some error occured in initializing Core library.";
constexpr char kGettingProductDataMessage[] = "Getting product data.";
constexpr char kProductMissingFormat[] = "Product %s is not in the products data.";
constexpr char kCancelledMessage[] = "The product installation was cancelled; the LMIM workflow stops here.";
constexpr char kPanelNotLoadedMessage[] = "The apps panel could not be loaded; the product cannot be installed.";
constexpr char kInitXmlFailedMessage[] = "Could not build the initialization XML of the Core library.";
constexpr char kMessageFailedFormat[] = "Message %s could not be answered: %s";

// The core's own messages.
constexpr char kGetApplicationVersionMessage[] = "GetCurrentApplicationVersion";
constexpr char kSetMLMVersionMessage[] = "SetMLMVersion";
constexpr char kSetPersonGuidMessage[] = "SetPersonGuid";
constexpr char kUserContextDataMessage[] = "UserContextData";
constexpr char kAppletIDArgument[] = "appletID";
constexpr char kHelperBridgeNameArgument[] = "helperBridgeName";
constexpr char kMlmVersionElement[] = "mlmVersion";

// The desktop service's deployment refresh.
constexpr char kDesktopServiceTarget[] = "MDCS";
constexpr char kRefreshDeploymentMessage[] = "mlmc.localapps.panel.refresh.deployment";

constexpr char kCancelAction[] = "cancel";

// The initialisation XML.
constexpr char kApplicationDocument[] = "<Application/>";
constexpr char kCoreExtensionsDocument[] = "<coreExtensions/>";
constexpr char kCoreExtensionDocument[] = "<coreExtension/>";
constexpr char kCoreExtensionVersion[] = "1.0";
constexpr char kDesktopServiceExtension[] = "CmdCntr";
constexpr const char* kCoreExtensions[] = {"LocManager", "Analytics", "Z3Prefs", "ElevationManager"};

// The host the core's calls reach, and the calls in flight towards it.
std::atomic<LMIMMessageManager*> g_host{nullptr};
// One gate serves every host object in the process. It is built open on first use and is only
// drained, not closed, so that a host constructed later can still be reached through it.
CallGate& HostGate() {
  static CallGate gate(true);
  return gate;
}

// The braces are stripped from the GUID text. When no GUID can be made the ID is empty, and the
// constructor then registers the host under that empty key.
std::string InstanceID() {
  std::string guid;
  if (!StringUtils::GUIDString(guid)) return std::string();
  StringUtils::Replace(guid, "{", "");
  StringUtils::Replace(guid, "}", "");
  return guid;
}

// A folder that cannot be found becomes an empty text, so buildInitializationXml writes an empty
// path element for it and does not fail.
std::string Folder(QUILUtils::FileUtils::PathType kind) {
  std::string path;
  return QUILUtils::FileUtils::GetDirectoryPath(kind, path) ? path : std::string();
}

// "<mlmVersion>version</mlmVersion>", the version as element text.
std::string MlmVersionPayload(const std::string& version) {
  // The element is put together by hand rather than by the XML parser class, hence the explicit
  // escaping: a version "a<b" must not open a new element.
  return std::string("<") + kMlmVersionElement + ">" + StringUtils::XmlEscaped(version) + "</" + kMlmVersionElement +
         ">";
}

}  // namespace

LMIMMessageManager::LMIMMessageManager(AppletHostContext& context, AppletHostTimings timings,
                                       AppsPanelTimings panelTimings)
    : context_(context), timings_(timings) {
  appletID = kHostAppletID;
  appletVersion = kHostAppletVersion;
  appletInstanceID = InstanceID();
  appsPanel_ = std::make_unique<AppsPanelInterface>(
      *this, context_, [this](const ProductProgressRecord& record) { return productProgressCallback(record); },
      panelTimings);
  // The instance ID is the registry key, so it has to be set before this line; the destructor
  // looks the entry up by the same ID.
  mInstances[appletInstanceID] = this;
  // Publishing the pointer comes last because hostCallback may use the object from another thread
  // at once, and processMessage dereferences appsPanel_.
  g_host.store(this);
}

LMIMMessageManager::~LMIMMessageManager() {
  // A core left loaded (a failed "initialize", a workflow that ended early) is finalised while it can still call
  // in; its threads stop there.
  if (core_.isLoaded()) {
    // The panel goes before the core is finalised, the same order as in finalizeCore.
    appsPanel_->unloadAppsPanel();
    core_.finalize();
  }
  // From here on no call of the core reaches this object.
  LMIMMessageManager* self = this;
  // The pointer is cleared only if it still names this object, so a host constructed since then
  // stays registered.
  g_host.compare_exchange_strong(self, nullptr);
  // Draining must follow the clearing. A callback entering now reads null, and one that read the
  // pointer earlier is waited for, so none is left using the members torn down below.
  HostGate().drain();
  auto entry = mInstances.find(appletInstanceID);
  if (entry != mInstances.end() && entry->second == this) mInstances.erase(entry);
  appsPanel_.reset();
  // Waits for a sendMessage still inside the core, and refuses later ones, before the library's
  // code goes.
  coreGate_.close();
  core_.unload();
}

// Entry point for the core, on whatever thread it calls from. The pass is held while the host is
// looked up and used, which is what lets the destructor wait for it. The scope ends before
// GetOutput, because handing the reply over no longer needs the host. Without a host the output
// stays as constructed.
const char* LMIMMessageManager::hostCallback(const VaskSDK::MessageStruct* message,
                                             VaskSDK::ReplyFreeFunction* freeSlot) {
  VaskSDK::AppletMessageOutput output;
  {
    GatePass pass(HostGate());
    LMIMMessageManager* host = pass.passed() ? g_host.load() : nullptr;
    if (host != nullptr) {
      try {
        // Standard exceptions are stopped here so that they do not travel into the core library
        // that made the call.
        host->processMessage(message, output);
      } catch (const std::exception& error) {
        Log(kLevelWarn, kMessageFailedFormat, message != nullptr && message->messageName ? message->messageName : "",
            error.what());
        // Drops whatever the handler had written before it threw, so no half-made reply goes out.
        output = VaskSDK::AppletMessageOutput();
      }
    }
  }
  return output.GetOutput(freeSlot);
}

// The pass only counts callers and holds no lock during the call. The core may therefore call back
// into the host on the same thread, and the host may send again from there, without a deadlock.
// The source fields are filled even when the gate then refuses the message.
std::string LMIMMessageManager::sendMessage(VaskSDK::MessageObject& message) {
  fillSourceFields(message);
  GatePass pass(coreGate_);
  if (!pass.passed()) return std::string();
  return core_.processMessage(message.convertToMessageStruct());
}

std::string LMIMMessageManager::buildInitializationXml(const std::string& corePath) {
  using QUILUtils::FileUtils;
  QUILUtils::XMLParser document;
  void* root = nullptr;
  void* vozPaths = nullptr;
  void* roles = nullptr;
  void* role = nullptr;
  // The chain stops at its first failure, and "built" carries that result through the rest of the
  // method. Order matters within it: root and vozPaths are filled by earlier links and used as
  // parents by later ones.
  bool built = document.initWithXMLString(kApplicationDocument) && document.getRootNode(root) &&
               document.addAttributeToNode(root, "ApplicationID", "BRIX") &&
               document.addAttributeToNode(root, "AllowMultipleInstances", "0") &&
               document.addAttributeToNode(root, "IsServiceInstance", "0") &&
               document.addChildToNode("CorePath", corePath, root) &&
               document.addChildToNode("VozPaths", "", root, vozPaths) &&
               document.addChildToNode("VozPath", Folder(FileUtils::PATH_MAM_UTILITY), vozPaths) &&
               document.addChildToNode("VozPath", Folder(FileUtils::PATH_DESKTOP_COMMON), vozPaths) &&
               document.addChildToNode("VozPath", Folder(FileUtils::PATH_LUMERA_UTILITY), vozPaths) &&
               document.addChildToNode("PrimaryVozPath", Folder(FileUtils::PATH_DESKTOP_COMMON), vozPaths);

  QUILUtils::XMLParser extensions;
  void* extensionsRoot = nullptr;
  built = built && extensions.initWithXMLString(kCoreExtensionsDocument) && extensions.getRootNode(extensionsRoot);
  if (built && context_.getDesktopServicePreLaunchFlag()) {
    built = addCoreExtensionNode(extensions, kDesktopServiceExtension, kCoreExtensionVersion, extensionsRoot);
  }
  for (const char* name : kCoreExtensions) {
    built = built && addCoreExtensionNode(extensions, name, kCoreExtensionVersion, extensionsRoot);
  }
  built = built && document.addChildToNode(extensionsRoot, root) &&
          document.addChildToNode("AppletRoles", "", root, roles) &&
          document.addChildToNode("AppletRole", "", roles, role) &&
          document.addChildToNode("Role", "Container", role) && document.addChildToNode("AppletID", "ProcessExe", role);
  std::string xml;
  if (!built || !document.getXMLString(xml)) {
    Log(kLevelError, kInitXmlFailedMessage);
    return std::string();
  }
  return xml;
}

bool addCoreExtensionNode(QUILUtils::XMLParser& document, const std::string& name, const std::string& version,
                          void* parent) {
  QUILUtils::XMLParser extension;
  void* node = nullptr;
  // The node belongs to the local document, so it is attached to the target while that document
  // still exists.
  return extension.initWithXMLString(kCoreExtensionDocument) && extension.getRootNode(node) &&
         extension.addChildToNode("name", name, node) && extension.addChildToNode("version", version, node) &&
         document.addChildToNode(node, parent);
}

// The gate is opened between loading and initialising, so that messages the host sends while the
// core initialises, for instance from within a callback, are let through. If initialising fails,
// the core stays loaded and the gate open; finalizeCore or the destructor winds both up.
bool LMIMMessageManager::initializeCore() {
  if (!core_.load()) return false;
  coreGate_.open();
  const std::string xml = buildInitializationXml(core_.path());
  // A member rather than a local, so the structure handed to the core stays valid after this
  // method returns.
  init_ = VaskSDK::InitializationStructure{0, &LMIMMessageManager::hostCallback, QUILUtils::ApplicationLogHook(),
                                           nullptr, nullptr};
  return core_.initialize(xml, &init_);
}

// The panel is unloaded first, while the core is still there. The gate stays open during finalize,
// so the host can still send then, and is closed before unload, so that no call is left running in
// library code. Without a loaded core only the panel step runs.
int LMIMMessageManager::finalizeCore() {
  appsPanel_->unloadAppsPanel();
  if (core_.isLoaded()) {
    core_.finalize();
    coreGate_.close();
    core_.unload();
  }
  return 0;
}

// Runs the host's steps in order: core, catalogue, introduction to the core, panel, wait for the
// panel. It returns 1 only when the core fails to initialise. A missing product or a panel that
// does not load is passed on through reportError with a return of 0, and a cancelled run also
// returns 0, without an error.
int LMIMMessageManager::startLMIMWorkflow() {
  Log(kLevelTrace, kStartingMessage);
  hostState_.store(kRunning);
  reportProgress(1);

  Log(kLevelTrace, kInitializingCoreMessage);
  if (!initializeCore()) {
    Log(kLevelError, kCoreFailedMessage);
    return 1;
  }
  reportProgress(2);
  reportProgress(3);

  Log(kLevelTrace, kGettingProductDataMessage);
  fetchProductsData();
  if (!isProductInProductsData()) {
    Log(kLevelError, kProductMissingFormat, context_.getLaunchConfig().getSapCode().c_str());
    reportError(kProductNotInCatalogueErrorCode, 3);
    return 0;
  }
  // handleCancel only changes the state while these steps run; nothing interrupts them. The state
  // is therefore polled here, again before the panel is loaded, and a last time by the exchange
  // further down.
  if (cancelled()) {
    Log(kLevelInfo, kCancelledMessage);
    return 0;
  }

  reportProgress(4);
  QUILUtils::CommandLineParser arguments;
  arguments.setValueForArgument(kAppletIDArgument, kAppsPanelAppletID);
  arguments.setValueForArgument(kHelperBridgeNameArgument, context_.getHelperBridgeName());
  std::string argumentsXml;
  arguments.getArgumentsXML(argumentsXml);
  sendSyncMessageToCore(kProcessCommandLineMessage, argumentsXml);
  // The version the core answers with is sent straight back to it: an answer of "5.1" goes out as
  // "<mlmVersion>5.1</mlmVersion>". An empty answer is not treated as a failure and gives an empty
  // element.
  const std::string applicationVersion = sendSyncMessageToCore(kGetApplicationVersionMessage, "");
  sendSyncMessageToCore(kSetMLMVersionMessage, MlmVersionPayload(applicationVersion));
  sendSyncMessageToCore(kSetPersonGuidMessage, "");
  sendAnalyticsGlobalParams();
  if (cancelled()) {
    Log(kLevelInfo, kCancelledMessage);
    return 0;
  }

  if (appsPanel_->loadAppsPanel() != 0) {
    // Nothing would ever answer the workflow: the start of the host failed.
    Log(kLevelError, kPanelNotLoadedMessage);
    reportError(kAppletHostStartErrorCode, 4);
    return 0;
  }
  appsPanel_->startProductInstall();
  sendSyncMessageToApplet(kAppsPanelAppletID, kAppsPanelAppletVersion, kUserContextDataMessage, featuresDataCopy());

  // A cancel that came while the panel was loading keeps the host cancelled; the panel goes at finalizeCore.
  int running = kRunning;
  // Moving on only from kRunning keeps a cancel from being overwritten. Once this succeeds,
  // handleCancel passes requests to the panel instead of recording them here.
  if (!hostState_.compare_exchange_strong(running, kAppsPanelRunning)) {
    Log(kLevelInfo, kCancelledMessage);
    return 0;
  }
  // Each turn shows its step number as the percentage, then waits for one delay. With a first step
  // of 5 and a last of 7, a silent panel gives 5, 6 and 7 and three waits. Running out of steps is
  // no error: the method returns 0 all the same.
  for (int step = timings_.firstPanelWaitStep; step <= timings_.lastPanelWaitStep; ++step) {
    if (appsPanel_->panelResponded()) break;
    reportProgress(static_cast<float>(step));
    if (appsPanel_->waitForPanelResponse(timings_.panelWaitStepDelay)) break;
  }
  return 0;
}

// Until the panel runs, a cancel is recorded in the state and any other action, or a null one, is
// ignored; both return 1. After that every request goes to the panel, whose result is returned.
int LMIMMessageManager::handleCancel(const ProductActionRequest& request) {
  const bool isCancel = request.action != nullptr && std::strcmp(request.action, kCancelAction) == 0;
  int state = hostState_.load();
  while (state != kAppsPanelRunning) {
    if (!isCancel) return 1;
    // A failed exchange reloads "state". If the workflow reached kAppsPanelRunning in the
    // meantime, the loop ends and the cancel goes to the panel, so it is not lost between the two.
    if (hostState_.compare_exchange_weak(state, kCancelled)) return 1;
  }
  return appsPanel_->handleProductAction(request, std::string());
}

// Sends the percentage unscaled, unlike productProgressCallback: the host's own steps are already
// given on the overall scale.
void LMIMMessageManager::reportProgress(float percent) {
  ProductProgressRecord record;
  record.progress = percent;
  context_.updateProductProgressCallbackProc(record);
}

// The progress given is the step at which the host stopped: 3 for a missing product, 4 for a panel
// that did not load.
void LMIMMessageManager::reportError(uint32_t errorCode, float progress) {
  ProductProgressRecord record;
  record.type = ProductProgressType::kError;
  record.errorCode = errorCode;
  record.progress = progress;
  context_.updateProductProgressCallbackProc(record);
}

int LMIMMessageManager::productProgressCallback(const ProductProgressRecord& record) {
  ProductProgressRecord scaled = record;
  // With a base of 10, a panel value of 0 becomes 10, 50 becomes 10 + 90 * 50 / 100 = 55, and 100
  // stays 100. The other fields of the record pass through unchanged.
  scaled.progress = progressBase + (100.0f - progressBase) * record.progress / 100.0f;
  context_.updateProductProgressCallbackProc(scaled);
  return 0;
}

// The message is marked asynchronous and the result of sendMessage is dropped, so the caller does
// not learn whether it went out; with the core gate closed nothing is sent.
void LMIMMessageManager::sendRefreshDeploymentCommand() {
  VaskSDK::MessageObject message;
  message.targetType = VaskSDK::kTargetTypeCommandTarget;
  message.targetAppletID = kDesktopServiceTarget;
  message.isAsync = true;
  message.messageName = kRefreshDeploymentMessage;
  sendMessage(message);
}

void LMIMMessageManager::setAppsPanelProductKey(const std::string& key) { appsPanel_->setProductContext(key); }

void LMIMMessageManager::setAppsPanelHeaderBarFlag(bool set) { appsPanel_->setPanelResponded(set); }
