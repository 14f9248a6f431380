/*
 * Collects error packets by type until the monitor's error step asks for a decision, and keeps the
 * last error for the client. Packets and retry counters share one lock and the last error has
 * another; no method here holds both at once. Queued packets are decided in handleNextError, which
 * hands the result back, while processErrorNow skips the queue and stores the result itself.
 */
#include "download_engine/download_error_state.h"

DownloadErrorState::DownloadErrorState(const DleTimings& timings) : errorHandler(timings) {}

void DownloadErrorState::useTimings(const DleTimings& timings) { errorHandler = DLEErrorHandler(timings); }

void DownloadErrorState::resetForRun() {
  DLELockGuard guard(errorLock);
  errorHandler.resetErrorStates();
  pendingErrors.clear();
}

void DownloadErrorState::endIntermittentRun() {
  DLELockGuard guard(errorLock);
  errorHandler.resetIntermitentErrors();
  // The packets of the same run still waiting for the error step end with it too.
  for (int32_t type : {INTERNAL_ERROR_TIMEOUT, INTERNAL_ERROR_HTTP_UNPARSABLE, INTERNAL_ERROR_HTTP_INTERMITTENT,
                       INTERNAL_ERROR_CONNECTION}) {
    pendingErrors.erase(type);
  }
}

void DownloadErrorState::addErrorPacket(const InternalErrorPacket& packet) {
  DLELockGuard guard(errorLock);
  pendingErrors[packet.type].push_back(packet);
}

int32_t DownloadErrorState::handleNextError(ErrorStruct& error, int32_t& type) {
  DLELockGuard guard(errorLock);
  // The map is ordered by type, so its first non-empty entry is the lowest pending type.
  auto it = pendingErrors.begin();
  while (it != pendingErrors.end() && it->second.empty()) it = pendingErrors.erase(it);
  if (it == pendingErrors.end()) return DLERecoveryAction::kNoError;
  int32_t action = DLERecoveryAction::kNoError;
  for (const InternalErrorPacket& packet : it->second) {
    action = errorHandler.processErrorPacket(packet);
    // A pause or a fatal result settles the batch. If the second of three packets gives a pause,
    // the third never reaches the handler and so adds nothing to its counters. Otherwise the last
    // packet's action stands.
    if (action == DLERecoveryAction::kPause || action == DLERecoveryAction::kFatalCheckServer) break;
  }
  if (action != DLERecoveryAction::kNoError) {
    errorHandler.getLastErrorPacket(error);
    type = it->first;
  }
  // The whole batch goes, including packets skipped by the break, so one call uses up one type.
  // The type is copied out above because the erase ends the iterator's life.
  pendingErrors.erase(it);
  return action;
}

void DownloadErrorState::removeErrorPacketsOfType(int32_t type) {
  DLELockGuard guard(errorLock);
  pendingErrors.erase(type);
}

int32_t DownloadErrorState::processErrorNow(const InternalErrorPacket& packet) {
  ErrorStruct decided;
  int32_t action = 0;
  {
    // The decision is read back under the same lock that processed the packet, or another thread's
    // packet could replace it in between. The scope ends before setLastError takes its own mutex.
    DLELockGuard guard(errorLock);
    action = errorHandler.processErrorPacket(packet);
    errorHandler.getLastErrorPacket(decided);
  }
  setLastError(decided);
  return action;
}

void DownloadErrorState::setPELKErrorState(int32_t type, const std::string& message, int64_t code, bool resumable) {
  std::lock_guard<std::mutex> guard(lastErrorMutex);
  // Changes these four fields in place, whereas setLastError replaces the whole record.
  lastError.errorType = type;
  lastError.errorMessage = message;
  lastError.extendedErrorCode = code;
  lastError.isResumable = resumable;
}

void DownloadErrorState::setLastError(const ErrorStruct& error) {
  std::lock_guard<std::mutex> guard(lastErrorMutex);
  lastError = error;
}

ErrorStruct DownloadErrorState::getLastError() {
  std::lock_guard<std::mutex> guard(lastErrorMutex);
  return lastError;
}

void DownloadErrorState::platformError(int64_t code, const std::string& path) {
  ErrorStruct error;
  // A static conversion: it needs no error lock and counts no retry in this download's handler.
  DLEErrorHandler::getErrorPktFromPlatformErrorCodes(code, error, path);
  setLastError(error);
}

void DownloadErrorState::fileSystemError(int errnoValue, const std::string& path) {
  platformError(DLEErrorHandler::fileErrorCode(errnoValue, path, 0), path);
}
