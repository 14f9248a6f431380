/*
 * Keeps one byte range's bounds and counts, and lets its receive buffer outlive the range:
 * takeBuffer hands the memory out, adoptBuffer puts it into another segment, and
 * allocateSegmentBuffer allocates only when what is there is too small.
 */
#include "download_engine/data_segment.h"

#include <new>

#include "download_engine/dle_logger.h"

DataSegment::DataSegment(uint64_t newStart, uint64_t newSize, uint64_t newIndex) {
  init(newStart, newSize, newIndex);
  resetSegment();
}

void DataSegment::init(uint64_t newStart, uint64_t newSize, uint64_t newIndex) {
  start = newStart;
  size = newSize;
  index = newIndex;
  // The end is inclusive: start 100 and size 50 give 149.
  end = newSize == 0 ? 0 : newStart + newSize - 1;
}

bool DataSegment::allocateSegmentBuffer(uint64_t wanted) {
  const uint64_t length = wanted == 0 ? size : wanted;
  // A buffer given back by an earlier segment serves when it is large enough.
  if (buffer && bufferSize >= length) return true;
  // A zero length still allocates one byte, so success means a non-null buffer.
  buffer.reset(new (std::nothrow) unsigned char[length == 0 ? 1 : length]);
  if (!buffer) {
    dleLogger::getCurrentLogger()->error("", "failed to allocate memory for segment buffer of size - %d",
                                         static_cast<int>(length));
    return false;
  }
  bufferSize = length;
  return true;
}

void DataSegment::resetSegmentInfo() {
  received = 0;
  secondCount = 0;
}

void DataSegment::resetSegment() {
  resetSegmentInfo();
  buffer.reset();
  bufferSize = 0;
}

void DataSegment::adoptBuffer(std::unique_ptr<unsigned char[]> spare, uint64_t spareSize) {
  // A segment that already has a buffer keeps it; the spare is then freed on return.
  if (buffer || !spare) return;
  buffer = std::move(spare);
  bufferSize = spareSize;
}

std::unique_ptr<unsigned char[]> DataSegment::takeBuffer(uint64_t& takenSize) {
  takenSize = bufferSize;
  bufferSize = 0;
  return std::move(buffer);
}
