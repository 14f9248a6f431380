// Free space and the user's disk quota for the file system that holds a path.
//
// Linux model: free space is statvfs's f_bavail × f_frsize (what an unprivileged writer may use). The quota is
// the effective user's block quota (quotactl Q_GETQUOTA on the device of the path's mount, from the mount table);
// a process whose real or effective user is root has no quota, and a file system without quota support or with
// quotas off counts as no quota.
//
// Thread rules: any thread. The service is replaced (tests) before other threads use it; the replacement is not
// owned.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class QuotaResult {
  kNoQuota,   // no quota applies
  kApplies,   // a quota applies; the available bytes are set
  kFailed,    // reading the quota failed; the errno is set
};

class DiskSpaceService {
 public:
  virtual ~DiskSpaceService() = default;
  // Bytes free for the process on the path's file system; false with errno when it cannot be read.
  virtual bool FreeBytes(const std::string& path, uint64_t& freeBytes, int& error) = 0;
  // The quota left to the effective user on the path's file system (limit − used, 0 when over).
  virtual QuotaResult AvailableQuota(const std::string& path, uint64_t& availableBytes, int& error) = 0;
};

bool FreeDiskBytes(const std::string& path, uint64_t& freeBytes, int& error);
QuotaResult AvailableQuotaBytes(const std::string& path, uint64_t& availableBytes, int& error);

// Tests only: nullptr restores the Linux service.
void SetDiskSpaceServiceForTesting(DiskSpaceService* service);

}  // namespace platform
