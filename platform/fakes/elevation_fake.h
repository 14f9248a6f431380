// Test double for elevation: records every helper start and every privileged run, answers the statuses (and causes)
// the test set, and installs itself for its lifetime. A privileged run it answers has no process to watch: its
// answer shows only in what the started program would do. An optional hook runs inside StartPrivilegedHelper before
// it answers (a test starts an in-process helper there, as the real start would have).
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
  struct RecordedRun {
    std::string program;
    std::vector<std::string> arguments;
  };

  FakeElevation() { SetElevationForTesting(this); }
  ~FakeElevation() override { SetElevationForTesting(nullptr); }
  FakeElevation(const FakeElevation&) = delete;
  FakeElevation& operator=(const FakeElevation&) = delete;

  ElevationOutcome StartPrivilegedHelper(const std::string& helperProgram, pid_t clientPid) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      helperStarts_.push_back({helperProgram, clientPid});
    }
    if (onHelperStart) onHelperStart();
    return {helperStatus, helperStatus == kElevationGranted ? "" : helperCause};
  }
  platform::PrivilegedRun RunWithPrivileges(const std::string& program,
                                            const std::vector<std::string>& arguments) override {
    std::lock_guard<std::mutex> guard(lock_);
    privilegedRuns_.push_back({program, arguments});
    platform::PrivilegedRun run;
    run.status = runStatus;
    const ElevationOutcome ended{runStatus, runStatus == kElevationGranted ? "" : helperCause};
    run.ended = [ended] { return ended; };
    return run;
  }

  std::vector<HelperStart> HelperStarts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return helperStarts_;
  }
  std::vector<RecordedRun> PrivilegedRuns() const {
    std::lock_guard<std::mutex> guard(lock_);
    return privilegedRuns_;
  }

  int helperStatus = kElevationGranted;
  int runStatus = kElevationGranted;
  std::string helperCause = "the fake's answer";
  std::function<void()> onHelperStart;

 private:
  mutable std::mutex lock_;
  std::vector<HelperStart> helperStarts_;
  std::vector<RecordedRun> privilegedRuns_;
};

}  // namespace platform
