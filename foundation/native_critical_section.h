// In-process locks.
//
// NativeCriticalSection: a named one is recursive (the holding thread may enter again) and carries its name; an
// unnamed one is a plain, non-recursive mutex. Neither is visible to other processes. AutoAcquireCriticalSection
// holds one for a scope.
//
// Thread rules: enter/leave may be called from any thread; the objects themselves are created and destroyed by one
// owner while nobody holds them. (The plain process-local QUIL_NativeLock::NativeLock is in quil_native_lock.h.)
#pragma once

#include <mutex>
#include <string>

namespace QUILUtils {

class NativeCriticalSection {
 public:
  explicit NativeCriticalSection(const std::string& name = std::string());
  ~NativeCriticalSection();
  NativeCriticalSection(const NativeCriticalSection&) = delete;
  NativeCriticalSection& operator=(const NativeCriticalSection&) = delete;

  void enter();
  void leave();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool unnamed_;
  std::recursive_mutex namedLock_;
  std::mutex mutex_;
};

class AutoAcquireCriticalSection {
 public:
  explicit AutoAcquireCriticalSection(NativeCriticalSection& section) : section_(section) { section_.enter(); }
  ~AutoAcquireCriticalSection() noexcept { section_.leave(); }
  AutoAcquireCriticalSection(const AutoAcquireCriticalSection&) = delete;
  AutoAcquireCriticalSection& operator=(const AutoAcquireCriticalSection&) = delete;

 private:
  NativeCriticalSection& section_;
};

}  // namespace QUILUtils
