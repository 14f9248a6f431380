// DLEErrorHandler: counts the engine's internal error packets and decides for each a public error and a recovery
// action. Transient network trouble is retried a bounded number of times, a server's back-off request is waited
// for, authentication and not-found answers stop the download, and a segment that keeps failing validation ends
// it. Also the translation of platform file error numbers into public errors.
//
// Thread rules: one handler is used by one thread at a time (the monitor under the download's error lock, or the
// preparation before the monitor starts). Ownership: plain members.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "download_engine/dle_records.h"
#include "download_engine/dle_timings.h"
#include "download_engine/internal_error_packet.h"

class DLEErrorHandler {
 public:
  // Reads the engine's timings and retry limits once.
  DLEErrorHandler();
  explicit DLEErrorHandler(const DleTimings& timings);

  // Decides; the action is also stored as the last error's recoveryAction.
  int32_t processErrorPacket(const InternalErrorPacket& packet);
  void getLastErrorPacket(ErrorStruct& out) const { out = lastError; }
  // Clears the per-type counters (the per-segment ones stay).
  void resetErrorStates();
  // Clears the counters of the intermittent types, after data was delivered.
  void resetIntermitentErrors();

  static bool IsErrorCategoryFatal(int32_t type);
  // A platform file error number as a public error (extendedErrorCode = code, recoveryAction 0).
  static void getErrorPktFromPlatformErrorCodes(int64_t code, ErrorStruct& out, const std::string& path);
  // The code of a failed file operation whose errno is not known: 10020 when the path's file system has no room
  // for bytesNeeded (and the check itself worked), else 10030.
  static int64_t mapMacExceptionIntoFileHandlePELKErrorCodes(const std::string& path, const std::string& text,
                                                             uint64_t bytesNeeded);
  // The code of a failed file operation: from errno when one is known, else as above.
  static int64_t fileErrorCode(int errnoValue, const std::string& path, uint64_t bytesNeeded);

  // For tests: the counter of one type or segment.
  int64_t countOf(int32_t type) const;
  int64_t segmentCountOf(int64_t segmentIndex) const;

 private:
  int64_t backoffWaitSeconds(int64_t previousCount, int64_t retryAfter);

  static constexpr int32_t kIntermittentTypes[] = {INTERNAL_ERROR_TIMEOUT, INTERNAL_ERROR_HTTP_UNPARSABLE,
                                                   INTERNAL_ERROR_HTTP_INTERMITTENT, INTERNAL_ERROR_CONNECTION};

  DleTimings timings;
  ErrorStruct lastError;
  std::map<int32_t, int64_t> typeCounts;
  std::map<int64_t, int64_t> segmentCounts;
  // A generator of this handler's own: rand() is process-wide and not thread-safe.
  std::mt19937 random;
};
