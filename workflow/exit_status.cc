/*
 * Turns a 32-bit error code into an exit status: 255 stays 255, 256 becomes 1.
 */
#include "workflow/exit_status.h"

#include "foundation/shared_constants.h"

namespace {

constexpr uint32_t kLargestExitStatus = 255;
constexpr int kGenericFailureStatus = 1;

}  // namespace

int ExitStatusForErrorCode(uint32_t errorCode) {
  return errorCode <= kLargestExitStatus ? static_cast<int>(errorCode) : kGenericFailureStatus;
}
