// The plugin layer's door to HDF5 data: a dataset opened by path (across external
// links), its shape and element type, and the decoding of its chunks.
// Every read hands out numbers in the machine's (little-endian) order, as libhdf5 reads them
// into native types: numbers stored big-endian are byte-reversed on the way (h5/ByteOrder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "compression/ElementSink.h"
#include "h5/data/DataStorage.h"
#include "h5/data/ReadRequest.h"
#include "h5/data/StorageReader.h"
#include "h5/file/H5File.h"
#include "h5/header/H5ObjectHeader.h"
#include "h5/names/ObjectLocator.h"

class Dataset {
 public:
  // What a read gives where storage was never written, and stored bytes inside one file's
  // mapping (h5/data/ReadRequest.h).
  using NeverWritten = ::NeverWritten;
  using FilePart = ::FilePart;

  Dataset() = default;
  // Resolves path in file, following external links relative to the directory of the
  // file that holds each link. A failed resolution writes "exception during path resolve: "
  // and the reason to standard error and throws std::out_of_range with the reason. A virtual
  // dataset reads its sources (see VirtualStorage); virtualDepth counts the virtual datasets
  // whose sources led here.
  Dataset(const H5File& file, const std::string& path, unsigned virtualDepth = 0);
  // The same with linked files, and the files of a virtual dataset's sources, opened by open.
  Dataset(const H5File& file, const std::string& path, const FileOpener& open);
  // The dataset of an object already found (ObjectLocator), with nothing written on failure.
  Dataset(LocatedObject located, unsigned virtualDepth);
  // The line a failed resolution writes to standard error, for callers that resolve themselves.
  static void reportFailedResolution(const std::exception& error);

  std::vector<uint64_t> dim() const { return dimensions; }
  uint64_t dataSize() const { return elementSize; }
  int32_t dataTypeId() const { return datatypeClass; }
  bool isSigned() const { return signedness; }
  bool isChunked() const;
  std::vector<uint64_t> chunkShape() const;
  // Bytes of one decoded chunk (chunked) or of the whole data (otherwise).
  uint64_t chunkDataSize() const;
  // Number of elements of the dataset (1 for a scalar).
  uint64_t elementCount() const;

  // Decodes the chunk that starts at the element offsets chunkOffset (or the whole data of an
  // unchunked dataset) into out, which holds at least chunkDataSize() bytes. The decoded size
  // must be exactly chunkDataSize(). Storage never written reads as the fill value.
  void read(void* out, const std::vector<size_t>& chunkOffset) const;

  // Reads the box of elements [start, start + count) in C order into out, gathering it from
  // every chunk it touches (edge chunks cropped). out holds product(count) * dataSize() bytes.
  // Where storage was never written: see NeverWritten. With Fill, std::out_of_range where
  // libhdf5 refuses too: nothing ever allocated and no fill value defined. A virtual dataset
  // gathers the selection from its sources; parts that no mapping covers read as the fill
  // value, and with Refuse a source that cannot be opened or a source chunk never written is
  // std::out_of_range after one line naming the source (libhdf5 reads fill values there).
  void readSelection(void* out, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                     NeverWritten unwritten = NeverWritten::Fill) const;

  // Finds every chunk of the selection without decoding any, and refuses (MalformedFileError)
  // stored data too small to hold what the selection needs: call it before allocating room for
  // a selection whose size comes from the file. Throws what readSelection throws for a chunk,
  // std::out_of_range for one never written.
  void requireStoredSelection(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const;

  // Hands the box of elements [start, start + count) to sink in C order, run by run, and
  // looks each chunk up once. A selection that is exactly one chunk, stored unfiltered or by a
  // filter that decodes block by block, goes to the sink straight from the decoder, once the
  // chunk is proven whole; any other is decoded whole (gathered from every chunk it touches)
  // before its first element is delivered. So a damaged chunk delivers nothing. A selection of
  // a virtual dataset that one source holds whole is handed to that source's readSelectionTo.
  // Throws what readSelection throws. With reached, the stored bytes the read takes (a virtual
  // dataset's: its sources') are appended there as the read comes to them, so that a caller
  // can let their pages go when done, also after a read that failed part-way.
  void readSelectionTo(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                       zorbel::ElementSink& sink, NeverWritten unwritten = NeverWritten::Fill,
                       std::vector<FilePart>* reached = nullptr) const;

  // The stored bytes a read of the selection would take, found without decoding or checking
  // them: a hint for read-ahead. Chunks never written and virtual sources that cannot be
  // opened are left out. Throws what the chunk lookup throws.
  std::vector<FilePart> storedParts(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const;

  // The read that readSelection and readSelectionTo make: the box [start, start + count) to
  // request.sink, as the request asks (ReadRequest).
  void read(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count, const ReadRequest& request) const;

 private:
  void parseDataSymbolTable();
  // The reader of the storage, for a dataset whose values can be handed out as stored.
  const StorageReader& requireStorage() const;
  void checkSelection(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const;

  H5File file;  // holds the mapping that storage points into
  H5ObjectHeader objectHeader;
  FileOpener openFile;  // how the files the dataset names (virtual sources) are opened
  DataStorage storage;
  std::shared_ptr<const StorageReader> reader;  // none without a layout
  unsigned virtualDepth = 0;
  std::vector<uint64_t> dimensions;
  uint64_t elementSize = 0;
  int32_t datatypeClass = -1;
  bool signedness = false;
  std::string valuesRefusal;  // why the elements' bytes are not their values, or empty
};
