/*
 * Undoes HTTP content codings (gzip, deflate, Brotli, Zstandard) on a file without holding it in
 * memory. ParseContentEncoding turns the header value into a list of codings, and DecodeFile
 * builds one stage for each, last applied first. Chunks read are pushed into the first stage,
 * whose sink calls the next stage's feed directly, down to the write into the output file; a false
 * from that chain ends the decoding. A cut-off stream shows no error while its bytes last, so the
 * stages are asked at the end whether they finished.
 */
#include "download_engine/content_coding.h"

#include <brotli/decode.h>
#include <strings.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <memory>

#include "platform/open_file.h"
#include "platform/safe_open.h"

namespace dleContentCoding {
namespace {

constexpr size_t kChunk = 1 << 18;

struct Name {
  const char* text;
  std::optional<Coding> coding;  // none: no coding at all
};
// The names libcurl decodes, and the one that means no coding.
constexpr Name kNames[] = {
    {"identity", std::nullopt},      {"gzip", Coding::kGzip}, {"x-gzip", Coding::kGzip},
    {"deflate", Coding::kDeflate},   {"br", Coding::kBrotli}, {"zstd", Coding::kZstd},
};

std::string Trimmed(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// Where a stage hands its decoded bytes; false stops the decoding.
using Sink = std::function<bool(const unsigned char* data, size_t size)>;

// One coding being undone.
class Stage {
 public:
  virtual ~Stage() = default;
  // Takes coded bytes; false when the stream is damaged or the sink refused.
  virtual bool feed(const unsigned char* data, size_t size, const Sink& next) = 0;
  // The coded stream ended where it must.
  virtual bool ended() const = 0;
};

// gzip members one after another, or a zlib or raw deflate stream.
class ZlibStage : public Stage {
 public:
  explicit ZlibStage(Coding coding) : coding_(coding), out_(kChunk) {}
  ~ZlibStage() override {
    if (initialised_) inflateEnd(&stream_);
  }

  bool feed(const unsigned char* data, size_t size, const Sink& next) override {
    if (initialised_) return inflateBytes(data, size, next);
    if (coding_ == Coding::kGzip) return open(16 + MAX_WBITS) && inflateBytes(data, size, next);
    // "deflate": the first two bytes tell a zlib header from raw deflate data, as libcurl reads it.
    head_.append(reinterpret_cast<const char*>(data), size);
    // One byte cannot settle the format, so it waits in head_; if the file ends here, ended() is
    // false because nothing was opened.
    if (head_.size() < 2) return true;
    const auto first = static_cast<unsigned char>(head_[0]);
    const auto second = static_cast<unsigned char>(head_[1]);
    // 0x78 0x9c passes: the low four bits of the first byte are 8, and 0x789c is 30876, which is
    // 31 * 996. 0x4b 0x4c has 11 in those bits and is read as raw deflate.
    const bool zlib = (first & 0x0f) == Z_DEFLATED && ((first << 8) | second) % 31 == 0;
    const std::string held = std::move(head_);
    head_.clear();
    // The held bytes are replayed from the first one, because zlib parses the header itself;
    // negative window bits mean no header and no checksum.
    return open(zlib ? MAX_WBITS : -MAX_WBITS) &&
           inflateBytes(reinterpret_cast<const unsigned char*>(held.data()), held.size(), next);
  }
  bool ended() const override { return initialised_ && ended_; }

 private:
  bool open(int windowBits) {
    initialised_ = inflateInit2(&stream_, windowBits) == Z_OK;
    return initialised_;
  }
  bool inflateBytes(const unsigned char* data, size_t size, const Sink& next) {
    stream_.next_in = const_cast<unsigned char*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    while (stream_.avail_in > 0) {
      // Looked at only while bytes remain, so a member that ends exactly with its chunk leaves
      // ended_ set until another chunk comes.
      if (ended_) {
        // Only gzip goes on after its end, with another member.
        if (coding_ != Coding::kGzip || inflateReset(&stream_) != Z_OK) return false;
        ended_ = false;
      }
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return false;
      const size_t produced = out_.size() - stream_.avail_out;
      if (produced > 0 && !next(out_.data(), produced)) return false;
      if (result == Z_STREAM_END) ended_ = true;
      // No progress although there was input and room for output: another pass would do the same
      // for ever.
      if (result == Z_BUF_ERROR && produced == 0) return false;
    }
    return true;
  }

  const Coding coding_;
  z_stream stream_{};
  bool initialised_ = false;
  bool ended_ = false;
  std::string head_;  // "deflate": the bytes read before the format is known
  std::vector<unsigned char> out_;
};

class BrotliStage : public Stage {
 public:
  BrotliStage() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)), out_(kChunk) {}
  ~BrotliStage() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }
  bool feed(const unsigned char* data, size_t size, const Sink& next) override {
    if (state_ == nullptr) return false;
    if (ended_) return size == 0;  // nothing may follow the stream
    size_t availableIn = size;
    const uint8_t* nextIn = data;
    for (;;) {
      size_t availableOut = out_.size();
      uint8_t* nextOut = out_.data();
      const BrotliDecoderResult result =
          BrotliDecoderDecompressStream(state_, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
      const size_t produced = out_.size() - availableOut;
      if (produced > 0 && !next(out_.data(), produced)) return false;
      if (result == BROTLI_DECODER_RESULT_ERROR) return false;
      if (result == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        return availableIn == 0;
      }
      // The result left over is a full output buffer, which goes round again with the buffer
      // emptied. When the decoder asks for more input it has taken all of this chunk, so returning
      // loses nothing.
      if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }
  bool ended() const override { return ended_; }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
  std::vector<unsigned char> out_;
};

// Zstandard frames one after another: the decoder starts a new frame by itself when bytes follow a
// finished one, so there is no reset as in ZlibStage.
class ZstdStage : public Stage {
 public:
  ZstdStage() : stream_(ZSTD_createDStream()), out_(kChunk) {
    if (stream_ != nullptr) ZSTD_initDStream(stream_);
  }
  ~ZstdStage() override {
    if (stream_ != nullptr) ZSTD_freeDStream(stream_);
  }
  bool feed(const unsigned char* data, size_t size, const Sink& next) override {
    if (stream_ == nullptr) return false;
    ZSTD_inBuffer input{data, size, 0};
    while (input.pos < input.size || flushing_) {
      ZSTD_outBuffer output{out_.data(), out_.size(), 0};
      const size_t result = ZSTD_decompressStream(stream_, &output, &input);
      if (ZSTD_isError(result)) return false;
      if (output.pos > 0 && !next(out_.data(), output.pos)) return false;
      // A frame ends at 0; a full output buffer may hold back more of it.
      frameEnded_ = result == 0;
      flushing_ = output.pos == output.size;
      sawFrame_ = true;
    }
    return true;
  }
  bool ended() const override { return sawFrame_ && frameEnded_; }

 private:
  ZSTD_DStream* stream_;
  bool frameEnded_ = false;
  bool flushing_ = false;
  bool sawFrame_ = false;
  std::vector<unsigned char> out_;
};

std::unique_ptr<Stage> MakeStage(Coding coding) {
  switch (coding) {
    case Coding::kGzip:
    case Coding::kDeflate:
      return std::make_unique<ZlibStage>(coding);
    case Coding::kBrotli:
      return std::make_unique<BrotliStage>();
    case Coding::kZstd:
      return std::make_unique<ZstdStage>();
  }
  // A new Coding needs a case above: DecodeFile calls its stages without a null check.
  return nullptr;
}

}  // namespace

// Keeps the header's order, which is the order the codings were applied in. "gzip, , BR" gives
// gzip and Brotli, the empty item being skipped; "identity" gives an empty list, which means
// nothing to undo; "gzip, foo" gives nullopt with "foo" in unknown.
std::optional<std::vector<Coding>> ParseContentEncoding(const std::string& value, std::string* unknown) {
  std::vector<Coding> codings;
  size_t start = 0;
  // Equality is allowed for a trailing comma: "gzip," leaves start at 5, the size, where substr
  // still returns an empty string, which is skipped.
  while (start <= value.size()) {
    const size_t comma = value.find(',', start);
    const std::string name = Trimmed(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!name.empty()) {
      const Name* known = nullptr;
      for (const Name& entry : kNames) {
        if (strcasecmp(entry.text, name.c_str()) == 0) known = &entry;
      }
      if (known == nullptr) {
        if (unknown != nullptr) *unknown = name;
        return std::nullopt;
      }
      if (known->coding) codings.push_back(*known->coding);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return codings;
}

// For gzip then Brotli, stage 0 is Brotli and stage 1 gzip: sinks[0] feeds the gzip stage and
// sinks[1] writes to out. With no codings the file is copied as it is. Empty input succeeds only
// in that case, as a stage that was never fed has not ended. A false result can leave decoded
// bytes in out.
bool DecodeFile(int in, int out, const std::vector<Coding>& codings) {
  // Stage 0 undoes the coding applied last.
  std::vector<std::unique_ptr<Stage>> stages;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) stages.push_back(MakeStage(*it));
  // sinks[i] takes what stage i decoded: the next stage, or the output file.
  std::vector<Sink> sinks(stages.size());
  for (size_t i = stages.size(); i-- > 0;) {
    if (i + 1 == stages.size()) {
      sinks[i] = [out](const unsigned char* data, size_t size) { return platform::WriteAll(out, data, size); };
    } else {
      Stage* next = stages[i + 1].get();
      // The pointer stays valid because sinks got its full size before the loop; growing it here
      // would leave the earlier lambdas pointing at freed memory.
      const Sink* after = &sinks[i + 1];
      sinks[i] = [next, after](const unsigned char* data, size_t size) { return next->feed(data, size, *after); };
    }
  }
  std::vector<unsigned char> input(kChunk);
  for (;;) {
    const ssize_t got = platform::ReadUpTo(in, input.data(), input.size());
    if (got < 0) return false;
    if (got == 0) break;
    if (stages.empty()) {
      if (!platform::WriteAll(out, input.data(), static_cast<size_t>(got))) return false;
    } else if (!stages[0]->feed(input.data(), static_cast<size_t>(got), sinks[0])) {
      return false;
    }
  }
  // Every stage is checked, not just the first: a complete Brotli stream can still carry a gzip
  // file that was cut short.
  for (const auto& stage : stages) {
    if (!stage->ended()) return false;
  }
  return true;
}

}  // namespace dleContentCoding
