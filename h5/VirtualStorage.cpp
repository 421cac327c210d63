/*
 * Turns a request for a box of a virtual dataset into the boxes to read from its source datasets.
 * The constructor refuses mappings it cannot handle, so pieces() works only with bounded
 * selections and literal source names. For each mapping, pieces() intersects the mapped boxes with
 * the request and calls openSource() at the first overlap. It then translates the overlap into
 * source coordinates; reading the values is left to the caller.
 */
#include "h5/VirtualStorage.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "h5/Dataset.h"
#include "h5/ErrorLine.h"
#include "h5/ObjectLocator.h"

namespace {

// Looks only at count and block of a regular hyperslab; any other selection counts as bounded.
bool isUnlimited(const DataspaceSelection& selection) {
  if (selection.kind != DataspaceSelection::Kind::Hyperslab || !selection.regular) return false;
  const auto& slab = selection.hyperslab;
  auto unlimited = [](const std::vector<uint64_t>& values) {
    return std::find(values.begin(), values.end(), DataspaceSelection::kUnlimited) != values.end();
  };
  return unlimited(slab.count) || unlimited(slab.block);
}

// The error_code overload reports a failed lookup as false instead of throwing.
bool fileExists(const std::string& name) {
  std::error_code ignored;
  return std::filesystem::exists(name, ignored);
}

}  // namespace

std::string virtualSourceFileName(const H5File& holder, const std::string& name) {
  // Series copied off the disks they were written on keep their absolute source names: the files
  // are then found beside the virtual dataset.
  if (!name.empty() && name.front() == '/' && !fileExists(name))
    return linkedFileName(holder, name.substr(name.find_last_of('/') + 1));
  return linkedFileName(holder, name);
}

VirtualStorage::VirtualStorage(const H5File& file, const VirtualMapping& mapping, std::vector<uint64_t> dims,
                               unsigned depth)
    : file_(file), entries_(mapping.entries()), dims_(std::move(dims)), depth_(depth) {
  // Each source is opened at depth + 1, so mappings that lead back to their own dataset end here
  // instead of recursing forever.
  if (depth_ > kMaxDepth)
    throw std::runtime_error("virtual dataset sources nested more than " + std::to_string(kMaxDepth) + " deep");
  for (const VirtualMappingEntry& entry : entries_) {
    if (isUnlimited(entry.sourceSelection) || isUnlimited(entry.virtualSelection))
      throw std::runtime_error("virtual dataset with an unlimited mapping not supported.");
    if (entry.sourceFile.find('%') != std::string::npos || entry.sourceDataset.find('%') != std::string::npos)
      throw std::runtime_error("virtual dataset with a printf-style source name not supported.");
  }
}

void VirtualStorage::refuseSource(const VirtualMappingEntry& entry, const std::string& reason) {
  const std::string line =
      "virtual dataset source " + entry.sourceDataset + " in file " + entry.sourceFile + " cannot be read: " + reason;
  zorbel::printErrorLine(line);
  throw std::out_of_range(line);
}

// A std::out_of_range raised in the try block means "source missing": it gives null or goes to
// refuseSource(). The exception refuseSource() throws leaves from inside the handler, so it is not
// caught here again.
std::shared_ptr<const Dataset> VirtualStorage::openSource(const VirtualMappingEntry& entry, bool missingSkipped) const {
  try {
    // A source file named "." is the file holding the virtual dataset, so the open file is used
    // without a lookup.
    H5File source = file_;
    if (entry.sourceFile != ".") {
      const std::string name = virtualSourceFileName(file_, entry.sourceFile);
      // Checked first so that a missing file gives the one line naming the source.
      if (!fileExists(name)) throw std::out_of_range("no file " + name);
      source = H5File(name);
    }
    // Resolved here, not by Dataset, so that the line naming the source is the only one.
    LocatedObject located;
    // Whatever the locator throws becomes std::out_of_range, the one type the outer handler treats
    // as missing.
    try {
      located = ObjectLocator().locate(source, entry.sourceDataset);
    } catch (const std::exception& unresolved) {
      throw std::out_of_range(unresolved.what());
    }
    return std::make_shared<const Dataset>(std::move(located), depth_ + 1);
  } catch (const std::out_of_range& missing) {
    if (missingSkipped) return nullptr;
    refuseSource(entry, missing.what());
  }
}

// start, count and dims_ must have the same rank, since one index runs over them all. The entry
// pointers in the result point into entries_, so they must not outlive this object.
std::vector<VirtualStorage::Piece> VirtualStorage::pieces(const std::vector<uint64_t>& start,
                                                          const std::vector<uint64_t>& count, bool missingSkipped,
                                                          const ElementType& type) const {
  std::vector<Piece> found;
  const size_t rank = start.size();
  for (const VirtualMappingEntry& entry : entries_) {
    const uint64_t boxes = entry.virtualSelection.regionCount(dims_);
    std::shared_ptr<const Dataset> source;
    for (uint64_t i = 0; i < boxes; ++i) {
      const DataspaceSelection::Region target = entry.virtualSelection.region(i, dims_);
      Piece piece{std::vector<uint64_t>(rank), std::vector<uint64_t>(rank), {}, nullptr, &entry};
      bool touched = true;
      for (size_t d = 0; d < rank; ++d) {
        const uint64_t low = std::max(target.start[d], start[d]);
        // Ends are exclusive: a mapped box [10, 20) and a request [15, 35) give low 15 and high
        // 20, a shape of 5.
        const uint64_t high = std::min(target.start[d] + target.count[d], start[d] + count[d]);
        if (low >= high) touched = false;
        piece.origin[d] = low;
        // Once a dimension misses, the shape is set to 0, which keeps high - low from wrapping
        // below zero.
        piece.shape[d] = touched ? high - low : 0;
      }
      if (!touched) continue;
      // Opened only when the request needs it, once per mapping.
      if (!source) {
        source = openSource(entry, missingSkipped);
        // Leaves only this mapping; its other boxes would need the same missing source.
        if (!source) break;
        if (source->dataSize() != type.size || source->dataTypeId() != type.typeId ||
            source->isSigned() != type.isSigned)
          throw std::runtime_error("virtual dataset source of another element type not supported.");
        // Box i of the source is paired with box i of the virtual selection, so both need equally
        // many.
        if (entry.sourceSelection.regionCount(source->dim()) != boxes)
          throw std::runtime_error(
              "virtual dataset mapping of differently "
              "shaped selections not supported.");
      }
      const DataspaceSelection::Region from = entry.sourceSelection.region(i, source->dim());
      if (from.count != target.count)
        throw std::runtime_error(
            "virtual dataset mapping of differently "
            "shaped selections not supported.");
      piece.sourceStart.resize(rank);
      // The distance into the mapped box carries over: with origin 15, target start 10 and source
      // start 100, reading begins at 105.
      for (size_t d = 0; d < rank; ++d) piece.sourceStart[d] = from.start[d] + (piece.origin[d] - target.start[d]);
      piece.source = source;
      found.push_back(std::move(piece));
    }
  }
  return found;
}
