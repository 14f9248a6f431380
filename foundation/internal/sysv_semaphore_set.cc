#include "foundation/internal/sysv_semaphore_set.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "foundation/log_route.h"
#include "platform/console_user.h"
#include "platform/descriptor_walk.h"
#include "platform/own_process.h"
#include "platform/program_identity.h"
#include "platform/safe_open.h"
#include "platform/semaphore_set.h"
#include "platform/user_identity.h"
#include "platform/unique_fd.h"
#include "platform/well_known_folders.h"

namespace QUILUtils::internal {
namespace {

constexpr char kTag[] = "SemaphoreSet";

std::mutex& TimingMutex() {
  static std::mutex mutex;
  return mutex;
}

SemaphoreSetTiming& TimingValue() {
  static SemaphoreSetTiming timing;
  return timing;
}

enum class Initialisation { kDone, kPending, kFailed };

// errno is meaningful only for kFailed.
Initialisation InitialisationOf(int semid) {
  const std::optional<platform::SemaphoreSetStatus> status = platform::SemaphoreSet(semid).status();
  if (!status) return Initialisation::kFailed;
  return status->initialised ? Initialisation::kDone : Initialisation::kPending;
}

// Waits until the creator has performed its first operation; false (errno ETIMEDOUT) after the bound.
bool WaitUntilInitialised(int semid, const SemaphoreSetTiming& timing) {
  auto deadline = std::chrono::steady_clock::now() + timing.initialisationWait;
  for (;;) {
    const Initialisation state = InitialisationOf(semid);
    if (state == Initialisation::kDone) return true;
    // Gone, or not ours to read: waiting cannot change that. errno is read only after the call failed.
    if (state == Initialisation::kFailed &&
        (errno == EINVAL || errno == EIDRM || errno == EACCES || errno == EPERM)) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(timing.initialisationPoll);
  }
}

// Made or owned by someone whom the kind of set does not trust (see the header), so that user could change its
// values at will. False also when the set cannot be read (the caller's wait reports that).
bool MadeByAnUntrustedUser(int semid, int mode, uid_t& creator) {
  const std::optional<platform::SemaphoreSetStatus> status = platform::SemaphoreSet(semid).status();
  if (!status) return false;
  creator = status->creator;
  const uid_t owner = status->owner;
  const uid_t self = platform::EffectiveUserId();
  if (mode == kRootOnlySet) {
    return creator != 0 || owner != 0 || (status->mode & (S_IWGRP | S_IWOTH)) != 0;
  }
  if (!platform::IsElevated()) {
    // Sets every user shares may be anyone's; an owner-only set must be this user's or root's hand-over.
    if (mode == kSharedSet) return false;
    return (creator != 0 && creator != self) || (owner != 0 && owner != self);
  }
  if (creator == 0 || creator == self) return false;
  std::optional<platform::ConsoleUser> user = platform::GetConsoleUser();
  return !user || user->uid != creator;
}

// True when a process that still runs made the last change to one of the set's semaphores. A holder's take stays
// the last change of its semaphore while it holds it (no other take succeeds meanwhile), and a process that ends
// gives its units back with the kernel naming it as the last to change them: a set that only ended processes
// changed last is held by nobody and used by no one.
bool LastChangedByARunningProcess(int semid) {
  for (const pid_t pid : platform::SemaphoreSet(semid).lastChangers()) {
    if (pid > 0 && platform::OpenProcessHandle(pid).valid()) return true;
  }
  return false;
}

enum class Trust {
  kRelied,     // used as it is
  kAbandoned,  // an untrusted user's set that nobody uses: root may replace it
  kRefused,    // not used, and left as it is
};

// How this process treats the set at a key. A set of an untrusted user that a running process uses may be that
// user's lock, held: it is never removed. One of the kind every user's installers share is shared, as any
// process shares it (its holder's lock then refuses this process, as one installer at a time asks); any other is
// refused.
Trust TrustIn(int semid, int mode, uid_t& creator) {
  if (!MadeByAnUntrustedUser(semid, mode, creator)) return Trust::kRelied;
  if (!platform::IsElevated()) return Trust::kRefused;
  if (LastChangedByARunningProcess(semid)) return mode == kSharedSet ? Trust::kRelied : Trust::kRefused;
  return Trust::kAbandoned;
}

// A set this process does not use: a log line, and EPERM for the caller.
void Refuse(key_t key, uid_t creator) {
  LogMessage(nullptr, quil::QUIL_LOG_ERROR, kTag,
             "The lock set with key 0x%x was made by another user (uid %u) and is not used.",
             static_cast<unsigned>(key), static_cast<unsigned>(creator));
  errno = EPERM;
}

// The console user's processes share the owner-only sets that an elevated process creates.
void HandToConsoleUser(int semid) {
  uid_t uid;
  gid_t gid;
  if (!ConsoleUserToHandTo(uid, gid)) return;
  platform::SemaphoreSet(semid).giveTo(uid, gid, kOwnerOnlySet);
}

// The creator's half of the protocol: values, owner, then the first operation that releases the waiters.
bool Initialise(int semid, const std::vector<unsigned short>& initialValues, int mode) {
  const platform::SemaphoreSet set(semid);
  if (!set.setValues(initialValues)) return false;
  // A set every user shares stays root's when root made it: handing it over would let one user change it alone.
  if (mode == kOwnerOnlySet) HandToConsoleUser(semid);
  return set.markInitialised();
}

}  // namespace

bool ConsoleUserToHandTo(uid_t& uid, gid_t& gid) {
  if (!platform::IsElevated()) return false;
  auto user = platform::GetConsoleUser();
  if (!user || user->uid == 0) return false;
  uid = user->uid;
  gid = user->gid;
  return true;
}

SemaphoreSetTiming DefaultSemaphoreSetTiming() {
  std::lock_guard<std::mutex> guard(TimingMutex());
  return TimingValue();
}

void SetSemaphoreSetTimingForTesting(const SemaphoreSetTiming& timing) {
  std::lock_guard<std::mutex> guard(TimingMutex());
  TimingValue() = timing;
}

std::string KeyFolder() {
  std::string folder;
  platform::GetFolder(platform::Folder::kTemp, folder);
  return folder;
}

int AttachSemaphoreSet(key_t key, int count, const SemaphoreSetTiming& timing, int mode) {
  if (key == -1) return -1;
  const int semid = platform::SemaphoreSet::Find(key, count).id();
  if (semid == -1) return -1;
  uid_t creator = 0;
  switch (TrustIn(semid, mode, creator)) {
    case Trust::kRelied:
      break;
    case Trust::kAbandoned:
      // Removing it here would make a lock that is merely looked at appear free: only a creator replaces it.
      errno = EPERM;
      return -1;
    case Trust::kRefused:
      Refuse(key, creator);
      return -1;
  }
  if (!WaitUntilInitialised(semid, timing)) return -1;
  return semid;
}

int AttachOrCreateSemaphoreSet(key_t key, const std::vector<unsigned short>& initialValues,
                               const SemaphoreSetTiming& timing, int mode) {
  if (key == -1 || initialValues.empty()) return -1;
  const int count = static_cast<int>(initialValues.size());
  for (int round = 0; round < timing.creationRounds; ++round) {
    int semid = platform::SemaphoreSet::CreateExclusive(key, count, mode).id();
    if (semid != -1) {
      if (timing.creatorPause.count() > 0) std::this_thread::sleep_for(timing.creatorPause);
      if (Initialise(semid, initialValues, mode)) return semid;
      platform::SemaphoreSet(semid).remove();
      return -1;
    }
    if (errno != EEXIST) return -1;
    semid = platform::SemaphoreSet::Find(key, count).id();
    if (semid == -1) {
      if (errno == ENOENT) continue;
      return -1;
    }
    uid_t creator = 0;
    const Trust trust = TrustIn(semid, mode, creator);
    if (trust == Trust::kAbandoned && platform::SemaphoreSet(semid).remove()) continue;
    if (trust != Trust::kRelied) {
      Refuse(key, creator);
      return -1;
    }
    if (WaitUntilInitialised(semid, timing)) return semid;
    if (errno != EINVAL && errno != EIDRM) return -1;
  }
  return -1;
}

int AttachCountedSemaphoreSet(key_t key, const std::vector<unsigned short>& initialValues, unsigned short countIndex,
                              short attachFlags, const SemaphoreSetTiming& timing, int mode) {
  int semid = AttachOrCreateSemaphoreSet(key, initialValues, timing, mode);
  if (semid == -1 || !platform::SemaphoreSet(semid).operate(countIndex, 1, attachFlags)) return -1;
  return semid;
}

bool DetachCountedSemaphoreSet(int semid, unsigned short countIndex, short detachFlags) {
  const platform::SemaphoreSet set(semid);
  if (!set.operate(countIndex, -1, detachFlags)) return false;
  if (set.value(countIndex) == 0) return set.remove();
  return true;
}

bool CreateKeyFile(const std::string& path) {
  if (path.empty()) return false;
  std::string folder = path;
  const size_t slash = folder.find_last_of('/');
  folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
  // In the user's home the file is made as the user: a planted link or a swapped folder reaches nothing of root's.
  platform::UserIdentityGuard guard(platform::ActingUserForPath(folder));
  if (!guard.ok()) return false;
  std::string name;
  platform::UniqueFd parent = platform::OpenParentFolder(path, name);
  if (!parent.valid()) return false;
  platform::SafeOpenOptions options;
  options.flags = O_WRONLY | O_CREAT | O_EXCL;
  options.createMode = 0600;
  return platform::OpenRegularFileAt(parent.get(), name, options).valid();
}

}  // namespace QUILUtils::internal
