// A dataspace selection as libhdf5 serialises it (HDF5 file format, "Dataspace Selection"
// inside "Virtual Dataset Global Heap Block"): a 4-byte type (0 none, 1 points, 2 hyperslab,
// 3 all) and a 4-byte version, then per type: nothing (none, all: version 1); points
// (version 1: 4-byte values; version 2: 2-, 4- or 8-byte values); hyperslabs (version 1: a
// list of blocks in 4-byte values; version 2: regular, start, stride, count and block in
// 8-byte values; version 3: regular or a block list in 2-, 4- or 8-byte values). A count or
// block of all ones in its width is unlimited: the selection grows with the dataspace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "h5/file/H5Object.h"

// Reads the fields of one stored blob in order, each read checked against the blob's end
// (and, through the view, the file). Errors name the blob and its first byte's address.
class BlobCursor {
 public:
  // The blob is the size bytes at relative position begin of view.
  BlobCursor(const H5Object& view, uint64_t begin, uint64_t size, std::string_view structure);

  // Little-endian unsigned integer of width (1 to 8) bytes.
  uint64_t integer(uint64_t width, std::string_view field);
  // A NUL-terminated string (the NUL read, not kept).
  std::string string(std::string_view field);
  // MalformedFileError unless count values of width bytes follow (checked by division).
  void requireValues(uint64_t count, uint64_t width, std::string_view field) const;
  uint64_t consumed() const { return position_; }
  uint64_t remaining() const { return size_ - position_; }
  uint64_t size() const { return size_; }
  // The blob's first byte, for checksums: size bytes.
  const char* data() const;
  [[noreturn]] void fail(const std::string& problem) const;

 private:
  H5Object view_;
  uint64_t begin_ = 0;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  std::string_view structure_;
};

struct DataspaceSelection {
  // Numbered as stored.
  enum class Kind : uint32_t { None = 0, Points = 1, Hyperslab = 2, All = 3 };
  static constexpr uint64_t kUnlimited = ~uint64_t{0};

  // Regular hyperslab, one value per dimension; count or block may be kUnlimited.
  struct Regular {
    std::vector<uint64_t> start, stride, count, block;
    friend bool operator==(const Regular&, const Regular&) = default;
  };
  // One block of an irregular hyperslab: first and last element per dimension (inclusive).
  struct Block {
    std::vector<uint64_t> start, end;
    friend bool operator==(const Block&, const Block&) = default;
  };
  // A box of selected elements: first element and extent per dimension.
  struct Region {
    std::vector<uint64_t> start, count;
    friend bool operator==(const Region&, const Region&) = default;
  };

  Kind kind = Kind::None;
  uint32_t version = 0;
  uint32_t rank = 0;     // 0 for none and all, which hold no rank
  bool regular = false;  // hyperslabs: hyperslab is set, else blocks
  Regular hyperslab;
  std::vector<Block> blocks;
  std::vector<std::vector<uint64_t>> points;

  // Reads one selection at the cursor. MalformedFileError for fields beyond the blob, a rank
  // above 32, an encoding size other than 2, 4 or 8, a block whose end is before its start,
  // overlapping or unbounded regular blocks; std::runtime_error "<kind> selection version N
  // not supported." and "dataspace selection type N not supported.".
  static DataspaceSelection decode(BlobCursor& cursor);

  // Over a dataspace of the given current sizes: the selected boxes in the selection's order
  // (C order of the block grid for regular hyperslabs, stored order for block lists and
  // points; one box for all, none for none). Unlimited counts and blocks are clipped to the
  // sizes. MalformedFileError for a rank other than the dataspace's or a box outside it.
  uint64_t regionCount(const std::vector<uint64_t>& extent) const;
  Region region(uint64_t index, const std::vector<uint64_t>& extent) const;
  // Selected elements over that dataspace (checked arithmetic), with the same errors.
  uint64_t elementCount(const std::vector<uint64_t>& extent) const;
  // The boxes, by index in that order, that may meet the box [start, start + count): for regular
  // hyperslabs only those of the grid cells it spans (found per dimension), else all of them.
  std::vector<uint64_t> regionsNear(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                                    const std::vector<uint64_t>& extent) const;
  // Selected elements of the boxes before box index, in that order.
  uint64_t elementsBefore(uint64_t index, const std::vector<uint64_t>& extent) const;
  // True when the boxes in that order visit the elements in the order libhdf5 does: C order over
  // the dataspace (stored order for points). Boxes side by side whose rows interleave do not.
  bool visitsBoxesInOrder(const std::vector<uint64_t>& extent) const;

  // Unlimited selections (libhdf5 allows one unlimited dimension per selection): the regular
  // hyperslab's dimension whose count or block is unlimited, or -1 for a bounded selection.
  // std::runtime_error "dataspace selection unlimited in more than one dimension not supported.".
  int unlimitedDimension() const;
  // Along the unlimited dimension: the selected positions inside the dataspace of the given
  // sizes (MalformedFileError for another rank).
  uint64_t slicesWithin(const std::vector<uint64_t>& extent) const;
  // The smallest size along the unlimited dimension that holds slices selected positions, ending
  // with the last of them (libhdf5's extent for its default view, the last available data).
  // MalformedFileError when no size holds them (blocks of no element).
  uint64_t sizeHolding(uint64_t slices) const;
  // Block j of an unlimited count: count 1 at start + j * stride there, the rest unchanged.
  DataspaceSelection unlimitedBlock(uint64_t j) const;
  // Per dimension, one past the last element a bounded part of the selection reaches (0 in the
  // unlimited dimension and where nothing is selected); empty for all and none, which hold no rank.
  std::vector<uint64_t> upperBounds() const;

 private:
  void requireRank(const std::vector<uint64_t>& extent) const;
  // Blocks of the regular hyperslab in dimension u, clipped when unlimited.
  uint64_t regularCount(size_t u, const std::vector<uint64_t>& extent) const;
  // First element and extent of block j of dimension u, checked against the dataspace.
  std::pair<uint64_t, uint64_t> regularBlock(size_t u, uint64_t j, const std::vector<uint64_t>& extent) const;
  void requireInside(const Region& box, const std::vector<uint64_t>& extent) const;
};
