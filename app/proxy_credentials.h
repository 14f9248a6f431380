// The run's proxy credentials: what the user entered in the proxy dialog or the other process sent, and whether
// the user asked to remember them. One record in the application context that every thread goes through: a write
// replaces the user name and the password together, a read copies them out.
//
// Thread rules: any thread; one lock, held only while copying. Ownership: the application context holds it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

struct ProxyCredentials {
  std::string userName;
  std::string password;
};

class ProxyCredentialsRecord {
 public:
  ProxyCredentials get() const;
  std::string userName() const { return get().userName; }
  std::string password() const { return get().password; }
  void set(const std::string& userName, const std::string& password);

  bool remember() const { return remember_.load(); }
  void setRemember(bool remember) { remember_ = remember; }

 private:
  mutable std::mutex lock_;
  ProxyCredentials value_;  // guarded by lock_
  std::atomic<bool> remember_{false};
};
