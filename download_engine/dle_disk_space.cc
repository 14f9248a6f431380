/*
 * Answers whether a path has room for a number of bytes. The path is first reduced to something
 * that exists, then the quota is checked, if there is one, and after it the free space of the
 * disk; both have to leave more than the bytes asked for.
 */
#include "download_engine/dle_disk_space.h"

#include <cstring>

#include "download_engine/dle_logger.h"
#include "download_engine/internal/plain_file.h"
#include "foundation/file_utils.h"
#include "platform/disk_space.h"
#include "platform/file_error_codes.h"

namespace dleUtilities {

namespace {

// The path when it exists, else its nearest existing folder: a file about to be made is judged by its folder.
std::string NearestExisting(const std::string& path) {
  return QUILUtils::FileUtils::GetExistentParentDirectory(path);
}

}  // namespace

// False with errorCode 0 means that the space is really too small; false with another code means
// that the check failed. Callers rely on the difference to tell a full disk from an unknown error.
bool utilHaveEnoughSpace(const std::string& path, uint64_t neededBytes, int64_t& errorCode) {
  errorCode = 0;
  const std::string existing = NearestExisting(path);
  uint64_t available = 0;
  const int quota = util_getAvailableQuotaSize(existing, available);
  if (quota == 1) {
    dleLogger::getCurrentLogger()->trace("availableQuotaSize ... %llu", static_cast<unsigned long long>(available));
    // An exact fit is refused: 1000 bytes needed with 1000 left returns false. Passing here is not
    // enough, as the disk itself can hold less than the quota allows.
    if (available <= neededBytes) return false;
  } else if (quota == -1) {
    dleLogger::getCurrentLogger()->error("", "Error util_GetQuotaSize got error.");
    errorCode = platform::kFileErrorUnknown;
    return false;
  }
  uint64_t freeBytes = 0;
  int error = 0;
  if (!platform::FreeDiskBytes(existing, freeBytes, error)) {
    errorCode = dleInternal::FileErrorCode(error);
    return false;
  }
  dleLogger::getCurrentLogger()->trace("freeDiskSpace ... %llu", static_cast<unsigned long long>(freeBytes));
  return freeBytes > neededBytes;
}

int util_getAvailableQuotaSize(const std::string& path, uint64_t& available) {
  available = 0;
  int error = 0;
  switch (platform::AvailableQuotaBytes(path, available, error)) {
    case platform::QuotaResult::kNoQuota:
      return 0;
    case platform::QuotaResult::kApplies:
      dleLogger::getCurrentLogger()->trace("outAvailableQuotaSize (%llu) ?",
                                           static_cast<unsigned long long>(available));
      return 1;
    case platform::QuotaResult::kFailed:
      dleLogger::getCurrentLogger()->error(
          "", "Error util_GetQuotaSize got error (%d) while querying quota information. Errorno (%d). error msg -- %s",
          -1, error, strerror(error));
      return -1;
  }
  // Reached only if the platform returns a value outside the enum; it counts as a failed query.
  return -1;
}

}  // namespace dleUtilities
