// The seam between a dataset and its storage kind: how a selection of the dataset is read. One
// class per kind: StoredDataReader for data stored in this file (compact, contiguous and chunked;
// unchunked data are one chunk of the whole shape), VirtualDataReader for a virtual dataset's
// sources. makeStorageReader is the one switch on the kind.
//
// Dataset checks a selection (rank, bounds, not empty) and the element type before it forwards a
// read here; the readers take the selection as checked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "compression/FilterPipeline.h"
#include "h5/data/DataStorage.h"
#include "h5/data/ReadRequest.h"
#include "h5/header/H5DataLayoutMsg.h"
#include "h5/header/H5FillValueMsg.h"
#include "h5/names/ObjectLocator.h"

class StorageReader {
 public:
  virtual ~StorageReader() = default;

  // The extent the reads answer to: the stored sizes, or where a virtual dataset's unlimited
  // mappings end.
  virtual std::vector<uint64_t> extent() const = 0;
  // Hands the box [start, start + count) to request.sink in C order, in the machine's byte order
  // (see ReadRequest for how; Dataset::readSelectionTo for what each kind guarantees).
  virtual void read(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                    const ReadRequest& request) const = 0;
  // Decodes the whole chunk at chunkOffset (the whole data of unchunked storage) into out,
  // in the machine's byte order (Dataset::read).
  virtual void readChunk(char* out, const std::vector<uint64_t>& chunkOffset) const = 0;
  // Finds every chunk of the selection and refuses stored data too small for it
  // (Dataset::requireStoredSelection).
  virtual void requireStored(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const = 0;
  // The stored bytes a read of the selection would take (Dataset::storedParts).
  virtual std::vector<FilePart> storedParts(const std::vector<uint64_t>& start,
                                            const std::vector<uint64_t>& count) const = 0;
};

// What a dataset's header messages say, for the reader of its storage kind.
struct StorageDescription {
  H5File file;                // holds the mapping that storage points into
  FileSpan headerFile;        // the span the object header's addresses count from
  FileOpener open;            // how the files a virtual dataset names are opened
  unsigned virtualDepth = 0;  // virtual datasets whose sources led here
  H5DataLayoutMsg layout;
  DataStorage storage;
  zorbel::FilterPipeline pipeline;
  std::optional<H5FillValueMsg> fillValue;  // the fill value message, else the old one; none: zeros
  std::vector<uint64_t> dimensions, maxDimensions;
  uint64_t elementSize = 0;
  int32_t datatypeClass = -1;
  bool isSigned = false;
  bool bigEndian = false;
};

// The reader of the storage described; nothing for an object without a layout (not a dataset).
// To add a storage kind: its class beside these and a case here.
std::shared_ptr<const StorageReader> makeStorageReader(StorageDescription described);
