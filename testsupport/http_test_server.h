// A loopback HTTP/1.1 server for tests: 127.0.0.1 on an ephemeral port, started and stopped by the test.
//
// A request whose method and path (the target without its query) have a route gets its handler's reply; the
// others get the next scripted reply (Enqueue), or the default reply once the script is used up. A reply
// sets status, headers and body, and can gzip the body, send a damaged gzip stream, or wait before answering (for
// client time-outs; Stop cuts the wait short), announce a wrong length or hang up early. Every request is logged as it arrived: method, target, the raw
// header lines and the body. Answers always close the connection.
//
// Forward-proxy mode (RequireProxyAuth): the server acts as an HTTP proxy that asks for Basic credentials with
// 407, then either accepts the given user and password (the scripted reply follows) or keeps refusing.
// TLS mode (StartTls): the server presents the given chain, e.g. one made by testsupport::TestCertificateAuthority.
//
//   testsupport::HttpTestServer server;
//   server.Enqueue({.status = 200, .body = "hello", .gzip = true});
//   ASSERT_TRUE(server.Start());
//   ... request server.BaseUrl() + "/path" ...
//   EXPECT_EQ(server.Requests()[0].Header("User-Agent"), "Lumera");
//
// Thread rules: every public member may be called from the test thread while the server runs; connections are
// served on the server's own threads, which Stop (and the destructor) joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, after the status line
  std::string body;
  bool gzip = false;         // body sent gzip-compressed with "Content-Encoding: gzip" (unless headers name one)
  bool corruptGzip = false;  // with gzip: the stream is cut short and damaged, so it never reaches its end
  std::chrono::milliseconds delay{0};  // wait before answering
  // Misbehaviour: announce this Content-Length instead of the true one, and/or hang up after this many body bytes.
  std::optional<size_t> announcedLength;
  std::optional<size_t> closeAfterBodyBytes;
  bool hangUp = false;  // close the connection without answering
};

struct RecordedRequest {
  std::string method;
  std::string target;                    // as on the request line (absolute form through a proxy)
  std::vector<std::string> headerLines;  // raw "Name: value" lines as received
  std::string body;

  // The value of the last header named `name` (case-insensitive), leading blanks after the colon removed; nullopt
  // when absent. RawValue keeps the value exactly as sent after "Name:".
  std::optional<std::string> Header(const std::string& name) const;
  std::optional<std::string> RawValue(const std::string& name) const;
  int HeaderCount(const std::string& name) const;
  // The target's path and query (after "?", empty when none), also for an absolute-form target.
  std::string Path() const;
  std::string Query() const;
};

// Answers one routed request; runs on the connection's thread, outside the server's lock.
using HttpHandler = std::function<HttpReply(const RecordedRequest&)>;

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // port 0: an ephemeral port; another: that port, failing when it is taken.
  bool Start(int port = 0);
  // TLS with this certificate chain (leaf first) and key, both PEM.
  bool StartTls(const std::string& certificateChainPem, const std::string& keyPem);
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string BaseUrl() const;

  void Enqueue(HttpReply reply);
  void SetDefaultReply(HttpReply reply);
  // Requests with this method and path go to `handler` (after the proxy check); a later route replaces it.
  void Route(const std::string& method, const std::string& path, HttpHandler handler);
  // Proxy mode: a request without matching "Proxy-Authorization: Basic" gets 407 with
  // "Proxy-Authenticate: Basic realm=...". With keepRefusing even the right credentials are refused.
  void RequireProxyAuth(const std::string& user, const std::string& password, bool keepRefusing = false);

  std::vector<RecordedRequest> Requests() const;
  // Waits (up to `timeout`) until at least `count` requests were logged.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  // The gzip form of `data`, as the server sends it.
  static std::string Gzip(const std::string& data);

 private:
  struct Tls;
  bool Listen(int port = 0);
  void AcceptLoop();
  void Serve(int fd);
  HttpReply NextReply(const RecordedRequest& request);
  bool WaitOrStop(std::chrono::milliseconds delay);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::unique_ptr<Tls> tls_;
  std::thread acceptThread_;
  std::vector<std::thread> connections_;
  std::deque<HttpReply> script_;
  HttpReply defaultReply_;
  std::map<std::pair<std::string, std::string>, HttpHandler> routes_;
  std::vector<RecordedRequest> requests_;
  bool proxyAuth_ = false;
  bool proxyKeepRefusing_ = false;
  std::string proxyCredentials_;  // Base64 of user:password
};

}  // namespace testsupport
