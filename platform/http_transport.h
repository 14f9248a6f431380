// One HTTP transfer over libcurl (one easy handle per transfer), for the foundation's HTTP connector.
//
// TLS is 1.2 or later with the peer's chain and host name verified against the system CA store; tests trust a
// CA of their own through SetHttpTestCaFileForTesting. Only http and https are spoken; redirects are returned,
// not followed; the body is handed back as received (no content decoding). Transport failures are classified
// into the stream-error kinds below, whose values are the connector's result codes.
//
// Thread rules: Transfer may run on several threads at once, each with its own request. The transport and the
// test CA are replaced (tests) before other threads use them; a replacement transport is not owned.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum HttpAuthScheme : unsigned {
  kHttpAuthNone = 0,
  kHttpAuthBasic = 1u << 0,
  kHttpAuthNtlm = 1u << 1,
};

struct HttpCredentials {
  unsigned schemes = kHttpAuthNone;  // the schemes that may be answered; none means no credentials are sent
  std::string user;
  std::string password;
  std::string domain;  // NTLM account domain; empty for none
};

struct HttpProxy {
  std::string host;  // empty: connect directly (also ignoring any proxy the environment names)
  int port = 0;
};

struct HttpTransferRequest {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order, exactly as given
  bool sendBody = false;
  std::string body;
  std::chrono::milliseconds timeout{0};  // the whole transfer
  HttpProxy proxy;
  HttpCredentials proxyCredentials;
  HttpCredentials serverCredentials;
  const std::atomic<bool>* abort = nullptr;  // when it becomes true the transfer stops soon after
};

// kNotStarted: nothing was sent because the request could not be made (a malformed URL, no memory).
enum class HttpTransferStatus { kCompleted, kTimedOut, kAborted, kFailed, kNotStarted };

// Kinds of transport failure, valued as the connector reports them.
enum class HttpStreamError : int {
  kNone = 0,
  kPosix = 65,  // sockets: connect, send, receive
  kNetDb = 66,  // name resolution
  kNetServices = 67,
  kHttp = 68,                  // malformed or unusable HTTP
  kSystemConfiguration = 69,   // the proxy could not be resolved or spoken to
  kSsl = 70,                   // any other TLS failure, and everything unclassified
  kSslRootNotTrusted = 97,     // the chain ends in a root nobody trusts (self-signed)
  kSslNoRootCertificate = 98,  // no trusted root could be found for the chain
  kSslCertificateExpired = 99,
};

struct HttpTransferResult {
  HttpTransferStatus status = HttpTransferStatus::kFailed;
  long httpStatus = 0;                                       // status of the last response head, 0 when none arrived
  std::vector<std::pair<std::string, std::string>> headers;  // of the last response, in arrival order
  std::string body;
  HttpStreamError error = HttpStreamError::kNone;
  int errorCode = 0;      // the library's own error number
  std::string errorText;  // its description
  bool noConnection = false;  // failed before any server answered: the host or proxy is unknown or refused us
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpTransferResult Transfer(const HttpTransferRequest& request) = 0;
};

HttpTransport& GetHttpTransport();

// Tests only: nullptr restores the libcurl transport.
void SetHttpTransportForTesting(HttpTransport* transport);

// Sets the credentials on a libcurl easy handle (shared with the download engine's stream).
void ApplyCredentials(void* easy, bool forProxy, const HttpCredentials& credentials);

// Tests only: trust the CA certificates in this PEM file instead of the system store; "" restores the store.
void SetHttpTestCaFileForTesting(const std::string& pemPath);

}  // namespace platform
