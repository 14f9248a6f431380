// System V semaphore sets shared by the system-wide locks and the log-file locks: which set at a key is relied on,
// and the protocol that creates one. The set itself, its keys and its operations are platform/semaphore_set.h.
//
// Every set is created with the exclusive-creation protocol: the one process whose semget succeeds with
// IPC_CREAT|IPC_EXCL writes the initial values and then performs a first (net-zero) operation; every other process
// attaches and waits, with a bound, until that first operation shows in sem_otime. So two processes starting
// together can never both initialise, and never reset a lock that one of them already holds.
//
// Three kinds of set, by mode. Owner-only sets (0600) that root creates are handed to the console user, whose
// processes share them. Sets every user's processes share (0666) stay with their creator. Root-only sets (0644)
// are root's own: only root changes them. A set is relied on only when it was made by someone the kind trusts: an
// elevated process trusts root and the console user (root alone for a root-only set); any other process trusts
// root and itself for owner-only and root-only sets, and anyone for shared sets. Anyone else's set at the key is
// squatted. Root removes it and makes its own only when no running process changed it last, so nobody can hold
// it; one that a running process uses may be another user's lock, held, and is never removed: root shares it when
// it is of the shared kind (its holder then refuses root, one installer at a time) and refuses it otherwise. Any
// other process refuses a squatted set. A refusal writes a log line.
//
// Thread rules: stateless free functions, callable from any thread. The sets belong to the kernel; removing one is
// the caller's decision.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace QUILUtils::internal {

// Waits of the protocol.
struct SemaphoreSetTiming {
  std::chrono::milliseconds initialisationWait{2000};  // how long an attacher waits for the creator's values
  std::chrono::milliseconds initialisationPoll{1};
  int creationRounds = 3;  // a set removed between our attempts sends us round again
  std::chrono::milliseconds creatorPause{0};  // tests: widens the gap between creating a set and initialising it
};

// The process-wide timing used where none is given; tests replace it (in the process that uses the locks).
SemaphoreSetTiming DefaultSemaphoreSetTiming();
void SetSemaphoreSetTimingForTesting(const SemaphoreSetTiming& timing);

// The folder whose identity keys the single-holder locks, which every user's installers share: the temporary
// folder (<root>/tmp).
std::string KeyFolder();

constexpr int kOwnerOnlySet = 0600;
constexpr int kSharedSet = 0666;
constexpr int kRootOnlySet = 0644;

// Attaches to an existing, initialised set of at least `count` semaphores of the kind `mode`; -1 when there is
// none (errno ENOENT), it is squatted (EPERM) or it cannot be reached.
int AttachSemaphoreSet(key_t key, int count, const SemaphoreSetTiming& timing = DefaultSemaphoreSetTiming(),
                       int mode = kSharedSet);

// Attaches to the set of `key`, or creates it with `initialValues` (one per semaphore) when it does not exist.
// -1 on failure (errno EPERM for a squatted set this process may not remove).
int AttachOrCreateSemaphoreSet(key_t key, const std::vector<unsigned short>& initialValues,
                               const SemaphoreSetTiming& timing = DefaultSemaphoreSetTiming(),
                               int mode = kOwnerOnlySet);

// Sets in which semaphore `countIndex` counts the attached users: attach (or create) and register one user with
// `attachFlags`; -1 on failure.
int AttachCountedSemaphoreSet(key_t key, const std::vector<unsigned short>& initialValues, unsigned short countIndex,
                              short attachFlags, const SemaphoreSetTiming& timing = DefaultSemaphoreSetTiming(),
                              int mode = kOwnerOnlySet);
// Unregisters one user with `detachFlags` and removes the set when none is left. False when either step failed.
bool DetachCountedSemaphoreSet(int semid, unsigned short countIndex, short detachFlags);

// The user that what an elevated process creates for the console user is given to: true (with its ids) when this
// process runs as root and the console user is another user.
bool ConsoleUserToHandTo(uid_t& uid, gid_t& gid);

// Creates an empty key file for ftok without following a link and without touching an existing entry
// (O_CREAT|O_EXCL|O_NOFOLLOW below a descriptor of its folder, 0600), with the rights of the user who can change
// that folder (the console user in the user's home), so the file is that user's from the start. True only when
// this call created it.
bool CreateKeyFile(const std::string& path);

}  // namespace QUILUtils::internal
