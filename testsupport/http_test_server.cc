#include "testsupport/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <cstring>

namespace testsupport {
namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Base64(const std::string& data) {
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
    case 304:
      return "Not Modified";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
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
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  ssize_t Read(char* buffer, size_t size) {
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
};

bool ParseHead(const std::string& head, RecordedRequest& request) {
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  size_t first = requestLine.find(' ');
  size_t second = requestLine.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  request.method = requestLine.substr(0, first);
  request.target = requestLine.substr(first + 1, second - first - 1);
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    if (end > pos) request.headerLines.push_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  return true;
}

}  // namespace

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
  if (value)
    value->erase(
        0, value->find_first_not_of(" \t") == std::string::npos ? value->size() : value->find_first_not_of(" \t"));
  return value;
}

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

std::string RecordedRequest::Query() const {
  const size_t mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

struct HttpTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

HttpTestServer::HttpTestServer() = default;

HttpTestServer::~HttpTestServer() { Stop(); }

std::string HttpTestServer::BaseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpTestServer::Gzip(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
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
  tls->ctx = SSL_CTX_new(TLS_server_method());
  if (tls->ctx == nullptr) return false;
  BIO* bio = BIO_new_mem_buf(certificateChainPem.data(), static_cast<int>(certificateChainPem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(tls->ctx, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* chain = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (chain == nullptr) break;
    ok = SSL_CTX_add0_chain_cert(tls->ctx, chain) == 1;
  }
  ERR_clear_error();
  BIO_free(bio);
  bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(tls->ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!ok) return false;
  tls_ = std::move(tls);
  return Listen();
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
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void HttpTestServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listenFd_ < 0) return;
    stopping_ = true;
  }
  changed_.notify_all();
  char byte = 0;
  (void)!::write(wakePipe_[1], &byte, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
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
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool HttpTestServer::WaitOrStop(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void HttpTestServer::Serve(int fd) {
  // A stalled peer must not hold up Stop for long.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      ERR_clear_error();
      return;
    }
  }
  Connection connection(fd, ssl);
  std::string data;
  char buffer[16384];
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeadBytes) return;
    ssize_t n = connection.Read(buffer, sizeof buffer);
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
  }
  RecordedRequest request;
  if (!ParseHead(data.substr(0, headEnd), request)) return;
  size_t bodyLength = 0;
  if (auto length = request.Header("Content-Length")) bodyLength = std::strtoul(length->c_str(), nullptr, 10);
  request.body = data.substr(headEnd + 4);
  while (request.body.size() < bodyLength) {
    ssize_t n = connection.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<size_t>(n));
  }
  HttpReply reply = NextReply(request);
  if (reply.delay.count() > 0 && !WaitOrStop(reply.delay)) return;
  if (reply.hangUp) return;
  std::string body = reply.body;
  bool namesEncoding = false;
  for (const auto& [name, value] : reply.headers) namesEncoding |= Lower(name) == "content-encoding";
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  if (reply.gzip) {
    body = Gzip(body);
    if (reply.corruptGzip) {
      body.resize(body.size() / 2);
      if (body.size() > 12) body[12] = static_cast<char>(body[12] ^ 0x5a);
    }
    if (!namesEncoding) head += "Content-Encoding: gzip\r\n";
  }
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(reply.announcedLength.value_or(body.size())) +
          "\r\nConnection: close\r\n\r\n";
  if (request.method == "HEAD") body.clear();
  if (reply.closeAfterBodyBytes) body.resize(std::min(body.size(), *reply.closeAfterBodyBytes));
  connection.Write(head + body);
}

HttpReply HttpTestServer::NextReply(const RecordedRequest& request) {
  std::unique_lock<std::mutex> lock(mutex_);
  requests_.push_back(request);
  changed_.notify_all();
  if (proxyAuth_) {
    std::optional<std::string> credentials = request.Header("Proxy-Authorization");
    bool accepted = !proxyKeepRefusing_ && credentials && *credentials == "Basic " + proxyCredentials_;
    if (!accepted) {
      HttpReply refusal;
      refusal.status = 407;
      refusal.headers = {{"Proxy-Authenticate", "Basic realm=\"test proxy\""}};
      refusal.body = "proxy authentication required";
      return refusal;
    }
  }
  auto route = routes_.find({request.method, request.Path()});
  if (route != routes_.end()) {
    HttpHandler handler = route->second;
    lock.unlock();
    return handler(request);
  }
  if (script_.empty()) return defaultReply_;
  HttpReply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

void HttpTestServer::Enqueue(HttpReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(reply));
}

void HttpTestServer::Route(const std::string& method, const std::string& path, HttpHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void HttpTestServer::SetDefaultReply(HttpReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultReply_ = std::move(reply);
}

void HttpTestServer::RequireProxyAuth(const std::string& user, const std::string& password, bool keepRefusing) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxyAuth_ = true;
  proxyKeepRefusing_ = keepRefusing;
  proxyCredentials_ = Base64(user + ":" + password);
}

std::vector<RecordedRequest> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpTestServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace testsupport
