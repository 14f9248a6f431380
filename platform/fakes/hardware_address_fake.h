// Test double for the primary Ethernet address: answers what the test set, and installs itself for its lifetime.
#pragma once

#include "platform/hardware_address.h"

namespace platform {

class FakeHardwareAddress : public HardwareAddressSource {
 public:
  explicit FakeHardwareAddress(std::optional<HardwareAddress> address = std::nullopt) : address(address) {
    SetHardwareAddressSourceForTesting(this);
  }
  ~FakeHardwareAddress() override { SetHardwareAddressSourceForTesting(nullptr); }
  FakeHardwareAddress(const FakeHardwareAddress&) = delete;
  FakeHardwareAddress& operator=(const FakeHardwareAddress&) = delete;

  std::optional<HardwareAddress> PrimaryEthernetAddress() override { return address; }

  std::optional<HardwareAddress> address;
};

}  // namespace platform
