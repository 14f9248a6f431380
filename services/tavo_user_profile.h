// TAVOUserProfile: the installer's client of the maker's identity service, one per process, held by value in the
// application context. It keeps the chosen environment's endpoints and client credentials (bundle resource
// "identity_services.xml", see identity_services.h), names this device, signs the user in with the device-token
// flow, checks the network on a thread of its own, makes single sign-on and jump URLs, keeps the user's profile
// and organisations, and talks to the identity library that remembers the signed-in user of the machine.
//
// Thread rules: the workflow thread, the main thread (view mediator), the network-check thread and readers in
// other subsystems use one profile at once. The fields that sign-in writes (tokens, the profile JSON and what is
// taken from it, the organisations, the proxy credentials) and the environment are guarded by one mutex and read
// as copies through the getters; no lock is held while a request is in flight. The device id and name are made
// exactly once, also when two threads ask first; the returned references never change afterwards. The network
// status is atomic. The identity library's callback writes the callback fields under a process-wide lock and
// wakes the one waiting operation.
//
// Ownership: the profile owns the network-check thread and joins it in its destructor. It does not own the
// application context it reads (locale, proxy credentials, logger); without one it reads the registered context.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/native_thread.h"
#include "foundation/tagged_log.h"
#include "services/identity_timings.h"
#include "services/tavo_lib_session.h"

class ApplicationContextInterface;

namespace Json {
class Value;
}

namespace quil {
class AbstractLogger;
}

struct IdentityRequest;

class TAVOUserProfile {
 public:
  // networkStatus values.
  static constexpr int kNetworkUnknown = -1;
  static constexpr int kNetworkReachable = 0;
  static constexpr int kNetworkUnavailable = 1;
  static constexpr int kNetworkProxyAuthenticationNeeded = 2;

  // Production until setEnvironment chooses another.
  explicit TAVOUserProfile(ApplicationContextInterface* context = nullptr);
  // Joins the network check (never cancels it).
  ~TAVOUserProfile();
  TAVOUserProfile(const TAVOUserProfile&) = delete;
  TAVOUserProfile& operator=(const TAVOUserProfile&) = delete;

  // Tests: shorter waits. Set before the profile is shared.
  void setTimings(const IdentityServiceTimings& service, const IdentityLibraryTimings& library);

  // --- Environment and device identity ---
  // Restores the installer's client id and scopes, then applies the row of exactly this name, if there is one.
  void setEnvironment(const std::string& name);
  // The machine's name, percent-encoded (a generated id when the name cannot be read).
  const std::string& getDeviceName();
  // 32 upper-case hexadecimal digits, new for each run of the installer.
  const std::string& getDeviceId();

  // --- Device-token sign-in and network check ---
  std::string getAuthorizeURL(const std::string& locale, const std::string& contextId);
  // Exchanges the code from the redirect URL for a device token (kept in deviceToken).
  bool getDeviceTokenFromAuthCode(const std::string& code);
  // Exchanges deviceToken for the access token and profile; false without a token, when the request failed or
  // the reply is not a JSON object (the profile is then left as it was).
  bool initWithDeviceToken();
  // runOnThread: starts the check on the profile's thread and returns at once (false when it cannot start);
  // otherwise checks on the calling thread. The result is networkStatus.
  bool getSocialProvidersList(bool runOnThread = true);
  static void socialProvidersThreadProc(void* profile);
  // Joins the check and returns networkStatus.
  int waitForSocialProvidersThread();

  // --- Single sign-on, jump URLs, profile and organisations ---
  bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl);
  // A signed-in form of url for the jump target ("pelis", "lmHome"); on a failed request resultUrl is url.
  bool getJumpURL(const std::string& url, const std::string& target, const std::string& locale, std::string& resultUrl);
  std::string buildJumpTokenQuery(const std::string& targetClientId, const std::string& redirectUri,
                                  const std::string& targetScope, const std::string& targetResponseType,
                                  const std::string& locale);
  void appendClientId(std::string& url);
  // Takes a profile document: the user, the access token and, with fetchOrganizations, the organisations.
  void getUserProfileJson(const std::string& profileJson, bool fetchOrganizations);
  // Fetches the organisations once per process (a failed request is tried again by a later call).
  void getOrganizations();
  bool parseTAVOOrganizationsAPIResponse(const std::string& body);
  // Collects the "orgRef"."ident" values of the root object or of objects in (nested) arrays under the root.
  static bool parseOrganizationsJson(const Json::Value& value, const std::string& prefix, std::string& out,
                                     std::vector<std::string>& list);

  // --- Identity library ---
  bool openTAVOLibSessionWithXMLParams(TAVOLibSession& session, const std::string& proxyUser,
                                       const std::string& proxyPassword);
  void closeTAVOLibSession(TAVOLibSession& session);
  // The callback handed to the library with a request: one per request slot, so that an answer names the request
  // it belongs to (see tavo_library_session.cc).
  template <size_t Request>
  static void TavolibCallback(int code, const char* text);
  // True when a user is signed in on this machine; the profile is then filled from the library's answer.
  bool getDefaultUserForClientId();
  // Hands deviceToken to the library, which keeps it, and fills the profile from its answer (true without a token).
  bool storeDeviceTokenAndGetDefaultUser();

  // --- Copies of the fields ---
  std::string getIdentityHost() const;
  std::string getDelegatedHost() const;
  // The redirect base the sign-in pages end at (the "redirect_uri" of the environment's table), as the table has it.
  std::string getRedirectBase() const;
  std::string getInstallerClientId() const;
  std::string getWebClientId() const;
  std::string getScopes() const;
  std::string getWebScopes() const;
  std::string getServiceLevel() const;
  std::string getServiceCode() const;
  std::string getCountryCode() const;
  std::string getProxyUser() const;
  std::string getProxyPassword() const;
  std::string getDeviceToken() const;
  std::string getProfileJson() const;
  std::string getAccessToken() const;
  std::string getUserId() const;
  std::string getUserIdLocalPart() const;
  std::string getOrgIdsJoined() const;
  std::string getEmail() const;
  bool getOrgsFetched() const;
  std::vector<std::string> getOrgIds() const;
  int getNetworkStatus() const { return networkStatus_.load(); }

  // --- What other parts may write ---
  // The sign-in view stores a token it found in the redirect URL.
  void setDeviceToken(const std::string& token);
  // The workflow copies the application context's proxy credentials before it uses the identity library.
  void setProxyCredentials(const std::string& user, const std::string& password);

 private:
  struct Environment {
    std::string identityHost;
    std::string delegatedHost;
    std::string installerClientId;
    std::string installerClientSecret;
    std::string scopes;
    std::string webClientId;
    std::string webClientSecret;
    std::string webScopes;
    std::string redirectBase;
  };
  struct Reply {
    int32_t result = 0;
    std::string body;
  };
  enum class Connector { kApplicationLogger, kNoLogger };

  ApplicationContextInterface* context() const;
  quil::AbstractLogger* logger() const;
  // The component's lines, through the application's logger of the moment.
  const quil::TaggedLog log{"TAVOUserProfile", [this] { return logger(); }};
  Environment environment() const;
  // Sends the request unless its host is empty (then the connector's result for an empty base URL, logged once).
  Reply send(IdentityRequest& request, const std::string& host, Connector connector);
  // The profile document as getUserProfileJson takes it; false when it is not a JSON object.
  bool takeProfile(const std::string& text, bool fetchOrganizations);
  // One library request answered through the callback: false (logged) when it was refused or timed out.
  bool requestThroughCallback(TAVOLibSession& session, bool deviceToken, const std::string& requestXml);
  bool buildRequestXml(bool deviceToken, const std::string& userGuid, std::string& xml);

  ApplicationContextInterface* const context_;
  IdentityServiceTimings serviceTimings_;
  IdentityLibraryTimings libraryTimings_;

  mutable std::mutex mutex_;  // guards everything down to orgIds_
  Environment environment_;
  std::string serviceLevel_;
  std::string serviceCode_;
  std::string countryCode_;
  std::string proxyUser_;
  std::string proxyPassword_;
  std::string deviceToken_;
  std::string profileJson_;
  std::string accessToken_;
  std::string userId_;
  std::string userIdLocalPart_;
  std::string orgIdsJoined_;
  std::string email_;
  bool orgsFetched_ = false;
  std::vector<std::string> orgIds_;

  std::once_flag deviceIdOnce_;
  std::string deviceId_;
  std::once_flag deviceNameOnce_;
  std::string deviceName_;
  std::atomic<bool> missingHostLogged_{false};

  // Guarded by the process-wide callback lock (see TavolibCallback).
  bool callbackReceived_ = false;
  int32_t callbackCode_ = 0;
  std::string callbackText_;

  std::atomic<int> networkStatus_{kNetworkUnknown};
  std::mutex threadMutex_;  // guards socialProvidersThread_
  QUILUtils::NativeThread socialProvidersThread_{false};
};
