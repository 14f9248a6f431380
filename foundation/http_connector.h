// Sends one HTTP request synchronously on the calling thread and returns the status, headers and body, through
// the platform's HTTP transport: the system proxy settings, a time-out, cancellation through a named cancel
// port, proxy authentication (Basic, NTLM with "DOMAIN\user") with its retries, and gzip decoding.
//
// Results of sendHTTPRequest: 0 a response other than 407 and 400-599; that status for 400-599 (except 407);
// 2 time-out; 4 empty base URL or method; 5 cancelled, a request that cannot be made (malformed URL) or
// credentials that cannot be applied; 65-70 and 97-99 transport failures (platform::HttpStreamError), 68 also for a
// gzip body that cannot be decoded within the limit (the body is then empty); 191 the proxy kept asking for
// authentication.
//
// Cancelling: while an attempt runs, the port named "Cancel Port" + getCancelPortGUID() exists process-wide;
// SendCancelPortMessage with message id 1 to it ends that attempt with 5.
//
// No secret reaches a log: "authorization" and "proxy-authorization" headers are left out and the values of
// "cookie" and "set-cookie" are masked.
//
// Thread rules: a connector is used by one thread at a time, except getCancelPortGUID, which any thread may call
// (guarded). Several connectors may run at once on different threads. The cancel-port registry is process-wide
// and guarded. Ownership: the connector owns only its strings; the logger is not owned.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/http_request.h"
#include "foundation/log_route.h"
#include "foundation/string_utils.h"

namespace QUILUtils {

// The header fields of an outgoing message in the order they are sent. Names compare case-insensitively:
// setting a field again replaces it.
using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

// Sets one field when both name and value are non-empty ASCII text without control characters.
void addHTTPHeader(HTTPHeaderFields& message, const std::string& name, const std::string& value);
// The defaults ("User-Agent", "Content-Type", "Connection", and "Accept-Encoding" with compression), each only
// when the request has no header of exactly that name, then every header of the request in key order.
void addHTTPHeaders(HTTPHeaderFields& message, const HTTPRequest& request);

class HTTPConnector {
 public:
  struct Limits {
    std::chrono::milliseconds timeoutUnit{1000};  // one unit of HTTPRequest::timeout
    int maxAttempts = 8;                          // bounds a proxy and server that keep asking in turn
    size_t maxDecodedBodyBytes = StringUtils::GunzipLimits{}.maxOutputBytes;  // a gzip body decodes to no more
  };

  HTTPConnector() = default;
  explicit HTTPConnector(Limits limits) : limits_(limits) {}
  HTTPConnector(const HTTPConnector&) = delete;
  HTTPConnector& operator=(const HTTPConnector&) = delete;

  void setLogger(quil::AbstractLogger* logger) { logger_ = logger; }
  // The level of the lines that say why a request failed (no answer, an error status, an empty or unreadable
  // reply); ERROR unless a caller that reports the outcome itself asks for less.
  void setFailureLogLevel(quil::Log_Level level) { failureLevel_ = level; }
  // Refuses an empty user name. The user name may carry an NTLM account domain: "DOMAIN\user".
  bool setProxyCredentials(const std::string& userName, const std::string& password);

  // responseHeaders must be given; it receives the response's fields (overwriting same names). The body receives
  // the response body, decoded when the response is gzip-encoded.
  int32_t sendHTTPRequest(const HTTPRequest& request, std::map<std::string, std::string>* responseHeaders,
                          std::string& responseBody);

  // The status of the last response that arrived with a head; 0 until then; kept across requests.
  int32_t getHTTPResponseCode() const { return responseCode_; }
  // The last request failed before any server answered: the host or proxy is unknown, or refused the connection.
  bool lastRequestReachedNoServer() const { return reachedNoServer_; }
  std::string getCancelPortGUID() const;

  // Splits a URL into host (as base URL), path (without its leading "/") and port (443 for "https", else 80,
  // when none is given). Always true.
  static bool FillHttpRequestFromUrl(const std::string& url, HTTPRequest& request);

  // The URL with the parameters appended, as URLUtils::addQueryParamsToUrl does.
  static std::string AddQueryParamsToUrl(const std::string& url,
                                         const std::multimap<std::string, std::string>& parameters);

  // Delivers a message to the named cancel port; id 1 cancels the attempt that owns it. False when no such port
  // exists (the attempt already ended).
  static bool SendCancelPortMessage(const std::string& portName, int32_t messageId);

 private:
  struct Attempt;

  int32_t sendHTTPRequestOnStream(const HTTPRequest& request, Attempt& attempt,
                                  std::map<std::string, std::string>& responseHeaders, std::string& responseBody);
  bool applyAuthenticationCredentials(const Attempt& attempt, bool proxy, const std::string& userName,
                                      const std::string& password, Attempt& next);
  void logRequest(const HTTPRequest& request);
  void logResponse(const HTTPRequest& request, const std::map<std::string, std::string>& responseHeaders);

  Limits limits_;
  std::string proxyUserName_;
  std::string proxyPassword_;
  quil::AbstractLogger* logger_ = nullptr;
  quil::Log_Level failureLevel_ = quil::QUIL_LOG_ERROR;
  mutable std::mutex guidMutex_;
  std::string cancelPortGUID_;  // guarded by guidMutex_
  std::string serverUserName_;  // no operation sets the server credentials; they answer a 401 during proxy retries
  std::string serverPassword_;
  int32_t responseCode_ = 0;
  bool reachedNoServer_ = false;
  int lastStreamErrorKind_ = 0;
  int lastStreamErrorCode_ = 0;
};

}  // namespace QUILUtils
