// Test double for elevation: records every helper start and every privileged run, answers the statuses the test
// set, and installs itself for its lifetime. An optional hook runs inside StartPrivilegedHelper before it answers
// (a test starts an in-process helper there, as the real start would have).
//
//   platform::FakeElevation elevation;
//   elevation.helperStatus = platform::kElevationCancelled;
//
// Thread rules: the calls from any thread while the test reads (one lock); set the answers before.
// Ownership: the test owns it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/elevation.h"

namespace platform {

class FakeElevation : public ElevationService {
 public:
  struct HelperStart {
    std::string program;
    pid_t clientPid;
  };
  struct PrivilegedRun {
    std::string program;
    std::vector<std::string> arguments;
  };

  FakeElevation() { SetElevationForTesting(this); }
  ~FakeElevation() override { SetElevationForTesting(nullptr); }
  FakeElevation(const FakeElevation&) = delete;
  FakeElevation& operator=(const FakeElevation&) = delete;

  int StartPrivilegedHelper(const std::string& helperProgram, pid_t clientPid) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      helperStarts_.push_back({helperProgram, clientPid});
    }
    if (onHelperStart) onHelperStart();
    return helperStatus;
  }
  int RunWithPrivileges(const std::string& program, const std::vector<std::string>& arguments) override {
    std::lock_guard<std::mutex> guard(lock_);
    privilegedRuns_.push_back({program, arguments});
    return runStatus;
  }

  std::vector<HelperStart> HelperStarts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return helperStarts_;
  }
  std::vector<PrivilegedRun> PrivilegedRuns() const {
    std::lock_guard<std::mutex> guard(lock_);
    return privilegedRuns_;
  }

  int helperStatus = kElevationGranted;
  int runStatus = kElevationGranted;
  std::function<void()> onHelperStart;

 private:
  mutable std::mutex lock_;
  std::vector<HelperStart> helperStarts_;
  std::vector<PrivilegedRun> privilegedRuns_;
};

}  // namespace platform
