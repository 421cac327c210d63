// How one input of the host-sequence fuzz target becomes a series on disk: a master file and
// up to two data files that it may link to. Shared by the target (split) and by the corpus
// generator (pack), so that the seeds are in the layout the target reads.
//
// Layout of an input:
//   byte 0                 k = byte 0 mod 3: the number of data files; (byte 0 / 3) mod 2 = 1:
//                          data file 1 is cut between calls, to e/8 of its length, e = (byte 0 / 6) mod 8;
//                          (byte 0 / 48) mod 3: how unfiltered frames are read past their first
//                          piece (0 as the page faults say, 1 through the mapping, 2 with pread),
//                          so that the small files of the fuzz reach every route
//   k times 4 bytes        little-endian length of data file 1 .. k (clamped to what is left)
//   the data files         data_000001.h5, data_000002.h5, one after the other
//   the rest               the master file
// A fuzzed length thus moves bytes between the master and its data files, which is how a data
// file that is cut short or grows into the master's bytes is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/SeriesLayout.h"

namespace fuzzinput {

constexpr size_t kMaxDataFiles = 2;
constexpr size_t kLengthBytes = 4;

// The names the series fixtures link to ("data_000001.h5", relative to the master's folder).
inline std::string dataFileName(size_t index) { return zorbel::series::dataFileName(index + 1); }

struct SeriesFiles {
  std::string_view master;
  std::vector<std::string_view> dataFiles;
  // Data file 1 cut to this length between calls (a file rewritten or truncated while it is read).
  std::optional<size_t> cutFirstDataFileTo;
  // How unfiltered frames are read (zorbel::unfiltered::Route, in its order).
  uint8_t route = 0;
};

constexpr uint8_t kRoutes = 3;

inline SeriesFiles split(const uint8_t* data, size_t size) {
  SeriesFiles files;
  if (size == 0) return files;
  const auto* text = reinterpret_cast<const char*>(data);
  const size_t count = data[0] % (kMaxDataFiles + 1);
  size_t position = 1;
  std::vector<uint64_t> lengths;
  for (size_t i = 0; i < count; ++i) {
    uint64_t length = 0;
    for (size_t b = 0; b < kLengthBytes && position < size; ++b, ++position)
      length |= uint64_t{data[position]} << (8 * b);
    lengths.push_back(length);
  }
  for (const uint64_t length : lengths) {
    const size_t take = length < size - position ? static_cast<size_t>(length) : size - position;
    files.dataFiles.emplace_back(text + position, take);
    position += take;
  }
  files.master = std::string_view(text + position, size - position);
  if ((data[0] / 3) % 2 == 1 && !files.dataFiles.empty())
    files.cutFirstDataFileTo = files.dataFiles.front().size() * ((data[0] / 6) % 8) / 8;
  files.route = static_cast<uint8_t>((data[0] / 48) % kRoutes);
  return files;
}

// cutEighths: data file 1 cut to that many eighths of its length between calls (0 to 7);
// route: how unfiltered frames are read (0 to 2, see split).
inline std::vector<uint8_t> pack(const std::vector<char>& master, const std::vector<std::vector<char>>& dataFiles,
                                 std::optional<unsigned> cutEighths = std::nullopt, uint8_t route = 0) {
  if (dataFiles.size() > kMaxDataFiles) throw std::invalid_argument("a fuzz input holds at most 2 data files");
  std::vector<uint8_t> input;
  input.push_back(
      static_cast<uint8_t>(dataFiles.size() + (cutEighths ? 3 + 6 * (*cutEighths % 8) : 0) + 48 * (route % kRoutes)));
  for (const auto& file : dataFiles) {
    for (size_t b = 0; b < kLengthBytes; ++b) input.push_back(static_cast<uint8_t>(file.size() >> (8 * b)));
  }
  for (const auto& file : dataFiles) input.insert(input.end(), file.begin(), file.end());
  input.insert(input.end(), master.begin(), master.end());
  return input;
}

}  // namespace fuzzinput
