// Stand-in for the maker's identity service, as routes on a loopback test server (LocalServices installs them,
// so the local-services program serves them too):
//   GET  /tavo/authorize/v1/                   the sign-in page: a form for the device named in the query
//   POST /tavo/authorize/v1/                   the form: 302 to the redirect base with a one-time "code"
//   POST /tavo/token/v1                        grant_type "bearer_authorization_code_device" (a code for a device
//                                              token) and "device" (a device token for the profile JSON)
//   GET  /tavo/social/v1/providers             the network check
//   POST /tavo/jumptoken/v1                    a jump URL for a signed-in user
//   GET  /tavo/organizations/v2                the user's organisations (a root array of "orgRef" objects)
//   GET  /quorv/delegation/browser/v1/urls     the single sign-on URL pair
// Each checks what the real service checks: the client id in the query or form and in "X-TAVO-ClientId", the
// client secret, the redirect base, the device the code or token was issued to, codes used once, tokens it
// issued. A refusal is 400 (401 for a bad bearer token) with a JSON error. Form bodies and queries are decoded
// as a server decodes them ("+" is a blank), and every token request is kept as the service read it.
//
// What it issues: access tokens shaped as JWTs; device tokens and codes not (device tokens hold "+", "/" and
// "="), so a test that finds one in a log caught our own logging, not the log's token mask.
//
// Fault switches per endpoint: another status, an empty body, a body that is not JSON, JSON that is not an
// object, a body of the test's, a damaged gzip body, a delay.
//
// Thread rules: any member from the test thread while the server answers on its own threads (guarded).
// Ownership: the stand-in does not own the server; it lives as long as the server's routes may run.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testsupport/http_test_server.h"

namespace testsupport {

class IdentityStandIn {
 public:
  enum class Endpoint { kAuthorize, kToken, kProviders, kJumpToken, kOrganizations, kWebSignOn };

  struct Fault {
    std::optional<int> status = std::nullopt;  // this status, with the usual body
    bool emptyBody = false;
    bool notJson = false;
    bool nonObjectJson = false;                      // "[]"
    std::optional<std::string> body = std::nullopt;  // this body instead of the usual one
    bool corruptGzip = false;                        // the body gzip-encoded and cut short
    std::chrono::milliseconds delay{0};
  };

  // The clients the service knows, and where it sends the browser after a sign-in.
  struct Clients {
    std::string installerClientId = "FkkurbgsbBpqtNoikzzwab_l7_6";
    std::string installerClientSecret;
    std::string webClientId = "ElpfpjxrrJfefAeelnqokmNye_w3_4";
    std::string webClientSecret;
    std::string redirectBase;
  };

  // The user who signs in.
  struct User {
    std::string userId = "3F1C22A85E0B4D9C0A1B2C3D@MorvaID";
    std::string email = "ann@example.com";
    std::string countryCode = "DE";
    std::string serviceLevel = "CS_LVL_2";
    std::string serviceCode = "lumera_plan";
    std::vector<std::string> organizations = {"5A1E22B0@MorvaOrg", "7C3F44D2@MorvaOrg"};
  };

  // One request to the token endpoint, as the service read it.
  struct TokenRequest {
    std::string clientIdHeader;
    std::vector<std::pair<std::string, std::string>> fields;  // decoded, in order
    int status = 0;                                           // what the service answered (before faults)

    // The first field of that name ("" when absent).
    std::string Field(const std::string& name) const;
  };

  static constexpr char kAuthorizePath[] = "/tavo/authorize/v1/";
  static constexpr char kTokenPath[] = "/tavo/token/v1";
  static constexpr char kProvidersPath[] = "/tavo/social/v1/providers";
  static constexpr char kJumpTokenPath[] = "/tavo/jumptoken/v1";
  static constexpr char kOrganizationsPath[] = "/tavo/organizations/v2";
  static constexpr char kWebSignOnPath[] = "/quorv/delegation/browser/v1/urls";

  // Installs the routes on the server.
  explicit IdentityStandIn(HttpTestServer& server);
  IdentityStandIn(const IdentityStandIn&) = delete;
  IdentityStandIn& operator=(const IdentityStandIn&) = delete;

  void SetClients(Clients clients);
  Clients clients() const;
  void SetUser(User user);
  void SetFault(Endpoint endpoint, Fault fault);
  void ClearFaults();

  // As if the user had signed in on device `deviceId`: a device token the token endpoint takes from it.
  std::string IssueDeviceToken(const std::string& deviceId);
  // As if the user had signed in through the browser on device `deviceId`: a one-time code the token endpoint
  // exchanges for a device token.
  std::string IssueCode(const std::string& deviceId);
  // An access token of the user that the organisations and jump-token endpoints take.
  std::string IssueAccessToken();

  // Whether the token is an access token this stand-in issued (other services take it as a bearer token).
  bool IsAccessToken(const std::string& token) const;

  std::vector<TokenRequest> TokenRequests() const;
  // Every code, device token, access token and sign-on ticket handed out so far.
  std::vector<std::string> Issued() const;

  // The clients of one environment row of an identity_services.xml (nullopt when the file or the row is
  // missing).
  static std::optional<Clients> ClientsFromServicesFile(const std::string& path, const std::string& environment);

  // Splits a form body or query into decoded fields, in order.
  static std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& text);

 private:
  struct Grant {
    std::string deviceId;
    bool used = false;
  };

  HttpReply Authorize(const RecordedRequest& request);
  HttpReply AuthorizeForm(const RecordedRequest& request);
  HttpReply Token(const RecordedRequest& request);
  HttpReply Providers(const RecordedRequest& request);
  HttpReply JumpToken(const RecordedRequest& request);
  HttpReply Organizations(const RecordedRequest& request);
  HttpReply WebSignOn(const RecordedRequest& request);
  HttpReply Answer(Endpoint endpoint, int status, std::string body);
  // Called with the lock held.
  std::string RandomHex(size_t bytes);
  std::string NewCode(const std::string& deviceId);
  std::string NewDeviceToken(const std::string& deviceId);
  std::string NewAccessToken();
  std::string ProfileJson(const std::string& accessToken) const;

  HttpTestServer& server_;
  mutable std::mutex mutex_;
  Clients clients_;
  User user_;
  std::map<Endpoint, Fault> faults_;
  std::map<std::string, Grant> codes_;
  std::map<std::string, Grant> deviceTokens_;
  std::vector<std::string> accessTokens_;
  std::vector<std::string> issued_;
  std::vector<TokenRequest> tokenRequests_;
  std::mt19937_64 random_;
};

}  // namespace testsupport
