// Truncation and single-byte corruption sweeps over small detector series of each format
// generation, each case followed by the host's whole call sequence through the module.
//
// For each series the master file and the first data file are swept (a row may leave out a file
// whose bytes another row sweeps already, or the truncations where they meet nothing new):
//   - truncation: the file cut to every length from 0 to its size - 1 (past kFullTruncation
//     bytes: every length up to the end of the last metadata structure, and a sample beyond),
//     but inside runs of kZeroRunMin or more zero bytes only every kZeroRunStride-th length;
//   - corruption: the bytes outside the raw data (the bytes libhdf5 reports as chunks and
//     contiguous data) set to 0x00, to 0xFF and with one bit flipped: all three at every byte
//     when that makes at most kCorruptionBudget cases, else an evenly spread sample of the
//     (byte, corruption) pairs of that size. ZORBEL_SWEEP_FULL=1 runs every pair and length.
// Each case runs in a forked child (tests/support/IsolatedCases.h) with a 10 s bound, so a
// crash, a sanitizer report or a hang is a failure of that case. The verdict of a case:
//   - every call keeps the module's promises to the host (tests/support/HostRun.h): info
//     values, error codes, a "ZORBEL ERROR: " line per failure, untouched outputs after a
//     failure, nothing written past the host's array;
//   - a header that succeeds equals the uncorrupted one. After a corruption a pixel size may
//     read 0 (its name no longer resolves) and the bytes per pixel may be another positive
//     element size (a damaged datatype message), never 0 or negative;
//   - every frame either fails or equals the uncorrupted frame of the same number; after a
//     corruption it may also equal another frame of the series (a damaged dimension or chunk
//     key renumbers the frames), but never anything else.
// A truncated file holds a prefix of the true bytes, so there every success must be exact. The
// one exception to the rules above is a corrupted address of contiguous data (the pixel sizes,
// the mask, the counts): the reader then reads other bytes of the file as the values, which no
// reader can tell from true values, so there only the promises and the time bound are checked.
// The same holds for the byte-order bit of a datatype message: the values then read
// byte-reversed, as libhdf5 reads them too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/AllocationLimit.h"
#include "support/H5Writer.h"
#include "support/HostModule.h"
#include "support/HostRun.h"
#include "support/IsolatedCases.h"

namespace {

using namespace fixture;

// Files up to this size are truncated at every length; larger ones at every length in their
// metadata region and at a sample beyond it.
constexpr uint64_t kFullTruncation = 64 * 1024;
constexpr uint64_t kTruncationSampleBeyond = 512;
constexpr uint64_t kZeroRunMin = 64, kZeroRunEdge = 16, kZeroRunStride = 29;
// Corruption cases per swept file, unless ZORBEL_SWEEP_FULL is set: with the module under the
// address and undefined-behaviour sanitizers a case takes about 1 to 3 ms.
constexpr uint64_t kCorruptionBudget = 4000;

const host::HostModule& module() {
  static host::HostModule loaded;
  return loaded;
}

// Which files of a series are swept.
enum class SweptFiles { Both, Master, DataFile };

struct SweptSeries {
  const char* name;
  Format format;
  Filter filter;
  std::vector<int64_t> maxDims;  // frame dataset (empty: fixed shape)
  // Files whose bytes another row already sweeps (a master does not depend on the filter of
  // the frames) are left out.
  SweptFiles files = SweptFiles::Both;
  // Only corruption where truncation meets nothing new (the structures that differ from another
  // row are in the metadata, cut at the same lengths).
  bool truncation = true;
  // Anything else of the series: a virtual master, a fill value, a user block.
  std::function<void(SeriesOptions&)> adjust = {};
  // Rewrites each data file after libhdf5 wrote it, keeping its frames (checked).
  std::function<void(const std::string& dataFile)> rewriteDataFile = {};
};

// Frames through a virtual dataset of the master: over the data files, or over the master's own
// frames (framesPerFile 0: a source in ".").
void virtualOverDataFiles(SeriesOptions& setup) { setup.virtualFrames = true; }
void virtualSourceInMaster(SeriesOptions& setup) {
  setup.virtualFrames = true;
  setup.framesPerFile = 0;
}
void fillValueSet(SeriesOptions& setup) {
  setup.frameStorage.fill = FillValue::Set;
  setup.frameStorage.fillValue = 0x1234;
}
std::function<void(SeriesOptions&)> userBlock(uint64_t bytes) {
  return [bytes](SeriesOptions& setup) { setup.userBlock = bytes; };
}
// Bitshuffle's zstd mode: its uncompressed mode, blocks of 16 elements, rewritten.
constexpr unsigned kZstdModeBlock = 16;
void zstdModeBlocks(SeriesOptions& setup) { setup.frameStorage.bitshuffleBlockSize = kZstdModeBlock; }
void toZstdMode(const std::string& dataFile) { rewriteBitshuffleAsZstd(dataFile, "/entry/data/data", kZstdModeBlock); }

// One series per format generation, each with another filter and chunk index of the frames, then
// every other pipeline, virtual masters, a fill value message and user blocks.
const SweptSeries kSeries[] = {
    {"Earliest_bitshuffle_btree_v1", Format::Earliest, Filter::Bitshuffle, {}},
    {"V108_lz4_btree_v1", Format::V108, Filter::Lz4, {}},
    {"Latest_bitshuffle_fixed_array", Format::Latest, Filter::Bitshuffle, {}},
    {"Latest_lz4_extensible_array", Format::Latest, Filter::Lz4, {-1, 4, 12}, SweptFiles::DataFile},
    {"Earliest_zstd_btree_v1", Format::Earliest, Filter::Zstd, {}, SweptFiles::DataFile},
    {"V108_shuffle_deflate_btree_v1", Format::V108, Filter::ShuffleDeflate, {}, SweptFiles::DataFile},
    {"Latest_deflate_fixed_array", Format::Latest, Filter::Deflate, {}, SweptFiles::DataFile, false},
    {"Latest_fletcher32_deflate_fixed_array",
     Format::Latest,
     Filter::Fletcher32Deflate,
     {},
     SweptFiles::DataFile,
     false},
    {"Latest_shuffle_lz4_fixed_array", Format::Latest, Filter::ShuffleLz4, {}, SweptFiles::DataFile, false},
    {"Latest_lzf_fixed_array", Format::Latest, Filter::Lzf, {}, SweptFiles::DataFile, false},
    {"Latest_bitshuffle_uncompressed_fixed_array",
     Format::Latest,
     Filter::BitshufflePlain,
     {},
     SweptFiles::DataFile,
     false},
    {"Earliest_bitshuffle_zstd_btree_v1",
     Format::Earliest,
     Filter::BitshufflePlain,
     {},
     SweptFiles::DataFile,
     false,
     zstdModeBlocks,
     toZstdMode},
    {"Latest_virtual_master_over_data_files",
     Format::Latest,
     Filter::Bitshuffle,
     {},
     SweptFiles::Master,
     true,
     virtualOverDataFiles},
    {"Earliest_virtual_source_in_master",
     Format::Earliest,
     Filter::Lz4,
     {},
     SweptFiles::Master,
     true,
     virtualSourceInMaster},
    {"Latest_lz4_fill_value_set", Format::Latest, Filter::Lz4, {}, SweptFiles::DataFile, false, fillValueSet},
    {"V108_lz4_user_block_512", Format::V108, Filter::Lz4, {}, SweptFiles::Both, true, userBlock(512)},
    {"Latest_zstd_user_block_4096", Format::Latest, Filter::Zstd, {}, SweptFiles::Both, true, userBlock(4096)},
};

SeriesOptions setupOf(const SweptSeries& series) {
  SeriesOptions setup;
  setup.format = series.format;
  setup.dataFormat = series.format;
  setup.nx = 12;
  setup.ny = 4;
  setup.frames = 3;
  setup.framesPerFile = 2;
  setup.filter = series.filter;
  setup.frameStorage.maxDims = series.maxDims;
  if (series.adjust) series.adjust(setup);
  return setup;
}

enum class Swept { Master, DataFile };
enum class Mutation { Truncate, SetZero, SetOnes, FlipBit };

const char* mutationName(Mutation mutation) {
  switch (mutation) {
    case Mutation::Truncate: return "truncated to";
    case Mutation::SetZero: return "0x00 at";
    case Mutation::SetOnes: return "0xFF at";
    case Mutation::FlipBit: return "bit flipped at";
  }
  return "?";
}

struct Case {
  Mutation mutation;
  uint64_t position;  // the length for a truncation
};

// The bit flipped at a position: varies between neighbouring structures of the same alignment.
unsigned bitAt(uint64_t position) { return static_cast<unsigned>((position * 0x9E3779B1u) >> 29) & 7; }

std::vector<char> mutated(const std::vector<char>& bytes, const Case& c) {
  if (c.mutation == Mutation::Truncate)
    return std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(c.position));
  std::vector<char> copy = bytes;
  char& byte = copy[c.position];
  switch (c.mutation) {
    case Mutation::SetZero: byte = 0; break;
    case Mutation::SetOnes: byte = static_cast<char>(0xff); break;
    case Mutation::FlipBit: byte = static_cast<char>(byte ^ (1 << bitAt(c.position))); break;
    case Mutation::Truncate: break;
  }
  return copy;
}

void writeBytes(const std::string& path, const std::vector<char>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Byte ranges [begin, end) of raw data: what the datasets at paths store as chunks or as
// contiguous data, as libhdf5 reports it. Everything else in the file is metadata, of which
// dataAddresses are the 8-byte fields that hold the address of contiguous data.
struct Range {
  uint64_t begin, end;
};
struct FileLayout {
  std::vector<Range> raw;
  std::vector<Range> dataAddresses;
  std::vector<Range> byteOrderFields;  // the first class bit field byte of each datatype message
};

uint64_t objectHeaderAddress(const std::string& file, const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(libhdf5Mutex());
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  H5O_info_t info{};
  const herr_t status = H5Oget_info_by_name(f, path.c_str(), &info, H5P_DEFAULT);
  H5Fclose(f);
  if (status < 0) throw std::runtime_error("no object header address for " + path);
  return info.addr;
}

// Bytes of an object header searched for its layout message's address field.
constexpr uint64_t kHeaderSearch = 512;

// The datatype message of the dataset at path, as libhdf5 encodes it (H5Tencode: two bytes of
// its own before the message).
std::string encodedDatatype(const std::string& file, const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(libhdf5Mutex());
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(f, path.c_str(), H5P_DEFAULT);
  const hid_t type = H5Dget_type(d);
  size_t size = 0;
  std::string encoded;
  if (H5Tencode(type, nullptr, &size) >= 0 && size > 2) {
    encoded.resize(size);
    if (H5Tencode(type, encoded.data(), &size) < 0) encoded.clear();
  }
  H5Tclose(type);
  H5Dclose(d);
  H5Fclose(f);
  if (encoded.size() <= 2) throw std::runtime_error("no encoded datatype for " + path);
  return encoded.substr(2);
}

// Where the dataset's datatype message holds its byte-order bit: the first message found from
// the object header on by its class and the bytes after the version (the version may differ;
// the search may reach the headers of the objects after it).
uint64_t byteOrderFieldOf(const std::string& file, const std::vector<char>& bytes, const std::string& path,
                          uint64_t userBlock) {
  const std::string message = encodedDatatype(file, path);
  const uint64_t header = userBlock + objectHeaderAddress(file, path);
  for (uint64_t p = header; p + message.size() <= std::min<uint64_t>(bytes.size(), header + kHeaderSearch); ++p) {
    if ((bytes[p] & 0x0f) == (message[0] & 0x0f) &&
        std::memcmp(bytes.data() + p + 1, message.data() + 1, message.size() - 1) == 0)
      return p + 1;
  }
  throw std::runtime_error("the datatype message of " + path + " not found");
}

// libhdf5 reports chunk and object header addresses as the file stores them, from the base
// address after the user block of userBlock bytes, but contiguous data from the first byte of
// the file (H5Dget_offset adds the base address); the ranges count from the first byte.
FileLayout layoutOf(const std::string& file, const std::vector<char>& bytes, const std::vector<std::string>& paths,
                    uint64_t userBlock) {
  FileLayout layout;
  for (const std::string& path : paths) {
    const uint64_t byteOrder = byteOrderFieldOf(file, bytes, path, userBlock);
    layout.byteOrderFields.push_back({byteOrder, byteOrder + 1});
    const StorageInfo storage = storageWithLibhdf5(file, path);
    if (storage.layout == Layout::Chunked) {
      for (const ChunkInfo& chunk : chunkInfoWithLibhdf5(file, path))
        layout.raw.push_back({userBlock + chunk.address, userBlock + chunk.address + chunk.size});
    } else if (storage.layout == Layout::Contiguous) {
      std::lock_guard<std::recursive_mutex> lock(libhdf5Mutex());
      const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
      const hid_t d = H5Dopen2(f, path.c_str(), H5P_DEFAULT);
      const haddr_t offset = H5Dget_offset(d);
      const hsize_t size = H5Dget_storage_size(d);
      H5Dclose(d);
      H5Fclose(f);
      if (offset == HADDR_UNDEF) throw std::runtime_error("no contiguous data address for " + path);
      layout.raw.push_back({offset, offset + size});
      const uint64_t address = offset - userBlock;
      // The address field of the layout message (version 3 or 4, class 1: contiguous, then the
      // address and the size), in the dataset's object header.
      std::string message = "\x01";
      for (int i = 0; i < 8; ++i) message += static_cast<char>(address >> (8 * i));
      for (int i = 0; i < 8; ++i) message += static_cast<char>(size >> (8 * i));
      const uint64_t header = userBlock + objectHeaderAddress(file, path);
      std::vector<uint64_t> found;
      for (uint64_t p = header + 1; p + message.size() <= std::min<uint64_t>(bytes.size(), header + kHeaderSearch);
           ++p) {
        if ((bytes[p - 1] == 3 || bytes[p - 1] == 4) &&
            std::memcmp(bytes.data() + p, message.data(), message.size()) == 0)
          found.push_back(p + 1);
      }
      if (found.size() != 1)
        throw std::runtime_error("the layout message of " + path + " found " + std::to_string(found.size()) + " times");
      layout.dataAddresses.push_back({found[0], found[0] + 8});
    }
  }
  return layout;
}

bool inRanges(uint64_t position, const std::vector<Range>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Range& r) { return position >= r.begin && position < r.end; });
}

// The uncorrupted series: its files and what the host receives from them.
struct Baseline {
  TempDir dir;
  WrittenSeries written;
  hostrun::HostRun run;
};

std::string describe(const hostrun::HostRun& run) {
  std::ostringstream text;
  text << "open " << run.openFlag << ", header " << run.header.error << ", frames";
  for (const auto& frame : run.frames) text << ' ' << frame.number << ":" << frame.flag;
  return text.str();
}

enum class Damage { Truncation, Corruption, DataAddressCorruption, ByteOrderCorruption };

// The verdict of one case, computed in the child: "ok ..." or "FAULT: ...".
std::string verdict(const hostrun::HostRun& run, const hostrun::HostRun& baseline, Damage damage) {
  if (!run.brokenPromises.empty()) return "FAULT: " + run.brokenPromises.front();
  if (run.openFlag != 0) return "ok open error";
  if (run.header.error != 0) return "ok header error";
  if (damage == Damage::DataAddressCorruption) return "ok values read from elsewhere in the file";
  if (damage == Damage::ByteOrderCorruption) return "ok values read in another byte order";
  const bool corrupted = damage == Damage::Corruption;
  const host::Header& h = run.header;
  const host::Header& b = baseline.header;
  const auto sizeOk = [&](float value, float expected) { return value == expected || (corrupted && value == 0.0f); };
  const bool elementSizeOk = h.bytesPerPixel == b.bytesPerPixel || (corrupted && h.bytesPerPixel > 0);
  if (h.nx != b.nx || h.ny != b.ny || !elementSizeOk || h.frameCount != b.frameCount ||
      !sizeOk(h.xPixelSize, b.xPixelSize) || !sizeOk(h.yPixelSize, b.yPixelSize)) {
    std::ostringstream text;
    text << "FAULT: header " << h.nx << "x" << h.ny << " " << h.bytesPerPixel << " bytes, " << h.frameCount
         << " frames, pixel size " << h.xPixelSize << "/" << h.yPixelSize << " differs from the true header";
    return text.str();
  }
  // Frames the uncorrupted series delivers that now fail (the frame past the end fails anyway).
  bool refused = false, renumbered = false;
  for (size_t i = 0; i < run.frames.size(); ++i) {
    const hostrun::FrameResult& frame = run.frames[i];
    if (frame.flag != 0) {
      refused = refused || (i < baseline.frames.size() && baseline.frames[i].flag == 0);
      continue;
    }
    if (i < baseline.frames.size() && baseline.frames[i].flag == 0 && frame.pixels == baseline.frames[i].pixels)
      continue;
    const bool another =
        corrupted && std::any_of(baseline.frames.begin(), baseline.frames.end(),
                                 [&](const auto& other) { return other.flag == 0 && other.pixels == frame.pixels; });
    if (!another)
      return "FAULT: frame " + std::to_string(frame.number) + " delivered pixels that are no frame of the series";
    renumbered = true;
  }
  if (renumbered) return "ok frames renumbered";
  if (h.xPixelSize != b.xPixelSize || h.yPixelSize != b.yPixelSize) return "ok pixel size lost";
  if (h.bytesPerPixel != b.bytesPerPixel)
    return refused ? "ok other element size, frames refused" : "FAULT: other element size, frames delivered";
  return refused ? "ok frames refused" : "ok identical";
}

struct SweepParam {
  const SweptSeries* series;
  Swept file;
  bool truncation;  // else corruption
};

std::string nameOf(const SweepParam& param) {
  return std::string(param.series->name) + (param.file == Swept::Master ? "_master" : "_data_file") +
         (param.truncation ? "_truncation" : "_corruption");
}
std::string paramName(const testing::TestParamInfo<SweepParam>& info) { return nameOf(info.param); }

// The test's name says the case; so does its parameter wherever GoogleTest prints it (instead of
// the parameter's bytes).
void PrintTo(const SweepParam& param, std::ostream* out) { *out << nameOf(param); }

std::vector<SweepParam> allParams() {
  std::vector<SweepParam> params;
  for (const SweptSeries& series : kSeries) {
    for (const Swept file : {Swept::Master, Swept::DataFile}) {
      if (series.files != SweptFiles::Both && (series.files == SweptFiles::Master) != (file == Swept::Master)) continue;
      for (const bool truncation : {true, false}) {
        if (truncation && !series.truncation) continue;
        params.push_back({&series, file, truncation});
      }
    }
  }
  return params;
}

bool fullSweep() {
  const char* full = std::getenv("ZORBEL_SWEEP_FULL");
  return full != nullptr && std::string(full) == "1";
}

// Cuts inside a long run of zero bytes (a user block, the free space of a heap or a collection,
// unused node entries) all leave the reader the same bytes to find: away from the run's edges only
// every kZeroRunStride-th length is tried there.
std::vector<bool> insideZeroRuns(const std::vector<char>& bytes) {
  std::vector<bool> inside(bytes.size(), false);
  for (uint64_t begin = 0; begin < bytes.size();) {
    uint64_t end = begin;
    while (end < bytes.size() && bytes[end] == 0) ++end;
    if (end - begin >= kZeroRunMin) {
      for (uint64_t p = begin + kZeroRunEdge; p + kZeroRunEdge < end; ++p) inside[p] = true;
    }
    begin = end + 1;
  }
  return inside;
}

std::vector<Case> truncationCases(const std::vector<char>& bytes, const FileLayout& layout) {
  std::vector<Case> cases;
  const uint64_t size = bytes.size();
  uint64_t metadataEnd = 0;
  for (uint64_t p = 0; p < size; ++p) {
    if (!inRanges(p, layout.raw)) metadataEnd = p + 1;
  }
  const std::vector<bool> zeroRun = insideZeroRuns(bytes);
  for (uint64_t length = 0; length < size; ++length) {
    if (length > 0 && zeroRun[length - 1] && length % kZeroRunStride != 0 && !fullSweep()) continue;
    const bool sampled = size <= kFullTruncation || fullSweep() || length < metadataEnd ||
                         (length - metadataEnd) % (size / kTruncationSampleBeyond + 1) == 0;
    if (sampled) cases.push_back({Mutation::Truncate, length});
  }
  return cases;
}

// Every (metadata byte, corruption) pair, or an evenly spread sample of kCorruptionBudget of
// them: pair k of the 3 * bytes in order is taken when k is a multiple of the stride (never a
// multiple of 3), so that neighbouring bytes get different corruptions.
std::vector<Case> corruptionCases(const std::vector<char>& bytes, const FileLayout& layout) {
  std::vector<uint64_t> metadata;
  for (uint64_t p = 0; p < bytes.size(); ++p) {
    if (!inRanges(p, layout.raw)) metadata.push_back(p);
  }
  constexpr Mutation kCorruptions[] = {Mutation::SetZero, Mutation::SetOnes, Mutation::FlipBit};
  const uint64_t pairs = 3 * metadata.size();
  uint64_t stride = fullSweep() || pairs <= kCorruptionBudget ? 1 : (pairs + kCorruptionBudget - 1) / kCorruptionBudget;
  if (stride % 3 == 0) ++stride;  // else every sampled pair would get the same corruption
  std::vector<Case> cases;
  for (uint64_t k = 0; k < pairs; k += stride) {
    const uint64_t position = metadata[k / 3];
    const Mutation mutation = kCorruptions[k % 3];
    const unsigned char original = static_cast<unsigned char>(bytes[position]);
    // A byte that already holds the value is no corruption.
    if ((mutation == Mutation::SetZero && original == 0) || (mutation == Mutation::SetOnes && original == 0xff))
      continue;
    cases.push_back({mutation, position});
  }
  return cases;
}

Damage damageOf(const Case& c, const FileLayout& layout) {
  if (c.mutation == Mutation::Truncate) return Damage::Truncation;
  if (inRanges(c.position, layout.dataAddresses)) return Damage::DataAddressCorruption;
  return inRanges(c.position, layout.byteOrderFields) ? Damage::ByteOrderCorruption : Damage::Corruption;
}

class RobustnessSweep : public testing::TestWithParam<SweepParam> {};

TEST_P(RobustnessSweep, EveryCaseFailsCleanlyOrDeliversTheTrueFrames) {
  const SweepParam& param = GetParam();
  Baseline base;
  const SeriesOptions setup = setupOf(*param.series);
  base.written = writeSeries(base.dir.path(), setup);
  const bool onMaster = param.file == Swept::Master;
  const bool framesInMaster = setup.framesPerFile == 0;
  ASSERT_GE(base.written.dataFiles.size(), framesInMaster ? 0u : 2u);
  const std::string& master = base.written.master;
  // Three frames and one past the end.
  const std::vector<int32_t> frames = hostrun::framesOneTo(4);
  if (param.series->rewriteDataFile) {
    const hostrun::HostRun before = hostrun::runHostSequence(module(), master, frames);
    for (const std::string& file : base.written.dataFiles) param.series->rewriteDataFile(file);
    const hostrun::HostRun after = hostrun::runHostSequence(module(), master, frames);
    ASSERT_EQ(after.frames.size(), before.frames.size());
    for (size_t i = 0; i < before.frames.size(); ++i) {
      ASSERT_EQ(after.frames[i].flag, before.frames[i].flag) << "frame " << i + 1 << ": " << after.errorOutput;
      ASSERT_EQ(after.frames[i].pixels, before.frames[i].pixels) << "frame " << i + 1 << " changed by the rewrite";
    }
  }
  const std::string target = onMaster ? master : base.written.dataFiles[0];
  const std::vector<char> original = readFileBytes(target);
  const std::string detector = "/entry/instrument/detector/";
  std::vector<std::string> masterData = {detector + "x_pixel_size", detector + "y_pixel_size",
                                         detector + "detectorSpecific/pixel_mask",
                                         detector + "detectorSpecific/nimages", detector + "detectorSpecific/ntrigger"};
  // A virtual dataset stores no raw data of its own; its source in the master does.
  if (framesInMaster) masterData.push_back(setup.virtualFrames ? "/entry/data/raw" : "/entry/data/data");
  const FileLayout layout =
      layoutOf(target, original, onMaster ? masterData : std::vector<std::string>{"/entry/data/data"}, setup.userBlock);

  // The true result, itself run in a child like every case, and checked before it is used.
  const isolated::CaseResult baselineResult =
      isolated::runIsolated([&] { return describe(hostrun::runHostSequence(module(), master, frames)); });
  ASSERT_TRUE(baselineResult.finished()) << baselineResult.describe();
  base.run = hostrun::runHostSequence(module(), master, frames);
  ASSERT_TRUE(base.run.brokenPromises.empty()) << base.run.brokenPromises.front();
  ASSERT_EQ(base.run.header.error, 0) << base.run.errorOutput;
  ASSERT_EQ(base.run.header.frameCount, 3);
  ASSERT_EQ(base.run.frames.size(), 4u);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(base.run.frames[i].flag, 0) << "frame " << i + 1 << ": " << base.run.errorOutput;
  ASSERT_EQ(base.run.frames[3].flag, -2);

  const std::vector<Case> cases =
      param.truncation ? truncationCases(original, layout) : corruptionCases(original, layout);
  const auto started = std::chrono::steady_clock::now();
  const std::vector<isolated::CaseResult> results = isolated::runIsolated(cases.size(), [&](size_t i) {
    writeBytes(target, mutated(original, cases[i]));
    return verdict(hostrun::runHostSequence(module(), master, frames), base.run, damageOf(cases[i], layout));
  });
  writeBytes(target, original);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::map<std::string, size_t> tally;
  std::vector<std::string> faults;
  for (size_t i = 0; i < cases.size(); ++i) {
    const isolated::CaseResult& result = results[i];
    const bool ok = result.finished() && result.text.rfind("ok ", 0) == 0;
    ++tally[ok ? result.text.substr(3) : "FAULT"];
    if (!ok) {
      std::ostringstream text;
      text << (onMaster ? "master" : "data file") << ' ' << mutationName(cases[i].mutation) << ' ' << cases[i].position;
      if (cases[i].mutation == Mutation::FlipBit) text << " (bit " << bitAt(cases[i].position) << ")";
      text << ": " << result.describe();
      faults.push_back(text.str());
    }
  }
  uint64_t rawBytes = 0;
  for (uint64_t p = 0; p < original.size(); ++p) rawBytes += inRanges(p, layout.raw);
  std::ostringstream summary;
  summary << cases.size() << " cases over " << original.size() << " bytes (" << original.size() - rawBytes
          << " of metadata) in " << seconds << " s:";
  for (const auto& [outcome, count] : tally) summary << ' ' << outcome << " " << count << ';';
  std::cout << summary.str() << std::endl;
  RecordProperty("cases", static_cast<int>(cases.size()));

  std::ostringstream listed;
  for (size_t i = 0; i < faults.size() && i < 25; ++i) listed << "  " << faults[i] << '\n';
  EXPECT_TRUE(faults.empty()) << faults.size() << " faulty cases, the first of them:\n" << listed.str();
}

INSTANTIATE_TEST_SUITE_P(Series, RobustnessSweep, testing::ValuesIn(allParams()), paramName);

}  // namespace
