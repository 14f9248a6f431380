/*
 * Computes the 16-byte signature digest over a context that MD5Init sets up, MD5Update feeds in
 * pieces of any size and MD5Final closes. Input is copied into the context's buffer before a block
 * is processed, because the byte swap works in place and the caller's data is const. The buffer's
 * fill level is not stored: it is count modulo 64. MD5Final zeroes the context, so MD5Init must
 * run before it is used again.
 */
#include "preferences/signature_md5.h"

#include <cstring>

namespace qpm {
namespace {

constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Indexed by round like kSines. The amounts lie between 4 and 23, which keeps RotateLeft within
// its range.
constexpr int kShifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                             14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             4,  11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Needs bits from 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
uint32_t RotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

// Reverses the bytes of each of the first `words` 4-byte groups in place.
void ReverseWords(uint8_t* bytes, int words) {
  for (int i = 0; i < words; ++i) {
    uint8_t* w = bytes + 4 * i;
    uint8_t a = w[0], b = w[1];
    w[0] = w[3];
    w[1] = w[2];
    w[2] = b;
    w[3] = a;
  }
}

void StoreLittleEndian(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void TransformReversed(MD5Context& context, uint8_t block[64]) {
  ReverseWords(block, 16);
  MD5Transform(context.state, block);
}

}  // namespace

void MD5Init(MD5Context& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  context.count = 0;
  std::memset(context.buffer, 0, sizeof(context.buffer));
}

void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // The casts come before the shifts because a byte would otherwise be promoted to int, and 0x80
    // shifted by 24 would run into the sign bit.
    m[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 16) | (static_cast<uint32_t>(block[4 * i + 3]) << 24);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Picks the message word: round 16 gives 81 % 16 = 1, round 17 gives 86 % 16 = 6, so the 16
      // rounds visit the 16 words in a new order.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t next = d;
    d = c;
    c = b;
    b = b + RotateLeft(a + f + kSines[i] + m[g], kShifts[i]);
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5Update(MD5Context& context, const uint8_t* data, size_t length) {
  // Taken before count grows, as it describes the bytes left by earlier calls.
  size_t buffered = context.count % 64;
  context.count += static_cast<uint32_t>(length);
  if (buffered != 0) {
    const size_t room = 64 - buffered;
    // A piece that exactly fills the buffer falls through and is processed at once, so at most 63
    // bytes wait between calls and MD5Final has room for its 0x80 byte.
    if (length < room) {
      std::memcpy(context.buffer + buffered, data, length);
      return;
    }
    std::memcpy(context.buffer + buffered, data, room);
    TransformReversed(context, context.buffer);
    data += room;
    length -= room;
  }
  while (length >= 64) {
    std::memcpy(context.buffer, data, 64);
    TransformReversed(context, context.buffer);
    data += 64;
    length -= 64;
  }
  std::memcpy(context.buffer, data, length);
}

void MD5Final(uint8_t digest[16], MD5Context& context) {
  size_t used = context.count % 64;
  context.buffer[used++] = 0x80;
  // The length needs the last 8 bytes. After a 55-byte message used is 56 and it fits; after 56
  // bytes used is 57, so this block is zero-filled and processed and the length goes into another.
  if (64 - used < 8) {
    std::memset(context.buffer + used, 0, 64 - used);
    TransformReversed(context, context.buffer);
    std::memset(context.buffer, 0, 56);
  } else {
    std::memset(context.buffer + used, 0, 56 - used);
  }
  // Swaps the 14 words before the length and leaves the length words alone, which is why
  // MD5Transform is called directly below.
  ReverseWords(context.buffer, 14);
  StoreLittleEndian(context.buffer + 56, context.count << 3);
  // These are the bits that the shift by 3 loses: 0x20000000 bytes give a low word of 0 and a high
  // word of 1.
  StoreLittleEndian(context.buffer + 60, context.count >> 29);
  MD5Transform(context.state, context.buffer);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(context.state[i] >> (24 - 8 * k));
  }
  std::memset(&context, 0, sizeof(context));
}

}  // namespace qpm
