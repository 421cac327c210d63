#include "h5/data/StoredDataReader.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "compression/Fletcher32.h"
#include "compression/ThreadStaging.h"
#include "h5/data/BoxCopy.h"
#include "h5/data/ByteOrder.h"
#include "h5/data/StoredBytes.h"
#include "h5/data/UnfilteredRead.h"
#include "h5/file/CheckedArithmetic.h"
#include "h5/file/FormatErrors.h"
#include "h5/file/MappedReadGuard.h"

namespace {

// Contiguous data up to this size is copied out of the mapping, guarded, before a part of it is
// gathered (header values, small arrays); larger data is gathered from the mapping.
constexpr uint64_t kStagedContiguousBytes = uint64_t{1} << 20;

// Data stored as they are must be exactly as large as they are read.
void requireStoredSize(const DataStorage::Stored& stored, uint64_t n) {
  if (stored.size != n)
    throw std::runtime_error("cannot read " + std::to_string(n) + " bytes from a dataset of size " +
                             std::to_string(stored.size));
}

// Has write(room) fill the room that target gives for all elements at once, then hands them on.
template <typename Write>
void writeInRoomOf(zorbel::ElementSink& target, uint64_t elements, Write&& write) {
  write(target.target(0, elements));
  target.delivered(0, elements);
}

}  // namespace

StoredDataReader::StoredDataReader(StorageDescription described)
    : file_(std::move(described.file)),
      storage_(std::move(described.storage)),
      pipeline_(std::move(described.pipeline)),
      fillValue_(std::move(described.fillValue)),
      dimensions_(std::move(described.dimensions)),
      elementSize_(described.elementSize),
      chunked_(storage_.isChunked()),
      bigEndian_(described.bigEndian) {}

uint64_t StoredDataReader::chunkBytes() const { return checkedProduct(grid(), elementSize_, "chunk size"); }

void StoredDataReader::read(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                            const ReadRequest& request) const {
  const uint64_t elements = checkedProduct(count, 1, "selection");
  // Big-endian elements are put in the machine's order block by block, before the sink sees them.
  zorbel::ByteReversingSink reversing(request.sink, elementSize_);
  zorbel::ElementSink& target = inMachineOrder(request.sink, reversing);
  if (request.delivery == ReadRequest::Delivery::InPlace) {
    writeInRoomOf(target, elements, [&](char* room) { gather(room, start, count, request); });
    return;
  }
  if (stream(start, count, elements, request, target)) return;
  const zorbel::ThreadStaging gathered(checkedMultiply(elements, elementSize_, "selection"));
  gather(gathered.data(), start, count, request);
  zorbel::deliverInRuns(gathered.data(), elements, elementSize_, target);
}

bool StoredDataReader::stream(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count, uint64_t elements,
                              const ReadRequest& request, zorbel::ElementSink& target) const {
  if (const std::optional<uint64_t> offset = unchunkedRunOffset(start, count)) {
    // Handed out from where it is stored, without a copy of the selection.
    if (const std::optional<DataStorage::Stored> data = lookUp({}, request.unwritten)) {
      requireStoredSize(*data, chunkBytes());
      request.note(file_, data->data + *offset, elements * elementSize_);  // the checked selection bounds it
      deliverUnfiltered(*data, *offset, elements, target, {});
      return true;
    }
  }
  const std::optional<DataStorage::Stored> stored =
      isOneChunk(start, count) ? lookUp(start, request.unwritten) : std::optional<DataStorage::Stored>{};
  if (!stored) return false;
  request.note(file_, stored->data, stored->size);
  const uint64_t n = chunkBytes();
  requirePlausible(*stored, n);
  if (!pipeline_.isFiltered(stored->filterMask)) {
    // Handed to the sink from where it is stored, guarded: no copy of a large frame.
    requireStoredSize(*stored, n);
    deliverUnfiltered(*stored, 0, elements, target, start);
    return true;
  }
  // The decoders read the chunk's stored bytes from a copy, never from the mapping.
  const zorbel::StoredBytes staged(file_, stored->data, stored->size, [&] { return chunkPlace(*stored, start); });
  if (pipeline_.decodeInBlocks(staged.data(), stored->size, n, elementSize_, stored->filterMask, target)) return true;
  // Decoded whole, into memory this thread keeps, before the sink sees an element: a damaged
  // chunk then reaches no sink, whatever its element size (LZ4 alone takes this path).
  const zorbel::ThreadStaging decoded(n);
  decodeStaged(*stored, staged.data(), start, decoded.data(), n);
  zorbel::deliverInRuns(decoded.data(), elements, elementSize_, target);
  return true;
}

void StoredDataReader::deliverUnfiltered(const DataStorage::Stored& stored, uint64_t offset, uint64_t elements,
                                         zorbel::ElementSink& sink, const std::vector<uint64_t>& origin) const {
  zorbel::deliverUnfiltered(file_, stored.data + offset, elements, elementSize_, sink,
                            [&] { return chunkPlace(stored, origin); });
}

void StoredDataReader::gather(char* selection, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                              const ReadRequest& request) const {
  std::vector<char> scratch;
  forEachChunk(start, count, request.unwritten,
               [&](const std::vector<uint64_t>& origin, const std::vector<uint64_t>& shape,
                   const std::optional<DataStorage::Stored>& stored) {
    if (!stored) {
      zorbel::fillIntersection(unwrittenElement(), origin, shape, selection, start, count);
      return;
    }
    if (!chunked_) {
      // The whole data, as large as stored, copied from where they lie.
      requireStoredSize(*stored, chunkBytes());
      request.note(file_, stored->data, stored->size);
      if (stored->size > kStagedContiguousBytes) {
        // Too large to copy whole for a part of it: read from the mapping, unguarded.
        zorbel::copyIntersection(stored->data, origin, shape, selection, start, count, elementSize_);
        return;
      }
      const zorbel::StoredBytes staged(file_, stored->data, stored->size, [&] { return chunkPlace(*stored, {}); });
      zorbel::copyIntersection(staged.data(), origin, shape, selection, start, count, elementSize_);
      return;
    }
    requirePlausible(*stored, chunkBytes());
    request.note(file_, stored->data, stored->size);
    if (origin == start && shape == count) {
      // The common case of one frame per chunk: decode straight into the caller's buffer.
      decode(*stored, origin, selection, chunkBytes());
      return;
    }
    scratch.resize(chunkBytes());
    decode(*stored, origin, scratch.data(), scratch.size());
    zorbel::copyIntersection(scratch.data(), origin, shape, selection, start, count, elementSize_);
  });
}

void StoredDataReader::readChunk(char* out, const std::vector<uint64_t>& chunkOffset) const {
  const std::optional<DataStorage::Stored> stored = storage_.find(chunkOffset);
  const uint64_t n = chunkBytes();
  const uint64_t elements = elementSize_ == 0 ? 0 : n / elementSize_;
  SelectionBuffer buffer(out, elementSize_);
  zorbel::ByteReversingSink reversing(buffer, elementSize_);
  writeInRoomOf(inMachineOrder(buffer, reversing), elements, [&](char* room) {
    if (stored)
      decode(*stored, chunkOffset, room, n);
    else
      zorbel::replicate(room, n, unwrittenElement());
  });
}

void StoredDataReader::requireStored(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const {
  forEachChunk(start, count, NeverWritten::Refuse,
               [&](const auto&, const auto&, const std::optional<DataStorage::Stored>& stored) {
    requirePlausible(*stored, chunkBytes());  // with Refuse, every chunk was found
  });
}

std::vector<FilePart> StoredDataReader::storedParts(const std::vector<uint64_t>& start,
                                                    const std::vector<uint64_t>& count) const {
  std::vector<FilePart> parts;
  if (!chunked_) {
    const std::optional<DataStorage::Stored> data = lookUp({}, NeverWritten::Fill);
    if (!data) return parts;
    const std::optional<uint64_t> offset = unchunkedRunOffset(start, count);
    const uint64_t bytes = checkedProduct(count, elementSize_, "selection");
    // The selection's own run where it is one and the data hold it, else all the data.
    if (offset && *offset <= data->size && bytes <= data->size - *offset)
      notePart(&parts, file_, data->data + *offset, bytes);
    else
      notePart(&parts, file_, data->data, data->size);
    return parts;
  }
  forEachChunk(start, count, NeverWritten::Fill,
               [&](const auto&, const auto&, const std::optional<DataStorage::Stored>& stored) {
    if (!stored) return;
    requirePlausible(*stored, chunkBytes());
    notePart(&parts, file_, stored->data, stored->size);
  });
  return parts;
}

std::string StoredDataReader::chunkPlace(const DataStorage::Stored& stored, const std::vector<uint64_t>& origin) const {
  // The chunk's first element and where its bytes start in the file (they reach to its end).
  std::string elements;
  for (const uint64_t element : origin) elements += (elements.empty() ? "" : ", ") + std::to_string(element);
  return "chunk at element (" + elements + "), byte " + hex(file_.fileSize() - stored.available) + " of the file";
}

void StoredDataReader::decode(const DataStorage::Stored& stored, const std::vector<uint64_t>& origin, char* out,
                              uint64_t n) const {
  if (!pipeline_.isFiltered(stored.filterMask)) {
    requireStoredSize(stored, n);
    readGuarded(stored, origin, [&] { std::memcpy(out, stored.data, n); });
    return;
  }
  const zorbel::StoredBytes staged(file_, stored.data, stored.size, [&] { return chunkPlace(stored, origin); });
  decodeStaged(stored, staged.data(), origin, out, n);
}

void StoredDataReader::decodeStaged(const DataStorage::Stored& stored, const char* staged,
                                    const std::vector<uint64_t>& origin, char* out, uint64_t n) const {
  try {
    pipeline_.decode(staged, stored.size, out, n, stored.filterMask);
  } catch (const zorbel::ChunkChecksumMismatch& mismatch) {
    throw zorbel::ChunkChecksumMismatch(std::string(mismatch.what()) + " (" + chunkPlace(stored, origin) + ")");
  }
}

template <typename Read>
void StoredDataReader::readGuarded(const DataStorage::Stored& stored, const std::vector<uint64_t>& origin,
                                   Read&& read) const {
  using Outcome = zorbel::StoredBytes::Outcome;
  Outcome outcome = Outcome::Read;
  if (!zorbel::MappedReadGuard::run(stored.data, stored.size, read))
    outcome = Outcome::MappingFault;
  else if (zorbel::StoredBytes::mayHaveChanged(file_, stored.data, stored.size))
    outcome = Outcome::Changed;
  if (outcome != Outcome::Read)
    throw zorbel::FileChangedDuringReadError(chunkPlace(stored, origin) + zorbel::StoredBytes::failure(file_, outcome));
}

std::optional<uint64_t> StoredDataReader::unchunkedRunOffset(const std::vector<uint64_t>& start,
                                                             const std::vector<uint64_t>& count) const {
  if (chunked_ || dimensions_.empty()) return std::nullopt;
  for (size_t d = 1; d < dimensions_.size(); ++d)
    if (start[d] != 0 || count[d] != dimensions_[d]) return std::nullopt;
  // Within the data, whose size the checked selection bounds.
  const std::vector<uint64_t> row(dimensions_.begin() + 1, dimensions_.end());
  return start[0] * checkedProduct(row, elementSize_, "selection");
}

bool StoredDataReader::isOneChunk(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const {
  if (!chunked_) return false;
  const std::vector<uint64_t> shape = storage_.chunkShape();
  if (shape != count) return false;
  for (size_t d = 0; d < shape.size(); ++d)
    if (start[d] % shape[d] != 0) return false;
  return true;
}

template <typename Visit>
void StoredDataReader::forEachChunk(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                                    NeverWritten unwritten, Visit&& visit) const {
  const size_t rank = dimensions_.size();
  const std::vector<uint64_t> shape = grid();
  if (shape.size() != rank)
    throw std::runtime_error("chunk shape of rank " + std::to_string(shape.size()) + " in a dataset of rank " +
                             std::to_string(rank));
  // Chunks in grid units, from the first that the selection touches to the last.
  std::vector<uint64_t> first(rank), last(rank);
  for (size_t d = 0; d < rank; ++d) {
    first[d] = start[d] / shape[d];
    last[d] = (start[d] + count[d] - 1) / shape[d];
  }
  std::vector<uint64_t> chunk = first, origin(rank);
  while (true) {
    for (size_t d = 0; d < rank; ++d) origin[d] = chunk[d] * shape[d];
    visit(origin, shape, lookUp(origin, unwritten));
    size_t d = rank;
    while (d-- > 0) {
      if (++chunk[d] <= last[d]) break;
      chunk[d] = first[d];
    }
    if (d == static_cast<size_t>(-1)) return;
  }
}

std::optional<DataStorage::Stored> StoredDataReader::lookUp(const std::vector<uint64_t>& origin,
                                                            NeverWritten unwritten) const {
  if (unwritten == NeverWritten::Refuse) return storage_.bytes(origin);
  return storage_.find(origin);
}

std::vector<char> StoredDataReader::unwrittenElement() const {
  if (!fillValue_) return std::vector<char>(elementSize_, 0);
  if (!storage_.isAllocated() && !fillValue_->unallocatedReadable())
    throw std::out_of_range("no data can be read: storage never allocated and no fill value defined");
  return fillValue_->elementFill(elementSize_);
}

void StoredDataReader::requirePlausible(const DataStorage::Stored& chunk, uint64_t n) const {
  // A filter that is not supported bounds nothing: its refusal comes first, before a caller
  // takes room for the n bytes (a few stored bytes claiming gigabytes behind such a filter).
  pipeline_.requireSupported(chunk.filterMask);
  // The filters bound what a chunk of s stored bytes can decode to.
  const uint64_t possible = pipeline_.maxDecodedSize(chunk.size, chunk.filterMask);
  if (n > possible)
    throw MalformedFileError("malformed file: a chunk of " + std::to_string(chunk.size) + " stored bytes cannot hold " +
                             std::to_string(n) + " bytes of data");
}
