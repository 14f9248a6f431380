// The machine's name as people see it, and its host name.
//
// Linux model: the "pretty" host name is PRETTY_HOSTNAME of /etc/machine-info (under the system root), the way
// systemd's hostnamed keeps the name a user gave the machine; the host name comes from gethostname.
//
// Thread rules: any thread. The source is replaced (tests) before other threads use it; the replacement is not
// owned.
#pragma once

#include <string>

namespace platform {

class MachineNameSource {
 public:
  virtual ~MachineNameSource() = default;
  // The pretty name, empty when none is set.
  virtual std::string PrettyHostName() = 0;
  // The host name, empty when it cannot be read.
  virtual std::string HostName() = 0;
};

MachineNameSource& GetMachineNameSource();
// nullptr restores the Linux source.
void SetMachineNameSourceForTesting(MachineNameSource* source);

// PRETTY_HOSTNAME of machine-info text (quotes and backslash escapes undone); empty when absent.
std::string ParsePrettyHostName(const std::string& machineInfo);

}  // namespace platform
