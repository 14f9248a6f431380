// RemoteSizeProbe: what a download learns of the remote file before it starts: its size and validators (a HEAD
// request, tried again while its failure is an intermittent one, at most DleTimings::sizeTries times within
// sizeWindow) and whether the server answers byte ranges (the two-byte probe); and, on a resume, the validators
// the server gives now (one HEAD request). Afterwards the calling thread keeps no connection to the server, so
// the probe holds none of the server's connection slots while others download.
//
// Thread rules: one thread drives a probe. Ownership: the sessions and preferences are the download's.
#pragma once

#include <cstdint>
#include <string>

#include "download_engine/dle_global_sessions_container.h"
#include "download_engine/dle_preference.h"
#include "download_engine/dle_timings.h"
#include "download_engine/http_communicator.h"
#include "download_engine/internal_error_packet.h"
#include "download_engine/recorded_headers.h"

struct RemoteFileFacts {
  uint64_t size = 0;            // "Content-Length" of the HEAD answer (0 when none)
  bool rangesAccepted = false;  // the two-byte probe was answered as asked
  std::string etag;
  std::string lastModified;
};

class RemoteSizeProbe {
 public:
  RemoteSizeProbe(DLEGlobalSessionsContainer* sessions, DLEPreference* preferences, const DleTimings& timings);
  RemoteSizeProbe(const RemoteSizeProbe&) = delete;
  RemoteSizeProbe& operator=(const RemoteSizeProbe&) = delete;

  // Size and validators; false with the last failure in `failure`.
  bool fetchSize(RemoteFileFacts& facts, InternalErrorPacket& failure);
  // Whether the server answers ranges of a file of facts.size bytes (a file below two bytes: yes).
  void probeRanges(RemoteFileFacts& facts);
  // The validators of the file at `path` now (a HEAD request); false with the failure when the request fails or
  // its answer is no 2xx (it then says nothing about the file).
  bool fetchValidators(const std::string& path, RemoteValidators& now, InternalErrorPacket& failure);

 private:
  DleTimings timings;
  HttpCommunicator communicator;
};
