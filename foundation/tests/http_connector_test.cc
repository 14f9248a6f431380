/*
 * Drives HTTPConnector over real sockets against local servers and checks result codes, headers on
 * the wire, decoded bodies and log lines. The fixture starts one server and holds one connector; a
 * test queues replies, sends, and then reads what the server recorded. Proxy tests point the fake
 * settings at a local server that plays the proxy, and the TLS test changes a process-wide trust
 * setting that it has to clear at the end. A result of 0 is success, 400 and above is the HTTP
 * status, and other numbers are the connector's own codes.
 */
#include "foundation/http_connector.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fakes/proxy_settings_fake.h"
#include "platform/http_transport.h"
#include "testsupport/http_test_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/recording_logger.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_ca.h"

namespace {

using QUILUtils::HTTPConnector;
using QUILUtils::HTTPRequest;
using testsupport::HttpReply;
using testsupport::HttpTestServer;
using Headers = std::map<std::string, std::string>;

// One unit of HTTPRequest::timeout lasts this long in tests.
constexpr std::chrono::milliseconds kTimeoutUnit{50};

// A short unit makes time-outs quick: a timeout of 2 lasts 2 * 50 = 100 ms, the default of 100 in
// Get lasts 5 s, and 600 lasts 30 s.
HTTPConnector::Limits TestLimits() {
  HTTPConnector::Limits limits;
  limits.timeoutUnit = kTimeoutUnit;
  return limits;
}

HTTPRequest Get(const std::string& url, int32_t timeout = 100) {
  HTTPRequest request;
  request.baseURL = url;
  request.method = "GET";
  request.timeout = timeout;
  return request;
}

HttpReply Reply(int status, std::string body = "", std::chrono::milliseconds delay = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.delay = delay;
  reply.headers = std::move(headers);
  return reply;
}

// Finds the text anywhere in a line and at any level, which suits the checks that a secret appears
// nowhere.
bool LogMentions(const testing_log::LogCapture& log, const std::string& text) {
  for (const auto& line : log.lines()) {
    if (line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// The proxy settings and the log capture are built before the connector and destroyed after it.
// The connector is shared by all sends of a test and keeps its last response code between them.
class HTTPConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Headers and body are emptied first, so what a test reads afterwards can only come from this
  // call.
  int32_t Send(const HTTPRequest& request) {
    headers_.clear();
    body_.clear();
    return connector_.sendHTTPRequest(request, &headers_, body_);
  }

  platform::FakeProxySettings proxies_;  // direct
  testing_log::LogCapture log_;
  HttpTestServer server_;
  HTTPConnector connector_{TestLimits()};
  Headers headers_;
  std::string body_;
};

// A caller's header replaces the default of the same name whatever its case, and a count of 1
// shows that it was not added a second time. A field with a line break in its value or a space in
// its name is dropped whole, while the other fields are still sent; a tab inside a value is
// allowed.
TEST_F(HTTPConnectorTest, DefaultAndCustomHeadersOnTheWire) {
  struct Case {
    const char* what;
    Headers headers;
    bool compression;
    std::vector<std::pair<std::string, std::string>> expected;  // name, value (value "" means absent)
  } cases[] = {
      {"defaults",
       {},
       false,
       {{"User-Agent", "Lumera"},
        {"Content-Type", "text/xml; charset=utf-8"},
        {"Connection", "close"},
        {"Accept-Encoding", ""}}},
      {"compression", {}, true, {{"Accept-Encoding", "compress, gzip"}}},
      {"caller's user agent", {{"User-Agent", "Custom/1"}}, false, {{"User-Agent", "Custom/1"}}},
      {"lower-case name still replaces the field", {{"user-agent", "lower/2"}}, false, {{"User-Agent", "lower/2"}}},
      {"custom header",
       {{"X-Trace", "7"}, {"Content-Type", "application/json"}},
       false,
       {{"X-Trace", "7"}, {"Content-Type", "application/json"}}},
      {"line breaks never reach the wire",
       {{"X-Bad", "a\r\nInjected: 1"}, {"X-Good", "ok"}},
       false,
       {{"X-Bad", ""}, {"Injected", ""}, {"X-Good", "ok"}}},
      {"names are tokens", {{"X Bad", "v"}, {"X-Tab", "a\tb"}}, false, {{"X Bad", ""}, {"X-Tab", "a\tb"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPRequest request = Get(server_.BaseUrl() + "/h");
    request.headers = c.headers;
    request.compression = c.compression;
    // The server's record grows over the whole test, so the count taken before the send is the
    // index of the new request.
    size_t before = server_.Requests().size();
    ASSERT_EQ(Send(request), 0) << c.what;
    auto recorded = server_.Requests().at(before);
    for (const auto& [name, value] : c.expected) {
      if (value.empty()) {
        EXPECT_EQ(recorded.HeaderCount(name), 0) << c.what << ": " << name;
      } else {
        EXPECT_EQ(recorded.HeaderCount(name), 1) << c.what << ": " << name;
        EXPECT_EQ(recorded.Header(name).value_or(""), value) << c.what << ": " << name;
      }
    }
  }
}

// The length is padded to five places: 42 goes out as three spaces and 42, after the one space
// that follows the colon, while the six digits of 123456 are sent in full. GET and DELETE drop
// their body, and an empty POST has no Content-Length at all.
TEST_F(HTTPConnectorTest, BodiesAndTheirLength) {
  struct Case {
    const char* method;
    std::string body;
    std::optional<std::string> rawLength;  // as on the wire after "Content-Length:"
    std::string received;
  } cases[] = {
      {"POST", std::string(42, 'x'), " " + std::string("   42"), std::string(42, 'x')},
      {"PUT", std::string(123456, 'y'), " 123456", std::string(123456, 'y')},
      {"POST", "", std::nullopt, ""},
      {"GET", "ignored", std::nullopt, ""},
      {"DELETE", "ignored", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    HTTPRequest request = Get(server_.BaseUrl() + "/b");
    request.method = c.method;
    request.body = c.body;
    size_t before = server_.Requests().size();
    ASSERT_EQ(Send(request), 0) << c.method;
    auto recorded = server_.Requests().at(before);
    EXPECT_EQ(recorded.method, c.method);
    EXPECT_EQ(recorded.RawValue("Content-Length"), c.rawLength) << c.method << " " << c.body.size();
    EXPECT_EQ(recorded.body, c.received) << c.method;
    // Even the large body must go out without first asking for a 100 Continue answer.
    EXPECT_EQ(recorded.HeaderCount("Expect"), 0);
  }
}

// Statuses below 400 give 0, and from 400 on the status itself is the result.
TEST_F(HTTPConnectorTest, ResultsByStatusWithoutFollowingRedirects) {
  struct Case {
    int status;
    int32_t result;
  } cases[] = {{200, 0},   {204, 0},   {301, 0},   {302, 0},   {304, 0},  {400, 400},
               {401, 401}, {404, 404}, {500, 500}, {503, 503}, {599, 599}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HttpReply reply;
    reply.status = c.status;
    // The target is this same server, so a followed redirect would show up as a second recorded
    // request.
    reply.headers = {{"Location", server_.BaseUrl() + "/elsewhere"}, {"X-Answer", std::to_string(c.status)}};
    reply.body = "body " + std::to_string(c.status);
    server_.Enqueue(reply);
    size_t before = server_.Requests().size();
    EXPECT_EQ(Send(Get(server_.BaseUrl() + "/s")), c.result) << c.status;
    EXPECT_EQ(connector_.getHTTPResponseCode(), c.status);
    EXPECT_EQ(server_.Requests().size(), before + 1) << "one request only for " << c.status;
    EXPECT_EQ(headers_["X-Answer"], std::to_string(c.status));
    EXPECT_EQ(headers_["Location"], server_.BaseUrl() + "/elsewhere");
    // By the HTTP rules 204 and 304 answers carry no body, so there is nothing to compare.
    if (c.status != 204 && c.status != 304) {
      EXPECT_EQ(body_, "body " + std::to_string(c.status));
    }
  }
}

// The limit counts decoded bytes and includes its own value: 5000 bytes pass a limit of 5000 and
// fail one of 4999 with 68. It does not bind a plain body, as the last case takes 5000 bytes with
// a limit of 10.
TEST_F(HTTPConnectorTest, GzipBodies) {
  const std::string text(5000, 'g');
  struct Case {
    const char* what;
    bool gzip;
    bool corrupt;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t limit;
    int32_t result;
    std::string body;
  } cases[] = {
      {"gzip", true, false, {}, 1 << 20, 0, text},
      {"x-gzip", true, false, {{"Content-Encoding", "x-gzip"}}, 1 << 20, 0, text},
      {"lower-case header name", true, false, {{"content-encoding", "gzip"}}, 1 << 20, 0, text},
      {"exactly the limit", true, false, {}, 5000, 0, text},
      {"corrupt gzip fails the request", true, true, {}, 1 << 20, 68, ""},
      {"decodes to more than the limit", true, false, {}, 4999, 68, ""},
      {"not encoded", false, false, {}, 10, 0, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply reply;
    reply.body = text;
    reply.gzip = c.gzip;
    reply.corruptGzip = c.corrupt;
    reply.headers = c.headers;
    server_.Enqueue(reply);
    // The captured lines are one shared list, and a warning left from an earlier case would spoil
    // the check that only failing cases warn.
    testing_log::Lines().clear();
    HTTPConnector::Limits limits;
    limits.maxDecodedBodyBytes = c.limit;
    HTTPConnector connector(limits);
    std::map<std::string, std::string> headers;
    // Filled so that a failed decode is seen to empty the caller's body.
    body_ = "stale";
    EXPECT_EQ(connector.sendHTTPRequest(Get(server_.BaseUrl() + "/z"), &headers, body_), c.result);
    EXPECT_EQ(body_, c.body);
    EXPECT_EQ(log_.Contains(quil::QUIL_LOG_WARN, "Some error occured in unzip"), c.result != 0);
  }
  // The compression flag only asks; decoding follows the answer.
  HttpReply reply;
  reply.body = text;
  reply.gzip = true;
  server_.Enqueue(reply);
  HTTPRequest request = Get(server_.BaseUrl() + "/z");
  request.compression = true;
  ASSERT_EQ(Send(request), 0);
  EXPECT_EQ(body_, text);
}

// The slow reply is held for 30 s while the request allows 100 ms, so no answer arrives and the
// code of the first exchange, 201, stays.
TEST_F(HTTPConnectorTest, TimeOutGivesTwoAndKeepsTheLastResponseCode) {
  server_.Enqueue(Reply(201));
  ASSERT_EQ(Send(Get(server_.BaseUrl() + "/first")), 0);
  server_.Enqueue(Reply(200, "late", std::chrono::seconds(30)));
  EXPECT_EQ(Send(Get(server_.BaseUrl() + "/slow", 2)), 2);
  EXPECT_EQ(connector_.getHTTPResponseCode(), 201);
  EXPECT_TRUE(body_.empty());
}

// The time-out of 600 units and the delay of the reply are both 30 s, so a return within 10 s can
// only be the work of the cancel.
TEST_F(HTTPConnectorTest, CancelThroughTheCancelPortGivesFive) {
  server_.Enqueue(Reply(200, "late", std::chrono::seconds(30)));
  std::string portName;
  bool ignoredDelivered = false;
  std::thread canceller([&] {
    // Waiting until the request has reached the server ensures that the attempt is running and its
    // port exists before the name is read.
    ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(10)));
    portName = "Cancel Port" + connector_.getCancelPortGUID();
    // Only message id 1 cancels.
    ignoredDelivered = HTTPConnector::SendCancelPortMessage(portName, 2);
    HTTPConnector::SendCancelPortMessage(portName, 1);
  });
  auto started = std::chrono::steady_clock::now();
  int32_t result = Send(Get(server_.BaseUrl() + "/slow", 600));
  // The name and the flag set by the other thread are read only after the join, which orders the
  // accesses.
  canceller.join();
  EXPECT_EQ(result, 5);
  // Delivery is reported for the ignored message too, so true does not mean that a request was
  // cancelled.
  EXPECT_TRUE(ignoredDelivered);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(portName.size(), std::string("Cancel Port").size() + 36);
  // The port goes with its attempt.
  EXPECT_FALSE(HTTPConnector::SendCancelPortMessage(portName, 1));

  // A later time-out is a time-out, not a cancel.
  server_.Enqueue(Reply(200, "", std::chrono::seconds(30)));
  EXPECT_EQ(Send(Get(server_.BaseUrl() + "/slow", 2)), 2);
}

// Connectors on different threads run side by side; a cancel reaches only the attempt that owns the port.
TEST_F(HTTPConnectorTest, ConcurrentConnectorsAndOneCancel) {
  server_.SetDefaultReply(Reply(200, "slow", std::chrono::seconds(30)));
  HTTPConnector cancelled(TestLimits());
  HTTPConnector timedOut(TestLimits());
  int32_t cancelledResult = -1;
  int32_t timedOutResult = -1;
  std::thread first([&] {
    Headers headers;
    std::string body;
    cancelledResult = cancelled.sendHTTPRequest(Get(server_.BaseUrl() + "/a", 600), &headers, body);
  });
  // Its 10 units are 500 ms, far below the 600 units of the other connector, so each ends in its
  // own way: one with 5 by the cancel, one with 2 by time.
  std::thread second([&] {
    Headers headers;
    std::string body;
    timedOutResult = timedOut.sendHTTPRequest(Get(server_.BaseUrl() + "/b", 10), &headers, body);
  });
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(10)));
  EXPECT_NE(cancelled.getCancelPortGUID(), timedOut.getCancelPortGUID());
  EXPECT_TRUE(HTTPConnector::SendCancelPortMessage("Cancel Port" + cancelled.getCancelPortGUID(), 1));
  first.join();
  second.join();
  EXPECT_EQ(cancelledResult, 5);
  EXPECT_EQ(timedOutResult, 2);
}

TEST_F(HTTPConnectorTest, SchemesMatchWhateverTheirCase) {
  server_.SetDefaultReply(Reply(200, "ok"));
  std::string url = server_.BaseUrl();
  url.replace(0, 4, "HTTP");
  EXPECT_EQ(Send(Get(url + "/upper")), 0);
  EXPECT_EQ(body_, "ok");
}

// Each refused call leaves exactly one line, so 3 calls give 3 lines. An otherwise empty log and
// server record show that the arguments are checked before anything is logged or sent.
TEST_F(HTTPConnectorTest, InvalidArgumentsSendAndLogNothingElse) {
  HTTPRequest noUrl = Get("");
  HTTPRequest noMethod = Get(server_.BaseUrl());
  noMethod.method = "";
  EXPECT_EQ(Send(noUrl), 4);
  EXPECT_EQ(Send(noMethod), 4);
  std::string body;
  // Called directly because Send always passes a header map.
  EXPECT_EQ(connector_.sendHTTPRequest(Get(server_.BaseUrl()), nullptr, body), 4);
  ASSERT_EQ(log_.lines().size(), 3u);
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.text, "Invalid arguments to SendHTTPRequest");
    EXPECT_EQ(line.level, quil::QUIL_LOG_ERROR);
    EXPECT_EQ(line.className, "HTTPConnector");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// Values of credential and cookie headers are masked by name, whatever its case, in requests and
// answers alike. The names stay visible, and other headers are logged in full.
TEST_F(HTTPConnectorTest, SecretsStayOutOfTheLogs) {
  server_.Enqueue(Reply(200, "ok", {}, {{"Set-Cookie", "session=server-secret"}, {"X-Visible", "shown"}}));
  HTTPRequest request = Get(server_.BaseUrl() + "/secret");
  request.headers = {{"Authorization", "Bearer auth-secret"},
                     {"proxy-authorization", "Basic proxy-secret"},
                     {"Cookie", "id=cookie-secret"},
                     {"X-Plain", "plain-value"}};
  ASSERT_EQ(Send(request), 0);
  // The secrets were sent...
  auto recorded = server_.Requests().at(0);
  EXPECT_EQ(recorded.Header("Authorization").value_or(""), "Bearer auth-secret");
  EXPECT_EQ(recorded.Header("Cookie").value_or(""), "id=cookie-secret");
  // ...but never logged.
  for (const char* secret : {"auth-secret", "proxy-secret", "cookie-secret", "server-secret"}) {
    EXPECT_FALSE(LogMentions(log_, secret)) << secret;
  }
  EXPECT_TRUE(LogMentions(log_, "Cookie : ****"));
  EXPECT_TRUE(LogMentions(log_, "Set-Cookie : ****"));
  EXPECT_TRUE(LogMentions(log_, "X-Plain : plain-value"));
  EXPECT_TRUE(LogMentions(log_, "X-Visible : shown"));
  EXPECT_TRUE(LogMentions(log_, "Sending HTTP request message: Method: GET || URL: " + server_.BaseUrl() +
                                    "/secret || Timeout: 100 || Compression: false || Request headers: "));
}

// The connector learns the proxy's address from the fake settings, and the proxy itself answers
// for origin.invalid, so that name needs no lookup. The first request goes out bare and each retry
// adds one, so 3 requests mean two refusals with credentials.
TEST_F(HTTPConnectorTest, ProxyAuthenticationRetries) {
  struct Case {
    const char* what;
    std::string user;          // set on the connector ("" = none)
    std::string expectedUser;  // what the proxy accepts
    bool keepRefusing;
    int32_t result;
    size_t requests;
  } cases[] = {
      {"accepted on the first retry", "alice", "alice", false, 0, 2},
      {"domain is dropped for Basic", "CORP\\alice", "alice", false, 0, 2},
      {"refused twice with a user", "alice", "alice", true, 191, 3},
      {"no user: one retry with empty credentials", "", "alice", false, 191, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh proxy for each case starts with an empty record, so the requests can be counted from
    // 0.
    HttpTestServer proxy;
    ASSERT_TRUE(proxy.Start());
    proxy.RequireProxyAuth(c.expectedUser, "pw", c.keepRefusing);
    proxy.SetDefaultReply(Reply(200, "through the proxy"));
    proxies_.Set(platform::ProxyDictionary{{platform::kProxyHTTPEnable, "1"},
                                           {platform::kProxyHTTPProxy, "127.0.0.1"},
                                           {platform::kProxyHTTPPort, std::to_string(proxy.port())}});
    HTTPConnector connector(TestLimits());
    // An empty name is refused by setProxyCredentials, so the case without a user leaves it unset.
    if (!c.user.empty()) {
      ASSERT_TRUE(connector.setProxyCredentials(c.user, "pw"));
    }
    testing_log::Lines().clear();
    Headers headers;
    std::string body;
    EXPECT_EQ(connector.sendHTTPRequest(Get("http://origin.invalid/x"), &headers, body), c.result) << c.what;
    auto requests = proxy.Requests();
    EXPECT_EQ(requests.size(), c.requests) << c.what;
    ASSERT_FALSE(requests.empty());
    // A plain http request to a proxy names the full URL, not only the path.
    EXPECT_EQ(requests[0].target, "http://origin.invalid/x");
    EXPECT_FALSE(requests[0].Header("Proxy-Authorization").has_value()) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(body, "through the proxy");
    } else {
      // The result is the connector's own 191, while the proxy's status stays available here.
      EXPECT_EQ(connector.getHTTPResponseCode(), 407);
    }
    EXPECT_TRUE(log_.Contains(quil::QUIL_LOG_INFO, "Proxy Detected - Direct (http)"));
    EXPECT_TRUE(log_.Contains(quil::QUIL_LOG_INFO, "Proxy URL: 127.0.0.1:" + std::to_string(proxy.port())));
    EXPECT_FALSE(LogMentions(log_, "Proxy-Authorization")) << c.what;
  }
  proxies_.Set(platform::ProxyDictionary{});
}

// For https the proxy is asked for a tunnel; its 407 to the CONNECT request drives the same retries.
TEST_F(HTTPConnectorTest, TunnelRefusedByTheProxy) {
  // The fixture's server plays the proxy and refuses even the right credentials. No tunnel is
  // opened, so it needs no TLS, and the three requests are the first attempt and two retries.
  server_.RequireProxyAuth("alice", "pw", true);
  proxies_.Set(platform::ProxyDictionary{{platform::kProxyHTTPSEnable, "1"},
                                         {platform::kProxyHTTPSProxy, "127.0.0.1"},
                                         {platform::kProxyHTTPSPort, std::to_string(server_.port())}});
  ASSERT_TRUE(connector_.setProxyCredentials("alice", "pw"));
  EXPECT_EQ(Send(Get("https://origin.invalid/x")), 191);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  // The URL names no port, so the https default 443 is filled in.
  EXPECT_EQ(requests[0].target, "origin.invalid:443");
  EXPECT_FALSE(requests[0].Header("Proxy-Authorization").has_value());
  EXPECT_TRUE(requests[1].Header("Proxy-Authorization").has_value());
  EXPECT_EQ(connector_.getHTTPResponseCode(), 407);
}

// Credentials alone are not enough: without a Proxy-Authenticate header there is no scheme to
// answer with, so the request ends after one attempt with 5 instead of 191.
TEST_F(HTTPConnectorTest, ProxyWithoutChallengeCannotBeAnswered) {
  server_.SetDefaultReply(Reply(407, "no challenge"));
  proxies_.Set(platform::ProxyDictionary{{platform::kProxyHTTPEnable, "1"},
                                         {platform::kProxyHTTPProxy, "127.0.0.1"},
                                         {platform::kProxyHTTPPort, std::to_string(server_.port())}});
  ASSERT_TRUE(connector_.setProxyCredentials("alice", "pw"));
  EXPECT_EQ(Send(Get("http://origin.invalid/x")), 5);
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_TRUE(log_.Contains(quil::QUIL_LOG_ERROR,
                            "Failed to create authentication object from response in applyAuthenticationCredentials"));
}

// An entry counts when its enable value is "1"; both "0" and the non-numeric "yes" are reported as
// no proxy.
TEST_F(HTTPConnectorTest, ProxyReportFromTheSettings) {
  using platform::ProxyDictionary;
  struct Case {
    const char* what;
    std::optional<ProxyDictionary> dictionary;
    std::vector<std::string> lines;
  } cases[] = {
      {"unreadable", std::nullopt, {"Unable to get Proxy Dictionary"}},
      {"direct", ProxyDictionary{}, {"No default proxy present on machine"}},
      {"disabled entry",
       ProxyDictionary{{"HTTPEnable", "0"}, {"HTTPProxy", "p"}, {"HTTPPort", "1"}},
       {"No default proxy present on machine"}},
      {"not a number", ProxyDictionary{{"HTTPSEnable", "yes"}}, {"No default proxy present on machine"}},
      {"https only",
       ProxyDictionary{{"HTTPSEnable", "1"}, {"HTTPSProxy", "secure.example"}, {"HTTPSPort", "8443"}},
       {"Proxy Detected - Direct (https)", "Proxy URL: secure.example:8443"}},
      {"WPAD",
       ProxyDictionary{{"ProxyAutoDiscoveryEnable", "1"}, {"ProxyAutoConfigURLString", "http://w/wpad.dat"}},
       {"Proxy Detected - WPAD", "Proxy URL: http://w/wpad.dat"}},
      {"PAC",
       ProxyDictionary{{"ProxyAutoConfigEnable", "1"}, {"ProxyAutoConfigURLString", "http://p/proxy.pac"}},
       {"Proxy Detected - PAC", "Proxy URL: http://p/proxy.pac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proxies_.Set(c.dictionary);
    testing_log::Lines().clear();
    // The https entry applies to https URLs only, so this plain request still goes directly.
    EXPECT_EQ(Send(Get(server_.BaseUrl() + "/p")), 0) << c.what;
    std::vector<std::string> report;
    // The send logs other lines too, so only those that begin like a proxy report are kept; rfind
    // with position 0 is a starts-with test. Comparing the lists also checks the order: first the
    // kind of proxy, then its URL.
    for (const auto& line : log_.lines()) {
      if (line.text.rfind("Proxy", 0) == 0 || line.text.rfind("No default", 0) == 0 ||
          line.text.rfind("Unable to get Proxy", 0) == 0) {
        report.push_back(line.text);
      }
    }
    EXPECT_EQ(report, c.lines) << c.what;
  }
}

// A logger set on the connector takes its lines away from the default capture, from the first one
// for the request to the last one for the response.
TEST_F(HTTPConnectorTest, LinesGoToTheLoggerHandedIn) {
  testing_log::RecordingLogger logger;
  connector_.setLogger(&logger);
  ASSERT_EQ(Send(Get(server_.BaseUrl() + "/l")), 0);
  EXPECT_TRUE(log_.lines().empty());
  ASSERT_FALSE(logger.entries().empty());
  EXPECT_EQ(logger.entries().front().tag, "HTTPConnector");
  EXPECT_EQ(logger.entries().front().text.rfind("Sending HTTP request message: Method: GET", 0), 0u);
  EXPECT_EQ(logger.entries().back().text.rfind("Received HTTP response:\nURL = ", 0), 0u);
}

// The scheme is cut off, so baseURL holds the bare host, and the path loses its leading slash. An
// explicit port such as 8443 wins over the default of https, 443, and a bare host gets port 80 and
// an empty path.
TEST(HTTPConnectorUrlTest, FillHttpRequestFromUrl) {
  struct Case {
    const char* url;
    const char* base;
    const char* path;
    int32_t port;
  } cases[] = {
      {"https://h:8443/a/b", "h", "a/b", 8443},
      {"https://h/a/b", "h", "a/b", 443},
      {"http://h/a", "h", "a", 80},
      {"h", "h", "", 80},
      {"HTTPS://h/x", "h", "x", 80},
      {"https://h:8443", "h", "", 8443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HTTPRequest request;
    EXPECT_TRUE(HTTPConnector::FillHttpRequestFromUrl(c.url, request));
    EXPECT_EQ(request.baseURL, c.base) << c.url;
    EXPECT_EQ(request.path, c.path) << c.url;
    EXPECT_EQ(request.port, c.port) << c.url;
  }
}

// The refusal shows in the return value and in a trace line. A name with a domain in front is
// accepted as one string.
TEST(HTTPConnectorCredentialsTest, EmptyUserNameIsRefused) {
  testing_log::LogCapture log;
  HTTPConnector connector;
  EXPECT_FALSE(connector.setProxyCredentials("", "pw"));
  EXPECT_TRUE(log.Contains(quil::QUIL_LOG_TRACE, "Empty userName while setting proxy credentials for HTTP request"));
  EXPECT_TRUE(connector.setProxyCredentials("DOMAIN\\user", "pw"));
}

// Codes 97 and 98 differ in what the server sends: a lone certificate from an unknown issuer gives
// 98, but a self-signed one, as the leaf or as the untrusted root of the chain, gives 97. An
// expired certificate gives 99 and a wrong host name 70.
TEST(HTTPConnectorTlsTest, CertificateFailuresMapToTheirCodes) {
  platform::FakeProxySettings direct;
  testsupport::Sandbox dir;
  ASSERT_FALSE(dir.folder().empty());
  auto ca = testsupport::TestCertificateAuthority::Create("Test Root");
  ASSERT_NE(ca, nullptr);
  std::string caFile = dir.folder() + "/ca.pem";
  ASSERT_TRUE(ca->WriteCertificate(caFile));
  const std::vector<std::string> local = {"127.0.0.1", "localhost"};
  // The two times passed to Issue bound the validity, counted from now: -48 h and -24 h give a
  // certificate that ended a day ago.
  struct Case {
    const char* what;
    testsupport::TestCertificate certificate;
    bool trustTestCa;
    int32_t result;
  } cases[] = {
      {"trusted", ca->Issue(local), true, 0},
      {"trusted, chain sent", ca->Issue(local, -std::chrono::hours(1), std::chrono::hours(24), true), true, 0},
      {"unknown issuer, system store only", ca->Issue(local), false, 98},
      {"self-signed leaf", testsupport::TestCertificateAuthority::SelfSigned(local), true, 97},
      {"untrusted root in chain", ca->Issue(local, -std::chrono::hours(1), std::chrono::hours(24), true), false, 97},
      {"expired", ca->Issue(local, -std::chrono::hours(48), -std::chrono::hours(24)), true, 99},
      {"wrong host name", ca->Issue({"other.invalid"}), true, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.certificate.certificatePem.empty()) << c.what;
    HttpTestServer server;
    ASSERT_TRUE(server.StartTls(c.certificate.certificatePem, c.certificate.keyPem)) << c.what;
    server.SetDefaultReply(Reply(200, "secure"));
    // This choice holds for the whole process, so it is made anew for every case and cleared after
    // the loop.
    platform::SetHttpTestCaFileForTesting(c.trustTestCa ? caFile : "");
    HTTPConnector connector(TestLimits());
    Headers headers;
    std::string body;
    EXPECT_EQ(connector.sendHTTPRequest(Get(server.BaseUrl() + "/tls"), &headers, body), c.result) << c.what;
    EXPECT_EQ(body, c.result == 0 ? "secure" : "") << c.what;
    // The certificate is checked before the request is written, so a rejected server records none.
    EXPECT_EQ(server.Requests().size(), c.result == 0 ? 1u : 0u) << c.what;
  }
  platform::SetHttpTestCaFileForTesting("");
}

// Different causes can share a code: 65 is given both for a connection cut in mid-body and for a
// refused one. A host name that does not resolve gives 66, the ftp scheme 70, and a URL with a
// space in its host 5.
TEST(HTTPConnectorTransportTest, TransportFailuresMapToTheirCodes) {
  platform::FakeProxySettings direct;
  // A port that was just free: nothing listens there any more.
  int closedPort = 0;
  {
    HttpTestServer probe;
    ASSERT_TRUE(probe.Start());
    closedPort = probe.port();
  }
  HttpTestServer liar;
  ASSERT_TRUE(liar.Start());
  HttpReply cut = Reply(200, std::string(1000, 'c'));
  // The body has 1000 bytes but the connection closes after 100, and such a short answer must not
  // pass as success although its status is 200.
  cut.closeAfterBodyBytes = 100;
  liar.SetDefaultReply(cut);
  struct Case {
    std::string url;
    int32_t result;
  } cases[] = {
      {liar.BaseUrl() + "/cut", 65},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", 65},
      {"http://host.invalid/", 66},
      {"ftp://127.0.0.1/", 70},
      {"http://exa mple.invalid/", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HTTPConnector connector(TestLimits());
    Headers headers;
    std::string body;
    EXPECT_EQ(connector.sendHTTPRequest(Get(c.url), &headers, body), c.result) << c.url;
  }
}

}  // namespace
