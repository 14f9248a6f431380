/*
 * Runs a scripted HTTP/1.1 server on the loopback address, plain or over TLS, which can also play
 * a proxy and serve CONNECT tunnels itself. An accept thread starts one thread per connection,
 * which parses requests, picks a reply, shapes it with delays, pacing and faults, and records what
 * went out. Routes, resources, faults and scripted replies are shared with the test's thread under
 * one mutex, while handlers, filters and observers run outside it. Stopping sets a flag, notifies
 * a condition variable and writes to a pipe, so that both timed waits and polls wake up.
 */
#include "testsupport/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace testsupport {
namespace {

// Bounds a request head that never ends. The size is tested before each read, so the buffer can
// pass this limit by one read at most.
constexpr size_t kMaxHeadBytes = 64 * 1024;

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Base64(const std::string& data) {
  // Every 3 bytes, rounded up, give 4 characters, and EVP_EncodeBlock adds a NUL: 7 bytes need 4 *
  // 3 + 1 = 13, and the returned length cuts that to 12.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 206:
      return "Partial Content";
    case 304:
      return "Not Modified";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  // Takes over fd and ssl, which the destructor releases; wakeFd stays the server's and is only
  // polled.
  Connection(int fd, SSL* ssl, int wakeFd) : fd_(fd), ssl_(ssl), wakeFd_(wakeFd) {}
  ~Connection() {
    if (ssl_ != nullptr) {
      // A close notify would tell the peer that the stream ended properly, so none is sent when a
      // reset was asked for.
      if (!reset_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  // TLS from here on (inside a tunnel); false when the handshake fails.
  bool StartTls(SSL_CTX* ctx) {
    // After a failed handshake ssl_ stays set and is freed by the destructor.
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) == 1) return true;
    ERR_clear_error();
    return false;
  }
  // The connection ends with a reset instead of a close.
  void SetReset() {
    reset_ = true;
    // Linger switched on with zero seconds makes the destructor's close send a reset.
    linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  // Answers the number of bytes read. Zero or less ends the reading: the peer closed, an error
  // came up, nothing arrived for five seconds, or the server is stopping.
  ssize_t Read(char* buffer, size_t size) {
    // An idle kept-alive connection must not hold up Stop: wait for data or the server's wake-up.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      // Bytes that OpenSSL has already decrypted do not show on the socket, so polling while some
      // are pending could wait for data that is already here.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int ready;
      do {
        ready = ::poll(fds, 2, 5000);
      } while (ready < 0 && errno == EINTR);
      // Nobody reads the wake-up byte, so the pipe stays readable and a single write ends this
      // wait on every connection.
      if (ready <= 0 || fds[1].revents != 0) return -1;
    }
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      return n > 0 ? n : -1;
    }
    ssize_t n;
    do {
      n = ::recv(fd_, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  bool Write(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent));
      } else {
        // A send may take only part of the data, and the loop goes on from there. The flag covers
        // plain sockets; SSL_write takes no such flag and relies on the SIGPIPE setting made in
        // Listen.
        n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
  int wakeFd_;
  bool reset_ = false;
};

// The first certificate in the text is the server's own and the others become its chain, in their
// order. The caller owns the context; null means that a certificate or the key could not be used.
SSL_CTX* MakeServerContext(const std::string& certificateChainPem, const std::string& keyPem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  BIO* bio = BIO_new_mem_buf(certificateChainPem.data(), static_cast<int>(certificateChainPem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
  // The context holds its own reference to the leaf, so the local one is dropped here.
  X509_free(leaf);
  while (ok) {
    X509* chain = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (chain == nullptr) break;
    // Unlike the leaf, a chain certificate is handed over to the context itself, so no X509_free
    // follows.
    ok = SSL_CTX_add0_chain_cert(ctx, chain) == 1;
  }
  // Reading past the last certificate leaves an error in OpenSSL's queue, where it could be
  // mistaken for the failure of a later call.
  ERR_clear_error();
  BIO_free(bio);
  bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The first byte a "Range: bytes=a-b" asks for.
std::optional<uint64_t> RangeStart(const RecordedRequest& request) {
  std::optional<std::string> range = request.Header("Range");
  if (!range || range->rfind("bytes=", 0) != 0) return std::nullopt;
  const char* text = range->c_str() + 6;
  // "bytes=100-199" gives 100. A suffix range such as "bytes=-500" has no first byte and gives
  // nothing, so ResourceReply answers it with the whole resource.
  if (!std::isdigit(static_cast<unsigned char>(*text))) return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

bool ParseHead(const std::string& head, RecordedRequest& request) {
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // The target runs to the last blank, so a raw blank in it is kept.
  size_t first = requestLine.find(' ');
  size_t second = requestLine.rfind(' ');
  // With a single blank both searches find the same place, and the line is refused. "GET /a b
  // HTTP/1.1" has blanks at 3, 6 and 8, so the target is "/a b".
  if (first == std::string::npos || second == std::string::npos || second <= first) return false;
  request.method = requestLine.substr(0, first);
  request.target = requestLine.substr(first + 1, second - first - 1);
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The head comes without its closing blank line, so the last header line has no line end of
    // its own.
    if (end == std::string::npos) end = head.size();
    if (end > pos) request.headerLines.push_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  return true;
}

}  // namespace

// The name is matched without regard to case, and the last of several equal headers wins. The
// value keeps its leading blanks; nothing is returned only when the header is absent.
std::optional<std::string> RecordedRequest::RawValue(const std::string& name) const {
  std::optional<std::string> value;
  std::string wanted = Lower(name);
  for (const std::string& line : headerLines) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == wanted) value = line.substr(colon + 1);
  }
  return value;
}

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  std::optional<std::string> value = RawValue(name);
  // Only leading blanks and tabs go. A value made of nothing else becomes an empty string, which
  // still differs from a missing header.
  if (value)
    value->erase(
        0, value->find_first_not_of(" \t") == std::string::npos ? value->size() : value->find_first_not_of(" \t"));
  return value;
}

// Shows repeated headers, which RawValue hides by answering just one of them.
int RecordedRequest::HeaderCount(const std::string& name) const {
  int count = 0;
  std::string wanted = Lower(name);
  for (const std::string& line : headerLines) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == wanted) ++count;
  }
  return count;
}

std::string RecordedRequest::Path() const {
  std::string rest = target;
  // Absolute form through a proxy: drop "scheme://authority".
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos && rest.find('/') > scheme) {
    const size_t slash = rest.find('/', scheme + 3);
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  return rest.substr(0, rest.find('?'));
}

// A target without a question mark and one that ends in it both give an empty string.
std::string RecordedRequest::Query() const {
  const size_t mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

struct HttpTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  // SSL_CTX_free accepts null, so a Tls whose context could not be made can be dropped like any
  // other.
  ~Tls() { SSL_CTX_free(ctx); }
};

HttpTestServer::HttpTestServer() = default;

HttpTestServer::~HttpTestServer() { Stop(); }

// The port is known once Listen has succeeded, so ask after starting the server.
std::string HttpTestServer::BaseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpTestServer::Gzip(const std::string& data) {
  z_stream stream{};
  // Window bits of 31 are the largest window, 15, plus 16 for a gzip wrapper instead of a zlib
  // one.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound covers the worst case, which lets one deflate call with Z_FINISH complete the
  // stream.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

bool HttpTestServer::Start(int port) { return Listen(port); }

bool HttpTestServer::StartTls(const std::string& certificateChainPem, const std::string& keyPem) {
  auto tls = std::make_unique<Tls>();
  tls->ctx = MakeServerContext(certificateChainPem, keyPem);
  if (tls->ctx == nullptr) return false;
  // Set before Listen, because the threads that Listen leads to read tls_ without the lock to
  // choose between plain and TLS.
  tls_ = std::move(tls);
  return Listen();
}

bool HttpTestServer::StartTls(const std::string& certificateChainPem, const std::string& keyPem, int port) {
  auto tls = std::make_unique<Tls>();
  tls->ctx = MakeServerContext(certificateChainPem, keyPem);
  if (tls->ctx == nullptr) return false;
  tls_ = std::move(tls);
  return Listen(port);
}

// Applies to tunnels opened from now on; without it a tunnel carries plain HTTP.
bool HttpTestServer::SetTunnelTls(const std::string& certificateChainPem, const std::string& keyPem) {
  auto tls = std::make_unique<Tls>();
  tls->ctx = MakeServerContext(certificateChainPem, keyPem);
  if (tls->ctx == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  tunnelTls_ = std::move(tls);
  return true;
}

bool HttpTestServer::Listen(int port) {
  // A client that gives up makes our writes fail; that must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  // A fixed port must be free again at once after a run whose connections linger in TIME_WAIT.
  const int reuse = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    // A descriptor of -1 marks the server as not running, which makes Stop return at once.
    listenFd_ = -1;
    return false;
  }
  // With port 0 the system picks a free port at bind, and getsockname has read it back into
  // address.
  port_ = ntohs(address.sin_port);
  // Cleared before the thread starts, so that a server that was stopped can listen again;
  // otherwise AcceptLoop would drop its first connection and end.
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void HttpTestServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listenFd_ < 0) return;
    // Set under the lock, so that a thread in WaitOrStop cannot test the flag, miss the
    // notification and then sleep on.
    stopping_ = true;
  }
  changed_.notify_all();
  char byte = 0;
  (void)!::write(wakePipe_[1], &byte, 1);
  // The accept thread goes first: once it has ended, no new connection thread can appear after the
  // swap below.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  // Joined without the lock, since ending connections take it to lower their count and record
  // answers. The sockets and the pipe close only afterwards, because these threads still poll the
  // pipe.
  for (std::thread& t : connections) t.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  listenFd_ = -1;
}

void HttpTestServer::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, as when the client has already gone, costs only that connection.
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested under the lock that Stop sets the flag with, so no connection is served that was
    // accepted after stopping began.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Ended threads stay in the list until Stop joins them.
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool HttpTestServer::WaitOrStop(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True when the whole delay has passed, false as soon as the server stops.
  return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void HttpTestServer::Serve(int fd) {
  // A stalled peer must not hold up Stop for long.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // An answer goes out as it is written, as file servers send theirs: a TLS answer is several records, and with
  // Nagle's rule each record after the first waited for the client's delayed acknowledgement of the one before.
  const int noDelay = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      // No Connection owns these yet, so they are released by hand. A failed handshake does not
      // enter the connection count.
      SSL_free(ssl);
      ::close(fd);
      ERR_clear_error();
      return;
    }
  }
  Connection connection(fd, ssl, wakePipe_[0]);
  int connectionId = 0;
  bool overCap = false;
  size_t rate = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connectionId = ++connectionCount_;
    ++openConnections_;
    // The count already includes this connection: with a cap of 2 the third one open at the same
    // time is over it. The verdict holds for the connection's whole life, and a cap of 0 means
    // none.
    overCap = connectionCap_ > 0 && openConnections_ > connectionCap_;
    rate = rate_;
  }
  // Lowers the count on every way out. It is declared after the connection and so destroyed before
  // it: a client that sees the close and connects again finds its place already free.
  struct Leave {
    HttpTestServer* server;
    ~Leave() {
      std::lock_guard<std::mutex> lock(server->mutex_);
      --server->openConnections_;
    }
  } leave{this};

  // Writes at the connection's pace (the reply's own when it sets one); false when the peer went away or the server
  // stops.
  size_t pace = rate;
  auto write = [&](const std::string& data) {
    if (pace == 0) return connection.Write(data);
    // Twenty steps a second, 50 ms apart: 1000 bytes a second go out as 50 bytes at a time. The
    // floor of one byte makes 20 bytes a second the slowest pace.
    const size_t step = std::max<size_t>(1, pace / 20);
    for (size_t at = 0; at < data.size(); at += step) {
      if (!connection.Write(data.substr(at, step))) return false;
      if (at + step < data.size() && !WaitOrStop(std::chrono::milliseconds(50))) return false;
    }
    return true;
  };

  std::string data;
  char buffer[16384];
  bool inTunnel = false;
  while (true) {
    size_t headEnd;
    // Bytes behind the current request stay in data, so requests sent back to back are served from
    // the buffer before the socket is read again.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > kMaxHeadBytes) return;
      ssize_t n = connection.Read(buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, static_cast<size_t>(n));
    }
    RecordedRequest request;
    if (!ParseHead(data.substr(0, headEnd), request)) return;
    request.connectionId = connectionId;
    size_t bodyLength = 0;
    if (auto length = request.Header("Content-Length")) bodyLength = std::strtoul(length->c_str(), nullptr, 10);
    data.erase(0, headEnd + 4);
    while (data.size() < bodyLength) {
      ssize_t n = connection.Read(buffer, sizeof buffer);
      // A body that breaks off is not dropped: the request is recorded and answered with the part
      // that arrived.
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    request.body = data.substr(0, std::min(bodyLength, data.size()));
    data.erase(0, request.body.size());

    std::optional<HttpReply> next;
    if (overCap) {
      // A request over the cap is recorded and numbered like the others but skips NextReply, so it
      // uses up no scripted reply and no fault.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      request.ordinal = requests_.size();
      requests_.back().ordinal = request.ordinal;
      changed_.notify_all();
      HttpReply busy;
      busy.status = 503;
      busy.headers = {{"Retry-After", capRetryAfter_}};
      busy.body = "busy";
      next = busy;
    } else {
      next = NextReply(request, inTunnel);
    }
    if (!next) {
      // An accepted CONNECT: the tunnel is served here.
      if (!connection.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
      SSL_CTX* tunnel = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tunnelTls_) tunnel = tunnelTls_->ctx;
      }
      if (tunnel != nullptr && !connection.StartTls(tunnel)) return;
      // From here on requests come through the tunnel, and NextReply no longer asks them for proxy
      // credentials.
      inTunnel = true;
      data.clear();
      continue;
    }
    HttpReply reply = std::move(*next);
    HttpReplyFilter filter;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied so that the filter runs without the lock and may call the server's own methods.
      filter = replyFilter_;
    }
    if (filter) filter(request, reply);
    // Set anew for every reply, since the write lambda reads pace by reference and an earlier
    // reply may have changed it.
    pace = reply.bytesPerSecond != 0 ? reply.bytesPerSecond : rate;
    if (reply.delay.count() > 0 && !WaitOrStop(reply.delay)) return;
    // The connection closes without a byte of answer, after any delay, and the request stays
    // marked as unanswered.
    if (reply.hangUp) return;
    std::string body = reply.body;
    bool namesEncoding = false;
    bool namesLength = false;
    for (const auto& [name, value] : reply.headers) {
      // A header that the reply names itself keeps the generated one out, so the reply's value is
      // the only one sent.
      namesEncoding |= Lower(name) == "content-encoding";
      namesLength |= Lower(name) == "content-length";
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    if (reply.gzip) {
      // Compressed before the length is taken, so Content-Length counts the bytes on the wire.
      body = Gzip(body);
      if (reply.corruptGzip) {
        body.resize(body.size() / 2);
        // gzip's header is ten bytes here, so byte 12 lies in the compressed data: the header
        // still reads well and decompression fails later.
        if (body.size() > 12) body[12] = static_cast<char>(body[12] ^ 0x5a);
      }
      if (!namesEncoding) head += "Content-Encoding: gzip\r\n";
    }
    std::optional<std::string> clientConnection = request.Header("Connection");
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      keep = keepAlive_ && !overCap && !(clientConnection && Lower(*clientConnection) == "close");
    }
    using Framing = HttpReply::Framing;
    // After each of these replies the client cannot rely on where the body ends, so the connection
    // must not carry another one.
    const bool cut = reply.closeAfterBodyBytes.has_value() || reply.stallAfterBodyBytes.has_value() ||
                     reply.announcedLength.has_value() || reply.framing == Framing::kCloseDelimited ||
                     reply.framing == Framing::kChunkedWithoutLastChunk;
    // A CONNECT that gets this far was refused, since an accepted one has gone back to the top of
    // the loop.
    keep = keep && !cut && request.method != "CONNECT";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    const bool chunked = reply.framing == Framing::kChunked || reply.framing == Framing::kChunkedWithoutLastChunk;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (reply.framing == Framing::kContentLength && !namesLength) {
      // Taken before the body is emptied for HEAD or shortened below, so HEAD announces the full
      // length and a shortened body falls short of its header.
      head += "Content-Length: " + std::to_string(reply.announcedLength.value_or(body.size())) + "\r\n";
    }
    head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (request.method == "HEAD") body.clear();
    if (reply.closeAfterBodyBytes) body.resize(std::min(body.size(), *reply.closeAfterBodyBytes));
    if (reply.stallAfterBodyBytes) body.resize(std::min(body.size(), *reply.stallAfterBodyBytes));
    // Taken before the chunk framing is added, so the recorded count covers body bytes alone.
    const size_t bodySize = body.size();
    if (chunked && request.method != "HEAD") {
      std::string chunks;
      constexpr size_t kChunk = 4096;
      // 10000 bytes become chunks of 4096, 4096 and 1808, announced in hex as 1000, 1000 and 710.
      for (size_t at = 0; at < body.size(); at += kChunk) {
        const size_t length = std::min(kChunk, body.size() - at);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", length);
        chunks += size + body.substr(at, length) + "\r\n";
      }
      // Without this last chunk the client never sees the body end properly, only the connection
      // closing.
      if (reply.framing == Framing::kChunked) chunks += "0\r\n\r\n";
      body.swap(chunks);
    }
    bool written = true;
    size_t sent = 0;
    // At least one piece and at most one per byte, so no piece is empty.
    const size_t pieces = std::max<size_t>(1, std::min(reply.headPieces, head.size()));
    if (pieces == 1 && reply.bodyByteGap.count() == 0) {
      // Head and body in one write, as a plain answer has always gone out.
      written = write(head + body);
    } else {
      for (size_t piece = 0; written && piece < pieces; ++piece) {
        // Multiplying before dividing spreads the remainder and leaves no gap: 100 bytes in 3
        // pieces are cut at 33 and 66.
        const size_t from = head.size() * piece / pieces;
        const size_t to = head.size() * (piece + 1) / pieces;
        if (piece > 0 && reply.headPieceGap.count() > 0 && !WaitOrStop(reply.headPieceGap)) written = false;
        if (written) written = write(head.substr(from, to - from));
      }
      if (written && reply.bodyByteGap.count() > 0) {
        for (; written && sent < body.size(); ++sent) {
          if (sent > 0 && !WaitOrStop(reply.bodyByteGap)) break;
          written = write(body.substr(sent, 1));
        }
        written = written && sent == body.size();
      } else if (written) {
        written = write(body);
      }
    }
    // Recorded before a stall or a close, so a test can wait for this answer while its client is
    // still held up.
    RecordSent(request.ordinal, written ? bodySize : std::min(sent, bodySize), reply.status);
    if (!written) return;
    if (reply.stallAfterBodyBytes) {
      // Keeps the unfinished answer open; in practice Stop ends this wait.
      WaitOrStop(std::chrono::hours(24));
      return;
    }
    // Asked for only once the body is written; keep is false for such a reply, so the connection
    // closes right after.
    if (reply.closeAfterBodyBytes && reply.resetAfterBody) connection.SetReset();
    if (!keep) return;
  }
}

void HttpTestServer::RecordSent(size_t ordinal, size_t bytes, int status) {
  HttpAnswerObserver observer;
  RecordedRequest answered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ordinals start at 1, hence the shift when indexing.
    if (ordinal > 0 && ordinal <= requests_.size()) {
      requests_[ordinal - 1].bodyBytesSent = bytes;
      requests_[ordinal - 1].answered = true;
      requests_[ordinal - 1].status = status;
      observer = answerObserver_;
      if (observer) answered = requests_[ordinal - 1];
    }
    changed_.notify_all();
  }
  // Called on a copy and without the lock, so it may use the server's methods. Waiters were
  // notified before, so WaitForAnswers can return while the observer is still running.
  if (observer) observer(answered);
}

void HttpTestServer::SetReplyFilter(HttpReplyFilter filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  replyFilter_ = std::move(filter);
}

void HttpTestServer::SetAnswerObserver(HttpAnswerObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answerObserver_ = std::move(observer);
}

std::optional<HttpReply> HttpTestServer::NextReply(RecordedRequest& request, bool inTunnel) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Recorded before anything is decided, so refused requests count too and ordinals follow the
  // order of arrival.
  requests_.push_back(request);
  request.ordinal = requests_.size();
  requests_.back().ordinal = request.ordinal;
  changed_.notify_all();
  if (proxyAuth_ && !inTunnel) {
    std::optional<std::string> credentials = request.Header("Proxy-Authorization");
    // With keepRefusing even the right credentials get a 407. The comparison is exact, including
    // the word Basic.
    bool accepted = !proxyKeepRefusing_ && credentials && *credentials == "Basic " + proxyCredentials_;
    if (!accepted) {
      HttpReply refusal;
      refusal.status = 407;
      refusal.headers = {{"Proxy-Authenticate", "Basic realm=\"test proxy\""}};
      refusal.body = "proxy authentication required";
      return refusal;
    }
  }
  // No reply tells Serve to open the tunnel. This comes before the routes, so a route for CONNECT
  // is not consulted.
  if (request.method == "CONNECT") return std::nullopt;
  HttpHandler handler;
  // An exact route beats a prefix, which beats a resource, then the script and last the default
  // reply. The query plays no part in the match.
  if (auto route = routes_.find({request.method, request.Path()}); route != routes_.end()) {
    handler = route->second;
  } else {
    // The longest prefix of the same method.
    size_t longest = 0;
    const std::string path = request.Path();
    for (const auto& [key, prefixHandler] : prefixRoutes_) {
      // With "/a/" and "/a/b/" registered, "/a/b/c" goes to the second. Two prefixes of equal
      // length that both fit would be the same key, so there are no ties.
      if (key.first == request.method && path.rfind(key.second, 0) == 0 && key.second.size() > longest) {
        handler = prefixHandler;
        longest = key.second.size();
      }
    }
  }
  if (handler) {
    // The handler may block or call the server, which would deadlock under the lock. It is a copy,
    // so replacing the route meanwhile does not disturb it.
    lock.unlock();
    return handler(request);
  }
  if (resources_.count(request.Path()) != 0) return ResourceReply(request);
  // Scripted replies are used up in order, one per request that nothing else has answered.
  if (script_.empty()) return defaultReply_;
  HttpReply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

// Called with the lock held.
std::optional<HttpReply> HttpTestServer::ResourceReply(const RecordedRequest& request) {
  const Resource& resource = resources_.at(request.Path());
  const uint64_t size = resource.bytes.size();
  const std::optional<uint64_t> rangeStart = RangeStart(request);

  std::optional<HttpFault> matched;
  // Faults are tried in the order they were added, and one at most applies to a request. A
  // condition left unset fits every request, while a set rangeStart never fits a request without a
  // range.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != request.method) continue;
    if (it->rangeStart && it->rangeStart != rangeStart) continue;
    if (it->ordinal && *it->ordinal != request.ordinal) continue;
    // Copied first, because erase destroys the element.
    matched = *it;
    if (!it->always) faults_.erase(it);
    break;
  }
  const HttpFault* fault = matched ? &*matched : nullptr;
  using Kind = HttpFault::Kind;
  if (fault != nullptr && fault->kind == Kind::kReply) return fault->reply;
  if (fault != nullptr && fault->kind == Kind::kRedirect) {
    HttpReply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", fault->location}};
    return redirect;
  }

  HttpReply reply;
  reply.headers = {{"ETag", resource.etag}, {"Accept-Ranges", "bytes"}};
  uint64_t first = 0;
  // An empty resource has no last byte, and size - 1 would wrap around.
  uint64_t last = size == 0 ? 0 : size - 1;
  bool partial = false;
  std::optional<std::string> range = request.Header("Range");
  std::optional<std::string> ifRange = request.Header("If-Range");
  // If-Range must equal the current tag exactly; after the tag has changed the client gets the
  // whole new content with a 200.
  bool rangeApplies = range && (!ifRange || *ifRange == resource.etag) &&
                      !(fault != nullptr && fault->kind == Kind::kIgnoreRange);
  if (rangeApplies && rangeStart) {
    const char* dash = std::strchr(range->c_str(), '-');
    uint64_t end = last;
    if (dash != nullptr && std::isdigit(static_cast<unsigned char>(dash[1]))) end = std::strtoull(dash + 1, nullptr, 10);
    // For 100 bytes, "bytes=100-" is refused with 416, while "bytes=90-200" is cut to 90-99 and
    // gives 10 bytes.
    if (*rangeStart >= size || end < *rangeStart) {
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return reply;
    }
    first = *rangeStart;
    last = std::min(end, size - 1);
    partial = true;
  }
  reply.status = partial ? 206 : 200;
  reply.body = size == 0 ? std::string() : resource.bytes.substr(first, last - first + 1);
  if (partial) {
    std::string value = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    // Only the header changes; the body is still the range that was asked for.
    if (fault != nullptr && fault->kind == Kind::kContentRange) value = fault->contentRange;
    reply.headers.emplace_back("Content-Range", value);
  }
  if (fault == nullptr) return reply;
  switch (fault->kind) {
    case Kind::kShortBody:
      reply.closeAfterBodyBytes = fault->bytes;
      reply.resetAfterBody = fault->reset;
      break;
    case Kind::kStall:
      reply.stallAfterBodyBytes = fault->bytes;
      break;
    case Kind::kWrongLength:
      reply.announcedLength = fault->bytes;
      break;
    case Kind::kSetCookie:
      reply.headers.emplace_back("Set-Cookie", fault->cookie);
      break;
    case Kind::kAlterBytes:
      // The offset counts in the resource, not in the reply: a fault at 100 for 4 bytes on a range
      // starting at 102 flips only 102 and 103, the first two body bytes. The length stays the
      // same.
      for (uint64_t at = std::max(first, fault->offset); at < fault->offset + fault->bytes && at <= last &&
                                                         at - first < reply.body.size();
           ++at) {
        reply.body[at - first] = static_cast<char>(reply.body[at - first] ^ 0xff);
      }
      break;
    // The remaining kinds were dealt with above.
    default:
      break;
  }
  return reply;
}

void HttpTestServer::SetKeepAlive(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepAlive_ = on;
}

void HttpTestServer::SetResource(const std::string& path, std::string bytes, const std::string& etag) {
  std::lock_guard<std::mutex> lock(mutex_);
  resources_[path] = Resource{std::move(bytes), etag};
}

void HttpTestServer::SetResourceEtag(const std::string& path, const std::string& etag) {
  // Lets the tag change while the bytes stay, as seen by a client that resumes with If-Range.
  std::lock_guard<std::mutex> lock(mutex_);
  resources_[path].etag = etag;
}

void HttpTestServer::AddFault(HttpFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(std::move(fault));
}

void HttpTestServer::SetRate(size_t bytesPerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each connection reads the rate once when it opens, so a change reaches later connections only;
  // 0 means no pacing.
  rate_ = bytesPerSecond;
}

void HttpTestServer::SetConnectionCap(size_t connections, const std::string& retryAfter) {
  std::lock_guard<std::mutex> lock(mutex_);
  connectionCap_ = connections;
  capRetryAfter_ = retryAfter;
}

int HttpTestServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connectionCount_;
}

void HttpTestServer::Enqueue(HttpReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(reply));
}

void HttpTestServer::Route(const std::string& method, const std::string& path, HttpHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second handler for the same method and path replaces the first.
  routes_[{method, path}] = std::move(handler);
}

void HttpTestServer::RoutePrefix(const std::string& method, const std::string& prefix, HttpHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  prefixRoutes_[{method, prefix}] = std::move(handler);
}

void HttpTestServer::SetDefaultReply(HttpReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultReply_ = std::move(reply);
}

void HttpTestServer::RequireProxyAuth(const std::string& user, const std::string& password, bool keepRefusing) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxyAuth_ = true;
  proxyKeepRefusing_ = keepRefusing;
  // Kept in the encoded form in which the header carries it, so NextReply only compares strings.
  proxyCredentials_ = Base64(user + ":" + password);
}

std::vector<RecordedRequest> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, so the caller can look through it while connections go on adding requests.
  return requests_;
}

bool HttpTestServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts every recorded request, including those refused by the proxy check or the connection
  // cap; false when the time runs out first.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool HttpTestServer::WaitForAnswers(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    if (requests_.size() < count) return false;
    // The first count requests by arrival must all be answered; later ones that finish earlier do
    // not make up for them.
    for (size_t i = 0; i < count; ++i) {
      if (!requests_[i].answered) return false;
    }
    return true;
  });
}

}  // namespace testsupport
