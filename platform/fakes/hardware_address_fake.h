// Test double for the primary Ethernet interfaces: one interface, kFakeInterface, whose address is what the test
// set (nullopt: unreadable); it installs itself for its lifetime.
#pragma once

#include "platform/hardware_address.h"

namespace platform {

class FakeHardwareAddress : public HardwareAddressSource {
 public:
  static constexpr char kFakeInterface[] = "eth0";

  explicit FakeHardwareAddress(std::optional<HardwareAddress> address = std::nullopt) : address(address) {
    SetHardwareAddressSourceForTesting(this);
  }
  ~FakeHardwareAddress() override { SetHardwareAddressSourceForTesting(nullptr); }
  FakeHardwareAddress(const FakeHardwareAddress&) = delete;
  FakeHardwareAddress& operator=(const FakeHardwareAddress&) = delete;

  std::vector<std::string> PrimaryEthernetInterfaces() override { return {kFakeInterface}; }
  std::optional<HardwareAddress> InterfaceHardwareAddress(const std::string& interfaceName) override {
    return interfaceName == kFakeInterface ? address : std::nullopt;
  }

  std::optional<HardwareAddress> address;
};

}  // namespace platform
