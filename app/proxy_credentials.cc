/*
 * Both functions take the same lock, so a reader never gets one write's user name with another's
 * password.
 */
#include "app/proxy_credentials.h"

ProxyCredentials ProxyCredentialsRecord::get() const {
  std::lock_guard<std::mutex> guard(lock_);
  return value_;
}

void ProxyCredentialsRecord::set(const std::string& userName, const std::string& password) {
  std::lock_guard<std::mutex> guard(lock_);
  value_.userName = userName;
  value_.password = password;
}
