/*
 * Computes a SHA-256 digest over data handed in by pieces of varying size. update() compresses
 * each full 64-byte block into state_ and keeps the remainder in pending_ until later bytes
 * complete it, so the way the input is cut up does not change the digest. hexDigest() sends the
 * padding through the same update() and so alters the state, which is why an object gives one
 * digest only.
 */
#include "Sha256.h"

#include <cstring>

namespace {

constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr size_t kBlockSize = 64;
constexpr size_t kLengthFieldSize = 8;  // message length in bits, big-endian, ends the padding

// bits must lie between 1 and 31: at 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
uint32_t rotateRight(uint32_t value, int bits) { return (value >> bits) | (value << (32 - bits)); }

uint32_t loadBigEndian(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

}  // namespace

Sha256::Sha256() : state_(kInitialState) {}

void Sha256::compress(const uint8_t* block) {
  std::array<uint32_t, 64> w{};
  for (size_t i = 0; i < 16; ++i) w[i] = loadBigEndian(block + 4 * i);
  // Each further word is mixed from four earlier ones, so the loop has to run upwards. The
  // unsigned sums wrap modulo 2^32, as the algorithm requires.
  for (size_t i = 16; i < 64; ++i) {
    const uint32_t s0 = rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (size_t i = 0; i < 64; ++i) {
    const uint32_t sum1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
    const uint32_t choose = (e & f) ^ (~e & g);
    const uint32_t t1 = h + sum1 + choose + kRoundConstants[i] + w[i];
    const uint32_t sum0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
    const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = sum0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Added to the state the block started from, not put in its place: this chains each block to
  // those before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void Sha256::update(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  totalBytes_ += size;
  if (pendingSize_ > 0) {
    const size_t take = std::min(size, kBlockSize - pendingSize_);
    std::memcpy(pending_.data() + pendingSize_, bytes, take);
    pendingSize_ += take;
    bytes += take;
    size -= take;
    // Still short of a block: going on would reset pendingSize_ below and lose the bytes just
    // gathered.
    if (pendingSize_ < kBlockSize) return;
    compress(pending_.data());
    pendingSize_ = 0;
  }
  for (; size >= kBlockSize; bytes += kBlockSize, size -= kBlockSize) compress(bytes);
  std::memcpy(pending_.data(), bytes, size);
  pendingSize_ = size;
}

std::string Sha256::hexDigest() {
  // Taken before the padding goes through update(), which adds its size to totalBytes_ as well.
  const uint64_t bitLength = totalBytes_ * 8;
  // Padding: one 0x80 byte, zeros up to 8 bytes before a block end, the bit length.
  std::array<uint8_t, 2 * kBlockSize> padding{};
  padding[0] = 0x80;
  size_t paddingSize = kBlockSize - pendingSize_;
  // The 0x80 byte and the length need 9 bytes. With 55 bytes pending, exactly 9 are left; with 56
  // only 8 are, so the padding runs on through another block, 72 bytes in all.
  if (paddingSize < 1 + kLengthFieldSize) paddingSize += kBlockSize;
  for (size_t i = 0; i < kLengthFieldSize; ++i)
    padding[paddingSize - 1 - i] = static_cast<uint8_t>(bitLength >> (8 * i));
  // Ends exactly on a block boundary, so nothing stays pending and state_ is final.
  update(padding.data(), paddingSize);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (const uint32_t word : state_)
    for (int shift = 28; shift >= 0; shift -= 4) hex.push_back(kHex[(word >> shift) & 0xf]);
  return hex;
}

std::string Sha256::of(const void* data, size_t size) {
  Sha256 hash;
  hash.update(data, size);
  return hash.hexDigest();
}
