// One HTTP transfer in pull mode, for the download engine: Open puts the request on the wire and returns; the
// caller then pulls the body with Read, piece by piece, into its own buffer.
//
// Each thread keeps one connection pool across its transfers, so a thread's next request to the same server reuses
// the connection of a finished one. Name lookups, TLS sessions and cookies are shared by the whole process: every
// response's cookies are stored, and every request sends the stored cookies that match its URL.
//
// The easy-handle set-up is the connector's (platform/http_transport.h): TLS 1.2 or later with the chain and host
// verified, http and https only (redirects too), no content decoding, the given proxy or none. A redirect is
// followed only to a URL the download rule allows (IsAllowedDownloadUrl, platform/url_parts.h: https, or http to
// this machine), checked when its head arrives; any other ends the transfer as a bad URL (kHttpBadUrl) before
// libcurl acts on it. Custom "Authorization" and "Cookie" headers are not sent on to another host after a
// redirect. URLs may hold raw blanks, which go out as given.
//
// The body of a response whose final status is not 2xx is skipped: the caller sees its head only. Failures are
// reported as a domain and a code, valued as the engine's error mapping expects (macOS-flavoured numbers: a refused
// connection is POSIX 61, not Linux's 111).
//
// Thread rules: a stream belongs to the thread that made it (its transfers use that thread's pool): Open, Read and
// WaitForHead run there. Cancel, Wake and Close may be called from any thread; Cancel and Wake make a waiting
// Read return at once. Ownership: the stream owns its transfer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_transport.h"

namespace platform {

// Error domains of a failed transfer.
enum class StreamErrorDomain : int {
  kNone = 0,
  kCustom = -1,
  kPosix = 1,
  kMacOSStatus = 2,  // everything not classified otherwise; the code is the library's own error number
  kSsl = 3,
  kHttp = 4,
  kSocks = 5,
  kFtp = 6,
  kNetServices = 10,
  kMach = 11,
  kNetDb = 12,
  kSystemConfiguration = 17,
};

// Codes of the domains above, as the engine's mapping names them.
namespace StreamErrorCode {
inline constexpr int64_t kHttpParseFailure = -1;
inline constexpr int64_t kHttpRedirectionLoop = -2;
inline constexpr int64_t kHttpBadUrl = -3;
inline constexpr int64_t kHttpConnectionLost = -4;
inline constexpr int64_t kHttpProxyConnectionFailure = -2094;
inline constexpr int64_t kPosixConnectionReset = 54;
inline constexpr int64_t kPosixTimedOut = 60;
inline constexpr int64_t kPosixConnectionRefused = 61;
inline constexpr int64_t kPosixHostUnreachable = 65;
inline constexpr int64_t kNetDbNoName = 8;
}  // namespace StreamErrorCode

struct StreamFailure {
  StreamErrorDomain domain = StreamErrorDomain::kNone;
  int64_t code = 0;
  std::string text;
};

struct HttpStreamRequest {
  std::string url;
  std::string method = "GET";  // "HEAD" asks for no body
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order, exactly as given
  bool followRedirects = false;
  long maxRedirects = 10;
  HttpProxy proxy;
  HttpCredentials proxyCredentials;
  size_t receiveBufferBytes = 0;  // the library's receive buffer; 0: its default
  std::chrono::milliseconds connectTimeout{60000};
};

enum class HttpReadStatus {
  kMore,       // more may follow (the count may be 0)
  kComplete,   // the response ended (the count may be above 0)
  kFailed,     // see Failure()
  kCancelled,  // Cancel was called
};

class HttpStream {
 public:
  HttpStream();
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Starts the transfer and drives it until the request is sent, the transfer ends or fails. False when it
  // failed (Failure()); a response that arrived meanwhile is kept for Read.
  bool Open(const HttpStreamRequest& request);
  // Waits for data until `slices` × `slice` have passed (each wait is at most one slice), then takes everything available without waiting, up to
  // `room` bytes, into `buffer` (the rest of a received piece waits for the next call).
  HttpReadStatus Read(unsigned char* buffer, size_t room, size_t& count, std::chrono::milliseconds slice,
                      int slices);
  // Drives the transfer until the head of the final response is in, it ends or fails, within the same deadline;
  // true when the head is in.
  bool WaitForHead(std::chrono::milliseconds slice, int slices);
  // Waits at most `atMost` without reading, and ends early once `bytes` not yet taken by Read are in (in the
  // connection's socket or kept from an earlier piece), the socket closed, the transfer ended, or on Cancel or
  // Wake. It sleeps on the socket itself (a receive low-water mark of the bytes still missing, set only for the
  // wait), so the bytes end it when they arrive. A caller asks for the piece its next read would take: a short
  // body, or the end of a response, is read when it has come, not after a fixed sleep. Bytes the library
  // buffered itself are not seen: the wait then lasts `atMost`.
  void WaitForBytes(size_t bytes, std::chrono::milliseconds atMost);
  // Ends the transfer; its connection goes back to the thread's pool when it is reusable.
  void Close();

  void Cancel();
  void Wake();
  bool cancelled() const { return cancelled_.load(); }

  // The head of the final response (a proxy's refusal of a tunnel included): status 0 until one is in. Header
  // values come without the blanks around them.
  bool HeadComplete() const;
  long Status() const;
  const std::vector<std::pair<std::string, std::string>>& Headers() const;
  bool Ended() const;
  const StreamFailure& Failure() const;

 public:
  struct State;

 private:
  // Drives the transfer in slices until data (or the head) is in, it ends, a cancel or wake, or `slices` ×
  // `slice` have passed; true when it got what it waited for.
  bool Pump(std::chrono::milliseconds slice, int slices, bool untilHead);

  std::unique_ptr<State> state_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> woken_{false};
};

// Closes the calling thread's kept connections (a thread that made one request and hands the work to others need
// not hold a connection the server counts). False, nothing closed, while a transfer of this thread is open.
bool DropIdleConnectionsOfThisThread();

// "name=value;" for every stored cookie that the URL would send, concatenated without blanks.
std::string StoredCookiesForUrl(const std::string& url);
// Tests only: forgets every stored cookie.
void ClearStoredCookiesForTesting();

}  // namespace platform
