// Writes the seed corpora of the fuzz targets with the fixture writer (the real libhdf5 and
// filter plugins):
//
//   make_corpus OUTPUT_FOLDER
//
// gives OUTPUT_FOLDER/host_sequence_fuzz/<series> (small detector series of every format
// generation, chunk index, frame storage and filter, virtual masters, fill values and user
// blocks, packed as fuzz/SeriesInput.h describes)
// and OUTPUT_FOLDER/decoder_fuzz/<chunk> (LZ4, bitshuffle, deflate, zstd and LZF chunks as the
// filters wrote them, what shuffle and Fletcher-32 read under deflate, and bitshuffle's zstd mode,
// with the settings bytes of decoder_fuzz.cpp in front). Frames are tiny so that every
// seed stays a few KB. The committed corpora under fuzz/corpus/ come from this program; run it
// again after changing it and commit the result.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "compression/DeflateDecode.h"
#include "fuzz/SeriesInput.h"
#include "support/H5Writer.h"
#include "support/MetadataSeal.h"

namespace {

namespace fs = std::filesystem;
using namespace fixture;

void writeInput(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  std::printf("%-60s %6zu bytes\n", path.c_str(), bytes.size());
}

// A small series: 12 x 4 pixels (room for the boundary values of the default pattern), two
// frames in one data file (three frames: two data files).
SeriesOptions smallSeries(Format master, Format data, Filter filter, int frames = 2) {
  SeriesOptions setup;
  setup.format = master;
  setup.dataFormat = data;
  setup.nx = 12;
  setup.ny = 4;
  setup.frames = frames;
  setup.framesPerFile = 2;
  setup.filter = filter;
  return setup;
}

struct SeriesSeed {
  std::string name;
  SeriesOptions setup;
  // Optional: writes another master over the one writeSeries wrote (same metadata, other groups).
  std::function<void(const SeriesOptions&, const std::string& master)> rewriteMaster;
  // Optional: rewrites each data file after that.
  std::function<void(const std::string& dataFile)> rewriteDataFile = {};
};

// The master of writeSeries, with every group of it given `options`, and `extra` applied last.
void writeMasterWith(const SeriesOptions& setup, const std::string& path, const GroupOptions& options,
                     const std::function<void(H5Writer&)>& extra) {
  H5Writer master(path, setup.format);
  namespace series = zorbel::series;
  for (const char* group :
       {"/entry", "/entry/instrument", series::kDetectorGroup, series::kDetectorSpecificGroup, series::kDataGroup})
    master.group(group, options);
  master.scalar(series::kXPixelSizePath, setup.pixelSizeType, *setup.xPixelSize);
  master.scalar(series::kYPixelSizePath, setup.pixelSizeType, *setup.yPixelSize);
  master.dataset(series::kPixelMaskPath, setup.maskType,
                 {static_cast<uint64_t>(setup.ny), static_cast<uint64_t>(setup.nx)}, maskBytes(setup),
                 setup.maskStorage);
  master.scalarInt(series::kNImagesPath, setup.countType, setup.frames);
  master.scalarInt(series::kNTriggerPath, setup.countType, 1);
  for (size_t index = 0; index * static_cast<size_t>(setup.framesPerFile) < static_cast<size_t>(setup.frames); ++index)
    master.externalLink(series::frameDatasetPath(index + 1), series::dataFileName(index + 1), series::kFramesPath);
  extra(master);
  master.close();
}

std::vector<SeriesSeed> seriesSeeds() {
  std::vector<SeriesSeed> seeds;
  // Every format generation of master and data files, with each filter.
  const Format formats[] = {Format::Earliest, Format::V108, Format::Latest};
  const Filter filters[] = {Filter::None, Filter::Lz4, Filter::Bitshuffle};
  for (const Format format : formats) {
    for (const Filter filter : filters) {
      const int frames = filter == Filter::Bitshuffle ? 3 : 2;
      seeds.push_back({std::string(formatName(format)) + "_" + filterName(filter),
                       smallSeries(format, format, filter, frames),
                       {}});
    }
  }
  // The other pipelines, once each.
  for (const Filter filter : kAllFilters) {
    if (filter == Filter::Lz4 || filter == Filter::Bitshuffle) continue;
    seeds.push_back(
        {std::string("Latest_") + filterName(filter), smallSeries(Format::Latest, Format::Latest, filter, 2), {}});
  }
  // Bitshuffle's zstd mode, which no plugin here writes: its uncompressed mode rewritten.
  SeriesOptions bitshuffleZstd = smallSeries(Format::Earliest, Format::Earliest, Filter::BitshufflePlain, 3);
  bitshuffleZstd.frameStorage.bitshuffleBlockSize = 16;
  seeds.push_back({"Earliest_BitshuffleZstd", bitshuffleZstd, {}, [](const std::string& file) {
                     rewriteBitshuffleAsZstd(file, zorbel::series::kFramesPath, 16);
                   }});
  seeds.push_back(
      {"Earliest_master_Latest_data", smallSeries(Format::Earliest, Format::Latest, Filter::Bitshuffle, 3), {}});
  seeds.push_back({"Latest_master_Earliest_data", smallSeries(Format::Latest, Format::Earliest, Filter::Lz4, 3), {}});

  // Every chunk index of the latest format (fixed array: the default above).
  SeriesOptions extensible = smallSeries(Format::Earliest, Format::Latest, Filter::Bitshuffle);
  extensible.frames = 6;
  extensible.framesPerFile = 6;  // more than the 4 elements of the index block
  extensible.frameStorage.maxDims = {-1, 4, 12};
  seeds.push_back({"Latest_extensible_array", extensible, {}});
  SeriesOptions btree2 = smallSeries(Format::Earliest, Format::Latest, Filter::Lz4);
  btree2.frameStorage.maxDims = {-1, -1, 12};
  seeds.push_back({"Latest_btree_v2", btree2, {}});
  SeriesOptions single = smallSeries(Format::V108, Format::Latest, Filter::Bitshuffle);
  single.framesPerFile = 1;  // one chunk covers each data file's fixed shape
  seeds.push_back({"Latest_single_chunk", single, {}});
  SeriesOptions implicit = smallSeries(Format::Earliest, Format::Latest, Filter::None);
  implicit.frameStorage.allocation = Allocation::Early;
  seeds.push_back({"Latest_implicit", implicit, {}});
  SeriesOptions paged = smallSeries(Format::Latest, Format::Latest, Filter::None);
  paged.nx = 1;
  paged.ny = 1;
  paged.pixelType = u8();
  paged.frames = 1100;  // a paged fixed array: more than 1024 chunks
  paged.framesPerFile = 1100;
  seeds.push_back({"Latest_fixed_array_paged", paged, {}});

  // Frame storages other than one chunk per frame.
  SeriesOptions contiguous = smallSeries(Format::V108, Format::V108, Filter::None);
  contiguous.contiguousFrames = true;
  seeds.push_back({"V108_contiguous_frames", contiguous, {}});
  SeriesOptions compact = smallSeries(Format::Earliest, Format::Earliest, Filter::None);
  compact.frameStorage.layout = Layout::Compact;
  seeds.push_back({"Earliest_compact_frames", compact, {}});
  SeriesOptions several = smallSeries(Format::Latest, Format::Latest, Filter::Bitshuffle);
  several.frameStorage.chunk = {2, 4, 12};
  seeds.push_back({"Latest_two_frames_per_chunk", several, {}});
  SeriesOptions partial = smallSeries(Format::Earliest, Format::Earliest, Filter::Lz4);
  partial.frameStorage.chunk = {1, 2, 12};
  seeds.push_back({"Earliest_half_frame_chunks", partial, {}});

  // Frames in the master only.
  for (const Format format : formats) {
    SeriesOptions inMaster = smallSeries(format, format, format == Format::V108 ? Filter::Lz4 : Filter::Bitshuffle);
    inMaster.framesPerFile = 0;
    seeds.push_back({std::string(formatName(format)) + "_frames_in_master", inMaster, {}});
  }

  // Pixel, mask and metadata types.
  for (const ElementType type : {u8(), u32(), i32(), u64()}) {
    SeriesOptions typed = smallSeries(Format::Latest, Format::Latest, Filter::Bitshuffle);
    typed.pixelType = type;
    seeds.push_back(
        {std::string("Latest_pixels_") + (type.isSigned ? "i" : "u") + std::to_string(8 * type.size), typed, {}});
  }
  SeriesOptions mask = smallSeries(Format::Earliest, Format::Earliest, Filter::Lz4);
  mask.maskType = u16();
  mask.maskStorage = {Layout::Chunked, {2, 12}, {}, Filter::Bitshuffle};
  seeds.push_back({"Earliest_chunked_bitshuffle_mask", mask, {}});
  SeriesOptions compactMask = smallSeries(Format::Latest, Format::Latest, Filter::Lz4);
  compactMask.maskType = i8();
  compactMask.maskStorage.layout = Layout::Compact;
  compactMask.pixelSizeType = f32();
  compactMask.countType = i16();
  compactMask.ntrigger = std::nullopt;
  seeds.push_back({"Latest_compact_mask_f32_sizes_no_ntrigger", compactMask, {}});

  // Group and header shapes: dense link storage, continuation blocks, soft links.
  for (const Format format : {Format::V108, Format::Latest}) {
    SeriesOptions dense = smallSeries(format, format, Filter::Bitshuffle);
    GroupOptions denseGroups;
    denseGroups.linkPhaseChange = std::make_pair(0u, 0u);
    seeds.push_back({std::string(formatName(format)) + "_dense_groups", dense,
                     [denseGroups](const SeriesOptions& setup, const std::string& path) {
      writeMasterWith(setup, path, denseGroups, [](H5Writer&) {});
                     }});
  }
  for (const Format format : formats) {
    SeriesOptions continued = smallSeries(format, format, Filter::Lz4);
    seeds.push_back({std::string(formatName(format)) + "_continuation_blocks_soft_links", continued,
                     [](const SeriesOptions& setup, const std::string& path) {
      writeMasterWith(setup, path, {}, [](H5Writer& master) {
        master.attributes(zorbel::series::kPixelMaskPath, 12, 24);
        master.attributes(zorbel::series::kDetectorSpecificGroup, 12, 24);
        master.softLink("/entry/mask", zorbel::series::kPixelMaskPath);
        master.softLink(std::string(zorbel::series::kDetectorSpecificGroup) + "/loop", "loop");
      });
                     }});
  }

  // Virtual masters (libhdf5 writes none in the v108 format): bounded mappings over the data
  // files, or over the master's own frames (source ".").
  for (const Format format : {Format::Earliest, Format::Latest}) {
    SeriesOptions overDataFiles = smallSeries(format, format, Filter::Bitshuffle, 3);
    overDataFiles.virtualFrames = true;
    seeds.push_back({std::string(formatName(format)) + "_virtual_master_over_data_files", overDataFiles, {}});
    SeriesOptions inMaster = smallSeries(format, format, Filter::Lz4, 3);
    inMaster.virtualFrames = true;
    inMaster.framesPerFile = 0;
    seeds.push_back({std::string(formatName(format)) + "_virtual_source_in_master", inMaster, {}});
  }

  // Fill value messages: a value set with the chunks written, and with chunks never written
  // (no index entries, or entries of the undefined address).
  for (const Format format : formats) {
    SeriesOptions filled = smallSeries(format, format, Filter::Lz4, 3);
    filled.frameStorage.fill = FillValue::Set;
    filled.frameStorage.fillValue = 0x1234;
    seeds.push_back({std::string(formatName(format)) + "_fill_value_set", filled, {}});
    SeriesOptions unallocated = filled;
    unallocated.frameStorage.writeData = false;
    seeds.push_back({std::string(formatName(format)) + "_fill_value_chunks_never_written", unallocated, {}});
  }
  SeriesOptions undefinedFill = smallSeries(Format::Latest, Format::Latest, Filter::Bitshuffle);
  undefinedFill.frameStorage.fill = FillValue::Undefined;
  undefinedFill.frameStorage.fillTime = FillTime::Never;
  undefinedFill.frameStorage.writeData = false;
  undefinedFill.maskStorage.fill = FillValue::Set;
  undefinedFill.maskStorage.fillValue = 3;
  seeds.push_back({"Latest_fill_value_undefined_chunks_never_written", undefinedFill, {}});

  // User blocks before the superblock of the master and of every data file.
  for (const uint64_t userBlock : {uint64_t{512}, uint64_t{4096}}) {
    for (const Format format : formats) {
      SeriesOptions withBlock =
          smallSeries(format, format, format == Format::V108 ? Filter::Lz4 : Filter::Bitshuffle, 3);
      withBlock.userBlock = userBlock;
      seeds.push_back({std::string(formatName(format)) + "_user_block_" + std::to_string(userBlock), withBlock, {}});
    }
  }
  // Data files as a SWMR writer leaves them while it writes, or when it was killed: superblock
  // consistency flags 0x05, read as libhdf5's SWMR reader reads them (a failure there is tried
  // again, for a bounded time).
  const auto flagForSwmrWriting = [](const std::string& file) {
    std::vector<char> bytes = readFileBytes(file);
    bytes.at(11) = 0x05;  // superblock version 3: consistency flags, sealed with the first 44 bytes
    sealMetadata(bytes, 0, 44);
    writeFileBytes(file, bytes);
  };
  SeriesOptions swmr = smallSeries(Format::Earliest, Format::Latest, Filter::Bitshuffle, 3);
  swmr.frameStorage.maxDims = {-1, swmr.ny, swmr.nx};
  seeds.push_back({"Latest_swmr_flagged_data_files", swmr, {}, flagForSwmrWriting});
  SeriesOptions swmrVirtual = smallSeries(Format::Latest, Format::Latest, Filter::Lz4, 3);
  swmrVirtual.frameStorage.maxDims = {-1, swmrVirtual.ny, swmrVirtual.nx};
  swmrVirtual.virtualFrames = true;
  seeds.push_back({"Latest_virtual_master_over_swmr_flagged_sources", swmrVirtual, {}, flagForSwmrWriting});
  SeriesOptions virtualWithBlock = smallSeries(Format::Latest, Format::Latest, Filter::Zstd, 3);
  virtualWithBlock.virtualFrames = true;
  virtualWithBlock.userBlock = 512;
  seeds.push_back({"Latest_virtual_master_user_block_512", virtualWithBlock, {}});
  return seeds;
}

// The seeds also written with data file 1 cut between calls, one of each way a frame is read.
const std::set<std::string> kCutBetweenCalls = {"Earliest_None", "Earliest_Lz4", "Earliest_Bitshuffle",
                                                "Latest_Bitshuffle"};
// The seeds also written with each way of reading unfiltered frames forced.
const std::set<std::string> kEveryUnfilteredRoute = {"Earliest_None", "V108_contiguous_frames"};

void writeSeriesSeeds(const fs::path& out) {
  const fs::path folder = out / "host_sequence_fuzz";
  fs::create_directories(folder);
  for (const SeriesSeed& seed : seriesSeeds()) {
    TempDir dir;
    const WrittenSeries written = writeSeries(dir.path(), seed.setup);
    if (seed.rewriteMaster) seed.rewriteMaster(seed.setup, written.master);
    if (seed.rewriteDataFile)
      for (const std::string& file : written.dataFiles) seed.rewriteDataFile(file);
    if (written.dataFiles.size() > fuzzinput::kMaxDataFiles)
      throw std::logic_error(seed.name + ": too many data files");
    std::vector<std::vector<char>> dataFiles;
    for (const auto& file : written.dataFiles) dataFiles.push_back(readFileBytes(file));
    writeInput(folder / seed.name, fuzzinput::pack(readFileBytes(written.master), dataFiles));
    // A few series also with data file 1 cut between calls: to nothing and inside its frames.
    if (kCutBetweenCalls.count(seed.name))
      for (const unsigned eighths : {0u, 5u})
        writeInput(folder / (seed.name + "_cut_to_" + std::to_string(eighths) + "_eighths"),
                   fuzzinput::pack(readFileBytes(written.master), dataFiles, eighths));
    // Unfiltered frames read past their first piece through the mapping and with pread, whole
    // and cut inside their frames.
    if (kEveryUnfilteredRoute.count(seed.name))
      for (const auto& [route, name] : {std::pair<uint8_t, const char*>{1, "mapping"}, {2, "pread"}}) {
        writeInput(folder / (seed.name + "_" + name),
                   fuzzinput::pack(readFileBytes(written.master), dataFiles, {}, route));
        writeInput(folder / (seed.name + "_cut_to_5_eighths_" + name),
                   fuzzinput::pack(readFileBytes(written.master), dataFiles, 5u, route));
      }
  }
}

// Decoder seeds: the stored chunks of one small dataset, prefixed by decoder_fuzz's settings.
struct ChunkSeed {
  std::string name;
  Filter filter;
  ElementType type;
  std::vector<uint64_t> dims;  // one chunk: the whole dataset
  unsigned blockSize = 0;      // LZ4 bytes or bitshuffle elements per block; 0 = the default
  bool random = false;         // incompressible content: LZ4 blocks stored plain
  // What the seed holds of the stored chunk: the chunk itself, or a layer the decoders of a
  // filter under another see (every pipeline libhdf5 writes here ends in one compressor).
  enum class Layer {
    Stored,
    Inflated,        // the deflate pipeline's chunk inflated: what shuffle or Fletcher-32 read
    ZstdCompressed,  // bitshuffle's uncompressed chunk with its blocks zstd-compressed
  } layer = Layer::Stored;
};

std::vector<char> content(const ChunkSeed& seed, size_t bytes) {
  std::vector<char> data(bytes);
  std::mt19937 random(12345);
  for (size_t i = 0; i < bytes; ++i) {
    // Sparse, diffraction-like counts: mostly small values, a few large ones.
    data[i] =
        seed.random ? static_cast<char>(random()) : static_cast<char>(i % 97 == 0 ? 0xff : (i % 7 == 0 ? i % 4 : 0));
  }
  return data;
}

// decoder_fuzz's first byte for the decoder that reads the seed's chunk.
uint8_t decoderSelector(const ChunkSeed& seed) {
  const Filter filter = seed.filter;
  if (seed.layer == ChunkSeed::Layer::ZstdCompressed) return 7;
  if (seed.layer == ChunkSeed::Layer::Inflated) {
    if (filter == Filter::ShuffleDeflate) return 3;
    if (filter == Filter::Fletcher32Deflate) return 4;
    throw std::logic_error(std::string("no decoder under deflate in ") + filterName(filter));
  }
  switch (filter) {
    case Filter::Lz4: return 0;
    case Filter::Bitshuffle: return 1;
    case Filter::Deflate: return 2;
    case Filter::Zstd: return 5;
    case Filter::Lzf: return 6;
    case Filter::BitshufflePlain: return 8;
    case Filter::Szip: return 9;
    case Filter::Nbit: return 10;
    case Filter::ScaleOffset: return 11;
    case Filter::Bzip2: return 12;
    case Filter::BloscLz4:
    case Filter::BloscZstd:
    case Filter::BloscLz: return 13;
    case Filter::ZfpRate:
    case Filter::ZfpAccuracy:
    case Filter::ZfpPrecision:
    case Filter::ZfpReversible: return 14;
    case Filter::Lzo:
    case Filter::LzoChecksum: return 15;
    case Filter::Jpeg: return 16;
    default: throw std::logic_error(std::string("no single decoder for ") + filterName(filter));
  }
}

std::vector<char> inflated(const std::vector<char>& stored, size_t decodedSize) {
  std::vector<char> out(decodedSize);
  size_t size = out.size();
  zorbel::deflateDecode(stored.data(), stored.size(), out.data(), size);
  out.resize(size);
  return out;
}

void writeChunkSeeds(const fs::path& out) {
  const fs::path folder = out / "decoder_fuzz";
  fs::create_directories(folder);
  constexpr auto kInflated = ChunkSeed::Layer::Inflated;
  constexpr auto kZstd = ChunkSeed::Layer::ZstdCompressed;
  const std::vector<ChunkSeed> seeds = {
      {"lz4_u16_default_block", Filter::Lz4, u16(), {16, 24}},
      {"lz4_u8_blocks_of_64", Filter::Lz4, u8(), {10, 30}, 64},
      {"lz4_u32_random_stored_blocks", Filter::Lz4, u32(), {6, 20}, 128, true},
      {"bitshuffle_u8_default_block", Filter::Bitshuffle, u8(), {16, 40}},
      {"bitshuffle_u16_default_block", Filter::Bitshuffle, u16(), {16, 24}},
      {"bitshuffle_u32_blocks_of_16_partial_and_tail", Filter::Bitshuffle, u32(), {5, 7}, 16},
      {"bitshuffle_u64_blocks_of_8", Filter::Bitshuffle, u64(), {3, 11}, 8},
      {"bitshuffle_u16_random", Filter::Bitshuffle, u16(), {8, 16}, 0, true},
      {"bitshuffle_u32_1005_elements_blocks_of_128", Filter::Bitshuffle, u32(), {5, 201}, 128},
      {"deflate_u16", Filter::Deflate, u16(), {16, 24}},
      {"zstd_u32", Filter::Zstd, u32(), {16, 24}},
      {"lzf_u16", Filter::Lzf, u16(), {16, 24}},
      {"bitshuffle_uncompressed_u32_blocks_of_16_and_tail", Filter::BitshufflePlain, u32(), {5, 7}, 16},
      {"shuffle_u32", Filter::ShuffleDeflate, u32(), {16, 24}, 0, false, kInflated},
      {"shuffle_u16_odd_count", Filter::ShuffleDeflate, u16(), {7, 9}, 0, false, kInflated},
      {"fletcher32_u16", Filter::Fletcher32Deflate, u16(), {16, 24}, 0, false, kInflated},
      {"bitshuffle_zstd_u16_blocks_of_64_and_tail", Filter::BitshufflePlain, u16(), {7, 21}, 64, false, kZstd},
      {"bitshuffle_zstd_u32_blocks_of_16", Filter::BitshufflePlain, u32(), {8, 16}, 16, false, kZstd},
      {"szip_u16_padded_scanlines", Filter::Szip, u16(), {16, 20}},
      {"szip_u32_byte_planes", Filter::Szip, u32(), {8, 24}},
      {"nbit_u16_13_bits", Filter::Nbit, u16(), {16, 24}},
      {"nbit_u32_29_bits", Filter::Nbit, u32(), {7, 9}},
      {"scaleoffset_u16", Filter::ScaleOffset, u16(), {16, 24}},
      {"scaleoffset_i32", Filter::ScaleOffset, i32(), {7, 9}},
      {"scaleoffset_f64_dscale", Filter::ScaleOffset, f64(), {8, 16}},
      {"bzip2_u16", Filter::Bzip2, u16(), {16, 24}},
      {"blosc_lz4_shuffle_u16", Filter::BloscLz4, u16(), {16, 24}},
      {"blosc_zstd_bitshuffle_u32", Filter::BloscZstd, u32(), {16, 24}},
      {"zfp_rate_i32", Filter::ZfpRate, i32(), {16, 24}},
      {"zfp_accuracy_f64", Filter::ZfpAccuracy, f64(), {8, 16}},
      {"zfp_reversible_i64", Filter::ZfpReversible, i64(), {8, 16}},
      {"lzo_u16", Filter::Lzo, u16(), {16, 24}},
      {"lzo_checksum_u32", Filter::LzoChecksum, u32(), {16, 24}},
      {"jpeg_u8_grey", Filter::Jpeg, u8(), {16, 24}},
  };
  for (const ChunkSeed& seed : seeds) {
    TempDir dir;
    const std::string file = dir.file("chunk.h5");
    const size_t bytes = static_cast<size_t>(seed.dims[0] * seed.dims[1]) * static_cast<size_t>(seed.type.size);
    {
      H5Writer writer(file, Format::Latest);
      DatasetOptions options;
      options.layout = Layout::Chunked;
      options.filter = seed.filter;
      (seed.filter == Filter::Lz4 ? options.lz4BlockSize : options.bitshuffleBlockSize) = seed.blockSize;
      writer.dataset("/chunk", seed.type, seed.dims, content(seed, bytes), options);
      writer.close();
    }
    const std::vector<ChunkInfo> chunks = chunkInfoWithLibhdf5(file, "/chunk");
    if (chunks.size() != 1) throw std::logic_error(seed.name + ": expected one chunk");
    const std::vector<char> image = readFileBytes(file);
    std::vector<char> chunk(image.begin() + static_cast<long>(chunks[0].address),
                            image.begin() + static_cast<long>(chunks[0].address + chunks[0].size));
    if (seed.layer == ChunkSeed::Layer::Inflated) chunk = inflated(chunk, bytes + sizeof(uint32_t));
    if (seed.layer == ChunkSeed::Layer::ZstdCompressed)
      chunk = bitshuffleZstdChunk(chunk, static_cast<size_t>(seed.type.size), seed.blockSize);
    std::vector<uint8_t> input = {
        decoderSelector(seed),
        static_cast<uint8_t>(bytes),
        static_cast<uint8_t>(bytes >> 8),
        static_cast<uint8_t>(bytes >> 16),
        static_cast<uint8_t>(seed.type.size),
    };
    // The filters reached through their factory take their client data first, as stored.
    if (input[0] >= 9) {
      const std::vector<FilterInfo> filters = storageWithLibhdf5(file, "/chunk").filters;
      if (filters.size() != 1) throw std::logic_error(seed.name + ": expected one filter");
      input.push_back(static_cast<uint8_t>(filters[0].clientData.size()));
      for (const unsigned value : filters[0].clientData)
        for (int b = 0; b < 4; ++b) input.push_back(static_cast<uint8_t>(value >> (8 * b)));
    }
    input.insert(input.end(), chunk.begin(), chunk.end());
    writeInput(folder / seed.name, input);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  try {
    writeSeriesSeeds(argv[1]);
    writeChunkSeeds(argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_corpus: %s\n", error.what());
    return 1;
  }
  return 0;
}
