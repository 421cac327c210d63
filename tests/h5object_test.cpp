// The object view: little-endian reads of every width, the bounds of the mapping, the
// undefined address, empty views, the diagnostic dump, and overrun messages that name the
// structure whose field lies past the end of the file.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "h5/btree/H5BLinkNode.h"
#include "h5/btree/H5BTreeVersion2.h"
#include "h5/chunks/H5ExtensibleArrayHeader.h"
#include "h5/chunks/H5FixedArrayDataBlock.h"
#include "h5/chunks/H5FixedArrayHeader.h"
#include "h5/file/H5Object.h"
#include "h5/header/H5DataspaceMsg.h"
#include "h5/header/H5DatatypeMsg.h"
#include "h5/header/H5ObjectHeader.h"
#include "h5/heap/H5LocalHeap.h"
#include "h5/names/H5SymbolTableNode.h"
#include "support/ByteImage.h"

namespace {

// Checks H5Object, the bounds-checked view that structure classes build on, against ten bytes in
// memory, and then the overrun messages of those classes. The first eight bytes each hold their
// index plus one, so an expected integer shows which offsets were read; the last two are above
// 0x7f and would expose sign extension where char is signed. The later table builds truncated
// structures in a ByteImage and compares the whole exception text.
const std::vector<char> kBytes = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, static_cast<char>(0xf9), static_cast<char>(0xfa)};

// kBytes has static storage, so the pointer in the returned span stays valid for the whole run of
// each test.
FileSpan mapped() { return FileSpan(kBytes.data(), kBytes.size()); }

TEST(H5Object, ReadsLittleEndianIntegersOfEveryWidth) {
  struct Case {
    uint64_t view, relative, size, expected;
  };
  // Each read starts at view + relative, lowest byte first. For {3, 5, 2} that is offset 8, where
  // f9 fa gives 0xfaf9; for {0, 2, 8} it covers offsets 2 to 9, the last eight bytes.
  const std::vector<Case> cases = {
      {0, 0, 1, 0x01},
      {0, 0, 2, 0x0201},
      {0, 0, 3, 0x030201},  // low byte 01, third byte 03
      {0, 0, 4, 0x04030201},
      {0, 1, 5, 0x0605040302},
      {0, 0, 8, 0x0807060504030201},
      {0, 2, 8, 0xfaf9080706050403},  // bytes above 0x7f stay unsigned
      {3, 0, 2, 0x0504},              // relative to the view's offset
      {3, 5, 2, 0xfaf9},
      {0, 9, 1, 0xfa},  // the last byte of the mapping
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("view " + std::to_string(c.view) + " +" + std::to_string(c.relative) + " size " +
                 std::to_string(c.size));
    EXPECT_EQ(H5Object(mapped(), c.view).readIntegerAt(c.relative, c.size), c.expected);
  }
}

TEST(H5Object, BoundsOfTheMapping) {
  // A view at 4 of ten bytes leaves six, offsets 4 to 9. Relative 4 with two bytes ends exactly at
  // 10, while relative 5 would need offset 10.
  const H5Object view(mapped(), 4);
  EXPECT_EQ(view.readIntegerAt(4, 2), 0xfaf9u);                // ends exactly at the end
  EXPECT_THROW(view.readIntegerAt(5, 2), MalformedFileError);  // one byte past it
  EXPECT_THROW(view.readIntegerAt(6, 1), MalformedFileError);
  try {
    view.readIntegerAt(5, 2);
  } catch (const MalformedFileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "malformed file: structure at 0x4: field at +0x5 (2 bytes at offset 0x9) lies beyond the end of the "
              "file at 0xa");
  }
  EXPECT_EQ(view.bytesAt(0, 6, "name")[0], 0x05);
  EXPECT_THROW(view.bytesAt(0, 7, "name"), MalformedFileError);
  EXPECT_EQ(view.bytesAvailableAt(0), 6u);
  EXPECT_EQ(view.bytesAvailableAt(6), 0u);
  // Past the end the answer is 0. A plain unsigned 10 - 104 would wrap to a huge count instead.
  EXPECT_EQ(view.bytesAvailableAt(100), 0u);
  EXPECT_EQ(view.absolute(3), 7u);
  // Both sums overflow to an address inside the file: 4 + (2^64 - 1) wraps to 3, and 4 + (2^64 -
  // 2) on the next line to 2. A check made only on the wrapped sum would accept them.
  EXPECT_THROW(view.absolute(std::numeric_limits<uint64_t>::max()), MalformedFileError);
  EXPECT_THROW(view.readIntegerAt(std::numeric_limits<uint64_t>::max() - 1, 1), MalformedFileError);
  // Widths 1 to 8 are supported, so these are the nearest values outside. Nine bytes from offset 4
  // would also overrun the file, yet the expected text is about the width, so that check has to
  // come first.
  for (uint64_t size : {0u, 9u}) {
    try {
      view.readIntegerAt(0, size);
      ADD_FAILURE() << "width " << size << " accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "integer width " + std::to_string(size) + " not supported.");
    }
  }
}

TEST(H5Object, UndefinedAddressAndEmptyViews) {
  try {
    H5Object view(mapped(), kUndefinedAddress);
    ADD_FAILURE() << "undefined address accepted";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "object pointing to invalid address");
  }
  EXPECT_THROW(H5BLinkNode(mapped(), kUndefinedAddress), std::out_of_range);
  EXPECT_NO_THROW(H5Object(mapped(), 0));  // the superblock's offset
  const H5Object empty;
  EXPECT_TRUE(empty.isEmpty());
  const H5BLinkNode copied(empty);  // copied without a check
  EXPECT_TRUE(copied.isEmpty());
  // An address of 0 does not by itself mark an empty view, since 0 is also a valid offset; isEmpty
  // is the test to use.
  EXPECT_EQ(copied.address(), 0u);
  EXPECT_THROW(copied.readIntegerAt(0, 1), MalformedFileError) << "an empty view holds no bytes";
}

TEST(H5Object, DebugPrintOfSixBytes) {
  const H5Object view(mapped(), 2);
  ::testing::internal::CaptureStdout();
  view.debugPrint(6);
  // A full row of four bytes is followed by an extra blank and a 0, whereas the partial row stops
  // after its last byte and blank. Fetching the text also ends the capture, so the next dump needs
  // a new one.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "OFFSET: 2\n03 04 05 06  0\n07 08 \n");
  ::testing::internal::CaptureStdout();
  view.debugPrint(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "OFFSET: 2\n\n");
}

// Each structure begins at 0x20 of a file that ends inside it, just before the field that
// its first failing read needs; the message names the structure, its address, the field and
// the end of the file.
TEST(H5Object, OverrunsNameTheStructureAndItsAddress) {
  constexpr uint64_t kAt = 0x20;
  struct Case {
    const char* name;
    std::string prefix;  // the structure's bytes that are in the file
    std::function<void(const FileSpan&)> read;
    std::string message;
  };
  // Four elements are fewer than a page of 1024, so the block is not paged. Its 14 leading bytes
  // and four 8-byte elements end at 14 + 32 = 46, or 0x2e, which is where the checksum is
  // expected.
  const auto fixedArrayBlock = [](const FileSpan& file) {
    H5FixedArrayDataBlock::Geometry geometry;
    geometry.numElements = 4;
    geometry.pageSize = 1024;
    H5FixedArrayDataBlock(file, kAt, geometry).element(3);
  };
  // Literals with embedded zeros carry an explicit length, because conversion from a plain literal
  // stops at the first zero. The length also fixes where the file ends: six bytes of SNOD put it
  // at 0x20 + 6 = 0x26, exactly where the two-byte symbol count should start.
  const std::vector<Case> cases = {
      // The checksums after the elements and after the headers' fields are their first reads
      // past the prefix.
      {"fixed array data block, checksum after its last element", "FADB" + std::string(0x2a, '\0'), fixedArrayBlock,
       "malformed file: fixed array data block at 0x20: field at +0x2e (4 bytes at offset 0x4e) lies beyond the end "
       "of the file at 0x4e"},
      {"fixed array header, checksum", "FAHD" + std::string(3, '\0'),
       [](const FileSpan& file) { H5FixedArrayHeader(file, kAt); },
       "malformed file: fixed array header at 0x20: field at +0x18 (4 bytes at offset 0x38) lies beyond the end of "
       "the file at 0x27"},
      {"extensible array header, checksum", std::string("EAHD\0\0\x08", 7),
       [](const FileSpan& file) { H5ExtensibleArrayHeader(file, kAt); },
       "malformed file: extensible array header at 0x20: field at +0x44 (4 bytes at offset 0x64) lies beyond the end "
       "of the file at 0x27"},
      {"version-2 B-tree header, record type", std::string("BTHD\0", 5),
       [](const FileSpan& file) { H5BTreeVersion2(file, kAt); },
       "malformed file: version-2 B-tree at 0x20: field at +0x5 (1 bytes at offset 0x25) lies beyond the end of the "
       "file at 0x25"},
      {"local heap, data segment address", "HEAP" + std::string(20, '\0'),
       [](const FileSpan& file) { H5LocalHeap(file, kAt); },
       "malformed file: local heap at 0x20: field at +0x18 (8 bytes at offset 0x38) lies beyond the end of the file "
       "at 0x38"},
      {"object header, version", "", [](const FileSpan& file) { H5ObjectHeader(file, kAt); },
       "malformed file: object header at 0x20: field at +0x0 (1 bytes at offset 0x20) lies beyond the end of the "
       "file at 0x20"},
      {"version-1 B-tree node, entries used", std::string("TREE\0\0\1", 7),
       [](const FileSpan& file) { H5BLinkNode(file, kAt).entriesUsed(); },
       "malformed file: version-1 B-tree node at 0x20: field at +0x6 (2 bytes at offset 0x26) lies beyond the end "
       "of the file at 0x27"},
      {"symbol table node, number of symbols", std::string("SNOD\1\0", 6),
       [](const FileSpan& file) { H5SymbolTableNode(file, kAt).numberOfSymbols(); },
       "malformed file: symbol table node at 0x20: field at +0x6 (2 bytes at offset 0x26) lies beyond the end of "
       "the file at 0x26"},
      {"dataspace message, version", "", [](const FileSpan& file) { H5DataspaceMsg(file, kAt); },
       "malformed file: dataspace message at 0x20: field at +0x0 (1 bytes at offset 0x20) lies beyond the end of "
       "the file at 0x20"},
      {"datatype message, element size", std::string("\x10\0\0\0\1\0", 6),
       [](const FileSpan& file) { H5DatatypeMsg(file, kAt).dataSize(); },
       "malformed file: datatype message at 0x20: field at +0x4 (4 bytes at offset 0x24) lies beyond the end of the "
       "file at 0x26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::ByteImage image(kAt);
    image.putBytes(kAt, c.prefix);
    try {
      // Some cases fail in the constructor and others only in the accessor they call, so the whole
      // sequence runs inside the try block.
      c.read(image.file());
      ADD_FAILURE() << "no exception";
    } catch (const MalformedFileError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
