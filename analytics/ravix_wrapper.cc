/*
 * Builds the installer's collection events and queues them on the current RavixBackEnd. init
 * starts the back end and fills globalParams_ with values read at the start, while a native thread
 * adds the processor name once it is known. sendQuitEvent goes through sendEvent; sendEvent and
 * sendErrorEvent both end in createAndSendEvent, which refreshes the session values, merges in the
 * caller's parameters and sends the result. globalParams_ is shared between the threads and
 * guarded by globalParamsLock_. The destructor waits for the processor thread before it shuts the
 * back end down.
 */
#include "analytics/ravix_wrapper.h"

#include <algorithm>
#include <ctime>

#include "analytics/analytics_services.h"
#include "analytics/analytics_utils.h"
#include "analytics/installer_analytics_context.h"
#include "analytics/internal/wrapper_instance.h"
#include "analytics/ravix_back_end.h"
#include "analytics/ravix_event.h"
#include "foundation/cpu_utils.h"
#include "foundation/installer_version.h"
#include "foundation/log_route.h"
#include "foundation/shared_constants.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"

namespace {

using AnalyticsFramework::CurrentRavixBackEnd;

constexpr char kLogTag[] = "Ravix";
constexpr char kInitLogTag[] = "RavixWrapper";

// The logs below get this function and not a logger, because they are built during static
// initialization while the logger comes from the context installed at the time of the call.
quil::AbstractLogger* InstallerLogger() {
  return static_cast<quil::AbstractLogger*>(GetInstallerAnalyticsContext()->logger());
}
const quil::TaggedLog Log{kLogTag, InstallerLogger};
const quil::TaggedLog InitLog{kInitLogTag, InstallerLogger};
constexpr char kVersion[] = QUIL_INSTALLER_VERSION;
constexpr char kRavixType[] = "dravel";
constexpr unsigned int kDiscardSeconds = 20;
constexpr char kInstallerName[] = "LM Installer";

constexpr char kComponentKey[] = "env.com.name";
constexpr char kEsd[] = "ESD";
constexpr char kEdt[] = "EDT";
constexpr char kContextGuidKey[] = "event.context_guid";
constexpr char kSubcategoryKey[] = "event.subcategory";
constexpr char kTypeKey[] = "event.type";
constexpr char kSubtypeKey[] = "event.subtype";
constexpr char kValueKey[] = "event.value";
constexpr char kErrorCodeKey[] = "event.error_code";
constexpr char kErrorTypeKey[] = "event.error_type";
constexpr char kErrorDescKey[] = "event.error_desc";
constexpr char kQuitContext[] = "brix-quit-clicked";

constexpr char kBootStrap[] = "Boot Strap";
constexpr char kElevationFlow[] = "Elevation+SSO+PII";
constexpr char kSso[] = "SSO";
constexpr char kPomo[] = "POMO";
constexpr char kSurvey[] = "Survey";
constexpr char kPii[] = "PII";
constexpr int32_t kMainScreen = 13;

AnalyticsFramework::internal::WrapperInstance<RavixWrapper> g_instance;

// The collection service's key, read once from the service settings and kept at one address for the process: the
// back end batches queued events by the key's pointer.
const char* ServiceKey() {
  static std::mutex lock;
  static const std::string* key = nullptr;  // never freed: lives as long as the process
  std::lock_guard<std::mutex> guard(lock);
  if (key == nullptr) {
    std::string read = AnalyticsFramework::CollectionServiceKey();
    // An empty result is not stored, so the next call reads the settings again.
    // RavixManager::sendEvents leaves out records with an empty key.
    if (read.empty()) return "";
    key = new std::string(std::move(read));
  }
  return key->c_str();
}

// The text after the leading letter when it converts to a non-zero number, else nothing.
bool NumberAfterLetter(const std::string& key, char letter, std::string& rest) {
  // At least one character must follow the letter. "P123" gives true with rest "123"; "P0" gives
  // false although rest has been set to "0", so callers use rest only after true.
  if (key.size() < 2 || key[0] != letter) return false;
  rest = key.substr(1);
  return StringUtils::NativeStringToInt(rest) != 0;
}

}  // namespace

RavixWrapper* RavixWrapper::getInstance() {
  return g_instance.get([] { return new RavixWrapper(); });
}

bool RavixWrapper::releaseInstance() {
  g_instance.release([](RavixWrapper* instance) { delete instance; });
  return true;
}

RavixWrapper::~RavixWrapper() {
  if (cpuThreadStarted_) cpuThread_.waitForFinish();  // it writes into globalParams_
  AnalyticsFramework::RavixBackEnd& backEnd = CurrentRavixBackEnd();
  // Puts a limit on the queued events before the shutdown. RavixManager::shutDown stops its thread
  // only after the queue has drained, so without this line a long queue could hold up the release.
  backEnd.discardAllQueuedEventsAfterTimeout(kDiscardSeconds);
  backEnd.shutDown();
}

bool RavixWrapper::waitForSentEvents(std::chrono::milliseconds limit) {
  // A negative limit becomes 0. Cast directly, -5 would turn into 4294967291 milliseconds with a
  // 32-bit unsigned int, a wait of more than 49 days.
  const auto milliseconds = static_cast<unsigned int>(std::max<long long>(limit.count(), 0));
  return CurrentRavixBackEnd().waitForQueuedEvents(milliseconds) == AnalyticsFramework::ANALYTICS_SUCCESS;
}

// A back end that fails to start, an unknown bitness or a missing processor name does not stop the
// set-up: the first two are logged here, and the result is true in each case.
bool RavixWrapper::init(bool esdMode) {
  std::shared_ptr<const InstallerAnalyticsContext> context = GetInstallerAnalyticsContext();
  const auto environment =
      context->isStageEnvironment() ? AnalyticsFramework::RAVIX_ENV_STAGE : AnalyticsFramework::RAVIX_ENV_PRODUCTION;
  // No proxy credentials are given here; they arrive through setProxyAuthentication.
  if (CurrentRavixBackEnd().init(context->logger(), environment, nullptr, nullptr) != 0) {
    InitLog(quil::QUIL_LOG_ERROR, "Failed to initialize Ravix framework");
  }

  QUILUtils::OSUtils::OSBitness bitness;
  if (QUILUtils::OSUtils::GetCurrentOSBitness(bitness)) {
    Log(quil::QUIL_LOG_TRACE, "os bitness Received is  %d", static_cast<int>(bitness));
    osBitness_ = std::to_string(static_cast<int>(bitness));
  } else {
    Log(quil::QUIL_LOG_WARN, "Error getting the OS Bitness");
    osBitness_.clear();
  }

  // The order matters from here on: the version record feeds the user agent and osVersion_, and
  // setGlobalParams below copies both, along with osBitness_, into the shared parameters.
  QUILUtils::OSUtils::GetCurrentOSVersion(osVersionRecord_);
  buildUserAgent(std::to_string(osVersionRecord_.major), std::to_string(osVersionRecord_.minor));
  QUILUtils::OSUtils::GetOSVersionStringFromOSVersion(osVersionRecord_, osVersion_);

  // On a repeated init the earlier thread must have ended before cpuThread_ is used again. The
  // flag then records whether the new thread really started, so that nobody waits for one that did
  // not.
  if (cpuThreadStarted_) cpuThread_.waitForFinish();
  cpuThreadStarted_ = cpuThread_.createNativeThread(&RavixWrapper::fetchCPUDetailsThreadProc, this);

  setGlobalParams(esdMode);
  return true;
}

void RavixWrapper::buildUserAgent(const std::string& major, const std::string& minor) {
  // With major "10" and minor "15" the text ends in "-10.15"; the patch number is not part of it.
  userAgent_ =
      std::string("Lumera/") + kVersion + "/" + QUILUtils::OSUtils::kOSDisplayName + "-" + major + "." + minor;
}

// Runs on its own thread with the wrapper as its argument, so the object must outlive it; the
// destructor waits for that. Events sent before the name arrives, or after a failure, go out
// without "source.device".
void RavixWrapper::fetchCPUDetailsThreadProc(void* wrapper) {
  auto* self = static_cast<RavixWrapper*>(wrapper);
  std::map<std::string, std::string> details;
  if (!QUILUtils::HardwareUtils::CPUUtils::GetCPUDetails(details, GetInstallerAnalyticsContext()->logger())) {
    Log(quil::QUIL_LOG_WARN, "Failed to get hardware CPU parameters from the machine");
    return;
  }
  auto name = details.find("name");
  if (name != details.end()) self->setGlobalParam("source.device", name->second);
}

// Takes the lock itself, so it must not be called by a thread that already holds
// globalParamsLock_.
void RavixWrapper::setGlobalParam(const char* key, const std::string& value) {
  std::lock_guard<std::mutex> guard(globalParamsLock_);
  globalParams_[key] = value;
}

void RavixWrapper::setGlobalParams(bool esdMode) {
  std::shared_ptr<const InstallerAnalyticsContext> context = GetInstallerAnalyticsContext();
  std::string contextInit;
  // Also fills contextInit, which is stored below as "context.init", so this call has to come
  // before that entry is written.
  const std::string contextGuid = context->getOrCreateContextGuid(contextInit);
  const std::string component = context->component();
  const std::string visitor = context->visitorGuid();
  const std::string campaign = context->campaignId();
  const std::string variation = context->variationId();
  const std::string webContext = context->contextParams();

  std::lock_guard<std::mutex> guard(globalParamsLock_);
  Params& p = globalParams_;
  p["event.workflow"] = "Bootstrap";
  p["event.category"] = "DESKTOP";
  p["event.offline"] = "false";
  p["event.language"] = context->locale();
  p["event.user_agent"] = userAgent_;
  // As this key is set for each event sent after init, RavixManager does not put in its own device
  // id, which would have no braces.
  p["event.device_guid"] =  // braces kept
      QUILUtils::AnalyticsUtils::GetWorkflowID(QUILUtils::AnalyticsUtils::WORKFLOW_ID_TYPE_0, false);
  if (!visitor.empty()) p["event.visitor_guid"] = visitor;
  // Three choices in order: "ESD" in ESD mode, else the component named by the context, else the
  // installer's own name. addSessionParams may later replace the last two by "EDT".
  p[kComponentKey] = esdMode ? kEsd : (!component.empty() ? component : kInstallerName);
  // isUpdate is read once here, so it must be set before init to show in this entry;
  // getInstallWorkflowName reads it anew for each call.
  p["env.fw.name"] = isUpdate ? "update" : "fresh";
  if (!campaign.empty()) p["exp.campaign_id"] = campaign;
  if (!variation.empty()) p["exp.variation_id"] = variation;
  p["content.id"] = context->sapCode();
  p["content.name"] = context->productName();
  p["consumer.client_id"] = "KLMC";
  p["consumer.name"] = "Morva Lumera";
  p["source.name"] = kInstallerName;
  p["source.platform"] = QUILUtils::AnalyticsUtils::GetSourcePlatform();
  p["source.version"] = kVersion;
  p["source.client_id"] = context->installerClientId();
  // Version and bitness are joined by a colon. With an unknown bitness osBitness_ is empty and the
  // text ends in the colon.
  p["source.os_version"] = osVersion_ + ":" + osBitness_;
  p["context.guid"] = contextGuid;
  p["context.init"] = contextInit;
  p["context.params"] = context->contextParamsString();
  p["ui.view_type"] = context->isSilent() ? "cli" : "ui";
  p["lmi.brix_version"] = kVersion;
  if (!webContext.empty()) p["lmi.webContext"] = webContext;
}

// Runs for each event, because the sign-in data can arrive after init. Empty values are skipped
// and nothing is erased, so a value seen once stays in later events even if the context then gives
// none.
void RavixWrapper::addSessionParams() {
  std::shared_ptr<const InstallerAnalyticsContext> context = GetInstallerAnalyticsContext();
  // These four setters lock globalParamsLock_ themselves and must stay ahead of the guard below; a
  // std::mutex may not be locked twice by the same thread.
  setUserGuid(context->userGuid());
  setServiceLevel(context->serviceLevel());
  setServiceCode(context->serviceCode());
  setCountryCode(context->countryCode());
  const std::string orgs = context->orgIdsJoined();
  const std::string session = context->sessionId();
  const bool edt = context->edtWorkflow() == "true";
  const std::string version = context->desktopAppVersion();
  const std::string installed = installedVersion;

  std::lock_guard<std::mutex> guard(globalParamsLock_);
  Params& p = globalParams_;
  if (!orgs.empty()) p["event.org_guid"] = orgs;
  // Until a session id has been seen the key is absent, and RavixManager::sendEvents fills it with
  // the workflow id without braces.
  if (!session.empty()) p["event.session_guid"] = session;
  // "ESD" wins over "EDT". Any other component is replaced, and the new value stays for later
  // events.
  if (edt && p[kComponentKey] != kEsd) p[kComponentKey] = kEdt;
  if (!version.empty()) {
    p["env.com.version"] = version;
    p["consumer.version"] = version;
    p["content.author"] = version;
  }
  if (!installed.empty()) p["lmi.current_version"] = installed;
}

void RavixWrapper::setUserGuid(const std::string& value) {
  if (!value.empty()) setGlobalParam("event.user_guid", value);
}
void RavixWrapper::setServiceLevel(const std::string& value) {
  if (!value.empty()) setGlobalParam("user.service_level", value);
}
void RavixWrapper::setServiceCode(const std::string& value) {
  if (!value.empty()) setGlobalParam("user.service_code", value);
}
void RavixWrapper::setCountryCode(const std::string& value) {
  if (!value.empty()) setGlobalParam("lmi.countryCode", value);
}

bool RavixWrapper::createAndSendEvent(const Params& params) {
  AnalyticsFramework::RavixBackEnd& backEnd = CurrentRavixBackEnd();
  const char* key = ServiceKey();
  const char* event = nullptr;
  // The service key also serves as the project of the event. The handle is checked besides the
  // result, since the calls below need it.
  if (backEnd.createEvent(&event, key, kRavixType) != 0 || event == nullptr) {
    Log(quil::QUIL_LOG_WARN, "Error in creating Ravix event.");
    return false;
  }
  // Must come before the copy, or the event would carry the session values of the one before it.
  addSessionParams();
  Params all;
  {
    // The copy lets the back end calls run without the lock, so the processor thread is not held
    // up, and the event keeps one consistent set of values.
    std::lock_guard<std::mutex> guard(globalParamsLock_);
    all = globalParams_;
  }
  // insert leaves existing keys as they are: if globalParams_ holds "event.language", a caller's
  // "event.language" is dropped.
  all.insert(params.begin(), params.end());  // the global and session parameters win
  for (const auto& [name, value] : all) {
    const int result = backEnd.setEventProperty(event, name.c_str(), value.c_str());
    // The first refused property ends the attempt, so an event is not sent with part of its
    // parameters.
    if (result != 0) {
      Log(quil::QUIL_LOG_WARN, "Error in adding parameter to ravix event.Ravix Error code : %d", result);
      return false;
    }
  }
  // Asynchronous, so true from this method means that the back end accepted the event, not that it
  // has arrived; waitForSentEvents can wait for the queue.
  const int result = backEnd.sendEvent(key, event, AnalyticsFramework::EVENT_SEND_ASYNC);
  if (result != 0) {
    Log(quil::QUIL_LOG_WARN, "Error in sending Ravix event.Ravix Error code : %d", result);
    return false;
  }
  return true;
}

// Type and subtype are written even when empty, whereas an empty context name or value leaves its
// key out. An empty subcategory is replaced by the workflow name of the current screen.
bool RavixWrapper::sendEvent(const std::string& contextName, const std::string& subcategory,
                             const std::string& type, const std::string& subtype, const std::string& value,
                             const Params& extra) {
  Params event;
  if (!contextName.empty()) event[kContextGuidKey] = contextName;
  event[kSubcategoryKey] = subcategory.empty() ? getWorkflowName() : subcategory;
  event[kTypeKey] = type;
  event[kSubtypeKey] = subtype;
  if (!value.empty()) event[kValueKey] = value;
  event.insert(extra.begin(), extra.end());  // the event's own keys win
  return createAndSendEvent(event);
}

// Unlike sendEvent, it takes the subcategory as given, even when empty.
bool RavixWrapper::sendErrorEvent(const std::string& contextName, const std::string& subcategory,
                                  const std::string& subtype, int32_t errorCode, const std::string& errorType,
                                  const std::string& errorDesc, int32_t secondErrorCode, const Params& extra) {
  Params event;
  if (!contextName.empty()) event[kContextGuidKey] = contextName;
  event[kSubcategoryKey] = subcategory;
  event[kTypeKey] = "error";
  event[kSubtypeKey] = subtype;
  // Codes 5 and 7 give "5|7", and 5 with 0 gives "5". When the first code is 0 there is no error
  // code entry at all, whatever the second one is.
  if (errorCode != 0) {
    std::string code = std::to_string(errorCode);
    if (secondErrorCode != 0) code += "|" + std::to_string(secondErrorCode);
    event[kErrorCodeKey] = code;
  }
  event[kErrorTypeKey] = errorType;
  event[kErrorDescKey] = errorDesc;
  // Here too the keys set above win over the same keys in extra.
  event.insert(extra.begin(), extra.end());
  return createAndSendEvent(event);
}

// Maps the current screen to a workflow name. Screen 5 gives "Elevation+SSO+PII" when the combined
// welcome flag is set; otherwise "SSO" or "POMO", depending on showSSOInfo. Screens 13 and 14
// depend on isUpdate, and a number outside 0 to 14 gives an empty name.
std::string RavixWrapper::getWorkflowName() const {
  std::shared_ptr<const InstallerAnalyticsContext> context = GetInstallerAnalyticsContext();
  const int32_t screen = context->currentScreen();
  auto elevationOr = [&context](const char* otherwise) {
    return context->isTestFlagSet(kCombinedWelcomeFlag, true) ? std::string(kElevationFlow) : std::string(otherwise);
  };
  if (screen == 0 || screen == 1) return kBootStrap;
  if (screen == 2) return elevationOr(kSso);
  if (screen >= 3 && screen <= 9) return elevationOr(context->showSSOInfo() ? kSso : kPomo);
  if (screen == 10 || screen == 11) return kSurvey;
  if (screen == 12) return kPii;
  if (screen == 13 || screen == 14) return getInstallWorkflowName();
  return std::string();
}

std::string RavixWrapper::getInstallWorkflowName() const { return isUpdate ? "LMI Update" : "LMI Install"; }

bool RavixWrapper::sendQuitEvent() {
  std::shared_ptr<const InstallerAnalyticsContext> context = GetInstallerAnalyticsContext();
  // The screen, progress, error and state values below come from this one record, not from
  // separate reads of the context.
  const InstallerWorkflowSnapshot record = context->workflowSnapshot();
  std::string panel;
  // On other screens panel stays empty, and sendEvent then leaves out "event.value".
  if (record.screen == 3 || record.screen == 4 || record.screen == 7) {
    panel = context->socialSignIn() ? "social-pomo" : "pomo";
  }
  Params params;
  if (record.screen == kMainScreen) {
    params["lmi.minutes_left_min"] = std::to_string(record.minutesLeftMin);
    params["lmi.minutes_left_max"] = std::to_string(record.minutesLeftMax);
    params["lmi.progress_while_quit"] = std::to_string(record.installProgress);
  }
  // The first letter decides the error type: "P123" is sent as code "123" of type "harn", "C45" as
  // "45" of type "lmim". A key that fits neither form, such as "P0" or "X9", is sent whole with
  // type "zeph".
  if (!record.messageKey.empty()) {
    std::string rest;
    if (NumberAfterLetter(record.messageKey, 'P', rest)) {
      params[kErrorCodeKey] = rest;
      params[kErrorTypeKey] = "harn";
    } else if (NumberAfterLetter(record.messageKey, 'C', rest)) {
      params[kErrorCodeKey] = rest;
      params[kErrorTypeKey] = "lmim";
    } else {
      params[kErrorCodeKey] = record.messageKey;
      params[kErrorTypeKey] = "zeph";
    }
  }
  if (!record.detailText.empty()) params["lmi.sub_error_code"] = record.detailText;
  params["lmi.screen"] = record.screenName;
  // Whole seconds since the screen was set: 1060 now and 1000 then give "60". The subtraction is
  // done in 64 bits and only the difference is narrowed. A clock set back in between makes it
  // negative.
  params["lmi.screen_time_elapsed"] =
      std::to_string(static_cast<int32_t>(static_cast<int64_t>(std::time(nullptr)) - record.screenSetTime));
  params["lmi.workflow_state"] = record.stateName;
  // The empty subcategory makes sendEvent ask getWorkflowName, which reads the current screen from
  // the context again and not from record.
  return sendEvent(kQuitContext, "", "click", "quit", panel, params);
}

void RavixWrapper::setProxyAuthentication(const std::string& user, const std::string& password) {
  // The texts are passed as pointers into the caller's strings, which are valid for the length of
  // this call. The result is not passed on.
  CurrentRavixBackEnd().setProxyAuthentication(user.c_str(), password.c_str());
}
