// The engine's free-space and quota checks (part of dleUtilities), on the platform's disk-space service.
//
// Thread rules: plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace dleUtilities {

// True only when more than neededBytes are free for the path (and, under a quota, more than that remain of it).
// errorCode is 0 unless the check itself failed.
bool utilHaveEnoughSpace(const std::string& path, uint64_t neededBytes, int64_t& errorCode);
// 1: a quota applies and `available` is set; 0: no quota; -1: reading the quota failed.
int util_getAvailableQuotaSize(const std::string& path, uint64_t& available);

}  // namespace dleUtilities
