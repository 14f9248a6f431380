// InternalErrorPacket: one failure inside the engine, as the HTTP layer, the file utilities, the jobs and the
// manager report it, before the error handler turns it into a public ErrorStruct and a recovery action.
//
// Thread rules: a plain value. Ownership: none.
#pragma once

#include <cstdint>
#include <string>

enum InternalErrorTypes : int32_t {
  INTERNAL_ERROR_NONE = 0,
  INTERNAL_ERROR_FILE_SYSTEM = 1,  // code = platform error number
  INTERNAL_ERROR_WRITE_PERMISSION = 2,
  INTERNAL_ERROR_DISK_FULL = 3,
  INTERNAL_ERROR_NOT_RETRIED = 4,
  INTERNAL_ERROR_HTTP_NOT_RETRIED = 5,
  INTERNAL_ERROR_NOT_FOUND = 6,
  INTERNAL_ERROR_SERVER_UNREACHABLE = 7,
  INTERNAL_ERROR_CONNECTION = 8,
  INTERNAL_ERROR_TIMEOUT = 9,
  INTERNAL_ERROR_HTTP_401 = 10,
  INTERNAL_ERROR_HTTP_407 = 11,
  INTERNAL_ERROR_HTTP_INTERMITTENT = 12,  // service unavailable
  INTERNAL_ERROR_BACKOFF = 13,
  INTERNAL_ERROR_HTTP_UNPARSABLE = 14,  // a response that cannot be taken as it is (retried like 12)
  INTERNAL_ERROR_REDIRECT_LOOP = 15,
  INTERNAL_ERROR_DEAD_CONNECTIONS = 16,  // code 503
  INTERNAL_ERROR_HTTP_OTHER = 17,        // another error of the HTTP layer
  INTERNAL_ERROR_SEGMENT_VALIDATION = 18,  // code 417
  INTERNAL_ERROR_NOT_INITIALISED = 19,     // the communicator was used before init (outside the handler's table)
};

struct InternalErrorPacket {
  int32_t type = INTERNAL_ERROR_NONE;
  int64_t code = 0;
  int64_t retryAfterSeconds = 0;  // the wait the server asked for; 0 when none
  std::string message;
  int64_t extra = 0;  // carried unchanged
  int64_t segmentIndex = 0;
};

// Recovery actions: the result of a decision and the recoveryAction of the public error.
namespace DLERecoveryAction {
inline constexpr int32_t kPause = 0;
inline constexpr int32_t kRetry = 1;
inline constexpr int32_t kFatalCheckServer = 2;
inline constexpr int32_t kFatalDeleteData = 3;
inline constexpr int32_t kFileChangedOnServer = 4;  // set by the manager only
inline constexpr int32_t kWaitThenResume = 5;
inline constexpr int32_t kRetriesExhausted = 6;
inline constexpr int32_t kNoError = 7;
}  // namespace DLERecoveryAction
