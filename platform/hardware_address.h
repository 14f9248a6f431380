// The machine's primary Ethernet interfaces and their hardware addresses, one source of the machine signature.
//
// Linux model: the primary interface is the first physical interface of Ethernet type by name in /sys/class/net
// (virtual interfaces, those without a device behind them, are skipped), so there is at most one. Its address is
// the permanent one from the driver (the ethtool query, which needs no privilege), else its current address when
// the driver answers zeros.
//
// Thread rules: any thread. The source is replaced (tests) before other threads use it; the replacement is not
// owned.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using HardwareAddress = std::array<uint8_t, 6>;

class HardwareAddressSource {
 public:
  virtual ~HardwareAddressSource() = default;
  virtual std::vector<std::string> PrimaryEthernetInterfaces() = 0;
  virtual std::optional<HardwareAddress> InterfaceHardwareAddress(const std::string& interfaceName) = 0;
};

// The names of the primary Ethernet interfaces; empty when the machine has none.
std::vector<std::string> PrimaryEthernetInterfaces();
// The interface's hardware address; nullopt when it cannot be read.
std::optional<HardwareAddress> InterfaceHardwareAddress(const std::string& interfaceName);

// Tests only: replaces the source; nullptr restores the Linux one.
void SetHardwareAddressSourceForTesting(HardwareAddressSource* source);

}  // namespace platform
