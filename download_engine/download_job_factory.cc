#include "download_engine/download_job_factory.h"

#include "download_engine/download_job.h"
#include "download_engine/file_serializer_job.h"

std::unique_ptr<BaseJob> DownloadJobFactory::makeDownloadJob(DownloadGlobalData* data, DataSegment* segment,
                                                             int32_t index, uint64_t bytesDone) {
  auto job = std::make_unique<DownloadJob>(index);
  if (!job->initialize(data, segment, bytesDone)) return nullptr;
  return job;
}

std::unique_ptr<BaseJob> DownloadJobFactory::makeSerializationJob(DownloadGlobalData* data, DataSegment* segment,
                                                                  int32_t index, uint64_t bufferOffset,
                                                                  uint64_t length, uint64_t filePosition,
                                                                  bool lastPiece) {
  auto job = std::make_unique<FileSerializerJob>(index);
  if (!job->initialize(data, segment, filePosition, length, bufferOffset, lastPiece)) return nullptr;
  return job;
}
