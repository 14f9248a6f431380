/*
 * Wraps the System V semaphore calls around a bare set id, turning kernel results into values,
 * false or -1. A creator calls CreateExclusive, setValues and markInitialised in that order; a
 * process that found the set by key watches status() for the last step before relying on the
 * values. Nothing is cached, so each query asks the kernel again.
 */
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <ctime>

#include "platform/semaphore_set.h"

namespace platform {
namespace {

// Callers' flags go to the kernel unchanged, so the header's numbers must equal the system's.
static_assert(kSemaphoreUndo == SEM_UNDO && kSemaphoreNoWait == IPC_NOWAIT);

union SemaphoreArgument {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

bool ReadStatus(int id, semid_ds& info) {
  SemaphoreArgument arg{};
  arg.buf = &info;
  return semctl(id, 0, IPC_STAT, arg) == 0;
}

// The kernel applies all the operations or none, so an interrupted call changed nothing and can be
// repeated whole.
bool Operate(int id, sembuf* ops, size_t count) {
  while (semop(id, ops, count) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

key_t SemaphoreKeyForPath(const std::string& path, int projectId) {
  if (path.empty()) return -1;
  return ftok(path.c_str(), projectId);
}

SemaphoreSet SemaphoreSet::Find(key_t key, int count) { return SemaphoreSet(semget(key, count, 0)); }

SemaphoreSet SemaphoreSet::CreateExclusive(key_t key, int count, int mode) {
  return SemaphoreSet(semget(key, count, IPC_CREAT | IPC_EXCL | mode));
}

std::optional<SemaphoreSetStatus> SemaphoreSet::status() const {
  semid_ds info{};
  if (!ReadStatus(id_, info)) return std::nullopt;
  SemaphoreSetStatus status;
  status.creator = info.sem_perm.cuid;
  status.owner = info.sem_perm.uid;
  status.mode = info.sem_perm.mode & 0777;
  status.count = info.sem_nsems;
  // The kernel sets sem_otime on semop, not on SETALL, so a set with values but no operation yet
  // still reads as uninitialised.
  status.initialised = info.sem_otime != 0;
  return status;
}

std::vector<pid_t> SemaphoreSet::lastChangers() const {
  semid_ds info{};
  if (!ReadStatus(id_, info)) return {};
  std::vector<pid_t> pids;
  for (unsigned long index = 0; index < info.sem_nsems; ++index) {
    // One call per semaphore, so the list is no single snapshot; a failed call counts as 0.
    const int pid = semctl(id_, static_cast<int>(index), GETPID);
    pids.push_back(pid > 0 ? pid : 0);
  }
  return pids;
}

bool SemaphoreSet::giveTo(uid_t uid, gid_t gid, int mode) const {
  semid_ds info{};
  // Read first so that IPC_SET gets a filled record with just the owner, group and mode replaced.
  if (!ReadStatus(id_, info)) return false;
  info.sem_perm.uid = uid;
  info.sem_perm.gid = gid;
  info.sem_perm.mode = static_cast<unsigned short>(mode);
  SemaphoreArgument arg{};
  arg.buf = &info;
  return semctl(id_, 0, IPC_SET, arg) == 0;
}

bool SemaphoreSet::setValues(const std::vector<unsigned short>& values) const {
  std::vector<unsigned short> copy = values;
  SemaphoreArgument arg{};
  arg.array = copy.data();
  // SETALL is given no length: the kernel reads one entry per semaphore in the set, so values must
  // hold at least that many.
  return semctl(id_, 0, SETALL, arg) == 0;
}

bool SemaphoreSet::markInitialised() const {
  // Adds 1 to semaphore 0 and takes it off in one atomic call: a value of 3 ends as 3, and no
  // other process sees 4.
  sembuf mark[2] = {{0, 1, 0}, {0, -1, 0}};
  return Operate(id_, mark, 2);
}

bool SemaphoreSet::operate(unsigned short index, short change, short flags) const {
  if (id_ == -1) return false;
  sembuf op{index, change, flags};
  return Operate(id_, &op, 1);
}

SemaphoreSet::Outcome SemaphoreSet::operateWithin(unsigned short index, short change, short flags,
                                                  std::chrono::milliseconds bound) const {
  if (id_ == -1) return Outcome::kFailed;
  // Fixed once, so signals can't stretch the wait: with a bound of 500 ms and an interruption
  // after 200, the next try waits about 300.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  sembuf op{index, change, flags};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would be rejected as invalid; zero still allows one last try.
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    if (semtimedop(id_, &op, 1, &wait) == 0) return Outcome::kDone;
    // With kSemaphoreNoWait the same errno comes at once, so kTimedOut can precede the bound.
    if (errno == EAGAIN) return Outcome::kTimedOut;
    if (errno != EINTR) return Outcome::kFailed;
  }
}

int SemaphoreSet::value(int index) const {
  if (id_ == -1) return -1;
  return semctl(id_, index, GETVAL);
}

bool SemaphoreSet::remove() const {
  if (id_ == -1) return false;
  return semctl(id_, 0, IPC_RMID) == 0;
}

}  // namespace platform
