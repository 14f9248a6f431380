// The proxy-authentication retry policy against a scripted transport: which answers lead to which result, how
// many attempts are made, and which credentials each attempt carries.
#include <gtest/gtest.h>

#include <deque>

#include "foundation/http_connector.h"
#include "platform/fakes/proxy_settings_fake.h"
#include "platform/http_transport.h"
#include "testsupport/log_capture.h"

namespace {

using QUILUtils::HTTPConnector;

struct Answer {
  long status;
  std::string challenge;  // "Proxy-Authenticate" for 407, "WWW-Authenticate" for 401; "" for none
};

// Installs itself as the process-wide transport while it lives, so just one may exist at a time,
// and it must outlive the requests of the connector under test. Each request is kept with the
// credentials it carried, and no network is touched.
class ScriptedTransport : public platform::HttpTransport {
 public:
  explicit ScriptedTransport(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {
    platform::SetHttpTransportForTesting(this);
  }
  ~ScriptedTransport() override { platform::SetHttpTransportForTesting(nullptr); }

  platform::HttpTransferResult Transfer(const platform::HttpTransferRequest& request) override {
    requests.push_back(request);
    platform::HttpTransferResult result;
    result.status = platform::HttpTransferStatus::kCompleted;
    Answer answer = answers_.empty() ? Answer{200, ""} : answers_.front();
    // The last answer is never removed, so a single scripted 407 stands for a proxy that refuses
    // every attempt. An empty script answers 200.
    if (answers_.size() > 1) answers_.pop_front();
    result.httpStatus = answer.status;
    if (!answer.challenge.empty()) {
      result.headers.emplace_back(answer.status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", answer.challenge);
    }
    result.body = "answer " + std::to_string(answer.status);
    return result;
  }

  std::vector<platform::HttpTransferRequest> requests;

 private:
  std::deque<Answer> answers_;  // the last one repeats
};

// Names under .invalid are reserved and do not resolve, so a request that slipped past the script
// would fail.
QUILUtils::HTTPRequest OriginRequest() {
  QUILUtils::HTTPRequest request;
  request.baseURL = "http://origin.invalid/";
  request.method = "GET";
  request.timeout = 1;
  return request;
}

// Result 191 means that authentication did not succeed, 5 that the challenge could not be
// answered, and a first 401 goes back to the caller as it is. With a user two retries follow the
// first attempt, 1 + 2 = 3 requests; without one it is 1 + 1 = 2.
TEST(HTTPConnectorRetryTest, ProxyAuthenticationPolicy) {
  const Answer basic407{407, "Basic realm=\"p\""};
  const Answer ntlm407{407, "NTLM"};
  const Answer basic401{401, "Basic realm=\"s\""};
  const Answer ok{200, ""};
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    std::string user;
    int32_t result;
    size_t attempts;
  } cases[] = {
      {"a first 401 is returned unchanged", {basic401}, "alice", 401, 1},
      {"407 then accepted", {basic407, ok}, "alice", 0, 2},
      {"407 without user: one retry", {basic407}, "", 191, 2},
      {"407 with user: two retries", {basic407}, "alice", 191, 3},
      {"407, then 401 answered with the server's credentials", {basic407, basic401, ok}, "alice", 0, 3},
      {"407, 401, 407 in the first pass ends as failed", {basic407, basic401, basic407}, "alice", 191, 3},
      {"407 and 401 in turn end at the attempt bound",
       {basic407, basic407, basic401, basic407, basic401},
       "alice",
       191,
       5},
      {"a 407 without a challenge cannot be answered", {{407, ""}}, "alice", 5, 1},
      {"a 407 with an unknown scheme cannot be answered", {{407, "Negotiate"}}, "alice", 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FakeProxySettings direct;
    testing_log::LogCapture log;
    ScriptedTransport transport(c.answers);
    HTTPConnector::Limits limits;
    // In the longest case 407, 407, 401, 407, 401 uses up exactly five attempts. The last answer
    // is a 401, yet the result is 191 and not 401.
    limits.maxAttempts = 5;
    HTTPConnector connector(limits);
    if (!c.user.empty()) {
      ASSERT_TRUE(connector.setProxyCredentials(c.user, "pw"));
    }
    std::map<std::string, std::string> headers;
    std::string body;
    EXPECT_EQ(connector.sendHTTPRequest(OriginRequest(), &headers, body), c.result) << c.what;
    EXPECT_EQ(transport.requests.size(), c.attempts) << c.what;
    ASSERT_FALSE(transport.requests.empty());
    // Credentials set beforehand are held back until the proxy asks for them.
    EXPECT_EQ(transport.requests[0].proxyCredentials.schemes, platform::kHttpAuthNone) << c.what;
    for (size_t i = 1; i < transport.requests.size(); ++i) {
      // Once applied, proxy credentials stay on every later attempt.
      EXPECT_EQ(transport.requests[i].proxyCredentials.schemes, platform::kHttpAuthBasic) << c.what << " " << i;
      // Without a configured user the retry still goes out as Basic, with an empty name.
      EXPECT_EQ(transport.requests[i].proxyCredentials.user, c.user) << c.what;
    }
  }
}

// The stored name is split at the backslash, and the challenge decides the scheme: NTLM sends
// alice and CORP as separate fields, while Basic sends alice alone and leaves the domain empty.
TEST(HTTPConnectorRetryTest, DomainGoesWithNtlmOnly) {
  struct Case {
    const char* challenge;
    unsigned schemes;
    const char* user;
    const char* domain;
  } cases[] = {
      {"NTLM", platform::kHttpAuthNtlm, "alice", "CORP"},
      {"Basic realm=\"p\"", platform::kHttpAuthBasic, "alice", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge);
    platform::FakeProxySettings direct;
    ScriptedTransport transport({{407, c.challenge}, {200, ""}});
    HTTPConnector connector;
    ASSERT_TRUE(connector.setProxyCredentials("CORP\\alice", "pw"));
    std::map<std::string, std::string> headers;
    std::string body;
    EXPECT_EQ(connector.sendHTTPRequest(OriginRequest(), &headers, body), 0);
    ASSERT_EQ(transport.requests.size(), 2u);
    // Request 0 is the unauthenticated one that drew the 407, so the credentials are on request 1.
    const platform::HttpCredentials& sent = transport.requests[1].proxyCredentials;
    EXPECT_EQ(sent.schemes, c.schemes) << c.challenge;
    EXPECT_EQ(sent.user, c.user) << c.challenge;
    EXPECT_EQ(sent.domain, c.domain) << c.challenge;
    EXPECT_EQ(sent.password, "pw");
  }
}

}  // namespace
