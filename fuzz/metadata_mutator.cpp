// The structure-aware mutator of metadata_fuzz, linked into its libFuzzer binary only: the
// image after the parser and position bytes is the one whose checksums it keeps
// (fuzz/MetadataInput.h).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/MetadataInput.h"
#include "fuzz/StructureMutator.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

std::vector<structfuzz::ImageRange> metadataImage(const uint8_t*, size_t size) {
  if (size <= fuzzinput::kMetadataPrefix) return {};
  return {{fuzzinput::kMetadataPrefix, size - fuzzinput::kMetadataPrefix}};
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  return structfuzz::mutateStructured(data, size, maxSize, seed, LLVMFuzzerMutate, metadataImage);
}
