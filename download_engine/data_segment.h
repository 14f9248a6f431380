// DataSegment: one byte range of the remote file (start, size, index), its receive buffer (made on demand) and
// the count of bytes received. Segments are owned by the download's segment pool and addressed by index.
//
// Thread rules: one download job fills a segment at a time; the writer reads only the parts already handed to it,
// and `bytesWithWriter` counts those not yet written, so a job that starts the segment over waits until the writer
// is done with them. `lock` is for callers that share a segment otherwise. Ownership: the segment owns its buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "download_engine/dle_lock.h"

// A segment's receive buffer, from the C allocator (large ones aligned for huge pages).
struct SegmentBufferFree {
  void operator()(unsigned char* bytes) const;
};
using SegmentBuffer = std::unique_ptr<unsigned char[], SegmentBufferFree>;

class DataSegment {
 public:
  DataSegment() = default;
  DataSegment(uint64_t start, uint64_t size, uint64_t index);

  void init(uint64_t start, uint64_t size, uint64_t index);
  // size 0: the segment's size. True when a buffer is present afterwards.
  bool allocateSegmentBuffer(uint64_t size = 0);
  // Both counts 0.
  void resetSegmentInfo();
  // Both counts 0 and the buffer freed.
  void resetSegment();
  // A spare buffer for a segment that has none (the pool recycles buffers: touching fresh memory is costly).
  void adoptBuffer(SegmentBuffer spare, uint64_t spareSize);
  SegmentBuffer takeBuffer(uint64_t& takenSize);

  uint64_t getSize() const { return size; }
  uint64_t getIndex() const { return index; }
  uint64_t getStart() const { return start; }
  uint64_t getEnd() const { return end; }
  unsigned char* getBuffer() const { return buffer.get(); }
  uint64_t getBufferSize() const { return bufferSize; }

  DLELock lock;
  uint64_t received = 0;  // bytes of the segment received so far
  uint64_t secondCount = 0;  // reset together with received
  std::atomic<uint64_t> bytesWithWriter{0};  // handed to writer jobs in pieces, not yet written

 private:
  uint64_t size = 0;
  uint64_t index = 0;
  SegmentBuffer buffer;
  uint64_t bufferSize = 0;
  uint64_t start = 0;
  uint64_t end = 0;  // start + size − 1; 0 for an empty segment
};
