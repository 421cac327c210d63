// The conversion of stored pixels with the mask: every path gives the portable path's result,
// at the boundaries of each element size and for run lengths that leave a tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// A frame written through FrameConverter, the runs handed over as a decoder hands them
// (target and delivered) or as already decoded bytes (deliverFrom), between canaries.
std::vector<int32_t> throughConverter(const FrameContent& content, int size, zorbel::pixels::Stores stores,
                                      bool fromData, size_t runLength, size_t misalignment) {
  const size_t n = content.mask.size();
  const size_t e = static_cast<size_t>(size);
  const zorbel::pixels::MaskRuns runs(content.mask.data(), n);
  std::vector<int32_t> frame(n + misalignment + 1, 77);
  {
    zorbel::pixels::FrameConverter converter(runs, frame.data() + misalignment, e, stores);
    for (size_t first = 0; first < n; first += runLength) {
      const size_t count = std::min(runLength, n - first);
      if (fromData) {
        converter.deliverFrom(content.raw.data() + first * e, first, count, e);
      } else {
        std::memcpy(converter.target(first, count), content.raw.data() + first * e, count * e);
        converter.delivered(first, count);
      }
    }
  }
  return frame;
}

TEST(PixelConversion, StreamingAndOrdinaryStoresGiveThePerPixelMasksResult) {
  using zorbel::pixels::Stores;
  std::mt19937 random(11);
  for (const int size : {1, 2, 4}) {
    for (const size_t n : {size_t{1}, size_t{7}, size_t{9}, size_t{1023}, size_t{1025}, size_t{8200}}) {
      const FrameContent content = frameContent(size, n, random);
      std::vector<int32_t> expected(n);
      ASSERT_TRUE(convertPixelsWith(ConversionPath::Portable, static_cast<uint64_t>(size), content.raw.data(),
                                    content.mask.data(), expected.data(), n));
      for (const Stores stores : {Stores::Ordinary, Stores::Streaming}) {
        for (const bool fromData : {false, true}) {
          for (const size_t runLength : {size_t{8}, size_t{2048}, size_t{4096}}) {
            for (const size_t misalignment : {size_t{0}, size_t{1}, size_t{3}}) {
              SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(n) + " pixels, " +
                           (stores == Stores::Streaming ? "streaming" : "ordinary") +
                           (fromData ? ", from data" : ", from target") + ", runs of " + std::to_string(runLength) +
                           ", frame at +" + std::to_string(misalignment));
              const std::vector<int32_t> frame =
                  throughConverter(content, size, stores, fromData, runLength, misalignment);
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

// The converter picks its stores by the frame's size: frames on either side of that size
// are converted alike.
TEST(PixelConversion, FramesAroundTheStreamingSizeAreConvertedAlike) {
  std::mt19937 random(13);
  const size_t threshold = zorbel::pixels::kStreamingFrameBytes / sizeof(int32_t);
  for (const size_t n : {threshold, threshold + 1}) {
    SCOPED_TRACE(std::to_string(n) + " pixels");
    const FrameContent content = frameContent(4, n, random);
    std::vector<int32_t> expected(n);
    ASSERT_TRUE(
        convertPixelsWith(ConversionPath::Portable, 4, content.raw.data(), content.mask.data(), expected.data(), n));
    const zorbel::pixels::MaskRuns runs(content.mask.data(), n);
    std::vector<int32_t> frame(n + 1, 77);
    {
      zorbel::pixels::FrameConverter converter(runs, frame.data(), 4);
      zorbel::deliverInRuns(content.raw.data(), n, 4, converter);
    }
    EXPECT_EQ(std::vector<int32_t>(frame.begin(), frame.end() - 1), expected);
    EXPECT_EQ(frame.back(), 77);
  }
}

}  // namespace
