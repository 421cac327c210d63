// Which keys of a B-tree node route a search (KeyPlacement): every key of an ordered node, and
// of a damaged node only those that sort strictly between every other in-bounds key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "h5/btree/KeyPlacement.h"

namespace {

struct Case {
  std::string name;
  std::vector<int> keys;
  std::optional<int> lower, upper;  // the parent's bounds, inclusive; none at the root
  std::string inPlace;              // one character per key: '+' in place, '-' out of place
};

std::string placementOf(const Case& c) {
  const KeyPlacement placement(
      c.keys.size(), [&](uint64_t a, uint64_t b) { return c.keys[a] < c.keys[b]; },
      [&](uint64_t i) { return (!c.lower || c.keys[i] >= *c.lower) && (!c.upper || c.keys[i] <= *c.upper); });
  std::string marks;
  for (size_t i = 0; i < c.keys.size(); ++i) marks += placement.inPlace(i) ? '+' : '-';
  return marks;
}

TEST(KeyPlacement, KeysOutOfPlaceAndNoOthers) {
  const std::vector<Case> cases = {
      {"ordered", {0, 1, 2, 3, 4}, {}, {}, "+++++"},
      {"no keys", {}, {}, {}, ""},
      {"one key", {7}, {}, {}, "+"},
      {"a key duplicating the next", {0, 1, 3, 3, 4}, {}, {}, "++--+"},
      {"a key duplicating the previous", {0, 1, 1, 3, 4}, {}, {}, "+--++"},
      {"two keys swapped", {0, 2, 1, 3, 4}, {}, {}, "+--++"},
      {"the first and last swapped", {4, 1, 2, 3, 0}, {}, {}, "-----"},
      // Nothing tells a key raised above its followers from followers all lowered: every key
      // it disagrees with is in doubt.
      {"a key far above its place, at the root", {0, 9, 2, 3, 4}, {}, {}, "+----"},
      // Outside the parent's bounds a key is known to be wrong and is compared with no other.
      {"a key far above its place, bounded", {0, 9, 2, 3, 4}, 0, 5, "+-+++"},
      {"a key below the parent's bounds", {-3, 1, 2, 3, 4}, 0, 5, "-++++"},
      {"keys at the parent's bounds", {0, 1, 2, 3, 5}, 0, 5, "+++++"},
      {"every key outside the bounds", {7, 8}, 0, 5, "--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placementOf(c), c.inPlace);
  }
}

}  // namespace
