/*
 * Each function constructs a job and initializes it in one step, so a caller gets either a ready
 * job or nullptr.
 */
#include "download_engine/download_job_factory.h"

#include "download_engine/download_job.h"
#include "download_engine/file_serializer_job.h"

std::unique_ptr<BaseJob> DownloadJobFactory::makeDownloadJob(DownloadGlobalData* data, SegmentHandle&& segment,
                                                             int32_t index, uint64_t bytesDone) {
  auto job = std::make_unique<DownloadJob>(index);
  // The move is only a cast, so when initialize fails the segment is still in the caller's handle.
  if (!job->initialize(data, std::move(segment), bytesDone)) return nullptr;
  return job;
}

std::unique_ptr<BaseJob> DownloadJobFactory::makeSerializationJob(DownloadGlobalData* data, WriterPiece&& piece) {
  auto job = std::make_unique<FileSerializerJob>(piece.index);
  if (!job->initialize(data, std::move(piece))) return nullptr;
  return job;
}
