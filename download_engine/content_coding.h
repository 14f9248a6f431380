// The content codings of a single-stream download: the response's "Content-Encoding" taken apart, and the file the
// server sent decoded back into the file it coded.
//
// The engine decodes every coding libcurl decodes: "gzip" (and its alias "x-gzip"), "deflate" (a zlib stream, or
// the raw deflate data some servers send under that name), "br" and "zstd"; "identity" is no coding. Names are
// compared without regard to case, and codings listed one after another (separated by commas, or in repeated
// headers joined so) were applied in that order, so the last one is undone first. Any other coding cannot be
// decoded: the download fails rather than keep bytes that are not the file's. A coded stream decodes only when it
// reaches its proper end (every gzip member and zstd frame complete, nothing after a deflate or br stream); a
// stream cut short is a failure, never a shorter file.
//
// Thread rules: pure functions; a decoding belongs to the calling thread. Ownership: the descriptors are the
// caller's.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dleContentCoding {

enum class Coding { kGzip, kDeflate, kBrotli, kZstd };

// The codings of a Content-Encoding value in the order they were applied (empty for none or only "identity");
// nullopt when one cannot be decoded, whose name (as sent) goes to `unknown`.
std::optional<std::vector<Coding>> ParseContentEncoding(const std::string& value, std::string* unknown = nullptr);

// Reads `in` to its end and writes the decoded bytes to `out`, undoing `codings` last first. False when a read or
// write fails, or when a stream is damaged or does not reach its end.
bool DecodeFile(int in, int out, const std::vector<Coding>& codings);

}  // namespace dleContentCoding
