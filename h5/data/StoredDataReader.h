// Reads of data stored in the dataset's own file: compact, contiguous or chunked (DataStorage
// finds the bytes, FilterPipeline decodes a chunk). Compact and contiguous data are one chunk of
// the whole shape, at the origin. Big-endian numbers are put in the machine's order by one
// ByteReversingSink in front of the request's sink, on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "h5/data/ByteOrder.h"
#include "h5/data/StorageReader.h"

class StoredDataReader final : public StorageReader {
 public:
  explicit StoredDataReader(StorageDescription described);

  std::vector<uint64_t> extent() const override { return dimensions_; }
  // Streamed: a selection that is one run of unchunked data, or exactly one chunk stored
  // unfiltered or by a filter that decodes block by block, goes to the sink straight from where
  // it lies or from the decoder; any other is gathered whole first. InPlace: gathered in place.
  void read(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
            const ReadRequest& request) const override;
  void readChunk(char* out, const std::vector<uint64_t>& chunkOffset) const override;
  void requireStored(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const override;
  std::vector<FilePart> storedParts(const std::vector<uint64_t>& start,
                                    const std::vector<uint64_t>& count) const override;

  // Hands the elements stored unfiltered at stored.data + offset to sink, from the mapping or
  // with pread, whichever the page cache makes cheaper (zorbel::deliverUnfiltered): no copy of
  // a large frame through the mapping. A file that shrank or was rewritten under the read is
  // zorbel::FileChangedError naming the chunk at origin (see chunkPlace). The one place that
  // delivers unfiltered stored bytes to a sink.
  void deliverUnfiltered(const DataStorage::Stored& stored, uint64_t offset, uint64_t elements,
                         zorbel::ElementSink& sink, const std::vector<uint64_t>& origin) const;

 private:
  // What a read hands its elements to: sink, or reversing in front of it for numbers stored
  // big-endian (the one place that decides).
  zorbel::ElementSink& inMachineOrder(zorbel::ElementSink& sink, zorbel::ByteReversingSink& reversing) const {
    return bigEndian_ ? static_cast<zorbel::ElementSink&>(reversing) : sink;
  }
  // Every chunk of the selection, decoded and gathered in stored byte order into selection.
  void gather(char* selection, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
              const ReadRequest& request) const;
  // The one-chunk and one-run paths of a streamed read; false when the selection is neither.
  bool stream(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count, uint64_t elements,
              const ReadRequest& request, zorbel::ElementSink& target) const;
  // Decodes a stored chunk whose first element is at origin (or the whole data) into exactly
  // n bytes at out. A checksum mismatch names the chunk: origin and file offset.
  // Read from the mapping under MappedReadGuard: a file that shrank under the read is
  // zorbel::FileChangedError naming the chunk.
  void decode(const DataStorage::Stored& stored, const std::vector<uint64_t>& origin, char* out, uint64_t n) const;
  // decode of a filtered chunk whose stored bytes were copied to staged.
  void decodeStaged(const DataStorage::Stored& stored, const char* staged, const std::vector<uint64_t>& origin,
                    char* out, uint64_t n) const;
  // Runs read(), which reads the stored bytes from the mapping, guarded as decode is.
  template <typename Read>
  void readGuarded(const DataStorage::Stored& stored, const std::vector<uint64_t>& origin, Read&& read) const;
  // "chunk at element (...), byte 0x... of the file" (origin empty for unchunked storage).
  std::string chunkPlace(const DataStorage::Stored& stored, const std::vector<uint64_t>& origin) const;
  // Where the selection starts in the data of unchunked storage, in bytes, when it is one run
  // there (every dimension after the first taken whole); nothing otherwise.
  std::optional<uint64_t> unchunkedRunOffset(const std::vector<uint64_t>& start,
                                             const std::vector<uint64_t>& count) const;
  // True when the selection is exactly one chunk of chunked storage.
  bool isOneChunk(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const;
  // Calls visit(origin, shape, stored) for every chunk the selection touches, in C order (the
  // one chunk of the whole shape for unchunked storage); stored is empty for a chunk never
  // written (with Refuse, std::out_of_range instead).
  template <typename Visit>
  void forEachChunk(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count, NeverWritten unwritten,
                    Visit&& visit) const;
  // The stored bytes of the chunk at origin, or nothing where never written (Fill only).
  std::optional<DataStorage::Stored> lookUp(const std::vector<uint64_t>& origin, NeverWritten unwritten) const;
  // The bytes of one element that storage never written reads as.
  std::vector<char> unwrittenElement() const;
  void requirePlausible(const DataStorage::Stored& chunk, uint64_t n) const;
  // The chunk shape; the whole shape when unchunked.
  std::vector<uint64_t> grid() const { return chunked_ ? storage_.chunkShape() : dimensions_; }
  // Bytes of one decoded chunk (the whole data when unchunked).
  uint64_t chunkBytes() const;

  H5File file_;
  DataStorage storage_;
  zorbel::FilterPipeline pipeline_;
  std::optional<H5FillValueMsg> fillValue_;
  std::vector<uint64_t> dimensions_;
  uint64_t elementSize_ = 0;
  bool chunked_ = false;
  bool bigEndian_ = false;
};
