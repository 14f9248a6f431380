// DataSegment: one byte range of the remote file (start, size, index), its receive buffer (made on demand) and
// the count of bytes received. Segments are owned by the download's segment pool and addressed by index.
//
// Thread rules: one download job fills a segment at a time; the writer reads only the parts already handed to it.
// `lock` is for callers that share a segment otherwise. Ownership: the segment owns its buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "download_engine/dle_lock.h"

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
  void adoptBuffer(std::unique_ptr<unsigned char[]> spare, uint64_t spareSize);
  std::unique_ptr<unsigned char[]> takeBuffer(uint64_t& takenSize);

  uint64_t getSize() const { return size; }
  uint64_t getIndex() const { return index; }
  uint64_t getStart() const { return start; }
  uint64_t getEnd() const { return end; }
  unsigned char* getBuffer() const { return buffer.get(); }
  uint64_t getBufferSize() const { return bufferSize; }

  DLELock lock;
  uint64_t received = 0;  // bytes of the segment received so far
  uint64_t secondCount = 0;  // reset together with received

 private:
  uint64_t size = 0;
  uint64_t index = 0;
  std::unique_ptr<unsigned char[]> buffer;
  uint64_t bufferSize = 0;
  uint64_t start = 0;
  uint64_t end = 0;  // start + size − 1; 0 for an empty segment
};
