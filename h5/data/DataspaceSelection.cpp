/*
 * Decodes a stored dataspace selection from a byte range and answers questions about its geometry.
 * decode reads through a BlobCursor, which checks each field against the bytes left and moves past
 * it, so fields must be read in stored order. The result is seen as a numbered list of boxes:
 * regionCount gives how many, region gives one of them. Extents come from the caller with each
 * question, since an unlimited selection has no size of its own. regularCount and regularBlock
 * turn a regular hyperslab into concrete blocks for an extent, and most of the other answers are
 * built on those two.
 */
#include "h5/data/DataspaceSelection.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "h5/file/CheckedArithmetic.h"
#include "h5/file/FormatErrors.h"

namespace {

// Field widths, in the order stored (HDF5 file format, "Dataspace Selection").
constexpr uint64_t kTypeWidth = 4;      // selection type
constexpr uint64_t kVersionWidth = 4;   // version of the type's encoding
constexpr uint64_t kReservedWidth = 4;  // versions 1: reserved, then
constexpr uint64_t kLengthWidth = 4;    //   bytes of the rest (not needed to decode)
constexpr uint64_t kFlagsWidth = 1;     // hyperslab versions 2 and 3: bit 0 regular
constexpr uint64_t kEncodingWidth = 1;  // points version 2, hyperslab version 3: value width
constexpr uint64_t kRankWidth = 4;
constexpr uint64_t kVersion1Width = 4;  // values of points and hyperslab version 1
constexpr uint64_t kVersion2Width = 8;  // values of hyperslab version 2
constexpr uint8_t kRegularFlag = 0x01;
constexpr uint64_t kMaxRank = 32;  // libhdf5's H5S_MAX_RANK

// readSize shifts by 8 * width, so a width outside 2, 4 and 8 must not get past this point.
uint64_t valueWidth(BlobCursor& cursor) {
  const uint64_t width = cursor.integer(kEncodingWidth, "selection value width");
  if (width != 2 && width != 4 && width != 8)
    cursor.fail("has a selection value width of " + std::to_string(width) + " bytes (2, 4 or 8)");
  return width;
}

// The bound keeps a damaged rank from sizing the per-dimension vectors. Refusing 0 keeps rank 0
// free to mean "no rank stored", which requireRank accepts for any extent.
uint32_t readRank(BlobCursor& cursor) {
  const uint64_t rank = cursor.integer(kRankWidth, "selection rank");
  if (rank == 0 || rank > kMaxRank)
    cursor.fail("has a selection of rank " + std::to_string(rank) + " (1 to " + std::to_string(kMaxRank) + ")");
  return static_cast<uint32_t>(rank);
}

// A count or block of all ones in its width means unlimited.
uint64_t readSize(BlobCursor& cursor, uint64_t width, std::string_view field) {
  const uint64_t value = cursor.integer(width, field);
  // Narrow all-ones values are widened to the one marker the rest of the code compares with: 65535
  // in 2 bytes becomes kUnlimited. Width 8 is handled apart because shifting a 64-bit one by 64
  // bits is undefined.
  const uint64_t allOnes = width == 8 ? DataspaceSelection::kUnlimited : (uint64_t{1} << (8 * width)) - 1;
  return value == allOnes ? DataspaceSelection::kUnlimited : value;
}

// Reads one coordinate per dimension, so selection.rank must have been read before the callers get
// here.
std::vector<uint64_t> readValues(BlobCursor& cursor, uint32_t rank, uint64_t width, std::string_view field) {
  std::vector<uint64_t> values(rank);
  for (uint64_t& value : values) value = cursor.integer(width, field);
  return values;
}

void readPoints(BlobCursor& cursor, DataspaceSelection& selection, uint64_t width) {
  selection.rank = readRank(cursor);
  const uint64_t count = cursor.integer(width, "point count");
  // The count comes from the file, so it is proven against the bytes left before reserve allocates
  // for it. Three points of rank 2 in 4-byte values need 24 bytes. As the rank is at least 1,
  // count itself cannot exceed the number of values that fit.
  cursor.requireValues(checkedMultiply(count, selection.rank, "point values"), width, "points");
  selection.points.reserve(count);
  for (uint64_t i = 0; i < count; ++i) selection.points.push_back(readValues(cursor, selection.rank, width, "point"));
}

// Reads an irregular hyperslab, a list of blocks each stored as a start corner and an end corner,
// hence the factor 2 in the size check. The end is inclusive: start 3 and end 3 is a block of one
// element.
void readBlocks(BlobCursor& cursor, DataspaceSelection& selection, uint64_t width, uint64_t countWidth) {
  const uint64_t count = cursor.integer(countWidth, "hyperslab block count");
  cursor.requireValues(checkedMultiply(checkedMultiply(count, selection.rank, "block values"), 2, "block values"),
                       width, "hyperslab blocks");
  selection.blocks.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    DataspaceSelection::Block block{readValues(cursor, selection.rank, width, "block start"),
                                    readValues(cursor, selection.rank, width, "block end")};
    // region computes end - start + 1 in unsigned arithmetic, which would wrap to a huge count if
    // an end lay before its start.
    for (uint32_t u = 0; u < selection.rank; ++u)
      if (block.end[u] < block.start[u])
        cursor.fail("has hyperslab block " + std::to_string(i) + " ending at " + std::to_string(block.end[u]) +
                    " before its start " + std::to_string(block.start[u]) + " in dimension " + std::to_string(u));
    selection.blocks.push_back(std::move(block));
  }
}

// The four values are stored together for each dimension, not as four separate lists. The checks
// made here are relied on later: at most one of count and block is unlimited in a dimension, and
// where there are several blocks they never overlap.
void readRegular(BlobCursor& cursor, DataspaceSelection& selection, uint64_t width) {
  selection.regular = true;
  DataspaceSelection::Regular& slab = selection.hyperslab;
  for (uint32_t u = 0; u < selection.rank; ++u) {
    slab.start.push_back(cursor.integer(width, "hyperslab start"));
    slab.stride.push_back(cursor.integer(width, "hyperslab stride"));
    slab.count.push_back(readSize(cursor, width, "hyperslab count"));
    slab.block.push_back(readSize(cursor, width, "hyperslab block"));
    const uint64_t count = slab.count.back(), block = slab.block.back(), stride = slab.stride.back();
    const std::string where = " in dimension " + std::to_string(u);
    if (count == DataspaceSelection::kUnlimited && block == DataspaceSelection::kUnlimited)
      cursor.fail("has a hyperslab with unlimited count and block" + where);
    // An unlimited count is also greater than 1, so it is covered. Stride 3 with block 4 is
    // refused, stride 4 with block 4 gives touching blocks and passes. With a single block the
    // stride has no effect and may be 0; with more, stride 0 passes only for blocks of no element.
    if (count > 1 && (block == DataspaceSelection::kUnlimited || stride < block))
      cursor.fail("has a hyperslab whose " + std::to_string(block) + "-element blocks overlap at stride " +
                  std::to_string(stride) + where);
  }
}

// The three versions differ in field order as well as width: only 1 and 2 carry a length before
// the rank, and only 3 states its value width. The rank must be read before readBlocks or
// readRegular, which loop over it.
void readHyperslab(BlobCursor& cursor, DataspaceSelection& selection) {
  switch (selection.version) {
    case 1:
      cursor.integer(kReservedWidth, "reserved");
      cursor.integer(kLengthWidth, "selection length");
      selection.rank = readRank(cursor);
      readBlocks(cursor, selection, kVersion1Width, kVersion1Width);
      return;
    case 2: {
      const uint64_t flags = cursor.integer(kFlagsWidth, "hyperslab flags");
      cursor.integer(kLengthWidth, "selection length");
      selection.rank = readRank(cursor);
      if ((flags & kRegularFlag) == 0) cursor.fail("has a version-2 hyperslab that is not regular");
      readRegular(cursor, selection, kVersion2Width);
      return;
    }
    case 3: {
      const uint64_t flags = cursor.integer(kFlagsWidth, "hyperslab flags");
      const uint64_t width = valueWidth(cursor);
      selection.rank = readRank(cursor);
      if ((flags & kRegularFlag) != 0)
        readRegular(cursor, selection, width);
      else
        readBlocks(cursor, selection, width, width);
      return;
    }
    default: throwUnsupportedVersion("hyperslab selection", selection.version);
  }
}

// For checks made after decoding, against an extent, when there is no cursor to report a position
// in the file.
[[noreturn]] void throwOutside(const std::string& problem) {
  throw MalformedFileError("malformed file: dataspace selection " + problem);
}
}  // namespace

// Asks the view for the whole range at once and drops the pointer, so a range the view refuses
// fails here and not at some later field.
BlobCursor::BlobCursor(const H5Object& view, uint64_t begin, uint64_t size, std::string_view structure)
    : view_(view), begin_(begin), size_(size), structure_(structure) {
  view_.bytesAt(begin, size, structure);
}

const char* BlobCursor::data() const { return view_.bytesAt(begin_, size_, structure_); }

// Reports the address where the structure begins, not the current position; callers that know the
// field add its offset to the text as "+hex".
void BlobCursor::fail(const std::string& problem) const { throwMalformed(structure_, view_.absolute(begin_), problem); }

// Dividing the bytes left avoids the overflow that count * width could have: with 10 bytes left
// and width 4, two values fit and a count of 3 fails. Nothing is consumed, so the values must
// still be read afterwards.
void BlobCursor::requireValues(uint64_t count, uint64_t width, std::string_view field) const {
  if (width != 0 && count > remaining() / width)
    fail("has " + std::to_string(count) + " " + std::string(field) + " values of " + std::to_string(width) +
         " bytes at +" + hex(position_) + ", beyond its " + std::to_string(size_) + " bytes");
}

// The position moves only after the read succeeded. Callers also use this to step over a field, by
// ignoring the result.
uint64_t BlobCursor::integer(uint64_t width, std::string_view field) {
  if (width > remaining())
    fail("has its " + std::string(field) + " (" + std::to_string(width) + " bytes at +" + hex(position_) +
         ") beyond its " + std::to_string(size_) + " bytes");
  const uint64_t value = view_.readIntegerAt(begin_ + position_, width);
  position_ += width;
  return value;
}

// The search for the NUL stops at the end of the range, so unterminated text fails instead of
// running on. The NUL is left out of the result but consumed: "ab" moves the position by 3, an
// empty string by 1.
std::string BlobCursor::string(std::string_view field) {
  const char* rest = view_.bytesAt(begin_ + position_, remaining(), structure_);
  const void* nul = std::memchr(rest, '\0', remaining());
  if (nul == nullptr)
    fail("has its " + std::string(field) + " at +" + hex(position_) + " without a terminating NUL before its " +
         std::to_string(size_) + " bytes end");
  std::string text(rest, static_cast<const char*>(nul));
  position_ += text.size() + 1;
  return text;
}

// Leaves the cursor just past the selection, so that whatever is stored next can be read from it.
// For None and All no rank is read, because they fit a dataspace of any rank.
DataspaceSelection DataspaceSelection::decode(BlobCursor& cursor) {
  DataspaceSelection selection;
  const uint64_t type = cursor.integer(kTypeWidth, "selection type");
  selection.version = static_cast<uint32_t>(cursor.integer(kVersionWidth, "selection version"));
  switch (type) {
    case static_cast<uint32_t>(Kind::None):
    case static_cast<uint32_t>(Kind::All):
      selection.kind = static_cast<Kind>(type);
      if (selection.version != 1)
        throwUnsupportedVersion(type == 0 ? "none selection" : "all selection", selection.version);
      cursor.integer(kReservedWidth, "reserved");
      cursor.integer(kLengthWidth, "selection length");
      break;
    case static_cast<uint32_t>(Kind::Points):
      selection.kind = Kind::Points;
      switch (selection.version) {
        case 1:
          cursor.integer(kReservedWidth, "reserved");
          cursor.integer(kLengthWidth, "selection length");
          readPoints(cursor, selection, kVersion1Width);
          break;
        // Version 2 has neither the reserved nor the length field; its value width comes directly
        // after the version and also applies to the point count.
        case 2: {
          const uint64_t width = valueWidth(cursor);
          readPoints(cursor, selection, width);
          break;
        }
        default: throwUnsupportedVersion("point selection", selection.version);
      }
      break;
    case static_cast<uint32_t>(Kind::Hyperslab):
      selection.kind = Kind::Hyperslab;
      readHyperslab(cursor, selection);
      break;
    default: throw std::runtime_error("dataspace selection type " + std::to_string(type) + " not supported.");
  }
  return selection;
}

void DataspaceSelection::requireRank(const std::vector<uint64_t>& extent) const {
  if (rank != 0 && rank != extent.size())
    throwOutside("of rank " + std::to_string(rank) + " for a dataspace of rank " + std::to_string(extent.size()));
}

void DataspaceSelection::requireInside(const Region& box, const std::vector<uint64_t>& extent) const {
  // Comparing the count with the room after start avoids computing start + count, which could
  // wrap. An empty box starting exactly at the end of a dimension passes.
  for (size_t u = 0; u < extent.size(); ++u)
    if (box.start[u] > extent[u] || box.count[u] > extent[u] - box.start[u])
      throwOutside("reaches element " + std::to_string(box.start[u]) + " + " + std::to_string(box.count[u]) +
                   " in dimension " + std::to_string(u) + " of size " + std::to_string(extent[u]));
}

// Number of blocks along dimension u. A bounded count is returned even if its blocks lie beyond
// the extent; requireInside refuses those later. An unlimited count takes each block that starts
// inside: start 1, stride 4, extent 10 gives (10 - 1 - 1) / 4 + 1 = 3 blocks, at 1, 5 and 9.
uint64_t DataspaceSelection::regularCount(size_t u, const std::vector<uint64_t>& extent) const {
  const uint64_t count = hyperslab.count[u];
  if (count != kUnlimited) return count;
  const uint64_t start = hyperslab.start[u], stride = hyperslab.stride[u];
  if (start >= extent[u]) return 0;
  if (stride == 0) return 1;
  return (extent[u] - start - 1) / stride + 1;
}

// First element and length of block j along dimension u. Only a dimension with an unlimited count
// or block is cut to the extent: with start 1, stride 4, block 3 and extent 10, block 2 is {9, 1}.
// A bounded block keeps its full length, so that one reaching outside is noticed and not silently
// shortened.
std::pair<uint64_t, uint64_t> DataspaceSelection::regularBlock(size_t u, uint64_t j,
                                                               const std::vector<uint64_t>& extent) const {
  const uint64_t first = checkedAdd(
      hyperslab.start[u], checkedMultiply(j, hyperslab.stride[u], "hyperslab block start"), "hyperslab block start");
  const bool growing = hyperslab.count[u] == kUnlimited || hyperslab.block[u] == kUnlimited;
  if (!growing) return {first, hyperslab.block[u]};
  const uint64_t room = first < extent[u] ? extent[u] - first : 0;
  return {first, std::min(hyperslab.block[u], room)};
}

// The number of boxes that region can be asked for. For a regular hyperslab it is the product over
// the dimensions, so one dimension without blocks makes the selection empty.
uint64_t DataspaceSelection::regionCount(const std::vector<uint64_t>& extent) const {
  requireRank(extent);
  switch (kind) {
    case Kind::None: return 0;
    case Kind::All: return 1;
    case Kind::Points: return points.size();
    case Kind::Hyperslab:
      if (!regular) return blocks.size();
      uint64_t total = 1;
      for (size_t u = 0; u < rank; ++u) total = checkedMultiply(total, regularCount(u, extent), "hyperslab blocks");
      return total;
  }
  return 0;
}

DataspaceSelection::Region DataspaceSelection::region(uint64_t index, const std::vector<uint64_t>& extent) const {
  // This also guards the divisions below: an index below the product of the block counts means
  // that none of them is 0.
  if (index >= regionCount(extent))
    throw std::out_of_range("selection region " + std::to_string(index) + " of " + std::to_string(regionCount(extent)));
  Region box;
  switch (kind) {
    case Kind::None: break;
    case Kind::All:
      box.start.assign(extent.size(), 0);
      box.count = extent;
      break;
    case Kind::Points:
      box.start = points[index];
      box.count.assign(rank, 1);
      break;
    case Kind::Hyperslab:
      if (!regular) {
        box.start = blocks[index].start;
        for (size_t u = 0; u < rank; ++u)
          box.count.push_back(checkedAdd(blocks[index].end[u] - blocks[index].start[u], 1, "hyperslab block"));
        break;
      }
      box.start.assign(rank, 0);
      box.count.assign(rank, 0);
      // The block's position in the grid of blocks, last dimension fastest.
      for (size_t u = rank; u-- > 0;) {
        // Peels off one digit of the index per dimension. In a grid of 2 by 3 blocks, index 4
        // gives 4 % 3 = 1 in the last dimension and 4 / 3 = 1 in the first.
        const uint64_t blocksHere = regularCount(u, extent);
        std::tie(box.start[u], box.count[u]) = regularBlock(u, index % blocksHere, extent);
        index /= blocksHere;
      }
      break;
  }
  requireInside(box, extent);
  return box;
}

// Counts a regular hyperslab by arithmetic, without visiting its blocks. Other kinds are summed
// box by box, so a point listed twice counts twice.
uint64_t DataspaceSelection::elementCount(const std::vector<uint64_t>& extent) const {
  requireRank(extent);
  if (kind == Kind::Hyperslab && regular) {
    // Per dimension the blocks' extents add up; the dimensions multiply.
    uint64_t total = 1;
    for (size_t u = 0; u < rank; ++u) {
      const uint64_t blocksHere = regularCount(u, extent);
      uint64_t elements = 0;
      if (blocksHere > 0) {
        // Blocks ascend along a dimension, so if the last one is inside the extent, the earlier
        // ones are too. Only the last can be cut: start 1, stride 4, block 3 and extent 10 gives 2
        // * 3 + 1 = 7 elements.
        const auto last = regularBlock(u, blocksHere - 1, extent);
        requireInside(Region{{last.first}, {last.second}}, {extent[u]});
        const uint64_t full = regularBlock(u, 0, extent).second;
        elements =
            checkedAdd(checkedMultiply(blocksHere - 1, full, "selected elements"), last.second, "selected elements");
      }
      total = checkedMultiply(total, elements, "selected elements");
    }
    return total;
  }
  uint64_t total = 0;
  const uint64_t regions = regionCount(extent);
  for (uint64_t i = 0; i < regions; ++i)
    total = checkedAdd(total, checkedProduct(region(i, extent).count, 1, "selected elements"), "selected elements");
  return total;
}

// The one dimension that grows with the extent, or -1 for a bounded selection. Callers must test
// for -1 before using the result as an index.
int DataspaceSelection::unlimitedDimension() const {
  if (kind != Kind::Hyperslab || !regular) return -1;
  int found = -1;
  for (size_t u = 0; u < rank; ++u) {
    if (hyperslab.count[u] != kUnlimited && hyperslab.block[u] != kUnlimited) continue;
    if (found >= 0) throw std::runtime_error("dataspace selection unlimited in more than one dimension not supported.");
    found = static_cast<int>(u);
  }
  return found;
}

// Number of selected positions along the unlimited dimension only; the other dimensions are not
// multiplied in. Start 1, stride 4, block 3 in an extent of 10 gives 7. A bounded selection is a
// caller's error, hence logic_error.
uint64_t DataspaceSelection::slicesWithin(const std::vector<uint64_t>& extent) const {
  requireRank(extent);
  const int unlimited = unlimitedDimension();
  if (unlimited < 0) throw std::logic_error("slicesWithin of a bounded selection");
  const size_t u = static_cast<size_t>(unlimited);
  const uint64_t blocksHere = regularCount(u, extent);
  if (blocksHere == 0) return 0;
  // Every block but the last is whole; the last may be cut by the extent.
  const uint64_t last = regularBlock(u, blocksHere - 1, extent).second;
  if (blocksHere == 1) return last;
  return checkedAdd(checkedMultiply(blocksHere - 1, hyperslab.block[u], "selected slices"), last, "selected slices");
}

// The reverse of slicesWithin: the smallest size of the unlimited dimension in which that many
// slices are selected. No slices need size 0, whatever the start.
uint64_t DataspaceSelection::sizeHolding(uint64_t slices) const {
  const int unlimited = unlimitedDimension();
  if (unlimited < 0) throw std::logic_error("sizeHolding of a bounded selection");
  const size_t u = static_cast<size_t>(unlimited);
  const uint64_t start = hyperslab.start[u], stride = hyperslab.stride[u], block = hyperslab.block[u];
  if (slices == 0) return 0;
  // Without gaps between blocks the slices simply follow one another from start.
  if (block == kUnlimited || block == stride) return checkedAdd(start, slices, "unlimited selection size");
  if (block == 0)
    throwOutside("of blocks of no element cannot hold " + std::to_string(slices) + " elements in dimension " +
                 std::to_string(u));
  // Whole blocks, then what a cut last block holds.
  const uint64_t whole = slices / block, rest = slices % block;
  // With start 1, stride 4 and block 3, 7 slices are 2 whole blocks and 1 more: 1 + 2 * 4 + 1 =
  // 10.
  if (rest > 0)
    return checkedAdd(
        checkedAdd(start, checkedMultiply(whole, stride, "unlimited selection size"), "unlimited selection size"), rest,
        "unlimited selection size");
  // The last whole block needs its own length but not the gap after it, hence whole - 1 strides: 6
  // slices end at 1 + 4 + 3 = 8. Here whole is at least 1, since slices is not 0 and nothing is
  // left over.
  return checkedAdd(
      checkedAdd(start, checkedMultiply(whole - 1, stride, "unlimited selection size"), "unlimited selection size"),
      block, "unlimited selection size");
}

// A copy narrowed to block j of the unlimited dimension, with the other dimensions unchanged. Its
// count of 1 makes it bounded, so regularBlock no longer cuts it to the extent and a block
// reaching outside is refused.
DataspaceSelection DataspaceSelection::unlimitedBlock(uint64_t j) const {
  const int unlimited = unlimitedDimension();
  if (unlimited < 0 || hyperslab.count[static_cast<size_t>(unlimited)] != kUnlimited)
    throw std::logic_error("unlimitedBlock of a selection without an unlimited count");
  const size_t u = static_cast<size_t>(unlimited);
  DataspaceSelection block = *this;
  block.hyperslab.start[u] =
      checkedAdd(hyperslab.start[u], checkedMultiply(j, hyperslab.stride[u], "block start"), "block start");
  block.hyperslab.count[u] = 1;
  return block;
}

// Per dimension, one past the highest selected element, found without an extent. A 0 means that
// the selection sets no bound there: the dimension is unlimited or nothing is selected in it.
// Start 1, stride 4, count 3 and block 3 gives 1 + 2 * 4 + 3 = 12.
std::vector<uint64_t> DataspaceSelection::upperBounds() const {
  std::vector<uint64_t> bounds(rank, 0);
  switch (kind) {
    case Kind::None:
    case Kind::All: break;
    case Kind::Points:
      for (const std::vector<uint64_t>& point : points)
        for (size_t u = 0; u < rank; ++u) bounds[u] = std::max(bounds[u], checkedAdd(point[u], 1, "selection bound"));
      break;
    case Kind::Hyperslab:
      if (!regular) {
        for (const Block& block : blocks)
          for (size_t u = 0; u < rank; ++u)
            bounds[u] = std::max(bounds[u], checkedAdd(block.end[u], 1, "selection bound"));
        break;
      }
      for (size_t u = 0; u < rank; ++u) {
        const uint64_t count = hyperslab.count[u], block = hyperslab.block[u];
        if (count == kUnlimited || block == kUnlimited || count == 0 || block == 0) continue;
        bounds[u] = checkedAdd(
            checkedAdd(hyperslab.start[u], checkedMultiply(count - 1, hyperslab.stride[u], "selection bound"),
                       "selection bound"),
            block, "selection bound");
      }
      break;
  }
  return bounds;
}

// Indices, in ascending order, of the regions that may touch the box, for use with region. It
// narrows the search for regular hyperslabs only; for other kinds every region is returned, so the
// caller must still intersect. start and count need an entry for each dimension of the selection.
std::vector<uint64_t> DataspaceSelection::regionsNear(const std::vector<uint64_t>& start,
                                                      const std::vector<uint64_t>& count,
                                                      const std::vector<uint64_t>& extent) const {
  std::vector<uint64_t> indices;
  const uint64_t regions = regionCount(extent);
  if (kind != Kind::Hyperslab || !regular) {
    for (uint64_t i = 0; i < regions; ++i) indices.push_back(i);
    return indices;
  }
  // Per dimension the blocks [first, last) that can reach into [start, start + count).
  std::vector<uint64_t> first(rank), last(rank), blocksHere(rank);
  for (size_t u = 0; u < rank; ++u) {
    blocksHere[u] = regularCount(u, extent);
    const uint64_t origin = hyperslab.start[u], stride = hyperslab.stride[u], block = hyperslab.block[u];
    const uint64_t low = start[u], high = start[u] + count[u];
    if (count[u] == 0 || blocksHere[u] == 0 || high <= origin) return indices;
    // Several blocks at stride 0 hold no elements (see readRegular), so keeping them all is
    // harmless, and the divisions below need a stride that is not 0.
    if (stride == 0) {
      first[u] = 0, last[u] = blocksHere[u];
      continue;
    }
    // Counts the blocks that start before high. With start 1, stride 4 and block 3, the box [4, 9)
    // gives (9 - 1 - 1) / 4 + 1 = 2, leaving out the block at 9.
    last[u] = std::min(blocksHere[u], (high - origin - 1) / stride + 1);
    // Skips the blocks that end at or before low. For the same box, (4 - 1 - 3) / 4 + 1 = 1 drops
    // block [1, 4), so only block 1, [5, 8), remains. The tests before the division keep the
    // subtraction from wrapping.
    first[u] = block == kUnlimited || low < origin || low - origin < block ? 0 : (low - origin - block) / stride + 1;
    if (first[u] >= last[u]) return indices;
  }
  std::vector<uint64_t> cell = first;
  while (true) {
    uint64_t index = 0;
    // Builds the index with the last dimension fastest, the same numbering that region takes
    // apart.
    for (size_t u = 0; u < rank; ++u) index = index * blocksHere[u] + cell[u];
    indices.push_back(index);
    // Counts up like an odometer: the last dimension advances, and one that reaches its end goes
    // back to its first block and carries to the dimension before. When the carry leaves dimension
    // 0, u wraps to the largest size_t, which ends the walk.
    size_t u = rank;
    while (u-- > 0) {
      if (++cell[u] < last[u]) break;
      cell[u] = first[u];
    }
    if (u == static_cast<size_t>(-1)) return indices;
  }
}

// Number of elements in the regions numbered below index, which is where that region's data begins
// when the regions are packed one after another. For a regular hyperslab it is computed per
// dimension instead of by summing the regions.
uint64_t DataspaceSelection::elementsBefore(uint64_t index, const std::vector<uint64_t>& extent) const {
  const uint64_t regions = regionCount(extent);
  if (index >= regions)
    throw std::out_of_range("selection region " + std::to_string(index) + " of " + std::to_string(regions));
  if (kind != Kind::Hyperslab || !regular) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < index; ++i)
      total = checkedAdd(total, checkedProduct(region(i, extent).count, 1, "selected elements"), "selected elements");
    return total;
  }
  // The boxes before come first in some dimension d, where every block before is whole, and
  // match in the dimensions before d: their elements are the block's own in those, all of the
  // selection's in the dimensions after d.
  std::vector<uint64_t> cell(rank), along(rank);
  for (size_t u = rank; u-- > 0;) {
    const uint64_t blocksHere = regularCount(u, extent);
    cell[u] = index % blocksHere;
    index /= blocksHere;
    const uint64_t lastBlock = regularBlock(u, blocksHere - 1, extent).second;
    along[u] = blocksHere == 1 ? lastBlock
                               : checkedAdd(checkedMultiply(blocksHere - 1, hyperslab.block[u], "selected elements"),
                                            lastBlock, "selected elements");
  }
  // For 2 by 2 whole blocks of 2 by 3 elements, index 3 is cell (1, 1) and along is (4, 6).
  // Dimension 0 adds 1 * 2 * 6 = 12, dimension 1 adds 2 * 3 = 6, together 18: the three boxes of 6
  // before it.
  uint64_t before = 0, matched = 1;
  for (size_t d = 0; d < rank; ++d) {
    uint64_t after = 1;
    for (size_t e = d + 1; e < rank; ++e) after = checkedMultiply(after, along[e], "selected elements");
    const uint64_t earlier = cell[d] == 0 ? 0 : checkedMultiply(cell[d], hyperslab.block[d], "selected elements");
    before = checkedAdd(
        before, checkedMultiply(checkedMultiply(matched, earlier, "selected elements"), after, "selected elements"),
        "selected elements");
    matched = checkedMultiply(matched, regularBlock(d, cell[d], extent).second, "selected elements");
  }
  return before;
}

// Tells whether going box by box, in region order, meets the elements in the selection's own
// order. Points are single elements taken as listed, and None and All have at most one box, so
// they need no test.
bool DataspaceSelection::visitsBoxesInOrder(const std::vector<uint64_t>& extent) const {
  requireRank(extent);
  if (kind != Kind::Hyperslab) return true;
  if (!regular) {
    // Each box must end before the next begins.
    for (size_t k = 1; k < blocks.size(); ++k)
      if (!std::lexicographical_compare(blocks[k - 1].end.begin(), blocks[k - 1].end.end(), blocks[k].start.begin(),
                                        blocks[k].start.end()))
        return false;
    return true;
  }
  // A block more than one element deep in a dimension interleaves with the blocks beside it in
  // any later dimension.
  bool laterBlocks = false;
  for (size_t u = rank; u-- > 0;) {
    const uint64_t blocksHere = regularCount(u, extent);
    // Two blocks side by side, each two rows deep, fail here: row 0 of the second block comes
    // before row 1 of the first. The test runs before laterBlocks takes in dimension u, because
    // several blocks in the same dimension do not interleave. Block 0 is measured because no later
    // block is longer.
    if (laterBlocks && blocksHere > 0 && regularBlock(u, 0, extent).second > 1) return false;
    laterBlocks = laterBlocks || blocksHere > 1;
  }
  return true;
}
