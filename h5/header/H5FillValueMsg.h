// The fill value message (header message type 5, HDF5 file format "Fill Value Message",
// versions 1 to 3) and the old fill value message (type 4, "Fill Value (Old) Message"): what
// storage that was never written reads as. Fields are read in place, as libhdf5 decodes them.
#pragma once

#include <cstdint>
#include <vector>

#include "h5/file/H5Object.h"

class H5FillValueMsg : public H5Object {
 public:
  // How the fill value is defined, as libhdf5 tells it (H5D_fill_value_t).
  enum class State { Undefined, Default, UserDefined };

  // Fill value write times of the message (H5D_fill_time_t).
  static constexpr uint8_t kFillOnAllocation = 0;
  static constexpr uint8_t kFillNever = 1;
  static constexpr uint8_t kFillIfSet = 2;
  // Space allocation times (H5D_alloc_time_t); the old message implies late.
  static constexpr uint8_t kAllocateLate = 2;

  // messageType is the header message type: 5 (versions 1 to 3) or 4 (the old message).
  // Reads every field the message holds: "Fill Value Message version N not supported." for
  // other versions; MalformedFileError for a field beyond the message (messageSize bytes),
  // unknown flags, or a value both defined and undefined.
  H5FillValueMsg(const H5Object& message, uint64_t messageSize, uint16_t messageType);

  State state() const;
  uint8_t fillTime() const;
  uint8_t allocationTime() const;
  // The stored value's bytes; empty unless the state is UserDefined.
  std::vector<char> value() const;

  // The bytes of one element of size elementSize that storage never written reads as: the
  // value when one is set and written (libhdf5 fills nothing with fill time "never", and its
  // callers' buffers are then zeros), zeros otherwise. MalformedFileError when a set value's
  // size is not elementSize.
  std::vector<char> elementFill(uint64_t elementSize) const;
  // False when libhdf5 refuses to read a dataset whose storage was never allocated at all: no
  // fill value defined, and one to be written.
  bool unallocatedReadable() const { return state() != State::Undefined || fillTime() == kFillNever; }

 private:
  uint8_t version() const;
  uint8_t flags() const;  // version 3
  // Whether the message stores a size and value, where the size field is, and the size.
  bool storesValue() const;
  uint64_t sizePosition() const;
  uint64_t valueSize() const;
  // MalformedFileError unless the message holds end bytes.
  void require(uint64_t end, const char* what) const;

  uint64_t messageSize_ = 0;
  bool old_ = false;
};
