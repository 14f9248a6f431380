/*
 * Tells how many bytes may still be written at a path, from the file system's free blocks and from
 * the user's own quota. Calls go through Service(), which picks the replacement when one is set
 * and the Linux service otherwise. The quota query writes `error` only when it returns kFailed and
 * the byte count only with kApplies, so the result must be looked at first.
 */
#include "platform/disk_space.h"

#include <sys/quota.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/volumes.h"

namespace platform {

namespace {

// quotactl reports block limits in units of this size.
constexpr uint64_t kQuotaBlockBytes = 1024;

// Answers of quotactl that mean "no quota here" rather than a failure.
bool MeansNoQuota(int error) {
  return error == ESRCH || error == ENOSYS || error == EOPNOTSUPP || error == ENOTBLK || error == ENODEV ||
         error == ENOENT || error == EINVAL;
}

class LinuxDiskSpace : public DiskSpaceService {
 public:
  bool FreeBytes(const std::string& path, uint64_t& freeBytes, int& error) override {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) {
      error = errno;
      return false;
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are
    // widened first so that the product is computed in 64 bits.
    freeBytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return true;
  }

  QuotaResult AvailableQuota(const std::string& path, uint64_t& availableBytes, int& error) override {
    if (geteuid() == 0 || getuid() == 0) return QuotaResult::kNoQuota;
    Mount mount;
    // quotactl wants a block device's path, so a source that is no path, such as "tmpfs", counts
    // as having no quota.
    if (!MountForPath(path, mount) || mount.source.empty() || mount.source[0] != '/') return QuotaResult::kNoQuota;
    struct dqblk quota {};
    if (quotactl(QCMD(Q_GETQUOTA, USRQUOTA), mount.source.c_str(), static_cast<int>(geteuid()),
                 reinterpret_cast<caddr_t>(&quota)) != 0) {
      if (MeansNoQuota(errno)) return QuotaResult::kNoQuota;
      error = errno;
      return QuotaResult::kFailed;
    }
    // The soft limit wins when both are set; 0 means not set. A limit of 1000 blocks is 1024000
    // bytes: with 1000000 used, 24000 remain, and use beyond the limit gives 0 instead of wrapping
    // around.
    const uint64_t limitBlocks = quota.dqb_bsoftlimit != 0 ? quota.dqb_bsoftlimit : quota.dqb_bhardlimit;
    if (limitBlocks == 0) return QuotaResult::kNoQuota;
    const uint64_t limit = limitBlocks * kQuotaBlockBytes;
    availableBytes = limit > quota.dqb_curspace ? limit - quota.dqb_curspace : 0;
    return QuotaResult::kApplies;
  }
};

// Null selects the Linux service.
std::atomic<DiskSpaceService*> replacement{nullptr};

DiskSpaceService& Service() {
  static LinuxDiskSpace linuxService;
  DiskSpaceService* service = replacement.load();
  return service != nullptr ? *service : linuxService;
}

}  // namespace

bool FreeDiskBytes(const std::string& path, uint64_t& freeBytes, int& error) {
  return Service().FreeBytes(path, freeBytes, error);
}

QuotaResult AvailableQuotaBytes(const std::string& path, uint64_t& availableBytes, int& error) {
  return Service().AvailableQuota(path, availableBytes, error);
}

void SetDiskSpaceServiceForTesting(DiskSpaceService* service) { replacement.store(service); }

}  // namespace platform
