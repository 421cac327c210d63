// The fastest delivery of a frame zorbel's decoders allow, from a chunk already in memory: the
// module's own way of decoding while converting, without anything the file adds (resolution,
// mapping, lookup, page faults). Bitshuffle chunks go block by block through the decoder into a
// converter that converts each block and writes the mask's runs over it while it is in cache;
// chunks of other filters are decoded whole, then handed to the same converter; stored chunks
// go to it straight from the chunk. The converter's stores are the module's (streaming when
// the frames in flight outgrow the cache).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "compression/FilterPipeline.h"
#include "plugin/PixelConversion.h"

namespace bench {

// One per thread (the frame buffer is its own); pipeline and runs are shared, read only.
class FusedCeiling {
 public:
  FusedCeiling(const zorbel::FilterPipeline& pipeline, const zorbel::pixels::MaskRuns& runs, size_t elementSize,
               size_t pixels)
      : pipeline_(pipeline), runs_(runs), elementSize_(elementSize), pixels_(pixels) {}

  void deliver(const char* chunk, size_t size, int32_t* frame) {
    const size_t bytes = pixels_ * elementSize_;
    zorbel::pixels::FrameConverter converter(runs_, frame, elementSize_);
    if (!pipeline_.isFiltered(0)) {
      if (size != bytes) throw std::runtime_error("stored chunk of an unexpected size");
      return zorbel::deliverInRuns(chunk, pixels_, elementSize_, converter);
    }
    if (pipeline_.decodeInBlocks(chunk, size, bytes, elementSize_, 0, converter)) return;
    decoded_.resize(bytes);
    pipeline_.decode(chunk, size, decoded_.data(), bytes, 0);
    zorbel::deliverInRuns(decoded_.data(), pixels_, elementSize_, converter);
  }

 private:
  const zorbel::FilterPipeline& pipeline_;
  const zorbel::pixels::MaskRuns& runs_;
  size_t elementSize_;
  size_t pixels_;
  std::vector<char> decoded_;
};

}  // namespace bench
