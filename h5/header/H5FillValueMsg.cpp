#include "h5/header/H5FillValueMsg.h"

#include <string>

#include "h5/file/FormatErrors.h"
#include "h5/header/H5ObjectHeader.h"

namespace {

constexpr std::string_view kStructure = "fill value message";
// Fill value message fields (HDF5 file format, "Fill Value Message").
constexpr uint64_t kVersion = 0;  // 1 byte: 1, 2 or 3
// Versions 1 and 2.
constexpr uint64_t kAllocationTime = 1;  // 1 byte: H5D_alloc_time_t
constexpr uint64_t kFillTime = 2;        // 1 byte: H5D_fill_time_t
constexpr uint64_t kValueDefined = 3;    // 1 byte: 0 when no value is defined (no size stored)
constexpr uint64_t kV2Size = 4;          // 4 bytes: size of the value, when defined
// Version 3.
constexpr uint64_t kV3Flags = 1;              // 1 byte: the bits below
constexpr uint64_t kV3Size = 2;               // 4 bytes: size of the value, when the flags say so
constexpr unsigned kAllocationTimeShift = 0;  // bits 0-1
constexpr unsigned kFillTimeShift = 2;        // bits 2-3
constexpr uint8_t kTimeMask = 0x03;
constexpr uint8_t kUndefinedFlag = 0x10;  // bit 4: the value was undefined by its writer
constexpr uint8_t kHaveValueFlag = 0x20;  // bit 5: size and value follow
constexpr uint8_t kKnownFlags = 0x3f;
// Old fill value message ("Fill Value (Old) Message").
constexpr uint64_t kOldSize = 0;    // 4 bytes: size of the value, 0 for none
constexpr uint64_t kSizeWidth = 4;  // the value follows its size

}  // namespace

H5FillValueMsg::H5FillValueMsg(const H5Object& message, uint64_t messageSize, uint16_t messageType)
    : H5Object(message, kStructure), messageSize_(messageSize), old_(messageType == H5ObjectHeader::kFillValueOldType) {
  if (!old_) {
    require(kVersion + 1, "version");
    switch (version()) {
      case 1:
      case 2: require(kValueDefined + 1, "fill value defined field"); break;
      case 3:
        require(kV3Flags + 1, "flags");
        if ((flags() & ~kKnownFlags) != 0) throwMalformed(kStructure, offset, "has unknown flags " + hex(flags()));
        if ((flags() & kUndefinedFlag) != 0 && (flags() & kHaveValueFlag) != 0)
          throwMalformed(kStructure, offset, "holds a value marked undefined");
        break;
      default: throwUnsupportedVersion("Fill Value Message", version());
    }
  }
  if (!storesValue()) return;
  require(sizePosition() + kSizeWidth, "value size");
  const uint64_t size = valueSize();
  if (size > messageSize_ - (sizePosition() + kSizeWidth))
    throwMalformed(
        kStructure, offset,
        "of " + std::to_string(messageSize_) + " bytes cannot hold a value of " + std::to_string(size) + " bytes");
  bytesAt(sizePosition() + kSizeWidth, size, "fill value");
}

void H5FillValueMsg::require(uint64_t end, const char* what) const {
  if (end > messageSize_)
    throwMalformed(kStructure, offset,
                   "of " + std::to_string(messageSize_) + " bytes ends before its " + what + " (" +
                       std::to_string(end) + " bytes)");
  bytesAt(0, end, "fill value message");
}

uint8_t H5FillValueMsg::version() const { return static_cast<uint8_t>(readIntegerAt(kVersion, 1)); }
uint8_t H5FillValueMsg::flags() const { return static_cast<uint8_t>(readIntegerAt(kV3Flags, 1)); }

bool H5FillValueMsg::storesValue() const {
  if (old_) return true;
  if (version() == 3) return (flags() & kHaveValueFlag) != 0;
  return readIntegerAt(kValueDefined, 1) != 0;
}

uint64_t H5FillValueMsg::sizePosition() const {
  if (old_) return kOldSize;
  return version() == 3 ? kV3Size : kV2Size;
}

uint64_t H5FillValueMsg::valueSize() const { return storesValue() ? readIntegerAt(sizePosition(), kSizeWidth) : 0; }

H5FillValueMsg::State H5FillValueMsg::state() const {
  // The old message has no "default" state: a size of 0 means no value (libhdf5 reads it so).
  if (old_) return valueSize() > 0 ? State::UserDefined : State::Undefined;
  if (version() == 3 && (flags() & kUndefinedFlag) != 0) return State::Undefined;
  if (version() != 3 && !storesValue()) return State::Undefined;
  return valueSize() > 0 ? State::UserDefined : State::Default;
}

uint8_t H5FillValueMsg::fillTime() const {
  if (old_) return kFillIfSet;
  if (version() == 3) return static_cast<uint8_t>((flags() >> kFillTimeShift) & kTimeMask);
  return static_cast<uint8_t>(readIntegerAt(kFillTime, 1));
}

uint8_t H5FillValueMsg::allocationTime() const {
  if (old_) return kAllocateLate;
  if (version() == 3) return static_cast<uint8_t>((flags() >> kAllocationTimeShift) & kTimeMask);
  return static_cast<uint8_t>(readIntegerAt(kAllocationTime, 1));
}

std::vector<char> H5FillValueMsg::value() const {
  if (state() != State::UserDefined) return {};
  const uint64_t size = valueSize();
  const char* bytes = bytesAt(sizePosition() + kSizeWidth, size, "fill value");
  return std::vector<char>(bytes, bytes + size);
}

std::vector<char> H5FillValueMsg::elementFill(uint64_t elementSize) const {
  if (state() != State::UserDefined || fillTime() == kFillNever) return std::vector<char>(elementSize, 0);
  std::vector<char> fill = value();
  if (fill.size() != elementSize)
    throwMalformed(kStructure, offset,
                   "holds a value of " + std::to_string(fill.size()) + " bytes for elements of " +
                       std::to_string(elementSize) + " bytes");
  return fill;
}
