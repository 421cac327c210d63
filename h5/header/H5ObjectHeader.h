// An object header (HDF5 file format, "Data Object Headers"), version 1 or 2, with
// every header message of its first block and of all continuation blocks collected
// into one list when the header is constructed.
#pragma once

#include <cstdint>
#include <vector>

#include "h5/file/H5Object.h"

// One header message: a view at the first byte of its data, and its type.
struct H5HeaderMessage {
  H5Object object;
  uint16_t type = 0;
  // Bytes of message data, all inside the header block that holds the message.
  uint64_t size = 0;
};

class H5ObjectHeader : public H5Object {
 public:
  // Header message types that the reader looks for.
  static constexpr uint16_t kNilType = 0x0000;
  static constexpr uint16_t kDataspaceType = 0x0001;
  static constexpr uint16_t kLinkInfoType = 0x0002;
  static constexpr uint16_t kDatatypeType = 0x0003;
  static constexpr uint16_t kFillValueOldType = 0x0004;
  static constexpr uint16_t kFillValueType = 0x0005;
  static constexpr uint16_t kLinkType = 0x0006;
  static constexpr uint16_t kDataLayoutType = 0x0008;
  static constexpr uint16_t kFilterPipelineType = 0x000B;
  static constexpr uint16_t kAttributeType = 0x000C;
  static constexpr uint16_t kContinuationType = 0x0010;
  static constexpr uint16_t kSymbolTableType = 0x0011;

  // Continuation blocks read per header at most; a block met twice is refused as well.
  static constexpr uint64_t kMaxContinuationBlocks = 1024;

  // An empty header: empty view, no messages (the header of a result that lies in another file).
  H5ObjectHeader() = default;
  // Both read the whole header. std::runtime_error "could not determine version of
  // H5ObjectHeader" when neither header version is found; MalformedFileError when a
  // message or block does not fit where it is, or continuation blocks loop.
  H5ObjectHeader(const FileSpan& file, uint64_t position);
  explicit H5ObjectHeader(const H5Object& object);

  // 1 or 2, recognised from the header itself.
  int version() const;
  uint16_t numberOfMessages() const { return static_cast<uint16_t>(messages.size()); }
  // The message at index (0-based, in list order); std::out_of_range outside the list.
  H5HeaderMessage headerMessage(int index) const { return messages.at(static_cast<size_t>(index)); }

 private:
  // A continuation block still to be read: its file address and its length in bytes.
  struct ContBlock {
    uint64_t address = 0;
    uint64_t length = 0;
  };
  // A run of messages: a view and the relative range [start, start + length) in it.
  struct Block {
    H5Object view;
    uint64_t start = 0;
    uint64_t length = 0;
  };
  class PendingBlocks;

  void _init();
  void _initV1();
  void _initV2();
  // Reads the messages of one block; continuation messages found go onto pending.
  void _addBlockV2(const Block& block, uint64_t creationOrderWidth, PendingBlocks& pending);
  void append(const H5Object& data, uint16_t type, uint64_t size);

  std::vector<H5HeaderMessage> messages;
};
