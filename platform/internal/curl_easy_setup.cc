#include "platform/internal/curl_easy_setup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/local_services_tls.h"
#include "platform/url_parts.h"

namespace platform {
namespace {

std::shared_mutex g_settingsMutex;
std::string g_testCaFile;

// Called for each new TLS connection of a handle, also one a redirect made: the loopback services' CA joins the
// connection's trust store (which already holds the system's, or the test CA) when the host being reached is one
// of the addresses the CA may vouch for.
CURLcode AddLocalServicesCa(CURL* easy, void* sslContext, void*) {
  const char* current = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) return CURLE_OK;
  const std::optional<UrlParts> parts = ParseUrl(current);
  if (!parts || parts->scheme != "https" || !IsLocalServicesTlsHost(parts->host)) return CURLE_OK;
  const std::string pem = GetLocalServicesTls().caPem;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr || store == nullptr) {
    BIO_free(bio);
    return CURLE_OK;
  }
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  ERR_clear_error();
  BIO_free(bio);
  return CURLE_OK;
}

}  // namespace

namespace internal {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ApplyCommonCurlOptions(CURL* e, const std::string& proxyHost, int proxyPort) {
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 keeps header names as the server spells them, which callers look up.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  {
    std::shared_lock<std::shared_mutex> lock(g_settingsMutex);
    if (!g_testCaFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, g_testCaFile.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
  }
  if (!GetLocalServicesTls().caPem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, AddLocalServicesCa);
  }
  // An empty proxy string also keeps libcurl from taking one out of the environment.
  std::string proxyUrl;
  if (!proxyHost.empty()) {
    proxyUrl = "http://" + proxyHost + (proxyPort > 0 ? ":" + std::to_string(proxyPort) : "");
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl.c_str());
}

void ApplyCurlCredentials(CURL* e, bool forProxy, long schemeMask, const std::string& user,
                          const std::string& password) {
  if (schemeMask == 0) return;
  curl_easy_setopt(e, forProxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH, schemeMask);
  curl_easy_setopt(e, forProxy ? CURLOPT_PROXYUSERNAME : CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(e, forProxy ? CURLOPT_PROXYPASSWORD : CURLOPT_PASSWORD, password.c_str());
}

void SetCurlTestCaFile(const std::string& pemPath) {
  std::unique_lock<std::shared_mutex> lock(g_settingsMutex);
  g_testCaFile = pemPath;
}

}  // namespace internal

}  // namespace platform
