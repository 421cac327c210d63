#include "h5/data/Dataset.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "compression/FilterPipeline.h"
#include "h5/file/CheckedArithmetic.h"
#include "h5/file/ErrorLine.h"
#include "h5/header/H5DataLayoutMsg.h"
#include "h5/header/H5DatatypeMsg.h"
#include "h5/header/H5FillValueMsg.h"
#include "h5/header/H5FilterMsg.h"
#include "h5/names/ObjectLocator.h"

namespace {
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

Dataset::Dataset(LocatedObject located, unsigned depth)
    : file(std::move(located.file)),
      objectHeader(std::move(located.header)),
      openFile(std::move(located.open)),
      virtualDepth(depth) {
  parseDataSymbolTable();
}

void Dataset::parseDataSymbolTable() {
  std::vector<uint64_t> maxDimensions;
  H5DataLayoutMsg layout;
  bool hasLayout = false;
  bool hasNewFillValue = false;
  zorbel::FilterPipeline pipeline;
  std::optional<H5FillValueMsg> fillValue;  // the fill value message, else the old one; none: zeros
  bool bigEndian = false;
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
        valuesRefusal = datatype.valuesRefusal();
        break;
      }
      case H5ObjectHeader::kDataLayoutType:
        layout = H5DataLayoutMsg(message.object, message.size);
        hasLayout = true;
        break;
      case H5ObjectHeader::kFillValueType:
        fillValue.emplace(message.object, message.size, message.type);
        hasNewFillValue = true;
        break;
      case H5ObjectHeader::kFillValueOldType:
        // libhdf5 reads the old message only when there is no newer one.
        if (!hasNewFillValue) fillValue.emplace(message.object, message.size, message.type);
        break;
      case H5ObjectHeader::kFilterPipelineType: {
        const H5FilterMsg filters(message.object, message.size);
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
  reader = makeStorageReader({file, objectHeader.file(), openFile, virtualDepth, std::move(layout), storage,
                              std::move(pipeline), std::move(fillValue), dimensions, std::move(maxDimensions),
                              elementSize, datatypeClass, signedness, bigEndian});
  // Unlimited mappings of a virtual dataset make the extent what the sources hold, not what was stored.
  if (reader) dimensions = reader->extent();
}

const StorageReader& Dataset::requireStorage() const {
  storage.requirePresent();
  if (!valuesRefusal.empty()) throw std::runtime_error(valuesRefusal);
  return *reader;
}

bool Dataset::isChunked() const { return storage.isChunked(); }

std::vector<uint64_t> Dataset::chunkShape() const { return storage.chunkShape(); }

uint64_t Dataset::chunkDataSize() const {
  return checkedProduct(isChunked() ? storage.chunkShape() : dimensions, elementSize, "chunk size");
}

uint64_t Dataset::elementCount() const { return checkedProduct(dimensions, 1, "element count"); }

void Dataset::read(void* out, const std::vector<size_t>& chunkOffset) const {
  requireStorage().readChunk(static_cast<char*>(out), std::vector<uint64_t>(chunkOffset.begin(), chunkOffset.end()));
}

std::vector<Dataset::FilePart> Dataset::storedParts(const std::vector<uint64_t>& start,
                                                    const std::vector<uint64_t>& count) const {
  checkSelection(start, count);
  if (checkedProduct(count, 1, "selection") == 0) return {};
  return requireStorage().storedParts(start, count);
}

void Dataset::requireStoredSelection(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const {
  checkSelection(start, count);
  if (checkedProduct(count, 1, "selection") == 0) return;
  requireStorage().requireStored(start, count);
}

void Dataset::readSelection(void* out, const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                            NeverWritten unwritten) const {
  SelectionBuffer buffer(static_cast<char*>(out), elementSize);
  read(start, count, {buffer, ReadRequest::Delivery::InPlace, unwritten, nullptr});
}

void Dataset::readSelectionTo(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                              zorbel::ElementSink& sink, NeverWritten unwritten, std::vector<FilePart>* reached) const {
  read(start, count, {sink, ReadRequest::Delivery::Streamed, unwritten, reached});
}

void Dataset::read(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count,
                   const ReadRequest& request) const {
  checkSelection(start, count);
  if (checkedProduct(count, 1, "selection") == 0) return;
  requireStorage().read(start, count, request);
}

void Dataset::checkSelection(const std::vector<uint64_t>& start, const std::vector<uint64_t>& count) const {
  const size_t rank = dimensions.size();
  if (start.size() != rank || count.size() != rank)
    throw std::runtime_error("selection of rank " + std::to_string(start.size()) + " in a dataset of rank " +
                             std::to_string(rank));
  for (size_t d = 0; d < rank; ++d)
    if (start[d] > dimensions[d] || count[d] > dimensions[d] - start[d])
      throw std::out_of_range("selection outside the dataset");
  checkedProduct(count, elementSize, "selection");
}
