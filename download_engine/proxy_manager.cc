/*
 * Builds a new proxy snapshot before the mutex is taken, so readers wait only for a pointer swap.
 * A null snapshot stands for settings that could not be read.
 */
#include "download_engine/proxy_manager.h"

#include <optional>

ProxyManager::ProxyManager(const std::string& url) : downloadUrl(url) { obtainProxySettings(); }

bool ProxyManager::obtainProxySettings() {
  std::optional<platform::ProxyDictionary> copied = platform::CopySystemProxyDictionary(downloadUrl);
  Dictionary fresh;
  if (copied) fresh = std::make_shared<const platform::ProxyDictionary>(std::move(*copied));
  // A failed read is stored as null too, replacing settings read earlier.
  setGProxyDict(fresh);
  return fresh != nullptr;
}

ProxyManager::Dictionary ProxyManager::gProxyDict() const {
  std::lock_guard<std::mutex> guard(mutex);
  return dictionary;
}

void ProxyManager::setGProxyDict(Dictionary replacement) {
  Dictionary old;
  {
    std::lock_guard<std::mutex> guard(mutex);
    old = std::move(dictionary);
    dictionary = std::move(replacement);
  }
  // The old snapshot goes when its last reader lets it go, outside the lock.
}
