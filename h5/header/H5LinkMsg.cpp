#include "h5/header/H5LinkMsg.h"

#include <cstring>

namespace {

constexpr std::string_view kStructure = "link message";
// Link message fields (HDF5 file format, "Link Message").
constexpr uint64_t kFlags = 1;                  // 1 byte
constexpr uint64_t kOptionalFields = 2;         // link type, creation order, character set, by the flags
constexpr uint8_t kFlagNameLengthWidth = 0x03;  // name length field: 1, 2, 4 or 8 bytes
constexpr uint8_t kFlagCreationOrder = 0x04;    // 8-byte creation order present
constexpr uint8_t kFlagLinkType = 0x08;         // 1-byte link type present (else a hard link)
constexpr uint8_t kFlagCharacterSet = 0x10;     // 1-byte character set present
constexpr uint64_t kLinkTypeSize = 1;
constexpr uint64_t kCreationOrderSize = 8;
constexpr uint64_t kCharacterSetSize = 1;
// Stored link type values.
constexpr uint64_t kStoredHard = 0;
constexpr uint64_t kStoredSoft = 1;
constexpr uint64_t kStoredExternal = 64;
// Link information.
constexpr uint64_t kAddressSize = 8;        // hard link: object header address
constexpr uint64_t kValueLengthSize = 2;    // soft and external links: length of the value
constexpr uint64_t kExternalFlagsSize = 1;  // external link value: flags, then two NUL-ended strings
}  // namespace

const char* linkKindName(LinkKind kind) {
  switch (kind) {
    case LinkKind::Hard: return "hard";
    case LinkKind::Soft: return "soft";
    case LinkKind::External: return "external";
    case LinkKind::UserDefined: break;
  }
  return "user-defined";
}

H5LinkMsg::H5LinkMsg(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) { _init(); }

H5LinkMsg::H5LinkMsg(const H5Object& object) : H5Object(object, kStructure) { _init(); }

void H5LinkMsg::_init() {
  const auto flags = static_cast<uint8_t>(readIntegerAt(kFlags, 1));
  uint64_t position = kOptionalFields;
  uint64_t storedType = kStoredHard;
  if (flags & kFlagLinkType) {
    storedType = readIntegerAt(position, kLinkTypeSize);
    position += kLinkTypeSize;
  }
  if (flags & kFlagCreationOrder) position += kCreationOrderSize;
  if (flags & kFlagCharacterSet) position += kCharacterSetSize;
  const uint64_t lengthWidth = uint64_t{1} << (flags & kFlagNameLengthWidth);
  const uint64_t nameLength = readIntegerAt(position, lengthWidth);
  position += lengthWidth;
  name.assign(bytesAt(position, nameLength, "link name"), nameLength);
  position += nameLength;

  switch (storedType) {
    case kStoredHard:
      kind = LinkKind::Hard;
      hardLink = H5Object(fileSpan, readIntegerAt(position, kAddressSize), "object header");
      break;
    case kStoredSoft: {
      kind = LinkKind::Soft;
      const uint64_t length = readIntegerAt(position, kValueLengthSize);
      path.assign(bytesAt(position + kValueLengthSize, length, "soft link value"), length);
      break;
    }
    case kStoredExternal: {
      kind = LinkKind::External;
      const uint64_t length = readIntegerAt(position, kValueLengthSize);
      if (length <= kExternalFlagsSize + 1) break;
      const char* value = bytesAt(position + kValueLengthSize, length, "external link value");
      // The file name ends at the first zero among value bytes 1 to length - 2; the last
      // byte is taken to be the path's terminator and is never the file name's end.
      const char* names = value + kExternalFlagsSize;
      const auto* end = static_cast<const char*>(std::memchr(names, 0, length - kExternalFlagsSize - 1));
      if (end == nullptr) break;
      const auto fileLength = static_cast<uint64_t>(end - names);
      file_.assign(names, fileLength);
      path.assign(end + 1, length - fileLength - 3);
      break;
    }
    default:
      kind = LinkKind::UserDefined;
      type = kUnknownLinkTypeBase + static_cast<int32_t>(storedType);
      return;
  }
  type = static_cast<int32_t>(kind);
}
