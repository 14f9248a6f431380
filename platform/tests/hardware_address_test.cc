/*
 * Builds a small copy of the kernel's network interface folder and checks which interface counts
 * as primary and which address is read for it. The system root is pointed at a temporary folder,
 * so lookups see the entries written there instead of the machine's own. That root is shared
 * state: both tests set it before any lookup and reset it at the end. The second test also lays a
 * fake source over the root for one block.
 */
#include "platform/hardware_address.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fakes/hardware_address_fake.h"
#include "platform/system_root.h"
#include "testsupport/scoped_temp_folder.h"
#include "testsupport/test_files.h"

namespace {

namespace fs = std::filesystem;

struct Interface {
  const char* name;
  bool device;  // a device behind it: not virtual
  const char* type;
  const char* address;
};

void AddInterface(const std::string& root, const Interface& i) {
  const std::string folder = root + "/sys/class/net/" + i.name;
  fs::create_directories(folder);
  // The link's target is not created, so the link dangles; the mere presence of a "device" entry
  // has to mark an interface as physical.
  if (i.device) fs::create_directory_symlink("../../devices/pci0000:00", folder + "/device");
  testsupport::WriteFile(folder + "/type", std::string(i.type) + "\n");
  testsupport::WriteFile(folder + "/address", std::string(i.address) + "\n");
}

TEST(HardwareAddressTest, FirstPhysicalEthernetInterfaceByName) {
  testsupport::ScopedTempFolder root;
  platform::SetSystemRootForTesting(root.path());
  struct Case {
    const char* name;
    std::vector<Interface> interfaces;
    std::vector<std::string> primary;
    std::optional<platform::HardwareAddress> expected;  // the primary interface's address
  };
  // In the first row "aa-virtual" sorts first but has no device, and "ab-loop" has a device but
  // type 772, so both drop out. Of the two left, "qq-first" precedes "zz-second" by name although
  // it is listed after it, which shows that order of creation does not count.
  const Case cases[] = {
      {"virtual and non-Ethernet ones are skipped",
       {{"aa-virtual", false, "1", "02:00:00:00:00:01"},
        {"ab-loop", true, "772", "00:00:00:00:00:00"},
        {"zz-second", true, "1", "0a:0b:0c:0d:0e:0f"},
        {"qq-first", true, "1", "a0:b1:c2:d3:e4:f5"}},
       {"qq-first"},
       platform::HardwareAddress{0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}},
      {"only virtual interfaces", {{"qq-bridge", false, "1", "02:00:00:00:00:02"}}, {}, std::nullopt},
      {"unreadable address", {{"qq-broken", true, "1", "not an address"}}, {"qq-broken"}, std::nullopt},
      {"no interfaces", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty interface folder; entries left from the row before could
    // otherwise be picked as primary.
    fs::remove_all(root.path() + "/sys");
    fs::create_directories(root.path() + "/sys/class/net");
    for (const Interface& i : c.interfaces) AddInterface(root.path(), i);
    const std::vector<std::string> primary = platform::PrimaryEthernetInterfaces();
    EXPECT_EQ(primary, c.primary);
    // Calling front() on an empty vector is undefined, so rows without a primary interface check
    // only the list.
    if (!primary.empty()) {
      EXPECT_EQ(platform::InterfaceHardwareAddress(primary.front()), c.expected);
    }
  }
  // A name that is not an interface's own entry of the folder reads nothing.
  AddInterface(root.path(), {"qq-first", true, "1", "a0:b1:c2:d3:e4:f5"});
  // "../net/qq-first" leads back to the entry just added, so a lookup that merely joined the name
  // to the folder would return an address here instead of nothing.
  for (const char* name : {"", ".", "..", "../net/qq-first", "absent"}) {
    EXPECT_EQ(platform::InterfaceHardwareAddress(name), std::nullopt) << name;
  }
  platform::SetSystemRootForTesting("");
}

TEST(HardwareAddressTest, FakeReplacesTheSourceForItsLifetime) {
  testsupport::ScopedTempFolder root;
  platform::SetSystemRootForTesting(root.path());
  {
    // The root holds no interfaces, so the name and address seen in this block can only come from
    // the fake.
    platform::FakeHardwareAddress fake(platform::HardwareAddress{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(platform::PrimaryEthernetInterfaces(),
              std::vector<std::string>{platform::FakeHardwareAddress::kFakeInterface});
    EXPECT_EQ(platform::InterfaceHardwareAddress(platform::FakeHardwareAddress::kFakeInterface),
              (platform::HardwareAddress{1, 2, 3, 4, 5, 6}));
  }
  EXPECT_TRUE(platform::PrimaryEthernetInterfaces().empty());  // the empty root has no interfaces
  platform::SetSystemRootForTesting("");
}

}  // namespace
