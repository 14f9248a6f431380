/*
 * Turns an errno into the platform's file error number, with zero giving the unknown error.
 */
#include "download_engine/internal/plain_file.h"

#include "platform/file_error_codes.h"

namespace dleInternal {

int64_t FileErrorCode(int errnoValue) {
  return errnoValue != 0 ? platform::FileErrorCodeFromErrno(errnoValue) : platform::kFileErrorUnknown;
}

}  // namespace dleInternal
