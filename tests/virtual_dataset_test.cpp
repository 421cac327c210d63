// Virtual datasets: the mapping list that libhdf5 writes (its global heap object, the source
// names and the selections in each serialisation version), compared with what libhdf5 itself
// reports; damaged lists; and the refusal to read a virtual dataset's data for now.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DatasetMessages.h"
#include "h5/Dataset.h"
#include "h5/DataspaceSelection.h"
#include "h5/H5GlobalHeap.h"
#include "h5/MetadataChecksum.h"
#include "h5/VirtualMapping.h"
#include "support/H5Writer.h"
#include "support/TestBytes.h"

using fixture::Format;
using fixture::Selection;
using fixture::VirtualSource;
using Kind = DataspaceSelection::Kind;

namespace {

constexpr uint64_t kUnlimited = fixture::kUnlimitedSelection;

Selection all() { return {}; }
Selection regular(std::vector<uint64_t> start, std::vector<uint64_t> stride, std::vector<uint64_t> count,
                  std::vector<uint64_t> block) {
  Selection s;
  s.kind = Selection::Hyperslab;
  s.start = std::move(start);
  s.stride = std::move(stride);
  s.count = std::move(count);
  s.block = std::move(block);
  return s;
}
Selection blocks(std::vector<std::vector<uint64_t>> corners) {
  Selection s;
  s.kind = Selection::Hyperslab;
  s.blocks = std::move(corners);
  return s;
}
[[maybe_unused]] Selection points(std::vector<std::vector<uint64_t>> coordinates) {
  Selection s;
  s.kind = Selection::Points;
  s.points = std::move(coordinates);
  return s;
}

// One virtual dataset of the fixture: its sizes and mappings.
struct VirtualCase {
  std::string path;
  std::vector<uint64_t> dims;
  std::vector<int64_t> maxDims;
  std::vector<VirtualSource> mappings;
};

// A detector-like master: frames over three data files with relative names, a source in the
// same file, a printf-style unlimited mapping, an unlimited block, four modules with gaps,
// and an irregular selection (libhdf5 takes no point selections in mappings).
std::vector<VirtualCase> virtualCases() {
  std::vector<VirtualCase> cases;
  VirtualCase frames{"/entry/data/data", {6, 4, 5}, {}, {}};
  for (uint64_t i = 0; i < 3; ++i)
    frames.mappings.push_back({"data_00000" + std::to_string(i + 1) + ".h5", "/entry/data/data", {2, 4, 5}, {},
                               all(), regular({2 * i, 0, 0}, {1, 1, 1}, {1, 1, 1}, {2, 4, 5})});
  cases.push_back(frames);
  cases.push_back({"/same_file", {3, 4}, {},
                   {{".", "/entry/raw", {6, 8}, {}, regular({0, 1}, {2, 2}, {3, 2}, {1, 2}),
                     regular({0, 0}, {1, 2}, {3, 2}, {1, 2})}}});
  cases.push_back({"/printf", {0, 4, 5}, {-1, 4, 5},
                   {{"frames_%b.h5", "/data", {2, 4, 5}, {}, all(),
                     regular({0, 0, 0}, {2, 1, 1}, {kUnlimited, 1, 1}, {2, 4, 5})}}});
  cases.push_back({"/unlimited_block", {0, 4}, {-1, 4},
                   {{"growing.h5", "/data", {0, 4}, {-1, 4}, regular({0, 0}, {1, 1}, {1, 1}, {kUnlimited, 4}),
                     regular({0, 0}, {1, 1}, {1, 1}, {kUnlimited, 4})}}});
  VirtualCase modules{"/modules", {1, 10, 12}, {}, {}};
  for (uint64_t row = 0; row < 2; ++row)
    for (uint64_t column = 0; column < 2; ++column)
      modules.mappings.push_back({"module_" + std::to_string(2 * row + column) + ".h5", "/data", {1, 4, 5}, {}, all(),
                                  regular({0, 6 * row, 7 * column}, {1, 1, 1}, {1, 1, 1}, {1, 4, 5})});
  cases.push_back(modules);
  cases.push_back({"/irregular", {5, 6}, {},
                   {{"pieces.h5", "/data", {2, 5}, {}, all(), blocks({{0, 0, 0, 3}, {2, 1, 4, 2}})}}});
  return cases;
}

void writeMaster(const std::string& name, Format format) {
  fixture::H5Writer file(name, format);
  file.dataset("/entry/raw", fixture::u16(), {6, 8}, std::vector<char>(6 * 8 * 2, 1));
  for (const VirtualCase& c : virtualCases()) fixture::virtualDataset(file, c.path, fixture::u16(), c.dims, c.maxDims, c.mappings);
  file.close();
}

// The decoded list of a virtual dataset, found through its layout message.
std::vector<VirtualMappingEntry> decodedMapping(const std::string& name, const std::string& path) {
  const testing_messages::DatasetMessages dataset(name, path);
  const H5DataLayoutMsg layout = dataset.layout();
  EXPECT_EQ(layout.version(), 4);
  EXPECT_EQ(layout.layoutClass(), H5DataLayoutMsg::kVirtual);
  const auto object = layout.virtualMappingObject();
  return VirtualMapping(dataset.file.extent(), object.heapAddress, object.index).entries();
}

std::vector<uint64_t> corners(const DataspaceSelection::Region& box) {
  std::vector<uint64_t> values = box.start;
  for (size_t u = 0; u < box.start.size(); ++u) values.push_back(box.start[u] + box.count[u] - 1);
  return values;
}

// The decoded selection against libhdf5's report of the same selection over extent.
void expectSameSelection(const DataspaceSelection& decoded, const Selection& reported, int64_t reportedElements,
                         const std::vector<uint64_t>& extent) {
  ASSERT_EQ(static_cast<int>(decoded.kind), static_cast<int>(reported.kind));
  EXPECT_EQ(decoded.points, reported.points);
  if (decoded.kind == Kind::Hyperslab) {
    EXPECT_EQ(decoded.rank, extent.size());
    if (decoded.regular) {
      EXPECT_EQ(decoded.hyperslab.start, reported.start);
      EXPECT_EQ(decoded.hyperslab.stride, reported.stride);
      EXPECT_EQ(decoded.hyperslab.count, reported.count);
      EXPECT_EQ(decoded.hyperslab.block, reported.block);
    } else {
      std::vector<std::vector<uint64_t>> stored;
      for (const auto& block : decoded.blocks) {
        stored.push_back(block.start);
        stored.back().insert(stored.back().end(), block.end.begin(), block.end.end());
      }
      EXPECT_EQ(stored, reported.blocks);
    }
  }
  // Unlimited: libhdf5 lists no blocks. All: the list keeps no extent, and libhdf5 counts
  // over the one it makes up.
  if (reportedElements < 0 || decoded.kind == Kind::All) return;
  EXPECT_EQ(decoded.elementCount(extent), static_cast<uint64_t>(reportedElements));
  if (decoded.kind == Kind::Hyperslab) {
    // The boxes in order are libhdf5's block list.
    std::vector<std::vector<uint64_t>> boxes;
    for (uint64_t i = 0; i < decoded.regionCount(extent); ++i) boxes.push_back(corners(decoded.region(i, extent)));
    EXPECT_EQ(boxes, reported.blocks);
  }
}

class VirtualMappingOfLibhdf5 : public testing::TestWithParam<Format> {};

TEST_P(VirtualMappingOfLibhdf5, EqualsWhatLibhdf5Reports) {
  fixture::TempDir dir;
  const std::string name = dir.file("master.h5");
  writeMaster(name, GetParam());
  EXPECT_EQ(fixture::superblockVersionWithLibhdf5(name), GetParam() == Format::Earliest ? 0u : 3u);
  std::set<std::pair<int, uint32_t>> versions;  // (kind, version) met
  for (const VirtualCase& c : virtualCases()) {
    SCOPED_TRACE(c.path);
    const std::vector<VirtualMappingEntry> decoded = decodedMapping(name, c.path);
    const std::vector<fixture::VirtualMappingReport> reported = fixture::virtualMappingWithLibhdf5(name, c.path);
    ASSERT_EQ(decoded.size(), reported.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
      SCOPED_TRACE("mapping " + std::to_string(i));
      EXPECT_EQ(decoded[i].sourceFile, reported[i].file);
      EXPECT_EQ(decoded[i].sourceDataset, reported[i].dataset);
      {
        SCOPED_TRACE("source selection");
        expectSameSelection(decoded[i].sourceSelection, reported[i].source, reported[i].sourceElements,
                            c.mappings[i].sourceDims);
      }
      {
        SCOPED_TRACE("virtual selection");
        expectSameSelection(decoded[i].virtualSelection, reported[i].target, reported[i].targetElements, c.dims);
      }
      // libhdf5 1.10 writes block lists (version 1) in every format unless a count or block
      // is unlimited (version 2); version 3 and points version 2 come from newer libraries.
      const std::pair<const DataspaceSelection*, const Selection*> pairs[] = {
          {&decoded[i].sourceSelection, &c.mappings[i].source}, {&decoded[i].virtualSelection, &c.mappings[i].target}};
      for (const auto& [selection, written] : pairs) {
        versions.insert({static_cast<int>(selection->kind), selection->version});
        if (selection->kind != Kind::Hyperslab) continue;
        const bool unlimited = std::count(written->count.begin(), written->count.end(), kUnlimited) +
                                   std::count(written->block.begin(), written->block.end(), kUnlimited) >
                               0;
        EXPECT_EQ(selection->version, unlimited ? 2u : 1u);
      }
    }
  }
  const int hyperslab = static_cast<int>(Kind::Hyperslab);
  EXPECT_EQ(versions.count({hyperslab, 1}), 1u);
  EXPECT_EQ(versions.count({hyperslab, 2}), 1u);
  EXPECT_EQ(versions.count({static_cast<int>(Kind::All), 1}), 1u);
}

INSTANTIATE_TEST_SUITE_P(Formats, VirtualMappingOfLibhdf5, testing::Values(Format::Earliest, Format::Latest),
                         [](const auto& param) { return std::string(fixture::formatName(param.param)); });

}  // namespace
