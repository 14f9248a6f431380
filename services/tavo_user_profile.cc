// TAVOUserProfile: construction, the environment table, the device identity, the guarded fields and the one way
// every request of the client is sent.
#include "services/tavo_user_profile.h"

#include "app/application_context_interface.h"
#include "app/system_browser_info.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "services/identity_services.h"
#include "services/internal/identity_request.h"
#include "services/internal/identity_text.h"

namespace {

constexpr char kLogTag[] = "TAVOUserProfile";

constexpr char kProductionEnvironment[] = "PROD";
constexpr char kInstallerClientId[] = "FkkurbgsbBpqtNoikzzwab_l7_6";
constexpr char kWebClientId[] = "ElpfpjxrrJfefAeelnqokmNye_w3_4";
constexpr char kScopes[] =
    "openid,MorvaID,lumera,lumera_sdk,read_organizations,sao.lme_private,additional_info.account_type";
// The trailing comma joins the prefix to kScopes, so the web scopes begin
// "allow_ac_dt_exchange,openid,MorvaID".
constexpr char kWebScopesPrefix[] = "allow_ac_dt_exchange,";

constexpr int32_t kResultEmptyBaseUrl = 4;  // the connector's result for a request without a base URL

constexpr char kGettingDeviceName[] = "Getting device name from KOLP";
constexpr char kGotDeviceName[] = "Successfully got device name from KOLP";
constexpr char kDeviceNameFailed[] = "Some error occured in getting device name from KOLP: %d";
constexpr char kDeviceIdGenerated[] = "KOLP failed to generate Device Id";
constexpr char kMissingHost[] =
    "No identity service host for the environment (resource identity_services.xml or its row missing); requests "
    "are not sent";

}  // namespace

// Loading the environment already asks the context for its logger, so a context passed in must be
// able to answer getLogger() at this point.
TAVOUserProfile::TAVOUserProfile(ApplicationContextInterface* context) : context_(context) {
  setEnvironment(kProductionEnvironment);
}

TAVOUserProfile::~TAVOUserProfile() {
  // The check uses this profile through a bare pointer, so it has to end before the members are
  // destroyed. This can take as long as the request in flight.
  std::lock_guard<std::mutex> hold(threadMutex_);
  socialProvidersThread_.waitForFinish(nullptr, false);
}

void TAVOUserProfile::setTimings(const IdentityServiceTimings& service, const IdentityLibraryTimings& library) {
  // Written without a lock, and the request methods read the timings without one too.
  serviceTimings_ = service;
  libraryTimings_ = library;
}

ApplicationContextInterface* TAVOUserProfile::context() const {
  // Looked up on each call, so a context registered after construction is still found. The result
  // can be null, and callers check for that.
  return context_ != nullptr ? context_ : getRegisteredApplicationContext();
}

quil::AbstractLogger* TAVOUserProfile::logger() const {
  ApplicationContextInterface* current = context();
  return current != nullptr ? current->getLogger() : nullptr;
}

// Reads the table and finds the row before taking the mutex, so that getters do not wait for the
// resource. All fields then change under one lock, and environment() cannot copy a half-changed
// set.
void TAVOUserProfile::setEnvironment(const std::string& name) {
  const IdentityServiceTable table = IdentityServiceTable::fromBundle(logger());
  const std::optional<IdentityServiceRow> row = table.row(name);
  std::lock_guard<std::mutex> hold(mutex_);
  // Every call starts from the installer's own client, so that leaving TEST restores its client id.
  environment_.installerClientId = kInstallerClientId;
  environment_.scopes = kScopes;
  environment_.webClientId = kWebClientId;
  environment_.webScopes = std::string(kWebScopesPrefix) + kScopes;
  environment_.redirectBase = table.redirectBase();
  // Without a row the hosts and secrets keep their previous values. Straight after construction
  // those are empty, and send() then refuses requests.
  if (!row) return;
  environment_.identityHost = row->identityHost;
  environment_.delegatedHost = row->delegatedHost;
  // An empty client id or redirect base in the row means "use the default set above". Hosts and
  // secrets are copied even when empty, so those of the previous environment do not linger.
  if (!row->installerClientId.empty()) environment_.installerClientId = row->installerClientId;
  environment_.installerClientSecret = row->installerClientSecret;
  environment_.webClientSecret = row->webClientSecret;
  if (!row->redirectBase.empty()) environment_.redirectBase = row->redirectBase;
}

// Returns a whole copy, so a caller can build a request from one consistent set and hold no lock
// while it is in flight.
TAVOUserProfile::Environment TAVOUserProfile::environment() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return environment_;
}

const std::string& TAVOUserProfile::getDeviceName() {
  // Concurrent first callers wait here until one of them has set the name. It is not written
  // again, so the reference can be read without a lock.
  std::call_once(deviceNameOnce_, [this] {
    log(quil::QUIL_LOG_INFO, kGettingDeviceName);
    std::string name;
    const int status = getMachineName(name);
    if (status == 0) {
      log(quil::QUIL_LOG_INFO, kGotDeviceName);
      deviceName_ = UrlEncoded(name);
    } else {
      log(quil::QUIL_LOG_WARN, kDeviceNameFailed, status);
      // A name is sent even when the machine's cannot be read. This GUID is generated separately
      // from the device id.
      deviceName_ = PlainGuid();
    }
  });
  return deviceName_;
}

const std::string& TAVOUserProfile::getDeviceId() {
  // The authorisation URL and both token exchanges send this id, so one value has to last for the
  // profile's whole life.
  std::call_once(deviceIdOnce_, [this] {
    deviceId_ = PlainGuid();
    log(quil::QUIL_LOG_WARN, kDeviceIdGenerated);
  });
  return deviceId_;
}

// Completes the caller's request with the logger, which is why it is taken by non-const reference,
// and sends it once without a retry. A result of 0 means success; the body comes back beside it.
TAVOUserProfile::Reply TAVOUserProfile::send(IdentityRequest& request, const std::string& host, Connector connector) {
  Reply reply;
  // Set for both connector kinds, since the missing-host line below needs it even when withLogger
  // is false.
  request.logger = logger();
  request.withLogger = connector == Connector::kApplicationLogger;
  // The host is passed separately because baseURL cannot show that it is missing: an empty host
  // plus kTokenPath still gives "/tavo/token/v1".
  if (host.empty()) {
    // exchange() returns the old value, so just one caller sees false and logs, even when several
    // threads get here together. setEnvironment does not clear the flag.
    if (!missingHostLogged_.exchange(true)) {
      const quil::TaggedLog log{kLogTag, request.logger};
      log(quil::QUIL_LOG_ERROR, kMissingHost);
    }
    reply.result = kResultEmptyBaseUrl;
    return reply;
  }
  reply.result = SendIdentityRequest(request, reply.body);
  return reply;
}

// Each getter returns by value, and the copy is made before the guard releases the mutex. The
// mutex is not recursive, so code that already holds it must read the field directly.
#define GUARDED_GETTER(type, name, field)     \
  type TAVOUserProfile::name() const {        \
    std::lock_guard<std::mutex> hold(mutex_); \
    return field;                             \
  }

// Each getter locks for itself, so two calls in a row can fall on either side of a setEnvironment.
// Code that needs several of these values together should take one environment() copy.
GUARDED_GETTER(std::string, getIdentityHost, environment_.identityHost)
GUARDED_GETTER(std::string, getDelegatedHost, environment_.delegatedHost)
GUARDED_GETTER(std::string, getRedirectBase, environment_.redirectBase)
GUARDED_GETTER(std::string, getInstallerClientId, environment_.installerClientId)
GUARDED_GETTER(std::string, getWebClientId, environment_.webClientId)
GUARDED_GETTER(std::string, getScopes, environment_.scopes)
GUARDED_GETTER(std::string, getWebScopes, environment_.webScopes)
GUARDED_GETTER(std::string, getServiceLevel, serviceLevel_)
GUARDED_GETTER(std::string, getServiceCode, serviceCode_)
GUARDED_GETTER(std::string, getCountryCode, countryCode_)
GUARDED_GETTER(std::string, getProxyUser, proxyUser_)
GUARDED_GETTER(std::string, getProxyPassword, proxyPassword_)
GUARDED_GETTER(std::string, getDeviceToken, deviceToken_)
GUARDED_GETTER(std::string, getProfileJson, profileJson_)
GUARDED_GETTER(std::string, getAccessToken, accessToken_)
GUARDED_GETTER(std::string, getUserId, userId_)
GUARDED_GETTER(std::string, getUserIdLocalPart, userIdLocalPart_)
GUARDED_GETTER(std::string, getOrgIdsJoined, orgIdsJoined_)
GUARDED_GETTER(std::string, getEmail, email_)
GUARDED_GETTER(bool, getOrgsFetched, orgsFetched_)
GUARDED_GETTER(std::vector<std::string>, getOrgIds, orgIds_)

#undef GUARDED_GETTER

void TAVOUserProfile::setDeviceToken(const std::string& token) {
  // An empty token is accepted and amounts to clearing it: initWithDeviceToken then returns false
  // without sending anything.
  std::lock_guard<std::mutex> hold(mutex_);
  deviceToken_ = token;
}

void TAVOUserProfile::setProxyCredentials(const std::string& user, const std::string& password) {
  // initWithDeviceToken sends these copies, so later changes in the context do not reach it until
  // this is called again.
  std::lock_guard<std::mutex> hold(mutex_);
  proxyUser_ = user;
  proxyPassword_ = password;
}
