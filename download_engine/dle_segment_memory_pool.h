// DLESegmentMemoryPool: owns the download's DataSegments, addressed by segment number, so that the whole set is
// dropped at once when a download restarts or closes. Only the segments made are held: the capacity is a number,
// not an array, so memory does not follow the number of segments a file announces.
//
// A SegmentHandle is the right to work on one segment: the download job that fills it holds it and moves it on
// with the segment's last piece to the writer job, which gives the segment back when it is on disk (or moves it to
// a new download job when the client's validator refuses it). Dropping a handle frees the segment's slot, unless
// pieces of it are still with the writer; such a segment stays in the pool until it is freed with all the others.
//
// Buffers of segments given back are kept (a few dozen at most) for the next segments that need one, so a download
// does not touch fresh memory for every segment; a segment gets one only when it is about to be filled (queued
// segments hold none). Freeing all segments drops them too.
//
// Thread rules: every operation runs under the pool's lock, taken once per operation. A returned segment stays
// valid until its slot is freed or the pool is reserved again. Handles are moved, never shared; one thread uses a
// handle at a time. Ownership: the pool owns the segments; a handle does not outlive the pool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "download_engine/data_segment.h"
#include "download_engine/dle_lock.h"

class DLESegmentMemoryPool;

class SegmentHandle {
 public:
  SegmentHandle() = default;
  SegmentHandle(SegmentHandle&& other) noexcept;
  SegmentHandle& operator=(SegmentHandle&& other) noexcept;
  SegmentHandle(const SegmentHandle&) = delete;
  SegmentHandle& operator=(const SegmentHandle&) = delete;
  ~SegmentHandle();

  DataSegment* get() const { return segment; }
  DataSegment* operator->() const { return segment; }
  explicit operator bool() const { return segment != nullptr; }
  uint64_t index() const { return slot; }
  // Gives the segment back now: its slot is freed (its buffer kept for the next segment), or, while pieces of it
  // are still with the writer, left to the pool.
  void release();

 private:
  friend class DLESegmentMemoryPool;
  SegmentHandle(DLESegmentMemoryPool* pool, uint64_t slot, uint64_t serial, DataSegment* segment)
      : pool(pool), slot(slot), serial(serial), segment(segment) {}

  DLESegmentMemoryPool* pool = nullptr;
  uint64_t slot = 0;
  uint64_t serial = 0;  // which filling of the slot this handle owns
  DataSegment* segment = nullptr;
};

class DLESegmentMemoryPool {
 public:
  DLESegmentMemoryPool() = default;
  ~DLESegmentMemoryPool();
  DLESegmentMemoryPool(const DLESegmentMemoryPool&) = delete;
  DLESegmentMemoryPool& operator=(const DLESegmentMemoryPool&) = delete;

  // Frees every segment and sets the capacity to `count` empty slots.
  bool reserveSize(uint64_t count);
  // Grows the capacity to `count`, keeping the segments where they are.
  bool createNewPool(uint64_t count);
  // A new empty segment in the slot (replacing one there).
  bool createAndGetSegmentFromPool(uint64_t index, DataSegment** segment);
  // As above; an index at or past the capacity first doubles it.
  bool createNextSegmentInPool(uint64_t index, DataSegment** segment);
  bool freeSegmentInPool(uint64_t index);
  void freeAllAvailableSegment();

  // A buffer of `size` bytes for the segment: a kept one when there is one large enough, else a new one.
  bool allocateBuffer(DataSegment& segment, uint64_t size);

  // The same two as handles (an empty handle on failure).
  SegmentHandle takeSegment(uint64_t index);
  SegmentHandle takeNextSegment(uint64_t index);

  uint64_t getCapacity();
  // The segment in a slot, or null.
  DataSegment* getSegment(uint64_t index);
  // Segments held now (for statistics and tests).
  size_t segmentsHeld();

 private:
  friend class SegmentHandle;
  struct Slot {
    std::unique_ptr<DataSegment> segment;
    uint64_t serial = 0;
  };
  using Slots = std::map<uint64_t, Slot>;
  void giveBack(uint64_t index, uint64_t serial);
  bool growLocked(uint64_t count);
  bool fillLocked(uint64_t index, DataSegment** segment, uint64_t* serial = nullptr);
  void freeAllLocked();
  void freeSlotLocked(Slots::iterator slot);

  // Keeps the buffer of a segment that goes, for the next segment made (at most kMaxSpareBuffers).
  void recycleLocked(DataSegment& segment);

  static constexpr size_t kMaxSpareBuffers = 64;

  DLELock lock;
  uint64_t capacity = 0;
  uint64_t fills = 0;
  Slots slots;
  struct Spare {
    SegmentBuffer bytes;
    uint64_t size = 0;
  };
  std::vector<Spare> spares;
};
