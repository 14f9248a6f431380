// AppsPanelInterface: the panel's messages (progress, popups, errors, other products' installs) turned into product
// progress records, the installer codes of the panel's errors, and the "UserAction" answers to the user's actions.
#include <optional>
#include <utility>

#include "app/launch_config.h"
#include "applet_host/applet_host_context.h"
#include "applet_host/apps_panel_interface.h"
#include "applet_host/internal/apps_panel_log.h"
#include "applet_host/sdk/applet_message_manager.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"

namespace {

using apps_panel_log::kLevelDebug;
using apps_panel_log::kLevelInfo;
using apps_panel_log::kLevelTrace;
using apps_panel_log::kLevelWarn;
using apps_panel_log::Log;

constexpr char kUnhandledMessageFormat[] = "Unhandled message %s from Apps Panel!";
constexpr char kUnhandledPropertyFormat[] = "Unhandled Propery ID %s in UpdateUI msg from Apps Panel!";
constexpr char kAsyncContextFormat[] = "Async product context from Apps Panel - %s";
constexpr char kProductContextFormat[] = "Product Context From Apps Panel - %s";
constexpr char kErrorReceivedFormat[] = "Error received From Apps Panel with error code - %s , isGlobalError - %d";
constexpr char kUnknownPopupStyleFormat[] = "Popup style %s from Apps Panel is answered as its primary button.";
constexpr char kAnswerNotBuiltFormat[] = "Could not build the %s answer for Apps Panel; nothing sent.";

// The panel's messages.
constexpr char kShowSpinnerMessage[] = "ShowSpinner";
constexpr char kUpdateHeaderBarMessage[] = "UpdateHeaderBar";
constexpr char kChangeFilterMessage[] = "ChangeFilter";
constexpr char kShowPopupMessage[] = "ShowPopup";
constexpr char kAutoInstallAppsStatusMessage[] = "any.mlmc.app.AutoInstallAppsStatus";
constexpr char kProductDeploymentEventMessage[] = "any.mlmc.app.ProductDeploymentEvent";
constexpr char kUpdateUIMessage[] = "UpdateUI";

// What the panel's payloads hold.
constexpr char kPropertyIDQuery[] = "/xmldata/propertyChange/propertyID";
constexpr char kRefreshAllQuery[] = "/xmldata/propertyChange/data/productsInfo/actionDetails/RefreshAll";
// The object paths end in a slash so that a field name can be appended directly, as in
// ".../objects/object/" + "mode". Product messages use this one; a panel-wide error reads its
// fields under kGlobalObjectPath.
constexpr char kProductObjectPath[] = "/xmldata/propertyChange/data/productsInfo/objects/object/";
constexpr char kGlobalObjectPath[] = "/xmldata/propertyChange/data/object/";
constexpr char kPopupContextQuery[] = "/xmldata/data/popupContext";
constexpr char kPopupStyleQuery[] = "/xmldata/data/style";
constexpr char kPopupBodyTextQuery[] = "/xmldata/data/bodyText";
constexpr char kContextField[] = "context";
constexpr char kCanceledEnabledField[] = "isCanceledEnabled";
constexpr char kModeField[] = "mode";
constexpr char kProgressTextField[] = "progressText";
constexpr char kProgressField[] = "progress";
constexpr char kErrCodeField[] = "errCode";
constexpr char kErrTypeField[] = "errType";
constexpr char kIsRecoverableField[] = "isRecoverable";
constexpr char kErrorLinkField[] = "errorLink";
constexpr char kErrorParameterField[] = "errDescParameters/parameter";

constexpr char kProductListChangedProperty[] = "productsAppListChanged";
constexpr char kGlobalErrorProperty[] = "productsAppErrorGlobal";
constexpr char kInstallationCompleteMode[] = "installationComplete";
constexpr char kProgressMode[] = "progress";
constexpr char kErrorMode[] = "error";
constexpr char kWaitingText[] = "Waiting";
constexpr char kExtractingText[] = "Extracting";
constexpr char kConflictingProcessStyle[] = "ConflictingProcess";
constexpr char kAppNotApplicableStyle[] = "AppNotApplicable";
constexpr char kTrue[] = "true";
constexpr char kFalse[] = "false";

// The answer document and its values.
constexpr char kAnswerDocument[] = "<propertyChange/>";
constexpr char kClickEvent[] = "click";
constexpr char kPopupActionProperty[] = "userActionAppsPopup";
constexpr char kGlobalErrorActionProperty[] = "productsAppErrorGlobalUserAction";
constexpr char kProductActionProperty[] = "userActionProperty";
constexpr char kPopupComponent[] = "4015";
constexpr char kGlobalErrorComponent[] = "4006";
constexpr char kProductComponent[] = "4004";
constexpr char kPrimaryButton[] = "primary";
constexpr char kSecondaryButton[] = "secondary";
constexpr char kRetryAction[] = "retry";
constexpr char kCancelAction[] = "cancel";

constexpr char kParamsDocument[] = "<params/>";
constexpr char kConflictingProcessElement[] = "conflictingProcess";
constexpr char kDriveNameElement[] = "driveName";

// Installer error codes of the panel's errors.
constexpr uint32_t kDefaultErrorCode = 1;
// Stands for a type name or download sub-code that has no entry in the tables. An error with no
// errType node at all keeps kDefaultErrorCode instead.
constexpr uint32_t kUnknownErrorCode = 136;
constexpr uint32_t kDiskFullErrorCode = 120;
constexpr uint32_t kNotEnoughSpaceAtPathErrorCode = 133;

// Numeric error types: the panel's HTTP-like codes.
constexpr int kNumericTypeRemapped = 402;
constexpr int kNumericTypeNotFound = 404;
constexpr uint32_t kRemappedCode = 113;
constexpr uint32_t kNotFoundCode = 301;
constexpr uint32_t kRedirectedCode = 201;

// Names are compared exactly, including case, and the first match wins. Several names may share
// one code, as "GenericFileError" and "writePermissionFailure" both give 121.
struct NamedErrorType {
  const char* name;
  uint32_t code;
};
// The panel's error names and their installer codes; "DECode" is read by its sub-code.
constexpr NamedErrorType kNamedErrorTypes[] = {
    {"ProxyAuthenticationFailure", kProxyAuthenticationErrorCode},
    {"InvalidUrl", 125},
    {"GenericFileError", 121},
    {"writePermissionFailure", 121},
    {"DiskFullError", kDiskFullErrorCode},
    {"InvalidDownloadFile", 117},
    {"ServerUnresponsive", 118},
    {"networkDisconnect", 118},
    {"BadPath", 202},
    {"LongPathError", 177},
    {"GenericHttpFailure", 113},
    {"GenericExtractionError", 127},
    {"betaVersionInstalled", 207},
    {"MAMCorrupt", 201},
    {"MAMHelperFailure", 201},
};
constexpr char kDownloadEngineErrorType[] = "DECode";

// Maps one number carried in errCode to an installer code. Sub-codes 30 and 31 give 133, which in
// turn makes getErrorDescParameters look for the drive name.
struct SubCode {
  int subCode;
  uint32_t code;
};
// The download engine's sub-codes (6 to 37) that have a code of their own; every other one is 136.
constexpr SubCode kDownloadEngineSubCodes[] = {
    {6, 205}, {9, 206}, {11, 108}, {15, 208}, {19, 131}, {23, 206},
    {25, 177}, {26, 126}, {30, 133}, {31, 133}, {36, 108}, {37, 126},
};

// Drops the lookup's result, so a caller cannot tell a failed lookup from an empty value. Use
// Found where that difference matters.
std::string Value(QUILUtils::XMLParser& document, const std::string& query) {
  std::string value;
  document.stringValueForXQuery(query, value);
  return value;
}

// Returns nullopt when the lookup fails; a node that is found but empty gives an optional holding
// an empty string. handleProductError relies on this to keep its defaults for absent fields.
std::optional<std::string> Found(QUILUtils::XMLParser& document, const std::string& query) {
  std::string value;
  if (!document.stringValueForXQuery(query, value)) return std::nullopt;
  return value;
}

// The pointer borrows the optional's own text, so the optional must be a named variable that
// outlives each use of the pointer.
const char* TextOrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// "<params><name>value</name></params>", or "" when it cannot be built.
std::string ParamsDocument(const char* name, const std::string& value) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  std::string xml;
  if (!document.initWithXMLString(kParamsDocument) || !document.getRootNode(root) ||
      !document.addChildToNode(name, value, root) || !document.getXMLString(xml)) {
    return std::string();
  }
  return xml;
}

// The name of the conflicting process in the popup's text: after its first ":", else after its first ".", else
// the whole text.
std::string ConflictingProcessName(const std::string& text) {
  // A colon wins even when a period comes earlier: "Close app.exe: Foo" gives " Foo", with the
  // leading space kept. A separator at the very end gives an empty name.
  size_t separator = text.find(':');
  if (separator == std::string::npos) separator = text.find('.');
  return separator == std::string::npos ? text : text.substr(separator + 1);
}

}  // namespace

// Returns 1 only when the payload does not parse as XML. Unknown message names and property IDs
// are logged and still return 0.
int AppsPanelInterface::processAppsPanelMessage(const std::string& name, const std::string& payload) {
  QUILUtils::XMLParser document;
  if (!document.initWithXMLString(payload)) return 1;
  // These names return before the extraction thread is touched, so a spinner or header update
  // during extraction leaves the progress thread running. The header bar message also counts as a
  // sign that the panel has responded.
  if (name == kShowSpinnerMessage || name == kUpdateHeaderBarMessage || name == kChangeFilterMessage) {
    Log(kLevelTrace, kUnhandledMessageFormat, name.c_str());
    if (name == kUpdateHeaderBarMessage) setPanelResponded(true);
    return 0;
  }
  // Every other message, even one with an unknown name, ends the simulated extraction progress
  // before it is handled. The stop has to come first, because an "Extracting" update handled below
  // starts the thread anew.
  if (extractionThreadExists()) stopExtractionProgressThread();

  if (name == kShowPopupMessage) {
    showPopup(payload);
  } else if (name == kAutoInstallAppsStatusMessage) {
    context_.onAutoInstallAppsStatus(payload);
  } else if (name == kProductDeploymentEventMessage) {
    context_.onProductDeploymentEvent(payload);
  } else if (name == kUpdateUIMessage) {
    const std::string propertyID = Value(document, kPropertyIDQuery);
    if (propertyID == kProductListChangedProperty) {
      // The parsed document serves the queries made there, while the raw payload is passed on to
      // updateExtractionProgress and handleProductError, which parse it for themselves.
      handleProductListChange(document, payload);
    } else if (propertyID == kGlobalErrorProperty) {
      handleProductError(payload, true);
    } else {
      Log(kLevelTrace, kUnhandledPropertyFormat, propertyID.c_str());
    }
  } else {
    Log(kLevelTrace, kUnhandledMessageFormat, name.c_str());
  }
  return 0;
}

void AppsPanelInterface::handleProductListChange(QUILUtils::XMLParser& document, const std::string& payload) {
  // A refresh of the whole list describes no single product, so it leaves the stored context, the
  // responded flag and the progress as they are.
  if (document.nodeExistsXQuery(kRefreshAllQuery)) return;
  const std::string objectPath = kProductObjectPath;
  const std::string context = Value(document, objectPath + kContextField);
  // Takes the part before the first underscore: "ABCD_1.0" gives "ABCD". Without an underscore
  // find returns npos and the whole context is taken; an empty context stays empty and is handled
  // below as this product's message.
  const std::string sapPart = context.substr(0, context.find('_'));
  const std::string sapCode = context_.getLaunchConfig().getSapCode();

  if (!sapPart.empty() && sapPart != sapCode) {
    // Another product's install: the asynchronous installs follow their own; any other is cancelled once.
    if (context_.hasProgressContributor(sapPart)) {
      Log(kLevelInfo, kAsyncContextFormat, context.c_str());
      return;
    }
    const bool cancelable = Value(document, objectPath + kCanceledEnabledField) == kTrue;
    {
      // The check and the mark happen under one lock, so two threads cannot both cancel the same
      // context. The lock ends with this block, before anything is sent or reported. A context
      // that is not cancelable yet is left unmarked, so a later message that allows the cancel
      // still triggers it. The key is the full context, so two versions of one product are
      // cancelled separately.
      std::lock_guard<std::mutex> guard(stateMutex_);
      auto found = cancelledContexts.find(context);
      if (found != cancelledContexts.end() && found->second == "1") return;
      if (!cancelable) return;
      cancelledContexts[context] = "1";
    }
    // Answered as this product's cancel, whatever error or popup of the main product waits for the user.
    sendAnswer(productAnswer(kCancelAction, context));
    ProductProgressRecord record;
    record.type = ProductProgressType::kForeignInstallCancelled;
    record.context = context.c_str();
    report(record);
    return;
  }
  // An empty context does not overwrite the stored one. handleProductAction falls back on
  // productContext_ when its caller passes no context.
  if (!sapPart.empty()) {
    {
      std::lock_guard<std::mutex> guard(stateMutex_);
      productContext_ = context;
    }
    Log(kLevelDebug, kProductContextFormat, context.c_str());
  }

  // Set only after other products' installs have been dealt with, so a message about one of those
  // does not count as the panel's response for this product.
  setPanelResponded(true);
  const std::string mode = Value(document, objectPath + kModeField);
  if (mode == kInstallationCompleteMode) {
    ProductProgressRecord record;
    record.type = ProductProgressType::kProductInstalled;
    record.progress = 100.0f;
    report(record);
  } else if (mode == kProgressMode) {
    updateExtractionProgress(payload);
  } else if (mode == kErrorMode) {
    handleProductError(payload, false);
  }
}

void AppsPanelInterface::updateExtractionProgress(const std::string& payload) {
  QUILUtils::XMLParser document;
  if (!document.initWithXMLString(payload)) return;
  const std::string objectPath = kProductObjectPath;
  const std::string progressText = Value(document, objectPath + kProgressTextField);
  // While the panel waits nothing is reported, so the last displayed progress stands.
  if (progressText == kWaitingText) return;
  if (progressText == kExtractingText) {
    // The share goes back to zero before the thread starts, so what an earlier extraction added is
    // not counted again. No record is reported here.
    extractionShare_.store(0);
    startExtractionProgressThread();
    return;
  }
  // Reached on each update whose text is neither "Waiting" nor "Extracting", so it can run many
  // times during one install.
  context_.preLaunchDesktopService();
  const int panelProgress = StringUtils::NativeStringToInt(Value(document, objectPath + kProgressField));
  const int combined = CombinedProgress(panelProgress, extractionShare_.load());
  // The combined value is stored before it is reported, so code that reads displayedProgress_ in
  // response to the record sees the same number.
  displayedProgress_.store(combined);
  ProductProgressRecord record;
  record.type = ProductProgressType::kPanelProgress;
  record.progress = static_cast<float>(combined);
  report(record);
}

void AppsPanelInterface::showPopup(const std::string& payload) {
  QUILUtils::XMLParser document;
  if (!document.initWithXMLString(payload)) return;
  const std::string context = Value(document, kPopupContextQuery);
  {
    std::lock_guard<std::mutex> guard(stateMutex_);
    // Stored before the style is looked at, because a later user action must echo this context to
    // the panel. A popup without a style therefore still replaces it, though it raises no error
    // and gets no answer.
    popupContext = context;
  }
  const std::optional<std::string> style = Found(document, kPopupStyleQuery);
  if (!style) return;

  // The pending code is stored before the record goes out: the workflow may answer it at once.
  ProductProgressRecord record;
  record.type = ProductProgressType::kError;
  if (*style == kConflictingProcessStyle) {
    // Kept in a named local because record.errorParamXML only points into it; the text must live
    // until report returns.
    const std::string params =
        ParamsDocument(kConflictingProcessElement, ConflictingProcessName(Value(document, kPopupBodyTextQuery)));
    {
      // The lock covers just the store and is released before report. If the workflow answers from
      // within that call, handleProductAction takes the same non-recursive mutex and would
      // deadlock were it still held.
      std::lock_guard<std::mutex> guard(stateMutex_);
      lastErrorCode = kConflictingProcessErrorCode;
    }
    record.errorCode = kConflictingProcessErrorCode;
    record.isErrorResumable = true;  // the user may close the process and go on
    record.errorParamXML = params.c_str();
    report(record);
  } else if (*style == kAppNotApplicableStyle) {
    {
      std::lock_guard<std::mutex> guard(stateMutex_);
      lastErrorCode = kAppNotApplicableErrorCode;
    }
    record.errorCode = kAppNotApplicableErrorCode;
    report(record);
  } else {
    // The installer has no view for other popups, and the panel waits for an answer.
    Log(kLevelInfo, kUnknownPopupStyleFormat, style->c_str());
    // Answered here without the user, so lastErrorCode is left alone and no record is reported.
    // The local context is used rather than popupContext, which would need the lock.
    Answer answer;
    answer.propertyID = kPopupActionProperty;
    answer.componentID = kPopupComponent;
    answer.context = context;
    answer.buttonClicked = kPrimaryButton;
    sendAnswer(answer);
  }
}

// Builds the error record from defaults, code 1 and resumable, which the payload's fields then
// override where present. The record holds plain pointers into the local strings, so errCode,
// params and link must all stay alive until report has returned. The pending code and the global
// flag are stored before the report, since they decide how handleProductAction will answer.
void AppsPanelInterface::handleProductError(const std::string& payload, bool isGlobal) {
  QUILUtils::XMLParser document;
  if (!document.initWithXMLString(payload)) return;
  const std::string prefix = isGlobal ? kGlobalObjectPath : kProductObjectPath;
  ProductProgressRecord record;
  record.type = ProductProgressType::kError;
  record.errorCode = kDefaultErrorCode;
  record.isErrorResumable = true;

  const std::optional<std::string> errCode = Found(document, prefix + kErrCodeField);
  record.subErrorCode = TextOrNull(errCode);
  if (const std::optional<std::string> errType = Found(document, prefix + kErrTypeField)) {
    // errCode affects the result only when the type is "DECode"; otherwise it just travels along
    // as the sub-error text.
    record.errorCode = getInstallerErrorCode(*errType, errCode.value_or(std::string()));
  }
  if (const std::optional<std::string> recoverable = Found(document, prefix + kIsRecoverableField)) {
    // Only the exact text "false" makes the error final. An absent node or another spelling such
    // as "False" leaves it resumable.
    record.isErrorResumable = *recoverable != kFalse;
  }
  // Must follow the mapping of errType, because the record's errorCode decides whether a drive
  // name is looked up. With nothing to add, errorParamXML points to an empty string rather than
  // being null.
  const std::string params = getErrorDescParameters(document, record, isGlobal);
  record.errorParamXML = params.c_str();
  // The link is the product's also for a panel-wide error.
  const std::optional<std::string> link = Found(document, std::string(kProductObjectPath) + kErrorLinkField);
  record.moreInfoLink = TextOrNull(link);

  {
    // Both values are set under one lock because handleProductAction reads and clears them as a
    // pair.
    std::lock_guard<std::mutex> guard(stateMutex_);
    lastErrorCode = record.errorCode;
    isGlobalError = isGlobal;
  }
  Log(kLevelDebug, kErrorReceivedFormat, errCode.value_or(std::string()).c_str(), isGlobal ? 1 : 0);
  report(record);
}

// Numeric types are tried first, then names. "303" gives 201, "402" gives 113, "500" stays 500,
// and "DECode" with errCode "30" gives 133. The name lookup is reached only if the text converts
// to 0 or a negative number, so it relies on plain names converting to 0.
uint32_t AppsPanelInterface::getInstallerErrorCode(const std::string& errType, const std::string& errCode) {
  int type = StringUtils::NativeStringToInt(errType);
  if (type < 0) type = 0;  // a negative number is no code of the panel's: it is read by name
  if (type == kNumericTypeRemapped) return kRemappedCode;
  if (type == kNumericTypeNotFound) return kNotFoundCode;
  // Tested after 402 and 404, which would otherwise pass through or be returned unchanged. Numbers
  // above 402, such as 403, are used directly as installer codes.
  if (type > kNumericTypeRemapped) return static_cast<uint32_t>(type);
  if (type == 303 || type == 304) return kRedirectedCode;
  if (type != 0) return static_cast<uint32_t>(type);

  if (errType == kDownloadEngineErrorType) {
    const int subCode = StringUtils::NativeStringToInt(errCode);
    for (const SubCode& entry : kDownloadEngineSubCodes) {
      if (entry.subCode == subCode) return entry.code;
    }
    return kUnknownErrorCode;
  }
  for (const NamedErrorType& entry : kNamedErrorTypes) {
    if (errType == entry.name) return entry.code;
  }
  return kUnknownErrorCode;
}

std::string AppsPanelInterface::getErrorDescParameters(QUILUtils::XMLParser& document,
                                                       const ProductProgressRecord& record, bool isGlobal) {
  // Only codes 120 and 133 carry a drive name. They may come from a name, a number or a sub-code:
  // "DiskFullError" and a numeric "120" both lead to the lookup below.
  if (record.errorCode != kDiskFullErrorCode && record.errorCode != kNotEnoughSpaceAtPathErrorCode) {
    return std::string();
  }
  const std::string prefix = isGlobal ? kGlobalObjectPath : kProductObjectPath;
  const std::optional<std::string> drive = Found(document, prefix + kErrorParameterField);
  if (!drive) return std::string();
  return ParamsDocument(kDriveNameElement, *drive);
}

// --- The user's actions ---

int AppsPanelInterface::handleProductAction(const ProductActionRequest& request, const std::string& context) {
  if (request.action == nullptr) return 0;
  const std::string action = request.action;
  // Building a std::string from a null pointer is undefined behaviour, so an absent credential
  // becomes an empty string.
  auto text = [](const char* value) { return value != nullptr ? std::string(value) : std::string(); };

  Answer answer;
  std::optional<std::string> fileDialogResponse;
  bool productAction = false;
  std::string storedProductContext;
  {
    // The pending error is taken and cleared here, before anything is sent: an error the panel reports while it
    // takes the answer is the next one, not this one.
    std::unique_lock<std::mutex> guard(stateMutex_);
    switch (lastErrorCode) {
      case kProxyAuthenticationErrorCode:
        if (action == kRetryAction) {
          lastErrorCode = 0;
          isGlobalError = false;
          guard.unlock();
          sendProxyCredentials(text(request.proxyUserName), text(request.proxyPassword));
          return 0;
        }
        // An action that is neither retry nor cancel returns with the code still pending, so a
        // later retry or cancel is still matched to this error. The conflicting-process case keeps
        // the same rule.
        if (action != kCancelAction) return 0;
        break;  // the cancel goes as the bare click
      case kConflictingProcessErrorCode:
        if (action != kRetryAction && action != kCancelAction) return 0;
        answer.propertyID = kPopupActionProperty;
        answer.componentID = kPopupComponent;
        answer.context = popupContext;
        // The popup knows buttons, not actions: retry presses the primary one and cancel the
        // secondary one.
        answer.buttonClicked = action == kRetryAction ? kPrimaryButton : kSecondaryButton;
        break;
      case kAppNotApplicableErrorCode:
        answer.propertyID = kPopupActionProperty;
        answer.componentID = kPopupComponent;
        answer.context = popupContext;
        // Whatever the action, this popup is answered with its secondary button; there is no
        // filter on the action as in the two cases above.
        answer.buttonClicked = kSecondaryButton;
        break;
      // Also taken when no error is pending and the code is 0. A cancel during a normal install
      // then goes out as a product action, because isGlobalError is false.
      default:
        if (request.fileDialogResponse != nullptr) fileDialogResponse = request.fileDialogResponse;
        if (isGlobalError) {
          answer.propertyID = kGlobalErrorActionProperty;
          answer.componentID = kGlobalErrorComponent;
          answer.buttonClicked = kPrimaryButton;
          answer.isRecoverable = kTrue;
          // The action's text is passed to the panel as it stands, without a check against the
          // known actions.
          answer.componentMode = action;
        } else {
          productAction = true;
          storedProductContext = productContext_;
        }
        break;
    }
    lastErrorCode = 0;
    isGlobalError = false;
  }
  // The file dialog's response goes first and synchronously, ahead of the asynchronous answer. It
  // was copied under the lock but is sent outside it, so the panel can report a new error
  // meanwhile without blocking on the mutex.
  if (fileDialogResponse) {
    host_.sendSyncMessageToApplet(kAppsPanelAppletID, kAppsPanelAppletVersion, kShowFileOpenDialogResponseMessage,
                                  *fileDialogResponse);
  }
  // The caller's context wins over the one stored from the panel's messages. If both are empty,
  // productAnswer builds one from the launch configuration.
  if (productAction) answer = productAnswer(action, context.empty() ? storedProductContext : context);
  sendAnswer(answer);
  return 0;
}

AppsPanelInterface::Answer AppsPanelInterface::productAnswer(const std::string& action, const std::string& context) {
  Answer answer;
  answer.propertyID = kProductActionProperty;
  answer.componentID = kProductComponent;
  if (!context.empty()) {
    answer.context = context;
  } else {
    LaunchConfig& config = context_.getLaunchConfig();
    // Has the same shape as the panel's contexts: code "ABCD" and version "1.0" give "ABCD_1.0".
    answer.context = config.getSapCode() + "_" + config.getVersion();
  }
  answer.componentMode = action;
  return answer;
}

// Writes the event, then the fields that are set, under data/applet/CommandLineArguments, and puts
// propertyID beside data at the root. An Answer with nothing set therefore still yields a click
// event, which is how a proxy cancel is sent.
void AppsPanelInterface::sendAnswer(const Answer& answer) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  void* data = nullptr;
  void* applet = nullptr;
  void* arguments = nullptr;
  bool built = document.initWithXMLString(kAnswerDocument) && document.getRootNode(root) &&
               document.addChildToNode("data", "", root, data) && document.addChildToNode("applet", "", data, applet) &&
               document.addChildToNode("CommandLineArguments", "", applet, arguments) &&
               document.addChildToNode("event", kClickEvent, arguments);
  // The table holds pointers to the answer's optionals, so nothing is copied, and its order is the
  // order of the elements in the document.
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"componentID", &answer.componentID},     {"context", &answer.context},
      {"buttonClicked", &answer.buttonClicked}, {"isRecoverable", &answer.isRecoverable},
      {"componentMode", &answer.componentMode},
  };
  for (const auto& [name, value] : fields) {
    // A field that is set but empty is still written as an element; only an unset one is skipped.
    // After the first failure built stays false and no further nodes are added.
    if (built && value->has_value()) built = document.addChildToNode(name, **value, arguments);
  }
  if (built && answer.propertyID) built = document.addChildToNode("propertyID", *answer.propertyID, root);
  std::string xml;
  if (!built || !document.getXMLString(xml)) {
    Log(kLevelWarn, kAnswerNotBuiltFormat, kUserActionMessage);
    return;
  }
  host_.sendAsyncMessageToApplet(kAppsPanelAppletID, kAppsPanelAppletVersion, kUserActionMessage, xml);
}
