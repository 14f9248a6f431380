// Test double for the process launcher: records every request and answers with the outcome the test set; it
// installs itself for its lifetime. WaitForExit answers `exitStatus`.
#pragma once

#include <utility>
#include <vector>

#include "platform/process_launcher.h"

namespace platform {

class FakeProcessLauncher : public ProcessLauncher {
 public:
  FakeProcessLauncher() {
    outcome.started = true;
    outcome.pid = 4242;
    SetProcessLauncherForTesting(this);
  }
  ~FakeProcessLauncher() override { SetProcessLauncherForTesting(nullptr); }
  FakeProcessLauncher(const FakeProcessLauncher&) = delete;
  FakeProcessLauncher& operator=(const FakeProcessLauncher&) = delete;

  LaunchOutcome Launch(const LaunchRequest& request) override {
    requests.push_back(request);
    return outcome;
  }
  bool WaitForExit(pid_t, int* status) override {
    if (status != nullptr) *status = exitStatus;
    return waitSucceeds;
  }

  std::vector<LaunchRequest> requests;
  LaunchOutcome outcome;
  int exitStatus = 0;
  bool waitSucceeds = true;
};

}  // namespace platform
