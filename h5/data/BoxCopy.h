// Copies between a box of elements (a chunk, a virtual dataset's piece) and a selection of the
// same dataset, both in C order: the readers gather selections from their boxes with these.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zorbel {

// Calls run(selection element, box element, bytes) for the part of a box of elements (origin,
// extent, C order) that lies inside the selection (start, count, C order), one contiguous run
// along the last dimension at a time.
template <typename Run>
void forEachRunOfIntersection(const std::vector<uint64_t>& boxOrigin, const std::vector<uint64_t>& boxExtent,
                              const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                              uint64_t elementSize, Run&& run) {
  const size_t rank = start.size();
  std::vector<uint64_t> low(rank), high(rank);
  for (size_t d = 0; d < rank; ++d) {
    low[d] = std::max(boxOrigin[d], start[d]);
    high[d] = std::min(boxOrigin[d] + boxExtent[d], start[d] + count[d]);
    if (low[d] >= high[d]) return;
  }
  if (rank == 0) {
    run(0, 0, elementSize);
    return;
  }
  const uint64_t runBytes = (high[rank - 1] - low[rank - 1]) * elementSize;
  std::vector<uint64_t> position = low;
  while (true) {
    uint64_t boxIndex = 0, selectionIndex = 0;
    for (size_t d = 0; d < rank; ++d) {
      boxIndex = boxIndex * boxExtent[d] + (position[d] - boxOrigin[d]);
      selectionIndex = selectionIndex * count[d] + (position[d] - start[d]);
    }
    run(selectionIndex, boxIndex, runBytes);
    // Next run: advance the dimensions before the last, last-but-one fastest.
    size_t d = rank - 1;
    while (d-- > 0) {
      if (++position[d] < high[d]) break;
      position[d] = low[d];
    }
    if (d == static_cast<size_t>(-1)) return;
  }
}

// Copies the part of the box at box that lies inside the selection to selection.
inline void copyIntersection(const char* box, const std::vector<uint64_t>& boxOrigin,
                             const std::vector<uint64_t>& boxExtent, char* selection,
                             const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                             uint64_t elementSize) {
  forEachRunOfIntersection(boxOrigin, boxExtent, start, count, elementSize,
                           [&](uint64_t selectionIndex, uint64_t boxIndex, uint64_t bytes) {
    std::memcpy(selection + selectionIndex * elementSize, box + boxIndex * elementSize, bytes);
  });
}

// Writes n bytes of copies of element (whole elements).
inline void replicate(char* out, uint64_t n, const std::vector<char>& element) {
  if (std::all_of(element.begin(), element.end(), [](char b) { return b == 0; })) {
    std::memset(out, 0, n);
    return;
  }
  for (uint64_t i = 0; i < n; i += element.size()) std::memcpy(out + i, element.data(), element.size());
}

// Fills the part of a box that lies inside the selection with copies of element.
inline void fillIntersection(const std::vector<char>& element, const std::vector<uint64_t>& boxOrigin,
                             const std::vector<uint64_t>& boxExtent, char* selection,
                             const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) {
  forEachRunOfIntersection(boxOrigin, boxExtent, start, count, element.size(),
                           [&](uint64_t selectionIndex, uint64_t, uint64_t bytes) {
    replicate(selection + selectionIndex * element.size(), bytes, element);
  });
}

}  // namespace zorbel
