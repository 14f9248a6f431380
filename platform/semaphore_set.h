// SemaphoreSet: one System V semaphore set, the kernel object behind the system-wide locks and the log files'
// locks. Keys come from ftok of a path and a project id; a set is created exclusively (the one creator writes its
// values and then makes a first, net-zero operation that others wait for), attached by key, operated on with the
// kernel's undo and no-wait flags, and removed by whoever decides so.
//
//   key_t key = platform::SemaphoreKeyForPath(keyPath, projectId);
//   platform::SemaphoreSet set = platform::SemaphoreSet::CreateExclusive(key, 2, 0600);
//   if (set.valid() && set.setValues({0, 1}) && set.markInitialised()) set.operate(1, -1, platform::kSemaphoreUndo);
//
// Linux model: semget, semctl (IPC_STAT, IPC_SET, SETALL, GETVAL, GETPID, IPC_RMID), semop and semtimedop, with
// EINTR retried inside. Who may be trusted with a set found at a key is the caller's policy.
//
// Thread rules: a value type naming a set by its kernel id; no state of its own, any thread. Ownership: the set
// belongs to the kernel and outlives the value; remove() is the caller's decision. Errors: false or -1 with errno.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Operation flags: the kernel reverses an undo change when the process ends; a no-wait operation fails with
// EAGAIN instead of blocking.
inline constexpr short kSemaphoreUndo = 0x1000;   // SEM_UNDO
inline constexpr short kSemaphoreNoWait = 04000;  // IPC_NOWAIT

// ftok of an existing path; -1 when the path is empty or cannot be stat'ed.
key_t SemaphoreKeyForPath(const std::string& path, int projectId);

// What the kernel records of a set.
struct SemaphoreSetStatus {
  uid_t creator = 0;
  uid_t owner = 0;
  mode_t mode = 0;           // permission bits
  size_t count = 0;          // semaphores in the set
  bool initialised = false;  // an operation was made on it (its creator's first one)
};

class SemaphoreSet {
 public:
  explicit SemaphoreSet(int id = -1) : id_(id) {}

  // The existing set of `key` with at least `count` semaphores; invalid with errno (ENOENT: none).
  static SemaphoreSet Find(key_t key, int count);
  // A new set of `count` semaphores with permissions `mode`; invalid with errno (EEXIST: the key has one).
  static SemaphoreSet CreateExclusive(key_t key, int count, int mode);

  int id() const { return id_; }
  bool valid() const { return id_ != -1; }

  std::optional<SemaphoreSetStatus> status() const;
  // The processes that made the last change to each semaphore (0 where none did); empty when unreadable.
  std::vector<pid_t> lastChangers() const;
  // Gives the set to `uid`/`gid` with permissions `mode`.
  bool giveTo(uid_t uid, gid_t gid, int mode) const;
  // One value per semaphore, all at once.
  bool setValues(const std::vector<unsigned short>& values) const;
  // The creator's first operation, net zero, after which status().initialised holds.
  bool markInitialised() const;
  // One operation (`change` on semaphore `index`, kSemaphoreUndo / kSemaphoreNoWait flags).
  bool operate(unsigned short index, short change, short flags) const;
  enum class Outcome { kDone, kTimedOut, kFailed };
  // The same, waiting at most `bound` for the semaphore.
  Outcome operateWithin(unsigned short index, short change, short flags, std::chrono::milliseconds bound) const;
  // The semaphore's value; -1 on failure.
  int value(int index) const;
  bool remove() const;

 private:
  int id_;
};

}  // namespace platform
