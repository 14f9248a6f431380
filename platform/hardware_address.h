// The hardware address of the machine's primary Ethernet interface, one source of the machine signature.
//
// Linux model: the first physical interface of Ethernet type by name in /sys/class/net (virtual interfaces, those
// without a device behind them, are skipped); its permanent address from the driver (the ethtool query, which needs
// no privilege), else its current address when the driver answers zeros.
//
// Thread rules: any thread. The source is replaced (tests) before other threads use it; the replacement is not
// owned.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace platform {

using HardwareAddress = std::array<uint8_t, 6>;

class HardwareAddressSource {
 public:
  virtual ~HardwareAddressSource() = default;
  // nullopt when the machine has no such interface or its address cannot be read.
  virtual std::optional<HardwareAddress> PrimaryEthernetAddress() = 0;
};

std::optional<HardwareAddress> PrimaryEthernetAddress();

// Tests only: replaces the source; nullptr restores the Linux one.
void SetHardwareAddressSourceForTesting(HardwareAddressSource* source);

}  // namespace platform
