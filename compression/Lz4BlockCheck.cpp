#include "compression/Lz4BlockCheck.h"

#include <cstdint>

namespace zorbel {
namespace {

// The LZ4 block format's end-of-block rules (lz4_Block_format.md).
constexpr size_t kMinMatch = 4;      // a match copies at least 4 bytes
constexpr size_t kLastLiterals = 5;  // the last 5 bytes of output are literals
constexpr size_t kMatchLimit = 12;   // no match starts within the last 12 bytes of output
constexpr size_t kRunMask = 15;      // a 4-bit length of 15 continues in further bytes
// Input the library's decoder keeps behind a non-final literal run: an offset and a token
// (2 + 1) and the last literals.
constexpr size_t kInputAfterLiterals = 2 + 1 + kLastLiterals;
// Input and output left beyond which a sequence whose literal length fits in its token (below
// 15) cannot be the last one nor come near either end: a short match then needs only its offset
// checked, a long one also where it ends.
constexpr size_t kFarFromInputEnd = 1 + 14 + kInputAfterLiterals + 16;
constexpr size_t kFarFromOutputEnd = 14 + kMatchLimit + 14 + kMinMatch + kLastLiterals + 16;

// Reads the continuation bytes of a length; false when they reach limit (exclusive).
bool extendLength(const unsigned char* in, size_t& ip, size_t limit, size_t& length) {
  unsigned char byte;
  do {
    if (ip >= limit) return false;
    byte = in[ip++];
    length += byte;
  } while (byte == 255);
  return true;
}

}  // namespace

bool lz4BlockDecodesTo(const char* src, size_t srcSize, size_t decodedSize) {
  const auto* in = reinterpret_cast<const unsigned char*>(src);
  if (srcSize == 0) return false;
  if (decodedSize == 0) return srcSize == 1 && in[0] == 0;
  size_t ip = 0;
  size_t op = 0;
  // Sequences take the quick loop while they start before these (far enough from both ends).
  const size_t quickInputStop = srcSize >= kFarFromInputEnd ? srcSize - kFarFromInputEnd + 1 : 0;
  const size_t quickOutputStop = decodedSize >= kFarFromOutputEnd ? decodedSize - kFarFromOutputEnd + 1 : 0;
  // Ends: every pass consumes at least the token byte, and ip never decreases.
  while (ip < srcSize) {
    // A sequence with a short literal run that starts far from both ends: what the checks below
    // would find there. Ends: every pass consumes at least 3 bytes.
    while (ip < quickInputStop && op < quickOutputStop) {
      const unsigned token = in[ip];
      const size_t shortLiterals = token >> 4;
      if (shortLiterals == kRunMask) break;
      ip += 1 + shortLiterals;
      op += shortLiterals;
      const size_t offset = static_cast<size_t>(in[ip]) | static_cast<size_t>(in[ip + 1]) << 8;
      ip += 2;
      // An offset of 0 wraps round and is refused with those beyond the output so far.
      if (offset - 1 >= op) return false;
      size_t match = token & kRunMask;
      if (match == kRunMask) {
        // A long match (a run of zeros in a bit plane) may end near either end: checked in full.
        if (!extendLength(in, ip, srcSize - kLastLiterals + 1, match)) return false;
        match += kMinMatch;
        if (match > decodedSize - op || decodedSize - op - match < kLastLiterals) return false;
        op += match;
        continue;
      }
      op += match + kMinMatch;
    }
    if (ip >= srcSize) return false;  // not reached: the quick loop stops short of the input's end
    const unsigned token = in[ip++];
    size_t literals = token >> 4;
    if (literals == kRunMask && (srcSize < kRunMask || !extendLength(in, ip, srcSize - kRunMask, literals)))
      return false;
    if (literals > srcSize - ip || literals > decodedSize - op) return false;
    // The library takes a run that ends near either end for the block's last one.
    const bool lastSequence =
        op + literals + kMatchLimit > decodedSize || ip + literals + kInputAfterLiterals > srcSize;
    if (lastSequence) return ip + literals == srcSize && op + literals == decodedSize;
    ip += literals;
    op += literals;

    const size_t offset = static_cast<size_t>(in[ip]) | static_cast<size_t>(in[ip + 1]) << 8;
    ip += 2;
    if (offset == 0 || offset > op) return false;
    size_t match = token & kRunMask;
    if (match == kRunMask && !extendLength(in, ip, srcSize - kLastLiterals + 1, match)) return false;
    match += kMinMatch;
    if (match > decodedSize - op || decodedSize - op - match < kLastLiterals) return false;
    op += match;
  }
  return false;
}

}  // namespace zorbel
