#include "platform/internal/curl_easy_setup.h"

#include <openssl/ssl.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/internal/tls_trust_store.h"
#include "platform/local_services_tls.h"
#include "platform/url_parts.h"

namespace platform {
namespace {

std::shared_mutex g_settingsMutex;
std::string g_testCaFile;

struct SystemTrust {
  std::string caFile;
  std::string caFolder;
};

// libcurl's built-in CA file and folder, as a handle that sets neither has them.
const SystemTrust& DefaultSystemTrust() {
  static const SystemTrust trust = [] {
    SystemTrust defaults;
    CURL* fresh = curl_easy_init();
    if (fresh == nullptr) return defaults;
    const char* file = nullptr;
    const char* folder = nullptr;
    if (curl_easy_getinfo(fresh, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) defaults.caFile = file;
    if (curl_easy_getinfo(fresh, CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr) defaults.caFolder = folder;
    curl_easy_cleanup(fresh);
    return defaults;
  }();
  return trust;
}

// Called for each new TLS connection of a handle, also one a redirect made: the connection verifies with the
// process's shared store (internal/tls_trust_store.h) of the system's CA file and folder (libcurl's defaults), or
// of the test CA, joined by the loopback services' CA when the host being reached is one of the addresses that CA
// may vouch for. libcurl loads no CA of its own (its CA file and folder are unset on the handle).
CURLcode UseSharedTrustStore(CURL* easy, void* sslContext, void*) {
  internal::TrustSource source;
  {
    std::shared_lock<std::shared_mutex> lock(g_settingsMutex);
    source.caFile = g_testCaFile;
  }
  if (source.caFile.empty()) {
    const SystemTrust& system = DefaultSystemTrust();
    source.caFile = system.caFile;
    source.caFolder = system.caFolder;
  }
  const char* current = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK && current != nullptr) {
    const std::optional<UrlParts> parts = ParseUrl(current);
    if (parts && parts->scheme == "https" && IsLocalServicesTlsHost(parts->host)) {
      source.localCaPem = GetLocalServicesTls().caPem;
    }
  }
  const internal::TrustStoreRef store = internal::TrustStoreFor(source);
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store.get());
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
  // The peer is verified with a store the process shares (UseSharedTrustStore); libcurl's own loading per
  // connection, and its cache of a store per transfer pool, stay off.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, UseSharedTrustStore);
  // A resumed TLS session is not verified again. The trust of a host stays the same for the process's life, unless
  // a test changes it: from then on no session is resumed, so none made under the old trust carries a connection.
  if (TrustGeneration() != 0) curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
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
  {
    std::unique_lock<std::shared_mutex> lock(g_settingsMutex);
    g_testCaFile = pemPath;
  }
  NoteTrustChanged();
}


}  // namespace internal

}  // namespace platform
