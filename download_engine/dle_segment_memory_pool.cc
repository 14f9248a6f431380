#include "download_engine/dle_segment_memory_pool.h"

#include <new>

#include "download_engine/dle_logger.h"

DLESegmentMemoryPool::~DLESegmentMemoryPool() {
  DLELockGuard guard(lock);
  freeAllLocked();
}

void DLESegmentMemoryPool::freeAllLocked() {
  for (std::unique_ptr<DataSegment>& slot : slots) {
    if (slot) slot->resetSegment();
    slot.reset();
  }
  spares.clear();
}

void DLESegmentMemoryPool::recycleLocked(DataSegment& segment) {
  Spare spare;
  spare.bytes = segment.takeBuffer(spare.size);
  segment.resetSegment();
  if (spare.bytes && spares.size() < kMaxSpareBuffers) spares.push_back(std::move(spare));
}

bool DLESegmentMemoryPool::reserveSize(uint64_t count) {
  DLELockGuard guard(lock);
  freeAllLocked();
  slots.clear();
  slots.shrink_to_fit();
  try {
    slots.resize(count);
  } catch (const std::exception&) {
    dleLogger::getCurrentLogger()->warn("", "failed to allocate memory of size (%d) in the segment Pool",
                                        static_cast<int>(count));
    slots.clear();
    return false;
  }
  return true;
}

bool DLESegmentMemoryPool::growLocked(uint64_t count) {
  if (count <= slots.size()) return true;
  try {
    slots.resize(count);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool DLESegmentMemoryPool::createNewPool(uint64_t count) {
  DLELockGuard guard(lock);
  return growLocked(count);
}

bool DLESegmentMemoryPool::fillLocked(uint64_t index, DataSegment** segment) {
  std::unique_ptr<DataSegment>& slot = slots[index];
  if (slot) recycleLocked(*slot);
  slot.reset(new (std::nothrow) DataSegment());
  if (!slot) return false;
  if (!spares.empty()) {
    slot->adoptBuffer(std::move(spares.back().bytes), spares.back().size);
    spares.pop_back();
  }
  *segment = slot.get();
  return true;
}

bool DLESegmentMemoryPool::createAndGetSegmentFromPool(uint64_t index, DataSegment** segment) {
  DLELockGuard guard(lock);
  if (segment == nullptr) {
    dleLogger::getCurrentLogger()->warn("", "createAndGetSegmentFromPool: null param");
    return false;
  }
  if (index >= slots.size()) {
    dleLogger::getCurrentLogger()->warn("", "createAndGetSegmentFromPool : index (%d) out of bound (%d)",
                                        static_cast<int>(index), static_cast<int>(slots.size()));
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
  if (index >= slots.size()) growLocked(slots.size() * 2);
  if (index >= slots.size()) {
    dleLogger::getCurrentLogger()->warn("", "too big index for a basic pool");
    return false;
  }
  return fillLocked(index, segment);
}

bool DLESegmentMemoryPool::freeSegmentInPool(uint64_t index) {
  DLELockGuard guard(lock);
  if (index >= slots.size()) {
    dleLogger::getCurrentLogger()->warn("", "freeSegmentInPool : index (%d) out of bound (%d)",
                                        static_cast<int>(index), static_cast<int>(slots.size()));
    return false;
  }
  if (slots[index]) recycleLocked(*slots[index]);
  slots[index].reset();
  return true;
}

void DLESegmentMemoryPool::freeAllAvailableSegment() {
  DLELockGuard guard(lock);
  freeAllLocked();
}

uint64_t DLESegmentMemoryPool::getCapacity() {
  DLELockGuard guard(lock);
  return slots.size();
}

DataSegment* DLESegmentMemoryPool::getSegment(uint64_t index) {
  DLELockGuard guard(lock);
  return index < slots.size() ? slots[index].get() : nullptr;
}
