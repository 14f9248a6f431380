// FileSerializerJob: writes one piece of a segment's buffer into the partial file and records the segment's bytes
// on disk in the resume state file; for a segment's last piece it also asks the client's validator and either
// completes the segment (giving it back to the pool) or queues it to be fetched again from its start.
//
// Thread rules: runs on the download's single writer thread. Ownership: the job owns the segment of a last piece
// (moved in with the piece); an earlier piece's segment stays its download job's, which waits for the piece to be
// written before it fills the buffer again. The global data is the manager's.
#pragma once

#include <cstdint>

#include "download_engine/base_job.h"
#include "download_engine/download_global_data.h"
#include "download_engine/internal_error_packet.h"

class FileSerializerJob : public BaseJob {
 public:
  explicit FileSerializerJob(int32_t index);

  // Takes the piece only when it is valid.
  bool initialize(DownloadGlobalData* data, WriterPiece&& piece);
  int32_t execute(int32_t threadIndex) override;
  bool forceTerminateJob() override { return true; }
  bool reset() override { return true; }

  bool isValid() const { return valid; }

 private:
  DownloadGlobalData* data = nullptr;
  WriterPiece piece;
  bool valid = false;
  InternalErrorPacket error;
};
