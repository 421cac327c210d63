// The structure-aware mutator of host_sequence_fuzz, linked into its libFuzzer binary only (the
// replay binary has no engine to call): the master and the data files of an input are the
// images whose checksums it keeps (fuzz/SeriesInput.h).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/SeriesInput.h"
#include "fuzz/StructureMutator.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

std::vector<structfuzz::ImageRange> seriesImages(const uint8_t* data, size_t size) {
  const fuzzinput::SeriesFiles files = fuzzinput::split(data, size);
  const auto rangeOf = [data](std::string_view file) {
    return structfuzz::ImageRange{static_cast<size_t>(reinterpret_cast<const uint8_t*>(file.data()) - data),
                                  file.size()};
  };
  std::vector<structfuzz::ImageRange> images;
  if (!files.master.empty()) images.push_back(rangeOf(files.master));
  for (const std::string_view file : files.dataFiles)
    if (!file.empty()) images.push_back(rangeOf(file));
  return images;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  return structfuzz::mutateStructured(data, size, maxSize, seed, LLVMFuzzerMutate, seriesImages);
}
