/*
 * Finds the proxy for one URL and returns it as a dictionary. CopySystemProxyDictionary asks the
 * replacement service if one is set, otherwise a LibproxySettings, which passes libproxy's answers
 * to AddProxyEntry in order. The replacement pointer is the only state that changes between calls,
 * and it is atomic.
 */
#include <proxy.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "platform/proxy_settings.h"

namespace platform {
namespace {

std::atomic<ProxySettingsService*> g_replacement{nullptr};

struct FactoryDeleter {
  void operator()(pxProxyFactory* factory) const { px_proxy_factory_free(factory); }
};

class LibproxySettings : public ProxySettingsService {
 public:
  std::optional<ProxyDictionary> Copy(const std::string& url) override {
    // A factory for each call means that concurrent callers share no libproxy object.
    std::unique_ptr<pxProxyFactory, FactoryDeleter> factory(px_proxy_factory_new());
    if (!factory) return std::nullopt;
    char** proxies = px_proxy_factory_get_proxies(factory.get(), url.c_str());
    if (proxies == nullptr) return std::nullopt;
    ProxyDictionary dictionary;
    bool secure = url.size() >= 6 && (url.compare(0, 6, "https:") == 0 || url.compare(0, 6, "HTTPS:") == 0);
    for (char** p = proxies; *p != nullptr; ++p) {
      if (AddProxyEntry(*p, secure, dictionary)) break;
      if (std::string(*p) == "direct://") break;
    }
    px_proxy_factory_free_proxies(proxies);
    return dictionary;
  }
};

}  // namespace

bool AddProxyEntry(const std::string& proxyUrl, bool secure, ProxyDictionary& dictionary) {
  std::string_view url(proxyUrl);
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || url.substr(0, schemeEnd) != "http") return false;
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find('/'));
  size_t at = authority.rfind('@');
  // Drops any user information, so credentials never reach the dictionary.
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port = "80";
  size_t colon = authority.rfind(':');
  // A colon with a bracket after it belongs to an IPv6 address: "[::1]" keeps port 80, while
  // "[::1]:8080" splits into "[::1]" and "8080".
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  dictionary.insert_or_assign(secure ? kProxyHTTPSEnable : kProxyHTTPEnable, std::string(1, '1'));
  dictionary.insert_or_assign(secure ? kProxyHTTPSProxy : kProxyHTTPProxy, std::string(host));
  dictionary.insert_or_assign(secure ? kProxyHTTPSPort : kProxyHTTPPort, std::string(port));
  return true;
}

std::optional<ProxyDictionary> CopySystemProxyDictionary(const std::string& url) {
  ProxySettingsService* replacement = g_replacement.load();
  if (replacement != nullptr) return replacement->Copy(url);
  // Initialised once even with concurrent first calls, and never deleted, so it stays usable
  // during process exit.
  static LibproxySettings* service = new LibproxySettings();
  return service->Copy(url);
}

void SetProxySettingsServiceForTesting(ProxySettingsService* service) { g_replacement.store(service); }

}  // namespace platform
