// Bodies in each content coding a server may send, made with the coding's own library, for the download tests.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

#include "testsupport/http_test_server.h"

namespace codedbodies {

inline std::string Gzip(const std::string& data) { return testsupport::HttpTestServer::Gzip(data); }

// A zlib stream (windowBits 15) or raw deflate data (-15), as servers send under "deflate".
inline std::string Deflate(const std::string& data, int windowBits = MAX_WBITS) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline std::string RawDeflate(const std::string& data) { return Deflate(data, -MAX_WBITS); }

inline std::string Brotli(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size + 16, '\0');
  size = out.size();
  // A middle quality: the best one takes seconds for a few hundred kilobytes.
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

inline std::string Zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(size)) return {};
  out.resize(size);
  return out;
}

}  // namespace codedbodies
