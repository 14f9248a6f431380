/*
 * Reports the installer's download, installation and service steps as tracking events. The senders
 * gather their own parameters and end in sendEvent, which creates the event in the current back
 * end, adds the common and code-specific parameters and sends it under the descriptor made by the
 * constructor. downloadStarted and installStarted tie the senders together: retry, end and error
 * events are skipped, with true as the result, until the matching start event was requested.
 * Separate flags limit the proxy and carousel events to one sending. The constructor starts the
 * back end, and the destructor deals with the queue before shutting it down.
 */
#include "analytics/qelt_wrapper.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>

#include "analytics/analytics_utils.h"
#include "analytics/installer_analytics_context.h"
#include "analytics/internal/wrapper_instance.h"
#include "analytics/qelt_back_end.h"
#include "foundation/installer_version.h"
#include "foundation/log_route.h"
#include "foundation/os_utils.h"
#include "foundation/xml_parser.h"

namespace {

using AnalyticsFramework::CurrentQeltBackEnd;

constexpr char kLogTag[] = "QELTWrapper";
constexpr char kVersion[] = QUIL_INSTALLER_VERSION;
constexpr char kClientName[] = "mlmc_client";
constexpr char kClientPrefix[] = "mlmc";
constexpr char kSubCode[] = "NULL_SUB_CODE";
constexpr unsigned int kDiscardSeconds = 20;

constexpr char kDownloadStart[] = "MLMC_BOOTSTRAP_DL_START";
constexpr char kDownloadRetry[] = "MLMC_BOOTSTRAP_DL_RETRY";
constexpr char kDownloadEnd[] = "MLMC_BOOTSTRAP_DL_END";
constexpr char kDownloadFatal[] = "MLMC_BOOTSTRAP_DL_FATAL_ERROR";
constexpr char kInstallStart[] = "MLMC_BOOTSTRAP_INSTALL_START";
constexpr char kInstallEnd[] = "MLMC_BOOTSTRAP_INSTALL_END";
constexpr char kInstallFatal[] = "MLMC_BOOTSTRAP_INSTALL_FATAL_ERROR";
constexpr char kServiceCode[] = "MLMC_SERVICE";
constexpr char kConsentAccepted[] = "DATA_COLLECTION_CONSENT_ACCEPTED ";  // the trailing blank is the code's
constexpr char kConsentAlreadyAccepted[] = "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED";

constexpr char kEventTypeKey[] = "eventType";
constexpr char kErrorCodeKey[] = "Error_Code";
constexpr char kProxyModeEvent[] = "brix-proxy-mode";
constexpr char kCarouselStartEvent[] = "brix-carousel-load-start";
constexpr char kCarouselEndEvent[] = "brix-carousel-load-end";
constexpr char kPiiAlreadyAcceptedEvent[] = "brix-pii-already-accepted";
constexpr char kPiiContinueEvent[] = "brix-pii-notice-continue";
constexpr char kQuitEvent[] = "brix-quit-clicked";
constexpr int32_t kMainScreen = 13;

constexpr char kInstallResultQuery[] = "//install_result/qelt_params/param";

AnalyticsFramework::internal::WrapperInstance<QELTWrapper> g_instance;
std::atomic<bool> g_proxyModeSent{false};  // process-wide: survives releaseInstance

// Entry 0 has to stay: sendDownloadErrorEvent reads it with at(), which throws when the key is
// missing.
std::map<int32_t, std::string> StatusNames() {
  return {
      {0, "HARN_STATUS_SUCCESS"},
      {1, "HARN_STATUS_ERROR"},
      {2, "HARN_STATUS_INVALID_LIBRARY_REF"},
      {3, "HARN_STATUS_INVALID_ARGUMENTS"},
      {5, "HARN_STATUS_PACKAGE_NOT_INSTALLED"},
      {21, "HARN_STATUS_INCOMPATIBLE_OS"},
      {22, "HARN_STATUS_CASE_SENSITIVE_VOLUME"},
      {23, "HARN_STATUS_INSUFFICIENT_FREE_DISK_SPACE"},
      {24, "HARN_STATUS_NO_ADMIN_PRIVILEGE"},
      {25, "HARN_STATUS_INVALID_ARCHITECTURE"},
      {41, "HARN_STATUS_FILE_NOT_FOUND"},
      {42, "HARN_STATUS_FILE_CORRUPTED"},
      {43, "HARN_STATUS_FILE_COPY_ERROR"},
      {44, "HARN_STATUS_FILE_CREATE_ERROR"},
      {45, "HARN_STATUS_FILE_DELETE_ERROR"},
      {46, "HARN_STATUS_FILE_EXTRACTION_ERROR"},
      {47, "HARN_STATUS_FILE_SET_PERMISSIONS_ERROR"},
      {48, "HARN_STATUS_FILE_CORRUPTED_APPLICATION_XML"},
      {49, "HARN_STATUS_FILE_CORRUPTED_HARNX"},
      {50, "HARN_STATUS_FAILED_TO_BACKUP"},
      {62, "HARN_STATUS_DATABASE_INIT_ERROR"},
      {63, "HARN_STATUS_DATABASE_CLOSE_ERROR"},
      {64, "HARN_STATUS_DATABASE_DELETE_ERROR"},
      {65, "HARN_STATUS_INVALID_RELATIONSHIP_TYPE"},
      {66, "HARN_STATUS_INVALID_APPLET_TYPE"},
      {71, "HARN_STATUS_BRIX_RUNNING_FROM_NETWORK_PATH"},
      {72, "HARN_STATUS_HARN_VALIDATION_FAILURE"},
      {73, "HARN_STATUS_LM_HELPER_VALIDATION_FAILURE"},
      {81, "HARN_STATUS_MORVA_INSTALLER_RUNNING"},
      {82, "HARN_STATUS_MAM_RUNNING"},
      {83, "HARN_STATUS_MAM_CLOSE_ERROR"},
      {84, "HARN_STATUS_NOTIFIER_RUNNING"},
      {85, "HARN_STATUS_NOTIFIER_CLOSE_ERROR"},
      {86, "HARN_STATUS_MLM_RUNNING"},
      {87, "HARN_STATUS_MSI_INSTALLER_RUNNING"},
      {88, "HARN_STATUS_MAMDETECTPLUGIN_LOADED"},
      {89, "HARN_STATUS_MLM_FAILED_TO_QUIT"},
      {101, "HARN_STATUS_UNINSTALL_FAILED"},
      {102, "HARN_STATUS_UNINSTALL_PARTIAL_SUCCESS"},
      {201, "HARN_STATUS_DOWNLOAD_ERROR"},
      {202, "HARN_STATUS_DOWNLOAD_EXTRACTION_ERROR"},
      {203, "HARN_STATUS_DOWNLOAD_SIGN_CHECK_ERROR"},
      {204, "HARN_STATUS_DOWNLOAD_FILE_HANDLING_ERROR"},
      {205, "HARN_STATUS_DOWNLOAD_DOWNLOAD_INVALID_FILE_ERROR"},
      {206, "HARN_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE"},
      {207, "HARN_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE"},
      {208, "HARN_STATUS_DOWNLOAD_OUTPUT_DISK_FULL"},
      {209, "HARN_STATUS_DOWNLOAD_WRITE_PERMISSION"},
      {210, "HARN_STATUS_DOWNLOAD_HTTP_BYTE_RANGE_NOT_SUPPORTED"},
      {211, "HARN_STATUS_DOWNLOAD_INVALID_CONFIGURATION"},
      {212, "HARN_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED"},
      {213, "HARN_STATUS_DOWNLOAD_HTTP_INVALID_URL"},
      {214, "HARN_STATUS_DOWNLOAD_DATA_VALIDATION_ERROR"},
      {215, "HARN_STATUS_DOWNLOAD_CANCELED"},
  };
}

// Gives the number of the enum value as text, or an empty text when the system does not tell.
std::string CurrentOSBitness() {
  QUILUtils::OSUtils::OSBitness bitness;
  if (!QUILUtils::OSUtils::GetCurrentOSBitness(bitness)) return std::string();
  return std::to_string(static_cast<int>(bitness));
}

std::string CurrentOSVersion() {
  QUILUtils::OSUtils::OSVersion version;
  QUILUtils::OSUtils::GetCurrentOSVersion(version);
  std::string text;
  QUILUtils::OSUtils::GetOSVersionStringFromOSVersion(version, text);
  return text;
}

// Decimal text of `value` truncated toward zero; "0" for NaN, the nearest bound of int 32 beyond its range.
std::string TruncatedDecimal(float value) {
  // NaN fails every comparison, so it would pass both range checks below and reach a cast that is
  // undefined for it.
  if (std::isnan(value)) return "0";
  const double v = value;
  // Compared as double, which holds both int 32 bounds exactly; float would round the upper one.
  // 3e9 gives "2147483647", 57.9 gives "57" and -0.5 gives "0". The checks come first because
  // casting a number beyond the range is undefined.
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::to_string(std::numeric_limits<int32_t>::max());
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::to_string(std::numeric_limits<int32_t>::min());
  }
  return std::to_string(static_cast<int32_t>(v));
}

// The back end's result is dropped, so a property it refuses does not stop the rest of the event.
void SetProperty(const char* event, const std::string& name, const std::string& value) {
  CurrentQeltBackEnd().setEventProperty(event, name.c_str(), value.c_str());
}

}  // namespace

// The constructor runs while WrapperInstance holds its lock, so it must not call getInstance or
// releaseInstance; either would wait for that same lock.
QELTWrapper* QELTWrapper::getInstance() {
  return g_instance.get([] { return new QELTWrapper(); });
}

// The pointer is cleared first and the destructor then runs under the lock. A getInstance call in
// the meantime waits for the destructor to finish and then makes a new wrapper.
void QELTWrapper::releaseInstance() {
  g_instance.release([](QELTWrapper* instance) { delete instance; });
}

// The system's bitness and version are read once here and reused for each event.
QELTWrapper::QELTWrapper()
    : harnStatusNames(StatusNames()), osBitness(CurrentOSBitness()), osVersion(CurrentOSVersion()) {
  logger_ = GetInstallerAnalyticsContext()->logger();
  AnalyticsFramework::QeltBackEnd& backEnd = CurrentQeltBackEnd();
  // Comes before createCAD so that the back end has its logger and service first. The null texts
  // mean no proxy login yet; setProxyAuthentication can supply one later.
  backEnd.init(logger_, AnalyticsFramework::QELT_ENV_PRODUCTION, nullptr, nullptr);
  // In the default back end cad_ then points at a key in the manager's descriptor map, so it is
  // valid only until shutDown.
  backEnd.createCAD(&cad_, kClientName, kVersion, kClientPrefix);
}

QELTWrapper::~QELTWrapper() {
  AnalyticsFramework::QeltBackEnd& backEnd = CurrentQeltBackEnd();
  // The queue gets its 20 second limit before shutDown, because the default back end's shutDown
  // destroys the manager and the descriptor that queued events refer to.
  backEnd.discardAllQueuedEventsAfterTimeout(kDiscardSeconds);
  backEnd.shutDown();
}

bool QELTWrapper::waitForSentEvents(std::chrono::milliseconds limit) {
  // A negative limit becomes 0. Converted directly, -1 would turn into 4294967295 milliseconds.
  const auto milliseconds = static_cast<unsigned int>(std::max<long long>(limit.count(), 0));
  return CurrentQeltBackEnd().waitForQueuedEvents(milliseconds) == AnalyticsFramework::ANALYTICS_SUCCESS;
}

bool QELTWrapper::sendEvent(const std::string& eventCode, const Params& params, const HarnDownloadStatus* status,
                            bool synchronous) {
  // A user GUID set on the wrapper comes before the context's user id.
  const std::string user = userGuid.empty() ? GetInstallerAnalyticsContext()->userId() : userGuid.get();
  AnalyticsFramework::QeltBackEnd& backEnd = CurrentQeltBackEnd();
  const char* event = nullptr;
  backEnd.createEvent(&event, eventCode.c_str(), kSubCode, user.c_str(), nullptr, nullptr, nullptr);
  if (event == nullptr) return true;  // refused: nothing to send
  // Properties can be set only between createEvent and sendEvent, so all three groups are added
  // here: common ones, the caller's, then those of the event code.
  addCommonParams(eventCode, event);
  for (const auto& [key, value] : params) SetProperty(event, key, value);
  addEventCodeParams(eventCode, status, event);
  // The send result is not passed on, so the true below does not tell the caller that the event
  // arrived.
  backEnd.sendEvent(cad_, event,
                    synchronous ? AnalyticsFramework::EVENT_SEND_SYNC : AnalyticsFramework::EVENT_SEND_ASYNC);
  return true;
}

bool QELTWrapper::addCommonParams(const std::string& eventCode, const char* event) {
  // The shared pointer keeps this context alive to the end of the method, even if another one
  // becomes current meanwhile.
  std::shared_ptr<const InstallerAnalyticsContext> context = GetInstallerAnalyticsContext();
  // For values that are left out when unknown. Those set directly through SetProperty are sent
  // even when empty.
  auto setWhenNotEmpty = [event](const char* name, const std::string& value) {
    if (!value.empty()) SetProperty(event, name, value);
  };
  SetProperty(event, "OS", QUILUtils::OSUtils::kOSTypeName);
  setWhenNotEmpty("Product_ID", context->sapCode());
  SetProperty(event, "MLMC_Install_Mode", installMode);
  SetProperty(event, "MLMC_BRIX_Version", kVersion);
  setWhenNotEmpty("MLMC_Version_Downloading", context->desktopAppVersion());
  setWhenNotEmpty("MLMC_Version_On_Machine", versionOnMachine);
  SetProperty(event, "OSBit", osBitness);
  SetProperty(event, "MLMC_OSBitness", osBitness);
  SetProperty(event, "brixSessionID", context->sessionId());
  SetProperty(event, "webContext", context->contextParams());
  SetProperty(event, "source", "ZEPH");
  // Taken from the sign-in client only while empty; from then on it stays.
  setWhenNotEmpty("countryCode", countryCode.fillIfEmpty([&context] { return context->countryCode(); }));
  namespace ids = QUILUtils::AnalyticsUtils;
  // The context's id comes first and the stored one only fills in for it. QELTManager::sendEvents
  // checks for the same parameter name before it fetches an id itself.
  std::string workflowId = context->workflowId();
  if (workflowId.empty()) workflowId = ids::GetWorkflowID(ids::WORKFLOW_ID_TYPE_0, false);
  SetProperty(event, "brixWorkflowID", workflowId);
  std::string installerWorkflowId = context->installerWorkflowId();
  // Same rule as above, but the substitute is of the renewable type.
  if (installerWorkflowId.empty()) installerWorkflowId = ids::GetWorkflowID(ids::WORKFLOW_ID_TYPE_RENEWABLE, false);
  SetProperty(event, "brixInstallerWorkflowID", installerWorkflowId);
  setWhenNotEmpty("Organization_IDs", context->orgIdsJoined());
  // Only the two codes that end an installation carry the parameters from the install result; the
  // outcome of adding them does not hold the event back.
  if (eventCode == kInstallFatal || eventCode == kInstallEnd) addInstallResultParams(event);
  SetProperty(event, "OSVersion", osVersion);
  SetProperty(event, "OS_Lang", context->locale());
  SetProperty(event, "edtWorkflow", context->edtWorkflow());
  return true;
}

bool QELTWrapper::addEventCodeParams(const std::string& eventCode, const HarnDownloadStatus* status,
                                     const char* event) {
  // Download figures belong to the end and fatal error codes. Any other code, or a null status,
  // adds nothing and still counts as success.
  if (status == nullptr || (eventCode != kDownloadEnd && eventCode != kDownloadFatal)) return true;
  SetProperty(event, "MLMC_DL_Complete_BefCancel", TruncatedDecimal(status->percentComplete));
  SetProperty(event, "MLMC_Install_Upgrade_BtnClickTime", std::to_string(status->buttonClickTime));
  // Multiplied before the fraction is cut off: a rate of 1000.5 gives "8004", while cutting first
  // would give "8000".
  const float bits = status->downloadRate * 8.0f;
  SetProperty(event, "QUIL_DownloadRate", TruncatedDecimal(bits));
  // The null check is needed because SetProperty takes a std::string, which must not be built from
  // a null pointer.
  if (status->detailText != nullptr) SetProperty(event, "Error_Subcode_Download_Detail", status->detailText);
  return true;
}

bool QELTWrapper::addInstallResultParams(const char* event) {
  // Works on a copy, so an assignment from another thread during parsing does not change the text
  // being read.
  const std::string xml = installResultXml;
  if (xml.empty()) return false;
  QUILUtils::XMLParser parser;
  parser.setLogger(static_cast<quil::AbstractLogger*>(logger_));
  if (!parser.initWithXMLString(xml)) return false;
  // Starts at 0, and the loop also tests `nodes`, so a query without a result adds nothing.
  int count = 0;
  void* nodes = parser.getNodeListForXQuery(kInstallResultQuery, &count);
  for (int i = 0; nodes != nullptr && i < count; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(nodes, i);
    const std::map<std::string, std::string> attributes = parser.getAttrsMapOfNode(node);
    const std::map<std::string, std::string> text = parser.getMapOfNode(node);
    // The property's name comes from the "name" attribute and its value from the text stored under
    // "param", the element's own name. Whichever is missing is passed on as an empty text.
    auto name = attributes.find("name");
    auto value = text.find("param");
    SetProperty(event, name == attributes.end() ? std::string() : name->second,
                value == text.end() ? std::string() : value->second);
  }
  return true;
}

// c_str() is not null even for an empty string, so clearing the login passes two empty texts and
// not null.
void QELTWrapper::setProxyAuthentication(const std::string& user, const std::string& password) {
  CurrentQeltBackEnd().setProxyAuthentication(user.c_str(), password.c_str());
}

bool QELTWrapper::sendDownloadStartEvent() {
  // Set before sending and whatever the back end answers, so the later download events are let
  // through even if this one is refused.
  downloadStarted = true;
  return sendEvent(kDownloadStart, {}, nullptr, false);
}

bool QELTWrapper::sendDownloadRetryEvent(const std::string& errorCode) {
  // A retry counts only between the start of the download and the start of the installation;
  // outside that span the call does nothing and reports success.
  if (!downloadStarted || installStarted) return true;
  return sendEvent(kDownloadRetry, {{kErrorCodeKey, errorCode}}, nullptr, false);
}

bool QELTWrapper::sendDownloadEndEvent(const HarnDownloadStatus* status) {
  if (!downloadStarted) return true;
  return sendEvent(kDownloadEnd, {}, status, false);
}

bool QELTWrapper::sendDownloadErrorEvent(const std::string& errorCode, const std::string& subCode, bool cancelled,
                                         const HarnDownloadStatus* status) {
  if (!downloadStarted) return true;
  Params params{{kErrorCodeKey, errorCode}};
  // A sub code equal to the success name "HARN_STATUS_SUCCESS" says nothing about the error and is
  // left out like an empty one.
  if (!subCode.empty() && subCode != harnStatusNames.at(0)) params["Error_SubCode"] = subCode;
  params["MLMC_ELEVATION_TIME"] = "0";
  params["MLMC_ELEVATION_ACTION"] = GetInstallerAnalyticsContext()->installHelperConnected() ? "YES" : "PRE_ELEVATION";
  params["MLMC_TypeCancel"] = cancelled ? "TRUE" : "FALSE";
  // `cancelled` also selects the send mode: a cancelled download is sent synchronously, any other
  // error asynchronously.
  return sendEvent(kDownloadFatal, params, status, cancelled);
}

bool QELTWrapper::sendInstallStartEvent() {
  // Opens the way for the install end and fatal error events and at the same time ends the
  // reporting of download retries.
  installStarted = true;
  return sendEvent(kInstallStart, {}, nullptr, false);
}

bool QELTWrapper::sendInstallEndEvent() {
  if (!installStarted) return true;
  return sendEvent(kInstallEnd, {}, nullptr, false);
}

// Skipped until an installation has started; earlier errors go through sendDownloadErrorEvent.
bool QELTWrapper::sendInstallFatalErrorEvent(const std::string& errorCode) {
  if (!installStarted) return true;
  return sendEvent(kInstallFatal, {{kErrorCodeKey, errorCode}}, nullptr, false);
}

bool QELTWrapper::sendServiceEvent(const std::string& eventType) {
  // A named map is needed because sendServiceEventWithParams takes a reference it writes to.
  Params params;
  return sendServiceEventWithParams(eventType, params);
}

bool QELTWrapper::sendServiceEventWithParams(const std::string& eventType, Params& params) {
  // Changes the caller's map: an "eventType" already there is replaced, and the key stays in the
  // map after the call.
  params[kEventTypeKey] = eventType;
  return sendEvent(kServiceCode, params, nullptr, false);
}

bool QELTWrapper::sendProxyModeEvent() {
  // Tests and sets in one step, so of two threads only one sends. The flag is set before the send,
  // and a refused event is therefore not tried again. A repeated call still returns true.
  if (g_proxyModeSent.exchange(true)) return true;
  if (logger_ != nullptr) {
    static_cast<quil::AbstractLogger*>(logger_)->logTrace(kLogTag, "Sending proxy QELT event : eventType : %s",
                                                          kProxyModeEvent);
  }
  return sendServiceEvent(kProxyModeEvent);
}

void QELTWrapper::resetProxyModeEventForTesting() { g_proxyModeSent = false; }

bool QELTWrapper::sendCarouselLoadEvent(bool start) {
  // Start and end have a flag each, so sending one does not block the other.
  std::atomic<bool>& sent = start ? carouselLoadStartSent : carouselLoadEndSent;
  // Unlike the proxy event, a repeated call returns false, so the caller can tell that nothing was
  // sent.
  if (sent.exchange(true)) return false;
  sendServiceEvent(start ? kCarouselStartEvent : kCarouselEndEvent);
  return true;
}

bool QELTWrapper::sendPIIConsentEvent(Params& params, bool alreadyAccepted) {
  // Consent goes out as two events, a service event and one with its own code. This first call
  // leaves "eventType" in params, so the second event carries it too.
  sendServiceEventWithParams(alreadyAccepted ? kPiiAlreadyAcceptedEvent : kPiiContinueEvent, params);
  return sendEvent(alreadyAccepted ? kConsentAlreadyAccepted : kConsentAccepted, params, nullptr, false);
}

void QELTWrapper::sendQuitEvent() {
  // All values below come from this one snapshot, so they describe the same moment even if the
  // workflow moves on.
  const InstallerWorkflowSnapshot record = GetInstallerAnalyticsContext()->workflowSnapshot();
  Params params;
  // Remaining minutes and progress are reported only for screen 13; for other screens the three
  // keys are absent, not zero.
  if (record.screen == kMainScreen) {
    params["minutes-left-min"] = std::to_string(record.minutesLeftMin);
    params["minutes-left-max"] = std::to_string(record.minutesLeftMax);
    params["progress-while-quit"] = std::to_string(record.installProgress);
  }
  if (!record.messageKey.empty()) params["error-code-while-quit"] = record.messageKey;
  if (!record.detailText.empty()) params["sub-error-code-while-quit"] = record.detailText;
  params["screen-while-quit"] = record.screenName;
  // Subtracted in 64 bits and narrowed afterwards, since the difference is small while the times
  // are not: 1700000100 less 1700000040 gives "60". A clock set back in between gives a negative
  // number.
  params["screen-time-elapsed"] =
      std::to_string(static_cast<int32_t>(static_cast<int64_t>(std::time(nullptr)) - record.screenSetTime));
  params["current-workflow-state"] = record.stateName;
  sendServiceEventWithParams(kQuitEvent, params);
}
