// The plugin layer's door to HDF5 data: a dataset opened by path (across external
// links), its shape and element type, and the decoding of its chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compression/ElementSink.h"
#include "h5/H5DataLayoutMsg.h"
#include "h5/H5File.h"
#include "h5/H5ObjectHeader.h"

class Dataset {
 public:
  Dataset() = default;
  // Resolves path in file, following external links relative to the directory of the
  // file that holds each link. A failed resolution writes "exception during path resolve: "
  // and the reason to standard error and throws std::out_of_range with the reason.
  Dataset(const H5File& file, const std::string& path);

  std::vector<uint64_t> dim() const { return dimensions; }
  uint64_t dataSize() const { return elementSize; }
  int32_t dataTypeId() const { return datatypeClass; }
  bool isSigned() const { return signedness; }
  bool isChunked() const;
  std::vector<uint64_t> chunkShape() const;
  // Bytes of one decoded chunk (chunked) or of the whole data (otherwise).
  uint64_t chunkDataSize() const;
  // Number of elements of the dataset (1 for a scalar).
  uint64_t elementCount() const;

  // Decodes the chunk that starts at the element offsets chunkOffset (or the whole data of an
  // unchunked dataset) into out, which holds at least chunkDataSize() bytes. The decoded size
  // must be exactly chunkDataSize().
  void read(void* out, const std::vector<size_t>& chunkOffset) const;

  // Reads the box of elements [start, start + count) in C order into out, gathering it from
  // every chunk it touches (edge chunks cropped). out holds product(count) * dataSize() bytes.
  void readSelection(void* out, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const;

  // Finds every chunk of the selection without decoding any, and refuses (MalformedFileError)
  // stored data too small to hold what the selection needs: call it before allocating room for
  // a selection whose size comes from the file. Throws what readSelection throws for a chunk.
  void requireStoredSelection(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const;

  // Hands the selection to sink run by run, straight from the decoder, when the selection is
  // exactly one chunk stored unfiltered or by bitshuffle, and the chunk is proven whole before
  // anything is delivered. Returns false, having delivered nothing, when that is not the case
  // (the caller then reads the selection with readSelection). Throws as readSelection does.
  bool readSelectionTo(zorbel::ElementSink& sink, const std::vector<uint64_t>& start,
                       const std::vector<uint64_t>& count) const;

 private:
  void parseDataSymbolTable();
  H5DataLayoutMsg::Extent extent() const { return {dimensions, maxDimensions}; }
  void decodeChunk(const H5DataLayoutMsg::ConstDataPointer& chunk, char* out, uint64_t expected) const;
  void readRawData(const H5DataLayoutMsg::ConstDataPointer& chunk, char* out, uint64_t n) const;
  void readLz4Data(const H5DataLayoutMsg::ConstDataPointer& chunk, char* out, uint64_t n) const;
  void readBitshuffleData(const H5DataLayoutMsg::ConstDataPointer& chunk, char* out, uint64_t n) const;
  const H5DataLayoutMsg& requireLayout() const;
  void checkSelection(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const;
  // Calls visit(origin, shape, stored) for every chunk the selection touches, in C order.
  template <typename Visit>
  void forEachChunk(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count, Visit&& visit) const;
  void requirePlausible(const H5DataLayoutMsg::ConstDataPointer& chunk, uint64_t n) const;

  H5File file;
  H5ObjectHeader objectHeader;
  H5DataLayoutMsg layout;
  std::vector<uint64_t> dimensions;
  std::vector<uint64_t> maxDimensions;
  int32_t filterId = -1;
  std::vector<int32_t> filterClientData;
  uint64_t elementSize = 0;
  int32_t datatypeClass = -1;
  bool signedness = false;
  bool bigEndian = false;
  bool hasLayout = false;
  int filterCount = 0;
};
