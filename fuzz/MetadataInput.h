// How one input of the metadata fuzz target is laid out. Shared by the target and by its seed
// writer, so that the seeds are in the layout the target reads.
//
//   byte 0        the parser: a Parser value (taken modulo kParserCount)
//   bytes 1..4    little-endian position of the structure in the image
//   the rest      the image: a whole file as libhdf5 wrote it, or any bytes; every address in
//                 it counts from the image's first byte
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzinput {

enum class Parser : uint8_t {
  ObjectHeaderMessages,  // an object header, version 1 or 2, and every message the reader knows
  ChunkLookup,           // an object header's layout message: chunks looked up through its index
  FixedArray,            // a fixed array header and its elements
  ExtensibleArray,       // an extensible array header and its elements
  BTreeVersion2,         // a version-2 B-tree: chunk and link-name searches
  FractalHeap,           // a fractal heap: managed objects by offset
  LocalHeap,             // a local heap: strings by offset
  SymbolTableNode,       // a symbol table node and its entries
  GroupLookup,           // a group's object header: names looked up in its links or symbol table
};
constexpr size_t kParserCount = 9;
constexpr size_t kPositionBytes = 4;
constexpr size_t kMetadataPrefix = 1 + kPositionBytes;

inline std::vector<uint8_t> packMetadata(Parser parser, uint32_t position, const std::vector<char>& image) {
  std::vector<uint8_t> input = {static_cast<uint8_t>(parser)};
  for (size_t b = 0; b < kPositionBytes; ++b) input.push_back(static_cast<uint8_t>(position >> (8 * b)));
  input.insert(input.end(), image.begin(), image.end());
  return input;
}

}  // namespace fuzzinput
