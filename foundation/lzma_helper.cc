#include "foundation/lzma_helper.h"

#include <algorithm>
#include <cstdlib>

namespace QUILUtils {
namespace {

// liblzma refuses dictionaries below this size.
constexpr uint32_t kSmallestDictionary = 4096;

}  // namespace

LZMAHelper::LZMAHelper() = default;

LZMAHelper::~LZMAHelper() { exitDecoder(); }

bool LZMAHelper::initDecoder(char* props, char* output, unsigned long outputSize, unsigned long dictionaryLimit) {
  exitDecoder();
  output_ = reinterpret_cast<unsigned char*>(output);
  outputSize_ = outputSize;
  position_ = 0;
  total_ = 0;
  finished_ = false;
  if (props == nullptr) return false;

  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  const uint8_t propertyByte = static_cast<uint8_t>(*props);
  if (lzma_properties_decode(&filters[0], nullptr, &propertyByte, 1) != LZMA_OK) return false;
  // The whole result fits in the output area, so no match reaches further back than its size: a larger dictionary
  // would only cost memory.
  auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
  const uint64_t needed = std::max<uint64_t>(kSmallestDictionary, dictionaryLimit != 0 ? dictionaryLimit : outputSize);
  if (options->dict_size > needed) options->dict_size = static_cast<uint32_t>(needed);

  stream_ = LZMA_STREAM_INIT;
  const lzma_ret ret = lzma_raw_decoder(&stream_, filters);
  std::free(options);  // liblzma's default allocator is malloc
  if (ret != LZMA_OK) {
    lzma_end(&stream_);
    return false;
  }
  initialised_ = true;
  return true;
}

int LZMAHelper::decodeLZMA2(char* input, unsigned long inputLength, unsigned long outputLimit,
                            unsigned long& decodedTotal) {
  if (!initialised_ || finished_) return kNoProgress;
  const unsigned long limit = std::min(outputLimit, outputSize_);
  const unsigned long startPosition = position_;

  stream_.next_in = reinterpret_cast<const uint8_t*>(input);
  stream_.avail_in = input != nullptr ? inputLength : 0;
  lzma_ret ret = LZMA_OK;
  // One call normally takes the whole piece; go on while it makes progress and there is room.
  while (stream_.avail_in > 0 && position_ < limit) {
    const size_t inBefore = stream_.avail_in;
    stream_.next_out = output_ + position_;
    stream_.avail_out = limit - position_;
    ret = lzma_code(&stream_, LZMA_RUN);
    position_ = static_cast<unsigned long>(stream_.next_out - output_);
    if (ret == LZMA_STREAM_END) {
      finished_ = true;
      break;
    }
    if (ret != LZMA_OK) break;
    if (stream_.avail_in == inBefore && stream_.avail_out > 0) break;
  }
  const bool consumed = stream_.avail_in != (input != nullptr ? inputLength : 0);
  if (ret != LZMA_OK && ret != LZMA_STREAM_END && ret != LZMA_BUF_ERROR) return static_cast<int>(ret);
  total_ += position_ - startPosition;
  if (!consumed && position_ == startPosition) return kNoProgress;
  decodedTotal = total_;
  return 0;
}

bool LZMAHelper::exitDecoder() {
  if (initialised_) lzma_end(&stream_);
  stream_ = LZMA_STREAM_INIT;
  initialised_ = false;
  return true;
}

}  // namespace QUILUtils
