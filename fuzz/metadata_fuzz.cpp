// Fuzz target: the reader's metadata views alone, over a whole HDF5 structure image.
//
// The input (fuzz/MetadataInput.h) picks a parser and the position of a structure in the image,
// and the views of h5/ are driven over a FileSpan of exactly the image's bytes: object header
// messages (dataspace, datatype, layout with a virtual dataset's mapping list, fill value, filter
// pipeline, link, link info, symbol table), chunk lookups through every chunk index (version-1
// B-tree, single chunk, implicit, fixed array, extensible array, version-2 B-tree), fractal and
// local heaps, symbol table nodes and the name lookups of groups. Refusals (std::exception) are the expected answer to
// damaged bytes; a crash, a sanitizer report or a broken promise is a finding:
//   a chunk lookup that succeeds with bytes outside the image, or with an `available` that is
//   not the distance to the image's end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/MetadataInput.h"
#include "h5/btree/H5BTreeVersion2.h"
#include "h5/chunks/ChunkIndex.h"
#include "h5/chunks/H5ExtensibleArrayHeader.h"
#include "h5/chunks/H5FixedArrayHeader.h"
#include "h5/data/VirtualMapping.h"
#include "h5/header/H5DataLayoutMsg.h"
#include "h5/header/H5DataspaceMsg.h"
#include "h5/header/H5DatatypeMsg.h"
#include "h5/header/H5FillValueMsg.h"
#include "h5/header/H5FilterMsg.h"
#include "h5/header/H5LinkInfoMsg.h"
#include "h5/header/H5LinkMsg.h"
#include "h5/header/H5ObjectHeader.h"
#include "h5/header/H5SymbolTableMsg.h"
#include "h5/heap/H5FractalHeap.h"
#include "h5/heap/H5LocalHeap.h"
#include "h5/names/H5SymbolTableEntry.h"
#include "h5/names/H5SymbolTableNode.h"

namespace {

using fuzzinput::Parser;

// Elements, records or objects looked at per structure: enough to reach every block kind of
// the seeds, few enough to keep an input fast.
constexpr uint64_t kProbes = 16;
// Names looked up in a group: the seeds' member names, and one that no seed has.
const char* const kNames[] = {"entry", "chunked", "soft", "link_0", "link_7", "missing"};

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "metadata_fuzz: broken promise: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Runs one step; a refusal of damaged bytes ends only that step.
void attempt(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

void requireInside(const FileSpan& file, const char* data, uint64_t size, const char* what) {
  if (data < file.base() || !file.contains(static_cast<uint64_t>(data - file.base()), size))
    finding(std::string(what) + " outside the image");
}

void parseMessage(const H5HeaderMessage& message) {
  switch (message.type) {
    case H5ObjectHeader::kDataspaceType: {
      const H5DataspaceMsg dataspace(message.object);
      dataspace.dimensions();
      dataspace.maximumDimensions();
      break;
    }
    case H5ObjectHeader::kDatatypeType: {
      const H5DatatypeMsg datatype(message.object);
      datatype.typeId();
      datatype.dataSize();
      datatype.isSigned();
      datatype.isBigEndian();
      break;
    }
    case H5ObjectHeader::kDataLayoutType: {
      const H5DataLayoutMsg layout(message.object, message.size);
      if (layout.isChunked()) layout.chunkIndexAddress();
      if (layout.layoutClass() == H5DataLayoutMsg::kVirtual) {
        const auto object = layout.virtualMappingObject();
        VirtualMapping(message.object.file(), object.heapAddress, object.index);
      }
      break;
    }
    case H5ObjectHeader::kFillValueType:
    case H5ObjectHeader::kFillValueOldType: {
      const H5FillValueMsg fill(message.object, message.size, message.type);
      fill.fillTime();
      fill.allocationTime();
      const std::vector<char> value = fill.value();
      fill.elementFill(value.empty() ? 1 : value.size());
      break;
    }
    case H5ObjectHeader::kFilterPipelineType: {
      const H5FilterMsg filters(message.object, message.size);
      for (int i = 0; i < filters.nFilters(); ++i) filters.clientData(i);
      break;
    }
    case H5ObjectHeader::kLinkType: H5LinkMsg{message.object}; break;
    case H5ObjectHeader::kLinkInfoType: {
      const H5LinkInfoMsg info(message.object);
      info.getFractalHeapAddress();
      info.getBTreeAddress();
      break;
    }
    case H5ObjectHeader::kSymbolTableType: {
      const H5SymbolTableMsg table(message.object);
      table.getAddressOfBTree();
      table.getAddressOfHeap();
      break;
    }
    default: break;
  }
}

void objectHeaderMessages(const FileSpan& file, uint64_t position) {
  const H5ObjectHeader header(file, position);
  for (int i = 0; i < header.numberOfMessages(); ++i) attempt([&] { parseMessage(header.headerMessage(i)); });
}

struct DatasetMessages {
  std::optional<H5DataLayoutMsg> layout;
  std::optional<H5DataLayoutMsg::Extent> extent;
  uint64_t elementSize = 1;
};

DatasetMessages datasetMessages(const H5ObjectHeader& header) {
  DatasetMessages found;
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    attempt([&] {
      if (message.type == H5ObjectHeader::kDataLayoutType) found.layout.emplace(message.object, message.size);
      if (message.type == H5ObjectHeader::kDataspaceType)
        found.extent = H5DataLayoutMsg::extentOf(H5DataspaceMsg(message.object));
      if (message.type == H5ObjectHeader::kDatatypeType) found.elementSize = H5DatatypeMsg(message.object).dataSize();
    });
  }
  return found;
}

// Chunks at the corners and along the diagonal of the chunk grid, each looked up from the root.
void chunkLookup(const FileSpan& file, uint64_t position) {
  const DatasetMessages dataset = datasetMessages(H5ObjectHeader(file, position));
  if (!dataset.layout) return;
  const H5DataLayoutMsg& layout = *dataset.layout;
  const std::vector<uint64_t> shape = layout.chunkShape();
  // Without a dataspace: a synthetic extent of four chunks along every dimension.
  H5DataLayoutMsg::Extent extent = dataset.extent.value_or(H5DataLayoutMsg::Extent{});
  if (!dataset.extent)
    for (const uint64_t c : shape) extent.dims.push_back(c < (~uint64_t{0} >> 2) ? 4 * c : c);
  for (uint64_t k = 0; k < kProbes; ++k) {
    std::vector<uint64_t> offset;
    for (size_t u = 0; u < extent.dims.size(); ++u) {
      const uint64_t chunk = u < shape.size() && shape[u] ? shape[u] : 1;
      const uint64_t chunks = extent.dims[u] / chunk + (extent.dims[u] % chunk != 0);
      offset.push_back(chunks == 0 ? 0 : (k == kProbes - 1 ? chunks - 1 : k % chunks) * chunk);
    }
    attempt([&] {
      const H5DataLayoutMsg::ConstDataPointer data = findStoredData(layout, dataset.elementSize, extent, offset);
      requireInside(file, data.data, data.size, "chunk lookup: the chunk");
      if (data.available != file.length() - static_cast<uint64_t>(data.data - file.base()))
        finding("chunk lookup: available is not the distance to the image's end");
    });
  }
}

void fixedArray(const FileSpan& file, uint64_t position) {
  const H5FixedArrayHeader array(file, position);
  const uint64_t n = array.numElements();
  for (uint64_t i = 0; i < kProbes && i < n; ++i) attempt([&] { array.element(i); });
  if (n > 0) attempt([&] { array.element(n - 1); });
  attempt([&] { array.element(n); });
}

void extensibleArray(const FileSpan& file, uint64_t position) {
  const H5ExtensibleArrayHeader array(file, position);
  // The index block's elements, then the first element of each super block.
  for (uint64_t i = 0; i < kProbes; ++i) attempt([&] { array.element(i); });
  for (uint64_t s = 0; s < array.superBlockCount() && s < 64; ++s)
    attempt([&] { array.element(array.numElements() + ((uint64_t{1} << s) - 1)); });
}

void bTreeVersion2(const FileSpan& file, uint64_t position) {
  const H5BTreeVersion2 tree(file, position);
  for (const char* name : kNames) attempt([&] { tree.getLinkAddressByName(name); });
  for (uint64_t k = 0; k < kProbes; ++k) {
    // Scaled offsets of one to three dimensions: (k), (k, 0), (k / 4, k % 4, 0).
    for (const std::vector<uint64_t>& offsets : {std::vector<uint64_t>{k}, {k, 0}, {k / 4, k % 4, 0}})
      attempt([&] { tree.findChunk(offsets); });
  }
}

void fractalHeap(const FileSpan& file, uint64_t position) {
  const H5FractalHeap heap(file, position);
  for (uint64_t k = 0; k < kProbes; ++k) {
    attempt([&] {
      // Offsets spread over the first blocks, and far beyond them.
      const uint64_t offset = k < kProbes / 2 ? k * 37 : (uint64_t{1} << (2 * k)) + k;
      heap.getHeapObject(offset).readIntegerAt(0, 1);
    });
  }
}

void localHeap(const FileSpan& file, uint64_t position) {
  const H5LocalHeap heap(file, position);
  const uint64_t size = heap.dataSegmentSize();
  for (uint64_t k = 0; k < kProbes; ++k) attempt([&] { heap.stringAt(k * 8 < size ? k * 8 : k); });
  attempt([&] { heap.stringAt(size); });
}

void symbolTableNode(const FileSpan& file, uint64_t position) {
  const H5SymbolTableNode node(file, position);
  attempt([&] { node.checkEntries(); });
  const int symbols = node.numberOfSymbols();
  for (int i = 0; i < symbols && i < static_cast<int>(kProbes); ++i) {
    attempt([&] {
      const H5SymbolTableEntry entry = node.entry(i);
      entry.linkNameOffset();
      entry.objectHeaderAddress();
      if (entry.cacheType() == H5SymbolTableEntry::kGroupCached) {
        entry.getAddressOfBTree();
        entry.getAddressOfHeap();
      }
      if (entry.cacheType() == H5SymbolTableEntry::kSoftLinkCached) entry.getOffsetToLinkValue();
    });
  }
}

void groupLookup(const FileSpan& file, uint64_t position) {
  const H5ObjectHeader header(file, position);
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    for (const char* name : kNames) {
      attempt([&] {
        if (message.type == H5ObjectHeader::kLinkInfoType) H5LinkInfoMsg(message.object).getLinkMessage(file, name);
        if (message.type == H5ObjectHeader::kSymbolTableType) {
          const H5SymbolTableMsg table(message.object);
          H5SymbolTableEntry::findInSymbolTable(file, table.getAddressOfBTree(), table.getAddressOfHeap(), name);
        }
      });
    }
  }
}

void parse(Parser parser, const FileSpan& file, uint64_t position) {
  switch (parser) {
    case Parser::ObjectHeaderMessages: return objectHeaderMessages(file, position);
    case Parser::ChunkLookup: return chunkLookup(file, position);
    case Parser::FixedArray: return fixedArray(file, position);
    case Parser::ExtensibleArray: return extensibleArray(file, position);
    case Parser::BTreeVersion2: return bTreeVersion2(file, position);
    case Parser::FractalHeap: return fractalHeap(file, position);
    case Parser::LocalHeap: return localHeap(file, position);
    case Parser::SymbolTableNode: return symbolTableNode(file, position);
    case Parser::GroupLookup: return groupLookup(file, position);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < fuzzinput::kMetadataPrefix) return 0;
  const auto parser = static_cast<Parser>(data[0] % fuzzinput::kParserCount);
  uint64_t position = 0;
  for (size_t b = 0; b < fuzzinput::kPositionBytes; ++b) position |= uint64_t{data[1 + b]} << (8 * b);
  // A copy of exactly the image's size, so that a read past its end is seen.
  const std::vector<char> image(data + fuzzinput::kMetadataPrefix, data + size);
  const FileSpan file(image.empty() ? nullptr : image.data(), image.size());
  attempt([&] { parse(parser, file, position); });
  return 0;
}
