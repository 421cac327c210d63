/*
 * Applies one byte mutation to an input and then repairs checksums in the file images it holds.
 * The random draws are seeded by the caller, so a seed fixes both choices: whether the mutation's
 * changes are resealed and whether two index entries trade places. Changes travel as ranges of
 * positions in the whole input, while a structure map counts from its image's start, so
 * image.begin is added before the two are compared.
 */
#include "fuzz/StructureMutator.h"

#include <algorithm>
#include <random>
#include <utility>

#include "fuzz/StructureMap.h"

namespace structfuzz {

namespace {

using Range = std::pair<size_t, size_t>;

bool overlaps(size_t begin, size_t end, const std::vector<Range>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return begin < r.second && r.first < end; });
}

// Subtracting after the first test keeps a huge begin or size from wrapping around, as begin +
// size could.
bool inside(const ImageRange& image, size_t size) { return image.begin <= size && image.size <= size - image.begin; }

// The bytes that differ between before and after: everything between their common prefix and
// their common suffix (one range, which is what an insertion or erasure shifts).
Range changedRange(const std::vector<uint8_t>& before, const uint8_t* after, size_t afterSize) {
  const size_t common = std::min(before.size(), afterSize);
  size_t prefix = 0;
  while (prefix < common && before[prefix] == after[prefix]) ++prefix;
  // The suffix may not reuse prefix bytes: for "aa" grown to "aaa" the prefix is 2 and the suffix
  // stays 0, giving {2, 3}; uncapped, the range would end before it begins.
  size_t suffix = 0;
  while (suffix < common - prefix && before[before.size() - 1 - suffix] == after[afterSize - 1 - suffix]) ++suffix;
  return {prefix, afterSize - suffix};
}

// Swaps two entries of one index found in the images; returns the ranges it changed (none
// when there is no index with two entries).
std::vector<Range> swapEntries(uint8_t* data, size_t size, const std::vector<ImageRange>& images,
                               std::mt19937& random) {
  std::vector<std::pair<size_t, EntryRun>> runs;
  for (const ImageRange& image : images)
    if (inside(image, size)) {
      const StructureMap map(data + image.begin, image.size);
      for (const EntryRun& run : map.entryRuns()) runs.emplace_back(image.begin, run);
    }
  if (runs.empty()) return {};
  const auto& [base, run] = runs[random() % runs.size()];
  const size_t i = random() % run.count;
  // The offset from i runs from 1 to count - 1, so j never equals i: with count 4, i 3 and a draw
  // of 2, j is 6 % 4 = 2. It needs count to be at least 2, or the inner modulo divides by zero.
  const size_t j = (i + 1 + random() % (run.count - 1)) % run.count;
  uint8_t* first = data + base + run.first + i * run.width;
  uint8_t* second = data + base + run.first + j * run.width;
  std::swap_ranges(first, first + run.width, second);
  const size_t a = static_cast<size_t>(first - data);
  const size_t b = static_cast<size_t>(second - data);
  return {{a, a + run.width}, {b, b + run.width}};
}

}  // namespace

size_t resealTouched(uint8_t* data, size_t size, const std::vector<ImageRange>& images,
                     const std::vector<Range>& touched) {
  size_t resealed = 0;
  for (const ImageRange& image : images) {
    if (!inside(image, size)) continue;
    // Mapped afresh, because the mutation or a swap may have changed what the image holds.
    const StructureMap map(data + image.begin, image.size);
    for (const Sealed& structure : map.sealed()) {
      if (!overlaps(image.begin + structure.begin, image.begin + structure.end(), touched)) continue;
      reseal(data + image.begin, structure);
      ++resealed;
    }
  }
  return resealed;
}

size_t mutateStructured(uint8_t* data, size_t size, size_t maxSize, unsigned int seed, ByteMutation mutate,
                        const ImageLayout& imagesOf) {
  std::mt19937 random(seed);
  const bool resealMutation = (random() & 1) != 0;
  const bool swap = random() % 4 == 0;
  const std::vector<uint8_t> before(data, data + size);
  const size_t mutatedSize = mutate(data, size, maxSize);
  std::vector<Range> touched;
  if (resealMutation) touched.push_back(changedRange(before, data, mutatedSize));
  const std::vector<ImageRange> images = imagesOf(data, mutatedSize);
  if (swap) {
    const std::vector<Range> swapped = swapEntries(data, mutatedSize, images, random);
    touched.insert(touched.end(), swapped.begin(), swapped.end());
  }
  if (!touched.empty()) resealTouched(data, mutatedSize, images, touched);
  return mutatedSize;
}

}  // namespace structfuzz
