/*
 * Turns a dataset's object header into its extent, element type, filters and storage, and reads
 * whole chunks or box-shaped selections of it. A selection is checked first, then its stored bytes
 * are looked up under the caller's NeverWritten choice, decoded, and the part asked for is
 * gathered; a virtual dataset instead passes pieces of the selection on to its source Datasets.
 * Elements keep their stored byte order until one step puts big-endian ones in the machine's
 * order, so each path must swap exactly once. Other methods only list the file spans behind a
 * selection or check that they exist.
 */
#include "h5/data/Dataset.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "compression/Fletcher32.h"
#include "compression/ThreadStaging.h"
#include "h5/data/ByteOrder.h"
#include "h5/data/StoredBytes.h"
#include "h5/data/UnfilteredRead.h"
#include "h5/file/CheckedArithmetic.h"
#include "h5/file/ErrorLine.h"
#include "h5/file/FormatErrors.h"
#include "h5/file/MappedReadGuard.h"
#include "h5/header/H5DatatypeMsg.h"
#include "h5/header/H5FilterMsg.h"
#include "h5/names/ObjectLocator.h"

namespace {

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
    // One dimension without overlap makes the whole intersection empty, so run is never called.
    if (low[d] >= high[d]) return;
  }
  // A scalar has one element and no last dimension; rank - 1 below would wrap around.
  if (rank == 0) {
    run(0, 0, elementSize);
    return;
  }
  const uint64_t runBytes = (high[rank - 1] - low[rank - 1]) * elementSize;
  std::vector<uint64_t> position = low;
  while (true) {
    uint64_t boxIndex = 0, selectionIndex = 0;
    for (size_t d = 0; d < rank; ++d) {
      // Row-major index built dimension by dimension. For a box at {4, 0} of extent {4, 5},
      // position {5, 2} gives 1, then 1 * 5 + 2 = 7. The selection index works the same way with
      // its own start and count.
      boxIndex = boxIndex * boxExtent[d] + (position[d] - boxOrigin[d]);
      selectionIndex = selectionIndex * count[d] + (position[d] - start[d]);
    }
    run(selectionIndex, boxIndex, runBytes);
    // Next run: advance the dimensions before the last, last-but-one fastest.
    size_t d = rank - 1;
    // The last dimension is not stepped, since a run covers it whole. When the outer dimensions
    // have all rolled over, the final d-- wraps d to the largest size_t, which ends the walk
    // below; at rank 1 this happens after the single run.
    while (d-- > 0) {
      if (++position[d] < high[d]) break;
      position[d] = low[d];
    }
    if (d == static_cast<size_t>(-1)) return;
  }
}

void copyIntersection(const char* box, const std::vector<uint64_t>& boxOrigin, const std::vector<uint64_t>& boxExtent,
                      char* selection, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                      uint64_t elementSize) {
  // Both indices count elements, so they are scaled to bytes here, while the run length already is
  // in bytes.
  forEachRunOfIntersection(boxOrigin, boxExtent, start, count, elementSize,
                           [&](uint64_t selectionIndex, uint64_t boxIndex, uint64_t bytes) {
    std::memcpy(selection + selectionIndex * elementSize, box + boxIndex * elementSize, bytes);
  });
}

// Writes n bytes of copies of element (whole elements).
void replicate(char* out, uint64_t n, const std::vector<char>& element) {
  // An empty element also passes this test, so the loop below never advances by 0.
  if (std::all_of(element.begin(), element.end(), [](char b) { return b == 0; })) {
    std::memset(out, 0, n);
    return;
  }
  // n has to be a multiple of the element size, or the last copy would write past out + n.
  for (uint64_t i = 0; i < n; i += element.size()) std::memcpy(out + i, element.data(), element.size());
}

// Fills the part of a box that lies inside the selection with copies of element.
void fillIntersection(const std::vector<char>& element, const std::vector<uint64_t>& boxOrigin,
                      const std::vector<uint64_t>& boxExtent, char* selection, const std::vector<uint64_t>& start,
                      const std::vector<uint64_t>& count) {
  forEachRunOfIntersection(boxOrigin, boxExtent, start, count, element.size(),
                           [&](uint64_t selectionIndex, uint64_t, uint64_t bytes) {
    replicate(selection + selectionIndex * element.size(), bytes, element);
  });
}

// Data stored as they are must be exactly as large as they are read.
// Contiguous data up to this size is copied out of the mapping, guarded, before a part of it is
// gathered (header values, small arrays); larger data is gathered from the mapping.
constexpr uint64_t kStagedContiguousBytes = uint64_t{1} << 20;

// Compares for equality: smaller storage would be read past its end, and larger storage does not
// match the extent. Callers run it before they touch the bytes.
void requireStoredSize(const DataStorage::Stored& stored, uint64_t n) {
  if (stored.size != n)
    throw std::runtime_error("cannot read " + std::to_string(n) + " bytes from a dataset of size " +
                             std::to_string(stored.size));
}

}  // namespace

namespace {
// Resolves the path with the caller's opener, or with a default ObjectLocator when open is empty.
// Whatever standard exception the search throws is printed and then leaves as std::out_of_range
// with the same text, so the callers see one type for a path that did not resolve.
LocatedObject locateWithReason(const H5File& file, const std::string& path, const FileOpener& open) {
  try {
    return (open ? ObjectLocator(open) : ObjectLocator()).locate(file, path);
  } catch (const std::exception& error) {
    Dataset::reportFailedResolution(error);
    throw std::out_of_range(error.what());
  }
}
}  // namespace

void Dataset::reportFailedResolution(const std::exception& error) {
  zorbel::printErrorLine(std::string("exception during path resolve: ") + error.what());
}

Dataset::Dataset(const H5File& h5File, const std::string& path, unsigned depth)
    : Dataset(locateWithReason(h5File, path, {}), depth) {}

Dataset::Dataset(const H5File& h5File, const std::string& path, const FileOpener& open)
    : Dataset(locateWithReason(h5File, path, open), 0) {}

// The other constructors end here. The members are filled before the parse because the parse walks
// objectHeader and hands file, openFile and virtualDepth to a virtual dataset's storage.
Dataset::Dataset(LocatedObject located, unsigned depth)
    : file(std::move(located.file)),
      objectHeader(std::move(located.header)),
      openFile(std::move(located.open)),
      virtualDepth(depth) {
  parseDataSymbolTable();
}

// Gathers the header messages in whatever order they come, then builds the storage from them.
// Without a layout message, storage stays at Kind::None and the object still constructs; the reads
// refuse it through requireStorage.
void Dataset::parseDataSymbolTable() {
  std::vector<uint64_t> maxDimensions;
  H5DataLayoutMsg layout;
  bool hasLayout = false;
  bool hasNewFillValue = false;
  for (int i = 0; i < objectHeader.numberOfMessages(); ++i) {
    const H5HeaderMessage message = objectHeader.headerMessage(i);
    switch (message.type) {
      case H5ObjectHeader::kDataspaceType: {
        const H5DataspaceMsg dataspace(message.object);
        dimensions = dataspace.dimensions();
        maxDimensions = dataspace.maximumDimensions();
        break;
      }
      case H5ObjectHeader::kDatatypeType: {
        const H5DatatypeMsg datatype(message.object);
        elementSize = datatype.dataSize();
        datatypeClass = datatype.typeId();
        signedness = datatype.isSigned();
        bigEndian = datatype.isBigEndian();
        // A type whose values cannot be read does not fail the parse. The reason is kept, and
        // requireStorage throws it when values are asked for.
        valuesRefusal = datatype.valuesRefusal();
        break;
      }
      case H5ObjectHeader::kDataLayoutType:
        // Kept aside until the loop ends, because the element size and extent it is combined with
        // may come from later messages.
        layout = H5DataLayoutMsg(message.object, message.size);
        hasLayout = true;
        break;
      case H5ObjectHeader::kFillValueType:
        fillValue.emplace(message.object, message.size, message.type);
        // The newer message wins in either order: an old one met earlier is replaced by emplace,
        // an old one met later is skipped.
        hasNewFillValue = true;
        break;
      case H5ObjectHeader::kFillValueOldType:
        // libhdf5 reads the old message only when there is no newer one.
        if (!hasNewFillValue) fillValue.emplace(message.object, message.size, message.type);
        break;
      case H5ObjectHeader::kFilterPipelineType: {
        const H5FilterMsg filters(message.object, message.size);
        // The entries keep the order in which the message lists the filters.
        std::vector<zorbel::FilterEntry> entries;
        for (int k = 0; k < filters.nFilters(); ++k) entries.push_back({filters.filterId(k), filters.clientData(k)});
        pipeline = zorbel::FilterPipeline(entries);
        break;
      }
      default: break;
    }
  }
  // The storage is looked up with the element size and extent, whichever message came first.
  if (hasLayout) storage = DataStorage(layout, elementSize, {dimensions, maxDimensions});
  if (storage.kind() == DataStorage::Kind::Virtual) {
    // No index bounds a virtual dataset, only its dataspace: a size above its maximum would
    // make elements of fill value that no writer made.
    for (size_t i = 0; i < dimensions.size() && i < maxDimensions.size(); ++i) {
      if (dimensions[i] > maxDimensions[i])
        throw std::runtime_error("dataset size " + std::to_string(dimensions[i]) + " above its maximum " +
                                 std::to_string(maxDimensions[i]) + " in dimension " + std::to_string(i));
    }
    // The heap address counts from the superblock's base, as the header's span does.
    const auto object = layout.virtualMappingObject();
    virtualStorage = std::make_shared<const VirtualStorage>(
        file, VirtualMapping(objectHeader.file(), object.heapAddress, object.index), dimensions, virtualDepth,
        openFile);
    // Unlimited mappings make the extent what the sources hold, not what was stored.
    dimensions = virtualStorage->dims();
  }
}

// Splits a selection into the pieces that the sources hold. requireStorage comes first, so an
// unreadable datatype is refused before any source is asked; the element size, class and sign
// passed along describe what the sources' elements have to match.
std::vector<VirtualStorage::Piece> Dataset::virtualPieces(const std::vector<uint64_t>& start,
                                                          const std::vector<uint64_t>& count,
                                                          NeverWritten unwritten) const {
  requireStorage();
  return virtualStorage->pieces(start, count, unwritten == NeverWritten::Fill,
                                {elementSize, datatypeClass, signedness});
}

// Runs read on a piece's source. Under Fill, errors pass unchanged. Under Refuse, a
// std::out_of_range, which includes StorageNotAllocated, goes to refuseSource together with the
// mapping entry, so that the failure is tied to the mapping and not only to the source.
template <typename Read>
void Dataset::readSource(const VirtualStorage::Piece& piece, NeverWritten unwritten, Read&& read) {
  if (unwritten == NeverWritten::Fill) {
    read(*piece.source);
    return;
  }
  try {
    read(*piece.source);
  } catch (const std::out_of_range& missing) {
    VirtualStorage::refuseSource(*piece.entry, missing.what());
  }
}

// Builds the selection in layers: first fill value everywhere, then each piece over it in the
// order given, so elements that no piece covers keep the fill value. The result is in the
// machine's byte order, and callers must not swap it again.
void Dataset::readVirtual(char* out, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                          const std::vector<VirtualStorage::Piece>& pieces, NeverWritten unwritten,
                          std::vector<FilePart>* reached) const {
  // The sources hand out their values in the machine's order; so must the fill value.
  std::vector<char> fill = unwrittenElement();
  toNativeOrder(fill.data(), fill.size());
  // Box and selection are the same here, so the whole output is filled.
  fillIntersection(fill, start, count, out, start, count);
  std::vector<char> scratch;
  for (const VirtualStorage::Piece& piece : pieces) {
    // One buffer serves all the pieces and is resized to each piece in turn.
    scratch.resize(checkedProduct(piece.shape, elementSize, "virtual dataset piece"));
    readSource(piece, unwritten, [&](const Dataset& source) {
      source.readNoting(scratch.data(), piece.sourceStart, piece.sourceShape, unwritten, reached);
    });
    // piece.origin places the piece in the virtual dataset, while sourceStart above counts in the
    // source's own coordinates.
    copyIntersection(scratch.data(), piece.origin, piece.shape, out, start, count, elementSize);
  }
}

// The gate in front of the stored values: it refuses an object without a layout first, then a
// datatype whose values cannot be read, for which valuesRefusal is not empty.
const DataStorage& Dataset::requireStorage() const {
  storage.requirePresent();
  if (!valuesRefusal.empty()) throw std::runtime_error(valuesRefusal);
  return storage;
}

// Swaps in place, and only for big-endian elements wider than one byte. The count comes from the
// byte length, so 24 bytes of 8-byte elements are 3 swaps. A second call on the same buffer would
// undo the first.
void Dataset::toNativeOrder(char* data, uint64_t bytes) const {
  if (bigEndian && elementSize > 1) zorbel::reverseElementBytes(data, bytes / elementSize, elementSize);
}

bool Dataset::isChunked() const { return storage.isChunked(); }

std::vector<uint64_t> Dataset::chunkShape() const { return storage.chunkShape(); }

// Decoded bytes of one full chunk, or of the whole data when not chunked: a chunk of {10, 20}
// elements of 4 bytes gives 800. Chunks at the edge of the dataset count in full.
uint64_t Dataset::chunkDataSize() const {
  return checkedProduct(isChunked() ? storage.chunkShape() : dimensions, elementSize, "chunk size");
}

uint64_t Dataset::elementCount() const { return checkedProduct(dimensions, 1, "element count"); }

// Reads one chunk, or all the data when the dataset is not chunked. The caller's buffer must hold
// chunkDataSize() bytes.
void Dataset::read(void* out, const std::vector<size_t>& chunkOffset) const {
  if (virtualStorage) {
    // Virtual data have no chunks, so chunkOffset is ignored and the whole extent is read.
    // readSelection already returns the machine's byte order, hence the return before the swap at
    // the end.
    readSelection(out, std::vector<uint64_t>(dimensions.size(), 0), dimensions);
    return;
  }
  const std::vector<uint64_t> offsets(chunkOffset.begin(), chunkOffset.end());
  const std::optional<DataStorage::Stored> stored = requireStorage().find(offsets);
  if (stored)
    decode(*stored, offsets, static_cast<char*>(out), chunkDataSize());
  else
    replicate(static_cast<char*>(out), chunkDataSize(), unwrittenElement());
  // Decoded data and fill value are both in stored order at this point, so one swap serves either
  // branch.
  toNativeOrder(static_cast<char*>(out), chunkDataSize());
}

// One element of what a never written place reads as, in stored byte order. Without a fill value
// message it is zeros; with one, the message decides, and it can also forbid reading storage that
// was never allocated.
std::vector<char> Dataset::unwrittenElement() const {
  if (!fillValue) return std::vector<char>(elementSize, 0);
  // The virtual case is tested first because isAllocated throws for virtual storage.
  if (!virtualStorage && !storage.isAllocated() && !fillValue->unallocatedReadable())
    throw std::out_of_range("no data can be read: storage never allocated and no fill value defined");
  return fillValue->elementFill(elementSize);
}

// Applies the caller's choice for missing storage: Refuse lets StorageNotAllocated through, Fill
// turns it into an empty result. A result under Refuse therefore always holds a value.
std::optional<DataStorage::Stored> Dataset::lookUp(const std::vector<uint64_t>& origin, NeverWritten unwritten) const {
  const DataStorage& stored = requireStorage();
  if (unwritten == NeverWritten::Refuse) return stored.bytes(origin);
  return stored.find(origin);
}

const zorbel::FilterPipeline& Dataset::requirePipeline() const { return pipeline; }

std::string Dataset::chunkPlace(const DataStorage::Stored& stored, const std::vector<uint64_t>& origin) const {
  // The chunk's first element and where its bytes start in the file (they reach to its end).
  std::string elements;
  for (const uint64_t element : origin) elements += (elements.empty() ? "" : ", ") + std::to_string(element);
  // The offset follows from what is left: in a file of 1000 bytes with 300 available from the
  // chunk's start, the chunk begins at byte 700.
  return "chunk at element (" + elements + "), byte " + hex(file.fileSize() - stored.available) + " of the file";
}

// Writes the n decoded bytes of one chunk, or of unchunked data, to out, still in stored byte
// order. Unfiltered bytes are copied straight from the mapping under the guard; filtered ones are
// staged first and decoded from that copy.
void Dataset::decode(const DataStorage::Stored& stored, const std::vector<uint64_t>& origin, char* out,
                     uint64_t n) const {
  // The mask belongs to the single chunk, so whether any filter applies is asked chunk by chunk.
  if (!requirePipeline().isFiltered(stored.filterMask)) {
    // Must come before the copy, which takes n bytes from the mapping whatever the stored size is.
    requireStoredSize(stored, n);
    readGuarded(stored, origin, [&] { std::memcpy(out, stored.data, n); });
    return;
  }
  const zorbel::StoredBytes staged(file, stored.data, stored.size, [&] { return chunkPlace(stored, origin); });
  decodeStaged(stored, staged.data(), origin, out, n);
}

// Decodes from the staged copy, while stored still supplies the size, the filter mask and the
// place in the file. Only a checksum mismatch gets that place added to its text; other errors pass
// unchanged.
void Dataset::decodeStaged(const DataStorage::Stored& stored, const char* staged, const std::vector<uint64_t>& origin,
                           char* out, uint64_t n) const {
  try {
    requirePipeline().decode(staged, stored.size, out, n, stored.filterMask);
  } catch (const zorbel::ChunkChecksumMismatch& mismatch) {
    throw zorbel::ChunkChecksumMismatch(std::string(mismatch.what()) + " (" + chunkPlace(stored, origin) + ")");
  }
}

// Runs a read of mapped bytes and throws FileChangedError if the file changed under it. On that
// error the output may already be partly written, so callers must not use it.
template <typename Read>
void Dataset::readGuarded(const DataStorage::Stored& stored, const std::vector<uint64_t>& origin, Read&& read) const {
  if (!zorbel::MappedReadGuard::run(stored.data, stored.size, read))
    throw zorbel::FileChangedError(chunkPlace(stored, origin) + " (a bus error in the mapping of " + file.fileName() +
                                   ")");
  // Asked after the read, because a file can be rewritten without causing a bus error, and the
  // bytes just read could then be a mix.
  if (zorbel::StoredBytes::mayHaveChanged(file, stored.data, stored.size))
    throw zorbel::FileChangedError(chunkPlace(stored, origin) + " (" + file.fileName() + " was cut or rewritten)");
}

// Byte offset of a selection that is one unbroken run of unchunked data, else nothing. In C order
// that needs every dimension after the first to be taken whole. For extent {10, 4, 5} of 8-byte
// elements, start {3, 0, 0} with count {2, 4, 5} begins at 3 * 20 * 8 = 480. At rank 1 any
// selection qualifies; a scalar gives nothing and takes the general path.
std::optional<uint64_t> Dataset::unchunkedRunOffset(const std::vector<uint64_t>& start,
                                                    const std::vector<uint64_t>& count) const {
  if (requireStorage().isChunked() || dimensions.empty()) return std::nullopt;
  for (size_t d = 1; d < dimensions.size(); ++d)
    if (start[d] != 0 || count[d] != dimensions[d]) return std::nullopt;
  // Within the data, whose size checkSelection bounded.
  const std::vector<uint64_t> row(dimensions.begin() + 1, dimensions.end());
  return start[0] * checkedProduct(row, elementSize, "selection");
}

// Lists where the selection's bytes lie without decoding them. It looks up in Fill mode, so
// storage never written adds no part instead of throwing. A chunk that is only partly selected is
// listed whole, since its stored bytes are needed together.
std::vector<Dataset::FilePart> Dataset::storedParts(const std::vector<uint64_t>& start,
                                                    const std::vector<uint64_t>& count) const {
  checkSelection(start, count);
  std::vector<FilePart> parts;
  if (checkedProduct(count, 1, "selection") == 0) return parts;
  if (virtualStorage) {
    for (const VirtualStorage::Piece& piece : virtualPieces(start, count, NeverWritten::Fill)) {
      // Asked of the source itself, so the parts refer to the source's file and a source that is
      // virtual too is followed further.
      const std::vector<FilePart> source = piece.source->storedParts(piece.sourceStart, piece.sourceShape);
      parts.insert(parts.end(), source.begin(), source.end());
    }
    return parts;
  }
  if (!requireStorage().isChunked()) {
    const std::optional<DataStorage::Stored> data = lookUp({}, NeverWritten::Fill);
    if (!data) return parts;
    const std::optional<uint64_t> offset = unchunkedRunOffset(start, count);
    // The test below subtracts the offset from the size instead of adding it to bytes, so it
    // cannot overflow.
    const uint64_t bytes = checkedProduct(count, elementSize, "selection");
    // The selection's own run where it is one and the data hold it, else all the data.
    if (offset && *offset <= data->size && bytes <= data->size - *offset)
      notePart(&parts, data->data + *offset, bytes);
    else
      notePart(&parts, data->data, data->size);
    return parts;
  }
  forEachChunk(start, count, NeverWritten::Fill,
               [&](const std::vector<uint64_t>&, const std::vector<uint64_t>&,
                   const std::optional<DataStorage::Stored>& stored) {
    if (stored) notePart(&parts, stored->data, stored->size);
  });
  return parts;
}

// A null list means that the caller does not want the parts, as with readSelection.
void Dataset::notePart(std::vector<FilePart>* parts, const char* data, uint64_t size) const {
  if (parts) parts->push_back({file.extent(), FileSpan(data, size)});
}

// True when the selection is exactly one chunk of the grid. A chunk that reaches past the extent
// never matches, because a valid selection cannot be as large: with extent 10 and chunks of 4, the
// one at 8 has 2 elements inside.
bool Dataset::isOneChunk(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const {
  if (!isChunked()) return false;
  const std::vector<uint64_t> shape = storage.chunkShape();
  // Also settles the rank. readSelectionTo has returned on an empty selection before asking, so
  // extents equal to count are not 0 in the remainder below.
  if (shape != count) return false;
  for (size_t d = 0; d < shape.size(); ++d)
    if (start[d] % shape[d] != 0) return false;
  return true;
}

// Feeds the selection to a sink by the most direct path that fits: a single virtual source, an
// unchunked run, one whole chunk, and otherwise a gathered copy. The sink must see the machine's
// byte order: paths that pass stored bytes use target, which swaps on the way, and paths whose
// buffer is already swapped use sink.
void Dataset::readSelectionTo(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                              zorbel::ElementSink& sink, NeverWritten unwritten, std::vector<FilePart>* reached) const {
  checkSelection(start, count);
  const uint64_t elements = checkedProduct(count, 1, "selection");
  if (elements == 0) return;
  if (virtualStorage) {
    // A frame that one source holds whole takes that source's own path (the fused decode of a
    // frame stored one per chunk); the element types are the same (VirtualStorage::pieces).
    const std::vector<VirtualStorage::Piece> pieces = virtualPieces(start, count, unwritten);
    if (pieces.size() == 1 && pieces.front().shape == count) {
      readSource(pieces.front(), unwritten, [&](const Dataset& source) {
        source.readSelectionTo(pieces.front().sourceStart, pieces.front().sourceShape, sink, unwritten, reached);
      });
      return;
    }
    const zorbel::ThreadStaging gathered(checkedMultiply(elements, elementSize, "selection"));
    readVirtual(gathered.data(), start, count, pieces, unwritten, reached);
    zorbel::deliverInRuns(gathered.data(), elements, elementSize, sink);
    return;
  }
  // Big-endian elements are put in the machine's order block by block, before the sink sees them.
  zorbel::ByteReversingSink reversing(sink, elementSize);
  // Passing target where the buffer has already been swapped would reverse big-endian elements
  // twice.
  zorbel::ElementSink& target = bigEndian ? static_cast<zorbel::ElementSink&>(reversing) : sink;
  // When Fill finds no allocated storage, control falls through to the gathered path at the end,
  // which supplies the fill value.
  if (const std::optional<uint64_t> offset = unchunkedRunOffset(start, count)) {
    // Handed out from where it is stored, without a copy of the selection.
    if (const std::optional<DataStorage::Stored> data = lookUp({}, unwritten)) {
      // The full size is checked, not just the run, so the offset and length computed from the
      // extent lie within the stored bytes.
      requireStoredSize(*data, chunkDataSize());
      notePart(reached, data->data + *offset, elements * elementSize);  // checkSelection bounds the product
      zorbel::deliverUnfiltered(file, data->data + *offset, elements, elementSize, target,
                                [&] { return chunkPlace(*data, {}); });
      return;
    }
  }
  // Under Refuse, a missing chunk throws here. Under Fill, it leaves stored empty, as does a
  // selection that is not one chunk, and the gathered path takes over.
  const std::optional<DataStorage::Stored> stored =
      isOneChunk(start, count) ? lookUp(start, unwritten) : std::optional<DataStorage::Stored>{};
  if (stored) {
    notePart(reached, stored->data, stored->size);
    const uint64_t n = chunkDataSize();
    // Checked before the chunk is staged or room for n decoded bytes is taken.
    requirePlausible(*stored, n);
    const zorbel::FilterPipeline& filters = requirePipeline();
    if (!filters.isFiltered(stored->filterMask)) {
      // Handed to the sink from where it is stored, guarded: no copy of a large frame.
      requireStoredSize(*stored, n);
      zorbel::deliverUnfiltered(file, stored->data, elements, elementSize, target,
                                [&] { return chunkPlace(*stored, start); });
      return;
    }
    // The decoders read the chunk's stored bytes from a copy, never from the mapping.
    const zorbel::StoredBytes staged(file, stored->data, stored->size, [&] { return chunkPlace(*stored, start); });
    // A true result means that the sink has been fed in blocks; otherwise the chunk is decoded
    // whole below.
    if (filters.decodeInBlocks(staged.data(), stored->size, n, elementSize, stored->filterMask, target)) return;
    // Decoded whole, into memory this thread keeps, before the sink sees an element: a damaged
    // chunk then reaches no sink, whatever its element size (LZ4 alone takes this path).
    const zorbel::ThreadStaging decoded(n);
    decodeStaged(*stored, staged.data(), start, decoded.data(), n);
    toNativeOrder(decoded.data(), n);
    zorbel::deliverInRuns(decoded.data(), elements, elementSize, sink);
    return;
  }
  requireStorage();
  const zorbel::ThreadStaging gathered(checkedMultiply(elements, elementSize, "selection"));
  // Leaves the elements in the machine's order, so they go to sink and not to target.
  readNoting(gathered.data(), start, count, unwritten, reached);
  zorbel::deliverInRuns(gathered.data(), elements, elementSize, sink);
}

// Refuses a selection of the wrong rank, one outside the extent, or one whose byte size overflows.
// Later plain products of element count and element size rely on this having run.
void Dataset::checkSelection(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const {
  const size_t rank = dimensions.size();
  if (start.size() != rank || count.size() != rank)
    throw std::runtime_error("selection of rank " + std::to_string(start.size()) + " in a dataset of rank " +
                             std::to_string(rank));
  // Count is compared with the room left after start, since start + count could overflow: with
  // extent 10 and start 8, a count of 2 passes and 3 fails. A start equal to the extent is allowed
  // with count 0.
  for (size_t d = 0; d < rank; ++d)
    if (start[d] > dimensions[d] || count[d] > dimensions[d] - start[d])
      throw std::out_of_range("selection outside the dataset");
  // Called only for its overflow check; the product is not needed here.
  checkedProduct(count, elementSize, "selection");
}

// Visits each chunk that the selection touches, in C order, with its origin, the chunk shape and
// its stored bytes, or nothing when Fill meets a chunk never written. The selection must be
// checked and not empty.
template <typename Visit>
void Dataset::forEachChunk(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                           NeverWritten unwritten, Visit&& visit) const {
  const DataStorage& chunks = requireStorage();
  const size_t rank = dimensions.size();
  const std::vector<uint64_t> shape = chunks.chunkShape();
  if (shape.size() != rank)
    throw std::runtime_error("chunk shape of rank " + std::to_string(shape.size()) + " in a dataset of rank " +
                             std::to_string(rank));
  // Chunks in grid units, from the first that the selection touches to the last.
  std::vector<uint64_t> first(rank), last(rank);
  for (size_t d = 0; d < rank; ++d) {
    first[d] = start[d] / shape[d];
    // The last selected element decides, hence the - 1: with chunks of 4, start 3 and count 6
    // cover elements 3 to 8, so grid units 0 to 2. A count of 0 at start 0 would wrap around here.
    last[d] = (start[d] + count[d] - 1) / shape[d];
  }
  std::vector<uint64_t> chunk = first, origin(rank);
  while (true) {
    for (size_t d = 0; d < rank; ++d) origin[d] = chunk[d] * shape[d];
    const std::optional<DataStorage::Stored> stored = lookUp(origin, unwritten);
    // Done before visit, so a visitor may size its buffer by chunkDataSize() without a tiny chunk
    // claiming a huge one.
    if (stored) requirePlausible(*stored, chunkDataSize());
    visit(origin, shape, stored);
    // Starts at rank, not rank - 1, because the last dimension has to be stepped here too. As
    // above, d wraps around once all dimensions have rolled over.
    size_t d = rank;
    while (d-- > 0) {
      if (++chunk[d] <= last[d]) break;
      chunk[d] = first[d];
    }
    if (d == static_cast<size_t>(-1)) return;
  }
}

void Dataset::requirePlausible(const DataStorage::Stored& chunk, uint64_t n) const {
  // A filter that is not supported bounds nothing: its refusal comes first, before a caller
  // takes room for the n bytes (a few stored bytes claiming gigabytes behind such a filter).
  pipeline.requireSupported(chunk.filterMask);
  // The filters bound what a chunk of s stored bytes can decode to.
  const uint64_t possible = pipeline.maxDecodedSize(chunk.size, chunk.filterMask);
  // Refuses only what is too small to be possible; an exact match is demanded by
  // requireStoredSize, for data stored unfiltered.
  if (n > possible)
    throw MalformedFileError("malformed file: a chunk of " + std::to_string(chunk.size) + " stored bytes cannot hold " +
                             std::to_string(n) + " bytes of data");
}

// Checks that the storage behind the selection exists and has a plausible size, without decoding
// an element. It does not prove that the data decode: checksums, for instance, are not verified
// here.
void Dataset::requireStoredSelection(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const {
  checkSelection(start, count);
  if (checkedProduct(count, 1, "selection") == 0) return;
  if (virtualStorage) {
    for (const VirtualStorage::Piece& piece : virtualPieces(start, count, NeverWritten::Refuse))
      readSource(piece, NeverWritten::Refuse,
                 [&](const Dataset& source) { source.requireStoredSelection(piece.sourceStart, piece.sourceShape); });
    return;
  }
  if (!requireStorage().isChunked()) {
    // bytes throws when the data were never allocated, which is the refusal wanted here.
    requirePlausible(storage.bytes({}), chunkDataSize());
    return;
  }
  // The visitor is empty because forEachChunk itself does the work: its lookup throws for a
  // missing chunk, and it checks the size of each one found.
  forEachChunk(start, count, NeverWritten::Refuse, [](const auto&, const auto&, const auto&) {});
}

void Dataset::readSelection(void* out, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                            NeverWritten unwritten) const {
  readNoting(out, start, count, unwritten, nullptr);
}

void Dataset::readNoting(void* out, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                         NeverWritten unwritten, std::vector<FilePart>* reached) const {
  checkSelection(start, count);
  const uint64_t elements = checkedProduct(count, 1, "selection");
  if (elements == 0) return;
  // Returns before the swap below, since readVirtual has already delivered the machine's order.
  if (virtualStorage) {
    readVirtual(static_cast<char*>(out), start, count, virtualPieces(start, count, unwritten), unwritten, reached);
    return;
  }
  readStored(static_cast<char*>(out), start, count, unwritten, reached);
  toNativeOrder(static_cast<char*>(out), elements * elementSize);  // checkSelection bounds the product
}

// Gathers the selection in stored byte order and leaves the swap to readNoting. Unchunked data are
// treated as one box at the origin with the dataset's extent; chunked data are one box per chunk.
void Dataset::readStored(char* selection, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                         NeverWritten unwritten, std::vector<FilePart>* reached) const {
  const size_t rank = dimensions.size();
  if (!requireStorage().isChunked()) {
    const std::optional<DataStorage::Stored> data = lookUp({}, unwritten);
    if (!data) {
      // The box is the whole dataset, so this fills the entire selection. unwrittenElement throws
      // instead where the fill value message forbids reading unallocated storage.
      fillIntersection(unwrittenElement(), std::vector<uint64_t>(rank, 0), dimensions, selection, start, count);
      return;
    }
    requireStoredSize(*data, chunkDataSize());
    notePart(reached, data->data, data->size);
    if (data->size > kStagedContiguousBytes) {
      // Too large to copy whole for a part of it: read from the mapping, unguarded.
      copyIntersection(data->data, std::vector<uint64_t>(rank, 0), dimensions, selection, start, count, elementSize);
      return;
    }
    const zorbel::StoredBytes staged(file, data->data, data->size, [&] { return chunkPlace(*data, {}); });
    copyIntersection(staged.data(), std::vector<uint64_t>(rank, 0), dimensions, selection, start, count, elementSize);
    return;
  }

  // Declared outside the visitor so that the chunks share one allocation.
  std::vector<char> scratch;
  forEachChunk(start, count, unwritten,
               [&](const std::vector<uint64_t>& origin, const std::vector<uint64_t>& shape,
                   const std::optional<DataStorage::Stored>& stored) {
    if (!stored) {
      // Fills only where this chunk overlaps the selection; the neighbouring chunks write the
      // rest.
      fillIntersection(unwrittenElement(), origin, shape, selection, start, count);
      return;
    }
    notePart(reached, stored->data, stored->size);
    if (origin == start && shape == count) {
      // The common case of one frame per chunk: decode straight into the caller's buffer.
      decode(*stored, origin, selection, chunkDataSize());
      return;
    }
    scratch.resize(chunkDataSize());
    // A chunk is decoded in full even when little of it is selected. For one at the edge of the
    // dataset, the elements past the extent are dropped by copyIntersection, as no valid selection
    // includes them.
    decode(*stored, origin, scratch.data(), scratch.size());
    copyIntersection(scratch.data(), origin, shape, selection, start, count, elementSize);
  });
}
