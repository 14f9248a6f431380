/*
 * Keeps segments in a map from segment number to slot and lends them out as raw pointers or as
 * SegmentHandles. Each filling of a slot gets a new serial; a handle carries it back through
 * giveBack, which frees the slot only when the serial still matches. Freed slots pass their
 * buffers to a spare list that allocateBuffer searches first. Methods ending in Locked expect the
 * caller to hold the pool's lock, which the public ones take.
 */
#include "download_engine/dle_segment_memory_pool.h"

#include <new>

#include "download_engine/dle_logger.h"

SegmentHandle::SegmentHandle(SegmentHandle&& other) noexcept
    : pool(other.pool), slot(other.slot), serial(other.serial), segment(other.segment) {
  other.pool = nullptr;
  other.segment = nullptr;
}

// The segment held so far goes back first; otherwise its slot would stay filled with no handle
// left to free it.
SegmentHandle& SegmentHandle::operator=(SegmentHandle&& other) noexcept {
  if (this != &other) {
    release();
    pool = other.pool;
    slot = other.slot;
    serial = other.serial;
    segment = other.segment;
    other.pool = nullptr;
    other.segment = nullptr;
  }
  return *this;
}

SegmentHandle::~SegmentHandle() { release(); }

void SegmentHandle::release() {
  // A moved-from or already released handle has null pointers here, so a segment is given back
  // once however often this runs. The slot number is kept, so index() still answers afterwards.
  if (pool != nullptr && segment != nullptr) pool->giveBack(slot, serial);
  pool = nullptr;
  segment = nullptr;
}

DLESegmentMemoryPool::~DLESegmentMemoryPool() {
  DLELockGuard guard(lock);
  freeAllLocked();
}

// Does not look at bytesWithWriter, so the writer must have finished with the segments before this
// runs. Capacity and the fills counter stay: because serials go on rising, a handle from before
// cannot match a slot filled later.
void DLESegmentMemoryPool::freeAllLocked() {
  for (auto& [index, held] : slots) {
    if (held.segment) held.segment->resetSegment();
  }
  slots.clear();
  spares.clear();
}

void DLESegmentMemoryPool::recycleLocked(DataSegment& segment) {
  Spare spare;
  // The buffer is taken out before the reset so that it outlives the segment. When the spare list
  // is full it goes away with the local spare.
  spare.bytes = segment.takeBuffer(spare.size);
  segment.resetSegment();
  if (spare.bytes && spares.size() < kMaxSpareBuffers) spares.push_back(std::move(spare));
}

void DLESegmentMemoryPool::freeSlotLocked(Slots::iterator slot) {
  if (slot->second.segment) recycleLocked(*slot->second.segment);
  slots.erase(slot);
}

bool DLESegmentMemoryPool::reserveSize(uint64_t count) {
  DLELockGuard guard(lock);
  freeAllLocked();
  capacity = count;
  return true;
}

bool DLESegmentMemoryPool::growLocked(uint64_t count) {
  // Only ever raises the capacity; a smaller count leaves it as it is and still returns true.
  if (count > capacity) capacity = count;
  return true;
}

bool DLESegmentMemoryPool::createNewPool(uint64_t count) {
  DLELockGuard guard(lock);
  return growLocked(count);
}

bool DLESegmentMemoryPool::fillLocked(uint64_t index, DataSegment** segment, uint64_t* serial) {
  auto existing = slots.find(index);
  // Freeing the old segment first puts its buffer among the spares, where the new segment can pick
  // it up.
  if (existing != slots.end()) freeSlotLocked(existing);
  std::unique_ptr<DataSegment> made(new (std::nothrow) DataSegment());
  if (!made) return false;
  *segment = made.get();
  try {
    // Numbering starts at 1 and runs across all slots. If segment 5 is filled as serial 9, freed
    // and filled again as serial 12, a handle still holding 9 no longer matches.
    slots.emplace(index, Slot{std::move(made), ++fills});
  } catch (const std::exception&) {
    *segment = nullptr;
    return false;
  }
  if (serial != nullptr) *serial = fills;
  return true;
}

bool DLESegmentMemoryPool::createAndGetSegmentFromPool(uint64_t index, DataSegment** segment) {
  DLELockGuard guard(lock);
  if (segment == nullptr) {
    dleLogger::getCurrentLogger()->warn("", "createAndGetSegmentFromPool: null param");
    return false;
  }
  if (index >= capacity) {
    dleLogger::getCurrentLogger()->warn("", "createAndGetSegmentFromPool : index (%d) out of bound (%d)",
                                        static_cast<int>(index), static_cast<int>(capacity));
    return false;
  }
  return fillLocked(index, segment);
}

bool DLESegmentMemoryPool::createNextSegmentInPool(uint64_t index, DataSegment** segment) {
  DLELockGuard guard(lock);
  if (segment == nullptr) {
    dleLogger::getCurrentLogger()->warn("", "createNextSegmentInPool: null param");
    return false;
  }
  // Doubles once, not until the index fits: with capacity 8, index 10 fits after growth to 16,
  // while index 20 is refused below. A capacity of 0 stays 0.
  if (index >= capacity) growLocked(capacity * 2);
  if (index >= capacity) {
    dleLogger::getCurrentLogger()->warn("", "too big index for a basic pool");
    return false;
  }
  return fillLocked(index, segment);
}

SegmentHandle DLESegmentMemoryPool::takeSegment(uint64_t index) {
  DLELockGuard guard(lock);
  DataSegment* segment = nullptr;
  uint64_t serial = 0;
  // On failure the caller gets an empty handle, which tests false and gives nothing back when
  // dropped.
  if (index >= capacity || !fillLocked(index, &segment, &serial)) return {};
  return SegmentHandle(this, index, serial, segment);
}

SegmentHandle DLESegmentMemoryPool::takeNextSegment(uint64_t index) {
  DLELockGuard guard(lock);
  if (index >= capacity) growLocked(capacity * 2);
  DataSegment* segment = nullptr;
  uint64_t serial = 0;
  if (index >= capacity || !fillLocked(index, &segment, &serial)) return {};
  return SegmentHandle(this, index, serial, segment);
}

void DLESegmentMemoryPool::giveBack(uint64_t index, uint64_t serial) {
  DLELockGuard guard(lock);
  auto slot = slots.find(index);
  // A slot freed or taken over since (a later filling of the same number) is not this handle's any more.
  if (slot == slots.end() || slot->second.serial != serial) return;
  // Pieces still with the writer read this buffer: the segment stays until all segments are freed.
  if (slot->second.segment->bytesWithWriter.load() > 0) return;
  freeSlotLocked(slot);
}

bool DLESegmentMemoryPool::freeSegmentInPool(uint64_t index) {
  DLELockGuard guard(lock);
  if (index >= capacity) {
    dleLogger::getCurrentLogger()->warn("", "freeSegmentInPool : index (%d) out of bound (%d)",
                                        static_cast<int>(index), static_cast<int>(capacity));
    return false;
  }
  auto slot = slots.find(index);
  if (slot != slots.end()) freeSlotLocked(slot);
  return true;
}

void DLESegmentMemoryPool::freeAllAvailableSegment() {
  DLELockGuard guard(lock);
  freeAllLocked();
}

bool DLESegmentMemoryPool::allocateBuffer(DataSegment& segment, uint64_t size) {
  {
    // The lock covers only the search of the spares; the block ends before allocateSegmentBuffer,
    // so other threads need not wait for an allocation.
    DLELockGuard guard(lock);
    if (segment.getBuffer() == nullptr) {
      // Searches from the newest spare and takes the first that is large enough, not the best fit.
      // The full size of the spare goes with it, so a later return records what the buffer can
      // really hold.
      for (auto spare = spares.rbegin(); spare != spares.rend(); ++spare) {
        if (spare->size < size) continue;
        segment.adoptBuffer(std::move(spare->bytes), spare->size);
        // A reverse iterator's base() points one element past it, so it is advanced first to make
        // erase hit the spare just used. The loop must end here because the erase invalidates its
        // iterators.
        spares.erase(std::next(spare).base());
        break;
      }
    }
  }
  return segment.allocateSegmentBuffer(size);
}

uint64_t DLESegmentMemoryPool::getCapacity() {
  DLELockGuard guard(lock);
  return capacity;
}

DataSegment* DLESegmentMemoryPool::getSegment(uint64_t index) {
  DLELockGuard guard(lock);
  auto slot = slots.find(index);
  return slot == slots.end() ? nullptr : slot->second.segment.get();
}

size_t DLESegmentMemoryPool::segmentsHeld() {
  DLELockGuard guard(lock);
  return slots.size();
}
