/*
 * Hashes a run of bytes to 32 bits through three running words. Blocks of 12 bytes are added and
 * mixed in turn, and the last 1 to 12 bytes go through finalMix instead.
 */
#include "h5/file/Lookup3.h"

namespace {

// k must stay within 1 to 31, since a shift by 32 is undefined.
constexpr uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c;
  a ^= rot(c, 4);
  c += b;
  b -= a;
  b ^= rot(a, 6);
  a += c;
  c -= b;
  c ^= rot(b, 8);
  b += a;
  a -= c;
  a ^= rot(c, 16);
  c += b;
  b -= a;
  b ^= rot(a, 19);
  a += c;
  c -= b;
  c ^= rot(b, 4);
  b += a;
}

void finalMix(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b;
  c -= rot(b, 14);
  a ^= c;
  a -= rot(c, 11);
  b ^= a;
  b -= rot(a, 25);
  c ^= b;
  c -= rot(b, 16);
  a ^= c;
  a -= rot(c, 4);
  b ^= a;
  b -= rot(a, 14);
  c ^= b;
  c -= rot(b, 24);
}

// Adds up to 12 bytes into the three words, byte by byte (independent of host byte order).
void addBytes(const unsigned char* k, uint64_t n, uint32_t& a, uint32_t& b, uint32_t& c) {
  // n must not exceed 12, or the index leaves the array. Byte 5 lands in b, shifted left by 8.
  uint32_t* words[3] = {&a, &b, &c};
  for (uint64_t i = 0; i < n; ++i) *words[i / 4] += static_cast<uint32_t>(k[i]) << (8 * (i % 4));
}

}  // namespace

uint32_t H5_checksum_lookup3(const void* key, uint64_t length, uint32_t initval) {
  const auto* k = static_cast<const unsigned char*>(key);
  uint32_t a = 0xdeadbeefu + static_cast<uint32_t>(length) + initval;
  uint32_t b = a;
  uint32_t c = a;
  if (length == 0) return c;
  // Strictly greater, so a full last block is left for finalMix: 24 bytes take one mix, then
  // finalMix on 12.
  while (length > 12) {
    addBytes(k, 12, a, b, c);
    mix(a, b, c);
    k += 12;
    length -= 12;
  }
  addBytes(k, length, a, b, c);
  finalMix(a, b, c);
  return c;
}

uint32_t JenkinsLookup3Checksum(const std::string& key, uint32_t initval) {
  return H5_checksum_lookup3(key.data(), key.size(), initval);
}
