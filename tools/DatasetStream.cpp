#include "DatasetStream.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "h5/Dataset.h"

namespace {

// a * b, or std::runtime_error when it does not fit in 64 bits.
uint64_t checkedProduct(uint64_t a, uint64_t b) {
  if (b != 0 && a > std::numeric_limits<uint64_t>::max() / b) throw std::runtime_error("the dataset's size does not fit in 64 bits");
  return a * b;
}

}  // namespace

uint64_t streamDataset(const Dataset& dataset, const std::function<void(const char* bytes, size_t size)>& sink) {
  const std::vector<uint64_t> dims = dataset.dim();
  const uint64_t elementSize = dataset.dataSize();
  if (dims.empty()) {  // a scalar: one element
    std::vector<char> element(elementSize);
    dataset.readSelection(element.data(), {}, {});
    sink(element.data(), element.size());
    return element.size();
  }
  uint64_t rowBytes = elementSize;  // bytes of one index along the first dimension
  for (size_t d = 1; d < dims.size(); ++d) rowBytes = checkedProduct(rowBytes, dims[d]);
  const uint64_t total = checkedProduct(rowBytes, dims[0]);
  if (total == 0) return 0;

  // Whole chunk rows per slab, so that each chunk is decoded once.
  const std::vector<uint64_t> chunk = dataset.isChunked() ? dataset.chunkShape() : std::vector<uint64_t>{};
  const uint64_t step = chunk.empty() ? 1 : std::max<uint64_t>(1, chunk[0]);
  const uint64_t stepBytes = checkedProduct(rowBytes, step);
  if (stepBytes > kMaxSlabBytes)
    throw std::runtime_error("one row of chunks holds " + std::to_string(stepBytes) + " bytes, more than the " +
                             std::to_string(kMaxSlabBytes) + " this tool reads at once");
  const uint64_t rowsPerSlab = step * std::max<uint64_t>(1, kSlabBytes / stepBytes);

  std::vector<char> slab;
  for (uint64_t first = 0; first < dims[0]; first += std::min(rowsPerSlab, dims[0] - first)) {
    const uint64_t rows = std::min(rowsPerSlab, dims[0] - first);
    std::vector<uint64_t> start(dims.size(), 0), count = dims;
    start[0] = first;
    count[0] = rows;
    slab.resize(rows * rowBytes);
    dataset.readSelection(slab.data(), start, count);
    sink(slab.data(), slab.size());
  }
  return total;
}
