// Test double for free space and quota: answers what the test set, and installs itself for its lifetime.
#pragma once

#include <cstdint>
#include <string>

#include "platform/disk_space.h"

namespace platform {

class FakeDiskSpace : public DiskSpaceService {
 public:
  FakeDiskSpace() { SetDiskSpaceServiceForTesting(this); }
  ~FakeDiskSpace() override { SetDiskSpaceServiceForTesting(nullptr); }
  FakeDiskSpace(const FakeDiskSpace&) = delete;
  FakeDiskSpace& operator=(const FakeDiskSpace&) = delete;

  bool FreeBytes(const std::string&, uint64_t& freeBytes, int& error) override {
    if (freeError != 0) {
      error = freeError;
      return false;
    }
    freeBytes = free;
    return true;
  }
  QuotaResult AvailableQuota(const std::string&, uint64_t& availableBytes, int& error) override {
    if (quota == QuotaResult::kApplies) availableBytes = quotaAvailable;
    if (quota == QuotaResult::kFailed) error = quotaError;
    return quota;
  }

  uint64_t free = 0;
  int freeError = 0;  // non-zero: reading the free space fails with it
  QuotaResult quota = QuotaResult::kNoQuota;
  uint64_t quotaAvailable = 0;
  int quotaError = 0;
};

}  // namespace platform
