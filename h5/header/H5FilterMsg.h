// The filter pipeline message (header message type 11): the filters applied to every
// chunk, in order (HDF5 file format, "Filter Pipeline Message", versions 1 and 2).
// Decodes all entries at construction, each read checked against the message's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "h5/file/H5Object.h"

struct FilterDescription {
  uint16_t id = 0;
  std::string name;                 // without a terminating NUL
  uint16_t flags = 0;               // bit 0: optional (a chunk may have skipped it)
  std::vector<int32_t> clientData;  // in stored order
};

class H5FilterMsg : public H5Object {
 public:
  // Filter ids registered for LZ4 and bitshuffle, which the tool names with their settings.
  static constexpr uint16_t kLz4Id = 32004;
  static constexpr uint16_t kBitshuffleId = 32008;
  static constexpr uint16_t kOptionalFlag = 0x0001;

  // The message is taken to reach at most to the end of the file; the third constructor
  // bounds it by its size in the object header. All decode every entry: "Filter Pipeline
  // Message version N not supported." for versions other than 1 and 2, MalformedFileError
  // for an entry that does not fit the message.
  H5FilterMsg(const FileSpan& file, uint64_t position);
  explicit H5FilterMsg(const H5Object& message);
  H5FilterMsg(const H5Object& message, uint64_t messageSize);

  uint8_t version() const;
  uint8_t nFilters() const;
  // Entry i; std::out_of_range outside the decoded entries.
  uint16_t filterId(int i) const { return entry(i).id; }
  std::string filterName(int i) const { return entry(i).name; }
  std::vector<int32_t> clientData(int i) const { return entry(i).clientData; }
  const FilterDescription& filter(int i) const { return entry(i); }

 private:
  void _init();
  // Each decodes the entry at position and returns where the next one starts.
  uint64_t _decodeEntryV1(uint64_t position);
  uint64_t _decodeEntryV2(uint64_t position);
  uint64_t _readClientData(uint64_t position, uint64_t count, FilterDescription& description) const;
  std::string _readName(uint64_t position, uint64_t length) const;
  // Refuses a field of size bytes at position that would reach past the message.
  void _require(uint64_t position, uint64_t size, const char* what) const;
  const FilterDescription& entry(int i) const;

  uint64_t messageSize = 0;
  std::vector<FilterDescription> descriptions;
};
