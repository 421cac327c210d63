#include "h5/header/H5FilterMsg.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "h5/file/FormatErrors.h"

namespace {
// Filter pipeline message fields (HDF5 file format, "Filter Pipeline Message").
constexpr uint64_t kVersion = 0;      // 1 byte: 1 or 2
constexpr uint64_t kFilterCount = 1;  // 1 byte: number of entries
constexpr uint64_t kEntriesV1 = 8;    // version 1: after six reserved bytes
constexpr uint64_t kEntriesV2 = 2;    // version 2: right after the count

// Version-1 entry, from the entry's first byte.
constexpr uint64_t kV1Id = 0;          // 2 bytes
constexpr uint64_t kV1NameLength = 2;  // 2 bytes: the name with its NUL, padded to a multiple of 8
constexpr uint64_t kV1Flags = 4;       // 2 bytes
constexpr uint64_t kV1ValueCount = 6;  // 2 bytes: client data values
constexpr uint64_t kV1Name = 8;        // the name, then the values, then 4 bytes when the count is odd
constexpr uint64_t kV1NameAlignment = 8;

// Version-2 entry. Ids below 256 store no name and no name length.
constexpr uint16_t kV2FirstNamedId = 256;
constexpr uint64_t kV2Id = 0;               // 2 bytes
constexpr uint64_t kV2ShortFlags = 2;       // 2 bytes (ids below 256)
constexpr uint64_t kV2ShortValueCount = 4;  // 2 bytes (ids below 256)
constexpr uint64_t kV2ShortValues = 6;
constexpr uint64_t kV2NameLength = 2;  // 2 bytes (ids from 256): the name with its NUL
constexpr uint64_t kV2Flags = 4;       // 2 bytes
constexpr uint64_t kV2ValueCount = 6;  // 2 bytes
constexpr uint64_t kV2Name = 8;

constexpr uint64_t kValueWidth = 4;  // each client data value

// Names of the library's own filters, which version-2 entries do not store.
std::string predefinedName(uint16_t id) {
  switch (id) {
    case 0: return "N/A";
    case 1: return "deflate";
    case 2: return "shuffle";
    case 3: return "fletcher32";
    case 4: return "szip";
    case 5: return "nbit";
    case 6: return "scaleoffset";
    default: return "undefined";
  }
}

constexpr std::string_view kStructure = "filter pipeline message";

[[noreturn]] void throwVersionNotSupported(uint64_t version) {
  throwUnsupportedVersion("Filter Pipeline Message", version);
}
}  // namespace

H5FilterMsg::H5FilterMsg(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) {
  messageSize = bytesAvailableAt(0);
  _init();
}

H5FilterMsg::H5FilterMsg(const H5Object& message) : H5Object(message, kStructure) {
  messageSize = bytesAvailableAt(0);
  _init();
}

H5FilterMsg::H5FilterMsg(const H5Object& message, uint64_t size) : H5Object(message, kStructure) {
  messageSize = size;
  _init();
}

uint8_t H5FilterMsg::version() const { return static_cast<uint8_t>(readIntegerAt(kVersion, 1)); }
uint8_t H5FilterMsg::nFilters() const { return static_cast<uint8_t>(readIntegerAt(kFilterCount, 1)); }

const FilterDescription& H5FilterMsg::entry(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= descriptions.size())
    throw std::out_of_range("filter " + std::to_string(i) + " of a pipeline of " + std::to_string(descriptions.size()));
  return descriptions[static_cast<size_t>(i)];
}

void H5FilterMsg::_require(uint64_t position, uint64_t size, const char* what) const {
  if (position <= messageSize && size <= messageSize - position) return;
  throw MalformedFileError("malformed file: " + std::string(kStructure) + " at " + hex(offset) + ": " + what + " (" +
                           std::to_string(size) + " bytes at +" + std::to_string(position) +
                           ") exceeds the message of " + std::to_string(messageSize) + " bytes");
}

void H5FilterMsg::_init() {
  _require(kVersion, kFilterCount + 1, "version and filter count");
  uint64_t position = 0;
  const uint64_t messageVersion = version();
  switch (messageVersion) {
    case 1:
      position = kEntriesV1;
      for (unsigned i = 0; i < nFilters(); ++i) position = _decodeEntryV1(position);
      break;
    case 2:
      position = kEntriesV2;
      for (unsigned i = 0; i < nFilters(); ++i) position = _decodeEntryV2(position);
      break;
    default: throwVersionNotSupported(messageVersion);
  }
}

// The name is NUL-terminated within its length; without a NUL, all length bytes.
std::string H5FilterMsg::_readName(uint64_t position, uint64_t length) const {
  _require(position, length, "filter name");
  const char* name = bytesAt(position, length, "filter name");
  const void* nul = std::memchr(name, '\0', length);
  return std::string(name, nul ? static_cast<const char*>(nul) - name : static_cast<std::ptrdiff_t>(length));
}

uint64_t H5FilterMsg::_readClientData(uint64_t position, uint64_t count, FilterDescription& description) const {
  _require(position, count * kValueWidth, "client data");
  for (uint64_t k = 0; k < count; ++k)
    description.clientData.push_back(static_cast<int32_t>(readIntegerAt(position + k * kValueWidth, kValueWidth)));
  return position + count * kValueWidth;
}

uint64_t H5FilterMsg::_decodeEntryV1(uint64_t position) {
  _require(position, kV1Name, "filter entry");
  FilterDescription description;
  description.id = static_cast<uint16_t>(readIntegerAt(position + kV1Id, 2));
  const uint64_t nameLength = readIntegerAt(position + kV1NameLength, 2);
  description.flags = static_cast<uint16_t>(readIntegerAt(position + kV1Flags, 2));
  const uint64_t count = readIntegerAt(position + kV1ValueCount, 2);
  if (nameLength % kV1NameAlignment != 0) {
    throw MalformedFileError("malformed file: " + std::string(kStructure) + " at " + hex(offset) + ": name length " +
                             std::to_string(nameLength) + " of a version-1 entry is not a multiple of " +
                             std::to_string(kV1NameAlignment));
  }
  description.name = _readName(position + kV1Name, nameLength);
  const uint64_t valuesEnd = _readClientData(position + kV1Name + nameLength, count, description);
  descriptions.push_back(std::move(description));
  // An odd number of values is padded to a multiple of eight bytes.
  return valuesEnd + (count % 2) * kValueWidth;
}

uint64_t H5FilterMsg::_decodeEntryV2(uint64_t position) {
  _require(position, kV2Id + 2, "filter id");
  FilterDescription description;
  description.id = static_cast<uint16_t>(readIntegerAt(position + kV2Id, 2));
  uint64_t valuesEnd = 0;
  if (description.id < kV2FirstNamedId) {
    _require(position, kV2ShortValues, "filter entry");
    description.name = predefinedName(description.id);
    description.flags = static_cast<uint16_t>(readIntegerAt(position + kV2ShortFlags, 2));
    const uint64_t count = readIntegerAt(position + kV2ShortValueCount, 2);
    valuesEnd = _readClientData(position + kV2ShortValues, count, description);
  } else {
    _require(position, kV2Name, "filter entry");
    const uint64_t nameLength = readIntegerAt(position + kV2NameLength, 2);
    description.flags = static_cast<uint16_t>(readIntegerAt(position + kV2Flags, 2));
    const uint64_t count = readIntegerAt(position + kV2ValueCount, 2);
    description.name = _readName(position + kV2Name, nameLength);
    valuesEnd = _readClientData(position + kV2Name + nameLength, count, description);
  }
  descriptions.push_back(std::move(description));
  return valuesEnd;
}
