/*
 * Turns the header of a dataset into a DatasetLayout, and types, filters, attributes and values
 * into text or into the bytes to be hashed. describeDataset collects the header's messages through
 * storageMessages and, for compound and array types, has elementType build a tree that
 * elementTypeName, elementText and toLittleEndian then walk. An unsupported type inside that tree
 * is noted in its refusal text, which has to be empty before values are converted or shown.
 * Conversion to little-endian comes before formatting, since the formatting code assumes that
 * order.
 */
#include "DatasetDescription.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "ObjectLocator.h"
#include "TextFormat.h"
#include "h5/data/Dataset.h"
#include "h5/file/CheckedArithmetic.h"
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
  // The version is tested first because layout messages before version 4 carry no chunk indexing
  // type; their chunks are indexed by a version-1 B-tree.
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

// Dataspace, datatype and layout are required, and their absence is how an object that is no
// dataset is recognised. The filter pipeline may be missing: the dataset is then unfiltered.
// Should a message type occur twice, the later one replaces the earlier.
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

// Four bytes, unsigned and little-endian, give "unsigned 32-bit integer"; little-endian goes
// unmentioned. Compound and array types go to elementTypeName, which comes back here only for
// their innermost members, so the calls between the two come to an end.
std::string typeName(const DatasetLayout& layout) {
  const std::string bits = std::to_string(layout.elementSize * 8) + "-bit";
  const std::string order = layout.bigEndian ? " big-endian" : "";
  switch (layout.typeClass) {
    case kFixedPointClass: return std::string(layout.isSigned ? "signed " : "unsigned ") + bits + order + " integer";
    case kFloatingPointClass: return bits + order + " float";
    case kBitFieldClass: return bits + order + " bit field";
    case kFixedStringClass: return "fixed-length string of " + std::to_string(layout.elementSize) + " bytes";
    case kOpaqueClass: return "opaque data of " + std::to_string(layout.elementSize) + " bytes";
    case kCompoundClass:
    case kArrayClass: return elementTypeName(layout.fields);
    case kEnumeratedClass:
      return "enumeration of " + bits + (layout.integerBigEndian ? " big-endian" : "") + " integers";
    default:
      if (layout.variableLengthString) return "variable-length string";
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
      // The name stored in the file is used only for filters not known by number here; without one
      // the label is the bare number.
      if (!filter.name.empty()) label += " " + filter.name;
  }
  return label;
}

// Throws if the object cannot be found or is not a dataset; dataFileEntry keeps that as the
// entry's problem, runDataset turns it into a ToolError. Fields that do not apply to the type or
// layout keep their defaults.
DatasetLayout describeDataset(const std::string& fileName, const std::string& path) {
  const LocatedObject located = locateObject(fileName, path);
  const StorageMessages messages = storageMessages(located.header);
  DatasetLayout layout;
  layout.dims = messages.dataspace->dimensions();
  layout.maxDims = messages.dataspace->maximumDimensions();
  layout.elementSize = messages.datatype->dataSize();
  layout.typeClass = messages.datatype->typeId();
  layout.variableLengthString = isVariableLengthString(*messages.datatype);
  // Byte 1 of a datatype message holds the lowest class-specific bits. For a bit field, bit 0 is
  // the byte order; for a fixed-length string, the low four bits are the kind of padding.
  if (layout.typeClass == kBitFieldClass) layout.integerBigEndian = (messages.datatype->readIntegerAt(1, 1) & 1) != 0;
  if (layout.typeClass == kFixedStringClass) layout.stringPadding = messages.datatype->readIntegerAt(1, 1) & 0x0f;
  if (layout.typeClass == kEnumeratedClass) {
    layout.integerBigEndian = messages.datatype->enumBaseIsBigEndian();
    layout.enumMembers = messages.datatype->enumMembers();
  }
  // A member that is not supported leaves its reason in layout.fields.refusal, so the dataset can
  // still be described; outOfScope reads it before any values are delivered.
  if (layout.typeClass == kCompoundClass || layout.typeClass == kArrayClass)
    layout.fields = elementType(*messages.datatype);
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
  // For other layouts the chunk shape stays empty, which runDataset takes as the sign to print no
  // chunk line.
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

namespace {

template <typename T>
T loadLittleEndian(const char* p) {
  T value;
  // Copied and not read through a cast pointer, because a compound member may lie at any offset
  // and p need not be aligned for T.
  std::memcpy(&value, p, sizeof value);  // this tool runs on little-endian machines, as the reader does
  return value;
}

// Without a precision, to_chars writes the fewest digits that read back as the same value. Keeping
// a float as a float matters: 0.1f gives "0.1", while widened to double it would give a long row
// of digits.
template <typename Float>
std::string shortest(Float value) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : "?";
}

// Takes little-endian bytes; callers convert first. An integer must have at least one byte, since
// the sign bit's position is computed from the size. Floats of other than 4 or 8 bytes give "?".
std::string oneNumber(const char* p, int typeClass, uint64_t size, bool isSigned) {
  if (typeClass == kFloatingPointClass) {
    if (size == 4) return shortest(loadLittleEndian<float>(p));
    if (size == 8) return shortest(loadLittleEndian<double>(p));
    return "?";
  }
  uint64_t bits = 0;
  std::memcpy(&bits, p, size < 8 ? size : 8);
  if (!isSigned || size >= 8) return isSigned ? std::to_string(static_cast<int64_t>(bits)) : std::to_string(bits);
  // Sign extension by flipping the sign bit and subtracting it. For two bytes holding 65534, the
  // sign bit is 32768: the flip gives 32766 and the subtraction -2. A value of 5 becomes 32773 and
  // then 5 again.
  const uint64_t sign = uint64_t{1} << (8 * size - 1);
  return std::to_string(static_cast<int64_t>((bits ^ sign) - sign));
}

}  // namespace

std::string numbersText(const char* bytes, uint64_t count, int typeClass, uint64_t size, bool isSigned) {
  // Other classes and sizes give an empty text, which also keeps a size of 0 away from oneNumber.
  if ((typeClass != kFixedPointClass && typeClass != kFloatingPointClass) || size == 0 || size > 8) return "";
  std::string text;
  for (uint64_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += oneNumber(bytes + i * size, typeClass, size, isSigned);
  }
  return text;
}

// Tries the readings in turn: one string, enumeration names, compound or array elements, plain
// numbers. What fits none of them, or has too many values, ends as a count and a datatype class.
// Only a std::runtime_error from stringValue means "try the next"; other exceptions reach
// printAttributes, which prints them.
std::string attributeText(const H5AttributeMsg& attribute) {
  const H5DatatypeMsg type = attribute.datatype();
  try {
    return attribute.stringValue();
  } catch (const std::runtime_error&) {
    // Not one string: numbers, or a description of the type.
  }
  uint64_t elements = 1;
  for (const uint64_t extent : attribute.dataspace().dimensions()) elements *= extent;
  const int typeClass = type.typeId();
  if (typeClass == kEnumeratedClass && elements <= kShownValues) {
    const auto members = type.enumMembers();
    const std::string bytes = attribute.valueBytes();
    const uint64_t size = type.dataSize();
    const bool bigEndian = type.enumBaseIsBigEndian();
    std::string text;
    for (uint64_t i = 0; i < elements; ++i) {
      uint64_t value = 0;
      // Builds the value byte by byte in the order of the base type. The bytes 01 02 give 256 + 2
      // = 258 if big-endian, and 1 + 512 = 513 if little-endian.
      for (uint64_t b = 0; b < size; ++b)
        value |= uint64_t{static_cast<unsigned char>(bytes[i * size + b])} << (8 * (bigEndian ? size - 1 - b : b));
      text += (i ? " " : "") + enumText(members, value);
    }
    return text;
  }
  if ((typeClass == kCompoundClass || typeClass == kArrayClass) && elements <= kShownValues &&
      type.dataSize() <= kShownElementBytes) {
    const ElementType fields = elementType(type);
    std::string bytes = attribute.valueBytes();
    // Checked before the elements are walked by pointer: a value shorter than its elements need,
    // or a refused type, falls through to the description at the end.
    if (fields.refusal.empty() && bytes.size() >= elements * fields.size) {
      std::string text;
      for (uint64_t i = 0; i < elements; ++i) {
        toLittleEndian(fields, bytes.data() + i * fields.size);
        text += (i ? " " : "") + elementText(fields, bytes.data() + i * fields.size);
      }
      return text;
    }
  }
  if ((typeClass == kFixedPointClass || typeClass == kFloatingPointClass) && elements <= kShownValues &&
      type.valuesRefusal().empty()) {
    std::string bytes = attribute.valueBytes();
    const uint64_t size = type.dataSize();
    // numbersText expects little-endian, so each value is reversed in its own place: the two bytes
    // 00 05 become 05 00 and print as 5.
    if (type.isBigEndian())
      for (uint64_t i = 0; i + size <= bytes.size(); i += size)
        std::reverse(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + size));
    return numbersText(bytes.data(), elements, typeClass, size, type.isSigned());
  }
  return std::to_string(elements) + " value" + (elements == 1 ? "" : "s") + " of datatype class " +
         std::to_string(typeClass) + ", not shown";
}

// A data layout message settles it at once, whatever link messages came before. An object with
// neither kind is no group either; describeDataset then refuses it as not being a dataset.
bool isGroupHeader(const H5ObjectHeader& header) {
  bool links = false;
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    const uint16_t type = header.headerMessage(i).type;
    if (type == H5ObjectHeader::kDataLayoutType) return false;
    links = links || type == H5ObjectHeader::kSymbolTableType || type == H5ObjectHeader::kLinkInfoType ||
            type == H5ObjectHeader::kLinkType;
  }
  return links;
}

std::string enumText(const std::vector<std::pair<std::string, uint64_t>>& members, uint64_t value) {
  // If two members share a value, the first is shown. A match gives a text such as "open (1)"; a
  // value without a member is shown as the bare number.
  for (const auto& [name, member] : members)
    if (member == value) return name + " (" + std::to_string(value) + ")";
  return std::to_string(value);
}

// Returns a converted copy of the same length. Plain integers, floats and opaque data pass through
// unchanged. The loops take whole elements only, so bytes of an incomplete last element would stay
// as stored.
std::string h5pyBytes(const DatasetLayout& layout, const char* bytes, size_t size) {
  std::string out(bytes, size);
  const size_t e = layout.elementSize;
  // The loops below advance by the element size and would not end with 0.
  if (e == 0) return out;
  const bool storedIntegers = layout.typeClass == kBitFieldClass || layout.typeClass == kEnumeratedClass;
  if (layout.typeClass == kCompoundClass || layout.typeClass == kArrayClass)
    for (size_t i = 0; i + e <= size; i += e) toLittleEndian(layout.fields, out.data() + i);
  if (storedIntegers && layout.integerBigEndian)
    for (size_t i = 0; i + e <= size; i += e)
      std::reverse(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(i + e));
  // Null-padded strings already have the wanted form. The others are cut at their end and filled
  // with zeros: a null-terminated "ab" followed by a zero and leftover bytes loses the leftovers,
  // a space-padded "ab" loses its trailing spaces.
  if (layout.typeClass == kFixedStringClass && layout.stringPadding != kNullPadded) {
    for (size_t i = 0; i + e <= size; i += e) {
      size_t length = e;
      if (layout.stringPadding == kNullTerminated) {
        const void* nul = std::memchr(out.data() + i, '\0', e);
        // Without a terminator the string fills the whole element and the length stays at e.
        if (nul) length = static_cast<size_t>(static_cast<const char*>(nul) - (out.data() + i));
      } else {
        while (length > 0 && out[i + length - 1] == ' ') --length;
      }
      std::fill(out.begin() + static_cast<long>(i + length), out.begin() + static_cast<long>(i + e), '\0');
    }
  }
  return out;
}

namespace {

// Builds the tree from the outside in, one level of depth per array base or compound member. The
// sizes and offsets it checks are what lets elementText and toLittleEndian walk an element by
// pointer without checks of their own, so they rely on an empty refusal.
ElementType elementType(const H5DatatypeMsg& message, int depth) {
  ElementType type;
  type.typeClass = message.typeId();
  type.size = message.dataSize();
  // Returning before the type is unfolded bounds the recursion, however deeply a file nests its
  // datatypes.
  if (depth > H5DatatypeMsg::kMaxNesting) {
    type.refusal = "datatypes nested deeper than " + std::to_string(H5DatatypeMsg::kMaxNesting);
    return type;
  }
  const auto inherit = [&](const ElementType& inner) {
    // Keeps the first reason found inside, so that the outermost type tells why the whole element
    // is refused.
    if (type.refusal.empty()) type.refusal = inner.refusal;
  };
  switch (type.typeClass) {
    case kFixedPointClass:
    case kFloatingPointClass:
      type.isSigned = message.isSigned();
      type.bigEndian = message.isBigEndian();
      type.refusal = message.valuesRefusal();
      if (type.refusal.empty() && (type.size == 0 || type.size > 8))
        type.refusal = "numbers of " + std::to_string(type.size) + " bytes";
      break;
    case kArrayClass: {
      type.dims = message.arrayDims();
      type.base.push_back(elementType(message.arrayBase(), depth + 1));
      inherit(type.base[0]);
      const uint64_t count = checkedProduct(type.dims, 1, "array datatype");
      // The elements must fill the array exactly: 3 x 2 elements of 4 bytes need a size of 24.
      // Otherwise stepping through them would leave the element or miss a part of it.
      if (checkedMultiply(count, type.base[0].size, "array datatype") != type.size)
        type.refusal = "an array of " + std::to_string(type.size) + " bytes whose elements take " +
                       std::to_string(count) + " x " + std::to_string(type.base[0].size);
      break;
    }
    case kCompoundClass:
      for (H5DatatypeMsg::CompoundMember& member : message.compoundMembers()) {
        ElementType memberType = elementType(member.type, depth + 1);
        if (!member.dims.empty()) {  // a version-1 array member
          // Wrapped in an array node of its own, so the code that walks the tree knows one form of
          // array only. Four elements of 2 bytes become an array of 8 bytes.
          ElementType array;
          array.typeClass = kArrayClass;
          array.dims = member.dims;
          array.size = checkedMultiply(checkedProduct(member.dims, 1, "array member"), memberType.size, "array member");
          array.refusal = memberType.refusal;
          // Moved last: the size and the refusal above are still read from memberType.
          array.base.push_back(std::move(memberType));
          memberType = std::move(array);
        }
        inherit(memberType);
        // Written as a subtraction so that offset plus size cannot overflow; the first test keeps
        // the subtraction from going below zero. In an element of 16 bytes, a member of 8 at
        // offset 12 is refused, as 8 > 4.
        if (member.offset > type.size || memberType.size > type.size - member.offset)
          type.refusal = "member " + member.name + " beyond the element's " + std::to_string(type.size) + " bytes";
        // The name is moved out here, so the message above has to use it first.
        type.members.push_back({std::move(member.name), member.offset, std::move(memberType)});
      }
      break;
    default: type.refusal = "a member of datatype class " + std::to_string(type.typeClass); break;
  }
  return type;
}

}  // namespace

ElementType elementType(const H5DatatypeMsg& type) { return elementType(type, 0); }

// Gives, for example, "compound {x at 0: 32-bit float, n at 4: unsigned 16-bit integer}".
std::string elementTypeName(const ElementType& type) {
  switch (type.typeClass) {
    case kArrayClass: return "array " + joinNumbers(type.dims, " x ") + " of " + elementTypeName(type.base.at(0));
    case kCompoundClass: {
      std::string text = "compound {";
      // The loop has to go by reference: the first member, which gets no comma, is recognised by
      // its address.
      for (const ElementType::Member& member : type.members)
        text += (&member == type.members.data() ? "" : ", ") + member.name + " at " + std::to_string(member.offset) +
                ": " + elementTypeName(member.type);
      return text + "}";
    }
    default: {  // numbers, and the classes the dataset command names by themselves
      DatasetLayout one;
      one.typeClass = type.typeClass;
      one.elementSize = type.size;
      one.isSigned = type.isSigned;
      one.bigEndian = type.bigEndian;
      return typeName(one);
    }
  }
}

namespace {

// The elements of an array from dimension `d` on, bracketed per dimension.
std::string arrayText(const ElementType& type, size_t d, const char*& element) {
  // The pointer is shared by all levels of the recursion and moves on by one base element at a
  // time, so the last dimension runs fastest. Six numbers of shape 2 x 3 give "[[1 2 3] [4 5 6]]".
  std::string text = "[";
  for (uint64_t i = 0; i < type.dims[d]; ++i) {
    if (i > 0) text += ' ';
    if (d + 1 < type.dims.size()) {
      text += arrayText(type, d + 1, element);
    } else {
      text += elementText(type.base[0], element);
      element += type.base[0].size;
    }
  }
  return text + "]";
}

}  // namespace

// Expects an element that toLittleEndian has already converted, of a type without a refusal.
std::string elementText(const ElementType& type, const char* element) {
  switch (type.typeClass) {
    case kFixedPointClass:
    case kFloatingPointClass: return oneNumber(element, type.typeClass, type.size, type.isSigned);
    case kArrayClass: {
      // arrayText reads dims[0], so an array without dimensions is shown as its single base
      // element.
      if (type.dims.empty()) return elementText(type.base.at(0), element);
      const char* at = element;
      return arrayText(type, 0, at);
    }
    case kCompoundClass: {
      std::string text = "{";
      // Members are found by their offsets, so padding between them is never read as a value.
      for (const ElementType::Member& member : type.members)
        text += (&member == type.members.data() ? "" : ", ") + member.name + ": " +
                elementText(member.type, element + member.offset);
      return text + "}";
    }
    default: return "?";
  }
}

// Converts in place and must run once per element: a second run would turn big-endian numbers back
// again. Padding bytes between compound members are left as stored.
void toLittleEndian(const ElementType& type, char* element) {
  switch (type.typeClass) {
    case kFixedPointClass:
    case kFloatingPointClass:
      if (type.bigEndian) std::reverse(element, element + type.size);
      break;
    case kArrayClass:
      // The test for a base size above 0 keeps the loop from running forever, the other one from
      // passing the array's end.
      for (uint64_t at = 0; type.base.at(0).size > 0 && at + type.base[0].size <= type.size; at += type.base[0].size)
        toLittleEndian(type.base[0], element + at);
      break;
    case kCompoundClass:
      for (const ElementType::Member& member : type.members) toLittleEndian(member.type, element + member.offset);
      break;
    default: break;
  }
}
