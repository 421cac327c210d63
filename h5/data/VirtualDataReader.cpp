/*
 * Serves reads of a virtual dataset by splitting a selection into pieces and reading each one
 * through the Dataset that supplies it. pieces() asks VirtualStorage for the split, and read,
 * requireStored and storedParts all work from its result. read either passes the request on to a
 * single source or has gather lay down the fill value and copy the pieces over it; readChunk is an
 * in-place read of the whole extent.
 */
#include "h5/data/VirtualDataReader.h"

#include <stdexcept>
#include <string>

#include "compression/ThreadStaging.h"
#include "h5/data/BoxCopy.h"
#include "h5/data/ByteOrder.h"
#include "h5/data/Dataset.h"
#include "h5/file/CheckedArithmetic.h"

namespace {

std::shared_ptr<const VirtualStorage> mappingsOf(const StorageDescription& described) {
  // No index bounds a virtual dataset, only its dataspace: a size above its maximum would make
  // elements of fill value that no writer made.
  const std::vector<uint64_t>& dimensions = described.dimensions;
  const std::vector<uint64_t>& maxDimensions = described.maxDimensions;
  // The loop ends with the shorter list, so a dataset described without maximum dimensions is not
  // limited here. With dimensions {10, 5} and maxima {8, 5}, dimension 0 is refused.
  for (size_t i = 0; i < dimensions.size() && i < maxDimensions.size(); ++i) {
    if (dimensions[i] > maxDimensions[i])
      throw std::runtime_error("dataset size " + std::to_string(dimensions[i]) + " above its maximum " +
                               std::to_string(maxDimensions[i]) + " in dimension " + std::to_string(i));
  }
  // The heap address counts from the superblock's base, as the header's span does.
  const auto object = described.layout.virtualMappingObject();
  // The mapping list is decoded here, during construction, so a malformed one fails before any
  // read starts.
  return std::make_shared<const VirtualStorage>(described.file,
                                                VirtualMapping(described.headerFile, object.heapAddress, object.index),
                                                dimensions, described.virtualDepth, described.open);
}

}  // namespace

VirtualDataReader::VirtualDataReader(const StorageDescription& described)
    : mappings_(mappingsOf(described)),
      fillValue_(described.fillValue),
      type_{described.elementSize, described.datatypeClass, described.isSigned},
      bigEndian_(described.bigEndian) {}

std::vector<VirtualStorage::Piece> VirtualDataReader::pieces(const std::vector<uint64_t>& start,
                                                             const std::vector<uint64_t>& count,
                                                             NeverWritten unwritten) const {
  return mappings_->pieces(start, count, unwritten == NeverWritten::Fill, type_);
}

template <typename Read>
void VirtualDataReader::readSource(const VirtualStorage::Piece& piece, NeverWritten unwritten, Read&& read) {
  if (unwritten == NeverWritten::Fill) {
    read(*piece.source);
    return;
  }
  // Only std::out_of_range is turned into a refusal naming the source; other exceptions keep their
  // type and message.
  try {
    read(*piece.source);
  } catch (const std::out_of_range& missing) {
    VirtualStorage::refuseSource(*piece.entry, missing.what());
  }
}

void VirtualDataReader::read(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                             const ReadRequest& request) const {
  const std::vector<VirtualStorage::Piece> found = pieces(start, count, request.unwritten);
  const uint64_t elements = checkedProduct(count, 1, "selection");
  // The sink gives room for the whole selection at once and is told of the delivery only after
  // gather has filled it.
  if (request.delivery == ReadRequest::Delivery::InPlace) {
    gather(request.sink.target(0, elements), start, count, found, request);
    request.sink.delivered(0, elements);
    return;
  }
  // A frame that one source holds whole takes that source's own path; the element types are the
  // same (VirtualStorage::pieces).
  if (found.size() == 1 && found.front().shape == count) {
    readSource(found.front(), request.unwritten, [&](const Dataset& source) {
      source.read(found.front().sourceStart, found.front().sourceShape, request);
    });
    return;
  }
  // The sink receives nothing until every piece has arrived, so a source that fails on this path
  // leaves no partial delivery behind.
  const zorbel::ThreadStaging gathered(checkedMultiply(elements, type_.size, "selection"));
  gather(gathered.data(), start, count, found, request);
  zorbel::deliverInRuns(gathered.data(), elements, type_.size, request.sink);
}

void VirtualDataReader::gather(char* out, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                               const std::vector<VirtualStorage::Piece>& found, const ReadRequest& request) const {
  // The fill has to come first, since the pieces overwrite it; what remains afterwards is what no
  // piece covered.
  zorbel::fillIntersection(fillElement(), start, count, out, start, count);
  std::vector<char> scratch;
  for (const VirtualStorage::Piece& piece : found) {
    // The buffer is reused from piece to piece and keeps old bytes, so each source read must write
    // all of its elements. A piece of shape {2, 3} with 4-byte elements takes 24 bytes.
    scratch.resize(checkedProduct(piece.shape, type_.size, "virtual dataset piece"));
    readSource(piece, request.unwritten, [&](const Dataset& source) {
      SelectionBuffer buffer(scratch.data(), type_.size);
      source.read(piece.sourceStart, piece.sourceShape,
                  {buffer, ReadRequest::Delivery::InPlace, request.unwritten, request.reached});
    });
    // The source was read by sourceStart and sourceShape, but the same bytes are placed by origin
    // and shape, in the virtual dataset's coordinates. Both shapes must therefore hold the same
    // number of elements.
    zorbel::copyIntersection(scratch.data(), piece.origin, piece.shape, out, start, count, type_.size);
  }
}

void VirtualDataReader::readChunk(char* out, const std::vector<uint64_t>& /*chunkOffset*/) const {
  const std::vector<uint64_t>& dims = mappings_->dims();
  const uint64_t elements = checkedProduct(dims, 1, "selection");
  // An empty dataset returns before out is touched; otherwise out needs room for every element of
  // the extent.
  if (elements == 0) return;
  SelectionBuffer buffer(out, type_.size);
  read(std::vector<uint64_t>(dims.size(), 0), dims, {buffer, ReadRequest::Delivery::InPlace});
}

void VirtualDataReader::requireStored(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const {
  // Only pieces are checked, so a part of the selection that yields no piece passes without a
  // refusal.
  for (const VirtualStorage::Piece& piece : pieces(start, count, NeverWritten::Refuse))
    readSource(piece, NeverWritten::Refuse,
               [&](const Dataset& source) { source.requireStoredSelection(piece.sourceStart, piece.sourceShape); });
}

std::vector<FilePart> VirtualDataReader::storedParts(const std::vector<uint64_t>& start,
                                                     const std::vector<uint64_t>& count) const {
  std::vector<FilePart> parts;
  for (const VirtualStorage::Piece& piece : pieces(start, count, NeverWritten::Fill)) {
    const std::vector<FilePart> source = piece.source->storedParts(piece.sourceStart, piece.sourceShape);
    // Parts are appended in piece order without merging, so file bytes that two pieces both report
    // are listed twice.
    parts.insert(parts.end(), source.begin(), source.end());
  }
  return parts;
}

std::vector<char> VirtualDataReader::fillElement() const {
  // Without a fill value message the element is all zero bytes.
  std::vector<char> fill = fillValue_ ? fillValue_->elementFill(type_.size) : std::vector<char>(type_.size, 0);
  // The sources hand out their values in the machine's order; so must the fill value.
  if (bigEndian_ && type_.size > 1) zorbel::reverseElementBytes(fill.data(), fill.size() / type_.size, type_.size);
  return fill;
}
