/*
 * Opens one dataset of an HDF5 file by its path and copies its elements out, by whole chunk or by
 * box. The constructor follows external links and gathers shape, element type, layout and filter
 * from the object header into fields that the reads share. A read takes the stored bytes of a
 * chunk from the layout, undoes at most one filter and copies the wanted part. readSelection
 * checks the box first, because the chunk walk needs one that is inside the dataset and not empty.
 */
#include "h5/Dataset.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "compression/BitshuffleLz4.h"
#include "h5/CheckedArithmetic.h"
#include "h5/ErrorLine.h"
#include "compression/Lz4Decode.h"
#include "h5/H5DatatypeMsg.h"
#include "h5/H5FilterMsg.h"
#include "h5/H5Path.h"
#include "h5/H5Superblock.h"
#include "h5/ResolvedPath.h"

namespace {

// External links followed in one opening; a chain longer than this is taken for a cycle.
constexpr int kMaxExternalLinks = 32;
// Client data value of the bitshuffle filter that holds the element size.
constexpr size_t kBitshuffleElementSizeIndex = 2;

std::string joinedName(const std::string& directory, const std::string& name) {
  return name.empty() || name.front() == '/' ? name : directory + "/" + name;
}

// Copies the part of a box of elements (origin, extent, C order) that lies inside the
// selection (start, count, C order), one contiguous run along the last dimension at a time.
void copyIntersection(const char* box, const std::vector<uint64_t>& boxOrigin, const std::vector<uint64_t>& boxExtent,
                      char* selection, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                      uint64_t elementSize) {
  const size_t rank = start.size();
  std::vector<uint64_t> low(rank), high(rank);
  // Bounds of the overlap, the end exclusive. A box at {2, 0} of extent {2, 6} and a selection at
  // {3, 1} of count {2, 3} give low {3, 1} and high {4, 4}: one run of three elements. Without
  // overlap in some dimension nothing is copied.
  for (size_t d = 0; d < rank; ++d) {
    low[d] = std::max(boxOrigin[d], start[d]);
    high[d] = std::min(boxOrigin[d] + boxExtent[d], start[d] + count[d]);
    if (low[d] >= high[d]) return;
  }
  // A scalar has no last dimension to run along, and the indexing by rank - 1 below would be out
  // of bounds.
  if (rank == 0) {
    std::memcpy(selection, box, elementSize);
    return;
  }
  const uint64_t run = (high[rank - 1] - low[rank - 1]) * elementSize;
  std::vector<uint64_t> position = low;
  while (true) {
    // Row-major index of the run's first element in either buffer. In the example above the box
    // index is (3 - 2) * 6 + 1 = 7 and the selection index is 0.
    uint64_t boxIndex = 0, selectionIndex = 0;
    for (size_t d = 0; d < rank; ++d) {
      boxIndex = boxIndex * boxExtent[d] + (position[d] - boxOrigin[d]);
      selectionIndex = selectionIndex * count[d] + (position[d] - start[d]);
    }
    std::memcpy(selection + selectionIndex * elementSize, box + boxIndex * elementSize, run);
    // Next run: advance the dimensions before the last, last-but-one fastest.
    size_t d = rank - 1;
    while (d-- > 0) {
      if (++position[d] < high[d]) break;
      position[d] = low[d];
    }
    // The loop test wraps d to the largest size_t once every dimension before the last has been
    // reset, which tells the end from a normal break.
    if (d == static_cast<size_t>(-1)) return;
  }
}

}  // namespace

// A path that cannot be resolved is printed and rethrown as std::out_of_range whatever the cause;
// errors in the header messages come after the try block and keep their own type.
Dataset::Dataset(const H5File& h5File, const std::string& path) : file(h5File) {
  try {
    ResolvedPath resolved = H5Superblock(file.extent()).resolve(H5Path(path));
    for (int followed = 0; resolved.externalFile; ++followed) {
      // The test comes before the link is followed, so 32 links pass and the 33rd is refused.
      if (followed == kMaxExternalLinks)
        throw std::runtime_error("more than " + std::to_string(kMaxExternalLinks) +
                                 " external links followed from " + path);
      // A relative name counts from the folder of the file that holds the link, so it has to be
      // joined before file is replaced.
      const std::string name = joinedName(file.fileDir(), resolved.externalFile->fileName);
      const H5Path inner = resolved.externalFile->path;
      file = H5File(name);
      resolved = H5Superblock(file.extent()).resolve(inner);
    }
    objectHeader = resolved.objectHeader;
  } catch (const std::exception& error) {
    zorbel::printErrorLine(std::string("exception during path resolve: ") + error.what());
    throw std::out_of_range(error.what());
  }
  parseDataSymbolTable();
}

void Dataset::parseDataSymbolTable() {
  for (int i = 0; i < objectHeader.numberOfMessages(); ++i) {
    const H5HeaderMessage message = objectHeader.headerMessage(i);
    switch (message.type) {
      case H5ObjectHeader::kDataspaceType: {
        const H5DataspaceMsg dataspace(message.object);
        dimensions = dataspace.dimensions();
        maxDimensions = dataspace.maximumDimensions();
        break;
      }
      case H5ObjectHeader::kDatatypeType: {
        const H5DatatypeMsg datatype(message.object);
        elementSize = datatype.dataSize();
        datatypeClass = datatype.typeId();
        signedness = datatype.isSigned();
        bigEndian = datatype.isBigEndian();
        break;
      }
      case H5ObjectHeader::kDataLayoutType:
        layout = H5DataLayoutMsg(message.object, message.size);
        // An object without a layout message, such as a group, still opens; requireLayout refuses
        // it at the first read.
        hasLayout = true;
        break;
      case H5ObjectHeader::kFilterPipelineType: {
        const H5FilterMsg filters(message.object, message.size);
        filterCount = filters.nFilters();
        if (filters.nFilters() == 1) filterId = filters.filterId(0);
        filterClientData = filters.clientData(0);
        break;
      }
      default:
        break;
    }
  }
}

const H5DataLayoutMsg& Dataset::requireLayout() const {
  if (!hasLayout) throw std::runtime_error("object has no data layout message: not a dataset");
  // Values are handed out in the machine's (little-endian) order; swapping is not done.
  if (bigEndian) throw std::runtime_error("big-endian data not supported.");
  return layout;
}

bool Dataset::isChunked() const { return hasLayout && layout.isChunked(); }

std::vector<uint64_t> Dataset::chunkShape() const { return hasLayout ? layout.chunkShape() : std::vector<uint64_t>{}; }

// Decoded bytes of one full chunk, or of the whole dataset when it is not chunked: chunks of {2,
// 6} two-byte elements give 24. Edge chunks count in full too.
uint64_t Dataset::chunkDataSize() const {
  return checkedProduct(isChunked() ? layout.chunkShape() : dimensions, elementSize, "chunk size");
}

uint64_t Dataset::elementCount() const { return checkedProduct(dimensions, 1, "element count"); }

void Dataset::read(void* out, const std::vector<size_t>& chunkOffset) const {
  const std::vector<uint64_t> offsets(chunkOffset.begin(), chunkOffset.end());
  const auto chunk = requireLayout().getRawData(elementSize, extent(), offsets);
  decodeChunk(chunk, static_cast<char*>(out), chunkDataSize());
}

// The filter count is tested before the mask, so a pipeline of two is refused even for a chunk
// stored with its filters skipped.
void Dataset::decodeChunk(const H5DataLayoutMsg::ConstDataPointer& chunk, char* out, uint64_t n) const {
  // A pipeline of several filters would need every one of them undone; none is supported.
  if (filterCount > 1)
    throw std::runtime_error("filter pipeline of " + std::to_string(filterCount) + " filters not supported.");
  // A chunk written with its (optional) filter skipped holds the data as they are.
  const bool filtered = filterCount == 1 && (chunk.filterMask & 1) == 0;
  if (!filtered) return readRawData(chunk, out, n);
  switch (filterId) {
    case 32008: return readBitshuffleData(chunk, out, n);
    case 32004: return readLz4Data(chunk, out, n);
    default: throw std::runtime_error("filter " + std::to_string(filterId) + " not supported.");
  }
}

void Dataset::readRawData(const H5DataLayoutMsg::ConstDataPointer& chunk, char* out, uint64_t n) const {
  if (chunk.size != n)
    throw std::runtime_error("cannot read " + std::to_string(n) + " bytes from a dataset of size " +
                             std::to_string(chunk.size));
  std::memcpy(out, chunk.data, n);
}

namespace {
void requireDecodedSize(size_t decoded, uint64_t expected) {
  if (decoded != expected)
    throw std::runtime_error("chunk decoded to " + std::to_string(decoded) + " bytes instead of " +
                             std::to_string(expected));
}
}  // namespace

void Dataset::readLz4Data(const H5DataLayoutMsg::ConstDataPointer& chunk, char* out, uint64_t n) const {
  // Goes in as the room in out and is compared with n afterwards, so a chunk that decodes short
  // throws instead of quietly leaving the tail of out unwritten.
  size_t decoded = n;
  lz4Decode(chunk.data, chunk.size, out, decoded);
  requireDecodedSize(decoded, n);
}

void Dataset::readBitshuffleData(const H5DataLayoutMsg::ConstDataPointer& chunk, char* out, uint64_t n) const {
  // The length is tested first so that the index is valid, and the sign before the cast to size_t,
  // where -1 would become a huge element size.
  if (filterClientData.size() <= kBitshuffleElementSizeIndex || filterClientData[kBitshuffleElementSizeIndex] <= 0)
    throw std::runtime_error("bitshuffle filter without a positive element size in its client data");
  size_t decoded = n;
  bshufUncompressLz4(chunk.data, chunk.size, out, decoded,
                     static_cast<size_t>(filterClientData[kBitshuffleElementSizeIndex]));
  requireDecodedSize(decoded, n);
}

// False means that this path does not fit and that nothing has reached the sink, so the caller can
// use readSelection instead. An exception after decoding has begun can leave the sink partly
// filled.
bool Dataset::readSelectionTo(zorbel::ElementSink& sink, const std::vector<uint64_t>& start,
                              const std::vector<uint64_t>& count) const {
  if (!isChunked() || filterCount > 1 || bigEndian) return false;
  const std::vector<uint64_t> shape = layout.chunkShape();
  if (shape != count || start.size() != shape.size() || dimensions.size() != shape.size()) return false;
  for (size_t d = 0; d < shape.size(); ++d)
    if (start[d] % shape[d] != 0 || start[d] >= dimensions[d]) return false;
  const auto stored = layout.getRawData(elementSize, extent(), start);
  const uint64_t n = chunkDataSize();
  const size_t elements = static_cast<size_t>(n / elementSize);
  const bool filtered = filterCount == 1 && (stored.filterMask & 1) == 0;
  if (!filtered) {
    if (stored.size != n) return false;
    // Runs small enough to stay in cache between the copy and the consumer.
    constexpr size_t kRun = 4096;
    for (size_t first = 0; first < elements; first += kRun) {
      const size_t run = std::min(kRun, elements - first);
      std::memcpy(sink.target(first, run), stored.data + first * elementSize, run * elementSize);
      sink.delivered(first, run);
    }
    return true;
  }
  // The filter's element size must be the dataset's, as the sink is given whole elements.
  // chunkChecksOut runs before the first delivery, which keeps the promise that false leaves the
  // sink untouched; LZ4 chunks also take this exit.
  if (filterId != 32008 || filterClientData.size() <= kBitshuffleElementSizeIndex ||
      static_cast<uint64_t>(filterClientData[kBitshuffleElementSizeIndex]) != elementSize ||
      !zorbel::bitshuffle::chunkChecksOut(stored.data, stored.size, elementSize, n))
    return false;
  size_t decoded = n;
  zorbel::bitshuffle::uncompressLz4To(stored.data, stored.size, decoded, elementSize, sink);
  requireDecodedSize(decoded, n);
  return true;
}

void Dataset::checkSelection(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const {
  const size_t rank = dimensions.size();
  if (start.size() != rank || count.size() != rank)
    throw std::runtime_error("selection of rank " + std::to_string(start.size()) + " in a dataset of rank " +
                             std::to_string(rank));
  // Written with a subtraction so that start + count cannot overflow: in a dimension of 10, start
  // 8 passes with count 2 and fails with 3. Start 10 with count 0 is a valid empty selection.
  for (size_t d = 0; d < rank; ++d)
    if (start[d] > dimensions[d] || count[d] > dimensions[d] - start[d])
      throw std::out_of_range("selection outside the dataset");
  checkedProduct(count, elementSize, "selection");
}

template <typename Visit>
void Dataset::forEachChunk(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count, Visit&& visit) const {
  const H5DataLayoutMsg& storage = requireLayout();
  const size_t rank = dimensions.size();
  const std::vector<uint64_t> shape = storage.chunkShape();
  if (shape.size() != rank)
    throw std::runtime_error("chunk shape of rank " + std::to_string(shape.size()) + " in a dataset of rank " +
                             std::to_string(rank));
  // Chunks in grid units, from the first that the selection touches to the last.
  std::vector<uint64_t> first(rank), last(rank);
  // Chunk shape {2, 6}, start {3, 0} and count {2, 6} give first {1, 0} and last {2, 0}, so the
  // chunks at rows 2 and 4 are visited. A count of 0 would wrap in count - 1, which is why callers
  // return early on an empty selection.
  for (size_t d = 0; d < rank; ++d) {
    first[d] = start[d] / shape[d];
    last[d] = (start[d] + count[d] - 1) / shape[d];
  }
  std::vector<uint64_t> chunk = first, origin(rank);
  while (true) {
    for (size_t d = 0; d < rank; ++d) origin[d] = chunk[d] * shape[d];
    const auto stored = storage.getRawData(elementSize, extent(), origin);
    // Comes before visit, so that a visitor sizes its buffer by chunkDataSize() only after the
    // stored bytes have been found able to fill it.
    requirePlausible(stored, chunkDataSize());
    visit(origin, shape, stored);
    size_t d = rank;
    while (d-- > 0) {
      if (++chunk[d] <= last[d]) break;
      chunk[d] = first[d];
    }
    if (d == static_cast<size_t>(-1)) return;
  }
}

void Dataset::requirePlausible(const H5DataLayoutMsg::ConstDataPointer& chunk, uint64_t n) const {
  // An LZ4 block expands its input at most about 255-fold, so a filtered chunk of s stored
  // bytes cannot decode to more than that; anything larger is a damaged size, refused before
  // room for it is allocated.
  constexpr uint64_t kMaxExpansion = 256;
  constexpr uint64_t kHeaderAllowance = 1024;
  const bool filtered = filterCount >= 1 && (chunk.filterMask & 1) == 0;
  // 100 filtered bytes may stand for up to 256 * (100 + 1024) = 287744. An unfiltered chunk cannot
  // give more than it stores; the exact match is left to readRawData.
  const uint64_t possible = filtered ? kMaxExpansion * (chunk.size + kHeaderAllowance) : chunk.size;
  if (n > possible)
    throw MalformedFileError("malformed file: a chunk of " + std::to_string(chunk.size) + " stored bytes cannot hold " +
                             std::to_string(n) + " bytes of data");
}

// Makes checks of a later readSelection without decoding: the selection's bounds, and for each
// touched chunk that it is found and plausible.
void Dataset::requireStoredSelection(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const {
  checkSelection(start, count);
  if (checkedProduct(count, 1, "selection") == 0) return;
  if (!requireLayout().isChunked()) {
    requirePlausible(layout.getRawData(elementSize, extent(), {}), chunkDataSize());
    return;
  }
  forEachChunk(start, count, [](const auto&, const auto&, const auto&) {});
}

// The buffer needs room for the product of count times the element size. An empty selection
// returns before the layout is looked at.
void Dataset::readSelection(void* out, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const {
  checkSelection(start, count);
  if (checkedProduct(count, 1, "selection") == 0) return;
  char* selection = static_cast<char*>(out);
  const H5DataLayoutMsg& storage = requireLayout();
  const size_t rank = dimensions.size();

  if (!storage.isChunked()) {
    const auto data = storage.getRawData(elementSize, extent(), {});
    const uint64_t n = chunkDataSize();
    if (data.size != n)
      throw std::runtime_error("cannot read " + std::to_string(n) + " bytes from a dataset of size " +
                               std::to_string(data.size));
    copyIntersection(data.data, std::vector<uint64_t>(rank, 0), dimensions, selection, start, count, elementSize);
    return;
  }

  std::vector<char> scratch;
  forEachChunk(start, count, [&](const std::vector<uint64_t>& origin, const std::vector<uint64_t>& shape,
                                 const H5DataLayoutMsg::ConstDataPointer& stored) {
    if (origin == start && shape == count) {
      // The common case of one frame per chunk: decode straight into the caller's buffer.
      decodeChunk(stored, selection, chunkDataSize());
      return;
    }
    scratch.resize(chunkDataSize());
    decodeChunk(stored, scratch.data(), scratch.size());
    // An edge chunk is decoded at full shape; the overlap with the selection, already checked
    // against the dimensions, leaves its padding out.
    copyIntersection(scratch.data(), origin, shape, selection, start, count, elementSize);
  });
}
