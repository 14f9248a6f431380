// A hostile local user for tests of the elevated process: a forked child that drops to an unprivileged user id
// and works against the root side while it runs (plants links, swaps folders, makes FIFOs, squats names).
//
// The child runs `step` over and over until Stop() (or `maxSteps`); Stop() also waits until the child has made at
// least one step, so every race really overlaps. RunAsUser runs one action in such a child and waits for it.
// Tests that need this run as root; RootSkipReason tells why not when they cannot.
//
// Thread rules: one owner. The child shares no memory with the test but one step counter and stop flag.
#pragma once

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <string>

namespace testsupport {

constexpr uid_t kHostileUid = 65534;
constexpr gid_t kHostileGid = 65534;

// "" when the test may play the hostile user (it runs as root), else the reason to skip.
inline std::string RootSkipReason() {
  return geteuid() == 0 ? "" : "needs root: the test drops a child to an unprivileged user";
}

// In a forked child: becomes kHostileUid with no supplementary groups; exits the child when that fails.
inline void BecomeHostileUser() {
  if (setgroups(0, nullptr) != 0 || setresgid(kHostileGid, kHostileGid, kHostileGid) != 0 ||
      setresuid(kHostileUid, kHostileUid, kHostileUid) != 0) {
    _exit(99);
  }
}

// Runs `action` as the hostile user in a child and answers its result (99 when the switch failed, 98 when the
// child died).
inline int RunAsUser(const std::function<int()>& action) {
  pid_t pid = fork();
  if (pid == 0) {
    BecomeHostileUser();
    _exit(action());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 98;
  return WEXITSTATUS(status);
}

class HostileUser {
 public:
  explicit HostileUser(std::function<void()> step, uint64_t maxSteps = 50'000'000) {
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    shared_ = new (memory) Shared();
    pid_ = fork();
    if (pid_ == 0) {
      BecomeHostileUser();
      while (!shared_->stop.load() && shared_->steps.load() < maxSteps) {
        step();
        shared_->steps.fetch_add(1);
      }
      _exit(0);
    }
  }
  ~HostileUser() {
    Stop();
    if (shared_) munmap(shared_, sizeof(Shared));
  }
  HostileUser(const HostileUser&) = delete;
  HostileUser& operator=(const HostileUser&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits (bounded) until the child made its first step.
  void AwaitFirstStep() {
    for (int i = 0; pid_ > 0 && shared_->steps.load() == 0 && i < 10'000'000; ++i) sched_yield();
  }

  // Stops the child after its current step; the number of steps it made.
  uint64_t Stop() {
    if (pid_ <= 0) return shared_ ? shared_->steps.load() : 0;
    AwaitFirstStep();
    shared_->stop.store(true);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return shared_->steps.load();
  }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> steps{0};
  };
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace testsupport
