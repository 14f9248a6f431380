// Decodes one raw LZMA2 stream that arrives in pieces into a single output area owned by the caller.
//
// Calling order: initDecoder once, decodeLZMA2 for each piece in stream order, exitDecoder once (also after a
// decoding failure). The decoded data lies in the output area from its start, in order. The area is the caller's:
// it is never freed here, and it still holds the data after exitDecoder.
//
// Thread rules: one helper is used by one thread at a time.
#pragma once

#include <lzma.h>

namespace QUILUtils {

class LZMAHelper {
 public:
  // decodeLZMA2's answer when the stream cannot go on: the output area is full, the piece is empty, or the stream
  // has already ended.
  static constexpr int kNoProgress = 1;

  LZMAHelper();
  ~LZMAHelper();
  LZMAHelper(const LZMAHelper&) = delete;
  LZMAHelper& operator=(const LZMAHelper&) = delete;

  // Reads one LZMA2 property byte from `props`; false when the decoder cannot be set up for it. The dictionary is
  // never larger than the stream's own nor than `dictionaryLimit` (0: the area's size), since no match of a result
  // that size reaches further back.
  bool initDecoder(char* props, char* output, unsigned long outputSize, unsigned long dictionaryLimit = 0);
  // Decodes one piece, writing no further than `outputLimit` bytes into the area. 0 on success with `decodedTotal`
  // set to the bytes decoded since initDecoder; kNoProgress on a stall; else the decoder's error code.
  int decodeLZMA2(char* input, unsigned long inputLength, unsigned long outputLimit, unsigned long& decodedTotal);
  // Releases the decoder's memory; true.
  bool exitDecoder();

  // For output written out piece by piece: the next decoding starts at the area's start again, while the decoded
  // total keeps counting. The dictionary is the decoder's own, so the area may be smaller than the whole result.
  void rewindOutput() { position_ = 0; }
  // Bytes of the last piece that the decoder did not take (the area filled first, or the stream ended).
  unsigned long inputLeft() const { return static_cast<unsigned long>(stream_.avail_in); }
  // True once the stream's end mark was decoded.
  bool finished() const { return finished_; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool initialised_ = false;
  bool finished_ = false;
  unsigned char* output_ = nullptr;
  unsigned long outputSize_ = 0;
  unsigned long position_ = 0;
  unsigned long total_ = 0;
};

}  // namespace QUILUtils
