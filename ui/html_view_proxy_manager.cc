/*
 * Keeps one heap-allocated store behind a global pointer and deletes it when no listed view
 * remains. Because a removal can delete the store, a pointer from either accessor must not be kept
 * across removeWebViewReference.
 */
#include "ui/html_view_proxy_manager.h"

#include <algorithm>

namespace QUILUtils::UIUtils {
namespace {

// Main thread only, so no lock.
HTMLViewProxyManager* g_instance = nullptr;

}  // namespace

HTMLViewProxyManager* HTMLViewProxyManager::getHTMLViewProxyManagerInstance() {
  if (g_instance == nullptr) g_instance = new HTMLViewProxyManager();
  return g_instance;
}

HTMLViewProxyManager* HTMLViewProxyManager::existingInstance() { return g_instance; }

void HTMLViewProxyManager::setProxyCrdentials(std::optional<std::string> user, std::optional<std::string> password) {
  authProxyUserName = std::move(user);
  authProxyPassword = std::move(password);
}

void HTMLViewProxyManager::addWebViewReference(WebViewRef webView) {
  HTMLViewProxyManager* store = getHTMLViewProxyManagerInstance();
  auto& views = store->webViewInstances;
  if (std::find(views.begin(), views.end(), webView) == views.end()) views.push_back(webView);
}

void HTMLViewProxyManager::removeWebViewReference(WebViewRef webView) {
  if (g_instance == nullptr) return;
  auto& views = g_instance->webViewInstances;
  // Removing an unlisted view erases nothing, but the empty test still follows, so a store that
  // holds a pair and no views is deleted too.
  views.erase(std::remove(views.begin(), views.end(), webView), views.end());
  if (views.empty()) {
    delete g_instance;
    g_instance = nullptr;
  }
}

}  // namespace QUILUtils::UIUtils
