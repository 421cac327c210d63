// zorbel dataset FILE PATH [--sha256] [--raw out.bin]
// Any dataset the reader supports, in any HDF5 file, read with the reader's classes (not the
// module). With --sha256 it is the project's way to compare the reader with another one (h5py)
// on any file: both hash the whole data as little-endian C-order bytes.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "Arguments.h"
#include "Commands.h"
#include "DatasetDescription.h"
#include "DatasetStream.h"
#include "FailureCause.h"
#include "Fingerprint.h"
#include "TextFormat.h"
#include "ToolError.h"
#include "VirtualSources.h"
#include "h5/data/Dataset.h"
#include "h5/header/H5DataspaceMsg.h"
#include "h5/file/H5File.h"

namespace {

std::string shapeText(const std::vector<uint64_t>& dims, const std::vector<uint64_t>& maxDims) {
  if (dims.empty()) return "scalar (one element)";
  std::vector<std::string> maximum;
  bool grows = false;
  for (size_t i = 0; i < dims.size(); ++i) {
    const uint64_t top = i < maxDims.size() ? maxDims[i] : dims[i];
    grows = grows || top != dims[i];
    maximum.push_back(top == kUnlimitedSize ? "unlimited" : std::to_string(top));
  }
  const std::string text = joinNumbers(dims, " x ");
  return grows ? text + " (maximum " + joinNumbers(maximum, " x ") + ")" : text;
}

// Why the data cannot be delivered as little-endian numbers, or empty when it can.
std::string outOfScope(const DatasetLayout& layout) {
  if (layout.typeClass != 0 && layout.typeClass != 1)
    return "its datatype (class " + std::to_string(layout.typeClass) + ") is not an integer or floating-point type";
  return "";
}

}  // namespace

int runDataset(const DatasetOptions& options) {
  const std::string& fileName = options.file;
  const std::string& path = options.path;

  DatasetLayout layout;
  try {
    layout = describeDataset(fileName, path);
  } catch (const std::out_of_range& error) {
    throw ToolError(fileName + ":" + path + " not found: " + error.what());
  } catch (const std::exception& error) {
    throw ToolError(fileName + ":" + path + " cannot be read: " + error.what());
  }
  std::cout << "dataset " << fileName << ":" << path << "\n"
            << "  shape        " << shapeText(layout.dims, layout.maxDims) << "\n"
            << "  type         " << typeName(layout) << " (class " << layout.typeClass << ", " << layout.elementSize
            << "-byte elements)\n"
            << "  layout       " << layout.layout << " (layout message version " << layout.layoutVersion << ")\n";
  if (!layout.chunk.empty()) {
    std::cout << "  chunks       " << joinNumbers(layout.chunk, " x ") << ", index: " << layout.chunkIndex << "\n";
  }
  if (layout.filters.empty()) std::cout << "  filters      none\n";
  for (const DatasetLayout::Filter& filter : layout.filters) {
    std::cout << "  filter       " << filterLabel(filter) << ", client data";
    for (const int32_t value : filter.clientData) std::cout << " " << value;
    std::cout << "\n";
  }

  std::vector<VirtualSourceEntry> sources;
  if (layout.isVirtual) {
    try {
      sources = virtualSources(fileName, path);
    } catch (const std::exception& error) {
      std::cout << "  mappings     cannot be read: " << error.what() << "\n";
    }
    for (const VirtualSourceEntry& source : sources)
      std::cout << "  mapping      " << source.openedAs << ":" << source.dataset << " " << source.sourceSelection
                << " -> " << source.virtualSelection << (source.opens ? "" : "  MISSING") << "\n";
  }

  const auto& rawPath = options.rawPath;
  if (!options.sha256 && !rawPath) return kExitOk;
  if (const std::string reason = outOfScope(layout); !reason.empty())
    throw ToolError(path + " is outside what the reader delivers: " + reason);

  Fingerprint hash;
  std::ofstream raw;
  if (rawPath) {
    raw.open(*rawPath, std::ios::binary | std::ios::trunc);
    if (!raw) throw ToolError("cannot create " + *rawPath + ": " + std::strerror(errno));
  }
  uint64_t total = 0;
  try {
    const H5File file(fileName);
    const Dataset dataset(file, path);
    total = streamDataset(dataset, [&](const char* bytes, size_t size) {
      hash.update(bytes, size);
      if (raw.is_open()) raw.write(bytes, static_cast<std::streamsize>(size));
    });
  } catch (const std::exception& error) {
    // A well-formed dataset the reader does not decode is refused for that, not as malformed.
    const std::string filter = unsupportedFilter(layout);
    throw ToolError(path + " cannot be read: " + (filter.empty() ? error.what() : filter));
  }
  // As libhdf5 reads a virtual dataset: a source that does not open gives the fill value.
  for (const VirtualSourceEntry& source : sources)
    if (!source.opens)
      std::cerr << "zorbel: virtual source " << source.dataset << " in " << source.openedAs << " missing ("
                << source.problem << "): its elements read as the fill value\n";
  std::cout << "  bytes        " << total << "\n";
  if (options.sha256) std::cout << "  sha256       " << hash.hexDigest() << "\n";
  if (raw.is_open()) {
    if (!raw.flush()) throw ToolError("cannot write " + *rawPath + ": " + std::strerror(errno));
    std::cout << "wrote " << *rawPath << "\n";
  }
  return kExitOk;
}
