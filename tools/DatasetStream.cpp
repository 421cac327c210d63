/*
 * Reads a dataset through one reused buffer and passes each filled slab to a callback. For
 * non-scalar data, overflow checks and the slab limit come before the first read, so those
 * refusals reach the caller before sink has received anything.
 */
#include "DatasetStream.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "h5/data/Dataset.h"
#include "h5/file/CheckedArithmetic.h"

namespace {
constexpr std::string_view kSizeName = "the dataset's size";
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
  // Bytes of one index along the first dimension.
  const uint64_t rowBytes = checkedProduct(std::vector<uint64_t>(dims.begin() + 1, dims.end()), elementSize, kSizeName);
  const uint64_t total = checkedMultiply(rowBytes, dims[0], kSizeName);
  // An empty extent ends here without calling sink; past this point rowBytes is nonzero, so the
  // division by stepBytes is defined.
  if (total == 0) return 0;

  // Whole chunk rows per slab, so that each chunk is decoded once.
  const std::vector<uint64_t> chunk = dataset.isChunked() ? dataset.chunkShape() : std::vector<uint64_t>{};
  const uint64_t step = chunk.empty() ? 1 : std::max<uint64_t>(1, chunk[0]);
  const uint64_t stepBytes = checkedMultiply(rowBytes, step, kSizeName);
  if (stepBytes > kMaxSlabBytes)
    throw std::runtime_error("one row of chunks holds " + std::to_string(stepBytes) + " bytes, more than the " +
                             std::to_string(kMaxSlabBytes) + " this tool reads at once");
  // With 10-row chunks and 24 MiB per step, 64 / 24 gives 2 steps, or 20 rows; a 100 MiB step
  // gives 0, raised to one step.
  const uint64_t rowsPerSlab = step * std::max<uint64_t>(1, kSlabBytes / stepBytes);

  std::vector<char> slab;
  // Advancing by the clipped count ends exactly at dims[0]: 45 rows at 20 per slab go as 20, 20,
  // 5.
  for (uint64_t first = 0; first < dims[0]; first += std::min(rowsPerSlab, dims[0] - first)) {
    const uint64_t rows = std::min(rowsPerSlab, dims[0] - first);
    std::vector<uint64_t> start(dims.size(), 0), count = dims;
    start[0] = first;
    count[0] = rows;
    slab.resize(rows * rowBytes);
    dataset.readSelection(slab.data(), start, count);
    // The next pass overwrites this buffer, so sink must use or copy the bytes before returning.
    sink(slab.data(), slab.size());
  }
  return total;
}
