// The system proxy settings, shaped as the proxy dictionary the HTTP connector reads: string keys below, values
// as decimal text for the numbers ("1" enabled, ports) and plain text for hosts and URLs.
//
// Linux model: libproxy answers for the URL about to be requested (it reads the desktop's settings, PAC files and
// the platform's environment); its first answer becomes the HTTP or HTTPS entry for that URL's scheme. A direct
// answer gives a dictionary with nothing enabled; no dictionary at all means the settings could not be read.
//
// Thread rules: CopySystemProxyDictionary may be called from any thread. The service is replaced (tests) before
// other threads use it; the replacement is not owned.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace platform {

using ProxyDictionary = std::map<std::string, std::string>;

inline constexpr char kProxyHTTPEnable[] = "HTTPEnable";
inline constexpr char kProxyHTTPProxy[] = "HTTPProxy";
inline constexpr char kProxyHTTPPort[] = "HTTPPort";
inline constexpr char kProxyHTTPSEnable[] = "HTTPSEnable";
inline constexpr char kProxyHTTPSProxy[] = "HTTPSProxy";
inline constexpr char kProxyHTTPSPort[] = "HTTPSPort";
inline constexpr char kProxyAutoDiscoveryEnable[] = "ProxyAutoDiscoveryEnable";
inline constexpr char kProxyAutoConfigEnable[] = "ProxyAutoConfigEnable";
inline constexpr char kProxyAutoConfigURLString[] = "ProxyAutoConfigURLString";

class ProxySettingsService {
 public:
  virtual ~ProxySettingsService() = default;
  virtual std::optional<ProxyDictionary> Copy(const std::string& url) = 0;
};

std::optional<ProxyDictionary> CopySystemProxyDictionary(const std::string& url);

// Tests only: nullptr restores the libproxy service.
void SetProxySettingsServiceForTesting(ProxySettingsService* service);

// Fills a dictionary entry from a proxy URL libproxy gives ("http://host:port"); false for "direct://" and for
// kinds that cannot carry HTTP (socks). Exposed for tests.
bool AddProxyEntry(const std::string& proxyUrl, bool secure, ProxyDictionary& dictionary);

}  // namespace platform
