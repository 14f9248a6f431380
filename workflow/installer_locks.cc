// The installer locks: the system-wide locks that keep one installer and one installation running at a time, and
// the tests for the workflows of other installer technologies.
#include "workflow/installer_locks.h"

#include <vector>

#include "foundation/native_lock.h"
#include "foundation/shared_constants.h"
#include "foundation/system_level_mutex.h"

namespace {

using QUILUtils::LOCK_TYPE_TEMP;
using QUILUtils::NativeLock;
using QUILUtils::SystemLevelMutex;

constexpr char kBootstrapperLockFailed[] = "Failed to acquire Bootstrapper Lock";
constexpr char kBootstrapperLockAcquired[] = "Bootstrapper Lock acquired";
constexpr char kBrixLockFailed[] = "Failed to acquire BRIX Lock";
constexpr char kBrixLockAcquired[] = "BRIX Lock acquired";
constexpr char kDepWorkflowRunning[] = "Dep workflow is going on";
constexpr char kMamWorkflowRunning[] = "MAM workflow is going on";
constexpr char kBootstrapperReleaseFailed[] = "Failed to release bootstrapper lock";
constexpr char kBrixReleaseFailed[] = "Failed to release brix lock";
constexpr char kMamInstallationReleaseFailed[] = "Failed to release mamInstallation lock";
constexpr char kMlmInstallationReleaseFailed[] = "Failed to release mlmInstallation lock";
constexpr char kInstallationLockFailed[] = "Failed to Acquire mlm installation lock.";

constexpr char kBootstrapperLockDetail[] = "BootsrapperLockAcquireFailed";
constexpr char kBrixLockDetail[] = "BRIXLockAcquireFailed";
constexpr char kDepWorkflowDetail[] = "DepWorkflow";
constexpr char kTulmDetail[] = "TULM";
constexpr char kKvDetail[] = "KV";

using install_errors::kAnotherInstallerRunning;
using install_errors::kOtherInstancesRunning;

constexpr int kSingleHolder = 1;
constexpr int kMamWorkflowCount = 255;

}  // namespace

InstallerLocks::InstallerLocks(WorkflowContext& context, InstallErrorSink& errors, const WorkflowLockKeys& keys)
    : context_(context), errors_(errors), keys_(keys), log_(context) {}

// Takes the bootstrapper lock, then the BRIX lock, and only then looks for foreign workflows. On
// true the locks stay held in the members until release; on false both members are empty again, so
// a later call starts from the beginning.
bool InstallerLocks::acquire() {
  std::unique_lock<std::mutex> guard(lock_);
  bootstrapperLock_ = std::make_unique<SystemLevelMutex>(keys_.bootstrapper);
  if (!bootstrapperLock_->acquireLock()) {
    bootstrapperLock_.reset();
    // The mutex is let go before the sink is called, here and in giveUp. A sink that called
    // release() on this thread would otherwise block on lock_, which is not recursive. This is why
    // the guard is a unique_lock.
    guard.unlock();
    log_(quil::QUIL_LOG_ERROR, "%s", kBootstrapperLockFailed);
    errors_.setErrorDetail(kBootstrapperLockDetail);
    errors_.handleInstallError(kAnotherInstallerRunning, false);
    return false;
  }
  log_(quil::QUIL_LOG_INFO, "%s", kBootstrapperLockAcquired);

  // Releases both locks taken above (each object's own release, then the object) and reports the error.
  auto giveUp = [&](const char* line, const std::string& detail, uint32_t code, bool recoverable) {
    // A silent run has no BRIX lock, so the pointer may be null here. The bootstrapper lock is
    // always held when giveUp is called.
    if (brixLock_) brixLock_->releaseLock();
    brixLock_.reset();
    bootstrapperLock_->releaseLock();
    bootstrapperLock_.reset();
    guard.unlock();
    log_(quil::QUIL_LOG_ERROR, "%s", line);
    errors_.setErrorDetail(detail);
    errors_.handleInstallError(code, recoverable);
    return false;
  };

  if (!context_.flag(WorkflowContext::Flag::kSilent)) {
    brixLock_ = std::make_unique<NativeLock>(keys_.brix, kSingleHolder, LOCK_TYPE_TEMP, nullptr, false);
    if (!brixLock_->acquireLock()) {
      return giveUp(kBrixLockFailed, kBrixLockDetail, kAnotherInstallerRunning, false);
    }
    log_(quil::QUIL_LOG_INFO, "%s", kBrixLockAcquired);
  }

  // These three are only tested, not taken. They are all read before any decision, so that the
  // error detail can name both dependent workflows at once.
  const bool tulmRunning = SystemLevelMutex::IsLocked(keys_.tulmWorkflow);
  const bool kvRunning =
      !context_.flag(WorkflowContext::Flag::kUpdater) && SystemLevelMutex::IsLocked(keys_.kvWorkflow);
  const bool mamRunning = NativeLock::IsLocked(keys_.mamWorkflow, kMamWorkflowCount, LOCK_TYPE_TEMP, nullptr,
                                               false);
  // The detail is put together from what was found: both running gives "DepWorkflowTULMKV", the
  // second alone "DepWorkflowKV". This case is tested before the MAM one and wins when both apply.
  if (tulmRunning || kvRunning) {
    std::string detail = kDepWorkflowDetail;
    if (tulmRunning) detail += kTulmDetail;
    if (kvRunning) detail += kKvDetail;
    return giveUp(kDepWorkflowRunning, detail, kAnotherInstallerRunning, false);
  }
  // The one recoverable refusal in this method. The empty detail leaves the sink's detail as it
  // is.
  if (mamRunning) return giveUp(kMamWorkflowRunning, "", kOtherInstancesRunning, true);
  return true;
}

// The result is always true; a lock that fails to release is only logged. With
// keepInstallationLocks the two installation locks stay held while the other two go.
bool InstallerLocks::release(bool keepInstallationLocks) {
  std::vector<const char*> failures;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Generic because the locks have different types. A null lock is skipped, so a second call
    // does no harm, and the object is deleted even when its release failed. Failures are collected
    // here and logged once the mutex is free.
    auto release = [&failures](auto& lock, const char* failure) {
      if (lock && !lock->releaseLock()) failures.push_back(failure);
      lock.reset();
    };
    release(bootstrapperLock_, kBootstrapperReleaseFailed);
    release(brixLock_, kBrixReleaseFailed);
    if (!keepInstallationLocks) {
      release(mamInstallationLock_, kMamInstallationReleaseFailed);
      release(installationLock_, kMlmInstallationReleaseFailed);
    }
  }
  for (const char* failure : failures) log_(quil::QUIL_LOG_ERROR, "%s", failure);
  return true;
}

// Separate from acquire, and a failure is not passed to the error sink: it is logged and returned,
// so the caller has to report it. A second call replaces the lock object held so far.
bool InstallerLocks::acquireInstallationLock() {
  bool locked = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    installationLock_ =
        std::make_unique<NativeLock>(keys_.mlmInstallation, kSingleHolder, LOCK_TYPE_TEMP, nullptr, false);
    locked = installationLock_->acquireLock();
  }
  if (!locked) log_(quil::QUIL_LOG_ERROR, "%s", kInstallationLockFailed);
  return locked;
}
