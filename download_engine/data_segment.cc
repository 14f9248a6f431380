#include "download_engine/data_segment.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "download_engine/dle_logger.h"

namespace {

constexpr uint64_t kHugePage = 2ull << 20;

// Large buffers are aligned to and marked for huge pages: a segment's first touch then faults once per 2 MiB
// instead of once per page, and page faults of a process's threads contend for one memory map.
unsigned char* AllocateBuffer(uint64_t length) {
  void* bytes = nullptr;
  if (length >= kHugePage) {
    if (posix_memalign(&bytes, kHugePage, length) != 0) return nullptr;
    madvise(bytes, length, MADV_HUGEPAGE);  // advice only: without huge pages the buffer still works
    return static_cast<unsigned char*>(bytes);
  }
  return static_cast<unsigned char*>(malloc(length));
}

}  // namespace

void SegmentBufferFree::operator()(unsigned char* bytes) const { free(bytes); }

DataSegment::DataSegment(uint64_t newStart, uint64_t newSize, uint64_t newIndex) {
  init(newStart, newSize, newIndex);
  resetSegment();
}

void DataSegment::init(uint64_t newStart, uint64_t newSize, uint64_t newIndex) {
  start = newStart;
  size = newSize;
  index = newIndex;
  end = newSize == 0 ? 0 : newStart + newSize - 1;
}

bool DataSegment::allocateSegmentBuffer(uint64_t wanted) {
  const uint64_t length = wanted == 0 ? size : wanted;
  // A buffer given back by an earlier segment serves when it is large enough.
  if (buffer && bufferSize >= length) return true;
  buffer.reset(AllocateBuffer(length == 0 ? 1 : length));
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

void DataSegment::adoptBuffer(SegmentBuffer spare, uint64_t spareSize) {
  if (buffer || !spare) return;
  buffer = std::move(spare);
  bufferSize = spareSize;
}

SegmentBuffer DataSegment::takeBuffer(uint64_t& takenSize) {
  takenSize = bufferSize;
  bufferSize = 0;
  return std::move(buffer);
}
