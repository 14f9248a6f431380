// What the operating system says about itself: /etc/os-release (under the system root), the kernel's uname
// answer and the machine id.
//
// Thread rules: any thread. The uname source is replaced (tests) before other threads use it; the replacement is
// not owned.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct OsRelease {
  std::string name;        // NAME, "Linux" when absent
  std::string versionId;   // VERSION_ID, may be empty (rolling releases)
  std::string prettyName;  // PRETTY_NAME
};

// /etc/os-release, else /usr/lib/os-release; false when neither can be read.
bool ReadOsRelease(OsRelease& release);
// Parses os-release text (KEY=value lines, values optionally quoted).
OsRelease ParseOsRelease(const std::string& text);

struct UnameInfo {
  std::string machine;  // "x86_64", "aarch64", "i686", ...
  std::string release;  // kernel release
};

class UnameSource {
 public:
  virtual ~UnameSource() = default;
  virtual std::optional<UnameInfo> Read() = 0;
};
// nullopt when the system call fails.
std::optional<UnameInfo> Uname();
// nullptr restores uname(2).
void SetUnameSourceForTesting(UnameSource* source);

// x86-64 and other Intel machines are the "Intel" case; aarch64 and other Arm machines the "Arm" case.
bool IsArmMachine(const std::string& machine);
bool Is32BitMachine(const std::string& machine);

// The machine id (/etc/machine-id, else /var/lib/dbus/machine-id): 32 lower-case hexadecimal digits, readable by
// every user and the same for root and user processes. False when none is valid.
bool ReadMachineId(std::string& id);

}  // namespace platform
