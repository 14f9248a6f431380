/*
 * Carries out one writer step: copies a piece of a segment's buffer to its place in the partial
 * file, then updates the counters that downloaders wait on. initialize must have accepted a piece
 * before execute does any work. An earlier piece ends at the bytesWithWriter countdown; a last
 * piece goes on to the client's check, after which its segment is either released and counted as
 * progress or reset and queued for download again. Waiting downloaders are told at the end, once
 * the counters have changed.
 */
#include "download_engine/file_serializer_job.h"

#include "download_engine/dle_logger.h"

namespace {

constexpr int64_t kValidationCode = 417;

}  // namespace

FileSerializerJob::FileSerializerJob(int32_t index) : BaseJob(index) {}

bool FileSerializerJob::initialize(DownloadGlobalData* globalData, WriterPiece&& given) {
  if (globalData == nullptr || given.segment() == nullptr) {
    dleLogger::getCurrentLogger()->error("", "DownloadJob::initialize : invalid parameters");
    valid = false;
    return false;
  }
  data = globalData;
  piece = std::move(given);
  valid = true;
  return true;
}

int32_t FileSerializerJob::execute(int32_t runningOn) {
  DataSegment* segment = piece.segment();
  if (!valid || segment == nullptr) return kRetry;
  // When the job may not start, the state is read before STOPPED overwrites it, because the return
  // value tells a stop from a pause.
  if (!markRunning(runningOn)) {
    const bool stop = state.load() == GETTING_STOPPED;
    state.store(STOPPED);
    return stop ? kCancelled : kPaused;
  }
  auto logger = dleLogger::getCurrentLogger;
  DLEFileUtil& file = data->getPartialFile();
  if (piece.length > 0 && !file.writeSegment(piece.filePosition, segment->getBuffer() + piece.bufferOffset, piece.length)) {
    const ErrorStruct fileError = file.getLastError();
    error.type = INTERNAL_ERROR_FILE_SYSTEM;
    error.code = fileError.extendedErrorCode;
    error.message = file.path();
    data->addErrorPacket(error);
    logger()->error("", "the fileS job (%d) failed to execute ", jobIndex);
    state.store(NEW_OR_PAUSED);
    return kRetry;
  }
  // Whether a downloader's wait on the writer may end with this piece: the waiters are told only then, so a writer
  // busy with pieces does not wake every waiting downloader at each one.
  bool unblocks = data->getWriterBacklog().writerWrote(piece.length);
  const bool singleStream = data->isSingleStream();
  if (singleStream) data->streamBytesWritten.fetch_add(piece.length);
  const bool recorded = data->getPreferences().resumable && !singleStream;
  const uint64_t index = segment->getIndex();
  // Recorded after the write has succeeded, so a resume does not count bytes that are missing from
  // disk. The value counts from the segment's start: offset 4096 with length 1024 records 5120.
  if (recorded) data->getStateFile().updateMAMDSegmentData(index, piece.bufferOffset + piece.length);
  if (!piece.lastPiece()) {
    // Counted down last: the download job may refill the buffer once this reaches 0.
    if (segment->bytesWithWriter.fetch_sub(piece.length) == piece.length) unblocks = true;
    state.store(COMPLETED);
    if (unblocks) data->getWriterBacklog().tellWriterWaiters();
    return kDone;
  }
  DLESegmentRecord record{segment->getSize(), index, segment->getBuffer()};
  if (data->callIntercepts(IDleIntercept::SEGMENT_WRITTEN, &record, sizeof(record)) != 0) {
    InternalErrorPacket packet;
    packet.type = INTERNAL_ERROR_SEGMENT_VALIDATION;
    packet.code = kValidationCode;
    packet.segmentIndex = static_cast<int64_t>(index);
    data->addErrorPacket(packet);
    logger()->error("", "failed to validate the segment (%d)", static_cast<int>(index));
    // The refused segment is emptied and its record set back to 0 before the new job, which starts
    // at offset 0, is queued.
    segment->resetSegment();
    if (recorded) data->getStateFile().updateMAMDSegmentData(index, 0);
    if (!data->createAndAddDownloadingJob(std::move(piece.owner), static_cast<int32_t>(index), 0, true)) {
      logger()->error("", "failed to create a new downloading job. Fatal Error");
    }
  } else {
    data->addProgressBytes(segment->getSize());
    piece.owner.release();
    data->getWriterBacklog().finishSegment();
  }
  if (data->getWriterBacklog().writerGaveBack(piece.bufferBytes)) unblocks = true;
  state.store(COMPLETED);
  if (unblocks) data->getWriterBacklog().tellWriterWaiters();
  return kDone;
}
