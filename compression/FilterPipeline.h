// How a dataset's chunks are decoded: the filters of its filter pipeline, in the order the
// writer applied them, each with its client data. Decoding undoes them last first and skips
// every filter whose bit is set in the chunk's filter mask (HDF5 file format, "Filter
// Pipeline Message" and the chunk records' filter mask).
//
// The filters read are the rows of compression/FilterTable.cpp. A pipeline may name others:
// the refusal comes when a chunk that needs one is decoded, so that a dataset's shape and type
// can still be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "compression/ChunkFilter.h"
#include "compression/ElementSink.h"

namespace zorbel {

class FilterPipeline {
 public:
  static constexpr uint16_t kDeflateId = 1;
  static constexpr uint16_t kShuffleId = 2;
  static constexpr uint16_t kFletcher32Id = 3;
  static constexpr uint16_t kSzipId = 4;
  static constexpr uint16_t kNbitId = 5;
  static constexpr uint16_t kScaleOffsetId = 6;
  static constexpr uint16_t kLzoId = 305;
  static constexpr uint16_t kBzip2Id = 307;
  static constexpr uint16_t kLzfId = 32000;
  static constexpr uint16_t kBloscId = 32001;
  static constexpr uint16_t kLz4Id = 32004;
  static constexpr uint16_t kBitshuffleId = 32008;
  static constexpr uint16_t kZfpId = 32013;
  static constexpr uint16_t kZstdId = 32015;
  static constexpr uint16_t kJpegId = 32019;

  // No filters: chunks are stored as they are.
  FilterPipeline() = default;
  explicit FilterPipeline(const std::vector<FilterEntry>& filters);

  // Number of filters in the pipeline, applied to a chunk or not.
  size_t length() const { return filters_.size(); }
  // True when the mask leaves at least one filter to undo.
  bool isFiltered(uint32_t filterMask) const;
  // The most bytes a chunk of storedSize bytes can decode to with the filters the mask leaves:
  // anything larger is a damaged size, refused before room for it is allocated. A filter that
  // is not supported bounds nothing: decoding refuses it by name.
  uint64_t maxDecodedSize(uint64_t storedSize, uint32_t filterMask) const;
  // Throws the refusal of the first filter the mask leaves that is not supported, in the order
  // decoding would come to it ("filter N not supported." and the like), so that a chunk that
  // cannot be decoded is refused before room for its decoded size is taken.
  void requireSupported(uint32_t filterMask) const;

  // Decodes a chunk of srcSize bytes into exactly dstSize bytes at dst. Errors: "filter N not
  // supported." and the filters' own refusals for a filter the chunk needs, "chunk decoded to
  // X bytes instead of N" for a chunk of another size.
  void decode(const char* src, size_t srcSize, char* dst, size_t dstSize, uint32_t filterMask) const;

  // Whether the chunk can be handed to sink straight from its decoder: it is stored unfiltered
  // in exactly dstSize bytes, or only a filter that decodes in blocks applies to it and takes
  // it (ChunkFilter::decodeInBlocks). Delivers it then and returns true; else returns false,
  // having delivered nothing. A damaged block may throw after part of the chunk was delivered.
  bool decodeInBlocks(const char* src, size_t srcSize, size_t dstSize, size_t elementSize, uint32_t filterMask,
                      ElementSink& sink) const;

 private:
  // Filter k applies to a chunk unless bit k of its mask is set.
  static bool applies(size_t k, uint32_t filterMask) { return k >= 32 || (filterMask >> k & 1) == 0; }

  std::vector<std::shared_ptr<const ChunkFilter>> filters_;
};

}  // namespace zorbel
