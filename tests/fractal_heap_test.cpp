// Fractal heaps: object lookup through hand-built direct and indirect blocks (row and
// column arithmetic, nested indirect blocks, loops and bounds), and through the heaps
// libhdf5 writes for dense groups, deep enough to hold child indirect blocks.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "h5/header/H5LinkInfoMsg.h"
#include "h5/header/H5ObjectHeader.h"
#include "h5/heap/H5FractalHeap.h"
#include "support/ByteImage.h"
#include "support/H5Writer.h"
#include "support/MetadataSeal.h"
#include "support/TestBytes.h"

using fixture::ByteImage;

namespace {

struct Table {
  uint64_t width = 4, start = 512, maximum = 65536, bits = 32, rootRows = 0;
  uint64_t root = 4096;
  uint64_t filters = 0;
};

// The header, sealed: its checksum follows the root's row count, or the filter information.
void putHeader(ByteImage& image, const Table& t) {
  image.putBytes(0, "FRHP").put(7, t.filters, 2).put(110, t.width, 2).put(112, t.start, 8).put(120, t.maximum, 8);
  image.put(128, t.bits, 2).put(130, 0, 2).put(132, t.root, 8).put(140, t.rootRows, 2);
  const uint64_t checked = 142 + (t.filters ? 12 + t.filters : 0);
  image.resize(std::max(image.size(), checked + 4));
  fixture::sealMetadata(image.bytes(), 0, checked);
}

// An indirect block at position of entryCount entries (W x rows), the first ones holding the
// given addresses, sealed after its entries.
void putIndirectBlock(ByteImage& image, uint64_t position, uint64_t offsetBytes, const std::vector<uint64_t>& entries,
                      uint64_t entryCount) {
  image.putBytes(position, "FHIB").put(position + 4, 0, 1).put(position + 5, 0, 8);
  for (size_t u = 0; u < entries.size(); ++u) image.put(position + 13 + offsetBytes + 8 * u, entries[u], 8);
  const uint64_t checked = 13 + offsetBytes + 8 * entryCount;
  image.resize(std::max(image.size(), position + checked + 4));
  fixture::sealMetadata(image.bytes(), position, checked);
}

// The prefix of a direct block (no checksum: the headers above do not ask for one).
void putDirectBlocks(ByteImage& image, const std::vector<uint64_t>& addresses) {
  for (const uint64_t address : addresses)
    if (address != kUndefinedAddress) image.putBytes(address, "FHDB").put(address + 4, 0, 1).put(address + 5, 0, 8);
}

// Distinct fake direct-block addresses, so a wrong entry shows in the result.
uint64_t directAddress(uint64_t u) { return 0x100000 + 0x10000 * u; }

TEST(FractalHeapTable, RowsColumnsAndDerivedSizes) {
  ByteImage image;
  putHeader(image, Table{});
  const H5FractalHeap heap(image.file(), 0);
  EXPECT_EQ(heap.getBlockOffsetSize(), 4u);
  EXPECT_EQ(heap.getDirectRows(), 9u);
  EXPECT_EQ(heap.getMaximumNumberOfDirectBlocks(), 36u);
  EXPECT_EQ(heap.getMaximumRootRows(), 22u);
  const std::vector<std::pair<uint64_t, uint64_t>> rows = {{0, 0},    {2047, 0}, {2048, 1}, {4095, 1},
                                                           {4096, 2}, {8191, 2}, {8192, 3}};
  for (const auto& [x, row] : rows) EXPECT_EQ(heap.getRow(x), row) << x;
  EXPECT_EQ(heap.getRowOffset(0), 0u);
  EXPECT_EQ(heap.getRowOffset(1), 2048u);
  EXPECT_EQ(heap.getRowOffset(3), 8192u);
  EXPECT_EQ(heap.getBlockSize(0), 512u);
  EXPECT_EQ(heap.getBlockSize(1), 512u);
  EXPECT_EQ(heap.getBlockSize(2), 1024u);

  ByteImage narrow;
  Table small;
  small.bits = 20;
  putHeader(narrow, small);
  EXPECT_EQ(H5FractalHeap(narrow.file(), 0).getBlockOffsetSize(), 3u);
  // With 16-bit offsets the root has only 6 rows, and so at most 6 rows of direct blocks.
  small.bits = 16;
  putHeader(narrow, small);
  EXPECT_EQ(H5FractalHeap(narrow.file(), 0).getDirectRows(), 6u);
}

TEST(FractalHeapLookup, ThroughDirectAndIndirectBlocks) {
  struct Case {
    std::string name;
    uint64_t bits;      // block offsets of ceil(bits / 8) bytes in indirect blocks
    uint64_t offset;    // in managed space
    uint64_t expected;  // file address of the object
  };
  const std::vector<Case> cases = {
      {"row 0 column 0", 32, 100, directAddress(0) + 100},
      {"row 0 column 3", 32, 2047, directAddress(3) + 511},
      {"row 1 column 1, entry 5", 32, 3000, directAddress(5) + 440},
      {"row 2 column 0, entry 8", 32, 5000, directAddress(8) + 904},
      {"row 8 column 3, the last direct entry", 32, 2048 * 128 + 3 * 65536 + 7, directAddress(35) + 7},
      {"3-byte block offsets: entries from byte 16", 20, 5000, directAddress(8) + 904},
      // Entry 36 is the first indirect block: row 9 starts at 2048 x 2^8; inside it the rows
      // count again from 0, so 5000 bytes in is its row 2, column 0, entry 8.
      {"row 9: child indirect block, its own row 2", 32, 2048 * 256 + 5000, directAddress(100 + 8) + 904},
      {"row 9 column 1: second child indirect block", 32, 2048 * 256 + 131072 + 3000, directAddress(200 + 5) + 440},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteImage image;
    Table t;
    t.bits = c.bits;
    t.rootRows = 10;
    putHeader(image, t);
    const uint64_t offsetBytes = (c.bits + 7) / 8;
    std::vector<uint64_t> entries;
    for (uint64_t u = 0; u < 36; ++u) entries.push_back(directAddress(u));
    entries.push_back(8192);   // row 9, column 0
    entries.push_back(12288);  // row 9, column 1
    putIndirectBlock(image, t.root, offsetBytes, entries, 4 * 10);
    putDirectBlocks(image, std::vector<uint64_t>(entries.begin(), entries.begin() + 36));
    // The children of row 9 have 9 - log2(4) = 7 rows, all of direct blocks.
    std::vector<uint64_t> first, second;
    for (uint64_t u = 0; u < 28; ++u) {
      first.push_back(directAddress(100 + u));
      second.push_back(directAddress(200 + u));
    }
    putIndirectBlock(image, 8192, offsetBytes, first, 28);
    putIndirectBlock(image, 12288, offsetBytes, second, 28);
    putDirectBlocks(image, first);
    putDirectBlocks(image, second);
    const H5FractalHeap heap(image.file(), 0);
    EXPECT_EQ(heap.getHeapObject(c.offset).address(), c.expected);
  }
}

TEST(FractalHeapLookup, RootDirectBlock) {
  ByteImage image;
  putHeader(image, Table{});
  putDirectBlocks(image, {4096});
  const H5FractalHeap heap(image.file(), 0);
  EXPECT_EQ(heap.getHeapObject(0).address(), 4096u);
  EXPECT_EQ(heap.getHeapObject(511).address(), 4096u + 511);
  expectThrowWith<std::out_of_range>([&] { heap.getHeapObject(512); }, "heap offset 512 beyond the root direct block");
}

TEST(FractalHeapFaults, RefusedOrNotHere) {
  struct Case {
    std::string name;
    Table table;
    std::vector<uint64_t> rootEntries;
    uint64_t offset;
    enum Kind { OutOfRange, Malformed, Runtime } kind;
    std::string message;
  };
  std::vector<uint64_t> direct;
  for (uint64_t u = 0; u < 36; ++u) direct.push_back(directAddress(u));
  std::vector<uint64_t> withSelf = direct;
  withSelf.push_back(4096);  // row 9 column 0: the root itself
  std::vector<uint64_t> undefinedEntry = direct;
  undefinedEntry[5] = kUndefinedAddress;
  const auto table = [](uint64_t rows, uint64_t width = 4, uint64_t filters = 0) {
    Table t;
    t.rootRows = rows;
    t.width = width;
    t.filters = filters;
    return t;
  };
  const std::vector<Case> cases = {
      {"offset beyond the root's rows", table(3), direct, 8192, Case::OutOfRange,
       "heap offset beyond the rows of the indirect block at 0x1000"},
      {"offset at the end of the root's rows", table(3), direct, 8191, Case::OutOfRange, ""},
      {"block never allocated", table(3), undefinedEntry, 3000, Case::OutOfRange, "object pointing to invalid address"},
      {"indirect block containing itself", table(12), withSelf, 2048 * 256 + 10, Case::Malformed,
       "malformed file: fractal heap at 0x0 reaches its indirect block at 0x1000 twice"},
      {"I/O filters", table(3, 4, 12), direct, 10, Case::Runtime, "fractal heap with I/O filters not supported."},
      {"table width not a power of two", table(3, 3), direct, 10, Case::Malformed,
       "malformed file: fractal heap at 0x0 has a table of width 3"},
      {"more root rows than the offsets address", table(23), direct, 10, Case::Malformed,
       "malformed file: fractal heap at 0x0 has 23 root rows, more than its 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteImage image;
    putHeader(image, c.table);
    putIndirectBlock(image, 4096, 4, c.rootEntries, c.table.width * c.table.rootRows);
    putDirectBlocks(image, std::vector<uint64_t>(c.rootEntries.begin(), c.rootEntries.begin() + 36));
    const H5FractalHeap heap(image.file(), 0);
    if (c.message.empty()) {
      EXPECT_EQ(heap.getHeapObject(c.offset).address(), directAddress(11) + 1023);
    } else if (c.kind == Case::OutOfRange) {
      expectThrowWith<std::out_of_range>([&] { heap.getHeapObject(c.offset); }, c.message);
    } else if (c.kind == Case::Malformed) {
      expectThrowWith<MalformedFileError>([&] { heap.getHeapObject(c.offset); }, c.message);
    } else {
      expectThrowWith<std::runtime_error>([&] { heap.getHeapObject(c.offset); }, c.message);
    }
  }
  ByteImage truncated;
  putHeader(truncated, table(3));
  truncated.putBytes(4096, "FHIB").put(4096 + 4, 0, 1).put(4096 + 5, 0, 8);
  truncated.resize(4096 + 20);
  // The block's checksum, after its 12 entries, lies beyond the end.
  expectThrowWith<MalformedFileError>(
      [&] { H5FractalHeap(truncated.file(), 0).getHeapObject(10); },
      "malformed file: fractal heap indirect block at 0x1000: field at +0x71 (4 bytes at offset 0x1071)");
}

// The blocks' own fields: signature, version, the heap header they name and, when the header's
// flags ask for it, the direct block's checksum over the whole block.
TEST(FractalHeapFaults, BlocksThatAreNotTheHeapsOwn) {
  struct Case {
    std::string name;
    std::function<void(ByteImage&)> damage;  // of a heap whose root direct block is at 4096
    std::string message;                     // empty: the object is found
  };
  const auto sealed = [](ByteImage& image) {
    image.put(9, 0x02, 1);  // direct blocks checksummed
    fixture::sealMetadata(image.bytes(), 0, 142);
    fixture::sealDirectBlock(image.bytes(), 4096, 13 + 4, 512);
  };
  const std::vector<Case> cases =
      {
          {"intact", [](ByteImage&) {}, ""},
          {"no signature", [](ByteImage& image) { image.putBytes(4096, "FHDX"); },
           "malformed file: no fractal heap direct block (signature FHDB) at 0x1000"},
          {"version 1", [](ByteImage& image) { image.put(4096 + 4, 1, 1); },
           "fractal heap direct block version 1 not supported."},
          {"another heap's block", [](ByteImage& image) { image.put(4096 + 5, 64, 8); },
           "malformed file: fractal heap direct block at 0x1000 names heap header 0x40, not 0x0"},
          {"checksummed, sealed", sealed, ""},
          {"checksummed, a byte changed after sealing",
           [&](ByteImage& image) {
    sealed(image);
    image.put(4096 + 300, 0x77, 1);
           },
           "malformed file: fractal heap direct block at 0x1000 has checksum"},
          {"header changed after sealing", [](ByteImage& image) { image.put(62, 1, 1); },
           "malformed file: fractal heap at 0x0 has checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteImage image;
    putHeader(image, Table{});
    putDirectBlocks(image, {4096});
    image.resize(4096 + 512);
    c.damage(image);
    if (c.message.empty()) {
      EXPECT_EQ(H5FractalHeap(image.file(), 0).getHeapObject(100).address(), 4096u + 100);
    } else if (c.message.find("not supported.") != std::string::npos) {
      expectThrowWith<std::runtime_error>([&] { H5FractalHeap(image.file(), 0).getHeapObject(100); }, c.message);
    } else {
      expectThrowWith<MalformedFileError>([&] { H5FractalHeap(image.file(), 0).getHeapObject(100); }, c.message);
    }
  }
}

// libhdf5's heap of a dense group with long link values: more than the 512 KiB that the
// root's direct blocks cover, so child indirect blocks are used.
TEST(FractalHeapWritten, DenseGroupWithChildIndirectBlocks) {
  fixture::TempDir dir;
  const std::string path = dir.file("heap.h5");
  const int links = 800;
  const auto target = [](int i) { return "/" + std::string(900, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  {
    fixture::H5Writer writer(path, fixture::Format::Latest);
    writer.group("/g");
    for (int i = 0; i < links; ++i) writer.softLink("/g/soft_" + std::to_string(i), target(i));
  }
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  H5O_info_t info{};
  H5Oget_info_by_name2(file, "/g", &info, H5O_INFO_BASIC, H5P_DEFAULT);
  H5Fclose(file);
  const auto bytes = fixture::readFileBytes(path);
  const FileSpan mapped(bytes.data(), bytes.size());
  const H5ObjectHeader group(mapped, info.addr);
  std::optional<H5LinkInfoMsg> linkInfo;
  for (int i = 0; i < group.numberOfMessages(); ++i)
    if (group.headerMessage(i).type == H5ObjectHeader::kLinkInfoType) linkInfo.emplace(group.headerMessage(i).object);
  ASSERT_TRUE(linkInfo);
  const H5FractalHeap heap(mapped, linkInfo->getFractalHeapAddress());
  EXPECT_GT(heap.getRootRows(), heap.getDirectRows()) << "the root must hold child indirect blocks";
  for (int i = 0; i < links; ++i) {
    const std::string name = "soft_" + std::to_string(i);
    SCOPED_TRACE(name);
    const H5LinkMsg link = linkInfo->getLinkMessage(mapped, name);
    EXPECT_EQ(link.linkName(), name);
    EXPECT_EQ(link.targetPath(), target(i));
  }
}

}  // namespace
