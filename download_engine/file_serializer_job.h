// FileSerializerJob: writes one piece of a segment's buffer into the partial file and records the segment's bytes
// on disk in the resume state file; for a segment's last piece it also asks the client's validator and either
// completes the segment or queues it to be fetched again from its start.
//
// Thread rules: runs on the download's single writer thread. Ownership: the segment belongs to the download's
// pool, the global data to the manager.
#pragma once

#include <cstdint>

#include "download_engine/base_job.h"
#include "download_engine/data_segment.h"
#include "download_engine/internal_error_packet.h"

class DownloadGlobalData;

class FileSerializerJob : public BaseJob {
 public:
  explicit FileSerializerJob(int32_t index);

  bool initialize(DownloadGlobalData* data, DataSegment* segment, uint64_t filePosition, uint64_t length,
                  uint64_t bufferOffset, bool lastPiece);
  int32_t execute(int32_t threadIndex) override;
  bool forceTerminateJob() override { return true; }
  bool reset() override { return true; }

  bool isValid() const { return valid; }

 private:
  DownloadGlobalData* data = nullptr;
  DataSegment* segment = nullptr;
  bool valid = false;
  uint64_t bufferOffset = 0;
  uint64_t length = 0;
  uint64_t filePosition = 0;
  bool lastPiece = true;
  InternalErrorPacket error;
};
