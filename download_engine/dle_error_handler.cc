/*
 * Turns an internal error into a recovery action and the error record shown to the client.
 * processErrorPacket counts errors per type, and validation failures per segment, and these counts
 * decide between retrying, waiting, pausing and giving up. The counts outlive a call, so the owner
 * has to clear them with the reset methods when progress makes old errors irrelevant. The
 * remaining methods translate platform file errors, or work out a code from the free space when
 * the system gave none.
 */
#include "download_engine/dle_error_handler.h"

#include <algorithm>
#include <chrono>

#include "download_engine/dle_logger.h"
#include "download_engine/dle_disk_space.h"
#include "platform/file_error_codes.h"

namespace {

// The path is appended directly to the first three messages; the last one is used alone.
constexpr char kAccessDeniedMessage[] =
    "Access is denied to read or write the file (or directory) at the given location: ";
constexpr char kBadPathMessage[] =
    "The path used is invalid or unavailable and hence operation is not permitted at this path:";
constexpr char kDiskFullMessage[] = "The disk is full to create file at:";
constexpr char kFileSystemMessage[] = "There is some error in handling the file system.";
// Code 513 is a second form of "access denied" that callers may pass.
constexpr int64_t kAccessDeniedAlternative = 513;

}  // namespace

DLEErrorHandler::DLEErrorHandler() : DLEErrorHandler(CurrentDleTimings()) {}

// The seed mixes the clock with the random device, so that clients started together do not draw
// the same backoff waits.
DLEErrorHandler::DLEErrorHandler(const DleTimings& engineTimings)
    : timings(engineTimings),
      random(static_cast<std::mt19937::result_type>(
          std::chrono::steady_clock::now().time_since_epoch().count() ^ std::random_device{}())) {}

// Starts from a resumable pause, and each case changes only what differs from that; cases that set
// just an error type therefore pause. waitSeconds has a meaning only when the action is
// kWaitThenResume.
int32_t DLEErrorHandler::processErrorPacket(const InternalErrorPacket& packet) {
  using namespace DLERecoveryAction;
  lastError.extendedErrorCode = packet.code;
  lastError.errorMessage = packet.message;
  lastError.isResumable = true;
  lastError.recoveryAction = kPause;
  // A type not seen before starts at 0, so n is 1 for its first error and includes the current
  // one.
  const int64_t n = ++typeCounts[packet.type];
  const int64_t limit = timings.intermittentRetryLimit;
  int32_t action = kPause;
  auto fatal = [&](int32_t errorType) {
    lastError.errorType = errorType;
    lastError.isResumable = false;
    action = kFatalCheckServer;
  };
  // Retried below the limit; at the limit pause, clearing the counter unless told not to.
  auto retried = [&](int32_t errorType, const char* overshoot, bool clear) {
    // With a limit of 3, the first and second errors are retried and the third pauses.
    lastError.errorType = errorType;
    if (n < limit) {
      action = kRetry;
      return;
    }
    // Clearing gives a resumed download a full set of retries. Without it, each further error of
    // the type pauses at once until a reset method removes the count. The log below still shows
    // the count reached, because n is a copy.
    if (clear) typeCounts[packet.type] = 0;
    action = kPause;
    dleLogger::getCurrentLogger()->info(overshoot, static_cast<int>(n));
  };
  switch (packet.type) {
    case INTERNAL_ERROR_NONE:
      lastError.errorType = ERROR_NONE;
      action = kNoError;
      break;
    case INTERNAL_ERROR_FILE_SYSTEM:
      // For this type the packet's message is the path. The call may mark the error as not
      // resumable, but the action remains a pause.
      getErrorPktFromPlatformErrorCodes(packet.code, lastError, packet.message);
      break;
    case INTERNAL_ERROR_WRITE_PERMISSION:
      lastError.errorType = ERROR_WRITE_PERMISSION;
      break;
    case INTERNAL_ERROR_DISK_FULL:
      lastError.errorType = ERROR_OUTPUT_DISK_FULL;
      break;
    case INTERNAL_ERROR_NOT_RETRIED:
    case INTERNAL_ERROR_HTTP_NOT_RETRIED:
    case INTERNAL_ERROR_REDIRECT_LOOP:
    case INTERNAL_ERROR_HTTP_OTHER:
      fatal(ERROR_HTTP_FAILURE);
      break;
    case INTERNAL_ERROR_NOT_FOUND:
      fatal(ERROR_HTTP_INVALID_URL);
      break;
    case INTERNAL_ERROR_SERVER_UNREACHABLE:
      retried(ERROR_NETWORK_UNAVAILABLE, "Retry count overshoot for ERROR_HTTP_SERVER_UNREACHABLE - %d", false);
      break;
    case INTERNAL_ERROR_CONNECTION:
      retried(ERROR_SERVER_UNRESPONSIVE, "Retry count overshoot for ERROR_HTTP_CONNECTION_ERR - %d", true);
      break;
    case INTERNAL_ERROR_TIMEOUT:
      retried(ERROR_SERVER_UNRESPONSIVE, "Retry count overshoot for http_timeout_error - %d", true);
      break;
    case INTERNAL_ERROR_HTTP_401:
      fatal(ERROR_CLIENT_AUTHENTICATION_REQUIRED);
      dleLogger::getCurrentLogger()->info("Setting Fatal error for status code 401");
      break;
    case INTERNAL_ERROR_HTTP_407:
      lastError.errorType = ERROR_PROXY_AUTHENTICATION_REQUIRED;
      break;
    case INTERNAL_ERROR_HTTP_INTERMITTENT:
    case INTERNAL_ERROR_HTTP_UNPARSABLE:
      retried(ERROR_HTTP_FAILURE, "Retry count overshoot for ERROR_HTTP_INTERMITTENT - %d", true);
      break;
    case INTERNAL_ERROR_BACKOFF:
      lastError.errorType = ERROR_HTTP_FAILURE;
      if (n < timings.backoffRetryLimit) {
        // Passes the number of earlier backoffs, so the first error gets 0 and with it the
        // shorter-lived "first" timings.
        lastError.waitSeconds = backoffWaitSeconds(n - 1, packet.retryAfterSeconds);
        action = kWaitThenResume;
        dleLogger::getCurrentLogger()->info("Retrying in http_backoff_error. Retry Count- %d, Retry Val- %d",
                                            static_cast<int>(n), static_cast<int>(lastError.waitSeconds));
      } else {
        typeCounts[packet.type] = 0;
        action = kPause;
        dleLogger::getCurrentLogger()->info("Retry count overshoot for http_backoff_error - %d", static_cast<int>(n));
      }
      break;
    case INTERNAL_ERROR_DEAD_CONNECTIONS:
      lastError.errorType = ERROR_SERVER_UNRESPONSIVE;
      break;
    case INTERNAL_ERROR_SEGMENT_VALIDATION: {
      lastError.errorType = ERROR_DOWNLOAD_FILE_INVALID;
      // Counted by segment index, so failures spread over many segments do not add up to a fatal
      // error. With a limit of 3, the third failure of the same segment is fatal, and its count
      // starts again from 0.
      const int64_t failures = ++segmentCounts[packet.segmentIndex];
      if (failures < timings.segmentValidationLimit) {
        action = kRetry;
      } else {
        segmentCounts[packet.segmentIndex] = 0;
        action = kFatalCheckServer;
        dleLogger::getCurrentLogger()->info("Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - %d",
                                            static_cast<int>(failures));
      }
      break;
    }
    default:
      // An unknown type is fatal, so a new error type has to be given a case here before it can be
      // retried.
      fatal(ERROR_HTTP_FAILURE);
      break;
  }
  // The only place where the chosen action enters the record; it replaces whatever a case or
  // helper wrote there.
  lastError.recoveryAction = action;
  return action;
}

int64_t DLEErrorHandler::backoffWaitSeconds(int64_t previousCount, int64_t retryAfter) {
  const bool first = previousCount == 0;
  const int64_t base = first ? timings.backoffFirst.count() : timings.backoffLater.count();
  const int spread = first ? timings.backoffFirstSpread : timings.backoffLaterSpread;
  // The random part runs from 0 to spread - 1: base 10 and spread 5 wait 10 to 14 seconds. A
  // spread of 0 must skip the modulo, which would divide by zero.
  const int64_t wait = base + (spread > 0 ? static_cast<int64_t>(random() % static_cast<unsigned>(spread)) : 0);
  // The server's wait can lengthen ours but not shorten it: 12 against a requested 30 gives 30,
  // and 12 against 0 stays 12.
  return std::max(wait, retryAfter);
}

// The counts per segment are kept, so a segment that keeps failing validation still reaches its
// limit.
void DLEErrorHandler::resetErrorStates() { typeCounts.clear(); }

// Removes only the intermittent types, leaving the other counts as they are. An erased type reads
// as 0 and counts from 1 again.
void DLEErrorHandler::resetIntermitentErrors() {
  if (typeCounts.empty()) return;
  for (int32_t type : kIntermittentTypes) {
    auto it = typeCounts.find(type);
    if (it == typeCounts.end()) continue;
    dleLogger::getCurrentLogger()->trace("resetting intermitent error %d from to %d to 0", type,
                                         static_cast<int>(it->second));
    // Must follow the log line, since erasing invalidates the iterator it reads.
    typeCounts.erase(it);
  }
}

// A narrower set than the one processErrorPacket ends with a fatal action: redirect loops, other
// HTTP errors and unknown types give false here.
bool DLEErrorHandler::IsErrorCategoryFatal(int32_t type) {
  return type == INTERNAL_ERROR_NOT_RETRIED || type == INTERNAL_ERROR_HTTP_NOT_RETRIED ||
         type == INTERNAL_ERROR_NOT_FOUND || type == INTERNAL_ERROR_HTTP_401;
}

// Overwrites every field it knows about, so `out` needs no preparation. Codes that it does not
// recognise become a general file error, the one outcome here that is not resumable.
void DLEErrorHandler::getErrorPktFromPlatformErrorCodes(int64_t code, ErrorStruct& out, const std::string& path) {
  out.extendedErrorCode = code;
  out.recoveryAction = DLERecoveryAction::kPause;
  out.isResumable = true;
  if (code == platform::kFileErrorAccessDenied || code == kAccessDeniedAlternative) {
    out.errorType = ERROR_WRITE_PERMISSION;
    out.errorMessage = kAccessDeniedMessage + path;
  } else if (code == platform::kFileErrorBadPath) {
    out.errorType = ERROR_BAD_PATH_NAME;
    out.errorMessage = kBadPathMessage + path;
  } else if (code == platform::kFileErrorDiskFull) {
    out.errorType = ERROR_OUTPUT_DISK_FULL;
    out.errorMessage = kDiskFullMessage + path;
  } else {
    out.errorType = ERROR_FILE_HANDLING;
    out.errorMessage = kFileSystemMessage;
    out.isResumable = false;
  }
}

// Infers the cause from the free space. Too little space in a check that worked means a full disk;
// enough space, or a check that itself failed, leaves the cause unknown.
int64_t DLEErrorHandler::mapMacExceptionIntoFileHandlePELKErrorCodes(const std::string& path, const std::string&,
                                                                     uint64_t bytesNeeded) {
  int64_t checkError = 0;
  if (dleUtilities::utilHaveEnoughSpace(path, bytesNeeded, checkError)) {
    dleLogger::getCurrentLogger()->info("some exception has come");
    return platform::kFileErrorUnknown;
  }
  return checkError == 0 ? platform::kFileErrorDiskFull : platform::kFileErrorUnknown;
}

int64_t DLEErrorHandler::fileErrorCode(int errnoValue, const std::string& path, uint64_t bytesNeeded) {
  // A system error number is the better evidence; the free space is consulted only when there is
  // none.
  if (errnoValue != 0) return platform::FileErrorCodeFromErrno(errnoValue);
  return mapMacExceptionIntoFileHandlePELKErrorCodes(path, std::string(), bytesNeeded);
}

// Looks up without inserting, so asking about a type that has not occurred leaves the map
// unchanged.
int64_t DLEErrorHandler::countOf(int32_t type) const {
  auto it = typeCounts.find(type);
  return it == typeCounts.end() ? 0 : it->second;
}

// Gives 0 both for a segment that has not failed and for one whose count was just cleared at the
// limit.
int64_t DLEErrorHandler::segmentCountOf(int64_t segmentIndex) const {
  auto it = segmentCounts.find(segmentIndex);
  return it == segmentCounts.end() ? 0 : it->second;
}
