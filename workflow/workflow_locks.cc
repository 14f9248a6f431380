// The installer locks: the system-wide locks that keep one installer and one installation running at a time, and
// the tests for the workflows of other installer technologies.
#include <vector>

#include "foundation/native_lock.h"
#include "foundation/shared_constants.h"
#include "foundation/system_level_mutex.h"
#include "workflow/workflow_manager.h"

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

constexpr char kBootstrapperLockDetail[] = "BootsrapperLockAcquireFailed";
constexpr char kBrixLockDetail[] = "BRIXLockAcquireFailed";
constexpr char kDepWorkflowDetail[] = "DepWorkflow";
constexpr char kTulmDetail[] = "TULM";
constexpr char kKvDetail[] = "KV";

constexpr uint32_t kAnotherInstallerRunning = 81;
constexpr uint32_t kOtherInstancesRunning = 82;

constexpr int kSingleHolder = 1;
constexpr int kMamWorkflowCount = 255;

}  // namespace

// Takes the bootstrapper lock first, in silent runs too, then the BRIX lock, and tests the other
// installers' locks last, when its own are already held. On true the locks stay in the members
// until releaseLocks; on false the error has already gone to handleInstallError.
bool WorkflowManager::acquireLocks() {
  std::unique_lock<std::mutex> guard(locksLock_);
  bootstrapperLock_ = std::make_unique<SystemLevelMutex>(lockKeys_.bootstrapper);
  if (!bootstrapperLock_->acquireLock()) {
    bootstrapperLock_.reset();
    // Unlocked before reporting: locksLock_ is not recursive, so a releaseLocks reached from the
    // error handling would deadlock, and one on another thread would wait for as long as the
    // report takes.
    guard.unlock();
    log(quil::QUIL_LOG_ERROR, "%s", kBootstrapperLockFailed);
    setErrorDetail(kBootstrapperLockDetail);
    handleInstallError(kAnotherInstallerRunning, false);
    return false;
  }
  log(quil::QUIL_LOG_INFO, "%s", kBootstrapperLockAcquired);

  // Releases both locks taken above (each object's own release, then the object) and reports the error.
  auto giveUp = [&](const char* line, const std::string& detail, uint32_t code, bool recoverable) {
    // A silent run makes no BRIX lock here, hence the test. Release runs in the reverse of the
    // order of taking.
    if (brixLock_) brixLock_->releaseLock();
    brixLock_.reset();
    bootstrapperLock_->releaseLock();
    bootstrapperLock_.reset();
    guard.unlock();
    log(quil::QUIL_LOG_ERROR, "%s", line);
    setErrorDetail(detail);
    handleInstallError(code, recoverable);
    return false;
  };

  if (!context_.flag(WorkflowContext::Flag::kSilent)) {
    brixLock_ = std::make_unique<NativeLock>(lockKeys_.brix, kSingleHolder, LOCK_TYPE_TEMP, nullptr, false);
    if (!brixLock_->acquireLock()) {
      return giveUp(kBrixLockFailed, kBrixLockDetail, kAnotherInstallerRunning, false);
    }
    log(quil::QUIL_LOG_INFO, "%s", kBrixLockAcquired);
  }

  // All three are tested before anything is decided, so that the detail can name both TULM and KV.
  // In updater mode the && stops before the KV key is looked at.
  const bool tulmRunning = SystemLevelMutex::IsLocked(lockKeys_.tulmWorkflow);
  const bool kvRunning =
      !context_.flag(WorkflowContext::Flag::kUpdater) && SystemLevelMutex::IsLocked(lockKeys_.kvWorkflow);
  const bool mamRunning = NativeLock::IsLocked(lockKeys_.mamWorkflow, kMamWorkflowCount, LOCK_TYPE_TEMP, nullptr,
                                               false);
  if (tulmRunning || kvRunning) {
    // With both running the detail is "DepWorkflowTULMKV", with KV alone "DepWorkflowKV".
    std::string detail = kDepWorkflowDetail;
    if (tulmRunning) detail += kTulmDetail;
    if (kvRunning) detail += kKvDetail;
    return giveUp(kDepWorkflowRunning, detail, kAnotherInstallerRunning, false);
  }
  // Reached only when neither TULM nor KV runs, so those win over MAM. This failure alone is
  // recoverable, and its empty text leaves the stored detail as it was.
  if (mamRunning) return giveUp(kMamWorkflowRunning, "", kOtherInstancesRunning, true);
  return true;
}

// Empties the members it releases, so a second call finds null pointers and does nothing for them.
// A failed release is only logged: the result is true in every case.
bool WorkflowManager::releaseLocks(bool keepInstallationLocks) {
  std::vector<const char*> failures;
  {
    std::lock_guard<std::mutex> guard(locksLock_);
    auto release = [&failures](auto& lock, const char* failure) {
      // The object is dropped even when its release fails, so there is no second try. The lambda
      // is generic because the members are of different lock classes.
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
  // Logged after the block, so that locksLock_ is not held while the logger runs.
  for (const char* failure : failures) log(quil::QUIL_LOG_ERROR, "%s", failure);
  return true;
}
