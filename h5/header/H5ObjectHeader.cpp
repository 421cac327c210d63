#include "h5/header/H5ObjectHeader.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "h5/file/FormatErrors.h"
#include "h5/file/MetadataChecksum.h"

namespace {
// Version 1 object header prefix (HDF5 file format, "Version 1 Object Header").
constexpr uint64_t kV1Version = 0;        // 1 byte: 1
constexpr uint64_t kV1Reserved = 1;       // 1 byte: 0
constexpr uint64_t kV1MessageCount = 2;   // 2 bytes: total number of header messages
constexpr uint64_t kV1HeaderSize = 8;     // 4 bytes: bytes of messages in the first block
constexpr uint64_t kV1FirstMessage = 16;  // the prefix is padded to 16 bytes
// Version 1 message header.
constexpr uint64_t kV1MessageType = 0;  // 2 bytes
constexpr uint64_t kV1MessageSize = 2;  // 2 bytes: data size, padding included
constexpr uint64_t kV1MessageData = 8;  // after flags (1) and reserved (3)

// Version 2 object header prefix (HDF5 file format, "Version 2 Object Header").
constexpr uint64_t kV2Signature = 0;            // 4 bytes: "OHDR"
constexpr uint64_t kV2Version = 4;              // 1 byte: 2
constexpr uint64_t kV2Flags = 5;                // 1 byte
constexpr uint64_t kV2AfterFlags = 6;           // optional times, optional phase change, chunk 0 size
constexpr uint64_t kV2TimesSize = 16;           // access, modification, change, birth times (4 each)
constexpr uint64_t kV2PhaseChangeSize = 4;      // maximum compact, minimum dense attributes (2 each)
constexpr uint8_t kV2FlagSizeWidth = 0x03;      // width of the chunk 0 size: 1, 2, 4 or 8 bytes
constexpr uint8_t kV2FlagCreationOrder = 0x04;  // messages carry a 2-byte creation order
constexpr uint8_t kV2FlagPhaseChange = 0x10;    // attribute phase change values stored
constexpr uint8_t kV2FlagTimes = 0x20;          // times stored
constexpr uint64_t kCreationOrderWidth = 2;
// Version 2 message header.
constexpr uint64_t kV2MessageType = 0;    // 1 byte
constexpr uint64_t kV2MessageSize = 1;    // 2 bytes: data size
constexpr uint64_t kV2MessageHeader = 4;  // after flags (1); then the optional creation order
// Version 2 continuation block: signature "OCHK" before the messages, checksum after them.
constexpr std::string_view kV2BlockSignature = "OCHK";
constexpr uint64_t kV2BlockSignatureSize = 4;
constexpr uint64_t kV2BlockChecksumSize = 4;  // also the size of the first chunk's checksum

// Continuation message data (type 0x10).
constexpr uint64_t kContinuationAddress = 0;  // 8 bytes
constexpr uint64_t kContinuationLength = 8;   // 8 bytes
constexpr uint64_t kContinuationDataSize = 16;

constexpr uint64_t kMaxMessages = std::numeric_limits<uint16_t>::max();

constexpr std::string_view kStructure = "object header";
constexpr std::string_view kContinuationBlock = "object header continuation block";
constexpr std::string_view kMessage = "object header message";
}  // namespace

// The continuation blocks still to be read, last found first, with the guard that makes
// the reading end: each block address is read once, and at most kMaxContinuationBlocks.
class H5ObjectHeader::PendingBlocks {
 public:
  explicit PendingBlocks(uint64_t header) : headerAddress(header) { visited.insert(header); }

  void push(const ContBlock& block) { stack.push_back(block); }
  bool empty() const { return stack.empty(); }

  ContBlock pop() {
    const ContBlock block = stack.back();
    stack.pop_back();
    if (++taken > kMaxContinuationBlocks)
      throw MalformedFileError("malformed file: object header at " + hex(headerAddress) + " has more than " +
                               std::to_string(kMaxContinuationBlocks) + " continuation blocks");
    if (!visited.insert(block.address).second)
      throw MalformedFileError("malformed file: object header at " + hex(headerAddress) + " reaches its block at " +
                               hex(block.address) + " twice");
    return block;
  }

 private:
  uint64_t headerAddress;
  std::vector<ContBlock> stack;
  std::unordered_set<uint64_t> visited;
  uint64_t taken = 0;
};

H5ObjectHeader::H5ObjectHeader(const FileSpan& file, uint64_t position) : H5Object(file, position, kStructure) {
  _init();
}

H5ObjectHeader::H5ObjectHeader(const H5Object& object) : H5Object(object, kStructure) { _init(); }

int H5ObjectHeader::version() const {
  if (readIntegerAt(kV1Version, 1) == 1 && readIntegerAt(kV1Reserved, 1) == 0) return 1;
  if (bytesAvailableAt(kV2Signature) > kV2Version &&
      std::memcmp(bytesAt(kV2Signature, 4, "object header signature"), "OHDR", 4) == 0 &&
      readIntegerAt(kV2Version, 1) == 2)
    return 2;
  throw std::runtime_error("could not determine version of H5ObjectHeader");
}

void H5ObjectHeader::_init() {
  switch (version()) {
    case 1: _initV1(); break;
    case 2: _initV2(); break;
  }
}

void H5ObjectHeader::append(const H5Object& data, uint16_t type, uint64_t size) {
  if (messages.size() >= kMaxMessages)
    throw MalformedFileError("malformed file: object header at " + hex(offset) + " has more than " +
                             std::to_string(kMaxMessages) + " messages");
  messages.push_back(H5HeaderMessage{data, type, size});
}

namespace {
// A block's bytes must lie in the file before its messages are read.
void checkBlockInFile(const H5Object& view, uint64_t start, uint64_t length) {
  view.bytesAt(start, length, "object header block");
}

// A version 2 continuation block of length bytes, in the file and recognised by its signature.
class ContinuationBlockView : public H5Object {
 public:
  ContinuationBlockView(const FileSpan& file, uint64_t position, uint64_t length)
      : H5Object(file, position, kContinuationBlock) {
    checkBlockInFile(*this, 0, length);
    requireSignature(kV2BlockSignature);
  }
};

[[noreturn]] void throwMessageOverrun(const H5Object& view, uint64_t position, uint64_t size, uint64_t room) {
  throw MalformedFileError("malformed file: object header message at " + hex(view.absolute(position)) + " of " +
                           std::to_string(size) + " bytes exceeds its block (" + std::to_string(room) + " bytes left)");
}
}  // namespace

void H5ObjectHeader::_initV1() {
  const uint64_t count = readIntegerAt(kV1MessageCount, 2);
  PendingBlocks pending(offset);
  Block block{*this, kV1FirstMessage, readIntegerAt(kV1HeaderSize, 4)};
  checkBlockInFile(block.view, block.start, block.length);
  uint64_t consumed = 0;
  while (messages.size() < count) {
    if (block.length - consumed < kV1MessageData) {
      // The block is exhausted: go on in the most recently found continuation block, if any.
      if (pending.empty()) break;
      const ContBlock next = pending.pop();
      block = Block{H5Object(fileSpan, next.address, kContinuationBlock), 0, next.length};
      checkBlockInFile(block.view, block.start, block.length);
      consumed = 0;
      continue;
    }
    const uint64_t position = block.start + consumed;
    const auto type = static_cast<uint16_t>(block.view.readIntegerAt(position + kV1MessageType, 2));
    const uint64_t size = block.view.readIntegerAt(position + kV1MessageSize, 2);
    const uint64_t room = block.length - consumed - kV1MessageData;
    if (size > room) throwMessageOverrun(block.view, position, size, room);
    const H5Object data(fileSpan, block.view.absolute(position + kV1MessageData), kMessage);
    if (type == kContinuationType) {
      if (size < kContinuationDataSize) throwMessageOverrun(block.view, position, kContinuationDataSize, size);
      const uint64_t address = data.readIntegerAt(kContinuationAddress, 8);
      if (address != kUndefinedAddress) pending.push(ContBlock{address, data.readIntegerAt(kContinuationLength, 8)});
    }
    append(data, type, size);
    consumed += kV1MessageData + size;
  }
}

void H5ObjectHeader::_initV2() {
  const auto flags = static_cast<uint8_t>(readIntegerAt(kV2Flags, 1));
  uint64_t sizeField = kV2AfterFlags;
  if (flags & kV2FlagTimes) sizeField += kV2TimesSize;
  if (flags & kV2FlagPhaseChange) sizeField += kV2PhaseChangeSize;
  const uint64_t sizeWidth = uint64_t{1} << (flags & kV2FlagSizeWidth);
  const uint64_t creationOrderWidth = (flags & kV2FlagCreationOrder) ? kCreationOrderWidth : 0;

  PendingBlocks pending(offset);
  // The first chunk's checksum covers the prefix and the messages, and follows them.
  const Block first{*this, sizeField + sizeWidth, readIntegerAt(sizeField, sizeWidth)};
  checkBlockInFile(first.view, first.start, first.length);
  verifyMetadataChecksum(*this, first.start + first.length, kStructure);
  _addBlockV2(first, creationOrderWidth, pending);
  while (!pending.empty()) {
    const ContBlock next = pending.pop();
    if (next.length < kV2BlockSignatureSize + kV2BlockChecksumSize)
      throw MalformedFileError("malformed file: object header continuation block at " + hex(next.address) + " of " +
                               std::to_string(next.length) + " bytes is shorter than its signature and checksum");
    const ContinuationBlockView block(fileSpan, next.address, next.length);
    const uint64_t checked = next.length - kV2BlockChecksumSize;
    verifyMetadataChecksum(block, checked, kContinuationBlock);
    _addBlockV2(Block{block, kV2BlockSignatureSize, checked - kV2BlockSignatureSize}, creationOrderWidth, pending);
  }
}

// The continuation messages of a block are pushed in file order, and the caller pops the
// last one first; each block is thus followed, depth first, before its earlier siblings.
void H5ObjectHeader::_addBlockV2(const Block& block, uint64_t creationOrderWidth, PendingBlocks& pending) {
  checkBlockInFile(block.view, block.start, block.length);
  const uint64_t messageHeader = kV2MessageHeader + creationOrderWidth;
  uint64_t consumed = 0;
  // Fewer bytes than a message header at the end of a block are a gap.
  while (block.length - consumed >= messageHeader) {
    const uint64_t position = block.start + consumed;
    const auto type = static_cast<uint16_t>(block.view.readIntegerAt(position + kV2MessageType, 1));
    const uint64_t size = block.view.readIntegerAt(position + kV2MessageSize, 2);
    const uint64_t room = block.length - consumed - messageHeader;
    if (size > room) throwMessageOverrun(block.view, position, size, room);
    const H5Object data(fileSpan, block.view.absolute(position + messageHeader), kMessage);
    append(data, type, size);
    if (type == kContinuationType) {
      if (size < kContinuationDataSize) throwMessageOverrun(block.view, position, kContinuationDataSize, size);
      const uint64_t address = data.readIntegerAt(kContinuationAddress, 8);
      if (address != kUndefinedAddress) pending.push(ContBlock{address, data.readIntegerAt(kContinuationLength, 8)});
    }
    consumed += messageHeader + size;
  }
}
