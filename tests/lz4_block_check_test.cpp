// The check that an LZ4 block decodes to a size, against the library's own decoder: it
// accepts what encoders write, and whatever it accepts the library decodes to that size.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <random>
#include <string>
#include <vector>

#include "compression/Lz4BlockCheck.h"

namespace {

using zorbel::lz4BlockDecodesTo;

std::vector<char> operator+(std::vector<char> a, const std::vector<char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<char> compress(const std::vector<char>& input, bool high) {
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(input.size()))));
  const int n = high ? LZ4_compress_HC(input.data(), out.data(), static_cast<int>(input.size()),
                                       static_cast<int>(out.size()), LZ4HC_CLEVEL_MAX)
                     : LZ4_compress_default(input.data(), out.data(), static_cast<int>(input.size()),
                                            static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

int libraryDecode(const std::vector<char>& block, size_t room) {
  std::vector<char> out(room + 16);
  return LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()), static_cast<int>(room));
}

// Inputs of the kinds a detector chunk holds: sparse counts, runs, noise, tiny sizes.
std::vector<std::vector<char>> sampleInputs() {
  std::mt19937 random(7);
  std::vector<std::vector<char>> inputs;
  for (size_t size : {1u, 2u, 5u, 11u, 12u, 13u, 17u, 64u, 300u, 4096u, 8192u, 65536u}) {
    std::vector<char> zeros(size, 0), noise(size), sparse(size, 0), text(size);
    for (auto& c : noise) c = static_cast<char>(random());
    for (size_t i = 0; i < size; i += 1 + random() % 97) sparse[i] = static_cast<char>(1 + random() % 3);
    for (size_t i = 0; i < size; ++i) text[i] = "abcabcabd"[i % 9];
    for (auto* input : {&zeros, &noise, &sparse, &text}) inputs.push_back(*input);
  }
  return inputs;
}

TEST(Lz4BlockCheck, AcceptsWhatEncodersWriteAtExactlyTheirSize) {
  for (const auto& input : sampleInputs()) {
    for (bool high : {false, true}) {
      SCOPED_TRACE(std::to_string(input.size()) + (high ? " hc" : " fast"));
      const std::vector<char> block = compress(input, high);
      ASSERT_EQ(libraryDecode(block, input.size()), static_cast<int>(input.size()));
      EXPECT_TRUE(lz4BlockDecodesTo(block.data(), block.size(), input.size()));
      EXPECT_FALSE(lz4BlockDecodesTo(block.data(), block.size(), input.size() + 1));
      EXPECT_FALSE(lz4BlockDecodesTo(block.data(), block.size(), input.size() - 1));
      EXPECT_FALSE(lz4BlockDecodesTo(block.data(), block.size() - 1, input.size()));
    }
  }
}

TEST(Lz4BlockCheck, HandBuiltEdges) {
  struct Case {
    std::string name;
    std::vector<unsigned char> block;
    size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {"empty input", {}, 0, false},
      {"empty output is one zero token", {0x00}, 0, true},
      {"empty output, other token", {0x10, 'a'}, 0, false},
      {"literals only", {0x50, 'a', 'b', 'c', 'd', 'e'}, 5, true},
      {"literals only, one short", {0x50, 'a', 'b', 'c', 'd'}, 5, false},
      // 8 literals, a match of 4 at offset 8, then 12 literals: 24 bytes.
      {"match then last literals",
       {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 8, 0, 0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       24,
       true},
      {"offset zero", {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 24, false},
      {"offset beyond the output so far",
       {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       24,
       false},
      {"first literals reaching into the last twelve bytes",
       {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 8, 0, 0x50, 1, 2, 3, 4, 5},
       17,
       false},
      // A match of 19 (15 + 0 + 4) that leaves only 4 literals.
      {"match ending inside the last five bytes", {0x8F, 1, 2, 3, 4, 5, 6, 7, 8, 8, 0, 0, 0x40, 1, 2, 3, 4}, 31, false},
      {"literal length continued past the input", {0xF0, 0xFF, 0xFF}, 600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> block(c.block.begin(), c.block.end());
    EXPECT_EQ(lz4BlockDecodesTo(block.data(), block.size(), c.size), c.accepted);
    // The library agrees on every case, accepted or not.
    EXPECT_EQ(libraryDecode(block, c.size) == static_cast<int>(c.size), c.accepted || c.name == "offset zero");
  }
}

TEST(Lz4BlockCheck, WhateverItAcceptsTheLibraryDecodesToThatSize) {
  std::mt19937 random(11);
  size_t accepted = 0, trials = 0;
  for (const auto& input : sampleInputs()) {
    const std::vector<char> original = compress(input, false);
    for (int mutation = 0; mutation < 300; ++mutation) {
      std::vector<char> block = original;
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits && !block.empty(); ++e) {
        const size_t at = random() % block.size();
        switch (random() % 3) {
          case 0: block[at] = static_cast<char>(random()); break;
          case 1: block[at] = static_cast<char>(block[at] ^ (1 << (random() % 8))); break;
          default: block.resize(at); break;
        }
      }
      const size_t size = input.size() + (random() % 4 == 0 ? random() % 9 : 0);
      ++trials;
      if (!lz4BlockDecodesTo(block.data(), block.size(), size)) continue;
      ++accepted;
      ASSERT_EQ(libraryDecode(block, size), static_cast<int>(size))
          << "input " << input.size() << " mutation " << mutation;
    }
  }
  // Not a quota: the property is only worth something if some damaged blocks still pass.
  EXPECT_GT(accepted, 0u) << trials << " trials";
}

// Far from both ends of a long block a short sequence takes the check's quick path: its offset
// is still held against the output so far.
TEST(Lz4BlockCheck, OffsetsOfShortSequencesInTheMiddleOfALongBlock) {
  constexpr size_t kSequences = 64;  // each: one literal, then a match of 8 (token 0x14)
  constexpr size_t kProbe = kSequences / 2;
  const size_t outputBeforeProbeMatch = kProbe * 9 + 1;
  const auto block = [&](size_t probeOffset) {
    std::vector<char> out;
    for (size_t k = 0; k < kSequences; ++k) {
      const size_t offset = k == kProbe ? probeOffset : 1;
      out.insert(out.end(), {0x14, 'x', static_cast<char>(offset & 0xff), static_cast<char>(offset >> 8)});
    }
    out.insert(out.end(), {0x50, 'a', 'b', 'c', 'd', 'e'});  // the last five bytes, literals
    return out;
  };
  const size_t size = kSequences * 9 + 5;
  struct Case {
    std::string name;
    size_t offset;
    bool accepted;
  };
  const Case cases[] = {
      {"back to the first byte", outputBeforeProbeMatch, true},
      {"one byte before the first", outputBeforeProbeMatch + 1, false},
      {"far beyond the output so far", 0xffff, false},
      {"zero", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> input = block(c.offset);
    EXPECT_EQ(lz4BlockDecodesTo(input.data(), input.size(), size), c.accepted);
    if (c.offset != 0) {
      EXPECT_EQ(libraryDecode(input, size) == static_cast<int>(size), c.accepted);
    }
  }
}

// A long match (a run of zeros in a bit plane) that starts far from both ends is checked in the
// quick path too: where it ends, and the sequences after it.
TEST(Lz4BlockCheck, LongMatchesInTheMiddleOfALongBlock) {
  using Bytes = std::vector<char>;
  Bytes head;  // 64 short sequences: one literal, then a match of 8 at offset 1 (token 0x14)
  for (int k = 0; k < 64; ++k) head.insert(head.end(), {0x14, 'x', 1, 0});
  // One literal, then a match at offset 1 whose length goes on in 40 bytes of 255: those alone
  // put it far from the input's end. lastByte ends the length.
  const auto longMatch = [&](const Bytes& lastByte) {
    Bytes out = head;
    out.insert(out.end(), {0x1F, 'y', 1, 0});
    out.insert(out.end(), 40, static_cast<char>(0xff));
    return out + lastByte;
  };
  const size_t before = 64 * 9 + 1 + 15 + 40 * 255 + 10 + 4;  // the output after a last byte of 10
  const Bytes ten = {10};
  const Bytes last5 = {0x50, 'a', 'b', 'c', 'd', 'e'};
  const Bytes last4 = {0x40, 'a', 'b', 'c', 'd'};
  const auto shortSequences = [](size_t count, size_t badAt) {
    Bytes out;
    for (size_t k = 0; k < count; ++k) {
      const char offset = k == badAt ? static_cast<char>(0xff) : 1;
      out.insert(out.end(), {0x14, 'z', offset, offset});
    }
    return out;
  };
  struct Case {
    std::string name;
    Bytes block;
    size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {"then the last literals", longMatch(ten) + last5, before + 5, true},
      {"ending inside the last five bytes", longMatch(ten) + last4, before + 4, false},
      {"then short sequences", longMatch(ten) + shortSequences(16, 16) + last5, before + 16 * 9 + 5, true},
      {"then a short sequence with an offset beyond the output", longMatch(ten) + shortSequences(16, 3) + last5,
       before + 16 * 9 + 5, false},
      {"then a match reaching beyond the output",
       longMatch(ten) + Bytes{0x0F, 1, 0, static_cast<char>(0xff), 0} + last5, before + 200, false},
      {"its length continued to the end of the input", longMatch(Bytes(40, static_cast<char>(0xff))), before + 80 * 255,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lz4BlockDecodesTo(c.block.data(), c.block.size(), c.size), c.accepted);
    EXPECT_EQ(libraryDecode(c.block, c.size) == static_cast<int>(c.size), c.accepted);
  }
}

}  // namespace
