// zorbel dataset FILE PATH [--sha256] [--raw out.bin]
// Any dataset the reader supports, in any HDF5 file, read with the reader's classes (not the
// module). With --sha256 it is the project's way to compare the reader with another one (h5py)
// on any file: both hash the whole data as little-endian C-order bytes.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include "Arguments.h"
#include "Commands.h"
#include "DatasetDescription.h"
#include "DatasetStream.h"
#include "FailureCause.h"
#include "Fingerprint.h"
#include "ObjectLocator.h"
#include "TextFormat.h"
#include "ToolError.h"
#include "VirtualSources.h"
#include "h5/data/Dataset.h"
#include "h5/file/H5File.h"
#include "h5/header/H5AttributeMsg.h"
#include "h5/header/H5DataspaceMsg.h"

namespace {

// The maximum is added only if some dimension can grow: 10 x 512 with an unlimited first dimension
// gives "10 x 512 (maximum unlimited x 512)", with equal maxima just "10 x 512".
std::string shapeText(const std::vector<uint64_t>& dims, const std::vector<uint64_t>& maxDims) {
  if (dims.empty()) return "scalar (one element)";
  std::vector<std::string> maximum;
  bool grows = false;
  for (size_t i = 0; i < dims.size(); ++i) {
    // A dimension without a stored maximum counts as its own maximum, so it does not make the
    // shape look growable.
    const uint64_t top = i < maxDims.size() ? maxDims[i] : dims[i];
    grows = grows || top != dims[i];
    maximum.push_back(top == kUnlimitedSize ? "unlimited" : std::to_string(top));
  }
  const std::string text = joinNumbers(dims, " x ");
  return grows ? text + " (maximum " + joinNumbers(maximum, " x ") + ")" : text;
}

// Why the data cannot be delivered as little-endian numbers, or empty when it can.
// What --sha256 and --raw take: the types whose bytes h5py's tobytes() defines (h5pyBytes).
std::string outOfScope(const DatasetLayout& layout) {
  // Compound and array types are judged by the refusal that elementType left in layout.fields, so
  // one unsupported member refuses the whole element. The other types are judged by class alone.
  const int c = layout.typeClass;
  if ((c == kCompoundClass || c == kArrayClass) && !layout.fields.refusal.empty())
    return "its " + std::string(c == kCompoundClass ? "compound" : "array") +
           " datatype cannot be delivered as numbers: " + layout.fields.refusal;
  if (c == kCompoundClass || c == kArrayClass) return "";
  if (c != 0 && c != 1 && c != kBitFieldClass && c != kEnumeratedClass && c != kOpaqueClass && c != kFixedStringClass)
    return "its datatype (class " + std::to_string(c) +
           ") is not an integer, floating-point, bit field, enumerated, opaque or fixed-length string type";
  return "";
}

void printAttributes(const std::vector<H5AttributeMsg>& attributes) {
  for (const H5AttributeMsg& attribute : attributes) {
    std::string text;
    // Caught per attribute: one that cannot be read gets its reason as its text, and the rest are
    // still listed.
    try {
      text = attributeText(attribute);
    } catch (const std::exception& error) {
      text = std::string("cannot be read: ") + error.what();
    }
    std::cout << "  attribute    " << attribute.name() << " = " << text << "\n";
  }
}

// The values of a dataset of at most kShownValues numbers or strings (one line each, as h5py
// returns them); one number with the units its `units` attribute gives.
void printSmallValues(const std::string& fileName, const std::string& path, const DatasetLayout& layout,
                      const std::vector<H5AttributeMsg>& attributes) {
  // Starting from 1 makes a scalar, which has no dimensions, count as one element; a zero extent
  // makes the product 0 and nothing is shown.
  uint64_t elements = 1;
  for (const uint64_t extent : layout.dims) elements *= extent;
  const bool numbers = outOfScope(layout).empty();
  // Variable-length strings are let in by their own flag, since outOfScope does not accept their
  // class.
  const bool strings = layout.typeClass == kFixedStringClass || layout.variableLengthString;
  if (elements == 0 || elements > kShownValues || !(numbers || strings) || layout.isVirtual) return;
  const bool structured = layout.typeClass == kCompoundClass || layout.typeClass == kArrayClass;
  if (structured && layout.elementSize > kShownElementBytes) return;
  std::string bytes;
  std::vector<std::string> texts;
  try {
    const H5File file(fileName);
    const Dataset dataset(file, path);
    streamDataset(dataset, [&](const char* data, size_t size) { bytes.append(data, size); });
    // Done while the file is open: a variable-length string is looked up through the file's
    // extent, which the printing further down no longer has.
    for (uint64_t i = 0; strings && i < elements; ++i) {
      const char* element = bytes.data() + i * layout.elementSize;
      texts.push_back(layout.variableLengthString ? variableLengthString(file.extent(), element)
                                                  : withoutStringPadding(std::string(element, layout.elementSize)));
    }
  } catch (const std::exception& error) {
    std::cout << "  values       cannot be read: " << error.what() << "\n";
    return;
  }
  if (layout.typeClass == kOpaqueClass) {
    static const char kHex[] = "0123456789abcdef";
    for (uint64_t i = 0; i < elements; ++i) {
      std::string hex;
      for (uint64_t b = 0; b < layout.elementSize; ++b) {
        // Unsigned, because a negative char would give a negative index into kHex. The byte 0xa7
        // gives kHex[10] and kHex[7], "a7".
        const auto byte = static_cast<unsigned char>(bytes[i * layout.elementSize + b]);
        hex += std::string(1, kHex[byte >> 4]) + kHex[byte & 15];
      }
      std::cout << "  value        " << hex << "\n";
    }
    return;
  }
  if (structured) {
    // Must come before elementText, which takes the numbers inside an element as little-endian.
    bytes = h5pyBytes(layout, bytes.data(), bytes.size());  // little-endian numbers
    for (uint64_t i = 0; i < elements; ++i)
      std::cout << "  value        " << elementText(layout.fields, bytes.data() + i * layout.elementSize) << "\n";
    return;
  }
  if (layout.typeClass == kEnumeratedClass || layout.typeClass == kBitFieldClass) {
    bytes = h5pyBytes(layout, bytes.data(), bytes.size());  // little-endian integers
    std::vector<std::string> shown;
    for (uint64_t i = 0; i < elements; ++i) {
      uint64_t value = 0;
      // The value starts at 0 and its low bytes are filled, so the two bytes 01 02 give 513. The
      // limit of 8 keeps the copy inside the value.
      std::memcpy(&value, bytes.data() + i * layout.elementSize, std::min<uint64_t>(layout.elementSize, 8));
      shown.push_back(layout.typeClass == kEnumeratedClass ? enumText(layout.enumMembers, value)
                                                           : std::to_string(value));
    }
    std::string line;
    for (const std::string& text : shown) line += (line.empty() ? "" : " ") + text;
    std::cout << (elements == 1 ? "  value        " : "  values       ") << line << "\n";
    return;
  }
  if (strings) {
    for (const std::string& text : texts) std::cout << "  value        " << text << "\n";
    return;
  }
  // Kept with a leading space so that it can follow a single number directly, as in "75 um". For
  // several numbers substr(1) drops the space again: "1 2 3 (um)". If there are no readable units
  // it stays empty and adds nothing.
  std::string units;
  for (const H5AttributeMsg& attribute : attributes) {
    if (attribute.name() != "units") continue;
    try {
      units = attribute.stringValue();
      units.insert(units.begin(), ' ');
    } catch (const std::exception&) {
      // Units that are not one string are listed with the attributes only.
    }
  }
  const std::string text = numbersText(bytes.data(), elements, layout.typeClass, layout.elementSize, layout.isSigned);
  if (elements == 1)
    std::cout << "  value        " << text << units << "\n";
  else
    std::cout << "  values       " << text << (units.empty() ? "" : " (" + units.substr(1) + ")") << "\n";
}

}  // namespace

// Describes first and reads the bulk of the data last: the header facts, attributes, small values
// and virtual mappings are printed in any case, and the data are streamed only for --sha256 or
// --raw. Each stage opens the file again by its name, so none depends on an object left open by
// another.
int runDataset(const DatasetOptions& options) {
  const std::string& fileName = options.file;
  const std::string& path = options.path;

  DatasetLayout layout;
  // The attributes are views into the located object's file: it stays open while they are used.
  std::optional<LocatedObject> located;
  std::vector<H5AttributeMsg> attributes;
  try {
    located.emplace(locateObject(fileName, path));
    attributes = headerAttributes(located->header);
    // Asked before describeDataset, which throws for an object without the storage messages of a
    // dataset; a group would then be reported as an error, not as a group.
    if (isGroupHeader(located->header)) {
      std::cout << fileName << ":" << path << " is a group\n";
      printAttributes(attributes);
      // Its data were asked for: a group has none.
      if (options.sha256 || options.rawPath)
        throw ToolError(fileName + ":" + path + " cannot be read as a dataset: it is a group");
      return kExitOk;
    }
    layout = describeDataset(fileName, path);
  } catch (const ToolError&) {
    // Passed on as it is, so that the group refusal above does not get a second "cannot be read"
    // wrapped around it.
    throw;
  } catch (const std::out_of_range& error) {
    // This handler has to stand before the one for std::exception, a base of std::out_of_range, or
    // a path that was not found would be reported as unreadable.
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

  printAttributes(attributes);
  // A failed read in there is printed as a line, not thrown, so the mappings below are still
  // listed.
  printSmallValues(fileName, path, layout, attributes);

  // Declared outside the block because the warnings after the read need it too. If the mappings
  // cannot be listed it stays empty, and no source is then reported as missing.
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
  // Returning before the scope check lets a dataset of any type be described with success, even
  // one whose data --sha256 would refuse.
  if (!options.sha256 && !rawPath) return kExitOk;
  if (const std::string reason = outOfScope(layout); !reason.empty())
    throw ToolError(path + " is outside what the reader delivers: " + reason);

  Fingerprint hash;
  std::ofstream raw;
  if (rawPath) {
    // Created before the data are read, so a path that cannot be written is reported without
    // decoding anything. An existing file is emptied at this point.
    raw.open(*rawPath, std::ios::binary | std::ios::trunc);
    if (!raw) throw ToolError("cannot create " + *rawPath + ": " + std::strerror(errno));
  }
  uint64_t total = 0;
  try {
    const H5File file(fileName);
    const Dataset dataset(file, path);
    // The hash and the raw file get the same converted bytes, so the printed SHA-256 is also that
    // of the raw file. h5pyBytes counts elements from the start of each piece, so a piece has to
    // begin on an element boundary.
    total = streamDataset(dataset, [&](const char* bytes, size_t size) {
      const std::string asH5py = h5pyBytes(layout, bytes, size);
      hash.update(asH5py.data(), asH5py.size());
      if (raw.is_open()) raw.write(asH5py.data(), static_cast<std::streamsize>(asH5py.size()));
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
    // The writes in the callback are not checked one by one; a failed one leaves the stream in its
    // failed state, so this test reports it as well as a failure of the flush itself.
    if (!raw.flush()) throw ToolError("cannot write " + *rawPath + ": " + std::strerror(errno));
    std::cout << "wrote " << *rawPath << "\n";
  }
  return kExitOk;
}
