// HTMLViewProxyManager: the process-wide store of the proxy user name and password that web views answer proxy
// challenges with, and of the web views that use them. The store exists while at least one view is registered:
// the first registration creates it, removing the last view destroys it and forgets the pair.
//
// A proxy challenge of a view is answered with the stored pair once; a challenge without a stored user name, or
// the proxy asking again after the pair was given, is not answered (ui/html_view.h reports it as error type 1,
// code 407). Server challenges are not the store's business.
//
// Thread rules: main thread only (views are made, destroyed and given credentials there). Ownership: the store
// owns itself between the first registration and the last removal; it does not own the views it lists.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace QUILUtils::UIUtils {

class HTMLViewProxyManager {
 public:
  using WebViewRef = const void*;  // a view's identity; never dereferenced

  // The store, created when there is none.
  static HTMLViewProxyManager* getHTMLViewProxyManagerInstance();
  // The store when it exists, else null.
  static HTMLViewProxyManager* existingInstance();

  // Replaces the stored pair (nullopt allowed for either).
  void setProxyCrdentials(std::optional<std::string> user, std::optional<std::string> password);
  const std::optional<std::string>& getProxyUsername() const { return authProxyUserName; }
  const std::optional<std::string>& getProxyPassword() const { return authProxyPassword; }
  const std::vector<WebViewRef>& getWebViewInstances() const { return webViewInstances; }

  // Registers a view with the store (created when needed), once.
  static void addWebViewReference(WebViewRef webView);
  // Only when the store exists: removes the view; removing the last one destroys the store.
  static void removeWebViewReference(WebViewRef webView);

  HTMLViewProxyManager(const HTMLViewProxyManager&) = delete;
  HTMLViewProxyManager& operator=(const HTMLViewProxyManager&) = delete;

 private:
  HTMLViewProxyManager() = default;
  ~HTMLViewProxyManager() = default;

  std::optional<std::string> authProxyUserName;
  std::optional<std::string> authProxyPassword;
  std::vector<WebViewRef> webViewInstances;
};

}  // namespace QUILUtils::UIUtils
