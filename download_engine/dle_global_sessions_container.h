// DLEGlobalSessionsContainer: what all HTTP requests of one download share: the system proxy settings and the
// last cookie a server set.
//
// Thread rules: init, openHTTPConnection and close run on the controlling thread; the download's threads take the
// proxy manager and the cookie at any time (both guarded by a mutex; a taken manager stays valid while held).
// Ownership: the container shares the proxy manager with the requests that took it; the preferences are not
// owned.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "download_engine/dle_preference.h"
#include "download_engine/dle_records.h"
#include "download_engine/proxy_manager.h"

class DLEGlobalSessionsContainer {
 public:
  bool init(DLEPreference* preferences, ErrorStruct& error);
  // A fresh proxy snapshot and no cookie, at each start and resume of the download.
  bool openHTTPConnection();
  std::shared_ptr<ProxyManager> getProxyManager();
  bool close();

  void setCookie(const std::string& value);
  std::string getCookie();
  DLEPreference* getPreferences() const { return preferences; }

 private:
  std::string proxyUrl() const;

  std::mutex mutex;
  DLEPreference* preferences = nullptr;
  std::shared_ptr<ProxyManager> proxyManager;
  std::string cookie;
};
