// Storage that was never written reads as libhdf5 reads it: the fill value of every message
// version and state (type 5, versions 1 to 3; the old type 4), in every storage kind, checked
// against H5Dread; and the fill value message's own refusals of damaged fields.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DatasetMessages.h"
#include "h5/data/Dataset.h"
#include "h5/header/H5FillValueMsg.h"
#include "support/ByteImage.h"
#include "support/H5Writer.h"
#include "support/MetadataSeal.h"
#include "support/TestBytes.h"

namespace {

using fixture::DatasetOptions;
using fixture::FillTime;
using fixture::FillValue;
using fixture::Format;
using fixture::Layout;

constexpr uint64_t kFill = static_cast<uint64_t>(-123);  // as a signed 32-bit element
constexpr const char* kPath = "/data";

// Changes made by hand to a file libhdf5 wrote (version-1 object headers), where libhdf5 writes
// nothing of the kind itself.
enum class Patch {
  None,
  Version1,      // the fill value message marked version 1 (same fields as version 2)
  OldOnly,       // the fill value message made a nil message: the old one is all that is left
  OldDisagrees,  // the old message's value changed: the newer message still wins
};

struct StorageKind {
  std::string name;
  Format format;
  std::vector<uint64_t> dims;
  DatasetOptions options;
  std::optional<std::pair<uint64_t, uint64_t>> written;  // entries along dimension 0: first, count
  std::optional<fixture::ChunkIndex> index;              // the chunk index libhdf5 must have chosen
};

struct FillSetting {
  std::string name;
  FillValue fill;
  FillTime time;
};

struct Case {
  std::string name;
  StorageKind storage;
  FillSetting setting;
  Patch patch = Patch::None;
};

DatasetOptions storage(Layout layout, std::vector<uint64_t> chunk = {}, std::vector<int64_t> maxDims = {}) {
  DatasetOptions options;
  options.layout = layout;
  options.chunk = std::move(chunk);
  options.maxDims = std::move(maxDims);
  options.writeData = false;
  return options;
}

std::vector<StorageKind> storageKinds() {
  const std::pair<uint64_t, uint64_t> oneRow{2, 1};  // rows 2..2: the chunks of rows 2 and 3
  using Index = fixture::ChunkIndex;
  const DatasetOptions fixedShape = storage(Layout::Chunked, {2, 4});
  const DatasetOptions oneUnlimited = storage(Layout::Chunked, {2, 4}, {-1, 6});
  const DatasetOptions twoUnlimited = storage(Layout::Chunked, {2, 4}, {-1, -1});
  DatasetOptions implicit = fixedShape;
  implicit.allocation = fixture::Allocation::Early;
  return {
      {"contiguous_earliest", Format::Earliest, {5, 6}, storage(Layout::Contiguous), {}, {}},
      {"contiguous_latest", Format::Latest, {5, 6}, storage(Layout::Contiguous), {}, {}},
      {"compact", Format::Latest, {5, 6}, storage(Layout::Compact), {}, {}},
      {"btree_v1_no_chunk", Format::Earliest, {5, 6}, fixedShape, {}, Index::BtreeV1},
      {"btree_v1_some_chunks", Format::Earliest, {5, 6}, fixedShape, oneRow, Index::BtreeV1},
      {"btree_v1_v108_some_chunks", Format::V108, {5, 6}, fixedShape, oneRow, Index::BtreeV1},
      {"single_chunk_none", Format::Latest, {5, 6}, storage(Layout::Chunked, {5, 6}), {}, Index::Single},
      {"implicit_early", Format::Latest, {5, 6}, implicit, {}, Index::Implicit},
      {"fixed_array_no_chunk", Format::Latest, {5, 6}, fixedShape, {}, Index::FixedArray},
      {"fixed_array_some_chunks", Format::Latest, {5, 6}, fixedShape, oneRow, Index::FixedArray},
      {"extensible_array_no_chunk", Format::Latest, {5, 6}, oneUnlimited, {}, Index::ExtensibleArray},
      {"extensible_array_some_chunks", Format::Latest, {5, 6}, oneUnlimited, oneRow, Index::ExtensibleArray},
      {"btree_v2_no_chunk", Format::Latest, {5, 6}, twoUnlimited, {}, Index::BtreeV2},
      {"btree_v2_some_chunks", Format::Latest, {5, 6}, twoUnlimited, oneRow, Index::BtreeV2},
  };
}

std::vector<FillSetting> fillSettings() {
  return {
      {"default", FillValue::Default, FillTime::Default},
      {"value", FillValue::Set, FillTime::Default},
      {"undefined", FillValue::Undefined, FillTime::Default},
      {"value_never_written", FillValue::Set, FillTime::Never},
      {"value_on_allocation", FillValue::Set, FillTime::OnAllocation},
  };
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const StorageKind& kind : storageKinds())
    for (const FillSetting& setting : fillSettings()) all.push_back({kind.name + "_" + setting.name, kind, setting});
  // The message forms libhdf5 1.10 reads but no longer writes, on the storage it leaves unwritten.
  for (const StorageKind& kind : storageKinds()) {
    if (kind.format != Format::Earliest) continue;
    all.push_back(
        {kind.name + "_version_1_value", kind, {"value", FillValue::Set, FillTime::Default}, Patch::Version1});
    all.push_back({kind.name + "_version_1_undefined",
                   kind,
                   {"undefined", FillValue::Undefined, FillTime::Default},
                   Patch::Version1});
    all.push_back(
        {kind.name + "_old_message_only", kind, {"value", FillValue::Set, FillTime::Default}, Patch::OldOnly});
    all.push_back({kind.name + "_old_message_disagrees",
                   kind,
                   {"value", FillValue::Set, FillTime::Default},
                   Patch::OldDisagrees});
  }
  return all;
}

std::vector<char> rowsOf(uint64_t count, uint64_t columns, uint64_t first) {
  std::vector<char> bytes(count * columns * 4);
  for (uint64_t i = 0; i < count * columns; ++i)
    fixture::encodeElement(fixture::i32(), 1000 + first * columns + i, &bytes[i * 4]);
  return bytes;
}

void applyPatch(const std::string& file, Patch patch) {
  if (patch == Patch::None) return;
  uint64_t newer = 0, older = 0;
  {
    const testing_messages::DatasetMessages messages(file, kPath);
    newer = messages.message(H5ObjectHeader::kFillValueType).address();
    if (patch != Patch::Version1) older = messages.message(H5ObjectHeader::kFillValueOldType).address();
  }
  std::vector<char> bytes = fixture::readFileBytes(file);
  constexpr uint64_t kV1MessageHeader = 8;  // type (2), size (2), flags (1), reserved (3)
  switch (patch) {
    case Patch::Version1: bytes.at(newer) = 1; break;
    case Patch::OldOnly: bytes.at(newer - kV1MessageHeader) = 0, bytes.at(newer - kV1MessageHeader + 1) = 0; break;
    case Patch::OldDisagrees: bytes.at(older + 4) = 42; break;  // the value's low byte, after its size
    case Patch::None: break;
  }
  fixture::writeFileBytes(file, bytes);
}

// libhdf5's whole read, or nothing when it refuses to read.
std::optional<std::vector<char>> libhdf5Read(const std::string& file) {
  try {
    return fixture::readWithLibhdf5(file, kPath).data;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

TEST(FillValue, NeverWrittenStorageReadsAsLibhdf5ReadsIt) {
  fixture::TempDir dir;
  int number = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file("case" + std::to_string(number++) + ".h5");
    DatasetOptions options = c.storage.options;
    options.fill = c.setting.fill;
    options.fillValue = kFill;
    options.fillTime = c.setting.time;
    const std::vector<uint64_t>& dims = c.storage.dims;
    {
      fixture::H5Writer writer(file, c.storage.format);
      writer.dataset(kPath, fixture::i32(), dims, {}, options);
      if (c.storage.written)
        writer.writeEntries(kPath, fixture::i32(), c.storage.written->first, c.storage.written->second,
                            rowsOf(c.storage.written->second, dims[1], c.storage.written->first));
      writer.close();
    }
    if (c.storage.index) {
      ASSERT_EQ(fixture::storageWithLibhdf5(file, kPath).chunkIndex, c.storage.index) << "libhdf5 chose another index";
    }
    applyPatch(file, c.patch);
    {
      // The message form the case is about: libhdf5 writes version 2 in the earliest format, 3 later.
      const testing_messages::DatasetMessages messages(file, kPath);
      const std::optional<H5Object> newer = messages.find(H5ObjectHeader::kFillValueType);
      if (c.patch == Patch::OldOnly) {
        ASSERT_FALSE(newer.has_value()) << "the newer message is still there";
        ASSERT_TRUE(messages.find(H5ObjectHeader::kFillValueOldType).has_value());
      } else {
        ASSERT_TRUE(newer.has_value());
        const uint64_t version = c.patch == Patch::Version1 ? 1 : c.storage.format == Format::Earliest ? 2 : 3;
        EXPECT_EQ(newer->readIntegerAt(0, 1), version);
      }
    }

    const std::optional<std::vector<char>> expected = libhdf5Read(file);
    const Dataset dataset(H5File(file), kPath);
    std::vector<char> ours(dims[0] * dims[1] * 4, 0x55);
    if (!expected) {
      EXPECT_THROW(dataset.readSelection(ours.data(), {0, 0}, dims), std::out_of_range) << "libhdf5 refuses to read";
      continue;
    }
    dataset.readSelection(ours.data(), {0, 0}, dims);
    EXPECT_EQ(ours, *expected);

    // A box crossing chunks, some never written: each part filled or copied in its place.
    std::vector<char> box(3 * 3 * 4, 0x55);
    dataset.readSelection(box.data(), {1, 2}, {3, 3});
    for (uint64_t row = 0; row < 3; ++row)
      EXPECT_EQ(std::memcmp(&box[row * 12], &(*expected)[((row + 1) * dims[1] + 2) * 4], 12), 0) << "row " << row;

    // Data that must have been stored are refused wherever they were not.
    const bool allStored =
        c.storage.options.layout == Layout::Compact || c.storage.options.allocation == fixture::Allocation::Early;
    if (!allStored) {
      EXPECT_THROW(dataset.readSelection(ours.data(), {0, 0}, dims, Dataset::NeverWritten::Refuse), std::out_of_range);
    }
  }
}

// Writes kPath, every chunk written with rows counting up and the fill value kFill; returns the
// address of its chunk index.
uint64_t writeFilledChunks(const std::string& file, Format format, const std::vector<uint64_t>& dims,
                           std::vector<uint64_t> chunk) {
  fixture::H5Writer writer(file, format);
  DatasetOptions options = storage(Layout::Chunked, std::move(chunk));
  options.writeData = true;
  options.fill = FillValue::Set;
  options.fillValue = kFill;
  writer.dataset(kPath, fixture::i32(), dims, rowsOf(dims[0], dims[1], 0), options);
  writer.close();
  return testing_messages::DatasetMessages(file, kPath).layout().chunkIndexAddress();
}

// A chunk index that points nowhere is a damaged file, not storage never written: refused.
TEST(FillValue, AnIndexNodePointingNowhereIsNotTakenAsNeverWritten) {
  fixture::TempDir dir;
  const std::string file = dir.file("deep_btree.h5");
  const std::vector<uint64_t> dims = {80, 1};  // 80 chunks: more than one version-1 B-tree leaf holds
  const uint64_t root = writeFilledChunks(file, Format::Earliest, dims, {1, 1});
  std::vector<char> bytes = fixture::readFileBytes(file);
  // Node: "TREE", type (1), level (1), entries (2), two sibling addresses (8 each), then key 0
  // (size 4, filter mask 4, three offsets of 8) and child 0.
  constexpr uint64_t kFirstChild = 24 + 32;
  ASSERT_NE(bytes.at(root + 5), 0) << "the root must be an inner node";
  for (uint64_t i = 0; i < 8; ++i) bytes.at(root + kFirstChild + i) = static_cast<char>(0xff);
  fixture::writeFileBytes(file, bytes);

  const Dataset dataset(H5File(file), kPath);
  std::vector<char> out(4);
  try {
    dataset.readSelection(out.data(), {0, 0}, {1, 1});
    ADD_FAILURE() << "read as the fill value";
  } catch (const StorageNotAllocated& error) {
    ADD_FAILURE() << "taken as never written: " << error.what();
  } catch (const std::out_of_range&) {
    // "object pointing to invalid address", as before.
  }
}

// A fixed array whose header names no data block (the undefined address): no chunk was ever
// written. libhdf5 reads the fill value there; so does a generic read, and the frame path refuses.
TEST(FillValue, FixedArrayWithoutDataBlockReadsAsNeverWritten) {
  fixture::TempDir dir;
  const std::string file = dir.file("fixed_array.h5");
  const std::vector<uint64_t> dims = {3, 4};
  const uint64_t header = writeFilledChunks(file, Format::Latest, dims, {1, 4});
  ASSERT_EQ(fixture::storageWithLibhdf5(file, kPath).chunkIndex, fixture::ChunkIndex::FixedArray);
  // Header: "FAHD", version, client id, entry size, page bits (1 each), entries (8), data block
  // address (8), then the checksum of those 24 bytes.
  constexpr uint64_t kDataBlockAddress = 16, kCheckedLength = 24;
  std::vector<char> bytes = fixture::readFileBytes(file);
  ASSERT_EQ(std::string(bytes.data() + header, 4), "FAHD");
  for (uint64_t i = 0; i < 8; ++i) bytes.at(header + kDataBlockAddress + i) = static_cast<char>(0xff);
  fixture::sealMetadata(bytes, header, kCheckedLength);
  fixture::writeFileBytes(file, bytes);

  const fixture::DatasetBytes expected = fixture::readWithLibhdf5(file, kPath);
  std::vector<char> fill(4);
  fixture::encodeElement(fixture::i32(), kFill, fill.data());
  for (uint64_t i = 0; i < expected.data.size(); i += 4)
    ASSERT_EQ(std::memcmp(expected.data.data() + i, fill.data(), 4), 0) << "libhdf5 reads the fill value";
  const Dataset dataset(H5File(file), kPath);
  std::vector<char> ours(expected.data.size());
  dataset.readSelection(ours.data(), {0, 0}, dims);
  EXPECT_EQ(ours, expected.data);
  EXPECT_THROW(dataset.readSelection(ours.data(), {1, 0}, {1, 4}, Dataset::NeverWritten::Refuse), StorageNotAllocated);
}

// The fill value message as bytes: every state read as libhdf5 reads it, and damaged fields.
TEST(FillValue, MessageFieldsAndRefusals) {
  struct MessageCase {
    std::string name;
    std::vector<uint8_t> bytes;
    uint16_t type = H5ObjectHeader::kFillValueType;
    H5FillValueMsg::State state = H5FillValueMsg::State::Default;
    uint8_t fillTime = H5FillValueMsg::kFillIfSet;
    std::vector<char> elementFill;  // for elements of 2 bytes
    std::string error;              // start of the refusal: a runtime error for versions, else malformed
    bool refusedOnFill = false;     // the message reads, its value does not fit the elements
  };
  const std::vector<char> zeros(2, 0), value{'\x34', '\x12'};
  const std::vector<MessageCase> rows = {
      {"version 1 defined", {1, 2, 2, 1, 2, 0, 0, 0, 0x34, 0x12}, 5, H5FillValueMsg::State::UserDefined, 2, value, ""},
      {"version 2 default (size 0)", {2, 2, 2, 1, 0, 0, 0, 0}, 5, H5FillValueMsg::State::Default, 2, zeros, ""},
      {"version 2 not defined stores no size", {2, 2, 2, 0}, 5, H5FillValueMsg::State::Undefined, 2, zeros, ""},
      {"version 2 value never written",
       {2, 2, 1, 1, 2, 0, 0, 0, 0x34, 0x12},
       5,
       H5FillValueMsg::State::UserDefined,
       1,
       zeros,
       ""},
      {"version 3 value", {3, 0x2a, 2, 0, 0, 0, 0x34, 0x12}, 5, H5FillValueMsg::State::UserDefined, 2, value, ""},
      {"version 3 on allocation",
       {3, 0x22, 2, 0, 0, 0, 0x34, 0x12},
       5,
       H5FillValueMsg::State::UserDefined,
       0,
       value,
       ""},
      {"version 3 default", {3, 0x0a}, 5, H5FillValueMsg::State::Default, 2, zeros, ""},
      {"version 3 undefined", {3, 0x1a}, 5, H5FillValueMsg::State::Undefined, 2, zeros, ""},
      {"old message value", {2, 0, 0, 0, 0x34, 0x12}, 4, H5FillValueMsg::State::UserDefined, 2, value, ""},
      {"old message without value", {0, 0, 0, 0}, 4, H5FillValueMsg::State::Undefined, 2, zeros, ""},
      {"version 0", {0, 2, 2, 0}, 5, {}, 2, {}, "Fill Value Message version 0 not supported."},
      {"version 4", {4, 0}, 5, {}, 2, {}, "Fill Value Message version 4 not supported."},
      {"empty message",
       {},
       5,
       {},
       2,
       {},
       "malformed file: fill value message at 0x0 of 0 bytes ends before its version"},
      {"version 2 one byte short of its defined field",
       {2, 2, 2},
       5,
       {},
       2,
       {},
       "malformed file: fill value message at 0x0 of 3 bytes ends before its fill value defined field"},
      {"version 2 size cut short",
       {2, 2, 2, 1, 2, 0, 0},
       5,
       {},
       2,
       {},
       "malformed file: fill value message at 0x0 of 7 bytes ends before its value size"},
      {"version 2 value one byte short",
       {2, 2, 2, 1, 2, 0, 0, 0, 0x34},
       5,
       {},
       2,
       {},
       "malformed file: fill value message at 0x0 of 9 bytes cannot hold a value of 2 bytes"},
      {"version 3 unknown flag",
       {3, 0x4a},
       5,
       {},
       2,
       {},
       "malformed file: fill value message at 0x0 has unknown flags 0x4a"},
      {"version 3 value both undefined and present",
       {3, 0x3a, 2, 0, 0, 0, 0x34, 0x12},
       5,
       {},
       2,
       {},
       "malformed file: fill value message at 0x0 holds a value marked undefined"},
      {"old message value larger than it",
       {9, 0, 0, 0, 1},
       4,
       {},
       2,
       {},
       "malformed file: fill value message at 0x0 of 5 bytes cannot hold a value of 9 bytes"},
      {"value of another size than the elements",
       {3, 0x2a, 1, 0, 0, 0, 7},
       5,
       H5FillValueMsg::State::UserDefined,
       2,
       {},
       "malformed file: fill value message at 0x0 holds a value of 1 bytes for elements of 2 bytes",
       true},
  };
  for (const MessageCase& row : rows) {
    SCOPED_TRACE(row.name);
    fixture::ByteImage image;
    for (size_t i = 0; i < row.bytes.size(); ++i) image.put(i, row.bytes[i], 1);
    image.append(0xee, 1);  // a byte after the message, which it must not take as its own
    const H5Object at(image.file(), 0);
    const auto build = [&] { return H5FillValueMsg(at, row.bytes.size(), row.type); };
    if (!row.error.empty() && !row.refusedOnFill) {
      if (row.error.find("not supported") != std::string::npos)
        expectThrowWith<std::runtime_error>(build, row.error);
      else
        expectThrowWith<MalformedFileError>(build, row.error);
      continue;
    }
    const H5FillValueMsg message = build();
    EXPECT_EQ(message.state(), row.state);
    EXPECT_EQ(message.fillTime(), row.fillTime);
    if (row.refusedOnFill) {
      expectThrowWith<MalformedFileError>([&] { message.elementFill(2); }, row.error);
      continue;
    }
    EXPECT_EQ(message.elementFill(2), row.elementFill);
  }
}

}  // namespace
