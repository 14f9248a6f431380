/*
 * Sends one HTTP request through the platform's transport and answers authentication challenges by
 * sending it again. `sendHTTPRequest` runs the loop; each pass goes through
 * `sendHTTPRequestOnStream`, which picks the proxy, builds the headers, waits for the transfer and
 * decodes a gzip body. An `Attempt` carries credentials and the last response's headers from one
 * pass to the next. Another thread can stop a running pass through a process-wide registry of
 * named cancel ports. The returned number is 0, one of the codes below, an HTTP status from 400 to
 * 599 or a stream error.
 */
#include "foundation/http_connector.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>

#include "foundation/string_utils.h"
#include "foundation/url_utils.h"
#include "platform/http_transport.h"
#include "platform/proxy_settings.h"

namespace QUILUtils {
namespace {

constexpr const char* kClassName = "HTTPConnector";
constexpr const char* kCancelPortPrefix = "Cancel Port";
// The one message that sets the abort flag; others find the port but change nothing.
constexpr int32_t kCancelMessageId = 1;

constexpr int32_t kResultOk = 0;
constexpr int32_t kResultTimedOut = 2;
constexpr int32_t kResultInvalidArguments = 4;
constexpr int32_t kResultCancelled = 5;
// The HTTP domain's stream error: the response came but its gzip body cannot be decoded.
constexpr int32_t kResultUndecodableBody = 68;
// Takes the place of status 407 as a result. It drives the retry loop in `sendHTTPRequest` and is
// turned into the next code before the caller sees it.
constexpr int32_t kResultProxyAuthRequired = 190;
constexpr int32_t kResultProxyAuthFailed = 191;

// Stream states as the log reports them: open (time-out or cancel), at end, error.
constexpr int kStreamStatusOpen = 2;
constexpr int kStreamStatusAtEnd = 5;
constexpr int kStreamStatusError = 7;

constexpr const char* kMaskedValue = "****";

struct DefaultHeader {
  const char* name;
  const char* value;
};
constexpr DefaultHeader kDefaultHeaders[] = {
    {"User-Agent", "Lumera"},
    {"Content-Type", "text/xml; charset=utf-8"},
    {"Connection", "close"},
};
// Kept apart from the defaults above because it is sent only when the request allows compression.
constexpr DefaultHeader kCompressionHeader = {"Accept-Encoding", "compress, gzip"};

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because `tolower` is undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Visible ASCII and blanks; no line breaks or other control characters.
bool IsHeaderText(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
  }
  return true;
}

// Stricter than the check for values: blanks and the colon are refused as well, since the colon
// ends the name on the wire. An empty name passes here, so the caller has to test for it.
bool IsHeaderName(const std::string& name) {
  for (unsigned char c : name) {
    if (c <= 0x20 || c > 0x7e || c == ':') return false;
  }
  return true;
}

bool IsAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c > 0x7f) return false;
  }
  return true;
}

// How a header appears in a log line: secrets left out (false) or their values masked.
bool LoggableHeader(const std::string& name, std::string& value) {
  std::string lower = Lower(name);
  if (lower == "authorization" || lower == "proxy-authorization") return false;
  if (lower == "cookie" || lower == "set-cookie") value = kMaskedValue;
  return true;
}

std::string HeaderLines(const std::map<std::string, std::string>& headers) {
  std::string lines;
  for (const auto& [name, original] : headers) {
    // A copy, because `LoggableHeader` overwrites the value it masks and the request's own headers
    // must stay intact.
    std::string value = original;
    if (LoggableHeader(name, value)) lines += name + " : " + value + "\n";
  }
  return lines;
}

// The process-wide registry of cancel ports: name to the abort flag of the attempt that owns it.
std::mutex g_portsMutex;
// The pointers are not owned. Reading, storing through and erasing them all happen under
// `g_portsMutex`.
std::map<std::string, std::atomic<bool>*> g_ports;

// Keeps a name in the registry for as long as the object lives. The flag must outlive the object,
// so declare it first: locals are destroyed in reverse order.
class CancelPort {
 public:
  CancelPort(std::string name, std::atomic<bool>* abort) : name_(std::move(name)) {
    std::lock_guard<std::mutex> lock(g_portsMutex);
    g_ports[name_] = abort;
  }
  ~CancelPort() {
    // `SendCancelPortMessage` stores its flag under the same mutex, so once this erase is done no
    // other thread can still reach the flag through the registry.
    std::lock_guard<std::mutex> lock(g_portsMutex);
    g_ports.erase(name_);
  }
  CancelPort(const CancelPort&) = delete;
  CancelPort& operator=(const CancelPort&) = delete;

 private:
  std::string name_;
};

bool ParseNumber(const platform::ProxyDictionary& dictionary, const char* key, long& out) {
  auto it = dictionary.find(key);
  if (it == dictionary.end() || it->second.empty()) return false;
  char* end = nullptr;
  long value = std::strtol(it->second.c_str(), &end, 10);
  // The whole text must be a number: "8080" is accepted, "8080x" and "x" are not, and `out` is
  // then left as it was.
  if (end == it->second.c_str() || *end != '\0') return false;
  out = value;
  return true;
}

// One proxy entry of the system settings: false when the enable key is absent, not a number or 0.
bool getProxySettingFromDictionary(const platform::ProxyDictionary& dictionary, const char* enableKey,
                                   const char* hostKey, const char* portKey, std::string& host, int& port) {
  long enabled = 0;
  // Only the enable key decides the result. A missing or unusable host or port leaves the caller's
  // initial value in place and still returns true, so callers start with an empty host and port 0.
  if (!ParseNumber(dictionary, enableKey, enabled) || enabled == 0) return false;
  if (hostKey != nullptr) {
    auto it = dictionary.find(hostKey);
    if (it != dictionary.end() && IsAscii(it->second)) host = it->second.substr(0, 1024);
  }
  long number = 0;
  if (portKey != nullptr && ParseNumber(dictionary, portKey, number)) port = static_cast<int>(number);
  return true;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  // Only the text is lowered, so the prefix must be given in lower case.
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

// Logs which proxy the system settings name; the transfer itself uses only the entry for its scheme.
void ReportProxy(quil::AbstractLogger* logger, const platform::ProxyDictionary& dictionary) {
  auto reportDirect = [&](const char* enableKey, const char* hostKey, const char* portKey, const char* detected) {
    std::string host;
    int port = 0;
    if (!getProxySettingFromDictionary(dictionary, enableKey, hostKey, portKey, host, port)) return false;
    LogMessage(logger, quil::QUIL_LOG_INFO, kClassName, "%s", detected);
    // "Detected" is logged for an enabled entry even when its host or port is missing; the address
    // follows only when both are there.
    if (!host.empty() && port != 0) {
      LogMessage(logger, quil::QUIL_LOG_INFO, kClassName, "Proxy URL: %s:%d", host.c_str(), port);
    }
    return true;
  };
  bool http = reportDirect(platform::kProxyHTTPEnable, platform::kProxyHTTPProxy, platform::kProxyHTTPPort,
                           "Proxy Detected - Direct (http)");
  bool https = reportDirect(platform::kProxyHTTPSEnable, platform::kProxyHTTPSProxy, platform::kProxyHTTPSPort,
                            "Proxy Detected - Direct (https)");
  auto reportAuto = [&](const char* enableKey, const char* detected) {
    std::string url;
    int unused = 0;
    // The configuration URL travels through the host parameter, and without a port key the port
    // stays untouched.
    if (!getProxySettingFromDictionary(dictionary, enableKey, platform::kProxyAutoConfigURLString, nullptr, url,
                                       unused)) {
      return false;
    }
    LogMessage(logger, quil::QUIL_LOG_INFO, kClassName, "%s", detected);
    if (!url.empty()) LogMessage(logger, quil::QUIL_LOG_INFO, kClassName, "Proxy URL: %s", url.c_str());
    return true;
  };
  // Discovery is tried before the configuration URL, and a hit ends the chain, so at most one of
  // the two is logged. Both direct entries were evaluated beforehand and are reported in either
  // case. The last message needs all four to be absent.
  if (!reportAuto(platform::kProxyAutoDiscoveryEnable, "Proxy Detected - WPAD") &&
      !reportAuto(platform::kProxyAutoConfigEnable, "Proxy Detected - PAC") && !http && !https) {
    LogMessage(logger, quil::QUIL_LOG_INFO, kClassName, "No default proxy present on machine");
  }
}

}  // namespace

// Lives for one `sendHTTPRequest` call. Credentials, once set, go out with each later pass. The
// headers are kept as a list because a response may repeat a challenge header, once per scheme,
// and a map would keep just one of them.
struct HTTPConnector::Attempt {
  platform::HttpCredentials proxyCredentials;
  platform::HttpCredentials serverCredentials;
  std::vector<std::pair<std::string, std::string>> lastResponseHeaders;
};

// Adds a field or replaces the one with the same name in any spelling, so a name appears at most
// once. An empty name or value, or one with characters that are not allowed, is dropped silently
// and leaves an existing field alone.
void addHTTPHeader(HTTPHeaderFields& message, const std::string& name, const std::string& value) {
  if (name.empty() || value.empty()) return;
  // Control characters would let a value start a header of its own; non-ASCII text has no wire form here.
  if (!IsHeaderName(name) || !IsHeaderText(value)) return;
  std::string lower = Lower(name);
  for (auto& field : message) {
    if (Lower(field.first) == lower) {
      field = {name, value};
      return;
    }
  }
  message.emplace_back(name, value);
}

// Defaults go in first and the request's own headers last, so the latter win. The lookup for
// defaults is by exact spelling: "user-agent" does not stop the default "User-Agent", but replaces
// it in the final loop. A header given in the exact spelling with an empty value suppresses the
// default and is then dropped itself, so nothing is sent under that name.
void addHTTPHeaders(HTTPHeaderFields& message, const HTTPRequest& request) {
  for (const DefaultHeader& header : kDefaultHeaders) {
    if (request.headers.find(header.name) == request.headers.end()) addHTTPHeader(message, header.name, header.value);
  }
  if (request.compression && request.headers.find(kCompressionHeader.name) == request.headers.end()) {
    addHTTPHeader(message, kCompressionHeader.name, kCompressionHeader.value);
  }
  for (const auto& [name, value] : request.headers) addHTTPHeader(message, name, value);
}

// An empty password is accepted. A refused call leaves the credentials set earlier in force.
bool HTTPConnector::setProxyCredentials(const std::string& userName, const std::string& password) {
  if (userName.empty()) {
    LogMessage(logger_, quil::QUIL_LOG_TRACE, kClassName,
               "Empty userName while setting proxy credentials for HTTP request");
    return false;
  }
  proxyUserName_ = userName;
  proxyPassword_ = password;
  return true;
}

// Returns a copy under the lock, since a pass on another thread may be replacing the value. The
// port's registered name is "Cancel Port" followed directly by this text.
std::string HTTPConnector::getCancelPortGUID() const {
  std::lock_guard<std::mutex> lock(guidMutex_);
  return cancelPortGUID_;
}

// True means that the port exists, whatever the message id; false means that no pass with this
// name is running, for example because it has already ended.
bool HTTPConnector::SendCancelPortMessage(const std::string& portName, int32_t messageId) {
  std::lock_guard<std::mutex> lock(g_portsMutex);
  auto it = g_ports.find(portName);
  if (it == g_ports.end()) return false;
  if (messageId == kCancelMessageId) it->second->store(true);
  return true;
}

std::string HTTPConnector::AddQueryParamsToUrl(const std::string& url,
                                              const std::multimap<std::string, std::string>& parameters) {
  return URLUtils::addQueryParamsToUrl(url, parameters);
}

// Splits by position: scheme up to "://", host up to the first slash, port after the host's last
// colon. With scheme https, host part "server:8443" and rest "a/b", this gives `baseURL` "server",
// `port` 8443 and `path` "a/b", without the leading slash.
bool HTTPConnector::FillHttpRequestFromUrl(const std::string& url, HTTPRequest& request) {
  std::string scheme;
  std::string rest = url;
  size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string::npos) {
    scheme = url.substr(0, schemeEnd);
    rest = url.substr(schemeEnd + 3);
  }
  std::string host = rest;
  std::string path;
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    host = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  std::string portText;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    portText = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  request.baseURL = host;
  request.path = path;
  if (!portText.empty()) {
    request.port = static_cast<int32_t>(std::strtol(portText.c_str(), nullptr, 10));
  } else {
    // A URL without a scheme gets 80 as well.
    request.port = scheme == "https" ? 443 : 80;
  }
  return true;
}

// Shows the headers the caller set; the defaults and Content-Length are added later and do not
// appear here.
void HTTPConnector::logRequest(const HTTPRequest& request) {
  LogMessage(logger_, quil::QUIL_LOG_INFO, kClassName,
             "Sending HTTP request message: Method: %s || URL: %s || Timeout: %d || Compression: %s || Request "
             "headers: %s",
             request.method.c_str(), request.fullURL().c_str(), request.timeout, request.compression ? "true" : "false",
             HeaderLines(request.headers).c_str());
}

void HTTPConnector::logResponse(const HTTPRequest& request, const std::map<std::string, std::string>& headers) {
  LogMessage(logger_, quil::QUIL_LOG_INFO, kClassName,
             "Received HTTP response:\nURL = %s\nResponse code = %d\nResponse headers:\n%s", request.fullURL().c_str(),
             getHTTPResponseCode(), HeaderLines(headers).c_str());
}

int32_t HTTPConnector::sendHTTPRequestOnStream(const HTTPRequest& request, Attempt& attempt,
                                               std::map<std::string, std::string>& responseHeaders,
                                               std::string& responseBody) {
  std::string guid;
  StringUtils::GUIDString(guid);
  std::atomic<bool> abort{false};
  // Registered before the GUID is published below, so whoever reads the new GUID finds its port.
  // Each pass makes a new GUID, so a canceller must read it again after a retry.
  CancelPort port(kCancelPortPrefix + guid, &abort);
  {
    std::lock_guard<std::mutex> lock(guidMutex_);
    cancelPortGUID_ = guid;
  }

  platform::HttpTransferRequest transfer;
  transfer.url = request.fullURL();
  LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "URL: %s", transfer.url.c_str());

  std::optional<platform::ProxyDictionary> proxies = platform::CopySystemProxyDictionary(transfer.url);
  if (!proxies) {
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Unable to get Proxy Dictionary");
  } else {
    ReportProxy(logger_, *proxies);
    // The entry for the URL's scheme decides where the transfer goes.
    bool secure = StartsWithNoCase(transfer.url, "https:");
    std::string host;
    int proxyPort = 0;
    // Without an enabled entry for this scheme `transfer.proxy` keeps its initial state, even if
    // the report above named a proxy of another kind.
    if (secure ? getProxySettingFromDictionary(*proxies, platform::kProxyHTTPSEnable, platform::kProxyHTTPSProxy,
                                               platform::kProxyHTTPSPort, host, proxyPort)
               : getProxySettingFromDictionary(*proxies, platform::kProxyHTTPEnable, platform::kProxyHTTPProxy,
                                               platform::kProxyHTTPPort, host, proxyPort)) {
      transfer.proxy.host = host;
      transfer.proxy.port = proxyPort;
    }
  }

  transfer.method = request.method;
  HTTPHeaderFields fields;
  addHTTPHeaders(fields, request);
  if ((request.method == "PUT" || request.method == "POST") && !request.body.empty()) {
    char length[32];
    // The width pads short numbers with blanks: 42 becomes three blanks and "42". Blanks pass the
    // header check, and the field replaces a Content-Length set by the caller.
    std::snprintf(length, sizeof length, "%5d", static_cast<int>(request.body.size()));
    addHTTPHeader(fields, "Content-Length", length);
    transfer.sendBody = true;
    transfer.body = request.body;
  }
  transfer.headers = std::move(fields);
  transfer.timeout = limits_.timeoutUnit * request.timeout;
  transfer.proxyCredentials = attempt.proxyCredentials;
  transfer.serverCredentials = attempt.serverCredentials;
  // Points at a local of this function, which is valid because the result is awaited right below.
  transfer.abort = &abort;

  platform::HttpTransferResult result = platform::GetHttpTransport().Transfer(transfer);
  // Rewritten on each pass, so after retries it describes the last one.
  reachedNoServer_ = result.status == platform::HttpTransferStatus::kFailed && result.noConnection;

  // Nothing was sent, so there is neither a status nor a header to read, and the caller sees the
  // same code as for a cancelled request.
  if (result.status == platform::HttpTransferStatus::kNotStarted) {
    LogMessage(logger_, failureLevel_, kClassName, "Unable to create HTTP request message: %s",
               result.errorText.c_str());
    return kResultCancelled;
  }
  int streamStatus = result.status == platform::HttpTransferStatus::kCompleted ? kStreamStatusAtEnd
                     : result.status == platform::HttpTransferStatus::kFailed  ? kStreamStatusError
                                                                               : kStreamStatusOpen;
  LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "HTTP stream status received: %d.", streamStatus);
  // Cleared before the early returns below, so that a pass ending without a response does not
  // leave the previous challenge behind.
  attempt.lastResponseHeaders.clear();

  int32_t code = kResultOk;
  switch (result.status) {
    case platform::HttpTransferStatus::kAborted:
      return kResultCancelled;
    case platform::HttpTransferStatus::kTimedOut:
      return kResultTimedOut;
    case platform::HttpTransferStatus::kFailed:
      lastStreamErrorKind_ = static_cast<int>(result.error);
      lastStreamErrorCode_ = result.errorCode;
      LogMessage(logger_, failureLevel_, kClassName, "Stream error: %d, %d", lastStreamErrorKind_,
                 lastStreamErrorCode_);
      LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Stream error description: %s", result.errorText.c_str());
      return static_cast<int32_t>(result.error);
    case platform::HttpTransferStatus::kNotStarted:  // answered above
    case platform::HttpTransferStatus::kCompleted:
      break;
  }

  attempt.lastResponseHeaders = result.headers;
  responseCode_ = static_cast<int32_t>(result.httpStatus);
  LogMessage(logger_, quil::QUIL_LOG_INFO, kClassName, "HTTP status code received: %d.", responseCode_);
  if (responseCode_ == 407) {
    LogMessage(logger_, quil::QUIL_LOG_ERROR, kClassName,
               "HTTP Request Status code received: 407. The proxy requires authentication.");
    code = kResultProxyAuthRequired;
  } else if (responseCode_ >= 400 && responseCode_ <= 599) {
    LogMessage(logger_, failureLevel_, kClassName, "received response code %d", responseCode_);
    // The status itself becomes the result, 404 for instance, but headers and body are still read
    // below so the caller gets the error page too. Statuses under 400, redirects included, leave
    // the code at 0.
    code = responseCode_;
  }

  LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Reading HTTP response header...");
  if (result.headers.empty()) {
    LogMessage(logger_, failureLevel_, kClassName, "Response Header count is 0.");
  }
  for (size_t i = 0; i < result.headers.size(); ++i) {
    const auto& [name, value] = result.headers[i];
    if (!IsAscii(name) || !IsAscii(value)) {
      LogMessage(logger_, quil::QUIL_LOG_WARN, kClassName,
                 "Unable to get HTTP response header key and value at index %d", static_cast<int>(i));
      continue;
    }
    // With a repeated name the last value wins in this map; the complete list stays in `attempt`.
    responseHeaders[name] = value;
  }

  LogMessage(logger_, quil::QUIL_LOG_DEBUG, kClassName, "Reading HTTP response message...");
  if (result.body.empty()) {
    LogMessage(logger_, failureLevel_, kClassName, "Response message is empty");
  } else {
    responseBody = std::move(result.body);
  }

  // Header names are case-insensitive on the wire, so the encoding is found whatever its spelling.
  for (const auto& [name, value] : responseHeaders) {
    if (Lower(name) != "content-encoding" || value.find("gzip") == std::string::npos) continue;
    std::string decoded;
    // The size limit keeps a small compressed body from growing without bound in memory.
    if (StringUtils::GunzipString(responseBody, decoded, limits_.maxDecodedBodyBytes)) {
      responseBody = std::move(decoded);
    } else {
      // Corrupt, cut short or larger than allowed: the caller never gets the compressed bytes as the body.
      LogMessage(logger_, quil::QUIL_LOG_WARN, kClassName, "Some error occured in unzip");
      responseBody.clear();
      // A proxy challenge keeps its code, because the retry depends on the headers and not on the
      // body. Other codes are overwritten, so a 404 with a corrupt gzip body comes back as 68.
      if (code != kResultProxyAuthRequired) code = kResultUndecodableBody;
    }
    // One decoding per response. A second entry in another spelling would otherwise be applied to
    // text that is already decoded.
    break;
  }
  return code;
}

// Reads the challenge from `attempt` and writes only the proxy or server credentials of `next`.
// Both may be the same object, as in `sendHTTPRequest`, because the headers being read are not
// changed.
bool HTTPConnector::applyAuthenticationCredentials(const Attempt& attempt, bool proxy, const std::string& userName,
                                                   const std::string& password, Attempt& next) {
  const std::string challengeHeader = proxy ? "proxy-authenticate" : "www-authenticate";
  bool challenged = false;
  unsigned schemes = platform::kHttpAuthNone;
  for (const auto& [name, value] : attempt.lastResponseHeaders) {
    if (Lower(name) != challengeHeader) continue;
    challenged = true;
    // The scheme is the first word: a value starting with "Basic realm=" gives "basic", and a bare
    // "NTLM" without a blank is taken whole. Several challenge headers add up in the bit mask.
    std::string scheme = Lower(value.substr(0, value.find(' ')));
    if (scheme == "basic") schemes |= platform::kHttpAuthBasic;
    if (scheme == "ntlm") schemes |= platform::kHttpAuthNtlm;
  }
  if (!challenged) {
    LogMessage(logger_, quil::QUIL_LOG_ERROR, kClassName,
               "Failed to create authentication object from response in applyAuthenticationCredentials");
    return false;
  }
  // Challenged, but by neither Basic nor NTLM, so there is nothing to answer with.
  if (schemes == platform::kHttpAuthNone) {
    LogMessage(logger_, quil::QUIL_LOG_ERROR, kClassName,
               "Failed to create proxy authentication object. Stream error: %d, %d in applyAuthenticationCredentials",
               0, responseCode_);
    return false;
  }
  platform::HttpCredentials credentials;
  credentials.schemes = schemes;
  credentials.user = userName;
  credentials.password = password;
  size_t backslash = userName.find('\\');
  if (backslash != std::string::npos) {
    credentials.user = userName.substr(backslash + 1);
    // "CORP\anna" becomes user "anna", with domain "CORP" if NTLM was offered. With Basic alone
    // the domain part is dropped.
    if (schemes & platform::kHttpAuthNtlm) credentials.domain = userName.substr(0, backslash);
  }
  (proxy ? next.proxyCredentials : next.serverCredentials) = credentials;
  return true;
}

// Tries once, then answers challenges as long as the proxy demands it. The loop starts only with a
// proxy challenge: a 401 on the first pass is returned as it is.
int32_t HTTPConnector::sendHTTPRequest(const HTTPRequest& request, std::map<std::string, std::string>* responseHeaders,
                                       std::string& responseBody) {
  reachedNoServer_ = false;
  if (request.baseURL.empty() || request.method.empty() || responseHeaders == nullptr) {
    LogMessage(logger_, quil::QUIL_LOG_ERROR, kClassName, "Invalid arguments to SendHTTPRequest");
    return kResultInvalidArguments;
  }
  logRequest(request);
  Attempt attempt;
  int attempts = 1;
  int32_t result = sendHTTPRequestOnStream(request, attempt, *responseHeaders, responseBody);
  // Each retry answers the last response's challenge with credentials that stay on the request.
  auto retry = [&](bool proxy, const std::string& user, const std::string& password) -> bool {
    // Emptied before the challenge is examined, so the refused response does not mix with the next
    // one. If no further pass follows, the caller gets empty headers and body.
    responseBody.clear();
    responseHeaders->clear();
    if (!applyAuthenticationCredentials(attempt, proxy, user, password, attempt)) {
      result = kResultCancelled;
      return false;
    }
    // Counts all passes, the first included. With a limit of 3, two retries are sent and the third
    // is refused with the failed-authentication code.
    if (attempts >= limits_.maxAttempts) {
      LogMessage(logger_, quil::QUIL_LOG_ERROR, kClassName, "Giving up after %d attempts", attempts);
      result = kResultProxyAuthFailed;
      return false;
    }
    ++attempts;
    result = sendHTTPRequestOnStream(request, attempt, *responseHeaders, responseBody);
    // True says that another pass was made, not that it succeeded; its outcome is in `result`.
    return true;
  };
  bool secondPass = false;
  // Example with a sufficient limit: 407, 407, 401, 200. The second 407 sets `secondPass`, the
  // next proxy answer gets the 401, the server credentials then bring the 200, and `continue`
  // leaves the loop because the result is 0.
  while (result == kResultProxyAuthRequired) {
    if (!retry(true, proxyUserName_, proxyPassword_)) break;
    if (result == 401) {
      if (!retry(false, serverUserName_, serverPassword_)) break;
      // In the first round the server's answer is final, whatever it is. In the second round the
      // loop condition decides, so a new proxy challenge may be answered again, up to the limit.
      if (!secondPass) break;
      continue;
    }
    if (result == kResultProxyAuthRequired) {
      // A user name gets one repeat; a second refusal, or the first without a user name, ends as
      // failed.
      if (secondPass || proxyUserName_.empty()) {
        result = kResultProxyAuthFailed;
        break;
      }
      secondPass = true;
    }
  }
  // A proxy that still asks after the last permitted answer is a failed authentication, never "required".
  if (result == kResultProxyAuthRequired) result = kResultProxyAuthFailed;
  // Reached after transport failures and abandoned retries too, in which case the logged header
  // list can be empty.
  logResponse(request, *responseHeaders);
  return result;
}

}  // namespace QUILUtils
