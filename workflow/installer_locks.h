// InstallerLocks: the system-wide locks that keep one installer and one installation running at a time
// (workflow_lock_keys.h), and the looks at the locks of other installer technologies' workflows. A refusal is
// logged and reported through the sink with its detail; the lock objects are held here until released.
//
//   InstallerLocks locks(context, errors, WorkflowLockKeys());
//   if (!locks.acquire()) return;        // the error was reported
//   locks.release(true);                 // keeps the installation locks
//
// Thread rules: every member from any thread; one lock guards the lock objects, and nothing is reported while it
// is held. Ownership: owned by WorkflowManager; the context and the sink outlive it. The locks left held go with it.
#pragma once

#include <memory>
#include <mutex>

#include "foundation/native_lock.h"
#include "foundation/system_level_mutex.h"
#include "workflow/install_errors.h"
#include "workflow/internal/workflow_log.h"
#include "workflow/workflow_context.h"
#include "workflow/workflow_lock_keys.h"

class InstallerLocks {
 public:
  InstallerLocks(WorkflowContext& context, InstallErrorSink& errors, const WorkflowLockKeys& keys);
  InstallerLocks(const InstallerLocks&) = delete;
  InstallerLocks& operator=(const InstallerLocks&) = delete;

  // True with the bootstrapper lock (and, unless silent, the BRIX lock) held and no conflicting workflow running;
  // false after the error was reported, holding none.
  bool acquire();
  // The bootstrapper and BRIX locks, then (unless keepInstallationLocks) the two installation locks; a failed
  // release is logged. Always true.
  bool release(bool keepInstallationLocks);
  // The desktop application's installation lock; false (logged, not reported) when another installation holds it.
  bool acquireInstallationLock();

 private:
  WorkflowContext& context_;
  InstallErrorSink& errors_;
  const WorkflowLockKeys keys_;
  const workflow_internal::WorkflowLog log_;
  std::mutex lock_;  // guards the lock objects below
  std::unique_ptr<QUILUtils::SystemLevelMutex> bootstrapperLock_;
  std::unique_ptr<QUILUtils::NativeLock> brixLock_;
  std::unique_ptr<QUILUtils::NativeLock> mamInstallationLock_;  // never taken here; released with the others
  std::unique_ptr<QUILUtils::NativeLock> installationLock_;
};
