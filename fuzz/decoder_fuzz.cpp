// Fuzz target: arbitrary bytes and sizes into both chunk decoders.
//
// Layout of an input:
//   byte 0        bit 0: 0 = lz4Decode (LZ4 filter chunk), 1 = bshufUncompressLz4
//   bytes 1..3    room in the destination, little-endian, the low 18 bits (up to 256 KiB - 1)
//   byte 4        element size for bitshuffle (0 included: it must be refused)
//   the rest      the chunk, copied into a buffer of exactly its size (reads past it are seen)
//
// The destination is followed by a canary, and the decoders' contract is checked on every
// input, failed or not: the size they report never exceeds the room, nothing at or beyond that
// size is written, failures are std::runtime_error, a successful LZ4 decode returns its size and
// a successful bitshuffle decode consumes no more than the chunk holds. Bitshuffle inputs are
// decoded through every inverse transform this CPU runs (scalar, SSE2, AVX2): all must agree on
// success or failure, on the message and on every output byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "compression/BitUntranspose.h"
#include "compression/BitshuffleLz4.h"
#include "compression/Lz4Decode.h"

namespace {

constexpr size_t kSettingsBytes = 5;
constexpr size_t kRoomMask = (size_t{1} << 18) - 1;
constexpr size_t kCanaryBytes = 64;
constexpr char kUntouched = static_cast<char>(0xa5);

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "decoder_fuzz: broken contract: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

struct Outcome {
  bool ok = false;
  std::string error;
  size_t size = 0;  // dstSize on return
  int64_t result = 0;
  std::vector<char> output;  // the room and the canary
};

template <typename Decode>
Outcome decodeChecked(const std::vector<char>& chunk, size_t room, const char* name, Decode&& decode) {
  Outcome outcome;
  outcome.output.assign(room + kCanaryBytes, kUntouched);
  outcome.size = room;
  try {
    outcome.result = decode(chunk.data(), chunk.size(), outcome.output.data(), outcome.size);
    outcome.ok = true;
  } catch (const std::runtime_error& error) {
    outcome.error = error.what();
  } catch (const std::exception& error) {
    finding(std::string(name) + " threw something else than std::runtime_error: " + error.what());
  }
  if (outcome.size > room) finding(std::string(name) + " reported " + std::to_string(outcome.size) + " bytes for a room of " + std::to_string(room));
  for (size_t i = outcome.size; i < outcome.output.size(); ++i) {
    if (outcome.output[i] != kUntouched)
      finding(std::string(name) + " wrote byte " + std::to_string(i) + " beyond its reported size " + std::to_string(outcome.size) + " (room " + std::to_string(room) + ")");
  }
  return outcome;
}

void fuzzLz4(const std::vector<char>& chunk, size_t room) {
  const Outcome outcome = decodeChecked(chunk, room, "lz4Decode", [](const char* src, size_t srcSize, char* dst, size_t& dstSize) {
    return static_cast<int64_t>(lz4Decode(src, srcSize, dst, dstSize));
  });
  if (outcome.ok && static_cast<uint64_t>(outcome.result) != outcome.size) finding("lz4Decode returned other than its decoded size");
}

void fuzzBitshuffle(const std::vector<char>& chunk, size_t room, size_t elementSize) {
  using namespace zorbel::bitshuffle;
  const Outcome fastest = decodeChecked(chunk, room, "bshufUncompressLz4", [&](const char* src, size_t srcSize, char* dst, size_t& dstSize) {
    return bshufUncompressLz4(src, srcSize, dst, dstSize, elementSize);
  });
  if (fastest.ok && (fastest.result < 0 || static_cast<uint64_t>(fastest.result) > chunk.size()))
    finding("bshufUncompressLz4 reports " + std::to_string(fastest.result) + " bytes consumed from a chunk of " + std::to_string(chunk.size()));
  for (const UntransposePath path : {UntransposePath::Scalar, UntransposePath::Sse2, UntransposePath::Avx2}) {
    const UntransposeFn untranspose = untransposeFunction(path);
    if (!untranspose) continue;
    const Outcome other = decodeChecked(chunk, room, pathName(path), [&](const char* src, size_t srcSize, char* dst, size_t& dstSize) {
      return uncompressLz4With(untranspose, src, srcSize, dst, dstSize, elementSize);
    });
    if (other.ok != fastest.ok || other.error != fastest.error || other.size != fastest.size || other.result != fastest.result || other.output != fastest.output)
      finding(std::string("the ") + pathName(path) + " inverse transform disagrees with the fastest path");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSettingsBytes) return 0;
  const bool bitshuffle = (data[0] & 1) != 0;
  const size_t room = (size_t{data[1]} | size_t{data[2]} << 8 | size_t{data[3]} << 16) & kRoomMask;
  const size_t elementSize = data[4];
  const std::vector<char> chunk(reinterpret_cast<const char*>(data) + kSettingsBytes, reinterpret_cast<const char*>(data) + size);
  if (bitshuffle) {
    fuzzBitshuffle(chunk, room, elementSize);
  } else {
    fuzzLz4(chunk, room);
  }
  return 0;
}
