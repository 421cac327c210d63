// The conversion of stored pixels with the mask: every path gives the portable path's result,
// at the boundaries of each element size and for run lengths that leave a tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plugin/PixelConversion.h"

namespace {

using zorbel::pixels::ConversionPath;
using zorbel::pixels::convertPixelsWith;

TEST(PixelConversion, BoundaryValuesOfEachElementSize) {
  struct Case {
    int size;
    std::vector<uint32_t> stored;
    std::vector<int32_t> delivered;
  };
  const Case cases[] = {
      {1, {0, 1, 254, 255, 128}, {0, 1, 254, -1, 128}},
      {2, {0, 65534, 65535, 255, 32768}, {0, 65534, -1, 255, 32768}},
      {4, {0, 2147483647u, 2147483648u, 4294967295u, 65535}, {0, 2147483647, -1, -1, 65535}},
  };
  for (const ConversionPath path : {ConversionPath::Portable, ConversionPath::Avx2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes, path " + std::to_string(static_cast<int>(path)));
      // Repeated so that the values also pass through the vector body, not only the tail.
      const size_t n = c.stored.size() * 7;
      std::vector<char> raw(n * static_cast<size_t>(c.size));
      std::vector<int32_t> mask(n, 0), expected(n);
      for (size_t k = 0; k < n; ++k) {
        const uint32_t value = c.stored[k % c.stored.size()];
        std::memcpy(raw.data() + k * static_cast<size_t>(c.size), &value, static_cast<size_t>(c.size));
        expected[k] = c.delivered[k % c.stored.size()];
        if (k % 11 == 3) mask[k] = -1, expected[k] = -1;
        if (k % 13 == 5) mask[k] = -2, expected[k] = -2;
      }
      std::vector<int32_t> pixels(n, 7);
      if (!convertPixelsWith(path, static_cast<uint64_t>(c.size), raw.data(), mask.data(), pixels.data(), n)) {
        GTEST_SKIP() << "this CPU has no AVX2";
      }
      EXPECT_EQ(pixels, expected);
    }
  }
}

TEST(PixelConversion, EveryPathEqualsThePortableOneOnRandomRuns) {
  std::mt19937 random(3);
  for (const int size : {1, 2, 4}) {
    for (const size_t n :
         {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{31}, size_t{4096}, size_t{4103}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(n) + " pixels");
      std::vector<char> raw(n * static_cast<size_t>(size));
      for (auto& byte : raw) byte = static_cast<char>(random() % 4 == 0 ? 0xff : random());
      std::vector<int32_t> mask(n);
      for (auto& m : mask) m = random() % 5 == 0 ? -static_cast<int32_t>(1 + random() % 2) : 0;
      std::vector<int32_t> portable(n + 1, 99), vector(n + 1, 99);  // one canary beyond the run
      ASSERT_TRUE(convertPixelsWith(ConversionPath::Portable, static_cast<uint64_t>(size), raw.data(), mask.data(),
                                    portable.data(), n));
      if (!convertPixelsWith(ConversionPath::Avx2, static_cast<uint64_t>(size), raw.data(), mask.data(), vector.data(),
                             n))
        GTEST_SKIP() << "this CPU has no AVX2";
      EXPECT_EQ(vector, portable);
      EXPECT_EQ(vector.back(), 99);
    }
  }
}

// Writing the mask's runs over unmasked pixels, run by run in delivery order, equals the
// per-pixel mask; runs cross the pieces the pixels arrive in and reach both ends of the frame.
// A stored mask value's override comes from its five lowest bits: bit 0 wins over bits 1 to 4,
// and higher bits do nothing. The 32-bit mask conversion gives it in every lane and in the tail.
TEST(PixelConversion, MaskOverridesOfStoredValues) {
  struct Case {
    uint32_t stored;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {0, 0},     {1, -1},         {2, -2},          {4, -2},         {8, -2},
      {0x10, -2}, {0x1e, -2},      {0x1f, -1},       {0x20, 0},       {0x21, -1},
      {0x30, -2}, {0xffffffe0, 0}, {0xffffffff, -1}, {0x80000000, 0}, {0x80000002, -2},
  };
  for (const Case& c : cases) EXPECT_EQ(zorbel::pixels::maskOverride(c.stored), c.expected) << c.stored;
  // Each value at every lane of a vector and in the tail: 3 rounds of 15 values, 45 in all.
  std::vector<uint32_t> stored;
  std::vector<int32_t> expected;
  for (int round = 0; round < 3; ++round)
    for (const Case& c : cases) stored.push_back(c.stored), expected.push_back(c.expected);
  for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, stored.size()}) {
    SCOPED_TRACE(n);
    std::vector<int32_t> overrides(n + 1, 77);
    zorbel::pixels::maskOverrides32(reinterpret_cast<const char*>(stored.data()), overrides.data(), n);
    EXPECT_EQ(std::vector<int32_t>(overrides.begin(), overrides.end() - 1),
              std::vector<int32_t>(expected.begin(), expected.begin() + static_cast<long>(n)));
    EXPECT_EQ(overrides.back(), 77) << "written past the last override";
  }
}

TEST(PixelConversion, MaskRunsEqualThePerPixelMask) {
  std::mt19937 random(5);
  for (int trial = 0; trial < 50; ++trial) {
    const size_t n = 1 + random() % 5000;
    std::vector<int32_t> mask(n, 0);
    for (size_t k = 0; k < n;) {
      const size_t length = 1 + random() % 40;
      const int32_t value = random() % 3 == 0 ? -static_cast<int32_t>(1 + random() % 2) : 0;
      for (size_t i = k; i < std::min(n, k + length); ++i) mask[i] = value;
      k += length;
    }
    if (trial % 2 == 0) mask.front() = mask.back() = -2;
    std::vector<char> raw(2 * n);
    for (auto& byte : raw) byte = static_cast<char>(random());
    std::vector<int32_t> expected(n);
    zorbel::pixels::convertPixels(2, raw.data(), mask.data(), expected.data(), n);

    const zorbel::pixels::MaskRuns runs(mask.data(), n);
    std::vector<int32_t> frame(n + 1, 77);
    size_t cursor = 0;
    for (size_t first = 0; first < n;) {
      const size_t count = std::min(n - first, size_t{1} + random() % 300);
      zorbel::pixels::convertPixels(2, raw.data() + 2 * first, nullptr, frame.data() + first, count);
      runs.apply(first, count, frame.data(), cursor);
      first += count;
    }
    SCOPED_TRACE("trial " + std::to_string(trial));
    EXPECT_EQ(std::vector<int32_t>(frame.begin(), frame.end() - 1), expected);
    EXPECT_EQ(frame.back(), 77);
  }
}

// The stored bytes of n pixels of size bytes, with values at the type's maximum and above
// 2^31 among them, and a per-pixel mask whose runs touch both ends of the frame, cross the
// pieces pixels are staged in and arrive in, and include single pixels.
struct FrameContent {
  std::vector<char> raw;
  std::vector<int32_t> mask;
};
FrameContent frameContent(int size, size_t n, std::mt19937& random) {
  FrameContent content{std::vector<char>(n * static_cast<size_t>(size)), std::vector<int32_t>(n, 0)};
  for (auto& byte : content.raw) byte = static_cast<char>(random() % 4 == 0 ? 0xff : random());
  const auto mark = [&](size_t from, size_t to, int32_t value) {
    for (size_t k = from; k < std::min(to, n); ++k) content.mask[k] = value;
  };
  mark(0, 3, -2);
  mark(n > 2 ? n - 2 : 0, n, -1);
  for (size_t k = 1000; k < n; k += 997) mark(k, k + 1 + random() % 40, random() % 2 == 0 ? -1 : -2);
  for (size_t k = 5; k < n; k += 61) mark(k, k + 1, -1);
  return content;
}

// How the stored pixels reach FrameConverter: run by run as a decoder hands them (target and
// delivered), as already decoded bytes (deliverFrom), or, for 32-bit pixels, written into the
// frame itself and converted there in place, run by run (wholeRoom and deliveredInRoom), all of
// them or those after the first third, which go from data (an unfiltered frame read first
// through the mapping, then with pread).
enum class Handover { Target, FromData, WholeRoom, FromDataThenRoom };
const char* handoverName(Handover h) {
  switch (h) {
    case Handover::Target: return "from target";
    case Handover::FromData: return "from data";
    case Handover::WholeRoom: return "in place";
    case Handover::FromDataThenRoom: return "from data, then in place";
  }
  return "";
}
bool inRoom(Handover h) { return h == Handover::WholeRoom || h == Handover::FromDataThenRoom; }

// A frame written through FrameConverter, the runs handed over as `handover` says, between
// canaries. The frame
// starts misalignment pixels after a cache line's start, so that streaming stores meet every
// place of a line; runs numbered by skipEvery (0: none) are not handed over.
std::vector<int32_t> throughConverter(const FrameContent& content, int size, zorbel::pixels::Stores stores,
                                      Handover handover, size_t runLength, size_t misalignment, size_t skipEvery = 0) {
  const size_t n = content.mask.size();
  const size_t e = static_cast<size_t>(size);
  const zorbel::pixels::MaskRuns runs(content.mask.data(), n);
  constexpr size_t kLine = 64 / sizeof(int32_t);
  std::vector<int32_t> lines(n + misalignment + 2 * kLine, 77);
  int32_t* const line = lines.data() + (kLine - reinterpret_cast<uintptr_t>(lines.data()) % 64 / sizeof(int32_t));
  {
    zorbel::pixels::FrameConverter converter(runs, line + misalignment, e, stores);
    char* room = nullptr;
    if (inRoom(handover)) {
      // Only a whole frame of 32-bit pixels has a room: the frame itself.
      EXPECT_EQ(converter.wholeRoom(n + 1, e), nullptr);
      EXPECT_EQ(converter.wholeRoom(n, e == 4 ? 2 : 4), nullptr);
      room = converter.wholeRoom(n, e);
      EXPECT_EQ(room, e == 4 ? reinterpret_cast<char*>(line + misalignment) : nullptr);
      if (room == nullptr) return {};
    }
    // Pixels before fromData go from data, the others in place (a run that holds fromData cut there).
    const size_t fromData = handover == Handover::WholeRoom ? 0 : handover == Handover::FromDataThenRoom ? n / 3 : n;
    const auto handOver = [&](size_t first, size_t count) {
      if (count == 0) return;
      if (first >= fromData) {
        std::memcpy(room + first * e, content.raw.data() + first * e, count * e);
        converter.deliveredInRoom(first, count);
      } else if (handover == Handover::Target) {
        std::memcpy(converter.target(first, count), content.raw.data() + first * e, count * e);
        converter.delivered(first, count);
      } else {
        converter.deliverFrom(content.raw.data() + first * e, first, count, e);
      }
    };
    for (size_t first = 0, run = 1; first < n; first += runLength, ++run) {
      const size_t end = std::min(first + runLength, n);
      if (skipEvery != 0 && run % skipEvery == 0) continue;
      const size_t cut = std::clamp(fromData, first, end);
      handOver(first, cut - first);
      handOver(cut, end - cut);
    }
  }
  return std::vector<int32_t>(line, line + misalignment + n + 1);
}

// Streaming stores go out in whole lines, a line partly written waiting for the rest: frames
// of lengths around the vector width and the line, runs that leave lines partly written, and
// every place of a line for the frame's start.
TEST(PixelConversion, StreamingAndOrdinaryStoresGiveThePerPixelMasksResult) {
  using zorbel::pixels::Stores;
  std::mt19937 random(11);
  for (const int size : {1, 2, 4}) {
    for (const size_t n : {size_t{1}, size_t{7}, size_t{9}, size_t{16}, size_t{17}, size_t{33}, size_t{1023},
                           size_t{1025}, size_t{8200}}) {
      const FrameContent content = frameContent(size, n, random);
      std::vector<int32_t> expected(n);
      ASSERT_TRUE(convertPixelsWith(ConversionPath::Portable, static_cast<uint64_t>(size), content.raw.data(),
                                    content.mask.data(), expected.data(), n));
      for (const Stores stores : {Stores::Ordinary, Stores::Streaming}) {
        for (const Handover handover :
             {Handover::Target, Handover::FromData, Handover::WholeRoom, Handover::FromDataThenRoom}) {
          for (const size_t runLength : {size_t{8}, size_t{13}, size_t{2048}, size_t{4096}}) {
            for (const size_t misalignment : {size_t{0}, size_t{1}, size_t{3}, size_t{15}}) {
              SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(n) + " pixels, " +
                           (stores == Stores::Streaming ? "streaming" : "ordinary") + ", " + handoverName(handover) +
                           ", runs of " + std::to_string(runLength) + ", frame at +" + std::to_string(misalignment));
              const std::vector<int32_t> frame =
                  throughConverter(content, size, stores, handover, runLength, misalignment);
              // Narrower pixels have no whole room (throughConverter checks that it is null).
              if (inRoom(handover) && size != 4) continue;
              EXPECT_EQ(std::vector<int32_t>(frame.begin(), frame.begin() + static_cast<long>(misalignment)),
                        std::vector<int32_t>(misalignment, 77));
              EXPECT_EQ(std::vector<int32_t>(frame.begin() + static_cast<long>(misalignment), frame.end() - 1),
                        expected);
              EXPECT_EQ(frame.back(), 77);
            }
          }
        }
      }
    }
  }
}

// Runs handed over with gaps between them (no decoder does, but nothing relies on it): the
// pixels of the runs handed over are written, the others keep what the array held.
TEST(PixelConversion, RunsWithGapsBetweenThemLeaveTheGapsAlone) {
  using zorbel::pixels::Stores;
  std::mt19937 random(17);
  const size_t n = 1025;
  const FrameContent content = frameContent(4, n, random);
  std::vector<int32_t> expected(n);
  ASSERT_TRUE(
      convertPixelsWith(ConversionPath::Portable, 4, content.raw.data(), content.mask.data(), expected.data(), n));
  for (const size_t runLength : {size_t{13}, size_t{40}}) {
    for (size_t k = 0; k < n; ++k)
      if ((k / runLength + 1) % 3 == 0) expected[k] = 77;
    for (const Stores stores : {Stores::Ordinary, Stores::Streaming}) {
      SCOPED_TRACE(std::string(stores == Stores::Streaming ? "streaming" : "ordinary") + ", runs of " +
                   std::to_string(runLength));
      const std::vector<int32_t> frame = throughConverter(content, 4, stores, Handover::FromData, runLength, 5, 3);
      EXPECT_EQ(std::vector<int32_t>(frame.begin() + 5, frame.end() - 1), expected);
      EXPECT_EQ(frame.back(), 77);
    }
    ASSERT_TRUE(
        convertPixelsWith(ConversionPath::Portable, 4, content.raw.data(), content.mask.data(), expected.data(), n));
  }
}

// The converter picks its stores by the bytes of the frames being written at once (a frame
// alone counting as two): frames on either side of the switch, alone and with other frames in
// flight, are converted alike.
TEST(PixelConversion, FramesAroundTheStreamingSwitchAreConvertedAlike) {
  using zorbel::pixels::Stores;
  struct Case {
    size_t pixels;
    int othersInFlight;
    Stores stores;
  };
  const size_t threshold = zorbel::pixels::kStreamingBytes / sizeof(int32_t);
  const Case cases[] = {
      {threshold / 2, 0, Stores::Ordinary}, {threshold / 2 + 1, 0, Stores::Streaming},
      {threshold / 2, 1, Stores::Ordinary}, {threshold / 2 + 1, 1, Stores::Streaming},
      {threshold / 3, 2, Stores::Ordinary}, {threshold / 3 + 1, 2, Stores::Streaming},
  };
  std::mt19937 random(13);
  const std::vector<int32_t> noMask(1, 0);
  const zorbel::pixels::MaskRuns otherRuns(noMask.data(), 1);
  for (const Case& c : cases) {
    const size_t n = c.pixels;
    SCOPED_TRACE(std::to_string(n) + " pixels, " + std::to_string(c.othersInFlight) + " other frames in flight");
    const FrameContent content = frameContent(4, n, random);
    std::vector<int32_t> expected(n);
    ASSERT_TRUE(
        convertPixelsWith(ConversionPath::Portable, 4, content.raw.data(), content.mask.data(), expected.data(), n));
    const zorbel::pixels::MaskRuns runs(content.mask.data(), n);
    std::vector<int32_t> frame(n + 1, 77), other(1);
    {
      std::vector<std::unique_ptr<zorbel::pixels::FrameConverter>> others;
      for (int k = 0; k < c.othersInFlight; ++k)
        others.push_back(std::make_unique<zorbel::pixels::FrameConverter>(otherRuns, other.data(), 4));
      zorbel::pixels::FrameConverter converter(runs, frame.data(), 4);
      EXPECT_EQ(converter.stores(), c.stores);
      zorbel::deliverInRuns(content.raw.data(), n, 4, converter);
    }
    EXPECT_EQ(std::vector<int32_t>(frame.begin(), frame.end() - 1), expected);
    EXPECT_EQ(frame.back(), 77);
  }
}

}  // namespace
