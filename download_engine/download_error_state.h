// DownloadErrorState: a download's error and retry state: the error packets its jobs and its manager raise, which
// wait for the monitor's error step by type (lowest first, in arrival order); the handler that decides them and
// counts the retries (dle_error_handler.h); and the last error, which the client reads.
//
// Thread rules: any thread. The packets and the handler are guarded by the error lock (a DLELock), the last error
// by a mutex of its own; the handler is never called with the last error's mutex held. Ownership: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/dle_error_handler.h"
#include "download_engine/dle_lock.h"
#include "download_engine/dle_records.h"
#include "download_engine/dle_timings.h"
#include "download_engine/internal_error_packet.h"

class DownloadErrorState {
 public:
  explicit DownloadErrorState(const DleTimings& timings);
  DownloadErrorState(const DownloadErrorState&) = delete;
  DownloadErrorState& operator=(const DownloadErrorState&) = delete;

  // A fresh handler on `timings` (a download being initialised; no other thread uses the state yet).
  void useTimings(const DleTimings& timings);
  // A run starts: the handler's per-type counters and every pending packet go.
  void resetForRun();
  // Data was delivered: the intermittent counters and the pending packets of those types go.
  void endIntermittentRun();

  void addErrorPacket(const InternalErrorPacket& packet);
  // The next decision over the lowest pending error type; DLERecoveryAction::kNoError when nothing is pending.
  int32_t handleNextError(ErrorStruct& error, int32_t& type);
  void removeErrorPacketsOfType(int32_t type);
  // Runs one packet through the handler (outside a batch) and makes the result the last error.
  int32_t processErrorNow(const InternalErrorPacket& packet);

  void setPELKErrorState(int32_t type, const std::string& message, int64_t code, bool resumable);
  void setLastError(const ErrorStruct& error);
  ErrorStruct getLastError();
  // The last error from a platform file error number, or from the errno of a failed file operation.
  void platformError(int64_t code, const std::string& path);
  void fileSystemError(int errnoValue, const std::string& path);

 private:
  DLELock errorLock;
  DLEErrorHandler errorHandler;
  std::map<int32_t, std::vector<InternalErrorPacket>> pendingErrors;
  std::mutex lastErrorMutex;
  ErrorStruct lastError;
};
