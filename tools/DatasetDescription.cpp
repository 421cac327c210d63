#include "DatasetDescription.h"

#include <stdexcept>

#include "ObjectLocator.h"
#include "h5/data/Dataset.h"
#include "h5/file/H5File.h"
#include "plugin/SeriesLayout.h"

namespace {

using zorbel::series::kFixedPointClass;
using zorbel::series::kFloatingPointClass;

std::string layoutName(uint8_t layoutClass) {
  switch (layoutClass) {
    case H5DataLayoutMsg::kCompact: return "compact";
    case H5DataLayoutMsg::kContiguous: return "contiguous";
    case H5DataLayoutMsg::kChunked: return "chunked";
    case H5DataLayoutMsg::kVirtual: return "virtual";
    default: return "class " + std::to_string(layoutClass);
  }
}

std::string chunkIndexName(const H5DataLayoutMsg& layout) {
  if (layout.version() < 4) return "version-1 B-tree";
  switch (layout.chunkIndexingType()) {
    case H5DataLayoutMsg::kSingleChunkIndex: return "single chunk";
    case H5DataLayoutMsg::kImplicitIndex: return "implicit";
    case H5DataLayoutMsg::kFixedArrayIndex: return "fixed array";
    case H5DataLayoutMsg::kExtensibleArrayIndex: return "extensible array";
    case H5DataLayoutMsg::kBTreeV2Index: return "version-2 B-tree";
    default: return "type " + std::to_string(layout.chunkIndexingType());
  }
}

// The messages of a dataset's header that describe its storage.
}  // namespace

StorageMessages storageMessages(const H5ObjectHeader& header) {
  StorageMessages found;
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    switch (message.type) {
      case H5ObjectHeader::kDataspaceType: found.dataspace.emplace(message.object); break;
      case H5ObjectHeader::kDatatypeType: found.datatype.emplace(message.object); break;
      case H5ObjectHeader::kDataLayoutType: found.layout.emplace(message.object, message.size); break;
      case H5ObjectHeader::kFilterPipelineType: found.filters.emplace(message.object, message.size); break;
      default: break;
    }
  }
  if (!found.dataspace || !found.datatype || !found.layout)
    throw std::runtime_error("the object is not a dataset (no dataspace, datatype or data layout message)");
  return found;
}

std::string typeName(const DatasetLayout& layout) {
  const std::string bits = std::to_string(layout.elementSize * 8) + "-bit";
  const std::string order = layout.bigEndian ? " big-endian" : "";
  switch (layout.typeClass) {
    case kFixedPointClass: return std::string(layout.isSigned ? "signed " : "unsigned ") + bits + order + " integer";
    case kFloatingPointClass: return bits + order + " float";
    default:
      return "datatype class " + std::to_string(layout.typeClass) + " of " + std::to_string(layout.elementSize) +
             " bytes";
  }
}

std::string filterLabel(const DatasetLayout::Filter& filter) {
  std::string label = std::to_string(filter.id);
  switch (filter.id) {
    case H5FilterMsg::kLz4Id: label += " LZ4"; break;
    case H5FilterMsg::kBitshuffleId:
      label += " bitshuffle";
      // The fifth client data value says what follows the bit transform.
      if (filter.clientData.size() >= 5) {
        const int32_t compression = filter.clientData[4];
        label += compression == 2 ? "+LZ4" : compression == 0 ? " (uncompressed)" : compression == 3 ? "+zstd" : "+?";
      }
      break;
    default:
      if (!filter.name.empty()) label += " " + filter.name;
  }
  return label;
}

DatasetLayout describeDataset(const std::string& fileName, const std::string& path) {
  const LocatedObject located = locateObject(fileName, path);
  const StorageMessages messages = storageMessages(located.header);
  DatasetLayout layout;
  layout.dims = messages.dataspace->dimensions();
  layout.maxDims = messages.dataspace->maximumDimensions();
  layout.elementSize = messages.datatype->dataSize();
  layout.typeClass = messages.datatype->typeId();
  layout.isSigned = messages.datatype->isSigned();
  layout.bigEndian = messages.datatype->isBigEndian();
  layout.layoutVersion = messages.layout->version();
  layout.layout = layoutName(messages.layout->layoutClass());
  layout.isVirtual = messages.layout->layoutClass() == H5DataLayoutMsg::kVirtual;
  if (layout.isVirtual) {
    // A virtual dataset with unlimited mappings stores a shape that is not its extent: the
    // extent is what its sources give, as libhdf5 reports it. When the sources cannot give it,
    // the stored shape stays and the read that follows reports why.
    try {
      const H5File file(fileName);
      layout.dims = Dataset(file, path).dim();
    } catch (const std::exception&) {
    }
  }
  if (messages.layout->isChunked()) {
    layout.chunk = messages.layout->chunkShape();
    layout.chunkIndex = chunkIndexName(*messages.layout);
  }
  if (messages.filters)
    for (int i = 0; i < messages.filters->nFilters(); ++i) {
      const FilterDescription& filter = messages.filters->filter(i);
      layout.filters.push_back({filter.id, filter.name, filter.clientData});
    }
  return layout;
}
