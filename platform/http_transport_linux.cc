/*
 * Performs one blocking HTTP request per call by driving a libcurl easy handle through a private
 * multi handle, which leaves room to look at the abort flag between steps. While the loop runs,
 * libcurl calls back on the same thread to fill the result's headers and body. When it ends,
 * libcurl's code, the proxy's CONNECT status and the certificate verifier's result together decide
 * the outcome. Handles and results belong to a single call, so concurrent transfers share none of
 * them. Callers get the process-wide libcurl transport unless a replacement is stored.
 */
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "platform/http_transport.h"
#include "platform/internal/curl_easy_setup.h"

namespace platform {
namespace {

// How often a running transfer looks at its abort flag.
constexpr int kAbortPollMilliseconds = 20;

std::atomic<HttpTransport*> g_replacement{nullptr};

struct CurlErrorKind {
  CURLcode code;
  HttpStreamError kind;
};

// The one table from libcurl's errors to stream-error kinds. Certificate verification failures are refined by
// the verifier's own result (kVerifyKinds); anything not listed is kSsl.
constexpr CurlErrorKind kCurlErrorKinds[] = {
    {CURLE_COULDNT_RESOLVE_HOST, HttpStreamError::kNetDb},
    {CURLE_COULDNT_RESOLVE_PROXY, HttpStreamError::kSystemConfiguration},
    {CURLE_PROXY, HttpStreamError::kSystemConfiguration},
    {CURLE_COULDNT_CONNECT, HttpStreamError::kPosix},
    {CURLE_SEND_ERROR, HttpStreamError::kPosix},
    {CURLE_RECV_ERROR, HttpStreamError::kPosix},
    {CURLE_GOT_NOTHING, HttpStreamError::kPosix},
    {CURLE_PARTIAL_FILE, HttpStreamError::kPosix},
    {CURLE_WRITE_ERROR, HttpStreamError::kPosix},
    {CURLE_READ_ERROR, HttpStreamError::kPosix},
    {CURLE_OUT_OF_MEMORY, HttpStreamError::kPosix},
    {CURLE_INTERFACE_FAILED, HttpStreamError::kPosix},
    {CURLE_WEIRD_SERVER_REPLY, HttpStreamError::kHttp},
    {CURLE_HTTP_RETURNED_ERROR, HttpStreamError::kHttp},
    {CURLE_HTTP2, HttpStreamError::kHttp},
    {CURLE_HTTP2_STREAM, HttpStreamError::kHttp},
    {CURLE_BAD_CONTENT_ENCODING, HttpStreamError::kHttp},
    {CURLE_TOO_MANY_REDIRECTS, HttpStreamError::kHttp},
    {CURLE_RANGE_ERROR, HttpStreamError::kHttp},
    {CURLE_SSL_CONNECT_ERROR, HttpStreamError::kSsl},
    {CURLE_PEER_FAILED_VERIFICATION, HttpStreamError::kSsl},
    {CURLE_SSL_CACERT_BADFILE, HttpStreamError::kSsl},
    {CURLE_UNSUPPORTED_PROTOCOL, HttpStreamError::kSsl},
};

struct VerifyKind {
  long verifyResult;
  HttpStreamError kind;
};

// Consulted only for CURLE_PEER_FAILED_VERIFICATION. A verifier result not listed here, X509_V_OK
// included, falls through to the libcurl table and becomes plain kSsl.
constexpr VerifyKind kVerifyKinds[] = {
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, HttpStreamError::kSslRootNotTrusted},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, HttpStreamError::kSslRootNotTrusted},
    {X509_V_ERR_CERT_UNTRUSTED, HttpStreamError::kSslRootNotTrusted},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, HttpStreamError::kSslNoRootCertificate},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, HttpStreamError::kSslNoRootCertificate},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, HttpStreamError::kSslNoRootCertificate},
    {X509_V_ERR_CERT_HAS_EXPIRED, HttpStreamError::kSslCertificateExpired},
};

// The verifier's result counts only when libcurl blames the peer's certificate. For example,
// X509_V_ERR_CERT_HAS_EXPIRED with that code gives kSslCertificateExpired (99), while the same
// result beside CURLE_RECV_ERROR is ignored and gives kPosix (65).
HttpStreamError Classify(CURLcode code, long verifyResult) {
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    for (const VerifyKind& entry : kVerifyKinds) {
      if (entry.verifyResult == verifyResult) return entry.kind;
    }
  }
  for (const CurlErrorKind& entry : kCurlErrorKinds) {
    if (entry.code == code) return entry.kind;
  }
  return HttpStreamError::kSsl;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Called once per received chunk, with data that is not null-terminated. Returning less than size
// * count would make libcurl fail the transfer with CURLE_WRITE_ERROR.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<HttpTransferResult*>(user)->body.append(data, size * count);
  return size * count;
}

// Keeps the head of the last response only: a new status line (after 1xx or a proxy's CONNECT answer) starts over.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<HttpTransferResult*>(user);
  // libcurl delivers one whole header line per call, line ending included and without a
  // terminating null.
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    result->headers.clear();
    // Body bytes go with their head, so an earlier response's body cannot end up in front of the
    // last one's.
    result->body.clear();
    return size * count;
  }
  size_t colon = line.find(':');
  // Skips the blank line that ends a head and lines without a name, yet still reports them as
  // consumed so that the transfer goes on.
  if (colon == std::string::npos || colon == 0) return size * count;
  std::string value = line.substr(colon + 1);
  size_t start = value.find_first_not_of(" \t");
  value = start == std::string::npos ? std::string() : value.substr(start);
  // "Content-Type: text/html" is stored as "Content-Type" and "text/html"; "X-Empty:" gets an
  // empty value. Repeated names stay separate entries.
  result->headers.emplace_back(line.substr(0, colon), value);
  return size * count;
}

class CurlTransport : public HttpTransport {
 public:
  // Runs before Transfer can create a handle, since libcurl's global setup has to precede its use.
  CurlTransport() { internal::EnsureCurlGlobalInit(); }

  HttpTransferResult Transfer(const HttpTransferRequest& request) override {
    HttpTransferResult result;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
      result.status = HttpTransferStatus::kNotStarted;
      result.errorText = "cannot create a transfer";
      return result;
    }
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    internal::ApplyCommonCurlOptions(e, request.proxy.host, request.proxy.port);
    ApplyCredentials(e, true, request.proxyCredentials);
    ApplyCredentials(e, false, request.serverCredentials);
    // libcurl reads a timeout of 0 as no limit, so zero and negative values become 1 ms: 0 gives
    // 1, 30000 stays 30000. A request that leaves the default timeout therefore expires almost at
    // once.
    long timeoutMs = std::max<long>(1, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);

    if (request.method == "HEAD") {
      // With HEAD set merely as a custom method word, libcurl would wait for the body that
      // Content-Length announces.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // This replaces just the method word; whether a body is sent depends on sendBody.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.sendBody) {
      // libcurl keeps this pointer without copying, so request.body must stay unchanged until the
      // transfer ends. The explicit size lets the body be empty or contain null bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    // No "Expect: 100-continue" round trip before a body.
    list = curl_slist_append(list, "Expect:");
    // libcurl does not copy the list, so it must outlive the transfer. Ownership is taken after
    // the last append, because appending to an empty list returns a new head.
    std::unique_ptr<curl_slist, ListDeleter> headers(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &result);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &result);

    curl_multi_add_handle(multi.get(), e);
    CURLcode code = CURLE_OK;
    bool done = false;
    bool aborted = false;
    while (!done) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        // A failure of the multi handle itself has no CURLcode, so it borrows this one, which
        // Classify maps to kPosix.
        code = CURLE_OUT_OF_MEMORY;
        break;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
          // The result is copied out here because the message does not survive removing the
          // handle.
          code = message->data.result;
          done = true;
        }
      }
      // Completion is tested before the abort flag, so a transfer that has just finished keeps its
      // result even if an abort arrives at the same moment.
      if (done) break;
      if (request.abort != nullptr && request.abort->load()) {
        aborted = true;
        break;
      }
      // Returns early on socket activity, otherwise after 20 ms, which bounds how long a raised
      // abort flag goes unnoticed here. Unlike curl_multi_wait, it also sleeps when there are no
      // sockets yet, so the loop does not spin.
      curl_multi_poll(multi.get(), nullptr, 0, kAbortPollMilliseconds, nullptr);
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    long connectCode = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    long verifyResult = 0;
    curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    // Must happen before the handles are freed: the multi handle, declared later, is destroyed
    // first and should no longer hold the easy one.
    curl_multi_remove_handle(multi.get(), e);

    // An abort leaves code at CURLE_OK, so it has to be tested first or it would pass for a
    // completed transfer. Headers and body received before an abort or timeout stay in the result.
    if (aborted) {
      result.status = HttpTransferStatus::kAborted;
    } else if (code == CURLE_OK) {
      result.status = HttpTransferStatus::kCompleted;
    } else if (code == CURLE_URL_MALFORMAT) {
      result.status = HttpTransferStatus::kNotStarted;
      result.errorText = curl_easy_strerror(code);
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      result.status = HttpTransferStatus::kTimedOut;
    } else if (connectCode >= 400 && result.httpStatus == 0) {
      // A proxy that refused the tunnel: its answer is the response.
      result.status = HttpTransferStatus::kCompleted;
      // If the proxy answers CONNECT with 407, libcurl reports an error and no server status; the
      // caller sees kCompleted with 407 and error kNone.
      result.httpStatus = connectCode;
    } else {
      result.status = HttpTransferStatus::kFailed;
      result.error = Classify(code, verifyResult);
      result.errorCode = static_cast<int>(code);
      result.errorText = curl_easy_strerror(code);
      result.noConnection = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                            code == CURLE_COULDNT_RESOLVE_PROXY;
      // Adds the verifier's reason to libcurl's general text, for example ": certificate has
      // expired".
      if (code == CURLE_PEER_FAILED_VERIFICATION && verifyResult != X509_V_OK) {
        result.errorText += std::string(": ") + X509_verify_cert_error_string(verifyResult);
      }
    }
    return result;
  }
};

CurlTransport& DefaultTransport() {
  // Created on first use, with thread-safe initialization, and never deleted, so threads still
  // running at process exit do not meet a destroyed object.
  static CurlTransport* transport = new CurlTransport();
  return *transport;
}

}  // namespace

HttpTransport& GetHttpTransport() {
  // Loaded once, so the null test and the dereference see the same pointer.
  HttpTransport* replacement = g_replacement.load();
  return replacement != nullptr ? *replacement : DefaultTransport();
}

void SetHttpTransportForTesting(HttpTransport* transport) { g_replacement.store(transport); }

void SetHttpTestCaFileForTesting(const std::string& pemPath) { internal::SetCurlTestCaFile(pemPath); }

void ApplyCredentials(void* easy, bool forProxy, const HttpCredentials& credentials) {
  long mask = 0;
  if (credentials.schemes & kHttpAuthBasic) mask |= CURLAUTH_BASIC;
  if (credentials.schemes & kHttpAuthNtlm) mask |= CURLAUTH_NTLM;
  // libcurl takes an NTLM account domain as "DOMAIN\user".
  std::string user = credentials.user;
  // Domain "CORP" and user "ann" give "CORP\ann". The prefix is added whenever NTLM is among the
  // schemes, even if Basic is allowed too; with Basic alone the domain is ignored.
  if ((credentials.schemes & kHttpAuthNtlm) && !credentials.domain.empty()) user = credentials.domain + "\\" + user;
  internal::ApplyCurlCredentials(static_cast<CURL*>(easy), forProxy, mask, user, credentials.password);
}

}  // namespace platform
