/*
 * Runs the test server against the platform's own HTTP transport and checks what a client
 * receives. Each test sets up resources, faults, limits or routes first, calls Start, and then
 * sends requests through Get. The results are compared with the expected status, body and headers,
 * and in some tests also with the server's record of the requests.
 */
#include "testsupport/http_test_server.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http_transport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpFault;

// Twenty bytes, all different, so a body shows which offsets it came from: digits are offsets 0 to
// 9, and 'a' is offset 10. The expected ranges and sizes below depend on this length.
const std::string kBytes = "0123456789abcdefghij";

// abort is passed on as a pointer, so the flag must outlive the transfer; another thread may set
// it meanwhile.
platform::HttpTransferResult Get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                                 const std::string& method = "GET", const std::atomic<bool>* abort = nullptr) {
  platform::HttpTransferRequest request;
  request.url = url;
  request.method = method;
  request.headers = std::move(headers);
  request.timeout = 5000ms;
  request.abort = abort;
  return platform::GetHttpTransport().Transfer(request);
}

// Names are compared with exact case, and the last of several equal names wins. An absent header
// gives nullopt, which the rows can tell from an empty value.
std::optional<std::string> HeaderOf(const platform::HttpTransferResult& result, const std::string& name) {
  std::optional<std::string> value;
  for (const auto& [present, text] : result.headers) {
    if (present == name) value = text;
  }
  return value;
}

TEST(HttpTestServerTest, AResourceIsServedLikeAFile) {
  struct Row {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string body;
    std::optional<std::string> contentRange;
  };
  // Range ends are inclusive: 2-5 is four bytes, and 15- runs to offset 19, the last one. Offset
  // 20 is the first past the end, hence 416 with only the total size in Content-Range.
  const Row rows[] = {
      {"HEAD gives the size and no body", "HEAD", {}, 200, "", std::nullopt},
      {"GET gives everything", "GET", {}, 200, kBytes, std::nullopt},
      {"a range", "GET", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/20"},
      {"an open range", "GET", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"a range past the end", "GET", {{"Range", "bytes=20-25"}}, 416, "", "bytes */20"},
      {"If-Range with the ETag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v2\""}}, 206, "01", "bytes 0-1/20"},
      {"If-Range with an old ETag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 200, kBytes,
       std::nullopt},
  };
  testsupport::HttpTestServer server;
  server.SetResource("/f.bin", kBytes, "\"v1\"");
  // Replaces the tag given a line earlier. "v2" is therefore the current one and keeps the
  // If-Range request partial, while "v1" is outdated and brings the whole resource with 200.
  server.SetResourceEtag("/f.bin", "\"v2\"");
  ASSERT_TRUE(server.Start());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::HttpTransferResult result = Get(server.BaseUrl() + "/f.bin", row.headers, row.method);
    EXPECT_EQ(result.httpStatus, row.status);
    EXPECT_EQ(result.body, row.body);
    EXPECT_EQ(HeaderOf(result, "Content-Range"), row.contentRange);
    if (row.status != 416) {
      EXPECT_EQ(HeaderOf(result, "ETag"), "\"v2\"");
    }
    // The body is empty for HEAD, so the size can only be seen in this header.
    if (std::string(row.method) == "HEAD") {
      EXPECT_EQ(HeaderOf(result, "Content-Length"), "20");
    }
  }
}

TEST(HttpTestServerTest, AlteredBytesHitOneRangeOnceOrAlways) {
  for (bool always : {false, true}) {
    SCOPED_TRACE(always ? "always" : "once");
    testsupport::HttpTestServer server;
    server.SetResource("/f.bin", kBytes, "\"v\"");
    HttpFault alter;
    alter.kind = HttpFault::Kind::kAlterBytes;
    alter.rangeStart = 10;
    alter.offset = 12;
    alter.bytes = 2;
    alter.always = always;
    server.AddFault(alter);
    ASSERT_TRUE(server.Start());
    // The fault's offset counts from the start of the resource, while this string starts at offset
    // 10: 12 - 10 = 2, so indexes 2 and 3 ('c' and 'd') are the two altered bytes, with every bit
    // flipped.
    std::string altered = kBytes.substr(10, 10);
    altered[2] = static_cast<char>(altered[2] ^ 0xff);
    altered[3] = static_cast<char>(altered[3] ^ 0xff);
    // This range starts at 0, not at 10, so it arrives unaltered and does not use up the single
    // alteration that the next request expects.
    EXPECT_EQ(Get(server.BaseUrl() + "/f.bin", {{"Range", "bytes=0-9"}}).body, kBytes.substr(0, 10));
    EXPECT_EQ(Get(server.BaseUrl() + "/f.bin", {{"Range", "bytes=10-19"}}).body, altered);
    EXPECT_EQ(Get(server.BaseUrl() + "/f.bin", {{"Range", "bytes=10-19"}}).body,
              always ? altered : kBytes.substr(10, 10));
  }
}

TEST(HttpTestServerTest, ConnectionsBeyondTheCapGet503WithRetryAfter) {
  testsupport::HttpTestServer server;
  server.SetResource("/f.bin", kBytes, "\"v\"");
  HttpFault stall;
  stall.kind = HttpFault::Kind::kStall;
  stall.bytes = 5;
  server.AddFault(stall);
  server.SetConnectionCap(1, "7");
  ASSERT_TRUE(server.Start());
  std::atomic<bool> abort{false};
  std::thread held([&] { Get(server.BaseUrl() + "/f.bin", {}, "GET", &abort); });
  // The stalled transfer must hold the only allowed connection before the second one is tried;
  // otherwise the two could swap places and the wrong one would get the 503.
  ASSERT_TRUE(server.WaitForRequests(1, 5000ms));
  platform::HttpTransferResult busy = Get(server.BaseUrl() + "/f.bin", {});
  // Ends the stalled transfer, so that join need not wait for its timeout.
  abort = true;
  held.join();
  EXPECT_EQ(busy.httpStatus, 503);
  EXPECT_EQ(HeaderOf(busy, "Retry-After"), "7");
  EXPECT_EQ(server.Requests()[0].connectionId, 1);
  // The refused request is recorded as well, under a connection number of its own.
  EXPECT_EQ(server.Requests()[1].connectionId, 2);
}

TEST(HttpTestServerTest, ARatePacesTheAnswer) {
  testsupport::HttpTestServer server;
  server.SetResource("/f.bin", std::string(20000, 'x'), "\"v\"");
  server.SetRate(100000);
  ASSERT_TRUE(server.Start());
  auto start = std::chrono::steady_clock::now();
  platform::HttpTransferResult result = Get(server.BaseUrl() + "/f.bin", {});
  EXPECT_EQ(result.body.size(), 20000u);
  // 20000 bytes at 100000 a second take about 200 ms; the lower limit of 150 ms leaves room for
  // timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // The client having the whole body does not mean the server has finished its record, so the test
  // waits before reading bodyBytesSent.
  ASSERT_TRUE(server.WaitForAnswers(1, 5s));
  EXPECT_EQ(server.Requests()[0].bodyBytesSent, 20000u);
}

}  // namespace

TEST(HttpTestServerTest, PrefixRoutesAnswerPathsWithoutARouteOfTheirOwn) {
  testsupport::HttpTestServer server;
  auto answer = [](const std::string& body) {
    // The body is captured by value because the handler runs after answer has returned, when a
    // reference to its parameter would dangle.
    return [body](const testsupport::RecordedRequest&) {
      testsupport::HttpReply reply;
      reply.body = body;
      return reply;
    };
  };
  server.Route("GET", "/ibs:exact", answer("exact"));
  // The shorter prefix is added before the longer one, yet the path matching both must answer
  // "long": the longest match decides, not the order of adding.
  server.RoutePrefix("GET", "/ibs:", answer("short"));
  server.RoutePrefix("GET", "/ibs:dpid=", answer("long"));
  testsupport::HttpReply other;
  other.status = 404;
  server.SetDefaultReply(other);
  ASSERT_TRUE(server.Start());
  const struct {
    const char* path;
    const char* method;
    long status;
    std::string body;
  } rows[] = {
      {"/ibs:exact", "GET", 200, "exact"},
      {"/ibs:dpid=813&d_uuid=x", "GET", 200, "long"},
      {"/ibs:other", "GET", 200, "short"},
      {"/ibs:other", "POST", 404, ""},
      {"/elsewhere/ibs:", "GET", 404, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const platform::HttpTransferResult result = Get(server.BaseUrl() + row.path, {}, row.method);
    EXPECT_EQ(result.httpStatus, row.status);
    EXPECT_EQ(result.body, row.body);
  }
}
