// Which keys of one B-tree node can be trusted to route a search (version-1 chunk keys and
// version-2 chunk records alike). A key is in place when it lies inside the bounds the parent
// node gives and sorts strictly between every other such key before and after it. Keys in
// place are strictly increasing, so a search that decides only by them is sound; a search
// whose answer depends on a key out of place (the key itself, or the gap it stands in) is in
// doubt and refused. One damaged key thus costs the frames it may hold, not its whole node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class KeyPlacement {
 public:
  // less(a, b): key a sorts strictly below key b; inBounds(i): key i lies inside the parent's
  // bounds (true at the root). An intact node costs one comparison per key and no allocation.
  template <typename Less, typename InBounds>
  KeyPlacement(uint64_t keys, Less less, InBounds inBounds) {
    // Strictly increasing keys lie inside the bounds when the first and the last do.
    bool ordered = keys == 0 || (inBounds(0) && inBounds(keys - 1));
    for (uint64_t i = 1; i < keys && ordered; ++i) ordered = less(i - 1, i);
    if (ordered) return;
    // Against the greatest in-bounds key before it and the least in-bounds key after it: a key
    // below the first and above the second sorts strictly between all of them.
    inPlace_.assign(keys, false);
    for (uint64_t i = 0; i < keys; ++i) inPlace_[i] = inBounds(i);
    bool any = false;
    uint64_t greatest = 0;
    for (uint64_t i = 0; i < keys; ++i) {
      if (!inPlace_[i]) continue;
      const bool above = !any || less(greatest, i);
      if (above) greatest = i;
      inPlace_[i] = above;
      any = true;
    }
    any = false;
    uint64_t least = 0;
    for (uint64_t i = keys; i-- > 0;) {
      if (!inBounds(i)) continue;
      const bool below = !any || less(i, least);
      if (below) least = i;
      inPlace_[i] = inPlace_[i] && below;
      any = true;
    }
  }

  bool inPlace(uint64_t i) const { return inPlace_.empty() || inPlace_[i]; }
  // Every key in place (the node is ordered): a search may stop at the first key above its target.
  bool allInPlace() const { return inPlace_.empty(); }

 private:
  std::vector<bool> inPlace_;  // empty when every key is in place
};

// "(3, 0, 0)": a chunk's offsets as the messages of both chunk B-trees name them.
inline std::string offsetList(const std::vector<uint64_t>& offsets) {
  std::string text = "(";
  for (size_t d = 0; d < offsets.size(); ++d) text += (d ? ", " : "") + std::to_string(offsets[d]);
  return text + ")";
}
