// Fuzz target: arbitrary bytes and sizes into every chunk decoder.
//
// Layout of an input:
//   byte 0        the decoder, modulo 17: 0 = lz4Decode (LZ4 filter chunk), 1 = bshufUncompressLz4,
//                 2 = deflateDecode, 3 = unshuffle, 4 = fletcher32Strip, 5 = zstdDecode,
//                 6 = lzfDecode, 7 = bitshuffle's zstd mode, 8 = bitshuffle's uncompressed mode;
//                 through their filter's factory: 9 = szip, 10 = n-bit, 11 = scale-offset,
//                 12 = bzip2, 13 = blosc, 14 = zfp, 15 = LZO, 16 = JPEG
//   bytes 1..3    room in the destination, little-endian, the low 18 bits (up to 256 KiB - 1)
//   byte 4        element size for bitshuffle and shuffle (0 included: it must be refused)
//   for 9 to 16   byte 5 a count k (modulo 33), then k client data values of 4 bytes each,
//                 little-endian, as the filter pipeline message holds them
//   the rest      the chunk, copied into a buffer of exactly its size (reads past it are seen)
//
// The destination is followed by a canary, and the decoders' contract is checked on every
// input, failed or not: the size they report never exceeds the room, nothing at or beyond that
// size is written, failures are std::runtime_error, a successful LZ4 decode returns its size and
// a successful bitshuffle decode consumes no more than the chunk holds. Bitshuffle inputs are
// decoded through every inverse transform this CPU runs (scalar, SSE2, AVX2, AVX-512, AVX-512
// with GFNI): all must agree on success or failure, on the message and on every output byte.
//
// The walks over the block headers that come before a frame is decoded straight into its final
// place are held to their promise on the same inputs: a chunk that blocksLieInChunk or
// lz4BlocksLieInChunk refuses for its header's size fails to decode whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <lz4.h>

#include "compression/BigEndian.h"
#include "compression/BitUntranspose.h"
#include "compression/BitshuffleLz4.h"
#include "compression/BitshuffleModes.h"
#include "compression/DeflateDecode.h"
#include "compression/FilterTable.h"
#include "compression/Fletcher32.h"
#include "compression/Lz4Decode.h"
#include "compression/LzfDecode.h"
#include "compression/Unshuffle.h"
#include "compression/ZstdDecode.h"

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
  if (outcome.size > room)
    finding(std::string(name) + " reported " + std::to_string(outcome.size) + " bytes for a room of " +
            std::to_string(room));
  for (size_t i = outcome.size; i < outcome.output.size(); ++i) {
    if (outcome.output[i] != kUntouched)
      finding(std::string(name) + " wrote byte " + std::to_string(i) + " beyond its reported size " +
              std::to_string(outcome.size) + " (room " + std::to_string(room) + ")");
  }
  return outcome;
}

void fuzzLz4(const std::vector<char>& chunk, size_t room) {
  const Outcome outcome =
      decodeChecked(chunk, room, "lz4Decode", [](const char* src, size_t srcSize, char* dst, size_t& dstSize) {
        return static_cast<int64_t>(lz4Decode(src, srcSize, dst, dstSize));
      });
  if (outcome.ok && static_cast<uint64_t>(outcome.result) != outcome.size)
    finding("lz4Decode returned other than its decoded size");
  if (chunk.size() >= 8) {
    const uint64_t total = zorbel::readBigEndian64(chunk.data());
    if (total <= room && !zorbel::lz4BlocksLieInChunk(chunk.data(), chunk.size(), total) && outcome.ok)
      finding("lz4BlocksLieInChunk refused a chunk that decodes to its " + std::to_string(total) + " bytes");
  }
}

void fuzzBitshuffle(const std::vector<char>& chunk, size_t room, size_t elementSize) {
  using namespace zorbel::bitshuffle;
  const Outcome fastest = decodeChecked(chunk, room, "bshufUncompressLz4",
                                        [&](const char* src, size_t srcSize, char* dst, size_t& dstSize) {
    return bshufUncompressLz4(src, srcSize, dst, dstSize, elementSize);
  });
  if (fastest.ok && (fastest.result < 0 || static_cast<uint64_t>(fastest.result) > chunk.size()))
    finding("bshufUncompressLz4 reports " + std::to_string(fastest.result) + " bytes consumed from a chunk of " +
            std::to_string(chunk.size()));
  if (chunk.size() >= 8) {
    const uint64_t total = zorbel::readBigEndian64(chunk.data());
    if (total <= room && !blocksLieInChunk(chunk.data(), chunk.size(), elementSize, total) && fastest.ok)
      finding("blocksLieInChunk refused a chunk that decodes to its " + std::to_string(total) + " bytes");
  }
  for (const UntransposePath path : zorbel::bitshuffle::kAllPaths) {
    const UntransposeFn untranspose = untransposeFunction(path);
    if (!untranspose) continue;
    const Outcome other =
        decodeChecked(chunk, room, pathName(path), [&](const char* src, size_t srcSize, char* dst, size_t& dstSize) {
          return uncompressLz4With(untranspose, src, srcSize, dst, dstSize, elementSize);
        });
    if (other.ok != fastest.ok || other.error != fastest.error || other.size != fastest.size ||
        other.result != fastest.result || other.output != fastest.output)
      finding(std::string("the ") + pathName(path) + " inverse transform disagrees with the fastest path");
  }
}

// A decoder that reports its decoded size both in dstSize and as its result.
template <typename Decode>
void fuzzSized(const std::vector<char>& chunk, size_t room, const char* name, Decode&& decode) {
  const Outcome outcome =
      decodeChecked(chunk, room, name, [&](const char* src, size_t srcSize, char* dst, size_t& dstSize) {
        return static_cast<int64_t>(decode(src, srcSize, dst, dstSize));
      });
  if (outcome.ok && static_cast<uint64_t>(outcome.result) != outcome.size)
    finding(std::string(name) + " returned other than its decoded size");
}

}  // namespace

// The filters reached through their factory, by selector - 9.
constexpr uint16_t kFactoryFilters[] = {4, 5, 6, 307, 32001, 32013, 305, 32019};
constexpr int kFirstFactorySelector = 9;
constexpr size_t kMaxClientValues = 32;

// A filter built from the client data at the input's front, which decode() must hold to the
// room like any decoder (its factory may refuse the client data: then decoding refuses too).
void fuzzFactory(uint16_t id, const uint8_t* data, size_t size, size_t room) {
  if (size == 0) return;
  const size_t count = data[0] % (kMaxClientValues + 1);
  if (size < 1 + 4 * count) return;
  zorbel::FilterEntry entry{id, {}};
  for (size_t k = 0; k < count; ++k) {
    const uint8_t* v = data + 1 + 4 * k;
    entry.clientData.push_back(
        static_cast<int32_t>(uint32_t{v[0]} | uint32_t{v[1]} << 8 | uint32_t{v[2]} << 16 | uint32_t{v[3]} << 24));
  }
  const std::vector<char> chunk(reinterpret_cast<const char*>(data) + 1 + 4 * count,
                                reinterpret_cast<const char*>(data) + size);
  const auto filter = zorbel::filterFor(entry);
  const std::string name = "filter " + std::to_string(id);
  decodeChecked(chunk, room, name.c_str(), [&](const char* s, size_t n, char* d, size_t& r) {
    r = filter->decode(s, n, d, r);
    return static_cast<int64_t>(r);
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSettingsBytes) return 0;
  const int decoder = data[0] % 17;
  const size_t room = (size_t{data[1]} | size_t{data[2]} << 8 | size_t{data[3]} << 16) & kRoomMask;
  const size_t elementSize = data[4];
  const std::vector<char> chunk(reinterpret_cast<const char*>(data) + kSettingsBytes,
                                reinterpret_cast<const char*>(data) + size);
  using namespace zorbel;
  if (decoder >= kFirstFactorySelector) {
    fuzzFactory(kFactoryFilters[decoder - kFirstFactorySelector], data + kSettingsBytes, size - kSettingsBytes, room);
    return 0;
  }
  switch (decoder) {
    case 0: fuzzLz4(chunk, room); break;
    case 1: fuzzBitshuffle(chunk, room, elementSize); break;
    case 2: fuzzSized(chunk, room, "deflateDecode", deflateDecode); break;
    case 3:
      fuzzSized(chunk, room, "unshuffle",
                [&](const char* s, size_t n, char* d, size_t& r) { return unshuffle(s, n, d, r, elementSize); });
      break;
    case 4: fuzzSized(chunk, room, "fletcher32Strip", fletcher32Strip); break;
    case 5:
      fuzzSized(chunk, room, "zstdDecode",
                [](const char* s, size_t n, char* d, size_t& r) { return zstdDecode(s, n, d, r); });
      break;
    case 6: fuzzSized(chunk, room, "lzfDecode", lzfDecode); break;
    case 7:
      decodeChecked(chunk, room, "bitshuffle zstd", [&](const char* s, size_t n, char* d, size_t& r) {
        return bitshuffle::uncompressZstd(s, n, d, r, elementSize);
      });
      break;
    default:
      decodeChecked(chunk, room, "bitshuffle uncompressed", [&](const char* s, size_t n, char* d, size_t& r) {
        bitshuffle::untransposePlain(s, n, d, r, elementSize, 0);
        return int64_t{0};
      });
      break;
  }
  return 0;
}
