// ProxyManager: the system proxy settings for one download URL, as an immutable snapshot that requests take once
// when they create their connection. proxyHasChanged re-reads the settings and swaps the snapshot in whole, so a
// reader holds either the old or the new dictionary, never a half-replaced one.
//
// Linux model: the settings come from platform::CopySystemProxyDictionary for the download URL. Linux gives no
// change notice; the sessions container makes a new manager at each start and resume of a download.
//
// Thread rules: any thread; the snapshot pointer is guarded by a mutex, the dictionary itself is never changed.
// Ownership: the snapshot is shared with the requests that took it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/proxy_settings.h"

class ProxyManager {
 public:
  using Dictionary = std::shared_ptr<const platform::ProxyDictionary>;

  // Reads the settings at once (obtainProxySettings).
  explicit ProxyManager(const std::string& url);

  // Takes a fresh copy of the system settings; false (and no dictionary) when they cannot be read.
  bool obtainProxySettings();
  void proxyHasChanged() { obtainProxySettings(); }

  // The current snapshot; null when the settings could not be read.
  Dictionary gProxyDict() const;
  void setGProxyDict(Dictionary dictionary);
  const std::string& url() const { return downloadUrl; }

 private:
  const std::string downloadUrl;
  mutable std::mutex mutex;
  Dictionary dictionary;
};
