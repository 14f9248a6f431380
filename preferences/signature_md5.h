// The machine signature's own MD5: the RFC 1321 rounds, with every message word of a block read most significant
// byte first (the two bit-length words excepted) and the digest written as the four state words, each most
// significant byte first. Its digest of "abc" is 142d0f234a271aa946ed858ff3a7af3e. It identifies a machine and
// must keep giving the same digests; it is no general-purpose hash.
//
// Thread rules: a context belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qpm {

struct MD5Context {
  uint32_t state[4];
  uint32_t count;  // bytes hashed so far
  uint8_t buffer[64];
};

void MD5Init(MD5Context& context);
void MD5Update(MD5Context& context, const uint8_t* data, size_t length);
void MD5Final(uint8_t digest[16], MD5Context& context);
// One standard MD5 compression of a 64-byte block, words read little-endian.
void MD5Transform(uint32_t state[4], const uint8_t block[64]);

}  // namespace qpm
