#include "preferences/signature_md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(const uint8_t digest[16]) {
  std::string text;
  char part[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(part, sizeof(part), "%02x", digest[i]);
    text += part;
  }
  return text;
}

std::string Digest(const std::string& input, size_t split) {
  qpm::MD5Context context;
  qpm::MD5Init(context);
  const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
  qpm::MD5Update(context, bytes, split);
  qpm::MD5Update(context, bytes + split, input.size() - split);
  uint8_t digest[16];
  qpm::MD5Final(digest, context);
  return Hex(digest);
}

// Digests worked out once, outside this code, from the signature's byte order: message words read most
// significant byte first, length words as in RFC 1321, state words written most significant byte first.
TEST(SignatureMd5Test, DigestsAcrossBlockBoundaries) {
  const std::string pattern = "The quick brown fox jumps over the lazy dog 0123456789ABCDEFGHIJKLMNOP";
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", "abc", "142d0f234a271aa946ed858ff3a7af3e"},
      {"55 bytes: padding fits one block", pattern.substr(0, 55), "2e3783f0ed10eb38bd71ec255bc316d2"},
      {"56 bytes: length spills into a second block", pattern.substr(0, 56), "7dbbcab98ca4de16d98402dd07029b8f"},
      {"63 bytes", pattern.substr(0, 63), "e7f9c6c80e9d4a511c1093c98fc46e29"},
      {"64 bytes: one whole block", pattern.substr(0, 64), "41f1102f1c8e470cb704fcf8f8d26a00"},
      {"65 bytes", pattern.substr(0, 65), "3ad4ccec7b29b4205ad8cb9a425494b4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed whole and in two pieces split at several places, including inside and at a block edge.
    for (size_t split : {size_t{0}, size_t{1}, c.input.size() / 2, c.input.size()}) {
      EXPECT_EQ(Digest(c.input, split), c.digest) << "split at " << split;
    }
  }
}

}  // namespace
