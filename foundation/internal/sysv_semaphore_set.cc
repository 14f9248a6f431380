#include "foundation/internal/sysv_semaphore_set.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>

#include "foundation/log_route.h"
#include "platform/console_user.h"
#include "platform/descriptor_walk.h"
#include "platform/program_identity.h"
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

union SemaphoreArgument {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

enum class Initialisation { kDone, kPending, kFailed };

// errno is meaningful only for kFailed.
Initialisation InitialisationOf(int semid) {
  semid_ds info{};
  SemaphoreArgument arg{};
  arg.buf = &info;
  if (semctl(semid, 0, IPC_STAT, arg) != 0) return Initialisation::kFailed;
  return info.sem_otime != 0 ? Initialisation::kDone : Initialisation::kPending;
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
  semid_ds info{};
  SemaphoreArgument arg{};
  arg.buf = &info;
  if (semctl(semid, 0, IPC_STAT, arg) != 0) return false;
  creator = info.sem_perm.cuid;
  const uid_t owner = info.sem_perm.uid;
  const uid_t self = geteuid();
  if (mode == kRootOnlySet) {
    return creator != 0 || owner != 0 || (info.sem_perm.mode & (S_IWGRP | S_IWOTH)) != 0;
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
  semid_ds info{};
  SemaphoreArgument arg{};
  arg.buf = &info;
  if (semctl(semid, 0, IPC_STAT, arg) != 0) return false;
  for (unsigned long index = 0; index < info.sem_nsems; ++index) {
    const int pid = semctl(semid, static_cast<int>(index), GETPID);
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
  semid_ds info{};
  SemaphoreArgument arg{};
  arg.buf = &info;
  if (semctl(semid, 0, IPC_STAT, arg) != 0) return;
  info.sem_perm.uid = uid;
  info.sem_perm.gid = gid;
  info.sem_perm.mode = kOwnerOnlySet;
  semctl(semid, 0, IPC_SET, arg);
}

// The creator's half of the protocol: values, owner, then the first operation that releases the waiters.
bool Initialise(int semid, const std::vector<unsigned short>& initialValues, int mode) {
  std::vector<unsigned short> values = initialValues;
  SemaphoreArgument arg{};
  arg.array = values.data();
  if (semctl(semid, 0, SETALL, arg) != 0) return false;
  // A set every user shares stays root's when root made it: handing it over would let one user change it alone.
  if (mode == kOwnerOnlySet) HandToConsoleUser(semid);
  sembuf mark[2] = {{0, 1, 0}, {0, -1, 0}};
  while (semop(semid, mark, 2) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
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

key_t SemaphoreKeyForPath(const std::string& path, int projectId) {
  if (path.empty()) return -1;
  return ftok(path.c_str(), projectId);
}

int AttachSemaphoreSet(key_t key, int count, const SemaphoreSetTiming& timing, int mode) {
  if (key == -1) return -1;
  int semid = semget(key, count, 0);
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
    int semid = semget(key, count, IPC_CREAT | IPC_EXCL | mode);
    if (semid != -1) {
      if (timing.creatorPause.count() > 0) std::this_thread::sleep_for(timing.creatorPause);
      if (Initialise(semid, initialValues, mode)) return semid;
      RemoveSemaphoreSet(semid);
      return -1;
    }
    if (errno != EEXIST) return -1;
    semid = semget(key, count, 0);
    if (semid == -1) {
      if (errno == ENOENT) continue;
      return -1;
    }
    uid_t creator = 0;
    const Trust trust = TrustIn(semid, mode, creator);
    if (trust == Trust::kAbandoned && RemoveSemaphoreSet(semid)) continue;
    if (trust != Trust::kRelied) {
      Refuse(key, creator);
      return -1;
    }
    if (WaitUntilInitialised(semid, timing)) return semid;
    if (errno != EINVAL && errno != EIDRM) return -1;
  }
  return -1;
}

bool SemaphoreOperation(int semid, unsigned short index, short change, short flags) {
  if (semid == -1) return false;
  sembuf op{index, change, flags};
  while (semop(semid, &op, 1) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

TimedOperationResult SemaphoreOperationWithin(int semid, unsigned short index, short change, short flags,
                                              std::chrono::milliseconds bound) {
  if (semid == -1) return TimedOperationResult::kFailed;
  auto deadline = std::chrono::steady_clock::now() + bound;
  sembuf op{index, change, flags};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    if (semtimedop(semid, &op, 1, &wait) == 0) return TimedOperationResult::kDone;
    if (errno == EAGAIN) return TimedOperationResult::kTimedOut;
    if (errno != EINTR) return TimedOperationResult::kFailed;
  }
}

int SemaphoreValue(int semid, int index) {
  if (semid == -1) return -1;
  return semctl(semid, index, GETVAL);
}

bool RemoveSemaphoreSet(int semid) {
  if (semid == -1) return false;
  return semctl(semid, 0, IPC_RMID) == 0;
}

int AttachCountedSemaphoreSet(key_t key, const std::vector<unsigned short>& initialValues, unsigned short countIndex,
                              short attachFlags, const SemaphoreSetTiming& timing, int mode) {
  int semid = AttachOrCreateSemaphoreSet(key, initialValues, timing, mode);
  if (semid == -1 || !SemaphoreOperation(semid, countIndex, 1, attachFlags)) return -1;
  return semid;
}

bool DetachCountedSemaphoreSet(int semid, unsigned short countIndex, short detachFlags) {
  if (!SemaphoreOperation(semid, countIndex, -1, detachFlags)) return false;
  if (SemaphoreValue(semid, countIndex) == 0) return RemoveSemaphoreSet(semid);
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
  platform::UniqueFd file(
      openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  return file.valid();
}

}  // namespace QUILUtils::internal
