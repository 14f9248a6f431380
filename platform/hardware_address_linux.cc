/*
 * The public functions forward to the current source: the replacement held in an atomic pointer,
 * or else one Linux object made on first use. That object picks an interface from the sorted sysfs
 * folder, and for an address asks the driver by ioctl before it reads the sysfs text file. The
 * sysfs paths pass through Rooted, while the ioctl names the interface to the running kernel
 * directly.
 */
#include "platform/hardware_address.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_bytes.h"
#include "platform/system_root.h"

namespace platform {
namespace {

constexpr char kNetClassFolder[] = "/sys/class/net";

std::atomic<HardwareAddressSource*> g_source{nullptr};

bool IsZero(const HardwareAddress& address) {
  return std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
}

// The permanent address the driver keeps, through the ethtool query.
std::optional<HardwareAddress> PermanentAddress(const std::string& name) {
  // The kernel's name field holds IFNAMSIZ bytes with the terminator. A longer name would overrun
  // it in the copy below, which leaves the terminator to the zeroed ifreq.
  if (name.size() >= IFNAMSIZ) return std::nullopt;
  // The socket only gives the ioctl something to act on; nothing is sent through it.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // The address follows the struct's fixed part, so the buffer adds room for the longest one.
  alignas(ethtool_perm_addr) uint8_t storage[sizeof(ethtool_perm_addr) + MAX_ADDR_LEN] = {};
  auto* request = reinterpret_cast<ethtool_perm_addr*>(storage);
  request->cmd = ETHTOOL_GPERMADDR;
  // Goes in as the room available and comes back as the address's real length, which is why it is
  // tested after the call.
  request->size = MAX_ADDR_LEN;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  ifr.ifr_data = reinterpret_cast<char*>(request);
  const bool ok = ioctl(fd, SIOCETHTOOL, &ifr) == 0 && request->size >= 6;
  close(fd);
  if (!ok) return std::nullopt;
  HardwareAddress address{};
  std::memcpy(address.data(), storage + sizeof(ethtool_perm_addr), address.size());
  return address;
}

// The current address: "aa:bb:cc:dd:ee:ff" in the interface's address file.
std::optional<HardwareAddress> CurrentAddress(const std::string& folder) {
  std::string text;
  if (!ReadFileBytes(folder + "/address", text)) return std::nullopt;
  unsigned b[6];
  // All six pairs must convert: "aa:bb:cc" yields 3 and counts as unreadable. The newline after
  // the last pair is ignored.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
    return std::nullopt;
  }
  HardwareAddress address{};
  for (int i = 0; i < 6; ++i) address[i] = static_cast<uint8_t>(b[i]);
  return address;
}

bool IsPhysicalEthernet(const std::string& folder) {
  struct stat info {};
  if (lstat((folder + "/device").c_str(), &info) != 0) return false;  // virtual interfaces have no device
  std::string type;
  if (!ReadFileBytes(folder + "/type", type)) return false;
  // Wireless interfaces report this type as well, so they can be chosen too.
  return std::atoi(type.c_str()) == ARPHRD_ETHER;
}

// An interface's own folder; false for a name that is not one entry of the folder.
bool IsInterfaceName(const std::string& name) {
  // The name is joined to a path, so a slash or ".." would lead out of the interface folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

class LinuxHardwareAddress : public HardwareAddressSource {
 public:
  std::vector<std::string> PrimaryEthernetInterfaces() override {
    const std::string base = Rooted(kNetClassFolder);
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(base, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; sorting keeps the choice stable. The order is by character,
    // so "eth10" comes before "eth2".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (IsPhysicalEthernet(base + "/" + name)) return {name};
    }
    return {};
  }

  std::optional<HardwareAddress> InterfaceHardwareAddress(const std::string& interfaceName) override {
    if (!IsInterfaceName(interfaceName)) return std::nullopt;
    auto address = PermanentAddress(interfaceName);
    // If the file cannot be read either, the result is nullopt, even when the driver answered
    // zeros.
    if (!address || IsZero(*address)) address = CurrentAddress(Rooted(kNetClassFolder) + "/" + interfaceName);
    return address;
  }
};

HardwareAddressSource& Source() {
  static LinuxHardwareAddress linuxSource;
  // Loaded once, so the null test and the dereference see the same pointer.
  HardwareAddressSource* source = g_source.load();
  return source ? *source : linuxSource;
}

}  // namespace

std::vector<std::string> PrimaryEthernetInterfaces() { return Source().PrimaryEthernetInterfaces(); }

std::optional<HardwareAddress> InterfaceHardwareAddress(const std::string& interfaceName) {
  return Source().InterfaceHardwareAddress(interfaceName);
}

void SetHardwareAddressSourceForTesting(HardwareAddressSource* source) { g_source.store(source); }

}  // namespace platform
