// Test double for the machine name: answers what the test set, and installs itself for its lifetime.
#pragma once

#include <string>

#include "platform/machine_name.h"

namespace platform {

class FakeMachineName : public MachineNameSource {
 public:
  FakeMachineName() { SetMachineNameSourceForTesting(this); }
  ~FakeMachineName() override { SetMachineNameSourceForTesting(nullptr); }
  FakeMachineName(const FakeMachineName&) = delete;
  FakeMachineName& operator=(const FakeMachineName&) = delete;

  std::string PrettyHostName() override { return prettyName; }
  std::string HostName() override { return hostName; }

  std::string prettyName;
  std::string hostName;
};

}  // namespace platform
