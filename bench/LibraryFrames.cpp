#include "LibraryFrames.h"

#include <hdf5.h>
#include <lz4.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "FrameConversion.h"
#include "plugin/SeriesLayout.h"
#include "support/BitshuffleLibrary.h"
#include "support/H5Handle.h"

namespace bench {

namespace {

using zorbel::series::kPixelMaskPath;

// Bitshuffle chunk as the HDF5 filter stores it (bitshuffle's published format): a 12-byte
// header, then blocks of a 4-byte big-endian length and one LZ4 block each, then the last
// (elements mod 8) elements stored plain.
constexpr size_t kTotalSizeField = 0;  // u64 big-endian: decoded bytes
constexpr size_t kBlockSizeField = 8;  // u32 big-endian: bytes per block
constexpr size_t kChunkHeaderSize = 12;
constexpr size_t kBlockLengthSize = 4;  // u32 big-endian before each block

uint64_t bigEndian(const char* p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

hid_t checkedId(hid_t id, const char* call, const std::string& what) {
  if (id < 0) throw std::runtime_error(std::string(call) + " failed for " + what);
  return id;
}
void checked(herr_t status, const char* call, const std::string& what) {
  if (status < 0) throw std::runtime_error(std::string(call) + " failed for " + what);
}

const fixture::BitshuffleLibrary& bitshuffle() { return fixture::BitshuffleLibrary::get(ZORBEL_HDF5_PLUGIN_DIR); }

}  // namespace

LibrarySeries::LibrarySeries(const std::string& master, int frames, int framesPerFile) : framesPerFile_(framesPerFile) {
  { fixture::detail::Libhdf5Lock prepare; }  // plugin folder and quiet errors, once
  file_ = checkedId(H5Fopen(master.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "H5Fopen", master);
  for (int first = 0, number = 1; first < frames; first += framesPerFile, ++number) {
    const std::string path = zorbel::series::frameDatasetPath(static_cast<uint64_t>(number));
    datasets_.push_back(checkedId(H5Dopen2(file_, path.c_str(), H5P_DEFAULT), "H5Dopen2", path));
  }
  const hid_t type = checkedId(H5Dget_type(datasets_.front()), "H5Dget_type", "frames");
  elementSize_ = H5Tget_size(type);
  H5Tclose(type);

  const hid_t maskSet = checkedId(H5Dopen2(file_, kPixelMaskPath, H5P_DEFAULT), "H5Dopen2", kPixelMaskPath);
  const hid_t space = checkedId(H5Dget_space(maskSet), "H5Dget_space", kPixelMaskPath);
  hsize_t dims[2] = {0, 0};
  if (H5Sget_simple_extent_ndims(space) != 2) throw std::runtime_error("pixel mask is not two-dimensional");
  H5Sget_simple_extent_dims(space, dims, nullptr);
  H5Sclose(space);
  pixels_ = static_cast<size_t>(dims[0] * dims[1]);
  std::vector<uint32_t> stored(pixels_);
  checked(H5Dread(maskSet, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, stored.data()), "H5Dread", kPixelMaskPath);
  H5Dclose(maskSet);
  mask_.resize(pixels_);
  for (size_t i = 0; i < pixels_; ++i) mask_[i] = maskOverride(stored[i]);
}

LibrarySeries::~LibrarySeries() {
  for (const hid_t dataset : datasets_) H5Dclose(dataset);
  if (file_ >= 0) H5Fclose(file_);
}

int64_t LibrarySeries::dataset(int frame, uint64_t& index) const {
  const auto file = static_cast<size_t>(frame / framesPerFile_);
  if (frame < 0 || file >= datasets_.size()) throw std::out_of_range("frame outside the series");
  index = static_cast<uint64_t>(frame % framesPerFile_);
  return datasets_[file];
}

void LibrarySeries::readFrame(int frame, char* out) const {
  uint64_t index = 0;
  const hid_t set = dataset(frame, index);
  const hid_t fileSpace = checkedId(H5Dget_space(set), "H5Dget_space", "frames");
  hsize_t dims[3] = {0, 0, 0};
  H5Sget_simple_extent_dims(fileSpace, dims, nullptr);
  const hsize_t start[3] = {index, 0, 0}, count[3] = {1, dims[1], dims[2]};
  checked(H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start, nullptr, count, nullptr), "H5Sselect_hyperslab",
          "frames");
  const hid_t memorySpace = checkedId(H5Screate_simple(3, count, nullptr), "H5Screate_simple", "frame");
  const hid_t memoryType = elementSize_ == 4 ? H5T_NATIVE_UINT32 : H5T_NATIVE_UINT16;
  const herr_t status = H5Dread(set, memoryType, memorySpace, fileSpace, H5P_DEFAULT, out);
  H5Sclose(memorySpace);
  H5Sclose(fileSpace);
  checked(status, "H5Dread", "frame " + std::to_string(frame));
}

size_t LibrarySeries::readChunk(int frame, std::vector<char>& chunk) const {
  uint64_t index = 0;
  const hid_t set = dataset(frame, index);
  const hsize_t offset[3] = {index, 0, 0};
  hsize_t stored = 0;
  checked(H5Dget_chunk_storage_size(set, offset, &stored), "H5Dget_chunk_storage_size",
          "frame " + std::to_string(frame));
  if (chunk.size() < stored) chunk.resize(static_cast<size_t>(stored));
  uint32_t filterMask = 0;
  checked(H5Dread_chunk(set, H5P_DEFAULT, offset, &filterMask, chunk.data()), "H5Dread_chunk",
          "frame " + std::to_string(frame));
  if (filterMask != 0) throw std::runtime_error("chunk of frame " + std::to_string(frame) + " skipped its filter");
  return static_cast<size_t>(stored);
}

LibraryDecoder::LibraryDecoder(size_t elementSize) : elementSize_(elementSize) {}

void LibraryDecoder::decode(const char* chunk, size_t size, char* out, size_t outSize) {
  const size_t e = elementSize_;
  if (size < kChunkHeaderSize) throw std::runtime_error("bitshuffle chunk shorter than its header");
  const uint64_t total = bigEndian(chunk + kTotalSizeField, 8);
  const uint64_t blockBytes = bigEndian(chunk + kBlockSizeField, 4);
  if (total != outSize || total % e != 0) throw std::runtime_error("bitshuffle chunk of an unexpected size");
  const size_t n = total / e;
  const size_t perBlock = blockBytes / e != 0 ? blockBytes / e : bitshuffle().defaultBlockSize(e);
  if (perBlock % 8 != 0) throw std::runtime_error("bitshuffle block size not a multiple of 8 elements");
  if (scratch_.size() < perBlock * e) scratch_.resize(perBlock * e);
  size_t pos = kChunkHeaderSize;
  size_t element = 0;
  // Full blocks, then one block of the remainder rounded down to a multiple of 8.
  while (element + 8 <= n) {
    const size_t count = std::min(perBlock, (n - element) / 8 * 8);
    if (size - pos < kBlockLengthSize) throw std::runtime_error("bitshuffle chunk truncated before a block length");
    const uint64_t stored = bigEndian(chunk + pos, 4);
    pos += kBlockLengthSize;
    if (stored > size - pos) throw std::runtime_error("bitshuffle block longer than the chunk");
    const int bytes = static_cast<int>(count * e);
    if (LZ4_decompress_safe(chunk + pos, scratch_.data(), static_cast<int>(stored), bytes) != bytes)
      throw std::runtime_error("LZ4 block of a bitshuffle chunk does not decode");
    if (bitshuffle().untransBitElem(scratch_.data(), out + element * e, count, e) < 0)
      throw std::runtime_error("bshuf_untrans_bit_elem failed");
    pos += static_cast<size_t>(stored);
    element += count;
  }
  const size_t tail = (n - element) * e;
  if (size - pos < tail) throw std::runtime_error("bitshuffle chunk truncated before its plain tail");
  std::memcpy(out + element * e, chunk + pos, tail);
}

}  // namespace bench
