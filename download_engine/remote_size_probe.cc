/*
 * Asks the server about the remote file through one HttpCommunicator, from which the last answer's
 * status, headers and error packet are then read. fetchSize runs first, since probeRanges needs
 * the size it puts in facts; probeRanges then closes the thread's connections, which fetchSize
 * leaves alone. fetchValidators stands apart from both and makes a single attempt.
 */
#include "download_engine/remote_size_probe.h"

#include <chrono>
#include <thread>

#include "download_engine/dle_error_handler.h"
#include "download_engine/dle_logger.h"

RemoteSizeProbe::RemoteSizeProbe(DLEGlobalSessionsContainer* sessions, DLEPreference* preferences,
                                 const DleTimings& engineTimings)
    : timings(engineTimings), communicator(sessions, preferences) {}

bool RemoteSizeProbe::fetchSize(RemoteFileFacts& facts, InternalErrorPacket& failure) {
  auto logger = dleLogger::getCurrentLogger;
  DLEErrorHandler local(timings);
  const auto started = std::chrono::steady_clock::now();
  // The limits are tested after a failure, so at least one request is sent. With sizeTries 3, the
  // first two failures sleep and the third returns false. The window is tested before the sleep,
  // so a last request can still start after it has run out.
  for (int tries = 1;; ++tries) {
    if (communicator.getRemoteFileSize(facts.size)) break;
    failure = communicator.getCurrentErrorPacket();
    const int32_t action = local.processErrorPacket(failure);
    if (action != DLERecoveryAction::kRetry) return false;
    logger()->warn("", "some intermittent error while fetching remote file size. Retrying now. Error code is %d and "
                       "error type is %d",
                   static_cast<int>(failure.code), static_cast<int>(failure.type));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (tries >= timings.sizeTries || elapsed >= timings.sizeWindow) {
      logger()->warn("", "Retry Count: %d reached for retriving file size and total time taken in seconds is %d",
                     tries, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
      return false;
    }
    std::this_thread::sleep_for(timings.sizeRetrySleep);
  }
  communicator.getResponseHeader(kEtagHeader, facts.etag);
  communicator.getResponseHeader(kLastModifiedHeader, facts.lastModified);
  return true;
}

void RemoteSizeProbe::probeRanges(RemoteFileFacts& facts) {
  // A size of 0 short-circuits: no probe is sent and ranges count as not accepted.
  facts.rangesAccepted = facts.size != 0 && communicator.checkByteRangeAcceptanceByServer(facts.size, false);
  // The probe's kept connection would hold one of the server's slots for the whole download.
  communicator.closeThreadConnections();
}

bool RemoteSizeProbe::fetchValidators(const std::string& path, RemoteValidators& now, InternalErrorPacket& failure) {
  auto logger = dleLogger::getCurrentLogger;
  const bool sent = communicator.createAndSendRequest(path);
  // The answer is read; its kept connection would hold one of the server's slots for the whole download.
  communicator.closeThreadConnections();
  if (!sent) {
    logger()->error("", "fetchETAGValueFromServer: failed to create and send the new request to get the ETAG value");
    failure = communicator.getCurrentErrorPacket();
    return false;
  }
  // That the request was sent is not enough: the headers of a 404, say, must not pass as the
  // file's validators.
  const int32_t status = communicator.lastStatusCode();
  if (status < 200 || status > 299) {
    logger()->error("", "fetchETAGValueFromServer: failed to get the ETAG value from the head request");
    failure = communicator.getCurrentErrorPacket();
    return false;
  }
  communicator.getResponseHeader(kEtagHeader, now.etag);
  communicator.getResponseHeader(kLastModifiedHeader, now.lastModified);
  return true;
}
