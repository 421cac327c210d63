// FilterPipeline: the filters undone last first, the ones a chunk's mask skips left alone, the
// refusals of what cannot be undone, and the block-by-block path that delivers nothing unless
// the chunk is proven whole. Chunks are encoded here by liblz4 and the real bitshuffle library.
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compression/FilterPipeline.h"
#include "compression/ThreadStaging.h"
#include "support/BitshuffleLibrary.h"
#include "support/CollectingSink.h"
#include "support/UnreadFilter.h"

namespace {

using zorbel::FilterEntry;
using zorbel::FilterPipeline;

constexpr size_t kElementSize = 4;
constexpr size_t kElements = 1000;  // not a multiple of 8: bitshuffle's plain tail is used too

std::vector<char> bigEndian(uint64_t value, int width) {
  std::vector<char> bytes(static_cast<size_t>(width));
  for (int i = 0; i < width; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (width - 1 - i)));
  return bytes;
}

// Small counts, so that both encoders compress: a misplaced block shows as wrong values.
std::vector<char> counts(size_t elements) {
  std::vector<char> data(elements * kElementSize, '\0');
  for (size_t i = 0; i < elements; ++i) data[i * kElementSize] = static_cast<char>(i % 13 + i / 97);
  return data;
}

// A chunk as the LZ4 filter (32004) stores it: the header, then one LZ4 block.
std::vector<char> lz4Chunk(const std::vector<char>& data) {
  std::vector<char> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
  const int n =
      LZ4_compress_default(data.data(), block.data(), static_cast<int>(data.size()), static_cast<int>(block.size()));
  std::vector<char> chunk = bigEndian(data.size(), 8);
  for (const auto& part : {bigEndian(data.size(), 4), bigEndian(static_cast<uint64_t>(n), 4)})
    chunk.insert(chunk.end(), part.begin(), part.end());
  chunk.insert(chunk.end(), block.begin(), block.begin() + n);
  return chunk;
}

// A chunk as the bitshuffle filter (32008) stores it, with the library's default block size.
std::vector<char> bitshuffleChunk(const std::vector<char>& data) {
  const auto& library = fixture::BitshuffleLibrary::get(ZORBEL_HDF5_PLUGIN_DIR);
  return library.chunk(data, kElementSize, 0, library.filterHeaderBlockBytes(kElementSize, 0));
}

const FilterEntry kLz4{FilterPipeline::kLz4Id, {}};
const FilterEntry kBitshuffle{FilterPipeline::kBitshuffleId, {0, 3, static_cast<int32_t>(kElementSize), 0, 2}};

std::vector<char> without(std::vector<char> bytes, size_t last) {
  bytes.resize(bytes.size() - last);
  return bytes;
}

TEST(FilterPipeline, UndoesTheFiltersLastFirstAndSkipsMaskedOnes) {
  const std::vector<char> data = counts(kElements);
  const struct Case {
    std::string name;
    std::vector<FilterEntry> filters;
    uint32_t mask;
    std::vector<char> stored;
    std::string error;  // empty: decodes to data
  } cases[] = {
      {"no filters", {}, 0, data, ""},
      {"LZ4", {kLz4}, 0, lz4Chunk(data), ""},
      {"bitshuffle", {kBitshuffle}, 0, bitshuffleChunk(data), ""},
      {"LZ4 skipped by bit 0", {kLz4}, 1, data, ""},
      {"mask bits beyond the pipeline", {kLz4}, 0xfffffffe, lz4Chunk(data), ""},
      {"bitshuffle then LZ4: LZ4 undone first", {kBitshuffle, kLz4}, 0, lz4Chunk(bitshuffleChunk(data)), ""},
      {"bitshuffle then LZ4, LZ4 skipped (bit 1)", {kBitshuffle, kLz4}, 2, bitshuffleChunk(data), ""},
      {"bitshuffle then LZ4, bitshuffle skipped (bit 0)", {kBitshuffle, kLz4}, 1, lz4Chunk(data), ""},
      {"both skipped", {kBitshuffle, kLz4}, 3, data, ""},
      {"unsupported filter skipped", {{32026, {}}}, 1, data, ""},
      {"unsupported filter (blosc2)", {{32026, {}}}, 0, data, fixture::unreadFilterRefusal("32026 (blosc2)")},
      {"unregistered filter", {{405, {}}}, 0, data, fixture::unreadFilterRefusal("405")},
      {"unsupported filter after a supported one (fpzip)",
       {kLz4, {32014, {4}}},
       0,
       lz4Chunk(data),
       fixture::unreadFilterRefusal("32014 (fpzip)")},
      {"unsupported filter before a supported one (Snappy)",
       {{32003, {}}, kLz4},
       0,
       lz4Chunk(data),
       fixture::unreadFilterRefusal("32003 (Snappy)")},
      {"unsupported filter in a longer pipeline (SZ)",
       {kLz4, {32017, {}}, kLz4},
       0,
       lz4Chunk(lz4Chunk(data)),
       fixture::unreadFilterRefusal("32017 (SZ)")},
      {"n-bit without its datatype", {{5, {4}}}, 0, data, "n-bit filter without its datatype in its client data"},
      {"scale-offset without libhdf5's client data",
       {{6, {}}},
       0,
       data,
       "scale-offset filter with 0 client data values instead of libhdf5's 20"},
      {"bitshuffle without client data",
       {{FilterPipeline::kBitshuffleId, {0, 3}}},
       0,
       bitshuffleChunk(data),
       "bitshuffle filter without a positive element size in its client data"},
      {"bitshuffle of element size 0",
       {{FilterPipeline::kBitshuffleId, {0, 3, 0, 0, 2}}},
       0,
       bitshuffleChunk(data),
       "bitshuffle filter without a positive element size in its client data"},
      {"LZ4 chunk of fewer bytes",
       {kLz4},
       0,
       lz4Chunk(without(data, 4)),
       "chunk decoded to 3996 bytes instead of 4000"},
      {"unfiltered chunk of fewer bytes", {}, 0, without(data, 4), "chunk decoded to 3996 bytes instead of 4000"},
      {"skipped filter, chunk of fewer bytes",
       {kLz4},
       1,
       without(data, 4),
       "chunk decoded to 3996 bytes instead of 4000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FilterPipeline pipeline(c.filters);
    EXPECT_EQ(pipeline.length(), c.filters.size());
    std::vector<char> out(data.size(), '\x5a');
    try {
      pipeline.decode(c.stored.data(), c.stored.size(), out.data(), out.size(), c.mask);
      EXPECT_TRUE(c.error.empty()) << "decoded";
      EXPECT_EQ(out, data);
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

TEST(FilterPipeline, IsFilteredUnlessTheMaskSkipsEveryFilter) {
  const struct {
    std::vector<FilterEntry> filters;
    uint32_t mask;
    bool filtered;
  } cases[] = {
      {{}, 0, false},
      {{}, 0xffffffff, false},
      {{kLz4}, 0, true},
      {{kLz4}, 1, false},
      {{kLz4}, 2, true},
      {{{1, {}}}, 0, true},
      {{kBitshuffle, kLz4}, 1, true},
      {{kBitshuffle, kLz4}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.filters.size()) + " filters, mask " + std::to_string(c.mask));
    EXPECT_EQ(FilterPipeline(c.filters).isFiltered(c.mask), c.filtered);
  }
}

TEST(FilterPipeline, BlockByBlockOnlyWhenProvenWhole) {
  const std::vector<char> data = counts(kElements);
  const std::vector<char> shuffled = bitshuffleChunk(data);
  // A block length one larger than stored: the walk of the blocks finds it before decoding.
  std::vector<char> damaged = shuffled;
  damaged[12 + 3] = static_cast<char>(damaged[12 + 3] + 1);
  const struct Case {
    std::string name;
    std::vector<FilterEntry> filters;
    uint32_t mask;
    std::vector<char> stored;
    size_t elementSize;
    bool inBlocks;
  } cases[] = {
      {"unfiltered", {}, 0, data, kElementSize, true},
      {"unfiltered, too few bytes stored", {}, 0, without(data, 4), kElementSize, false},
      {"filter skipped", {kLz4}, 1, data, kElementSize, true},
      {"bitshuffle", {kBitshuffle}, 0, shuffled, kElementSize, true},
      {"bitshuffle, damaged block length", {kBitshuffle}, 0, damaged, kElementSize, false},
      {"bitshuffle, truncated", {kBitshuffle}, 0, without(shuffled, 1), kElementSize, false},
      {"bitshuffle of another element size than the dataset's", {kBitshuffle}, 0, shuffled, 2, false},
      {"LZ4: decoded whole instead", {kLz4}, 0, lz4Chunk(data), kElementSize, false},
      {"two filters applied", {kBitshuffle, kLz4}, 0, lz4Chunk(shuffled), kElementSize, false},
      {"of two filters only bitshuffle applied", {kBitshuffle, kLz4}, 2, shuffled, kElementSize, true},
      {"unsupported filter", {{1, {}}}, 0, data, kElementSize, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::CollectingSink sink(c.elementSize);
    const bool inBlocks = FilterPipeline(c.filters).decodeInBlocks(c.stored.data(), c.stored.size(), data.size(),
                                                                   c.elementSize, c.mask, sink);
    EXPECT_EQ(inBlocks, c.inBlocks);
    EXPECT_EQ(sink.bytes, inBlocks ? data : std::vector<char>{});
  }
}

}  // namespace

// A chunk decoded whole and the stages between its filters are held at once: each holder gets
// memory of its own, and a thread gets the same memory back for the next chunk (no allocation,
// zero-fill or page faults per chunk), also past the rooms it keeps.
TEST(ThreadStaging, RoomsHeldAtOnceAreDistinctAndReusedChunkAfterChunk) {
  constexpr size_t kBytes = size_t{3} << 20;
  constexpr size_t kHeld = 5;  // more than a thread keeps
  std::vector<char*> first;
  // Taken between the chunks, so that memory freed after the first is not handed out again by
  // the allocator as if it had been kept.
  std::vector<std::unique_ptr<char, decltype(&std::free)>> between;
  for (int chunk = 0; chunk < 2; ++chunk) {
    if (chunk == 1)
      for (size_t k = 0; k < kHeld; ++k)
        between.emplace_back(static_cast<char*>(std::aligned_alloc(size_t{2} << 20, size_t{4} << 20)), &std::free);
    std::vector<std::unique_ptr<zorbel::ThreadStaging>> held;
    for (size_t depth = 0; depth < kHeld; ++depth) {
      held.push_back(std::make_unique<zorbel::ThreadStaging>(kBytes));
      std::memset(held.back()->data(), static_cast<int>(depth + 1), kBytes);
    }
    for (size_t depth = 0; depth < kHeld; ++depth) {
      const char* room = held[depth]->data();
      EXPECT_EQ(room[0], static_cast<char>(depth + 1)) << "room " << depth << " written over by another";
      EXPECT_EQ(room[kBytes - 1], static_cast<char>(depth + 1)) << "room " << depth << " written over by another";
    }
    if (chunk == 0) {
      for (const auto& holder : held) first.push_back(holder->data());
    } else {
      // The kept rooms come back in the same order; the others are the holders' own.
      for (size_t depth = 0; depth < 3; ++depth) EXPECT_EQ(held[depth]->data(), first[depth]) << "depth " << depth;
    }
  }
}

// A host that starts its workers anew for each batch of frames: the next thread takes an ended
// thread's room when it fits, and never one that is too small.
TEST(ThreadStaging, RoomsOfEndedThreadsGoToLaterThreadsThatFitInThem) {
  zorbel::ThreadStaging::releaseAllRooms();  // nothing left by other tests' threads
  const auto roomIn = [](size_t bytes) {
    char* room = nullptr;
    std::thread([&] {
      const zorbel::ThreadStaging staging(bytes);
      std::memset(staging.data(), 7, bytes);  // the whole room: an overrun shows under ASan
      room = staging.data();
    }).join();
    return room;
  };
  constexpr size_t kMiB = size_t{1} << 20;
  char* const first = roomIn(3 * kMiB);
  // Taken while the room waits: were the room freed instead, a later thread's new room would
  // be less likely to land at its address by chance.
  std::unique_ptr<char, decltype(&std::free)> between(static_cast<char*>(std::aligned_alloc(2 * kMiB, 8 * kMiB)),
                                                      &std::free);
  EXPECT_EQ(roomIn(3 * kMiB - 4096), first) << "a later thread did not take the room an ended one left";
  EXPECT_NE(roomIn(6 * kMiB), first) << "a room too small for the frame was handed on";
  zorbel::ThreadStaging::releaseAllRooms();
}
