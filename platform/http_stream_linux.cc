#include <curl/curl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http_stream.h"
#include "platform/internal/curl_easy_setup.h"
#include "platform/internal/tls_trust_store.h"
#include "platform/url_parts.h"

namespace platform {
namespace {

// A response head larger than this is refused as unparsable.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// How long Open drives the transfer at most while the request goes out (the connect time-out bounds it as well).
constexpr std::chrono::milliseconds kOpenSlice{100};
// The most a wait for bytes asks the socket to gather before it reads as readable (the kernel caps it at half of
// the largest receive buffer).
constexpr size_t kMaxLowWaterMark = 4 << 20;

// One connection pool per thread: libcurl keeps finished transfers' connections in the multi handle.
// Its mutex is held for every use of the multi handle and its transfers, so a stream may be closed from another
// thread (a cancel) while the owner thread waits between slices. Cancel and Wake, which must not wait for that
// mutex (the owner holds it while it polls), read the handle under wakeMutex, which a replacement of the handle
// takes as well. They also signal wakeFd, which ends a wait for bytes (a poll of the connection's socket that
// libcurl does not see).
struct ThreadPool {
  std::mutex mutex;
  std::mutex wakeMutex;
  CURLM* multi = nullptr;
  int wakeFd = -1;
  size_t transfers = 0;                                    // transfers added to the multi handle now
  uint64_t trustGeneration = internal::TrustGeneration();  // of the connections the multi handle keeps
  // The easy handle of the thread's last finished transfer, reset, for its next one: a download makes a request
  // per segment, and a fresh handle each time would allocate (and first touch) its receive buffer again.
  CURL* spare = nullptr;
  ThreadPool() {
    internal::EnsureCurlGlobalInit();
    multi = curl_multi_init();
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~ThreadPool() {
    if (spare != nullptr) curl_easy_cleanup(spare);
    curl_multi_cleanup(multi);
    if (wakeFd >= 0) close(wakeFd);
  }
  // Callers hold mutex.
  CURL* TakeHandle() {
    CURL* taken = spare != nullptr ? spare : curl_easy_init();
    spare = nullptr;
    return taken;
  }
  // Callers hold mutex. A handle's options all go (the next transfer sets its own); its buffers stay. The cookie
  // file list that Open's CURLOPT_COOKIEFILE made is freed first: curl_easy_reset drops it without freeing it
  // (libcurl 7.88), 17 bytes a request. Clearing it leaves the process's shared cookies as they are.
  void GiveBack(CURL* easy) {
    if (spare == nullptr) {
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
      curl_easy_reset(easy);
      spare = easy;
    } else {
      curl_easy_cleanup(easy);
    }
  }
  void WakeUp() {
    {
      std::lock_guard<std::mutex> lock(wakeMutex);
      if (multi != nullptr) curl_multi_wakeup(multi);
    }
    if (wakeFd >= 0) {
      const uint64_t one = 1;
      (void)!write(wakeFd, &one, sizeof one);
    }
  }
  // The one socket libcurl reads for this thread's transfer (the library names an active transfer's socket only
  // through its descriptor sets); CURL_SOCKET_BAD when there is none or more than one. Callers hold mutex.
  curl_socket_t ReadSocket() {
    fd_set reads;
    fd_set writes;
    fd_set errors;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    FD_ZERO(&errors);
    int highest = -1;
    if (curl_multi_fdset(multi, &reads, &writes, &errors, &highest) != CURLM_OK || highest < 0) {
      return CURL_SOCKET_BAD;
    }
    curl_socket_t found = CURL_SOCKET_BAD;
    for (int fd = 0; fd <= highest && fd < FD_SETSIZE; ++fd) {
      if (!FD_ISSET(fd, &reads)) continue;
      if (found != CURL_SOCKET_BAD) return CURL_SOCKET_BAD;
      found = fd;
    }
    return found;
  }
  // libcurl closes a multi handle's kept connections only when the handle goes: this thread's streams get a fresh
  // one (they reach it through the pool, under its mutex). False while a transfer runs. Callers hold mutex.
  bool DropIdleConnections() {
    if (transfers > 0) return false;
    CURLM* fresh = curl_multi_init();
    if (fresh == nullptr) return false;
    CURLM* old = nullptr;
    {
      std::lock_guard<std::mutex> wake(wakeMutex);
      old = multi;
      multi = fresh;
    }
    curl_multi_cleanup(old);
    return true;
  }
  // A kept connection was verified with the trust in force when it was made: once that changed (a test's CA), the
  // thread's connections go before its next transfer, or this transfer makes a fresh one. Callers hold mutex.
  void ForgetConnectionsOfOtherTrust(CURL* easy) {
    const uint64_t current = internal::TrustGeneration();
    if (current == trustGeneration) return;
    if (DropIdleConnections()) {
      trustGeneration = current;
    } else {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
  }
  // Forgets wake-ups signalled before (their flags were looked at, or are about to be).
  void DrainWake() {
    uint64_t count = 0;
    if (wakeFd >= 0) (void)!read(wakeFd, &count, sizeof count);
  }
};

std::shared_ptr<ThreadPool> ThisThreadPool() {
  thread_local std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>();
  return pool;
}

// Name lookups, TLS sessions and cookies of the whole process.
std::mutex g_shareLocks[CURL_LOCK_DATA_LAST];

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { g_shareLocks[data].lock(); }
void UnlockShare(CURL*, curl_lock_data data, void*) { g_shareLocks[data].unlock(); }

CURLSH* ProcessShare() {
  static CURLSH* share = [] {
    internal::EnsureCurlGlobalInit();
    CURLSH* made = curl_share_init();
    curl_share_setopt(made, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    return made;
  }();
  return share;
}

bool IsTlsError(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

struct CodeMapping {
  CURLcode code;
  StreamErrorDomain domain;
  int64_t value;
};

// The engine's table from libcurl's errors to (domain, code). Connection and TLS failures are refined below.
constexpr CodeMapping kStreamErrorTable[] = {
    {CURLE_PARTIAL_FILE, StreamErrorDomain::kHttp, StreamErrorCode::kHttpConnectionLost},
    {CURLE_RECV_ERROR, StreamErrorDomain::kHttp, StreamErrorCode::kHttpConnectionLost},
    {CURLE_SEND_ERROR, StreamErrorDomain::kHttp, StreamErrorCode::kHttpConnectionLost},
    {CURLE_GOT_NOTHING, StreamErrorDomain::kHttp, StreamErrorCode::kHttpConnectionLost},
    {CURLE_TOO_MANY_REDIRECTS, StreamErrorDomain::kHttp, StreamErrorCode::kHttpRedirectionLoop},
    {CURLE_WEIRD_SERVER_REPLY, StreamErrorDomain::kHttp, StreamErrorCode::kHttpParseFailure},
    {CURLE_HTTP_RETURNED_ERROR, StreamErrorDomain::kHttp, StreamErrorCode::kHttpParseFailure},
    {CURLE_HTTP2, StreamErrorDomain::kHttp, StreamErrorCode::kHttpParseFailure},
    {CURLE_URL_MALFORMAT, StreamErrorDomain::kHttp, StreamErrorCode::kHttpBadUrl},
    {CURLE_UNSUPPORTED_PROTOCOL, StreamErrorDomain::kHttp, StreamErrorCode::kHttpBadUrl},
    {CURLE_OPERATION_TIMEDOUT, StreamErrorDomain::kPosix, StreamErrorCode::kPosixTimedOut},
    {CURLE_COULDNT_RESOLVE_HOST, StreamErrorDomain::kNetDb, StreamErrorCode::kNetDbNoName},
    {CURLE_COULDNT_RESOLVE_PROXY, StreamErrorDomain::kHttp, StreamErrorCode::kHttpProxyConnectionFailure},
    {CURLE_PROXY, StreamErrorDomain::kHttp, StreamErrorCode::kHttpProxyConnectionFailure},
};

StreamFailure MapFailure(CURLcode code, long osErrno, bool viaProxy, bool headTooLarge,
                         const std::optional<std::string>& refusedRedirect) {
  StreamFailure failure;
  failure.text = curl_easy_strerror(code);
  if (headTooLarge) {
    failure.domain = StreamErrorDomain::kHttp;
    failure.code = StreamErrorCode::kHttpParseFailure;
    failure.text = "response head too large";
    return failure;
  }
  if (refusedRedirect) {
    failure.domain = StreamErrorDomain::kHttp;
    failure.code = StreamErrorCode::kHttpBadUrl;
    failure.text =
        "refused to follow a redirect to " + *refusedRedirect + ": only https, or http to this machine, may be fetched";
    return failure;
  }
  if (code == CURLE_COULDNT_CONNECT) {
    if (viaProxy) {
      failure.domain = StreamErrorDomain::kHttp;
      failure.code = StreamErrorCode::kHttpProxyConnectionFailure;
      return failure;
    }
    failure.domain = StreamErrorDomain::kPosix;
    switch (osErrno) {
      case EHOSTUNREACH:
      case ENETUNREACH:
        failure.code = StreamErrorCode::kPosixHostUnreachable;
        break;
      case ETIMEDOUT:
        failure.code = StreamErrorCode::kPosixTimedOut;
        break;
      default:
        failure.code = StreamErrorCode::kPosixConnectionRefused;
    }
    return failure;
  }
  for (const CodeMapping& entry : kStreamErrorTable) {
    if (entry.code == code) {
      failure.domain = entry.domain;
      failure.code = entry.value;
      return failure;
    }
  }
  failure.domain = IsTlsError(code) ? StreamErrorDomain::kSsl : StreamErrorDomain::kMacOSStatus;
  failure.code = static_cast<int64_t>(code);
  return failure;
}

bool BodyWanted(long status) { return status >= 200 && status < 300; }

bool IsRedirectStatus(long status) { return status >= 300 && status < 400; }

}  // namespace

struct HttpStream::State {
  std::shared_ptr<ThreadPool> pool = ThisThreadPool();
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  CURLU* url = nullptr;
  bool added = false;
  bool viaProxy = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool headTooLarge = false;
  size_t headBytes = 0;
  bool followRedirects = false;
  // The target of a redirect the download rule refused (the transfer ended at its head).
  std::optional<std::string> refusedRedirect;

  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headComplete = false;

  unsigned char* target = nullptr;
  size_t room = 0;
  size_t count = 0;
  std::string pending;
  bool paused = false;
  long receiveBuffer = 0;

  StreamFailure failure;

  // Callers hold pool->mutex.
  void Release() {
    if (easy != nullptr) {
      if (added) {
        curl_multi_remove_handle(pool->multi, easy);
        --pool->transfers;
      }
      pool->GiveBack(easy);
    }
    curl_slist_free_all(headerList);
    curl_url_cleanup(url);
    easy = nullptr;
    headerList = nullptr;
    url = nullptr;
    added = false;
  }

  // One round of libcurl's work without waiting; notes the end of the transfer. Callers hold pool->mutex.
  void Drive() {
    if (done || !added) return;
    int running = 0;
    if (curl_multi_perform(pool->multi, &running) != CURLM_OK) {
      done = true;
      result = CURLE_OUT_OF_MEMORY;
      return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(pool->multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        done = true;
        result = message->data.result;
      }
    }
    if (done) Finish();
  }

  void Finish() {
    long connectCode = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    long responseCode = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode);
    if (result != CURLE_OK && connectCode >= 400 && responseCode == 0) {
      // A proxy that refused the tunnel: its answer is the response.
      status = connectCode;
      headComplete = true;
      result = CURLE_OK;
      return;
    }
    if (result == CURLE_OK) {
      if (responseCode > 0) status = responseCode;
      headComplete = status > 0;
      return;
    }
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    failure = MapFailure(result, osErrno, viaProxy, headTooLarge, refusedRedirect);
  }

  size_t TakeBody(const char* data, size_t size) {
    headComplete = true;
    if (!BodyWanted(status)) return size;
    if (target == nullptr || count >= room) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t copied = std::min(size, room - count);
    std::memcpy(target + count, data, copied);
    count += copied;
    if (copied < size) pending.append(data + copied, size - copied);
    return size;
  }

  size_t TakeHeader(const char* data, size_t size) {
    headBytes += size;
    if (headBytes > kMaxHeadBytes) {
      headTooLarge = true;
      return 0;
    }
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      // A new head (after 1xx, a redirect or a proxy's answer) starts over.
      headers.clear();
      headComplete = false;
      headBytes = size;
      size_t space = line.find(' ');
      status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
      return size;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return size;
    // The value without the blanks around it, as libcurl reads its own headers ("Content-Length: 5 " is 5).
    std::string value = line.substr(colon + 1);
    const size_t start = value.find_first_not_of(" \t");
    const size_t end = value.find_last_not_of(" \t");
    value = start == std::string::npos ? std::string() : value.substr(start, end - start + 1);
    const std::string name = line.substr(0, colon);
    // A redirect is followed only where the first URL could have gone: checked before libcurl acts on it.
    if (followRedirects && IsRedirectStatus(status) && strcasecmp(name.c_str(), "Location") == 0 && !value.empty()) {
      const char* current = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
      const std::optional<std::string> target = RedirectTarget(current != nullptr ? current : "", value);
      if (!target || !IsAllowedDownloadUrl(*target)) {
        refusedRedirect = target.value_or(value);
        return 0;
      }
    }
    headers.emplace_back(name, value);
    return size;
  }

  static size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    return static_cast<State*>(user)->TakeBody(data, size * count);
  }
  static size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
    return static_cast<State*>(user)->TakeHeader(data, size * count);
  }
  // Back to a fresh transfer; the thread's pool stays.
  void Reset() {
    Release();
    viaProxy = done = headTooLarge = headComplete = paused = followRedirects = false;
    refusedRedirect.reset();
    result = CURLE_OK;
    headBytes = 0;
    status = 0;
    headers.clear();
    target = nullptr;
    room = count = 0;
    pending.clear();
    receiveBuffer = 0;
    failure = StreamFailure{};
  }

  void DeliverPending() {
    if (pending.empty() || target == nullptr) return;
    size_t copied = std::min(pending.size(), room - count);
    std::memcpy(target + count, pending.data(), copied);
    count += copied;
    pending.erase(0, copied);
  }
};

HttpStream::HttpStream() : state_(std::make_unique<State>()) {}

HttpStream::~HttpStream() { Close(); }

bool HttpStream::Open(const HttpStreamRequest& request) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.pool->mutex);
  s.Reset();
  woken_.store(false);
  s.easy = s.pool->TakeHandle();
  if (s.easy == nullptr || s.pool->multi == nullptr) {
    s.failure = {StreamErrorDomain::kMacOSStatus, CURLE_OUT_OF_MEMORY, "cannot create a transfer"};
    return false;
  }
  CURL* e = s.easy;
  internal::ApplyCommonCurlOptions(e, request.proxy.host, request.proxy.port);
  s.pool->ForgetConnectionsOfOtherTrust(e);
  ApplyCredentials(e, true, request.proxyCredentials);
  s.viaProxy = !request.proxy.host.empty();

  s.url = curl_url();
  CURLUcode parsed = s.url == nullptr ? CURLUE_OUT_OF_MEMORY
                                      : curl_url_set(s.url, CURLUPART_URL, request.url.c_str(), CURLU_ALLOW_SPACE);
  if (parsed != CURLUE_OK) {
    s.failure = {StreamErrorDomain::kHttp, StreamErrorCode::kHttpBadUrl, curl_url_strerror(parsed)};
    return false;
  }
  // The parsed URL goes to libcurl as it is: escapes and blanks are sent as given.
  curl_easy_setopt(e, CURLOPT_CURLU, s.url);
  // libcurl escapes a raw blank in the path; a URL that holds one goes out as given through the request target
  // (a redirect would keep that target, so such a request is not redirected; a plain proxy needs the whole URL).
  bool followRedirects = request.followRedirects;
  const bool secure = request.url.size() >= 6 && strncasecmp(request.url.c_str(), "https:", 6) == 0;
  if (request.url.find(' ') != std::string::npos && (!s.viaProxy || secure)) {
    size_t authority = request.url.find("://");
    size_t pathStart = authority == std::string::npos ? std::string::npos : request.url.find('/', authority + 3);
    if (pathStart != std::string::npos) {
      std::string target = request.url.substr(pathStart, request.url.find('#', pathStart) - pathStart);
      curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, target.c_str());
      followRedirects = false;
    }
  }
  s.followRedirects = followRedirects;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.maxRedirects);
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  for (const auto& [name, value] : request.headers) {
    s.headerList = curl_slist_append(s.headerList, (name + ": " + value).c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headerList);
  curl_easy_setopt(e, CURLOPT_SHARE, ProcessShare());
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  if (request.receiveBufferBytes > 0) {
    s.receiveBuffer = static_cast<long>(std::min<size_t>(request.receiveBufferBytes, CURL_MAX_READ_SIZE));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, s.receiveBuffer);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, State::WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, State::WriteHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);

  if (curl_multi_add_handle(s.pool->multi, e) != CURLM_OK) {
    s.failure = {StreamErrorDomain::kMacOSStatus, CURLE_OUT_OF_MEMORY, "cannot start the transfer"};
    return false;
  }
  s.added = true;
  ++s.pool->transfers;
  // Drive until the request is on the wire, so the reply fills the socket while the caller waits.
  while (!s.done && !cancelled_.load() && s.easy != nullptr) {
    s.Drive();
    if (s.done) break;
    long sent = 0;
    curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &sent);
    if (sent > 0 || s.headComplete) break;
    curl_multi_poll(s.pool->multi, nullptr, 0, static_cast<int>(kOpenSlice.count()), nullptr);
  }
  return s.failure.domain == StreamErrorDomain::kNone;
}

bool HttpStream::Pump(std::chrono::milliseconds slice, int slices, bool untilHead) {
  State& s = *state_;
  // A deadline, not a count of wake-ups: a head that arrives in many small pieces (or a chain of redirects) wakes
  // the poll many times within one slice.
  const auto deadline = std::chrono::steady_clock::now() + slice * std::max(slices, 0);
  for (;;) {
    std::unique_lock<std::mutex> lock(s.pool->mutex);
    if (cancelled_.load() || s.easy == nullptr || woken_.exchange(false)) return false;
    s.Drive();
    if (s.done || cancelled_.load() || (untilHead ? s.headComplete : s.count > 0 || !s.pending.empty())) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto wait = std::min(slice, left);
    curl_multi_poll(s.pool->multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
  }
}

HttpReadStatus HttpStream::Read(unsigned char* buffer, size_t room, size_t& count, std::chrono::milliseconds slice,
                                int slices) {
  State& s = *state_;
  count = 0;
  {
    std::unique_lock<std::mutex> lock(s.pool->mutex);
    if (cancelled_.load()) return HttpReadStatus::kCancelled;
    if (s.failure.domain != StreamErrorDomain::kNone) return HttpReadStatus::kFailed;
    if (s.easy == nullptr) return HttpReadStatus::kComplete;
    s.target = buffer;
    s.room = room;
    s.count = 0;
    s.DeliverPending();
    if (s.paused && s.count < s.room && !s.done) {
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
    }
  }
  if (s.count == 0 && s.pending.empty() && !s.done) Pump(slice, slices, false);
  std::unique_lock<std::mutex> lock(s.pool->mutex);
  // Take everything that is there without waiting.
  size_t before = static_cast<size_t>(-1);
  while (!cancelled_.load() && s.easy != nullptr && !s.done && s.count < s.room && s.count != before && !s.paused) {
    before = s.count;
    s.Drive();
  }
  count = s.count;
  s.target = nullptr;
  s.room = 0;
  s.count = 0;
  if (cancelled_.load()) {
    count = 0;
    return HttpReadStatus::kCancelled;
  }
  if (s.failure.domain != StreamErrorDomain::kNone) {
    count = 0;
    return HttpReadStatus::kFailed;
  }
  if ((s.done || s.easy == nullptr) && s.pending.empty() && !s.paused) return HttpReadStatus::kComplete;
  return HttpReadStatus::kMore;
}

bool HttpStream::WaitForHead(std::chrono::milliseconds slice, int slices) {
  State& s = *state_;
  {
    std::unique_lock<std::mutex> lock(s.pool->mutex);
    if (s.headComplete) return true;
  }
  Pump(slice, slices, true);
  std::unique_lock<std::mutex> lock(s.pool->mutex);
  return s.headComplete;
}

void HttpStream::WaitForBytes(size_t bytes, std::chrono::milliseconds atMost) {
  State& s = *state_;
  const auto deadline = std::chrono::steady_clock::now() + atMost;
  for (;;) {
    std::unique_lock<std::mutex> lock(s.pool->mutex);
    // Drained before the flags are read: a Cancel or Wake after that signals the poll below.
    s.pool->DrainWake();
    // Paused: libcurl holds body bytes for the next Read.
    if (cancelled_.load() || woken_.load() || s.easy == nullptr || s.done || s.paused ||
        s.failure.domain != StreamErrorDomain::kNone || s.pending.size() >= bytes) {
      return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // libcurl has work due now (bytes it held for a paused write, the response's end it has read): the read that
    // follows drives it.
    long due = -1;
    curl_multi_timeout(s.pool->multi, &due);
    if (due == 0) return;
    const curl_socket_t socket = s.pool->ReadSocket();
    int queued = 0;
    if (socket == CURL_SOCKET_BAD || ioctl(socket, FIONREAD, &queued) != 0 || queued < 0) {
      // No connection to look at (not reading yet): the wait lasts until libcurl's next due time, ended early by a
      // cancel or wake.
      const long bound = static_cast<long>(left.count());
      const long wait = due > 0 ? std::min(due, bound) : bound;
      pollfd wake = {s.pool->wakeFd, POLLIN, 0};
      if (s.pool->wakeFd >= 0) {
        poll(&wake, 1, static_cast<int>(wait));
      } else {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      }
      return;
    }
    const size_t wanted = bytes - s.pending.size();
    if (static_cast<size_t>(queued) >= wanted) return;
    // The socket reads as readable only once `wanted` bytes are queued (or the peer closed it); libcurl's own
    // polls need it readable at the first byte, so the mark goes back to 1 before anything else polls it.
    int mark = static_cast<int>(std::min<size_t>(wanted, kMaxLowWaterMark));
    setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
    pollfd fds[2] = {{socket, POLLIN, 0}, {s.pool->wakeFd, POLLIN, 0}};
    const int ready = poll(fds, s.pool->wakeFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    mark = 1;
    setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
    // The socket is readable: the bytes are in, or it ended (a closed connection reads as readable below the mark).
    if (ready > 0 && fds[0].revents != 0) return;
    // Otherwise looked at again from the top: a cancel, a wake or the deadline.
  }
}

void HttpStream::Close() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->pool->mutex);
  state_->Release();
}

void HttpStream::Cancel() {
  cancelled_.store(true);
  state_->pool->WakeUp();
}

void HttpStream::Wake() {
  woken_.store(true);
  state_->pool->WakeUp();
}

bool HttpStream::HeadComplete() const { return state_->headComplete; }
long HttpStream::Status() const { return state_->headComplete ? state_->status : 0; }
const std::vector<std::pair<std::string, std::string>>& HttpStream::Headers() const { return state_->headers; }
bool HttpStream::Ended() const {
  std::unique_lock<std::mutex> lock(state_->pool->mutex);
  return state_->done || state_->easy == nullptr;
}
const StreamFailure& HttpStream::Failure() const { return state_->failure; }

bool DropIdleConnectionsOfThisThread() {
  std::shared_ptr<ThreadPool> pool = ThisThreadPool();
  std::unique_lock<std::mutex> lock(pool->mutex);
  return pool->DropIdleConnections();
}

std::string StoredCookiesForUrl(const std::string& url) {
  internal::EnsureCurlGlobalInit();
  CURLU* parsed = curl_url();
  if (parsed == nullptr || curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    curl_url_cleanup(parsed);
    return {};
  }
  char* rawHost = nullptr;
  char* rawPath = nullptr;
  char* rawScheme = nullptr;
  curl_url_get(parsed, CURLUPART_HOST, &rawHost, 0);
  curl_url_get(parsed, CURLUPART_PATH, &rawPath, 0);
  curl_url_get(parsed, CURLUPART_SCHEME, &rawScheme, 0);
  std::string host = rawHost ? rawHost : "";
  std::string path = rawPath ? rawPath : "/";
  bool secure = rawScheme != nullptr && std::string(rawScheme) == "https";
  curl_free(rawHost);
  curl_free(rawPath);
  curl_free(rawScheme);
  curl_url_cleanup(parsed);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return {};
  curl_easy_setopt(easy, CURLOPT_SHARE, ProcessShare());
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_slist* list = nullptr;
  curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list);
  std::string text;
  const time_t now = time(nullptr);
  for (curl_slist* item = list; item != nullptr; item = item->next) {
    // domain, include-subdomains, path, secure, expiry, name, value (tab-separated)
    std::vector<std::string> fields;
    std::string line = item->data;
    size_t start = 0;
    while (fields.size() < 6) {
      size_t tab = line.find('\t', start);
      if (tab == std::string::npos) break;
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (fields.size() < 6) continue;
    fields.push_back(line.substr(start));
    std::string domain = fields[0];
    if (domain.rfind("#HttpOnly_", 0) == 0) domain = domain.substr(10);
    if (!domain.empty() && domain[0] == '.') domain = domain.substr(1);
    for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool subdomains = fields[1] == "TRUE";
    bool domainMatches = host == domain || (subdomains && host.size() > domain.size() &&
                                            host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                                            host[host.size() - domain.size() - 1] == '.');
    const std::string& cookiePath = fields[2];
    bool pathMatches = path.rfind(cookiePath, 0) == 0;
    bool secureMatches = fields[3] != "TRUE" || secure;
    long long expiry = std::strtoll(fields[4].c_str(), nullptr, 10);
    bool live = expiry == 0 || expiry > static_cast<long long>(now);
    if (domainMatches && pathMatches && secureMatches && live) text += fields[5] + "=" + fields[6] + ";";
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  return text;
}

void ClearStoredCookiesForTesting() {
  internal::EnsureCurlGlobalInit();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return;
  curl_easy_setopt(easy, CURLOPT_SHARE, ProcessShare());
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
  curl_easy_cleanup(easy);
}

}  // namespace platform
