// The object view: little-endian reads of every width, the bounds of the mapping, the
// undefined address, empty views, and the diagnostic dump.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "h5/H5BLinkNode.h"
#include "h5/H5Object.h"

namespace {

const std::vector<char> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, static_cast<char>(0xf9),
                                  static_cast<char>(0xfa)};

FileSpan mapped() { return FileSpan(kBytes.data(), kBytes.size()); }

TEST(H5Object, ReadsLittleEndianIntegersOfEveryWidth) {
  struct Case {
    uint64_t view, relative, size, expected;
  };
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
      {0, 9, 1, 0xfa},                // the last byte of the mapping
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("view " + std::to_string(c.view) + " +" + std::to_string(c.relative) + " size " + std::to_string(c.size));
    EXPECT_EQ(H5Object(mapped(), c.view).readIntegerAt(c.relative, c.size), c.expected);
  }
}

TEST(H5Object, BoundsOfTheMapping) {
  const H5Object view(mapped(), 4);
  EXPECT_EQ(view.readIntegerAt(4, 2), 0xfaf9u);  // ends exactly at the end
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
  EXPECT_EQ(view.bytesAvailableAt(100), 0u);
  EXPECT_EQ(view.absolute(3), 7u);
  EXPECT_THROW(view.absolute(std::numeric_limits<uint64_t>::max()), MalformedFileError);
  EXPECT_THROW(view.readIntegerAt(std::numeric_limits<uint64_t>::max() - 1, 1), MalformedFileError);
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
  EXPECT_EQ(copied.address(), 0u);
  EXPECT_THROW(copied.readIntegerAt(0, 1), MalformedFileError) << "an empty view holds no bytes";
}

TEST(H5Object, DebugPrintOfSixBytes) {
  const H5Object view(mapped(), 2);
  ::testing::internal::CaptureStdout();
  view.debugPrint(6);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "OFFSET: 2\n03 04 05 06  0\n07 08 \n");
  ::testing::internal::CaptureStdout();
  view.debugPrint(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "OFFSET: 2\n\n");
}

}  // namespace
