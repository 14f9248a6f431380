// WriterPiece: one piece of a segment for the writer. The last piece carries the segment itself (its owner moves
// to the writer job); an earlier piece only points at a segment that its download job still owns and fills, and
// is counted in the segment's bytesWithWriter until it is written.
//
// Thread rules: a plain record, moved from the downloader to the writer job. Ownership: as above.
#pragma once

#include <cstdint>

#include "download_engine/data_segment.h"
#include "download_engine/dle_segment_memory_pool.h"

struct WriterPiece {
  SegmentHandle owner;          // the last piece: the segment
  DataSegment* view = nullptr;  // an earlier piece: the segment its download job owns
  int32_t index = 0;
  uint64_t bufferOffset = 0;
  uint64_t length = 0;
  uint64_t filePosition = 0;
  uint64_t bufferBytes = 0;     // the last piece: its segment's buffer, counted in buffersWithWriter

  DataSegment* segment() const { return owner ? owner.get() : view; }
  bool lastPiece() const { return static_cast<bool>(owner); }
};
