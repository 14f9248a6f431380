// TAVOUserProfile: the device-token sign-in (authorisation URL, code exchange, device-token exchange) and the
// network check on the profile's own thread.
#include <json/json.h>

#include "app/application_context_interface.h"
#include "foundation/installer_version.h"
#include "services/internal/identity_request.h"
#include "services/internal/identity_text.h"
#include "services/internal/network_status.h"
#include "services/tavo_user_profile.h"

namespace {

constexpr char kLogTag[] = "TAVOUserProfile";

constexpr char kAuthorizePath[] = "/tavo/authorize/v1/";
constexpr char kTokenPath[] = "/tavo/token/v1";
constexpr char kProvidersPath[] = "/tavo/social/v1/providers";
// Application code and installer version, as the identity service expects them.
constexpr char kStateValue[] = "{\"ac\":\"LMInstaller\",\"av\":\"" QUIL_INSTALLER_VERSION "\"}";
// The device-token request sends this fixed locale, while getAuthorizeURL takes its locale from
// the caller.
constexpr char kDeviceTokenLocale[] = "en_US";

constexpr char kClientIdHeader[] = "X-TAVO-ClientId";
constexpr char kContentTypeHeader[] = "Content-Type";
constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

constexpr char kCodeExchangeFailed[] = "Failed to get device token from authentication code with error code %d";
constexpr char kGotDeviceToken[] = "Got device token response successfully";
constexpr char kDeviceTokenUnparsable[] = "Failed to parse response to get device token";
constexpr char kInitWithDeviceToken[] = "initWithDeviceToken";
constexpr char kDeviceTokenResponse[] = "sendHTTPRequest response:%d";
constexpr char kThreadFailed[] = "failed to create a new thread for social providers call.";
constexpr char kCheckStarting[] = "Getting TAVO Url for Network Check and getSocialProvidersList";
constexpr char kCheckSending[] = "Checking Network Conditions and getSocialProvidersList";
constexpr char kCheckResponse[] = "getSocialProvidersList response:%d";

}  // namespace

// Builds the sign-in page's address from one copy of the environment, so that host, client id,
// scopes and redirect base belong together even if setEnvironment runs on another thread
// meanwhile.
std::string TAVOUserProfile::getAuthorizeURL(const std::string& locale, const std::string& contextId) {
  const Environment env = environment();
  std::string url = env.identityHost + kAuthorizePath;
  url += "?client_id=" + env.installerClientId;
  // The state is JSON text, whose braces and quotes cannot stand raw in a query.
  url += "&state=" + UrlEncoded(kStateValue);
  url += "&response_type=device";
  // Neither device value is encoded here: the id is plain hexadecimal digits, and getDeviceName
  // already returns encoded text, whose percent signs a second pass would encode again.
  url += "&device_id=" + getDeviceId();
  url += "&device_name=" + getDeviceName();
  url += "&scope=" + env.scopes;
  url += "&redirect_uri=" + env.redirectBase;
  url += "&force_marketing_permission=true";
  url += "&locale=" + UrlEncoded(locale);
  // The context id comes from the unsigned launch data: encoded, so that it stays one parameter.
  if (!contextId.empty()) url += "&ctx_id=" + UrlEncoded(contextId);
  return url;
}

// First of the two exchanges: trades the code for a device token and stores it, where
// initWithDeviceToken later picks it up. It signs in as the web client, whereas the second
// exchange uses the installer's. Each false return leaves an earlier device token in place.
bool TAVOUserProfile::getDeviceTokenFromAuthCode(const std::string& code) {
  const Environment env = environment();
  ApplicationContextInterface* ctx = context();
  IdentityRequest request;
  request.method = "POST";
  request.baseURL = env.identityHost + kTokenPath;
  request.headers = {{kContentTypeHeader, kFormContentType}, {kClientIdHeader, env.webClientId}};
  // Each variable value is encoded, so that an "&" or "=" inside a code or secret cannot start
  // another form field.
  request.body = "grant_type=bearer_authorization_code_device&device_id=" + UrlEncoded(getDeviceId()) +
                 "&code=" + UrlEncoded(code) + "&client_id=" + UrlEncoded(env.webClientId) +
                 "&client_secret=" + UrlEncoded(env.webClientSecret);
  request.timeoutSeconds = serviceTimings_.tokenRequestSeconds;
  // The context may be null, and the request then goes out with its proxy fields as they were
  // constructed.
  if (ctx != nullptr) {
    request.proxyUser = ctx->getProxyUserName();
    request.proxyPassword = ctx->getProxyPassword();
  }
  request.secrets = {code, env.webClientSecret};
  const Reply reply = send(request, env.identityHost, Connector::kApplicationLogger);
  if (reply.result != 0) {
    // The result covers requests that were never sent as well: with an empty identity host send()
    // returns 4, and the line ends in "error code 4".
    log(quil::QUIL_LOG_ERROR, kCodeExchangeFailed, reply.result);
    return false;
  }
  // This line means only that the request succeeded. The body is not parsed yet, so the "Failed to
  // parse" line can still follow it.
  log(quil::QUIL_LOG_DEBUG, kGotDeviceToken);
  Json::Value document;
  // Only an object has members: any other reply counts as unparsable.
  if (!ParseJson(reply.body, document) || !document.isObject()) {
    log(quil::QUIL_LOG_ERROR, kDeviceTokenUnparsable);
    return false;
  }
  // On a non-const Json::Value, operator[] adds a null member for an absent name and returns it,
  // so a reply without "device_token" still gives JsonText a value to read.
  setDeviceToken(JsonText(document["device_token"]));
  return true;
}

// Second exchange: trades the stored device token for the profile document and hands that to
// getUserProfileJson. It needs a token from getDeviceTokenFromAuthCode or setDeviceToken first.
bool TAVOUserProfile::initWithDeviceToken() {
  log(quil::QUIL_LOG_TRACE, kInitWithDeviceToken);
  // One copy serves both the body and the secrets list, so they agree even if another thread
  // stores a new token in between.
  const std::string token = getDeviceToken();
  if (token.empty()) return false;
  const Environment env = environment();
  IdentityRequest request;
  request.method = "POST";
  request.baseURL = env.identityHost + kTokenPath;
  request.headers = {{kContentTypeHeader, kFormContentType}, {kClientIdHeader, env.installerClientId}};
  request.body = "grant_type=device&device_id=" + UrlEncoded(getDeviceId()) + "&device_token=" + UrlEncoded(token) +
                 "&client_id=" + UrlEncoded(env.installerClientId) +
                 "&client_secret=" + UrlEncoded(env.installerClientSecret) + "&scope=" + env.scopes +
                 "&locale=" + kDeviceTokenLocale;
  request.timeoutSeconds = serviceTimings_.tokenRequestSeconds;
  // These are the profile's own copies, not the context's values as in the other two requests, so
  // setProxyCredentials has to run first where the proxy asks for a user.
  request.proxyUser = getProxyUser();
  request.proxyPassword = getProxyPassword();
  request.secrets = {token, env.installerClientSecret};
  const Reply reply = send(request, env.identityHost, Connector::kApplicationLogger);
  log(quil::QUIL_LOG_TRACE, kDeviceTokenResponse, reply.result);
  // An error reply is no profile, whatever its body holds.
  if (reply.result != 0) return false;
  Json::Value document;
  // Parsed only to decide the return value: getUserProfileJson returns nothing and takes the raw
  // text, so a malformed reply has to be caught before the call.
  if (!ParseJson(reply.body, document) || !document.isObject()) return false;
  getUserProfileJson(reply.body, true);
  return true;
}

// Works in two modes. With true it starts a thread whose entry function calls this method again
// with false; with false it sends the request on the calling thread. The list of providers in the
// reply is not read, since only the request's result matters for the network status.
bool TAVOUserProfile::getSocialProvidersList(bool runOnThread) {
  // This branch must not take threadMutex_: it also runs on the check's own thread, while
  // waitForSocialProvidersThread or the destructor may hold that mutex and wait for the thread to
  // end.
  if (!runOnThread) {
    log(quil::QUIL_LOG_TRACE, kCheckStarting);
    const Environment env = environment();
    ApplicationContextInterface* ctx = context();
    IdentityRequest request;
    request.method = "GET";
    request.baseURL = env.identityHost + kProvidersPath + "?device_id=" + UrlEncoded(getDeviceId()) +
                      "&client_id=" + UrlEncoded(env.installerClientId);
    request.headers = {{kClientIdHeader, env.installerClientId}};
    request.timeoutSeconds = serviceTimings_.networkCheckSeconds;
    if (ctx != nullptr) {
      request.proxyUser = ctx->getProxyUserName();
      request.proxyPassword = ctx->getProxyPassword();
    }
    log(quil::QUIL_LOG_TRACE, kCheckSending);
    const Reply reply = send(request, env.identityHost, Connector::kApplicationLogger);
    log(quil::QUIL_LOG_TRACE, kCheckResponse, reply.result);
    // The outcome is reported here alone. The return value is true even when the request failed,
    // so callers have to read networkStatus_.
    networkStatus_.store(NetworkStatusForResult(reply.result));
    return true;
  }

  // Held from the wait to the start, so that two callers cannot both start a thread. A second
  // caller blocks until the first has finished here.
  std::lock_guard<std::mutex> hold(threadMutex_);
  // The earlier check ends first, so that its result cannot overwrite the new one's "not known".
  socialProvidersThread_.waitForFinish(nullptr, false);
  // Reset before the thread starts, because a quick check could otherwise store its result first
  // and have it overwritten.
  networkStatus_.store(kNetworkUnknown);
  pthread_t started{};
  // The thread gets a bare pointer to this profile, which the destructor keeps valid by joining. A
  // start counts as failed when the call returns false or leaves the thread id at zero;
  // networkStatus_ then stays at kNetworkUnknown.
  if (!socialProvidersThread_.createNativeThread(&TAVOUserProfile::socialProvidersThreadProc, this, &started) ||
      started == pthread_t{}) {
    log(quil::QUIL_LOG_WARN, kThreadFailed);
    return false;
  }
  return true;
}

// Static, because the thread takes a plain function and one pointer, here the profile passed as
// "this". The argument must be false: with true the thread would wait for its own end.
void TAVOUserProfile::socialProvidersThreadProc(void* profile) {
  static_cast<TAVOUserProfile*>(profile)->getSocialProvidersList(false);
}

// Blocks until a running check has ended, then returns its status, or kNetworkUnknown if no check
// has stored a result.
int TAVOUserProfile::waitForSocialProvidersThread() {
  {
    std::lock_guard<std::mutex> hold(threadMutex_);
    socialProvidersThread_.waitForFinish(nullptr, false);
  }
  // Read after the join, so a check that was running has already stored its result. The value is
  // atomic and needs no lock.
  return networkStatus_.load();
}
