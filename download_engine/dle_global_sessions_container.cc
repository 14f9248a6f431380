/*
 * Holds the proxy manager and cookie behind one mutex. init and openHTTPConnection each build a
 * new manager and swap it in, while requests that took the former one keep it alive through their
 * shared_ptr.
 */
#include "download_engine/dle_global_sessions_container.h"

namespace {

constexpr char kNullPreferences[] = "Input preference is null";

}  // namespace

// Takes no lock itself; the caller holds the mutex.
std::string DLEGlobalSessionsContainer::proxyUrl() const {
  return preferences != nullptr ? preferences->serverFullPath : std::string();
}

bool DLEGlobalSessionsContainer::init(DLEPreference* given, ErrorStruct& error) {
  if (given == nullptr) {
    error.errorType = ERROR_INVALID_CONFIGURATION;
    error.errorMessage = kNullPreferences;
    error.isResumable = true;
    return false;
  }
  // Built before the mutex is taken, so threads asking for the cookie or the manager do not wait
  // for its construction.
  auto manager = std::make_shared<ProxyManager>(given->serverFullPath);
  std::lock_guard<std::mutex> guard(mutex);
  preferences = given;
  cookie.clear();
  proxyManager = std::move(manager);
  return true;
}

bool DLEGlobalSessionsContainer::openHTTPConnection() {
  std::string url;
  {
    std::lock_guard<std::mutex> guard(mutex);
    url = proxyUrl();
  }
  auto manager = std::make_shared<ProxyManager>(url);
  std::lock_guard<std::mutex> guard(mutex);
  cookie.clear();
  proxyManager = std::move(manager);
  return true;
}

std::shared_ptr<ProxyManager> DLEGlobalSessionsContainer::getProxyManager() {
  std::lock_guard<std::mutex> guard(mutex);
  return proxyManager;
}

bool DLEGlobalSessionsContainer::close() {
  // Declared before the guard and so destroyed after it: if this is the last reference, the
  // manager is destroyed with the mutex already free.
  std::shared_ptr<ProxyManager> released;
  std::lock_guard<std::mutex> guard(mutex);
  released.swap(proxyManager);
  return true;
}

void DLEGlobalSessionsContainer::setCookie(const std::string& value) {
  std::lock_guard<std::mutex> guard(mutex);
  cookie = value;
}

std::string DLEGlobalSessionsContainer::getCookie() {
  std::lock_guard<std::mutex> guard(mutex);
  return cookie;
}
