// DLESegmentMemoryPool: owns the download's DataSegments in an array indexed by segment number, so that jobs and
// the writer refer to a segment by index and the whole set is dropped at once when a download restarts or closes.
//
// Buffers of segments given back are kept (a few dozen at most) for the next segments made, so a download does not
// touch fresh memory for every segment; freeing all segments drops them too.
//
// Thread rules: every operation runs under the pool's lock, taken once per operation. A returned segment stays
// valid until its slot is freed or the pool is reserved again. Ownership: the pool owns the segments.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "download_engine/data_segment.h"
#include "download_engine/dle_lock.h"

class DLESegmentMemoryPool {
 public:
  DLESegmentMemoryPool() = default;
  ~DLESegmentMemoryPool();
  DLESegmentMemoryPool(const DLESegmentMemoryPool&) = delete;
  DLESegmentMemoryPool& operator=(const DLESegmentMemoryPool&) = delete;

  // Frees every segment and makes `count` empty slots.
  bool reserveSize(uint64_t count);
  // Grows to `count` slots, keeping the segments where they are.
  bool createNewPool(uint64_t count);
  // A new empty segment in the slot (replacing one there).
  bool createAndGetSegmentFromPool(uint64_t index, DataSegment** segment);
  // As above; an index at or past the end first doubles the capacity.
  bool createNextSegmentInPool(uint64_t index, DataSegment** segment);
  bool freeSegmentInPool(uint64_t index);
  void freeAllAvailableSegment();

  uint64_t getCapacity();
  // The segment in a slot, or null.
  DataSegment* getSegment(uint64_t index);

 private:
  bool growLocked(uint64_t count);
  bool fillLocked(uint64_t index, DataSegment** segment);
  void freeAllLocked();

  // Keeps the buffer of a segment that goes, for the next segment made (at most kMaxSpareBuffers).
  void recycleLocked(DataSegment& segment);

  static constexpr size_t kMaxSpareBuffers = 64;

  DLELock lock;
  std::vector<std::unique_ptr<DataSegment>> slots;
  struct Spare {
    std::unique_ptr<unsigned char[]> bytes;
    uint64_t size = 0;
  };
  std::vector<Spare> spares;
};
