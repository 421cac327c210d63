#include "h5/data/VirtualStorage.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "h5/data/Dataset.h"
#include "h5/file/CheckedArithmetic.h"
#include "h5/file/ErrorLine.h"
#include "h5/file/FormatErrors.h"
#include "h5/names/ObjectLocator.h"

namespace {

bool fileExists(const std::string& name) {
  std::error_code ignored;
  return std::filesystem::exists(name, ignored);
}

// A source name as H5Pset_virtual reads it: "%b" stands for the block number, "%%" for "%".
class SourceNamePattern {
 public:
  explicit SourceNamePattern(const std::string& pattern) {
    parts_.emplace_back();
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != '%') {
        parts_.back() += pattern[i];
        continue;
      }
      const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
      if (next == 'b')
        parts_.emplace_back();
      else if (next == '%')
        parts_.back() += '%';
      else
        throw MalformedFileError("malformed file: virtual dataset source name \"" + pattern +
                                 "\" has a \"%\" before neither \"b\" nor \"%\"");
      ++i;
    }
  }
  bool numbered() const { return parts_.size() > 1; }
  std::string name(uint64_t block) const {
    std::string built = parts_.front();
    for (size_t i = 1; i < parts_.size(); ++i) built += std::to_string(block) + parts_[i];
    return built;
  }

 private:
  std::vector<std::string> parts_;  // the text between the "%b"s
};

uint64_t elementIndex(const std::vector<uint64_t>& position, const DataspaceSelection::Region& box) {
  uint64_t index = 0;
  for (size_t d = 0; d < position.size(); ++d) index = index * box.count[d] + (position[d] - box.start[d]);
  return index;
}

// The element of box that comes index-th in C order.
std::vector<uint64_t> elementAt(uint64_t index, const DataspaceSelection::Region& box) {
  std::vector<uint64_t> position(box.start.size());
  for (size_t d = position.size(); d-- > 0;) {
    position[d] = box.start[d] + index % box.count[d];
    index /= box.count[d];
  }
  return position;
}

// Shape of one run of n elements along the last dimension of a space of the given rank.
std::vector<uint64_t> runShape(size_t rank, uint64_t n) {
  std::vector<uint64_t> shape(rank, 1);
  if (rank > 0) shape.back() = n;
  return shape;
}

using Region = DataspaceSelection::Region;

// A part of a virtual selection that a request touches: the box (of the selection, or one of its
// rows), the part of it touched, and the selection's elements before the box.
struct Touched {
  std::optional<uint64_t> index;  // of the selection's box; none for a row
  Region box, part;
  uint64_t ordinal;
};

// A selection's boxes in the order it visits its elements, with the elements before each: its own
// boxes where they come one after another, else all their rows sorted in C order.
struct OrderedBoxes {
  // Boxes or rows listed at most: more would hold too much in memory.
  static constexpr uint64_t kMaxBoxes = uint64_t{1} << 22;

  OrderedBoxes(const DataspaceSelection& selection, const std::vector<uint64_t>& extent) {
    const uint64_t regions = selection.regionCount(extent);
    if (regions > kMaxBoxes) throwTooMany();
    std::vector<Region> own;
    for (uint64_t i = 0; i < regions; ++i) own.push_back(selection.region(i, extent));
    if (selection.visitsBoxesInOrder(extent)) {
      boxes = std::move(own);
    } else {
      // Counted before any is listed.
      uint64_t rows = 0;
      for (const Region& region : own) {
        rows = checkedAdd(rows, rowsOf(region), "selection rows");
        if (rows > kMaxBoxes) throwTooMany();
      }
      boxes.reserve(rows);
      for (const Region& region : own) {
        std::vector<uint64_t> rowCount(region.count.size(), 1);
        if (!rowCount.empty()) rowCount.back() = region.count.back();
        for (uint64_t row = 0; row < rowsOf(region); ++row)
          boxes.push_back({elementAt(row * rowCount.back(), region), rowCount});
      }
      std::sort(boxes.begin(), boxes.end(), [](const Region& a, const Region& b) { return a.start < b.start; });
    }
    before.push_back(0);
    for (const Region& box : boxes)
      before.push_back(checkedAdd(before.back(), checkedProduct(box.count, 1, "selection"), "selection"));
  }

  // Runs along the last dimension of a box of rank 1 or more.
  static uint64_t rowsOf(const Region& box) {
    const uint64_t rowLength = box.count.back();
    return rowLength == 0 ? 0 : checkedProduct(box.count, 1, "selection rows") / rowLength;
  }

  [[noreturn]] static void throwTooMany() {
    throw std::runtime_error("virtual dataset selection of more than " + std::to_string(kMaxBoxes) +
                             " boxes or rows to pair element by element not supported.");
  }

  std::vector<Region> boxes;
  std::vector<uint64_t> before;  // one more than boxes: the total last
};

}  // namespace

std::string virtualSourceFileName(const H5File& holder, const std::string& name) {
  // Series copied off the disks they were written on keep their absolute source names: the files
  // are then found beside the virtual dataset.
  if (!name.empty() && name.front() == '/' && !fileExists(name))
    return linkedFileName(holder, name.substr(name.find_last_of('/') + 1));
  return linkedFileName(holder, name);
}

VirtualStorage::VirtualStorage(const H5File& file, const VirtualMapping& mapping, std::vector<uint64_t> dims,
                               unsigned depth, FileOpener open)
    : file_(file), open_(std::move(open)), dims_(std::move(dims)), depth_(depth) {
  if (depth_ > kMaxDepth)
    throw std::runtime_error("virtual dataset sources nested more than " + std::to_string(kMaxDepth) + " deep");
  const size_t rank = dims_.size();
  std::vector<uint64_t> reached(rank, 0);           // by the bounded parts of the mappings
  std::vector<std::optional<uint64_t>> ends(rank);  // of the unlimited mappings
  struct Clip {
    size_t source, dimension;
    uint64_t size;
  };
  std::vector<Clip> clips;
  auto grow = [&](size_t u, uint64_t size) {
    if (u < rank) ends[u] = std::max(ends[u].value_or(0), size);
  };

  for (const VirtualMappingEntry& stored : mapping.entries()) {
    const SourceNamePattern fileName(stored.sourceFile), datasetName(stored.sourceDataset);
    const int virtualUnlimited = stored.virtualSelection.unlimitedDimension();
    const int sourceUnlimited = stored.sourceSelection.unlimitedDimension();
    const std::vector<uint64_t> bounds = stored.virtualSelection.upperBounds();
    for (size_t d = 0; d < std::min(rank, bounds.size()); ++d) reached[d] = std::max(reached[d], bounds[d]);

    if (virtualUnlimited < 0 || sourceUnlimited >= 0) {
      if (fileName.numbered() || datasetName.numbered())
        throw std::runtime_error(
            "virtual dataset source name with %b in a mapping without an unlimited count not supported.");
      if (virtualUnlimited < 0 && sourceUnlimited >= 0)
        throw std::runtime_error(
            "virtual dataset mapping of an unlimited source selection onto a bounded one not supported.");
      VirtualMappingEntry entry = stored;
      entry.sourceFile = fileName.name(0);
      entry.sourceDataset = datasetName.name(0);
      sources_.push_back({std::move(entry), {}});
      if (virtualUnlimited < 0) continue;
      // The virtual selection holds as many elements as the source's selection has now.
      const VirtualMappingEntry& opened = sources_.back().entry;
      const std::shared_ptr<const Dataset> source = openSource(opened, true);
      const uint64_t slices = source ? opened.sourceSelection.slicesWithin(source->dim()) : 0;
      const uint64_t size = opened.virtualSelection.sizeHolding(slices);
      clips.push_back({sources_.size() - 1, static_cast<size_t>(virtualUnlimited), size});
      grow(static_cast<size_t>(virtualUnlimited), size);
      continue;
    }

    // A printf-style mapping: block j of the virtual selection is source j, as long as they exist.
    const auto u = static_cast<size_t>(virtualUnlimited);
    if (!fileName.numbered() && !datasetName.numbered())
      throw std::runtime_error(
          "virtual dataset mapping with an unlimited count and no %b in its source names not supported.");
    if (stored.virtualSelection.hyperslab.count[u] != DataspaceSelection::kUnlimited)
      throw std::runtime_error(
          "virtual dataset mapping with an unlimited block and %b in its source names not supported.");
    uint64_t found = 0;
    for (;; ++found) {
      VirtualMappingEntry block = stored;
      block.sourceFile = fileName.name(found);
      block.sourceDataset = datasetName.name(found);
      block.virtualSelection = stored.virtualSelection.unlimitedBlock(found);
      if (!openSource(block, true)) break;
      if (found == kMaxPrintfSources)
        throw std::runtime_error("virtual dataset printf-style mapping of more than " +
                                 std::to_string(kMaxPrintfSources) + " sources not supported.");
      sources_.push_back({std::move(block), {}});
    }
    grow(u, found == 0 ? 0 : sources_.back().entry.virtualSelection.upperBounds()[u]);
  }

  for (size_t d = 0; d < rank; ++d)
    if (ends[d]) dims_[d] = std::max(*ends[d], reached[d]);
  for (Source& source : sources_) source.virtualExtent = dims_;
  for (const Clip& clip : clips) sources_[clip.source].virtualExtent[clip.dimension] = clip.size;
}

void VirtualStorage::refuseSource(const VirtualMappingEntry& entry, const std::string& reason) {
  const std::string line =
      "virtual dataset source " + entry.sourceDataset + " in file " + entry.sourceFile + " cannot be read: " + reason;
  zorbel::printErrorLine(line);
  throw std::out_of_range(line);
}

std::shared_ptr<const Dataset> VirtualStorage::openSource(const VirtualMappingEntry& entry, bool missingSkipped) const {
  try {
    H5File source = file_;
    if (entry.sourceFile != ".") {
      const std::string name = virtualSourceFileName(file_, entry.sourceFile);
      // Checked first so that a missing file gives the one line naming the source.
      if (!fileExists(name)) throw std::out_of_range("no file " + name);
      source = open_ ? open_(name) : H5File(name);
    }
    // Resolved here, not by Dataset, so that the line naming the source is the only one.
    LocatedObject located;
    try {
      located = (open_ ? ObjectLocator(open_) : ObjectLocator()).locate(source, entry.sourceDataset);
    } catch (const std::exception& unresolved) {
      throw std::out_of_range(unresolved.what());
    }
    return std::make_shared<const Dataset>(std::move(located), depth_ + 1);
  } catch (const std::out_of_range& missing) {
    if (missingSkipped) return nullptr;
    refuseSource(entry, missing.what());
  }
}

std::vector<VirtualStorage::Piece> VirtualStorage::pieces(const std::vector<uint64_t>& start,
                                                          const std::vector<uint64_t>& count, bool missingSkipped,
                                                          const ElementType& type) const {
  std::vector<Piece> found;
  for (const Source& source : sources_) addPieces(source, start, count, missingSkipped, type, found);
  return found;
}

void VirtualStorage::addPieces(const Source& mapped, const std::vector<uint64_t>& start,
                               const std::vector<uint64_t>& count, bool missingSkipped, const ElementType& type,
                               std::vector<Piece>& found) const {
  const VirtualMappingEntry& entry = mapped.entry;
  const DataspaceSelection& into = entry.virtualSelection;
  const DataspaceSelection& from = entry.sourceSelection;
  const std::vector<uint64_t>& extent = mapped.virtualExtent;
  const size_t rank = start.size();
  // The parts of the virtual selection that the request touches, in the order of the selection:
  // its boxes where they visit its elements in order, else its rows.
  const bool boxesInOrder = into.visitsBoxesInOrder(extent);
  std::vector<Touched> touched;
  auto touch = [&](std::optional<uint64_t> index, Region box, uint64_t ordinal) {
    Region part{std::vector<uint64_t>(rank), std::vector<uint64_t>(rank)};
    for (size_t d = 0; d < rank; ++d) {
      const uint64_t low = std::max(box.start[d], start[d]);
      const uint64_t high = std::min(box.start[d] + box.count[d], start[d] + count[d]);
      if (low >= high) return;
      part.start[d] = low;
      part.count[d] = high - low;
    }
    touched.push_back({index, std::move(box), std::move(part), ordinal});
  };
  if (boxesInOrder) {
    for (const uint64_t i : into.regionsNear(start, count, extent))
      touch(i, into.region(i, extent), into.elementsBefore(i, extent));
  } else {
    const OrderedBoxes rows(into, extent);
    for (size_t k = 0; k < rows.boxes.size(); ++k) touch(std::nullopt, rows.boxes[k], rows.before[k]);
  }
  if (touched.empty()) return;

  // Opened only when the request needs it.
  const std::shared_ptr<const Dataset> source = openSource(entry, missingSkipped);
  if (!source) return;
  if (source->dataSize() != type.size || source->dataTypeId() != type.typeId || source->isSigned() != type.isSigned)
    throw std::runtime_error("virtual dataset source of another element type not supported.");
  const std::vector<uint64_t> currentExtent = source->dim();
  const uint64_t virtualElements = into.elementCount(extent);
  // A source still being written is shorter than its selection: its elements are paired over
  // the extent it will have, and the pieces beyond what it holds now are left out below.
  const std::vector<uint64_t> sourceExtent = extentHolding(from, currentExtent, virtualElements);
  const uint64_t sourceElements = from.elementCount(sourceExtent);
  if (sourceElements != virtualElements)
    throw MalformedFileError("malformed file: virtual dataset mapping of " + std::to_string(sourceElements) +
                             " source elements onto " + std::to_string(virtualElements) + " virtual elements");
  const size_t firstPiece = found.size();

  const bool sourceInOrder = from.visitsBoxesInOrder(sourceExtent);
  const uint64_t sourceBoxes = from.regionCount(sourceExtent);
  std::optional<OrderedBoxes> sourceOrder;  // listed once a part has to pair by element
  const size_t sourceRank = sourceExtent.size();
  for (const Touched& t : touched) {
    // Box i to box i where both visit their boxes in order and box i has the same shape and the
    // same elements before it.
    if (t.index && sourceInOrder && *t.index < sourceBoxes) {
      const Region partner = from.region(*t.index, sourceExtent);
      if (partner.count == t.box.count && from.elementsBefore(*t.index, sourceExtent) == t.ordinal) {
        Piece piece{t.part.start, t.part.count, std::vector<uint64_t>(rank), t.part.count, source, &entry};
        for (size_t d = 0; d < rank; ++d) piece.sourceStart[d] = partner.start[d] + (t.part.start[d] - t.box.start[d]);
        found.push_back(std::move(piece));
        continue;
      }
    }
    // Element by element in the order of each selection, a run along the last dimension at a time.
    if (!sourceOrder) sourceOrder.emplace(from, sourceExtent);
    const std::vector<Region>& boxes = sourceOrder->boxes;
    const std::vector<uint64_t>& before = sourceOrder->before;
    const uint64_t rowLength = rank == 0 ? 1 : t.part.count[rank - 1];
    const uint64_t rows = checkedProduct(t.part.count, 1, "virtual selection") / rowLength;
    for (uint64_t row = 0; row < rows; ++row) {
      std::vector<uint64_t> position = elementAt(row * rowLength, t.part);
      uint64_t at = t.ordinal + elementIndex(position, t.box);
      for (uint64_t left = rowLength; left > 0;) {
        // The source box holding the element at that ordinal, and how much of its row follows.
        const auto j = static_cast<size_t>(std::upper_bound(before.begin(), before.end(), at) - before.begin()) - 1;
        const Region& box = boxes[j];
        const std::vector<uint64_t> sourcePosition = elementAt(at - before[j], box);
        const uint64_t rowRest =
            sourceRank == 0 ? 1 : box.start[sourceRank - 1] + box.count[sourceRank - 1] - sourcePosition.back();
        const uint64_t n = std::min(left, rowRest);
        found.push_back({position, runShape(rank, n), sourcePosition, runShape(sourceRank, n), source, &entry});
        at += n;
        left -= n;
        if (rank > 0) position.back() += n;
      }
    }
  }
  if (sourceExtent != currentExtent) keepWritten(found, firstPiece, currentExtent, missingSkipped, entry);
}

std::vector<uint64_t> VirtualStorage::extentHolding(const DataspaceSelection& from, std::vector<uint64_t> extent,
                                                    uint64_t elements) {
  if (from.unlimitedDimension() >= 0 || extent.empty()) return extent;
  if (from.kind == DataspaceSelection::Kind::All) {
    if (from.elementCount(extent) == elements) return extent;
    // All of a source that grows along its first dimension.
    uint64_t rest = 1;
    for (size_t d = 1; d < extent.size(); ++d) rest = checkedMultiply(rest, extent[d], "virtual source extent");
    if (rest != 0 && elements % rest == 0) extent[0] = std::max(extent[0], elements / rest);
    return extent;
  }
  const std::vector<uint64_t> bounds = from.upperBounds();
  if (bounds.size() != extent.size()) return extent;
  for (size_t d = 0; d < extent.size(); ++d) extent[d] = std::max(extent[d], bounds[d]);
  return extent;
}

void VirtualStorage::keepWritten(std::vector<Piece>& found, size_t first, const std::vector<uint64_t>& extent,
                                 bool missingSkipped, const VirtualMappingEntry& entry) {
  size_t kept = first;
  for (size_t i = first; i < found.size(); ++i) {
    Piece& piece = found[i];
    const size_t rank = extent.size();
    bool inside = piece.sourceStart.size() == rank, outside = false;
    for (size_t d = 0; inside && d < rank; ++d) {
      if (piece.sourceStart[d] >= extent[d]) outside = true;
      if (piece.sourceStart[d] + piece.sourceShape[d] > extent[d]) inside = false;
    }
    if (!inside) {
      if (!missingSkipped)
        throw StorageNotAllocated("virtual dataset source " + entry.sourceFile + ":" + entry.sourceDataset +
                                  " does not hold these elements yet");
      // What libhdf5 reads there is the fill value; a piece the source holds in part keeps that
      // part where both sides have one shape.
      if (outside || piece.shape != piece.sourceShape) continue;
      for (size_t d = 0; d < rank; ++d) {
        const uint64_t end = std::min(piece.sourceStart[d] + piece.sourceShape[d], extent[d]);
        piece.shape[d] = piece.sourceShape[d] = end - piece.sourceStart[d];
      }
    }
    if (kept != i) found[kept] = std::move(piece);
    ++kept;
  }
  found.resize(kept);
}
