// A loopback HTTP/1.1 server for tests: 127.0.0.1 on an ephemeral port, started and stopped by the test.
//
// A request whose method and path (the target without its query) have a route gets its handler's reply; the
// others get the next scripted reply (Enqueue), or the default reply once the script is used up. A reply
// sets status, headers and body, and can gzip the body, send a damaged gzip stream, or wait before answering (for
// client time-outs; Stop cuts the wait short), announce a wrong length or hang up early, end the body by closing or
// with chunks (the last one missing if asked), send its head in pieces or trickle its body a byte at a time. Every request is logged as
// it arrived: method, target, the raw header lines and the body, with the id of its connection and the body bytes
// sent back. Answers close the connection unless keep-alive is on (SetKeepAlive) and the client keeps it.
//
// Resource mode (SetResource): bytes at a path with an ETag, answered as a file server would: HEAD, GET, a Range
// "bytes=a-b" as 206 with Content-Range, an unsatisfiable one as 416 "bytes */size", If-Range honoured. Fault rules
// (AddFault), matched by method, Range start or request ordinal, once or always, make it misbehave. A rate
// (SetRate) paces every connection's writes; a connection cap (SetConnectionCap) answers connections beyond it with
// 503 and Retry-After.
//
// A reply filter (SetReplyFilter) sees every reply before it goes out and may change it (a reply may pace its own
// body, `bytesPerSecond`) or wait; an answer observer (SetAnswerObserver) hears of every answered request.
//
// Forward-proxy mode (RequireProxyAuth): the server acts as an HTTP proxy that asks for Basic credentials with
// 407, then either accepts the given user and password (the scripted reply follows) or keeps refusing.
// In proxy mode a CONNECT is answered (407 as above, or 200) and the tunnel is then served by this server itself,
// with TLS inside when SetTunnelTls gave a chain.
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
  std::vector<std::pair<std::string, std::string>> headers{};  // sent as given, after the status line
  std::string body{};
  bool gzip = false;         // body sent gzip-compressed with "Content-Encoding: gzip" (unless headers name one)
  bool corruptGzip = false;  // with gzip: the stream is cut short and damaged, so it never reaches its end
  std::chrono::milliseconds delay{0};  // wait before answering
  // Misbehaviour: announce this Content-Length instead of the true one, and/or hang up after this many body bytes.
  std::optional<size_t> announcedLength{};
  std::optional<size_t> closeAfterBodyBytes{};
  bool hangUp = false;  // close the connection without answering
  bool resetAfterBody = false;               // with closeAfterBodyBytes: reset the connection instead of closing
  std::optional<size_t> stallAfterBodyBytes{};  // send this many body bytes, then nothing until Stop
  // How the body's end is told: Content-Length (unless the headers name one themselves), the connection's close,
  // chunks, or chunks whose last (empty) chunk never comes (the connection closes instead).
  enum class Framing { kContentLength, kCloseDelimited, kChunked, kChunkedWithoutLastChunk };
  Framing framing = Framing::kContentLength;
  // The head goes out in this many pieces, `headPieceGap` apart.
  size_t headPieces = 1;
  std::chrono::milliseconds headPieceGap{0};
  // The body goes out one byte at a time, this far apart (until Stop cuts it short); 0: at once.
  std::chrono::milliseconds bodyByteGap{0};
  // This reply's writes at most this many bytes per second, instead of the server's rate (0: the server's).
  size_t bytesPerSecond = 0;
};

// A misbehaviour of resource replies. A rule matches a request when every given criterion holds; a rule that is
// not `always` is used up by its first match. The first matching rule applies.
struct HttpFault {
  enum class Kind {
    kIgnoreRange,    // 200 with the whole resource
    kContentRange,   // the given Content-Range value instead of the true one
    kShortBody,      // only `bytes` body bytes, then close (or reset with `reset`)
    kStall,          // `bytes` body bytes, then nothing until Stop
    kWrongLength,    // announce `bytes` as Content-Length
    kReply,          // answer `reply` instead
    kRedirect,       // 302 to `location` (may be the resource itself)
    kSetCookie,      // add "Set-Cookie: <cookie>"
    kAlterBytes,     // flip the resource bytes at [offset, offset + bytes) that the reply carries
  };
  Kind kind = Kind::kReply;
  std::string method;                 // empty: any
  std::optional<uint64_t> rangeStart;  // the first byte the request's Range asks for
  std::optional<size_t> ordinal;       // 1-based number of the request among all logged requests
  bool always = false;
  size_t bytes = 0;
  uint64_t offset = 0;
  bool reset = false;
  std::string contentRange;
  std::string location;
  std::string cookie;
  HttpReply reply;
};

struct RecordedRequest {
  std::string method;
  std::string target;                    // as on the request line (absolute form through a proxy)
  std::vector<std::string> headerLines;  // raw "Name: value" lines as received
  std::string body;
  int connectionId = 0;   // 1 for the server's first connection, and so on
  size_t bodyBytesSent = 0;  // body bytes of the answer that were written
  size_t ordinal = 0;        // 1-based position in the log
  bool answered = false;     // the answer went out (or failed to): bodyBytesSent is final
  int status = 0;            // the status of the answer, once answered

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
// Sees every reply (routed, scripted, resource or refusal) before it goes out and may change it or wait; runs on
// the connection's thread, outside the server's lock.
using HttpReplyFilter = std::function<void(const RecordedRequest&, HttpReply&)>;
// Told of every answered request (bodyBytesSent and status final); runs on the connection's thread, outside the
// server's lock.
using HttpAnswerObserver = std::function<void(const RecordedRequest&)>;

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
  // The same on a given port (0: ephemeral), failing when it is taken.
  bool StartTls(const std::string& certificateChainPem, const std::string& keyPem, int port);
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string BaseUrl() const;

  void Enqueue(HttpReply reply);
  void SetDefaultReply(HttpReply reply);
  // Requests with this method and path go to `handler` (after the proxy check); a later route replaces it.
  void Route(const std::string& method, const std::string& path, HttpHandler handler);
  // Requests with this method whose path starts with `prefix` and that have no route of their own go to
  // `handler` (the longest matching prefix wins).
  void RoutePrefix(const std::string& method, const std::string& prefix, HttpHandler handler);
  // Every reply passes through `filter` before it is sent (nullptr: none).
  void SetReplyFilter(HttpReplyFilter filter);
  // `observer` hears of each request once it was answered (nullptr: none).
  void SetAnswerObserver(HttpAnswerObserver observer);
  // Proxy mode: a request without matching "Proxy-Authorization: Basic" gets 407 with
  // "Proxy-Authenticate: Basic realm=...". With keepRefusing even the right credentials are refused.
  void RequireProxyAuth(const std::string& user, const std::string& password, bool keepRefusing = false);

  // Connections stay open for further requests while the client keeps them (off: every answer closes).
  void SetKeepAlive(bool on);
  // Serves `bytes` at `path` (GET and HEAD) with this ETag; a later call replaces them.
  void SetResource(const std::string& path, std::string bytes, const std::string& etag);
  void SetResourceEtag(const std::string& path, const std::string& etag);
  void AddFault(HttpFault fault);
  // Every connection's writes at most this many bytes per second (0: unpaced).
  void SetRate(size_t bytesPerSecond);
  // More than `connections` open at once: the extra ones get 503 with "Retry-After: <retryAfter>".
  void SetConnectionCap(size_t connections, const std::string& retryAfter);
  // Proxy mode: TLS inside CONNECT tunnels with this chain and key (PEM).
  bool SetTunnelTls(const std::string& certificateChainPem, const std::string& keyPem);
  // Connections accepted so far.
  int ConnectionCount() const;

  std::vector<RecordedRequest> Requests() const;
  // Waits (up to `timeout`) until at least `count` requests were logged.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Waits (up to `timeout`) until the first `count` requests were answered: a client can read the last byte before
  // the server has logged what it sent.
  bool WaitForAnswers(size_t count, std::chrono::milliseconds timeout) const;

  // The gzip form of `data`, as the server sends it.
  static std::string Gzip(const std::string& data);

 private:
  struct Tls;
  struct Resource {
    std::string bytes;
    std::string etag;
  };
  bool Listen(int port = 0);
  void AcceptLoop();
  void Serve(int fd);
  // Logs the request; nullopt for a CONNECT that was accepted (the tunnel follows).
  std::optional<HttpReply> NextReply(RecordedRequest& request, bool inTunnel);
  std::optional<HttpReply> ResourceReply(const RecordedRequest& request);
  void RecordSent(size_t ordinal, size_t bytes, int status);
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
  std::map<std::pair<std::string, std::string>, HttpHandler> prefixRoutes_;  // by method and path prefix
  HttpReplyFilter replyFilter_;
  HttpAnswerObserver answerObserver_;
  std::vector<RecordedRequest> requests_;
  bool proxyAuth_ = false;
  bool proxyKeepRefusing_ = false;
  std::string proxyCredentials_;  // Base64 of user:password
  bool keepAlive_ = false;
  std::map<std::string, Resource> resources_;
  std::vector<HttpFault> faults_;
  size_t rate_ = 0;
  size_t connectionCap_ = 0;
  std::string capRetryAfter_;
  size_t openConnections_ = 0;
  int connectionCount_ = 0;
  std::unique_ptr<Tls> tunnelTls_;
};

}  // namespace testsupport
