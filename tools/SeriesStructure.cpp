/*
 * Describes how a series is stored, working from links, object headers and chunk indexes without
 * decoding pixels. walkPath follows a path name by name and records each link; listDataFiles uses
 * it on the numbered frame datasets, then resolves each path and describes what it leads to.
 * describeDataset and chunkSizes both locate the object and collect its messages through
 * storageMessages, which guarantees that dataspace, datatype and layout are present. Throughout,
 * std::out_of_range stands for something that is not there and is often handled locally, while
 * other exceptions mean trouble with the structure.
 */
#include "SeriesStructure.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "ObjectLocator.h"
#include "h5/H5DataLayoutMsg.h"
#include "h5/H5DataspaceMsg.h"
#include "h5/H5DatatypeMsg.h"
#include "h5/H5FilterMsg.h"
#include "h5/H5LinkInfoMsg.h"
#include "h5/H5LinkMsg.h"
#include "h5/H5ObjectHeader.h"
#include "h5/H5Path.h"
#include "h5/H5Superblock.h"
#include "h5/H5SymbolTableEntry.h"
#include "h5/H5SymbolTableMsg.h"
#include "plugin/SeriesLayout.h"

namespace {

using zorbel::series::kFixedPointClass;
using zorbel::series::kFloatingPointClass;

// Chunks visited at most for the chunk statistics.
constexpr uint64_t kMaxChunksWalked = uint64_t{1} << 24;

std::string joinPath(const std::string& holder, const std::string& name) {
  // The root already ends in a slash: "/" and "entry" give "/entry", while "/entry" and "data"
  // give "/entry/data".
  return holder == "/" ? "/" + name : holder + "/" + name;
}

const char* linkKindName(int32_t type) {
  switch (type) {
    case H5LinkMsg::kHardLink:
      return "hard";
    case H5LinkMsg::kSoftLink:
      return "soft";
    case H5LinkMsg::kExternalLink:
      return "external";
    default:
      return "user-defined";
  }
}

// For hard and user-defined links the target is left as it was, which is empty for a step fresh
// from walkPath.
void describeLinkMsg(const H5LinkMsg& link, LinkStep& step) {
  step.kind = linkKindName(link.linkType());
  if (link.linkType() == H5LinkMsg::kSoftLink) step.target = link.targetPath();
  if (link.linkType() == H5LinkMsg::kExternalLink) step.target = link.targetFile() + ":" + link.targetPath();
}

// Finds the link called step.name among the group's links and fills in its kind.
void findLink(const FileSpan& file, const H5ObjectHeader& group, LinkStep& step) {
  for (int i = 0; i < group.numberOfMessages(); ++i) {
    const H5HeaderMessage message = group.headerMessage(i);
    switch (message.type) {
      case H5ObjectHeader::kLinkType: {
        const H5LinkMsg link(message.object);
        // Leaves the switch, not the loop: each link message holds one link, so the next message
        // may be the wanted one.
        if (link.linkName() != step.name) break;
        describeLinkMsg(link, step);
        return;
      }
      case H5ObjectHeader::kLinkInfoType: {
        const H5LinkInfoMsg info(message.object);
        // Without a fractal heap this message holds no links itself; the group's links are then in
        // link messages, which the loop also visits.
        if (info.getFractalHeapAddress() == kUndefinedAddress) break;
        // A name that is not found arrives as std::out_of_range and lets the scan go on to the
        // remaining messages. Other exceptions pass to the caller.
        try {
          describeLinkMsg(info.getLinkMessage(file, step.name), step);
          return;
        } catch (const std::out_of_range&) {
        }
        break;
      }
      case H5ObjectHeader::kSymbolTableType: {
        const H5SymbolTableMsg table(message.object);
        try {
          const H5SymbolTableEntry entry =
              H5SymbolTableEntry::findInSymbolTable(file, table.getAddressOfBTree(), table.getAddressOfHeap(), step.name);
          // The entry's cache type tells a soft link; any other cache type is shown as hard.
          step.kind = entry.cacheType() == H5SymbolTableEntry::kSoftLinkCached ? "soft" : "hard";
          return;
        } catch (const std::out_of_range&) {
        }
        break;
      }
      default:
        break;
    }
  }
  // Reached only when no message of the group yielded the name, since each match returns at once.
  step.kind = "missing";
}

std::string layoutName(uint8_t layoutClass) {
  switch (layoutClass) {
    case H5DataLayoutMsg::kCompact:
      return "compact";
    case H5DataLayoutMsg::kContiguous:
      return "contiguous";
    case H5DataLayoutMsg::kChunked:
      return "chunked";
    default:
      return "class " + std::to_string(layoutClass);
  }
}

std::string chunkIndexName(const H5DataLayoutMsg& layout) {
  // The index type is a field of version 4 layouts; earlier versions index chunks with a version-1
  // B-tree, so the type must not be consulted for them.
  if (layout.version() < 4) return "version-1 B-tree";
  switch (layout.chunkIndexingType()) {
    case H5DataLayoutMsg::kSingleChunkIndex:
      return "single chunk";
    case H5DataLayoutMsg::kImplicitIndex:
      return "implicit";
    case H5DataLayoutMsg::kFixedArrayIndex:
      return "fixed array";
    case H5DataLayoutMsg::kExtensibleArrayIndex:
      return "extensible array";
    case H5DataLayoutMsg::kBTreeV2Index:
      return "version-2 B-tree";
    default:
      return "type " + std::to_string(layout.chunkIndexingType());
  }
}

// The messages of a dataset's header that describe its storage.
struct StorageMessages {
  std::optional<H5DataspaceMsg> dataspace;
  std::optional<H5DatatypeMsg> datatype;
  std::optional<H5DataLayoutMsg> layout;
  std::optional<H5FilterMsg> filters;
};

// Gathers the messages in one pass over the header. If a type occurs twice, the later message
// replaces the earlier one.
StorageMessages storageMessages(const H5ObjectHeader& header) {
  StorageMessages found;
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const H5HeaderMessage message = header.headerMessage(i);
    switch (message.type) {
      case H5ObjectHeader::kDataspaceType:
        found.dataspace.emplace(message.object);
        break;
      case H5ObjectHeader::kDatatypeType:
        found.datatype.emplace(message.object);
        break;
      case H5ObjectHeader::kDataLayoutType:
        found.layout.emplace(message.object, message.size);
        break;
      case H5ObjectHeader::kFilterPipelineType:
        found.filters.emplace(message.object, message.size);
        break;
      default:
        break;
    }
  }
  // Callers dereference these three without a check, so they must be present here. The filter
  // message stays optional, as an unfiltered dataset has none.
  if (!found.dataspace || !found.datatype || !found.layout)
    throw std::runtime_error("the object is not a dataset (no dataspace, datatype or data layout message)");
  return found;
}

}  // namespace

// A symbol table or a fractal heap settles the answer at once. Compact links can only be concluded
// after the whole scan, because a heap may be named in a later message. A link info message
// without a heap also counts as compact, so an empty group of that form is not "unknown".
std::string groupStorage(const H5ObjectHeader& group) {
  bool linkMessages = false;
  for (int i = 0; i < group.numberOfMessages(); ++i) {
    const H5HeaderMessage message = group.headerMessage(i);
    if (message.type == H5ObjectHeader::kSymbolTableType) return "symbol table";
    if (message.type == H5ObjectHeader::kLinkInfoType &&
        H5LinkInfoMsg(message.object).getFractalHeapAddress() != kUndefinedAddress)
      return "dense links";
    if (message.type == H5ObjectHeader::kLinkType || message.type == H5ObjectHeader::kLinkInfoType) linkMessages = true;
  }
  return linkMessages ? "compact links" : "unknown";
}

std::vector<LinkStep> walkPath(const FileSpan& file, const std::string& path) {
  const H5Superblock superblock(file);
  std::vector<LinkStep> steps;
  std::string holder = "/";
  for (const std::string& name : H5Path(path)) {
    // Each holder is resolved again from the root, so a soft link passed on the way is followed by
    // the resolver while holder keeps the names as given in the path.
    const ResolvedPath group = superblock.resolve(H5Path(holder));
    LinkStep step{holder, groupStorage(group.objectHeader), name, "", ""};
    findLink(file, group.objectHeader, step);
    // Recorded before the test below, so the link that ends the walk is the last step. For
    // /entry/data/data_000001 the holders are "/", "/entry" and "/entry/data".
    steps.push_back(step);
    if (step.kind != "hard" && step.kind != "soft") break;  // external, user-defined or missing: the walk ends here
    holder = joinPath(holder, name);
  }
  return steps;
}

std::string typeName(const DatasetLayout& layout) {
  // The stored size is in bytes: 2 gives "16-bit".
  const std::string bits = std::to_string(layout.elementSize * 8) + "-bit";
  const std::string order = layout.bigEndian ? " big-endian" : "";
  switch (layout.typeClass) {
    case kFixedPointClass:
      return std::string(layout.isSigned ? "signed " : "unsigned ") + bits + order + " integer";
    case kFloatingPointClass:
      return bits + order + " float";
    default:
      return "datatype class " + std::to_string(layout.typeClass) + " of " + std::to_string(layout.elementSize) +
             " bytes";
  }
}

std::string filterLabel(const DatasetLayout::Filter& filter) {
  std::string label = std::to_string(filter.id);
  switch (filter.id) {
    case H5FilterMsg::kLz4Id:
      label += " LZ4";
      break;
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
  // For other layouts chunk and chunkIndex stay empty.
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

// Visits the whole chunk grid and asks the layout for each chunk's stored bytes, of which only the
// size is kept. The vector stored therefore holds written chunks in grid order, with gaps counted
// in missing and not marked by position.
ChunkSizes chunkSizes(const std::string& fileName, const std::string& path) {
  const LocatedObject located = locateObject(fileName, path);
  const StorageMessages messages = storageMessages(located.header);
  const H5DataLayoutMsg& layout = *messages.layout;
  if (!layout.isChunked()) throw std::runtime_error("the dataset is not chunked");
  const H5DataLayoutMsg::Extent extent = H5DataLayoutMsg::extentOf(*messages.dataspace);
  const std::vector<uint64_t> chunk = layout.chunkShape();
  // The loops below index both shapes with the same d, so the ranks must agree.
  if (chunk.size() != extent.dims.size()) throw std::runtime_error("the chunk shape's rank differs from the dataset's");
  const uint64_t elementSize = messages.datatype->dataSize();

  ChunkSizes sizes;
  sizes.decodedSize = elementSize;
  uint64_t chunkCount = 1;
  std::vector<uint64_t> grid(chunk.size());
  for (size_t d = 0; d < chunk.size(); ++d) {
    // Rounds up so that a partial chunk at the edge counts: 1000 elements in chunks of 300 give 3
    // + 1 = 4. A dimension of length zero gives no chunks, and then nothing is visited.
    grid[d] = extent.dims[d] / chunk[d] + (extent.dims[d] % chunk[d] != 0);
    // Tests by division before multiplying, so the product cannot overflow; the zero test keeps
    // the division valid.
    if (grid[d] != 0 && chunkCount > kMaxChunksWalked / grid[d])
      throw std::runtime_error("more than " + std::to_string(kMaxChunksWalked) + " chunks");
    chunkCount *= grid[d];
    if (sizes.decodedSize > std::numeric_limits<uint64_t>::max() / chunk[d])
      throw std::runtime_error("chunks too large");
    // Starts from the element size: 2-byte elements in chunks of 1 x 512 x 1024 give 1048576
    // bytes.
    sizes.decodedSize *= chunk[d];
  }
  std::vector<uint64_t> position(chunk.size(), 0);  // in chunks, last dimension fastest
  for (uint64_t n = 0; n < chunkCount; ++n) {
    std::vector<uint64_t> offset(chunk.size());
    // The layout is asked by element coordinates, so chunk 2 of size 300 starts at 600.
    for (size_t d = 0; d < chunk.size(); ++d) offset[d] = position[d] * chunk[d];
    try {
      // std::out_of_range here means that the chunk was never written; anything else ends the walk
      // with an exception.
      sizes.stored.push_back(layout.getRawData(elementSize, extent, offset).size);
    } catch (const std::out_of_range&) {
      ++sizes.missing;
    }
    // Counts up like an odometer: in a grid of 2 x 3, position (0, 2) overflows its last digit,
    // which returns to 0 and carries to (1, 0). The decrement inside the condition lets the
    // unsigned d run down to 0 without wrapping inside the body.
    for (size_t d = chunk.size(); d-- > 0;) {
      if (++position[d] < grid[d]) break;
      position[d] = 0;
    }
  }
  return sizes;
}

std::vector<DataFileEntry> listDataFiles(const std::string& master, uint64_t expected) {
  const H5File masterFile(master);
  const H5Superblock superblock(masterFile.extent());
  std::vector<DataFileEntry> entries;
  // With 3 expected, numbers 1 to 4 are tried; a fourth that exists is listed like the others.
  for (uint64_t number = 1; number <= expected + 1; ++number) {
    DataFileEntry entry;
    entry.link = zorbel::series::frameDatasetName(number);
    const std::string path = zorbel::series::frameDatasetPath(number);
    const std::vector<LinkStep> steps = walkPath(masterFile.extent(), path);
    // The last step decides, as the walk stops at the first link it cannot pass. A missing group
    // higher up therefore also reads as "missing".
    entry.linkKind = steps.empty() ? "missing" : steps.back().kind;
    if (entry.linkKind == "missing") {
      // One past the expected ones, a missing link is as it should be; before, it is reported.
      if (number <= expected) entries.push_back(entry);
      break;
    }
    // Failures from here on are kept in the entry, so one bad data file does not hide the others.
    // The walk above is outside and its exceptions end the listing.
    try {
      const ResolvedPath resolved = superblock.resolve(H5Path(path));
      if (resolved.externalFile) {
        entry.fileName = resolved.externalFile->fileName;
        entry.objectPath = resolved.externalFile->path;
        entry.filePath = linkedFileName(masterFile, entry.fileName);
      } else {
        // A path that stays inside the master: the master itself is the data file.
        entry.filePath = master;
        entry.objectPath = path;
      }
      std::error_code error;
      entry.fileExists = std::filesystem::is_regular_file(entry.filePath, error);
      if (entry.fileExists) {
        // Goes through the master's path again, so the links are followed just as for reading
        // frames. A dataset without dimensions leaves frames empty.
        const DatasetLayout layout = describeDataset(master, path);
        if (!layout.dims.empty()) entry.frames = layout.dims.front();
        const H5File dataFile(entry.filePath);
        entry.superblockVersion = H5Superblock(dataFile.extent()).version();
      } else {
        entry.problem = "data file not found";
      }
    } catch (const std::exception& error) {
      // What was filled in before the failure, such as the file names, stays in the entry.
      entry.problem = error.what();
    }
    entries.push_back(entry);
  }
  return entries;
}
