/*
 * Writes two variants of a benchmark series through libhdf5. For the data files, a dataset is
 * created with the bitshuffle filter declared, the client data the filter stored is read back and
 * compared, and ready-compressed chunks are then written past the filter pipeline. The virtual
 * master copies the detector group and maps each data file's frames into one dataset. Both writers
 * hold the libhdf5 lock throughout and must split the frames over files in the same way. Handles
 * close when their scope ends, also when a failed call throws.
 */
#include "SeriesVariants.h"

#include <hdf5.h>
#include <zstd.h>

#include <algorithm>
#include <stdexcept>

#include "plugin/SeriesLayout.h"
#include "support/BitshuffleLibrary.h"
#include "support/H5Handle.h"

namespace bench {

namespace {

using fixture::detail::check;
using fixture::detail::checked;
using fixture::detail::Hid;

constexpr H5Z_filter_t kBitshuffleFilterId = 32008;
// The caller's part of the bitshuffle client data: {block size (0: default), compression};
// the filter's set_local callback puts its version and the element size before them.
constexpr unsigned kBitshuffleZstdMode = 3;
constexpr size_t kClientDataCount = 5;  // {major, minor, element size, block size, compression}
constexpr size_t kElementSizeIndex = 2, kCompressionIndex = 4;
constexpr int kZstdLevel = 3;
constexpr size_t kChunkHeaderSize = 12;  // u64 decoded bytes, u32 block bytes, big-endian
constexpr size_t kBlockLengthSize = 4;   // u32 big-endian before each block

// Writes the lowest `bytes` bytes of value, highest first: 0x1234 in 4 bytes becomes 00 00 12 34.
void putBigEndian(uint64_t value, int bytes, char* out) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
}

// The type must describe the raw bytes exactly, since chunks are stored without any conversion by
// libhdf5.
hid_t storedType(int elementSize) {
  switch (elementSize) {
    case 1: return H5T_STD_U8LE;
    case 2: return H5T_STD_U16LE;
    case 4: return H5T_STD_U32LE;
    default: throw std::invalid_argument("the benchmark writes 8-, 16- and 32-bit frames only");
  }
}

// One frame as the bitshuffle filter stores it in zstd mode: the header, then per block of
// blockElements elements (the last one rounded down to a multiple of 8) its length and the zstd
// frame of its bit-transposed bytes, then the remaining elements plain.
std::vector<char> bitshuffleZstdChunk(const std::vector<char>& frame, size_t e) {
  const fixture::BitshuffleLibrary& library = fixture::BitshuffleLibrary::get(ZORBEL_HDF5_PLUGIN_DIR);
  const size_t n = frame.size() / e, perBlock = library.defaultBlockSize(e);
  // Both buffers are sized for a full block and reused by the shorter last one; the compress bound
  // guarantees that packed has room even for data that does not shrink. The chunk starts as its
  // empty header.
  std::vector<char> chunk(kChunkHeaderSize), transposed(perBlock * e), packed(ZSTD_compressBound(perBlock * e));
  putBigEndian(frame.size(), 8, chunk.data());
  // The header gives the full block size even when the last block is shorter; a decoder works that
  // one out from the total.
  putBigEndian(perBlock * e, 4, chunk.data() + 8);
  size_t element = 0;
  // The transform needs groups of 8 elements. With 5003 elements and 2048 per block, the counts
  // are 2048, 2048 and 904, which leaves 3 for the plain tail.
  while (element + 8 <= n) {
    const size_t count = std::min(perBlock, (n - element) / 8 * 8);
    if (library.transBitElem(frame.data() + element * e, transposed.data(), count, e) < 0)
      throw std::runtime_error("bshuf_trans_bit_elem failed");
    const size_t written = ZSTD_compress(packed.data(), packed.size(), transposed.data(), count * e, kZstdLevel);
    // zstd reports errors through the returned size, so it must be tested before it serves as a
    // length.
    if (ZSTD_isError(written)) throw std::runtime_error("ZSTD_compress failed");
    // Kept as an offset because the resize may move the chunk's storage.
    const size_t at = chunk.size();
    chunk.resize(at + kBlockLengthSize + written);
    putBigEndian(written, 4, chunk.data() + at);
    std::copy_n(packed.data(), written, chunk.data() + at + kBlockLengthSize);
    element += count;
  }
  // At most 7 elements are left, possibly none. They carry no length, as the decoded size in the
  // header implies them.
  chunk.insert(chunk.end(), frame.begin() + static_cast<std::ptrdiff_t>(element * e), frame.end());
  return chunk;
}

}  // namespace

void writeBitshuffleZstdDataFiles(const fixture::SeriesOptions& series, const std::vector<std::string>& dataFiles) {
  const fixture::detail::Libhdf5Lock lock;  // also points libhdf5 at the filter plugins
  const size_t e = static_cast<size_t>(series.pixelType.size);
  for (size_t k = 0; k < dataFiles.size(); ++k) {
    const std::string& name = dataFiles[k];
    const int first = static_cast<int>(k) * series.framesPerFile;
    // With 250 frames and 100 per file, the third file starts at frame 200 and holds 50. The list
    // must not name more files than the frames fill, or the count drops to 0 or below.
    const int count = std::min(series.framesPerFile, series.frames - first);
    const Hid file =
        checked(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose, "H5Fcreate", name);
    const Hid lcpl = checked(H5Pcreate(H5P_LINK_CREATE), H5Pclose, "H5Pcreate", name);
    check(H5Pset_create_intermediate_group(lcpl.get(), 1), "H5Pset_create_intermediate_group", name);
    const hsize_t dims[3] = {hsize_t(count), hsize_t(series.ny), hsize_t(series.nx)};
    // One chunk per frame, so each frame can be compressed and stored by itself.
    const hsize_t chunkDims[3] = {1, dims[1], dims[2]};
    const Hid space = checked(H5Screate_simple(3, dims, nullptr), H5Sclose, "H5Screate_simple", name);
    const Hid dcpl = checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "H5Pcreate", name);
    check(H5Pset_chunk(dcpl.get(), 3, chunkDims), "H5Pset_chunk", name);
    // Block size 0 stands for the library's default, the same one bitshuffleZstdChunk cuts its
    // blocks by; the two must agree.
    const unsigned clientData[2] = {0, kBitshuffleZstdMode};
    // Mandatory makes dataset creation fail when the filter cannot be applied, instead of leaving
    // it out.
    check(H5Pset_filter(dcpl.get(), kBitshuffleFilterId, H5Z_FLAG_MANDATORY, 2, clientData), "H5Pset_filter", name);
    const Hid set = checked(H5Dcreate2(file.get(), zorbel::series::kFramesPath, storedType(series.pixelType.size),
                                       space.get(), lcpl.get(), dcpl.get(), H5P_DEFAULT),
                            H5Dclose, "H5Dcreate2", name);
    // The stored client data must say zstd mode for this element size, whatever set_local did.
    const Hid stored = checked(H5Dget_create_plist(set.get()), H5Pclose, "H5Dget_create_plist", name);
    unsigned flags = 0, values[8] = {};
    // Goes in as the room in values and comes back as the number stored, so a list longer than
    // five is noticed too.
    size_t valueCount = 8;
    check(H5Pget_filter_by_id2(stored.get(), kBitshuffleFilterId, &flags, &valueCount, values, 0, nullptr, nullptr),
          "H5Pget_filter_by_id2", name);
    if (valueCount != kClientDataCount || values[kElementSizeIndex] != e ||
        values[kCompressionIndex] != kBitshuffleZstdMode)
      throw std::runtime_error("the bitshuffle filter stored other client data than zstd mode in " + name);
    for (int f = 0; f < count; ++f) {
      // The content follows the frame's number in the whole series, while the offset below counts
      // within this file.
      const std::vector<char> chunk = bitshuffleZstdChunk(fixture::frameBytes(series, first + f), e);
      const hsize_t offset[3] = {hsize_t(f), 0, 0};
      // The filter mask 0 says that no filter was skipped, so readers run the chunk through the
      // declared pipeline.
      check(H5Dwrite_chunk(set.get(), H5P_DEFAULT, 0, offset, chunk.size(), chunk.data()), "H5Dwrite_chunk", name);
    }
  }
}

void writeVirtualMaster(const std::string& master, const std::string& virtualMaster,
                        const fixture::SeriesOptions& series) {
  const fixture::detail::Libhdf5Lock lock;
  const Hid from = checked(H5Fopen(master.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose, "H5Fopen", master);
  const Hid to = checked(H5Fcreate(virtualMaster.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose,
                         "H5Fcreate", virtualMaster);
  const Hid lcpl = checked(H5Pcreate(H5P_LINK_CREATE), H5Pclose, "H5Pcreate", virtualMaster);
  check(H5Pset_create_intermediate_group(lcpl.get(), 1), "H5Pset_create_intermediate_group", virtualMaster);
  // Copies the group with everything below it; the link property list creates the parent groups
  // missing in the new file.
  check(H5Ocopy(from.get(), zorbel::series::kDetectorGroup, to.get(), zorbel::series::kDetectorGroup, H5P_DEFAULT,
                lcpl.get()),
        "H5Ocopy", virtualMaster);

  const hsize_t dims[3] = {hsize_t(series.frames), hsize_t(series.ny), hsize_t(series.nx)};
  const Hid space = checked(H5Screate_simple(3, dims, nullptr), H5Sclose, "H5Screate_simple", virtualMaster);
  const Hid dcpl = checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "H5Pcreate", virtualMaster);
  // 250 frames at 100 per file give starts 0, 100, 200 and file numbers 1, 2, 3, the last with 50
  // frames. framesPerFile must be positive for the loop to end.
  for (int first = 0, number = 1; first < series.frames; first += series.framesPerFile, ++number) {
    const hsize_t count = hsize_t(std::min(series.framesPerFile, series.frames - first));
    const hsize_t sourceDims[3] = {count, dims[1], dims[2]};
    const Hid source = checked(H5Screate_simple(3, sourceDims, nullptr), H5Sclose, "H5Screate_simple", virtualMaster);
    const hsize_t start[3] = {hsize_t(first), 0, 0};
    // The source dimensions double as the block count, with stride and block size left at 1. Each
    // selection replaces the previous one, so a single space serves all mappings.
    check(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, sourceDims, nullptr), "H5Sselect_hyperslab",
          virtualMaster);
    const std::string dataFile = zorbel::series::dataFileName(static_cast<uint64_t>(number));
    check(H5Pset_virtual(dcpl.get(), space.get(), dataFile.c_str(), zorbel::series::kFramesPath, source.get()),
          "H5Pset_virtual", virtualMaster);
  }
  // The loop leaves only the last file's frames selected; this selects the whole extent again.
  check(H5Sselect_all(space.get()), "H5Sselect_all", virtualMaster);
  // No chunking or filter is set here: the data files' own datasets do the decompression. The
  // element type must match theirs.
  const Hid set = checked(H5Dcreate2(to.get(), zorbel::series::kFramesPath, storedType(series.pixelType.size),
                                     space.get(), lcpl.get(), dcpl.get(), H5P_DEFAULT),
                          H5Dclose, "H5Dcreate2", virtualMaster);
}

}  // namespace bench
