// The device-token sign-in end to end on the identity stand-in (https), the network check, what the client does
// with every kind of bad answer, and the profile's fields written and read from several threads at once.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "foundation/http_connector.h"
#include "foundation/logger.h"
#include "services/internal/identity_text.h"
#include "services/internal/network_status.h"
#include "services/tavo_user_profile.h"
#include "services/tests/identity_test_support.h"
#include "testsupport/forked_child.h"

namespace {

using identity_test::IdentityEnvironment;
using testsupport::IdentityStandIn;
using Endpoint = testsupport::IdentityStandIn::Endpoint;

// The jump URL must end with this id. It is 27 characters long, and with the 11 of "?client_id="
// in front it makes the 38 that the device flow test cuts from the end of that URL.
constexpr char kInstallerClientId[] = "FkkurbgsbBpqtNoikzzwab_l7_6";
// The id the code exchange must send, both as a form field and as the client id header; the jump
// URL ends with the other id.
constexpr char kWebClientId[] = "ElpfpjxrrJfefAeelnqokmNye_w3_4";

// The answer to one Browse call. The headers sit in a plain map, so a lookup must use the exact
// spelling, as in "Location".
struct Page {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// What a browser would do with a URL: one request, redirects not followed. Its lines are the browser's, not the
// installer's, and go nowhere.
Page Browse(const std::string& method, const std::string& url, const std::string& formBody = "") {
  testing_log::RecordingLogger browserLog;
  QUILUtils::HTTPConnector connector;
  connector.setLogger(&browserLog);
  QUILUtils::HTTPRequest request;
  request.baseURL = url;
  request.method = method;
  request.body = formBody;
  request.timeout = 10;
  // A POST carries its fields in the body, and this type says that they are form encoded; a GET
  // has them in the URL.
  if (method == "POST") request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  Page page;
  // The result of the call is not looked at here, so callers must check the status before they
  // rely on the body or the headers.
  connector.sendHTTPRequest(request, &page.headers, page.body);
  page.status = connector.getHTTPResponseCode();
  return page;
}

// The order of the pairs matters: "&amp;" comes last so that text is unescaped once. "&amp;lt;"
// stands for the text "&lt;" and ends as that; with "&amp;" replaced first it would go on to
// become "<".
std::string HtmlUnescaped(std::string text) {
  for (const auto& [entity, c] :
       {std::pair<const char*, const char*>{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    StringUtils::Replace(text, entity, c);
  }
  return text;
}

// The sign-in page's form, filled in and sent as the browser sends it.
std::string SubmittedForm(const std::string& page) {
  std::string body;
  // Only an input whose value attribute directly follows its name, one space apart, counts as a
  // field; an input written in another way is left out of the form.
  const std::regex input("name=\"([^\"]+)\" value=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), input); it != std::sregex_iterator(); ++it) {
    // First the HTML escapes are undone, then the value is encoded for the form. Without the first
    // step the service would receive "&amp;" where the page means "&".
    std::string value = HtmlUnescaped((*it)[2]);
    StringUtils::GetURLEncodedString(value);
    // Every field but the first gets a "&" in front, so a=1 and b=2 give "a=1&b=2". Names are sent
    // as they stand in the page; only values are encoded.
    body += (body.empty() ? "" : "&") + (*it)[1].str() + "=" + value;
  }
  return body;
}

// Gives the decoded value of the first field with this name. A URL without a query, a missing
// field and an empty one all give "", so a caller that needs the value must check that it is not
// empty.
std::string QueryValue(const std::string& url, const std::string& name) {
  const size_t mark = url.find('?');
  if (mark == std::string::npos) return "";
  for (const auto& [key, value] : IdentityStandIn::DecodeForm(url.substr(mark + 1))) {
    if (key == name) return value;
  }
  return "";
}

// The decoded fields of the last request that reached the stand-in on a path (its query for a GET).
std::vector<std::pair<std::string, std::string>> LastFields(IdentityEnvironment& env, const std::string& path) {
  // Each later match replaces the earlier one, which leaves the last request in the list. If none
  // was made to the path the result is empty.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& request : env.services().Requests()) {
    if (request.Path() == path)
      fields = IdentityStandIn::DecodeForm(request.method == "GET" ? request.Query() : request.body);
  }
  return fields;
}

// Shows whether outside text stayed inside its own field: a value such as "a&client_id=x" that is
// sent without encoding would raise the count of client_id to 2. Each comparison adds 0 or 1.
int FieldCount(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name) {
  int count = 0;
  for (const auto& field : fields) count += field.first == name;
  return count;
}

// Returns the first match, and "" for a field that is absent as well as for one sent empty. Where
// the difference matters, FieldCount must be asked too.
std::string Field(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name) {
  for (const auto& field : fields) {
    if (field.first == name) return field.second;
  }
  return "";
}

// The whole device flow, with the application's lines in a recording logger or in the installer's log file.
class DeviceFlowTest : public ::testing::TestWithParam<bool> {};

// Each step feeds the next, and so the order is fixed: the redirect's code buys the device token,
// the device token buys the profile, and the jump and single sign-on calls come once the profile
// is signed in. The steps that later ones build on are therefore ASSERTs.
TEST_P(DeviceFlowTest, SignsInOnTheStandInAndKeepsTheProfileWithItsOrganisations) {
  IdentityEnvironment env;
  ASSERT_TRUE(env.Start());
  const bool logFile = GetParam();
  // The logger is swapped before env.Profile() is called, so that the profile is made from a
  // context that already points at the log file.
  if (logFile) {
    Logger::getInstance()->setLogLevel(Logger::LOG_TRACE, "TAVO", "session");
    env.context().logger = Logger::getInstance();
  }
  auto profile = env.Profile();

  // The sign-in page for this device; its form sends the browser to the redirect base with a code.
  const std::string authorizeUrl = profile->getAuthorizeURL("en_US", "a&redirect_uri=x");
  const Page page = Browse("GET", authorizeUrl);
  ASSERT_EQ(page.status, 200) << page.body;
  const auto query = LastFields(env, IdentityStandIn::kAuthorizePath);
  // The context id passed in holds "&redirect_uri=x". Pasted raw into the URL it would arrive as
  // ctx_id "a" and a second redirect_uri; one redirect_uri and the whole text in ctx_id show that
  // it was encoded.
  EXPECT_EQ(FieldCount(query, "redirect_uri"), 1);
  EXPECT_EQ(Field(query, "ctx_id"), "a&redirect_uri=x");
  EXPECT_EQ(Field(query, "state"), "{\"ac\":\"LMInstaller\",\"av\":\"5.3.0.48\"}");
  // What a person meets there: the user's e-mail address filled in, a password field and the button the page
  // walker clicks; the form sends neither field, only what the service needs.
  for (const char* part : {"value=\"ann@example.com\"", "type=\"password\"", "id=\"sign-in\""}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(SubmittedForm(page.body).find("example.com"), std::string::npos) << SubmittedForm(page.body);
  const Page redirect =
      Browse("POST", env.services().BaseUrl() + IdentityStandIn::kAuthorizePath, SubmittedForm(page.body));
  // Browse does not follow redirects, so the 302 itself is seen here and its Location header can
  // be read for the code.
  ASSERT_EQ(redirect.status, 302) << redirect.body;
  // The count is asked first because at() throws on a missing header. An empty location fails the
  // prefix check below with a readable message instead.
  const std::string location = redirect.headers.count("Location") ? redirect.headers.at("Location") : "";
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  ASSERT_EQ(location.rfind(identity_test::kRedirectBase, 0), 0u) << location;
  const std::string code = QueryValue(location, "code");
  ASSERT_FALSE(code.empty());

  // The code buys one device token, once.
  ASSERT_TRUE(profile->getDeviceTokenFromAuthCode(code));
  const std::string deviceToken = profile->getDeviceToken();
  // In form data a raw "+" is decoded as a space, so a token that holds one puts the encoding of
  // the later exchange to the test as well.
  EXPECT_NE(deviceToken.find('+'), std::string::npos);
  // The second use of the code must fail and must leave the token from the first use in place.
  EXPECT_FALSE(profile->getDeviceTokenFromAuthCode(code));
  EXPECT_EQ(profile->getDeviceToken(), deviceToken);

  // The device token buys the profile; the organisations are fetched with it.
  ASSERT_TRUE(profile->initWithDeviceToken());
  // This test never calls SetUser, so the values of a default User are the ones to expect.
  const IdentityStandIn::User user;
  EXPECT_EQ(profile->getUserId(), user.userId);
  // This covers a plain user id; BadInputTest has the cases with several "@" and with none.
  EXPECT_EQ(profile->getUserIdLocalPart(), user.userId.substr(0, user.userId.find('@')));
  EXPECT_EQ(profile->getEmail(), user.email);
  EXPECT_EQ(profile->getCountryCode(), user.countryCode);
  EXPECT_EQ(profile->getServiceLevel(), user.serviceLevel);
  EXPECT_EQ(profile->getServiceCode(), user.serviceCode);
  // "eyJ" is how the base64url header of a JSON Web Token begins.
  EXPECT_EQ(profile->getAccessToken().rfind("eyJ", 0), 0u);
  EXPECT_TRUE(profile->getOrgsFetched());
  EXPECT_EQ(profile->getOrgIds(), user.organizations);
  // The ids are joined with a bare comma, without a space.
  EXPECT_EQ(profile->getOrgIdsJoined(), user.organizations[0] + "," + user.organizations[1]);
  const std::string profileJson = profile->getProfileJson();
  ASSERT_FALSE(profileJson.empty());
  // The fetched organisations have to go into the document, so it is written anew: compact, with
  // no space after a colon, and ended by one newline. A document that arrives with its
  // organisations is kept as received instead, which BadInputTest checks.
  EXPECT_EQ(profileJson.back(), '\n');
  EXPECT_EQ(profileJson.find(": "), std::string::npos) << profileJson;
  Json::Value document;
  ASSERT_TRUE(ParseJson(profileJson, document));
  ASSERT_EQ(document["zephAppendedOrgIds"].size(), 2u);
  EXPECT_EQ(document["zephAppendedOrgIds"][1].asString(), user.organizations[1]);

  // The organisations are fetched once per process; the request's query, which holds the token, is never logged.
  EXPECT_EQ(env.RequestsTo(IdentityStandIn::kOrganizationsPath), 1u);
  // Only the recording logger has entries to walk through; in the other variant the client's lines
  // go to the log file.
  if (!logFile) {
    bool masked = false;
    for (const auto& entry : env.logger().entries()) {
      // The path has to be followed directly by the masked query and a space, so a line that shows
      // any part of the real query does not match. One matching entry is enough.
      masked |= entry.text.find(std::string(IdentityStandIn::kOrganizationsPath) + "?**** ") != std::string::npos;
    }
    EXPECT_TRUE(masked);
  }
  // Asking again after a successful fetch must not send a request: the count stays at 1.
  profile->getOrganizations();
  EXPECT_EQ(env.RequestsTo(IdentityStandIn::kOrganizationsPath), 1u);

  // Signed in, the jump and single sign-on URLs can be made.
  std::string jumpUrl;
  ASSERT_TRUE(profile->getJumpURL("https://pages.example/plans", "lmHome", "en_US", jumpUrl));
  EXPECT_EQ(jumpUrl.find(env.services().BaseUrl() + "/jump/jt_"), 0u) << jumpUrl;
  // The tail is 38 characters, 11 for "?client_id=" and 27 for the id. An id of another length
  // needs another number here.
  EXPECT_EQ(jumpUrl.substr(jumpUrl.size() - 38), std::string("?client_id=") + kInstallerClientId);
  std::string internalUrl, externalUrl;
  ASSERT_TRUE(profile->getWebSSOUrls(internalUrl, externalUrl));
  EXPECT_NE(internalUrl.find("ticket=st_"), std::string::npos);
  // In the expected line the internal URL's path is followed at once by " and external_url", which
  // leaves no room for the ticket. The recording logger sees nothing when the log file is in use,
  // hence the alternative at the end.
  EXPECT_TRUE(env.logger().Has(quil::QUIL_LOG_INFO, "internal_url is " + env.services().BaseUrl() +
                                                        "/quorv/delegation/browser/v1/internal and external_url is " +
                                                        env.services().BaseUrl() +
                                                        "/quorv/delegation/browser/v1/external") ||
              logFile);

  if (logFile) {
    // One line that has to be there shows that the client's lines did go to the file.
    const std::string written = testsupport::ReadFile(env.sandbox().logFolder() + "/QZApp.log");
    EXPECT_NE(written.find("Got device token response successfully"), std::string::npos);
  }
  env.ExpectNoSecretLogged();
}

// The parameter answers whether the log file is used: false runs the flow with the recording
// logger, true with the installer's file. The lambda turns it into the readable end of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Loggers, DeviceFlowTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InstallerLogFile" : "RecordingLogger"; });

TEST(NetworkStatusTest, ResultsMapToTheStatusTheWorkflowReads) {
  struct Row {
    int32_t result;
    int status;
  };
  // 65 gives 0 although it lies between 5 and 66, which both give 1, so the failures are not one
  // range. HTTP status 404 gives 0 too: a server answered. The next test reaches 68 and 191
  // through real requests and finds the network unavailable and the proxy asking for
  // authentication.
  const Row rows[] = {{0, 0}, {404, 0}, {5, 1}, {66, 1}, {68, 1}, {178, 1}, {190, 2}, {191, 2}, {65, 0}, {2, 0}};
  for (const Row& row : rows) {
    EXPECT_EQ(NetworkStatusForResult(row.result), row.status) << row.result;
  }
}

TEST(NetworkCheckTest, RunsOnItsThreadAndReportsWhatTheNetworkSaid) {
  IdentityEnvironment env;
  ASSERT_TRUE(env.Start());
  testsupport::HttpTestServer proxy;
  ASSERT_TRUE(proxy.Start());
  // The proxy goes on refusing even when the right credentials arrive, which is what drives the
  // check to its proxy result; a proxy that accepted them would let the request through.
  proxy.RequireProxyAuth("carol", "proxy-pass-7f3", /*keepRefusing=*/true);
  // The password is registered before the first check runs, so that the search for secrets at the
  // end covers it.
  env.AddSecret("proxy-pass-7f3");
  // The arrange step changes the shared environment before the row's profile is made; the status
  // is what both checks of that row must report.
  struct Row {
    const char* name;
    std::function<void()> arrange;
    int status;
  };
  const std::string port = std::to_string(env.services().port());
  const Row rows[] = {
      {"the service answers", [] {}, TAVOUserProfile::kNetworkReachable},
      {"an HTTP error status is still a network",
       [&] { env.identity().SetFault(Endpoint::kProviders, {.status = 404}); }, TAVOUserProfile::kNetworkReachable},
      {"a body that cannot be decoded (68)",
       [&] { env.identity().SetFault(Endpoint::kProviders, {.corruptGzip = true}); },
       TAVOUserProfile::kNetworkUnavailable},
      {"the proxy keeps refusing the context's credentials (191)",
       [&] {
         // Two sources have to agree here: the context supplies the name and password, the
         // system's proxy settings supply the address. Only the HTTPS entries are set, since the
         // service is reached over https.
         env.context().proxyUserName = "carol";
         env.context().proxyPassword = "proxy-pass-7f3";
         env.proxies().Set(platform::ProxyDictionary{{platform::kProxyHTTPSEnable, "1"},
                                                     {platform::kProxyHTTPSProxy, "127.0.0.1"},
                                                     {platform::kProxyHTTPSPort, std::to_string(proxy.port())}});
       },
       TAVOUserProfile::kNetworkProxyAuthenticationNeeded},
      // The table refuses a host that is no valid address, so nothing is sent: the connector's 4, which the
      // check does not count as a missing network.
      {"a host the table refuses (4)",
       [&] {
         // The largest TCP port is 65535, so 99999 cannot belong to a valid address.
         env.WriteServices({{"LOCAL", {"https://127.0.0.1:99999", "https://127.0.0.1:99999", "s-a", "s-b", ""}}});
       },
       TAVOUserProfile::kNetworkReachable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one environment, so faults, service table, proxy settings and credentials are
    // put back first. The row's own change has to follow these resets, and the profile is made
    // last.
    env.identity().ClearFaults();
    env.UseStandIn();
    env.proxies().Set(platform::ProxyDictionary{});
    env.context().proxyUserName.clear();
    env.context().proxyPassword.clear();
    row.arrange();
    auto profile = env.Profile();
    // Waiting before any check was started must return at once with the unknown status and not
    // block.
    EXPECT_EQ(profile->waitForSocialProvidersThread(), TAVOUserProfile::kNetworkUnknown);
    ASSERT_TRUE(profile->getSocialProvidersList(true));
    EXPECT_EQ(profile->waitForSocialProvidersThread(), row.status);
    // A second check starts afresh.
    ASSERT_TRUE(profile->getSocialProvidersList(true));
    EXPECT_EQ(profile->waitForSocialProvidersThread(), row.status);
  }
  const auto reached = proxy.Requests();
  // front() and back() are undefined on an empty list, so this has to stop the test before they
  // are used.
  ASSERT_FALSE(reached.empty());
  // An https request through a proxy starts with CONNECT. The credentials on the last request show
  // that the refusal came after they had been sent, and not because they were missing.
  EXPECT_EQ(reached.front().method, "CONNECT");
  EXPECT_TRUE(reached.back().Header("Proxy-Authorization").has_value());
  env.ExpectNoSecretLogged();
}

// A process that may start no further thread (as an unprivileged user with no processes left).
TEST(NetworkCheckTest, ACheckThatCannotStartLeavesTheStatusUnknown) {
  // Dropping the user id and lowering the hard limit cannot be taken back, so this happens in a
  // child process and the other tests keep their rights and their threads.
  testsupport::ForkedChild child([](int fd) {
    // Linux does not hold root to the process limit, so root first becomes an ordinary user. The
    // group ids change before the user ids, because without root's rights the process could no
    // longer change them. Exit codes 3 and 4 tell a failed setup from a failed check.
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(3);
    // Linux counts threads against this limit, so with 0 an ordinary user can start no further
    // one.
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(4);
    testing_log::RecordingLogger logger;
    FakeApplicationContext context;
    context.logger = &logger;
    TAVOUserProfile profile(&context);
    const bool started = profile.getSocialProvidersList(true);
    // The parent reads these reports in the same order and with the matching calls: a character, a
    // number, a character. A change on one side needs the same change on the other.
    testsupport::ForkedChild::Report(fd, started ? 'y' : 'n');
    testsupport::ForkedChild::ReportInt(fd, profile.waitForSocialProvidersThread());
    testsupport::ForkedChild::Report(
        fd, logger.Has(quil::QUIL_LOG_WARN, "failed to create a new thread for social providers call.") ? 'w' : '-');
  });
  EXPECT_EQ(child.Next(), 'n');
  EXPECT_EQ(child.NextInt(), TAVOUserProfile::kNetworkUnknown);
  EXPECT_EQ(child.Next(), 'w');
  // Leaving the lambda destroys the profile, so a clean exit also shows that its destructor copes
  // with a check that never got a thread.
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Every bad answer the stand-in can give, and outside text that tries to add fields: each call fails or succeeds
// as the row says, nothing crashes, and (checked at the end) nothing secret reaches a log.
TEST(BadInputTest, EachBadAnswerIsHandled) {
  IdentityEnvironment env;
  ASSERT_TRUE(env.Start());
  const IdentityStandIn::User defaultUser;
  // Each row gets a profile of its own but shares the environment, and makes its checks itself.
  struct Row {
    const char* name;
    std::function<void(TAVOUserProfile&)> run;
  };
  // This profile already carries an organisation, so it is stored exactly as written and can be
  // compared as text later.
  const std::string known = "{\"userId\":\"known@MorvaID\",\"email\":\"k@example.com\",\"zephAppendedOrgIds\":[\"o\"]}";
  // Document and fields are both checked because they can change apart: text that is not an object
  // replaces the document but leaves the user id.
  const auto keepsKnownProfile = [&](TAVOUserProfile& p) {
    EXPECT_EQ(p.getProfileJson(), known);
    EXPECT_EQ(p.getUserId(), "known@MorvaID");
  };
  // Gives the profile a valid device token and something to lose. The row then sets its fault, so
  // that a failed exchange which wrote anything would show against the known profile.
  const auto signedInDevice = [&](TAVOUserProfile& p) {
    p.setDeviceToken(env.identity().IssueDeviceToken(p.getDeviceId()));
    p.getUserProfileJson(known, true);
  };
  // Makes a row for a reply that arrives but holds no usable URL: the call fails and the caller's
  // string keeps its old value. The body is captured by value because the returned function runs
  // after the argument is gone; the environment lives until the test ends.
  const auto jumpWith = [&](const std::string& body) {
    return [&env, body](TAVOUserProfile& p) {
      env.identity().SetFault(Endpoint::kJumpToken, {.status = 200, .body = body});
      std::string result = "untouched";
      EXPECT_FALSE(p.getJumpURL("https://pages.example/a", "pelis", "en_US", result));
      EXPECT_EQ(result, "untouched");
      EXPECT_TRUE(env.logger().Has(quil::QUIL_LOG_ERROR, "No URL in json from TAVO jump URL."));
    };
  };
  // Makes a row for one organisations reply. The profile text carries an access token but no
  // organisations, so storing it leads to the request that meets the fault. Having fetched and
  // having found ids are separate: the flag must be true even when the expected list is empty.
  const auto organizationsFrom = [&](const std::string& body, std::vector<std::string> ids) {
    return [&env, body, ids](TAVOUserProfile& p) {
      env.identity().SetFault(Endpoint::kOrganizations, {.body = body});
      p.getUserProfileJson("{\"userId\":\"u@MorvaID\",\"access_token\":\"" + env.identity().IssueAccessToken() + "\"}",
                           true);
      EXPECT_TRUE(p.getOrgsFetched());
      EXPECT_EQ(p.getOrgIds(), ids);
    };
  };
  const Row rows[] = {
      // The code exchange.
      {"code exchange answered 400 keeps the earlier device token",
       [&](TAVOUserProfile& p) {
         // The call must fail without touching the token, so a token has to be there beforehand.
         p.setDeviceToken("earlier");
         EXPECT_FALSE(p.getDeviceTokenFromAuthCode("no-such-code"));
         EXPECT_EQ(p.getDeviceToken(), "earlier");
         EXPECT_TRUE(env.logger().Has(quil::QUIL_LOG_ERROR,
                                      "Failed to get device token from authentication code with error code 400"));
       }},
      {"code exchange answered {} stores an empty device token",
       [&](TAVOUserProfile& p) {
         // An object without a token is still a readable answer, so the call succeeds and
         // "earlier" gives way to an empty token. The [] of the next row is valid JSON too, but
         // being no object it fails and keeps the token.
         env.identity().SetFault(Endpoint::kToken, {.status = 200, .body = "{}"});
         p.setDeviceToken("earlier");
         EXPECT_TRUE(p.getDeviceTokenFromAuthCode("any"));
         EXPECT_EQ(p.getDeviceToken(), "");
       }},
      {"code exchange answered [] is unparsable",
       [&](TAVOUserProfile& p) {
         env.identity().SetFault(Endpoint::kToken, {.status = 200, .nonObjectJson = true});
         p.setDeviceToken("earlier");
         EXPECT_FALSE(p.getDeviceTokenFromAuthCode("any"));
         EXPECT_EQ(p.getDeviceToken(), "earlier");
         EXPECT_TRUE(env.logger().Has(quil::QUIL_LOG_ERROR, "Failed to parse response to get device token"));
       }},
      {"code exchange answered with text that is not JSON",
       [&](TAVOUserProfile& p) {
         env.identity().SetFault(Endpoint::kToken, {.status = 200, .notJson = true});
         EXPECT_FALSE(p.getDeviceTokenFromAuthCode("any"));
         EXPECT_TRUE(env.logger().Has(quil::QUIL_LOG_ERROR, "Failed to parse response to get device token"));
       }},
      {"a code holding & and + reaches the service as one field",
       [&](TAVOUserProfile& p) {
         EXPECT_FALSE(p.getDeviceTokenFromAuthCode("a&client_id=x+y"));
         const auto request = env.identity().TokenRequests().back();
         EXPECT_EQ(request.Field("code"), "a&client_id=x+y");
         EXPECT_EQ(FieldCount(request.fields, "client_id"), 1);
         EXPECT_EQ(request.Field("client_id"), kWebClientId);
         EXPECT_EQ(request.clientIdHeader, kWebClientId);
       }},
      // The device-token exchange.
      {"no device token sends nothing",
       [&](TAVOUserProfile& p) {
         // Earlier rows have already used the token path, so the count is compared with its value
         // before the call and not with 0.
         const size_t before = env.RequestsTo(IdentityStandIn::kTokenPath);
         EXPECT_FALSE(p.initWithDeviceToken());
         EXPECT_EQ(env.RequestsTo(IdentityStandIn::kTokenPath), before);
       }},
      {"an error status with a profile body keeps the profile",
       [&](TAVOUserProfile& p) {
         signedInDevice(p);
         // The user is changed after the known profile is in place, so that the body sent with
         // status 500 describes someone else. If the client read the body despite the status, the
         // user id would show it.
         IdentityStandIn::User other;
         other.userId = "intruder@MorvaID";
         env.identity().SetUser(other);
         env.identity().SetFault(Endpoint::kToken, {.status = 500});
         EXPECT_FALSE(p.initWithDeviceToken());
         keepsKnownProfile(p);
       }},
      {"a body that is not an object keeps the profile",
       [&](TAVOUserProfile& p) {
         signedInDevice(p);
         env.identity().SetFault(Endpoint::kToken, {.nonObjectJson = true});
         EXPECT_FALSE(p.initWithDeviceToken());
         keepsKnownProfile(p);
       }},
      // Single sign-on.
      {"single sign-on with one URL empty",
       [&](TAVOUserProfile& p) {
         // The reply is readable, so both strings are overwritten, even though the empty one makes
         // the call fail. The next row has unreadable replies, which leave the old value.
         env.identity().SetFault(Endpoint::kWebSignOn,
                                 {.body = "{\"internal_url\":\"https://i.example/x\",\"external_url\":\"\"}"});
         std::string internalUrl = "old", externalUrl = "old";
         EXPECT_FALSE(p.getWebSSOUrls(internalUrl, externalUrl));
         EXPECT_EQ(internalUrl, "https://i.example/x");
         EXPECT_EQ(externalUrl, "");
         EXPECT_TRUE(env.logger().Has(quil::QUIL_LOG_ERROR, "webSSO urls empty"));
       }},
      {"single sign-on answered [] or not JSON",
       [&](TAVOUserProfile& p) {
         for (const IdentityStandIn::Fault& fault :
              {IdentityStandIn::Fault{.nonObjectJson = true}, IdentityStandIn::Fault{.notJson = true}}) {
           env.identity().SetFault(Endpoint::kWebSignOn, fault);
           std::string internalUrl = "old", externalUrl = "old";
           EXPECT_FALSE(p.getWebSSOUrls(internalUrl, externalUrl));
           EXPECT_EQ(internalUrl, "old");
         }
         EXPECT_TRUE(env.logger().Has(quil::QUIL_LOG_ERROR, "Unable to parse webSSO url response"));
       }},
      {"a locale holding & stays one field of the single sign-on query",
       [&](TAVOUserProfile& p) {
         // The locale belongs to the shared context and the loop below does not reset it, so the
         // row has to put it back itself.
         env.context().locale = "en_US&client_id=x";
         std::string internalUrl, externalUrl;
         EXPECT_TRUE(p.getWebSSOUrls(internalUrl, externalUrl));
         const auto query = LastFields(env, IdentityStandIn::kWebSignOnPath);
         EXPECT_EQ(Field(query, "locale"), "en_US&client_id=x");
         EXPECT_EQ(FieldCount(query, "client_id"), 1);
         env.context().locale = "en_US";
       }},
      // Jump URLs.
      {"a jump request that fails in transport gives the own URL back",
       [&](TAVOUserProfile& p) {
         // The reply cannot be decoded, which counts as a failed transfer. Here the caller gets
         // its own URL back, unlike in the rows after this one, where a reply was read but had no
         // URL and the string stays untouched.
         env.identity().SetFault(Endpoint::kJumpToken, {.corruptGzip = true});
         std::string result;
         EXPECT_FALSE(p.getJumpURL("https://pages.example/a", "pelis", "en_US", result));
         EXPECT_EQ(result, "https://pages.example/a");
       }},
      {"a jump reply without \"jump\"", jumpWith("{\"other\":\"https://x.example/\"}")},
      {"a jump reply with an empty \"jump\"", jumpWith("{\"jump\":\"\"}")},
      {"a jump reply whose \"jump\" is a number", jumpWith("{\"jump\":5}")},
      {"a jump reply that is not an object", jumpWith("[\"https://x.example/\"]")},
      {"the jump redirect gets its marks after the separator the URL needs",
       [&](TAVOUserProfile& p) {
         p.getUserProfileJson("{\"access_token\":\"" + env.identity().IssueAccessToken() + "\"}", false);
         // Three cases of the separator: a URL without a query gets "?", one with a query gets
         // "&", and one that already ends in "?" gets nothing in between.
         const std::pair<const char*, const char*> bases[] = {
             {"https://pages.example/plans", "https://pages.example/plans?mv=product&mv2=mlmc"},
             {"https://pages.example/plans?a=1", "https://pages.example/plans?a=1&mv=product&mv2=mlmc"},
             {"https://pages.example/plans?", "https://pages.example/plans?mv=product&mv2=mlmc"},
         };
         for (const auto& [base, redirect] : bases) {
           std::string result;
           EXPECT_TRUE(p.getJumpURL(base, "pelis", "en_US", result)) << base;
           const auto form = LastFields(env, IdentityStandIn::kJumpTokenPath);
           EXPECT_EQ(Field(form, "target_redirect_uri"), redirect);
           EXPECT_EQ(Field(form, "target_client_id"), "AnvdmbBnjirHjxjy6");
           EXPECT_EQ(Field(form, "bearer_token"), p.getAccessToken());
           // The redirect itself contains "&mv2=mlmc". Were it not encoded in the form, mv2 would
           // arrive as a field of its own.
           EXPECT_EQ(FieldCount(form, "mv2"), 0);
         }
       }},
      {"an unknown jump target sends empty target fields",
       [&](TAVOUserProfile& p) {
         p.getUserProfileJson("{\"access_token\":\"" + env.identity().IssueAccessToken() + "\"}", false);
         std::string result;
         EXPECT_FALSE(p.getJumpURL("https://pages.example/a", "nowhere", "en_US", result));
         const auto form = LastFields(env, IdentityStandIn::kJumpTokenPath);
         // The count shows that the field was sent and is empty; Field alone would give "" for a
         // missing one as well.
         EXPECT_EQ(FieldCount(form, "target_client_id"), 1);
         EXPECT_EQ(Field(form, "target_client_id"), "");
         EXPECT_EQ(Field(form, "target_scope"), "");
       }},
      // The profile document.
      {"a profile that already carries organisations is kept byte for byte, and nothing is asked",
       [&](TAVOUserProfile& p) {
         // The unusual spacing would not survive a rewrite, so equal text proves that the document
         // was left alone. The ids inside it are not taken over into the profile's own list, which
         // stays empty.
         const std::string text = "{ \"userId\" : \"x@MorvaID\", \"zephAppendedOrgIds\" : [ \"org-a\" ] }";
         const size_t before = env.RequestsTo(IdentityStandIn::kOrganizationsPath);
         p.getUserProfileJson(text, true);
         EXPECT_EQ(p.getProfileJson(), text);
         EXPECT_EQ(p.getUserId(), "x@MorvaID");
         EXPECT_EQ(p.getOrgIdsJoined(), "");
         EXPECT_EQ(env.RequestsTo(IdentityStandIn::kOrganizationsPath), before);
       }},
      {"a profile of a user without organisations is rewritten with null ones",
       [&](TAVOUserProfile& p) {
         // The user is replaced before the profile is stored, because storing it triggers the
         // request that has to find no organisations.
         IdentityStandIn::User alone;
         alone.organizations.clear();
         env.identity().SetUser(alone);
         const std::string token = env.identity().IssueAccessToken();
         p.getUserProfileJson("{\"userId\":\"solo@MorvaID\",\"access_token\":\"" + token + "\"}", true);
         EXPECT_EQ(p.getOrgIdsJoined(), "");
         // The members come in name order, as JsonCpp writes them. Three that the received text
         // lacked appear as null; JsonCpp adds such a member when a missing one is asked for
         // through its non-const operator[].
         EXPECT_EQ(p.getProfileJson(), "{\"access_token\":\"" + token +
                                           "\",\"countryCode\":null,\"email\":null,\"serviceAccounts\":null,"
                                           "\"userId\":\"solo@MorvaID\",\"zephAppendedOrgIds\":null}\n");
       }},
      {"a profile that is not an object replaces only the document",
       [&](TAVOUserProfile& p) {
         // The steps build on each other: the array and the plain text each replace the document,
         // while the empty text changes nothing and leaves "not json". The user id from the first
         // call outlives them.
         p.getUserProfileJson(known, true);
         p.getUserProfileJson("[1,2]", true);
         EXPECT_EQ(p.getProfileJson(), "[1,2]");
         EXPECT_EQ(p.getUserId(), "known@MorvaID");
         p.getUserProfileJson("not json", true);
         EXPECT_EQ(p.getProfileJson(), "not json");
         p.getUserProfileJson("", true);
         EXPECT_EQ(p.getProfileJson(), "not json");
       }},
      {"a profile with a comment, bytes that are not UTF-8 or a NUL and text after it is not readable: it replaces "
       "only the document",
       [&](TAVOUserProfile& p) {
         // The first would be rewritten with its organisations: its line comment, written back inline, would
         // swallow the rest of the document. The last two carry their organisations, so they would be kept as
         // received, the NUL and what follows it included.
         using namespace std::string_literals;
         // The s suffix keeps the whole literal; without it the string would end at the NUL and
         // lose the text after it. The single byte E9 followed by "@" is no valid UTF-8 sequence.
         const std::string texts[] = {"{\"userId\":\"c@MorvaID\", // note\n\"email\":\"c@example.com\"}",
                                      "{\"userId\":\"c@MorvaID\", // note\n\"zephAppendedOrgIds\":[\"o\"]}",
                                      "{\"userId\":\"c@MorvaID\"} /* note */",
                                      "{\"userId\":\"c@MorvaID\",\"email\":\"caf\xE9@example.com\"}",
                                      "{\"userId\":\"c@MorvaID\",\"zephAppendedOrgIds\":[\"o\"]}\0// note"s,
                                      "{\"userId\":\"c@MorvaID\",\"zephAppendedOrgIds\":[\"o\"]}\0{\"userId\":\"d\"}"s};
         for (const std::string& text : texts) {
           SCOPED_TRACE(text);
           // The known profile is stored again before each text, so every text has to leave the
           // same user id standing and cannot lean on the one before.
           p.getUserProfileJson(known, true);
           p.getUserProfileJson(text, true);
           EXPECT_EQ(p.getProfileJson(), text);
           EXPECT_EQ(p.getUserId(), "known@MorvaID");
         }
       }},
      {"the local part of a user id ends at its last @",
       [&](TAVOUserProfile& p) {
         // Cutting at the first "@" would give "a" here. An id without any "@" is its own local
         // part.
         p.getUserProfileJson("{\"userId\":\"a@b@c\",\"zephAppendedOrgIds\":[1]}", false);
         EXPECT_EQ(p.getUserIdLocalPart(), "a@b");
         p.getUserProfileJson("{\"userId\":\"plain\",\"zephAppendedOrgIds\":[1]}", false);
         EXPECT_EQ(p.getUserIdLocalPart(), "plain");
       }},
      // Organisations.
      {"organisations: a root array of two",
       organizationsFrom("[{\"orgRef\":{\"ident\":\"A\"}},{\"orgRef\":{\"ident\":\"B\"}}]", {"A", "B"})},
      {"organisations: one root object", organizationsFrom("{\"orgRef\":{\"ident\":\"A\"}}", {"A"})},
      {"organisations: an array under a member gives none",
       organizationsFrom("{\"data\":[{\"orgRef\":{\"ident\":\"A\"}}]}", {})},
      {"organisations: a numeric ident gives one empty id", organizationsFrom("[{\"orgRef\":{\"ident\":7}}]", {""})},
      {"organisations: an unparsable reply counts as fetched, with none", organizationsFrom("not json", {})},
      {"organisations: a failed request is tried again later",
       [&](TAVOUserProfile& p) {
         // A refused request leaves the flag false, and so the later call asks again; an
         // unparsable reply in the row above counts as fetched. The fault has to be cleared before
         // the second try.
         env.identity().SetFault(Endpoint::kOrganizations, {.status = 503});
         p.getUserProfileJson("{\"access_token\":\"" + env.identity().IssueAccessToken() + "\"}", true);
         EXPECT_FALSE(p.getOrgsFetched());
         env.identity().ClearFaults();
         p.getOrganizations();
         EXPECT_EQ(p.getOrgIds(), defaultUser.organizations);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env.identity().ClearFaults();
    env.identity().SetUser(defaultUser);
    auto profile = env.Profile();
    row.run(*profile);
  }
  env.ExpectNoSecretLogged();
}

// Sign-in writes while the network check runs and other threads read the fields, each reader one field, so
// that a field read without its lock shows under the thread sanitizer.
TEST(ProfileThreadsTest, SignInWritesWhileOtherThreadsReadTheFields) {
  IdentityEnvironment env;
  ASSERT_TRUE(env.Start());
  auto profile = env.Profile();
  // The token is stored before any other thread starts, so the writer can sign in straight away.
  profile->setDeviceToken(env.identity().IssueDeviceToken(profile->getDeviceId()));
  // The atomics are used by the readers with relaxed ordering, which adds no order between threads
  // that could hide a missing lock from the sanitizer.
  std::atomic<bool> stop{false};
  std::atomic<size_t> reads{0};
  const std::vector<std::function<size_t()>> fields = {
      [&] { return profile->getAccessToken().size(); },
      [&] { return profile->getUserId().size(); },
      [&] { return profile->getUserIdLocalPart().size(); },
      [&] { return profile->getProfileJson().size(); },
      [&] { return profile->getOrgIdsJoined().size(); },
      [&] { return profile->getOrgIds().size(); },
      [&] { return profile->getCountryCode().size(); },
      [&] { return profile->getServiceLevel().size(); },
      [&] { return profile->getServiceCode().size(); },
      [&] { return profile->getEmail().size(); },
      [&] { return profile->getDeviceId().size(); },
      [&] { return profile->getDeviceName().size(); },
      [&] { return profile->getIdentityHost().size(); },
      [&] { return profile->getProxyUser().size(); },
      [&] { return static_cast<size_t>(profile->getNetworkStatus() + 1); },
  };
  std::vector<std::thread> readers;
  for (const auto& field : fields) {
    // Each thread holds its own copy of the function. Adding 1 makes the comparison true for an
    // empty field too (0 + 1 > 0), so each pass counts as one read while the value is really used.
    readers.emplace_back([&stop, &reads, field] {
      while (!stop.load(std::memory_order_relaxed)) reads.fetch_add(field() + 1 > 0, std::memory_order_relaxed);
    });
  }
  // The check is started before the writer, so that its thread can overlap with the sign-in.
  ASSERT_TRUE(profile->getSocialProvidersList(true));
  std::thread writer([&] {
    EXPECT_TRUE(profile->initWithDeviceToken());
    // Each round carries its organisations and a new user id, from u0 to u199, so the readers meet
    // a field that keeps changing.
    for (int i = 0; i < 200; ++i) {
      profile->getUserProfileJson("{\"userId\":\"u" + std::to_string(i) + "@MorvaID\",\"countryCode\":\"FR\"," +
                                      "\"zephAppendedOrgIds\":[\"o\"]}",
                                  false);
      profile->setProxyCredentials("proxy-user-" + std::to_string(i), "");
    }
    profile->setEnvironment("LOCAL");
  });
  // The readers are stopped only after the writer and the network check are done, so they read
  // during all of the writing. They must be joined before the test returns, since they use the
  // profile and the counters on its stack.
  writer.join();
  EXPECT_EQ(profile->waitForSocialProvidersThread(), TAVOUserProfile::kNetworkReachable);
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(reads.load(), 0u);
  // The last of the 200 rounds has i = 199, and nothing after it stores a profile.
  EXPECT_EQ(profile->getUserId(), "u199@MorvaID");
  env.ExpectNoSecretLogged();
}

}  // namespace
