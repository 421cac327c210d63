#include "VirtualSources.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "DatasetDescription.h"
#include "ObjectLocator.h"
#include "TextFormat.h"
#include "h5/data/VirtualMapping.h"
#include "h5/data/VirtualStorage.h"
#include "plugin/OutputCapture.h"

namespace {

// Boxes listed in a selection's text at most; more are counted.
constexpr uint64_t kBoxesShown = 3;
// Boxes walked at most to find the first and last index a mapping covers.
constexpr uint64_t kBoxesWalked = uint64_t{1} << 20;

std::string boxText(const DataspaceSelection::Region& box) {
  std::string text = "[";
  for (size_t d = 0; d < box.start.size(); ++d)
    text += (d ? ", " : "") + std::to_string(box.start[d]) + ":" + std::to_string(box.start[d] + box.count[d]);
  return text + "]";
}

// The selection over a dataspace of extent, or as stored when the extent is unknown.
std::string selectionText(const DataspaceSelection& selection, const std::optional<std::vector<uint64_t>>& extent) {
  using Kind = DataspaceSelection::Kind;
  switch (selection.kind) {
    case Kind::None: return "none";
    case Kind::All: return "all";
    case Kind::Points: return std::to_string(selection.points.size()) + " points";
    case Kind::Hyperslab: break;
  }
  if (!extent) {
    if (!selection.regular) return std::to_string(selection.blocks.size()) + " blocks";
    const DataspaceSelection::Regular& h = selection.hyperslab;
    return "start " + joinNumbers(h.start, ",") + " stride " + joinNumbers(h.stride, ",") + " count " +
           joinNumbers(h.count, ",") + " block " + joinNumbers(h.block, ",");
  }
  const uint64_t boxes = selection.regionCount(*extent);
  std::string text;
  for (uint64_t i = 0; i < std::min(boxes, kBoxesShown); ++i) {
    if (i > 0) text += ' ';
    text += boxText(selection.region(i, *extent));
  }
  if (boxes > kBoxesShown) text += " ... (" + std::to_string(boxes) + " boxes)";
  return boxes == 0 ? "none" : text;
}

// The text of a selection that may not fit its dataspace: then as stored, with the reason.
std::string describeSelection(const DataspaceSelection& selection, const std::optional<std::vector<uint64_t>>& extent) {
  try {
    return selectionText(selection, extent);
  } catch (const std::exception& error) {
    return selectionText(selection, std::nullopt) + " (" + error.what() + ")";
  }
}

// Opens the source as the reader does (VirtualStorage::openSource): the file named relative
// to the holder, then the dataset in it. Fills opens, entries and problem.
void openSource(const LocatedObject& holder, const VirtualMappingEntry& mapping, VirtualSourceEntry& entry,
                std::optional<std::vector<uint64_t>>& sourceDims) {
  try {
    H5File source = holder.file;
    if (mapping.sourceFile != ".") {
      entry.openedAs = virtualSourceFileName(holder.file, mapping.sourceFile);
      std::error_code ignored;
      if (!std::filesystem::is_regular_file(entry.openedAs, ignored)) {
        entry.problem = "file " + entry.openedAs + " does not exist";
        return;
      }
      source = H5File(entry.openedAs);
    }
    // The reader's lines on a failed resolution are its own: the problem here says it.
    zorbel::host::DescriptorCapture quiet(STDERR_FILENO);
    const LocatedObject located = ObjectLocator().locate(source, mapping.sourceDataset);
    const StorageMessages messages = storageMessages(located.header);
    sourceDims = messages.dataspace->dimensions();
    entry.opens = true;
    if (!sourceDims->empty()) entry.entries = sourceDims->front();
  } catch (const std::exception& error) {
    entry.problem = error.what();
  }
}

}  // namespace

std::vector<VirtualSourceEntry> virtualSources(const std::string& fileName, const std::string& path) {
  const LocatedObject located = locateObject(fileName, path);
  const StorageMessages messages = storageMessages(located.header);
  if (messages.layout->layoutClass() != H5DataLayoutMsg::kVirtual)
    throw std::invalid_argument(path + " is not a virtual dataset");
  const std::vector<uint64_t> dims = messages.dataspace->dimensions();
  const H5DataLayoutMsg::VirtualMappingObject object = messages.layout->virtualMappingObject();
  const VirtualMapping mapping(located.file.extent(), object.heapAddress, object.index);

  std::vector<VirtualSourceEntry> entries;
  for (const VirtualMappingEntry& m : mapping.entries()) {
    VirtualSourceEntry entry;
    entry.file = m.sourceFile;
    entry.openedAs = m.sourceFile;
    entry.dataset = m.sourceDataset;
    std::optional<std::vector<uint64_t>> sourceDims;
    openSource(located, m, entry, sourceDims);
    entry.virtualSelection = describeSelection(m.virtualSelection, dims);
    entry.sourceSelection = describeSelection(m.sourceSelection, sourceDims);
    const uint64_t boxes = std::min(m.virtualSelection.regionCount(dims), kBoxesWalked);
    for (uint64_t i = 0; i < boxes && !dims.empty(); ++i) {
      const DataspaceSelection::Region box = m.virtualSelection.region(i, dims);
      if (box.count.empty() || box.count.front() == 0) continue;
      const uint64_t last = box.start.front() + box.count.front() - 1;
      entry.firstIndex = std::min(entry.firstIndex.value_or(box.start.front()), box.start.front());
      entry.lastIndex = std::max(entry.lastIndex.value_or(last), last);
    }
    entries.push_back(entry);
  }
  return entries;
}
