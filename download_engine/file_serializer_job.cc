#include "download_engine/file_serializer_job.h"

#include "download_engine/dle_logger.h"
#include "download_engine/download_global_data.h"

namespace {

constexpr int64_t kValidationCode = 417;

}  // namespace

FileSerializerJob::FileSerializerJob(int32_t index) : BaseJob(index) {}

bool FileSerializerJob::initialize(DownloadGlobalData* globalData, DataSegment* dataSegment, uint64_t position,
                                   uint64_t bytes, uint64_t offset, bool last) {
  if (globalData == nullptr || dataSegment == nullptr) {
    dleLogger::getCurrentLogger()->error("", "DownloadJob::initialize : invalid parameters");
    valid = false;
    return false;
  }
  data = globalData;
  segment = dataSegment;
  filePosition = position;
  length = bytes;
  bufferOffset = offset;
  lastPiece = last;
  valid = true;
  return true;
}

int32_t FileSerializerJob::execute(int32_t runningOn) {
  if (!valid || segment == nullptr) return kRetry;
  if (!markRunning(runningOn)) {
    const bool stop = state.load() == GETTING_STOPPED;
    state.store(STOPPED);
    return stop ? kCancelled : kPaused;
  }
  auto logger = dleLogger::getCurrentLogger;
  DLEFileUtil& file = data->getPartialFile();
  if (length > 0 && !file.writeSegment(filePosition, segment->getBuffer() + bufferOffset, length)) {
    const ErrorStruct fileError = file.getLastError();
    error.type = INTERNAL_ERROR_FILE_SYSTEM;
    error.code = fileError.extendedErrorCode;
    error.message = file.path();
    data->addErrorPacket(error);
    logger()->error("", "the fileS job (%d) failed to execute ", jobIndex);
    state.store(NEW_OR_PAUSED);
    return kRetry;
  }
  const bool recorded = data->getPreferences().resumable && !data->isSingleStream();
  const uint64_t index = segment->getIndex();
  if (recorded) data->getStateFile().updateMAMDSegmentData(index, bufferOffset + length);
  if (lastPiece) {
    DLESegmentRecord record{segment->getSize(), index, segment->getBuffer()};
    if (data->callIntercepts(IDleIntercept::SEGMENT_WRITTEN, &record, sizeof(record)) != 0) {
      InternalErrorPacket packet;
      packet.type = INTERNAL_ERROR_SEGMENT_VALIDATION;
      packet.code = kValidationCode;
      packet.segmentIndex = static_cast<int64_t>(index);
      data->addErrorPacket(packet);
      logger()->error("", "failed to validate the segment (%d)", static_cast<int>(index));
      segment->resetSegment();
      if (!data->createAndAddDownloadingJob(segment, static_cast<int32_t>(index), 0, true)) {
        logger()->error("", "failed to create a new downloading job. Fatal Error");
      }
      if (recorded) data->getStateFile().updateMAMDSegmentData(index, 0);
    } else {
      data->addProgressBytes(segment->getSize());
      data->getSegmentPool().freeSegmentInPool(index);
      data->segmentsToFinish.fetch_sub(1);
      segment = nullptr;
    }
  }
  state.store(COMPLETED);
  return kDone;
}
