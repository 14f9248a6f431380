// DownloadJobFactory: makes the download's DownloadJobs and FileSerializerJobs for its global data.
//
// Thread rules: no state; any thread. Ownership: the made job belongs to the caller, the segment to the job.
#pragma once

#include "download_engine/download_global_data.h"

class DownloadJobFactory : public IDownloadJobFactory {
 public:
  std::unique_ptr<BaseJob> makeDownloadJob(DownloadGlobalData* data, SegmentHandle&& segment, int32_t index,
                                           uint64_t bytesDone) override;
  std::unique_ptr<BaseJob> makeSerializationJob(DownloadGlobalData* data, WriterPiece&& piece) override;
};
