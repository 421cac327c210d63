// The zorbel command-line tool, run as a subprocess the way a user runs it: on the bundled
// sample series and on series written by libhdf5 at test time. What it reports is compared
// with what the module delivers through the host's calls, with what libhdf5 reads, and with
// the hashes that the real-file corpus records (computed by h5py).
#include <gtest/gtest.h>

#ifndef ZORBEL_TOOL_PATH

TEST(Tool, IsBuilt) {
  GTEST_SKIP() << "the command-line tool is not built (ZORBEL_BUILD_TOOLS=OFF): tool tests skipped";
}

#else

#include <fcntl.h>
#include <hdf5.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Fingerprint.h"
#include "FrameImage.h"
#include "FrameStats.h"
#include "plugin/SeriesLayout.h"
#include "support/H5Writer.h"
#include "support/HostModule.h"
#include "support/RealFiles.h"
#include "support/ToolRun.h"
#include "support/UnreadFilter.h"

namespace fs = std::filesystem;
using JsonValue = nlohmann::json;

namespace {

// The tests only read this series. Those that remove, cut or overwrite files write their own
// series into a TempDir first, because damage done here would reach the tests that run later.
const std::string kSampleMaster = std::string(ZORBEL_SAMPLE_DIR) + "/sample_master.h5";
constexpr const char* kMaskPath = "/entry/instrument/detector/detectorSpecific/pixel_mask";

// ---------------------------------------------------------------------------------------
// Running the tool (support/ToolRun.h)

using tool::describe;
using tool::runTool;
using tool::sanitizerReported;
using tool::slurp;
using tool::ToolRun;

// The JSON document on the tool's standard output.
JsonValue jsonOf(const ToolRun& run) { return JsonValue::parse(run.out); }

// The number is read as a double, so a count comes through exactly up to 2^53. A JSON value that
// is not a number makes get throw, which fails the test. The value must not be negative, since
// converting a negative double to an unsigned type is undefined.
uint64_t asCount(const JsonValue& value) { return static_cast<uint64_t>(value.get<double>()); }

// ---------------------------------------------------------------------------------------
// What the module delivers, read in this process through the host's calls

struct ModuleSeries {
  // The vector of frames counts from 0 while the module counts from 1, so frame n is frames[n -
  // 1]. The users of this struct subtract one when they look a frame up.
  host::Header header;
  std::vector<std::vector<int32_t> > frames;  // frames 1 .. frameCount
};

// Reads the whole series into memory as the reference for the tool's output. A failure is thrown
// because gtest's ASSERT macros cannot be used in a function that returns a value. gtest turns the
// exception into a failure of the running test, and one caller wraps the call in ASSERT_NO_THROW.
ModuleSeries readThroughModule(const std::string& master) {
  host::HostModule module;
  ModuleSeries series;
  if (module.open(master) != 0) throw std::runtime_error("plugin_open failed for " + master);
  series.header = module.header();
  // A successful open does not mean that the header can be read. A series whose first data file is
  // gone opens and is then refused here, so both results need their own test before nx and ny are
  // used.
  if (series.header.error != 0) throw std::runtime_error("plugin_get_header failed for " + master);
  const auto pixels = static_cast<size_t>(series.header.nx) * static_cast<size_t>(series.header.ny);
  // The module numbers frames from 1 to frameCount inclusive, and asking for frame 0 is an error.
  // Frames are appended in that order, which is what makes index n - 1 hold frame n.
  for (int32_t number = 1; number <= series.header.frameCount; ++number) {
    std::vector<int32_t> frame(pixels);
    if (module.frame(number, frame) != 0) throw std::runtime_error("frame " + std::to_string(number) + " failed");
    series.frames.push_back(std::move(frame));
  }
  module.close();
  return series;
}

// The pixels of the mask that have bit 0 set, as libhdf5 reads them.
std::vector<bool> defectiveByMask(const std::string& master) {
  // Builds one flag per pixel in the order of the mask's elements, so that the index of a pixel in
  // a frame is also its index here. The step is the element size: with a 4-byte mask the bytes
  // looked at are 0, 4, 8 and so on. The first byte of an element is taken as its lowest, as
  // checkInfo also does.
  const fixture::DatasetBytes mask = fixture::readWithLibhdf5(master, kMaskPath);
  std::vector<bool> defective;
  for (size_t at = 0; at < mask.data.size(); at += static_cast<size_t>(mask.elementSize))
    defective.push_back((static_cast<unsigned char>(mask.data[at]) & 1) != 0);
  return defective;
}

// The numbers the tool reports for one frame (or a total), computed here from the pixels.
struct Expected {
  int64_t sum = 0;
  // The maximum starts below any count, so a frame with only marked pixels keeps -1 and a frame of
  // zeros gives 0. The two cases stay distinguishable in the comparison with the tool.
  int32_t max = -1;
  uint64_t gap = 0, defective = 0, overflow = 0;
  // Turns per-frame results into the total that stats prints: the sums and pixel counts add up,
  // while the maximum is the largest of the frames' maxima. Adding to a default Expected gives the
  // other one back unchanged, provided its maximum is at least -1.
  void add(const Expected& other) {
    sum += other.sum;
    max = std::max(max, other.max);
    gap += other.gap;
    defective += other.defective;
    overflow += other.overflow;
  }
};

// Sorts pixels by the module's markers. The value -1 stands for two things, and the mask tells
// them apart: defective if bit 0 is set there, overflow otherwise. Pixels 5, -1, -1, -2 with only
// the second one defective give sum 5, max 5, defective 1, overflow 1 and gap 1. The flags must
// cover at least as many pixels as the frame has.
Expected expectedOf(const std::vector<int32_t>& pixels, const std::vector<bool>& defective) {
  Expected e;
  for (size_t k = 0; k < pixels.size(); ++k) {
    // A zero is a count like any other, so it takes part in the maximum. Negative values other
    // than -1 and -2 fall through all branches and are left out of the numbers.
    if (pixels[k] >= 0) {
      e.sum += pixels[k];
      e.max = std::max(e.max, pixels[k]);
    } else if (pixels[k] == -2) {
      ++e.gap;
    } else if (pixels[k] == -1) {
      ++(defective[k] ? e.defective : e.overflow);
    }
  }
  return e;
}

// "sum S, max M, masked X (gap G, defective D), overflow O" from a line of the tool.
Expected parseCounts(const std::string& text) {
  // The first "sum " in the text is the one parsed, so callers cut the output to start at the line
  // they mean. Passing a whole report could pick up the numbers of another line.
  const size_t at = text.find("sum ");
  long long sum = 0;
  int max = 0;
  unsigned long long masked = 0, gap = 0, defective = 0, overflow = 0;
  // The test for npos has to come first, because the second operand adds the position to a
  // pointer. Six is the number of conversions, so a line that stops early or words a label
  // differently before the last number is rejected instead of leaving zeros behind.
  if (at == std::string::npos ||
      std::sscanf(text.c_str() + at, "sum %lld, max %d, masked %llu (gap %llu, defective %llu), overflow %llu", &sum,
                  &max, &masked, &gap, &defective, &overflow) != 6)
    throw std::runtime_error("no counts in: " + text);
  // The masked count has no field in Expected. It is checked here against its two parts and then
  // dropped, so the callers need not compare it.
  if (masked != gap + defective) throw std::runtime_error("masked is not gap + defective: " + text);
  // The values are matched to the fields by position. Reordering the members of Expected without
  // changing this line would mix up the counts without a compile error.
  return Expected{sum, max, gap, defective, overflow};
}

// Compares the fields one by one with EXPECT, so a mismatch in one number does not hide the
// others. The caller's SCOPED_TRACE says which frame or series the numbers belong to.
void expectCounts(const Expected& actual, const Expected& expected) {
  EXPECT_EQ(actual.sum, expected.sum);
  EXPECT_EQ(actual.max, expected.max);
  EXPECT_EQ(actual.gap, expected.gap);
  EXPECT_EQ(actual.defective, expected.defective);
  EXPECT_EQ(actual.overflow, expected.overflow);
}

// Hashes the pixels as they lie in memory, four bytes each. Those are the same bytes that
// checkFrames compares with the --raw file, so the hash the tool prints and its raw output are
// tied to one representation.
std::string frameSha(const std::vector<int32_t>& pixels) { return Fingerprint::of(pixels.data(), pixels.size() * 4); }

using tool::decodePng;

// ---------------------------------------------------------------------------------------
// Series for the tests

struct SeriesCase {
  std::string name;
  fixture::SeriesOptions options;
};

// Sets both format fields to the same generation, so a case does not mix them. A framesPerFile of
// 0 means that the frames are stored in the master itself. With 5 frames and 2 per file the series
// has three data files, of 2, 2 and 1 frames.
fixture::SeriesOptions seriesSpec(fixture::Format format, fixture::Filter filter, fixture::ElementType type, int frames,
                                  int framesPerFile) {
  fixture::SeriesOptions options;
  options.format = format;
  options.dataFormat = format;
  options.filter = filter;
  options.pixelType = type;
  options.frames = frames;
  options.framesPerFile = framesPerFile;
  return options;
}

// Every format generation, both filters and none, 8-, 16- and 32-bit pixels, a short last
// data file, and all frames in the master.
std::vector<SeriesCase> seriesCases() {
  using fixture::Filter;
  using fixture::Format;
  // The info, frame and stats tests all loop over this list, so a new entry is checked by each of
  // them. Splitting 5 frames by 2 leaves a last file with one frame, and 4 frames by 3 gives files
  // of 3 and 1. The 0 in the last entry keeps all 3 frames in the master.
  return {
      {"earliest_bitshuffle_u16", seriesSpec(Format::Earliest, Filter::Bitshuffle, fixture::u16(), 5, 2)},
      {"v108_lz4_u32", seriesSpec(Format::V108, Filter::Lz4, fixture::u32(), 5, 2)},
      {"latest_unfiltered_u8", seriesSpec(Format::Latest, Filter::None, fixture::u8(), 5, 2)},
      {"latest_bitshuffle_i32", seriesSpec(Format::Latest, Filter::Bitshuffle, fixture::i32(), 4, 3)},
      {"earliest_in_master_u16", seriesSpec(Format::Earliest, Filter::Bitshuffle, fixture::u16(), 3, 0)},
  };
}

// ---------------------------------------------------------------------------------------
// sha256 against the published test vectors (FIPS 180-4 examples and the NIST set)

TEST(ToolSha256, KnownVectors) {
  struct Vector {
    std::string input;
    const char* digest;
  };
  // The lengths are picked around the 64-byte block, in which the padding needs 9 bytes of its
  // own. At 56 bytes, 56 + 9 = 65 spills into a second block. At 112 bytes, the 48 in the second
  // block plus 9 still fit. A million bytes are exactly 15625 blocks, so the padding makes a whole
  // block by itself.
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 448 bits: padding needs a second block
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE("input of " + std::to_string(v.input.size()) + " bytes");
    EXPECT_EQ(Fingerprint::of(v.input.data(), v.input.size()), v.digest);
  }
}

// Checks that the hash does not depend on how the input is cut up. The 200 bytes span three full
// blocks and 8 bytes more, so the splits fall inside blocks as well as on the boundaries at 64,
// 128 and 192.
TEST(ToolSha256, PiecesGiveTheSameDigestAsTheWhole) {
  std::string message;
  // Because 37 is odd, the products differ modulo 256 for 256 steps in a row, so all 200 bytes are
  // distinct. A byte that is lost, repeated or moved when the pieces are joined therefore changes
  // the message. For i = 7 the value 270 wraps to 14.
  for (int i = 0; i < 200; ++i) message.push_back(static_cast<char>(i * 37 + 11));
  const std::string whole = Fingerprint::of(message.data(), message.size());
  // The upper end is included on purpose. Split 0 gives an empty first piece and split 200 an
  // empty second one, so update must accept a length of zero at either end of the message.
  for (size_t split = 0; split <= message.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    Fingerprint pieces;
    pieces.update(message.data(), split);
    pieces.update(message.data() + split, message.size() - split);
    EXPECT_EQ(pieces.hexDigest(), whole);
  }
}

// ---------------------------------------------------------------------------------------
// info

// The fields of info --json that a series of known shape must show, checked against what the
// module reports through the host's calls and what libhdf5 says of the stored chunks.
void checkInfo(const std::string& master, const ModuleSeries& module, uint64_t framesPerFile,
               const std::vector<uint64_t>& framesPerDataFile) {
  // An ASSERT in this helper returns from the helper only. The test that called it goes on, with
  // the failure recorded, so callers must not rely on the checks below having run.
  const ToolRun run = runTool({"info", master, "--json"});
  ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
  // This comes before the parse on purpose. A banner in front of the JSON would make the parser
  // throw with a message about syntax, whereas this line names the real reason first.
  EXPECT_EQ(run.out.find("This is zorbel"), std::string::npos) << "the banner must not spoil the JSON";
  const JsonValue info = jsonOf(run);

  const JsonValue& header = info.at("header");
  EXPECT_EQ(header.at("nx").get<double>(), module.header.nx);
  EXPECT_EQ(header.at("ny").get<double>(), module.header.ny);
  EXPECT_EQ(header.at("bytes_per_pixel").get<double>(), module.header.bytesPerPixel);
  // The JSON number is read as a double and narrowed before the comparison. A size such as
  // 0.000075 has a different nearest value as a double than as a float, so comparing without the
  // cast could fail although the tool printed the right size.
  EXPECT_EQ(static_cast<float>(header.at("x_pixel_size").get<double>()), module.header.xPixelSize);
  EXPECT_EQ(static_cast<float>(header.at("y_pixel_size").get<double>()), module.header.yPixelSize);
  EXPECT_EQ(header.at("frame_count").get<double>(), module.header.frameCount);
  EXPECT_EQ(info.at("superblock_version").get<double>(), fixture::superblockVersionWithLibhdf5(master));

  // An empty list of data files is how callers say that the frames are in the master. It decides
  // the expected value of frames_in and which file the dataset checks below open.
  const bool inMaster = framesPerDataFile.empty();
  EXPECT_EQ(info.at("frames_in").get<std::string>(), inMaster ? "master" : "data files");
  EXPECT_EQ(asCount(info.at("frames_per_data_file")), framesPerFile);
  // This holds for both kinds of series: with the frames in the master, the field is still
  // expected to equal the header's frame count.
  EXPECT_EQ(asCount(info.at("frames_in_data_files")), static_cast<uint64_t>(module.header.frameCount));
  const auto& files = info.at("data_files");
  // The sizes must agree before the loop indexes framesPerDataFile with the position of a file in
  // the JSON list. A tool that lists too many files would otherwise make the loop read past the
  // end.
  ASSERT_EQ(files.size(), framesPerDataFile.size());
  const fs::path directory = fs::path(master).parent_path();
  // Only file names are collected, since the path inside the file is /entry/data/data for all of
  // them, whether the frames are in data files or in the master.
  std::vector<std::string> frameDatasets;  // (file, path) of each frame dataset, for libhdf5
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE("data file " + std::to_string(i + 1));
    EXPECT_EQ(files[i].at("link_kind").get<std::string>(), "external");
    EXPECT_TRUE(files[i].at("exists").get<bool>());
    EXPECT_EQ(asCount(files[i].at("frames")), framesPerDataFile[i]);
    frameDatasets.push_back((directory / files[i].at("file").get<std::string>()).string());
  }
  // With no data files the list would be empty, and front() below would be undefined. The master
  // takes the place of the data files as the holder of the frames.
  if (inMaster) frameDatasets.push_back(master);

  const JsonValue& frames = info.at("frame_dataset");
  // The tool's frame_dataset section is held against the first file's dataset and not against the
  // whole series. For 5 frames in files of 2, the first number of the shape is therefore 2.
  const fixture::StorageInfo storage = fixture::storageWithLibhdf5(frameDatasets.front(), "/entry/data/data");
  std::vector<uint64_t> shape;
  for (const JsonValue& d : frames.at("shape")) shape.push_back(asCount(d));
  EXPECT_EQ(shape, storage.dims);
  EXPECT_EQ(asCount(frames.at("element_size")), static_cast<uint64_t>(storage.type.size));
  EXPECT_EQ(frames.at("signed").get<bool>(), storage.type.isSigned);
  // Only the presence of an index is compared, not its name: the tool must give a text exactly
  // when libhdf5 reports an index for the dataset.
  EXPECT_EQ(frames.at("chunk_index").get<std::string>() != "", storage.chunkIndex.has_value());
  const auto& filters = frames.at("filters");
  // Filters are compared position by position, because their order in the pipeline decides how a
  // chunk is decoded. The same filters in another order have to count as a difference.
  ASSERT_EQ(filters.size(), storage.filters.size());
  for (size_t i = 0; i < filters.size(); ++i) {
    EXPECT_EQ(filters[i].at("id").get<double>(), storage.filters[i].id);
    std::vector<unsigned> clientData;
    for (const JsonValue& v : filters[i].at("client_data"))
      clientData.push_back(static_cast<unsigned>(v.get<double>()));
    EXPECT_EQ(clientData, storage.filters[i].clientData);
  }

  // Chunk statistics against libhdf5's own chunk records, over every frame dataset.
  std::vector<uint64_t> stored;
  for (const std::string& file : frameDatasets)
    for (const fixture::ChunkInfo& chunk : fixture::chunkInfoWithLibhdf5(file, "/entry/data/data"))
      stored.push_back(chunk.size);
  std::sort(stored.begin(), stored.end());
  const JsonValue& chunks = info.at("chunks");
  // The checks below use front(), back() and the middle element, which are undefined on an empty
  // vector. This helper is therefore for series whose frame datasets are chunked; contiguous
  // frames go through the ToolInfoChecks tests.
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(asCount(chunks.at("count")), stored.size());
  EXPECT_EQ(asCount(chunks.at("never_written")), 0u);
  EXPECT_EQ(asCount(chunks.at("stored_min")), stored.front());
  // For an even number of chunks this is the upper of the two middle values, not their mean. Sizes
  // 10, 20, 30 and 40 give index 4 / 2 = 2 and so 30. The tool has to follow the same rule to
  // match.
  EXPECT_EQ(asCount(chunks.at("stored_median")), stored[stored.size() / 2]);
  EXPECT_EQ(asCount(chunks.at("stored_max")), stored.back());

  // The mask histogram against the mask as libhdf5 reads it.
  const fixture::DatasetBytes mask = fixture::readWithLibhdf5(master, kMaskPath);
  std::vector<uint64_t> bitCounts(32, 0);
  // Puts each mask element together from its lowest byte up and counts its set bits. Bytes 01 02
  // 00 00 give 0x201, which adds one to bit 0 and one to bit 9. Narrow masks leave the upper bits
  // at zero, and bytes beyond the fourth are not looked at.
  for (size_t at = 0; at < mask.data.size(); at += static_cast<size_t>(mask.elementSize)) {
    uint64_t value = 0;
    for (int b = 0; b < mask.elementSize && b < 4; ++b)
      value |= uint64_t{static_cast<unsigned char>(mask.data[at + b])} << (8 * b);
    for (int bit = 0; bit < 32; ++bit) bitCounts[bit] += (value >> bit) & 1;
  }
  const auto& bits = info.at("pixel_mask").at("bits");
  ASSERT_EQ(bits.size(), 32u);
  for (int bit = 0; bit < 32; ++bit) {
    SCOPED_TRACE("mask bit " + std::to_string(bit));
    EXPECT_EQ(asCount(bits[bit].at("pixels")), bitCounts[bit]);
    // Whether a bit is marked as used does not depend on the pixel counts. Bits 0 to 4 must be
    // marked even if no pixel has them set, and higher bits must not be marked even if some pixel
    // does.
    EXPECT_EQ(bits[bit].at("used").get<bool>(), bit <= 4);
  }

  for (const JsonValue& check : info.at("checks"))
    EXPECT_TRUE(check.at("ok").get<bool>())
        << check.at("check").get<std::string>() << ": " << check.at("detail").get<std::string>();
}

TEST(ToolInfo, SampleSeries) {
  const ModuleSeries module = readThroughModule(kSampleMaster);
  // The sample series has three data files of two frames each, six frames in all. Other tests
  // build on that number: frame 7 is the first one past its end.
  checkInfo(kSampleMaster, module, 2, {2, 2, 2});

  // The second run goes without --json, because the banner and the wording of the text report
  // cannot be seen in the first. The search for "FAILED" covers the whole report, so one failing
  // check anywhere in it is enough to fail the test.
  const ToolRun text = runTool({"info", kSampleMaster});
  ASSERT_TRUE(text.exited && text.status == 0) << describe(text);
  // The version is written out here, so a change of the module's version has to be made in this
  // line too.
  EXPECT_NE(text.out.find("This is zorbel 1.3.1"), std::string::npos) << "the module's banner, as the host sees it";
  EXPECT_NE(text.out.find(std::to_string(module.header.nx) + " x " + std::to_string(module.header.ny) + " pixels"),
            std::string::npos);
  EXPECT_EQ(text.out.find("FAILED"), std::string::npos) << text.out;
}

TEST(ToolInfo, FixtureSeries) {
  for (const SeriesCase& c : seriesCases()) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), c.options);
    const ModuleSeries module = readThroughModule(written.master);
    std::vector<uint64_t> perFile;
    // Works out the frames per file independently of the fixture: 5 by 2 gives starts at 0, 2 and
    // 4 and counts of 2, 2 and 1. The test for a framesPerFile above 0 comes first, because a step
    // of 0 would loop forever. With it the list stays empty, which checkInfo reads as frames in
    // the master.
    for (int first = 0; c.options.framesPerFile > 0 && first < c.options.frames; first += c.options.framesPerFile)
      perFile.push_back(static_cast<uint64_t>(std::min(c.options.framesPerFile, c.options.frames - first)));
    // When the master holds the frames, the tool is expected to give the whole series as the
    // number per file. For the case with 3 frames in the master that is 3.
    checkInfo(written.master, module,
              static_cast<uint64_t>(c.options.framesPerFile > 0 ? c.options.framesPerFile : c.options.frames), perFile);
  }
}

TEST(ToolInfo, MissingDataFileFailsItsChecks) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written = fixture::writeSeries(
      dir.path(), seriesSpec(fixture::Format::Earliest, fixture::Filter::Bitshuffle, fixture::u16(), 5, 2));
  // The second file is removed and not the first, because the module refuses the header when the
  // first one is gone. The series then still has a header, and info gets as far as its checks.
  fs::remove(written.dataFiles[1]);
  const ToolRun run = runTool({"info", written.master, "--json"});
  ASSERT_TRUE(run.exited) << describe(run);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_FALSE(sanitizerReported(run)) << describe(run);
  const JsonValue info = jsonOf(run);
  const auto& files = info.at("data_files");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].at("exists").get<bool>());
  EXPECT_FALSE(files[1].at("exists").get<bool>());
  EXPECT_TRUE(files[2].at("exists").get<bool>());
  // The missing file held frames 3 and 4. What remains is 2 in the first file and 1 in the third,
  // so the count falls to 3 while the header still says 5.
  EXPECT_EQ(asCount(info.at("frames_in_data_files")), 3u);
  bool failedCheck = false;
  for (const JsonValue& check : info.at("checks")) failedCheck = failedCheck || !check.at("ok").get<bool>();
  EXPECT_TRUE(failedCheck);
}

// A master shorter than its superblock's end-of-file address (moved 4 KiB beyond the file's
// end, in a superblock of version 0, which carries no checksum) is still read, and info says
// it is truncated; the intact master is not.
TEST(ToolInfo, TruncatedMasterIsReported) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written = fixture::writeSeries(
      dir.path(), seriesSpec(fixture::Format::Earliest, fixture::Filter::Bitshuffle, fixture::u16(), 2, 2));
  // The order matters: the change to the master stays on disk, so the intact pass has to come
  // first. The expected value of the truncated field is the loop variable itself.
  for (const bool truncated : {false, true}) {
    SCOPED_TRACE(truncated ? "truncated" : "intact");
    if (truncated) {
      std::vector<char> bytes = fixture::readFileBytes(written.master);
      const uint64_t endOfFile = bytes.size() + 4096;
      // In a version 0 superblock at the start of the file, with 8-byte addresses, the end-of-file
      // address lies at bytes 40 to 47, lowest byte first. Each pass shifts the next byte down and
      // the cast keeps only that one. The file keeps its length, so the address alone makes it
      // look cut short.
      for (int i = 0; i < 8; ++i) bytes.at(40 + static_cast<size_t>(i)) = static_cast<char>(endOfFile >> (8 * i));
      fixture::writeFileBytes(written.master, bytes);
    }
    const ToolRun json = runTool({"info", written.master, "--json"});
    ASSERT_TRUE(json.exited) << describe(json);
    EXPECT_EQ(jsonOf(json).at("truncated").get<bool>(), truncated) << describe(json);
    const ToolRun text = runTool({"info", written.master});
    EXPECT_EQ(text.out.find("file is truncated") != std::string::npos, truncated) << describe(text);
  }
}

// ---------------------------------------------------------------------------------------
// info checks: the module's own reads, in both directions

// The check of an info --json report whose name starts with prefix, or null.
const JsonValue* findCheck(const JsonValue& info, const std::string& prefix) {
  // Finds the first check whose name starts with the prefix, since rfind from position 0 can match
  // nowhere else. Callers end the prefix with a colon or a bracket where numbers are involved, so
  // that mapping 1 does not match mapping 10. The pointer leads into info, which must outlive it,
  // and has to be tested for null before use.
  for (const JsonValue& check : info.at("checks"))
    if (check.at("check").get<std::string>().rfind(prefix, 0) == 0) return &check;
  return nullptr;
}

// Lists the checks one per line for failure messages, so that a failed expectation on one check
// also shows how the others came out.
std::string checksText(const JsonValue& info) {
  std::string text;
  for (const JsonValue& check : info.at("checks"))
    text += (check.at("ok").get<bool>() ? "ok " : "FAILED ") + check.at("check").get<std::string>() + ": " +
            check.at("detail").get<std::string>() + "\n";
  return text;
}

// The check names the frame in its list of failed frames with its code, a cause holding the
// parts in order, and the module's line.
void expectFailedFrame(const JsonValue& check, int32_t frame, int32_t code, const std::vector<std::string>& cause,
                       const std::string& moduleLine) {
  const JsonValue* found = nullptr;
  for (const JsonValue& failed : check.at("failed_frames"))
    if (failed.at("frame").get<int32_t>() == frame) found = &failed;
  ASSERT_NE(found, nullptr) << check.dump();
  EXPECT_EQ(found->at("code").get<int32_t>(), code) << check.dump();
  const std::string text = found->at("cause").get<std::string>();
  size_t at = 0;
  for (const std::string& part : cause) {
    at = text.find(part, at);
    EXPECT_NE(at, std::string::npos) << part << "\n" << text;
    if (at == std::string::npos) break;
  }
  EXPECT_NE(found->at("module_lines").get<std::string>().find(moduleLine), std::string::npos) << check.dump();
}

// The first line of text that holds part (empty when none does).
std::string lineWith(const std::string& text, const std::string& part) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos) return line;
  return "";
}

// The code the module returns for a frame, read in this process through the host's calls.
int32_t moduleFrameCode(const std::string& master, int32_t number) {
  // Unlike readThroughModule, this hands the frame's code back instead of throwing, because the
  // caller wants to see the failure. It confirms that a damaged series fails in the module as the
  // case claims before the tool's report is examined. The header must still be readable, as it
  // gives the size of the buffer.
  host::HostModule module;
  if (module.open(master) != 0 || module.header().error != 0) throw std::runtime_error("header refused: " + master);
  std::vector<int32_t> pixels(static_cast<size_t>(module.header().nx) * static_cast<size_t>(module.header().ny));
  const int32_t code = module.frame(number, pixels);
  module.close();
  return code;
}

// Takes the options by value and changes the copy, so several cases can start from one base. The
// chunk is given as frames, rows and columns. For frames of 16 by 24, {1, 8, 24} puts each frame
// into two chunks and {2, 16, 24} puts two frames into one chunk.
fixture::SeriesOptions withFrameStorage(fixture::SeriesOptions options, std::vector<uint64_t> chunk) {
  options.frameStorage.layout = fixture::Layout::Chunked;
  options.frameStorage.chunk = std::move(chunk);
  return options;
}

// Storage that a check on chunk shapes once refused, and pipelines of one and two filters:
// every frame reads, so every check (and --verify) must pass.
TEST(ToolInfoChecks, SeriesWhoseFramesAllReadPassEveryCheck) {
  using fixture::Filter;
  using fixture::Format;
  fixture::SeriesOptions contiguous = seriesSpec(Format::Earliest, Filter::None, fixture::u16(), 5, 2);
  contiguous.contiguousFrames = true;
  const fixture::SeriesOptions base = seriesSpec(Format::Latest, Filter::Lz4, fixture::u32(), 5, 2);
  const SeriesCase cases[] = {
      {"contiguous frames", contiguous},
      {"half-frame chunks", withFrameStorage(base, {1, 8, 24})},
      {"two-frame chunks", withFrameStorage(base, {2, 16, 24})},
      {"deflate", seriesSpec(Format::V108, Filter::Deflate, fixture::u16(), 5, 2)},
      {"shuffle and deflate", seriesSpec(Format::Earliest, Filter::ShuffleDeflate, fixture::i32(), 5, 2)},
      {"frames in the master", seriesSpec(Format::Latest, Filter::Bitshuffle, fixture::u8(), 4, 0)},
  };
  for (const SeriesCase& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), c.options);
    // If the module itself could not read the series, a failing check would be correct. This rules
    // that out first, so that a failure below points at the check and not at the fixture.
    ASSERT_NO_THROW(readThroughModule(written.master)) << "the fixture's frames must all read";
    const ToolRun run = runTool({"info", written.master, "--json", "--verify"});
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 0) << describe(run);
    const JsonValue info = jsonOf(run);
    for (const JsonValue& check : info.at("checks")) EXPECT_TRUE(check.at("ok").get<bool>()) << checksText(info);
    // One check per data file (or one for the master's frames), and the full read.
    const size_t parts = written.dataFiles.empty() ? 1 : written.dataFiles.size();
    // With 5 frames in files of 2 this means three file checks and the full read, four in all.
    // Frames in the master give 1 + 1 = 2. Comparing the exact number also catches a check that
    // was left out without a word, which the loop above cannot see.
    EXPECT_EQ(info.at("checks").size(), parts + 1) << checksText(info);
    ASSERT_NE(findCheck(info, "every frame reads"), nullptr) << checksText(info);
    EXPECT_NE(findCheck(info, "every frame reads")
                  ->at("detail")
                  .get<std::string>()
                  .find(std::to_string(c.options.frames) + " frames read"),
              std::string::npos);
  }
}

// Overwrites the stored bytes of chunk `index` of a data file's frames with a pattern no
// decoder takes.
void damageChunk(const std::string& file, size_t index) {
  // The index follows the order in which libhdf5 lists the chunks. Where each frame is one chunk
  // and the files hold two frames, chunk 1 of the second file is frame 4, which is the frame the
  // callers expect to fail.
  const std::vector<fixture::ChunkInfo> chunks = fixture::chunkInfoWithLibhdf5(file, "/entry/data/data");
  std::vector<char> bytes = fixture::readFileBytes(file);
  const fixture::ChunkInfo& chunk = chunks.at(index);
  // Writes over the chunk in place, so the file's length and all its addresses stay valid and only
  // the stored data is bad. The pattern starts with A5, A2, AB. The chunk's address is used
  // directly as an offset into the file, which holds for files without a user block.
  for (uint64_t i = 0; i < chunk.size; ++i) bytes.at(chunk.address + i) = static_cast<char>(0xA5 ^ (i * 7));
  fixture::writeFileBytes(file, bytes);
}

// Cuts a file to the given fraction of its length.
void truncateTo(const std::string& file, double fraction) {
  // Keeps the front of the file and rounds the length down, so 1000 bytes at 0.8 leave 800. The
  // fraction should lie between 0 and 1, as a larger one would pad the file with zeros. The
  // superblock is left as written and goes on naming the old end of the file.
  std::vector<char> bytes = fixture::readFileBytes(file);
  bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
  fixture::writeFileBytes(file, bytes);
}

// Makes the deflate filter (1) of a superblock-0 data file's filter pipeline message (version
// 1, one filter) the blosc2 filter (32026), which the reader does not decode.
void makeFilterBlosc2(const std::string& file) {
  std::vector<char> bytes = fixture::readFileBytes(file);
  const std::string message("\x01\x01\x00\x00\x00\x00\x00\x00\x01\x00", 10);
  const std::string text(bytes.begin(), bytes.end());
  const size_t at = text.find(message);
  ASSERT_NE(at, std::string::npos) << "no deflate filter message in " << file;
  ASSERT_EQ(text.find(message, at + 1), std::string::npos) << "two deflate filter messages in " << file;
  bytes[at + 8] = 0x1a, bytes[at + 9] = 0x7d;  // 32026, little-endian
  fixture::writeFileBytes(file, bytes);
}

// Each kind of frame the module cannot read fails the check of its data file, with the
// module's code and line and the tool's cause; the other data files' checks pass.
TEST(ToolInfoChecks, EachKindOfUnreadableFrameFailsItsCheck) {
  using fixture::Filter;
  using fixture::Format;
  struct Case {
    std::string name;
    fixture::SeriesOptions options;
    std::function<void(const fixture::WrittenSeries&)> damage;
    std::string failingCheck;  // the data file whose check fails
    int32_t frame;             // a frame of it, and the code the module gives for it
    int32_t code;
    std::string moduleLine;
    std::vector<std::string> cause;             // the tool's cause line holds each of these, in order
    std::vector<std::string> alsoFailing = {};  // other data files whose checks fail ("*": all)
    std::string datasetRefusal = {};            // what dataset says of the failing data file's frames
  };
  const fixture::SeriesOptions lz4 = seriesSpec(Format::Earliest, Filter::Lz4, fixture::u16(), 5, 2);
  fixture::SeriesOptions neverWritten = lz4;
  neverWritten.frameStorage.writeData = false;
  // Chunks that deflate shrinks well below their size, so that a refused filter is not taken
  // for a chunk too small to hold its data.
  fixture::SeriesOptions deflateLargeFrames = seriesSpec(Format::Earliest, Filter::Deflate, fixture::u32(), 5, 2);
  deflateLargeFrames.nx = 128;
  deflateLargeFrames.ny = 64;
  fixture::SeriesOptions moreFramesThanStored = lz4;
  moreFramesThanStored.nimages = 7;
  const Case cases[] = {
      {"data file missing",
       lz4,
       [](const auto& w) { fs::remove(w.dataFiles.at(1)); },
       "data_000002",
       3,
       -2,
       "ZORBEL ERROR: CANNOT OPEN FRAME 3",
       {"data file data_000002.h5 missing"}},
      {"data file truncated",
       lz4,
       [](const auto& w) { truncateTo(w.dataFiles.at(2), 0.8); },
       "data_000003",
       5,
       -2,
       "ZORBEL ERROR: ",
       {"data file data_000003.h5 is truncated at ", " bytes where ", " are needed"}},
      {"chunk damaged",
       lz4,
       [](const auto& w) { damageChunk(w.dataFiles.at(1), 1); },
       "data_000002",
       4,
       -2,
       "ZORBEL ERROR: ",
       {"the chunk of frame 4 (", " bytes at byte ", " of data_000002.h5) is damaged: "}},
      {"chunk never written",
       neverWritten,
       [](const auto&) {},
       "data_000001",
       1,
       -2,
       "ZORBEL ERROR: CANNOT OPEN FRAME 1",
       {"the chunk of frame 1 was never written (in data_000001.h5)"},
       {"*"}},
      {"filter not supported",
       deflateLargeFrames,
       [](const auto& w) { makeFilterBlosc2(w.dataFiles.at(0)); },
       "data_000001",
       2,
       -2,
       "ZORBEL ERROR: ",
       {"data_000001 is stored in a way the module does not read: blosc2 (filter 32026) is not supported; the "
        "module reads deflate (filter 1), shuffle (filter 2)",
        "bitshuffle (filter 32008)"},
       {},
       "blosc2 (filter 32026) is not supported; the module reads deflate (filter 1)"},
      {"64-bit frames",
       seriesSpec(Format::Latest, Filter::Bitshuffle, fixture::u64(), 5, 2),
       [](const auto&) {},
       "data_000002",
       3,
       -3,
       "ZORBEL ERROR: DATATYPE NOT SUPPORTED",
       {"unsigned 64-bit integers"},
       {"*"}},
      {"more frames in the header than stored",
       moreFramesThanStored,
       [](const auto&) {},
       "data_000004",
       7,
       -2,
       "ZORBEL ERROR: CANNOT OPEN FRAME 7",
       {"the master has no link data_000004"},
       // Files without frame numbers whose writer may not have finished (superblock 0): two
       // frames in data_000001 cannot be the frames per file of 7 frames in 3 files, so no
       // frame past data_000001 has a place.
       {"data_000002", "data_000003"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), c.options);
    c.damage(written);
    ASSERT_EQ(moduleFrameCode(written.master, c.frame), c.code) << "the fixture must fail as the case says";

    const ToolRun run = runTool({"info", written.master, "--json"});
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_FALSE(sanitizerReported(run)) << describe(run);
    const JsonValue info = jsonOf(run);
    const JsonValue* failing = findCheck(info, c.failingCheck + ":");
    ASSERT_NE(failing, nullptr) << checksText(info);
    EXPECT_FALSE(failing->at("ok").get<bool>()) << checksText(info);
    expectFailedFrame(*failing, c.frame, c.code, c.cause, c.moduleLine);
    // The other data files pass unless the case says otherwise.
    for (size_t i = 0; i < written.dataFiles.size(); ++i) {
      const std::string link = zorbel::series::frameDatasetName(i + 1);
      if (link == c.failingCheck) continue;
      const bool fails = std::find(c.alsoFailing.begin(), c.alsoFailing.end(), link) != c.alsoFailing.end() ||
                         c.alsoFailing == std::vector<std::string>{"*"};
      const JsonValue* other = findCheck(info, link + ":");
      ASSERT_NE(other, nullptr) << checksText(info);
      EXPECT_EQ(other->at("ok").get<bool>(), !fails) << link << "\n" << checksText(info);
    }

    if (!c.datasetRefusal.empty()) {
      const size_t file = std::stoul(c.failingCheck.substr(c.failingCheck.size() - 6)) - 1;
      const ToolRun data = runTool({"dataset", written.dataFiles.at(file), "/entry/data/data", "--sha256"});
      ASSERT_TRUE(data.exited) << describe(data);
      EXPECT_EQ(data.status, 1) << describe(data);
      EXPECT_NE(data.err.find("cannot be read: " + c.datasetRefusal), std::string::npos) << describe(data);
    }

    // --verify reads every frame, and fails with the same frame named.
    const ToolRun verify = runTool({"info", written.master, "--json", "--verify"});
    ASSERT_TRUE(verify.exited) << describe(verify);
    EXPECT_EQ(verify.status, 1) << describe(verify);
    const JsonValue verified = jsonOf(verify);
    const JsonValue* all = findCheck(verified, "every frame reads");
    ASSERT_NE(all, nullptr) << describe(verify);
    EXPECT_FALSE(all->at("ok").get<bool>());
    expectFailedFrame(*all, c.frame, c.code, c.cause, c.moduleLine);

    // The text report: the cause first on the frame's own line, the module's lines after it.
    const ToolRun text = runTool({"info", written.master, "--verify"});
    std::string line;
    std::istringstream lines(text.out);
    for (std::string candidate; line.empty() && std::getline(lines, candidate);)
      if (candidate.find(" frame " + std::to_string(c.frame) + ": ") != std::string::npos &&
          candidate.find("; the module (code ") != std::string::npos)
        line = candidate;
    size_t at = 0;
    for (const std::string& part : c.cause) {
      at = line.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << "\n" << describe(text);
    }
    EXPECT_GT(line.find("; the module (code " + std::to_string(c.code) + "): " + c.moduleLine), at) << line;
    EXPECT_NE(text.out.find("series: FAILED"), std::string::npos) << describe(text);
  }
}

// When the module refuses the header, info still shows what the reader finds (the superblock,
// the links to the frames, which data files exist, the metadata and what could not be read),
// then the failing step with the module's code and the cause, and exits 1.
TEST(ToolInfo, RefusedHeaderShowsWhatCanBeRead) {
  using fixture::Filter;
  using fixture::Format;
  struct Case {
    std::string name;
    fixture::SeriesOptions options;
    // Damages the written series; returns the master to give the tool.
    std::function<std::string(const fixture::WrittenSeries&, const fixture::TempDir&)> damage;
    std::string step, moduleLine;
    std::string cause;               // the tool's line after the failing step (empty: none)
    std::vector<std::string> shown;  // lines of the text report before the failing step
  };
  const fixture::SeriesOptions plain = seriesSpec(Format::Earliest, Filter::Lz4, fixture::u16(), 5, 2);
  fixture::SeriesOptions wideMask = plain;
  wideMask.maskType = fixture::u64();
  // A single mask value has bit 40 set, which is why the report must speak of 1 value outside 32
  // bits. The shift starts from a 64-bit one, because shifting an int by 40 places would be
  // undefined.
  wideMask.mask = [](int row, int column) { return row == 3 && column == 4 ? uint64_t{1} << 40 : uint64_t{0}; };
  fixture::SeriesOptions noImages = plain;
  noImages.nimages = 0;
  fixture::SeriesOptions negativeImages = plain;
  // The count needs a signed type to be stored as -3. The expected report line shows the type
  // beside the value, so the two settings belong together.
  negativeImages.countType = fixture::i32();
  negativeImages.nimages = -3;
  // Used by the cases in which the written options already cause the refusal. Nothing is damaged
  // and the master's own path is handed to the tool.
  const auto same = [](const fixture::WrittenSeries& w, const fixture::TempDir&) { return w.master; };
  const Case cases[] =
      {
          {"first data file missing",
           plain,
           [](const auto& w, const auto&) {
    fs::remove(w.dataFiles.at(0));
    return w.master;
           },
           "plugin_get_header",
           "CANNOT OPEN /entry/data/data FROM",
           "data file data_000001.h5 missing",
           {"superblock version 0", "data_000001  external link -> data_000001.h5:/entry/data/data  MISSING",
            "data_000002  external link -> data_000002.h5:/entry/data/data  exists, 2 frame(s)", "nimages        5"}},
          {"pixel mask value beyond 32 bits",
           wideMask,
           same,
           "plugin_get_header",
           "CANNOT READ PIXEL MASK",
           "",
           {"1 values outside 32 bits", "data_000003  external link", "nimages        5"}},
          {"nimages 0",
           noImages,
           same,
           "plugin_get_header",
           "UNSUPPORTED DATATYPE FOR N_IMAGES",
           "nimages is 0: a series needs at least one",
           {"nimages        0 (unsigned 32-bit integer)", "pixel mask"}},
          {"nimages negative",
           negativeImages,
           same,
           "plugin_get_header",
           "UNSUPPORTED DATATYPE FOR N_IMAGES",
           "nimages is -3: a series needs at least one",
           {"nimages        -3 (signed 32-bit integer)"}},
          {"nimages missing",
           plain,
           [](const auto& w, const auto&) {
    // This case calls libhdf5 directly instead of through the fixture functions, so it has to take
    // the shared lock itself for as long as the file is open.
    const std::lock_guard<std::recursive_mutex> hold(fixture::libhdf5Mutex());
    const hid_t file = H5Fopen(w.master.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    // Deleting the link takes the dataset out of reach by its path. A negative result means that
    // nothing was removed. The file must be closed before the path is returned, so that the change
    // is on disk when the tool opens it in another process.
    EXPECT_GE(H5Ldelete(file, zorbel::series::kNImagesPath, H5P_DEFAULT), 0);
    H5Fclose(file);
    return w.master;
           },
           "plugin_get_header",
           "CANNOT READ N_IMAGES",
           "",
           {"nimages        cannot be read: ", "ntrigger       1 (unsigned 32-bit integer)",
            "data_000003  external link -> data_000003.h5:/entry/data/data  exists, 1 frame(s)"}},
             {"master reached through a symbolic link",
              plain,
              [](const auto& w, const auto& dir) {
    // The link goes into an empty directory of its own. The data files still exist beside the real
    // master but not beside the link, and that is the situation the expected cause describes.
    const std::string link = dir.file("elsewhere/series_master.h5");
    fs::create_directory(dir.file("elsewhere"));
    fs::create_symlink(w.master, link);
    return link;
              },
              "plugin_get_header",
              "CANNOT OPEN /entry/data/data FROM",
              "(the master is a symbolic link: its data files are looked for beside the link",
              {"superblock version 0", "data_000001  external link -> data_000001.h5:/entry/data/data  MISSING"}},
      {"master truncated",
       plain,
       [](const auto& w, const auto&) {
    truncateTo(w.master, 0.3);
    return w.master;
       },
       "plugin_get_header",
       "ZORBEL ERROR: ",
       "",
       {"superblock version 0", "file is truncated"}},
      {"master missing",
       plain,
       [](const auto& w, const auto&) {
    fs::remove(w.master);
    return w.master;
       },
       "plugin_open",
       "OPENING FILE RETURNED ERROR CODE: 2",
       "ERROR CODE: 2 is No such file or directory",
       {"master file\n  cannot be read: Cannot open file"}},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), c.options);
    const std::string master = c.damage(written, dir);

    const ToolRun text = runTool({"info", master});
    ASSERT_TRUE(text.exited) << describe(text);
    EXPECT_EQ(text.status, 1) << describe(text);
    EXPECT_FALSE(sanitizerReported(text)) << describe(text);
    EXPECT_NE(text.err.find(c.moduleLine), std::string::npos) << "the module's own line\n" << describe(text);
    // Where the report names the failing step is kept as a position, because the checks below
    // depend on order: what could be read has to come before it and the cause after it. All cases
    // expect code -4, whether the open or the header fails.
    const size_t failed = text.out.find("FAILED  " + c.step + " returned -4: ");
    ASSERT_NE(failed, std::string::npos) << describe(text);
    // One comparison covers two faults. A line that comes too late has a larger position, and a
    // line that is absent gives npos, the largest value of the type, so both fail the test for
    // being less.
    for (const std::string& line : c.shown) EXPECT_LT(text.out.find(line), failed) << line << "\n" << describe(text);
    if (!c.cause.empty()) {
      EXPECT_NE(text.out.find("cause: ", failed), std::string::npos) << describe(text);
      EXPECT_NE(text.out.find(c.cause, failed), std::string::npos) << describe(text);
    }

    const ToolRun json = runTool({"info", master, "--json"});
    ASSERT_TRUE(json.exited) << describe(json);
    EXPECT_EQ(json.status, 1) << describe(json);
    const JsonValue info = jsonOf(json);
    // The field must be present and null, not left out, since at() throws for an unknown key. A
    // reader of the JSON can rely on finding the header field in either case.
    EXPECT_TRUE(info.at("header").is_null());
    const JsonValue& failure = info.at("header_failure");
    EXPECT_EQ(failure.at("step").get<std::string>(), c.step);
    EXPECT_EQ(failure.at("code").get<double>(), -4);
    EXPECT_NE(failure.at("module_lines").get<std::string>().find(c.moduleLine), std::string::npos);
    if (!c.cause.empty()) {
      EXPECT_NE(failure.at("cause").get<std::string>().find(c.cause), std::string::npos)
          << failure.at("cause").get<std::string>();
    }
    EXPECT_TRUE(info.at("checks").empty()) << "no frame is read without a header";
  }
}

// The tool's own line of cause beside the module's lines, for the commands that read frames
// and for a header the module refuses.
TEST(ToolMessages, CauseLineBesideTheModulesLines) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written =
      fixture::writeSeries(dir.path(), seriesSpec(fixture::Format::V108, fixture::Filter::Lz4, fixture::u16(), 5, 2));
  fixture::TempDir out;
  const std::string png = out.file("f.png");
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::function<void()> damage;
    std::string cause;       // on standard error (frame, open) or standard output (stats)
    std::string moduleLine;  // after the cause when given
    bool onStdout;
    std::string notSaid = {};  // a misleading text the report must not hold
  };
  const Case cases[] = {
      {"frame of a damaged chunk: the cause, then the module's line",
       {"frame", written.master, "4", "-o", png},
       [&] { damageChunk(written.dataFiles.at(1), 1); },
       "zorbel: frame 4: the chunk of frame 4 (",
       "; the module (code -2): ZORBEL ERROR: ",
       false,
       "no file is open"},
      {"stats over a missing data file",
       {"stats", written.master, "--summary", "--threads", "2"},
       [&] { fs::remove(written.dataFiles.at(2)); },
       "FAILED frame 5: data file data_000003.h5 missing",
       "; the module (code -2): ZORBEL ERROR: OPENING FILE RETURNED ERROR CODE: 2",
       true},
      {"open of a missing master",
       {"stats", dir.file("none_master.h5")},
       [] {},
       "zorbel: ERROR CODE: 2 is No such file or directory",
       "",
       false},
      {"a directory as the master",
       {"info", out.path()},
       [] {},
       "zorbel: " + out.path() + " is a directory: give the series' master file",
       "",
       false,
       "No such device"},
      {"a data file as the master",
       {"stats", written.dataFiles.at(0)},
       [] {},
       "zorbel: this looks like a data file: its master is probably " + written.master,
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const ToolRun run = runTool(c.arguments);
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 1) << describe(run);
    const std::string& report = c.onStdout ? run.out : run.err;
    const size_t cause = report.find(c.cause);
    EXPECT_NE(cause, std::string::npos) << describe(run);
    if (!c.moduleLine.empty()) {
      EXPECT_NE(report.find(c.moduleLine, cause), std::string::npos) << describe(run);
    }
    if (!c.notSaid.empty()) {
      EXPECT_EQ(run.err.find(c.notSaid), std::string::npos) << describe(run);
    }
  }
}

// plain info says what it read, and calls a series whose sampled frames read "sampled", not
// "ok", when frames between them fail; --verify reads them all and lists each failure.
TEST(ToolInfo, SampledVerdictUnlessEveryFrameWasRead) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written =
      fixture::writeSeries(dir.path(), seriesSpec(fixture::Format::V108, fixture::Filter::Lz4, fixture::u16(), 8, 4));
  const fixture::ChunkInfo second = fixture::chunkInfoWithLibhdf5(written.dataFiles.at(0), "/entry/data/data").at(1);
  damageChunk(written.dataFiles.at(0), 1);  // frame 2: between the first and last of its file
  damageChunk(written.dataFiles.at(1), 2);  // frame 7
  const ToolRun plain = runTool({"info", written.master});
  ASSERT_TRUE(plain.exited && plain.status == 0) << describe(plain);
  EXPECT_NE(plain.out.find("the first and last frame of each data file"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("series: sampled, 4 of 8 frames read (the first and last of each data file); zorbel info "
                           "--verify reads all"),
            std::string::npos)
      << plain.out;
  const ToolRun verify = runTool({"info", written.master, "--verify"});
  ASSERT_TRUE(verify.exited && verify.status == 1) << describe(verify);
  EXPECT_NE(verify.out.find("every frame reads: 2 of 8 frames FAILED\n"), std::string::npos) << verify.out;
  for (const int frame : {2, 7})
    EXPECT_NE(lineWith(verify.out, "frame " + std::to_string(frame) + ": the chunk of frame " + std::to_string(frame)),
              "")
        << verify.out;
  // Where the damaged chunk lies, as libhdf5 places it.
  EXPECT_NE(verify.out.find("frame 2: the chunk of frame 2 (" + std::to_string(second.size) + " bytes at byte " +
                            std::to_string(second.address) + " of data_000001.h5) is damaged: "),
            std::string::npos)
      << verify.out;
  EXPECT_NE(verify.out.find("series: FAILED, 6 of 8 frames read"), std::string::npos) << verify.out;
  const JsonValue json = jsonOf(runTool({"info", written.master, "--json"}));
  EXPECT_EQ(json.at("verdict").at("state").get<std::string>(), "sampled");
  EXPECT_EQ(json.at("verdict").at("frames_read").get<int>(), 4);
}

// ---------------------------------------------------------------------------------------
// frame

// frame --raw equals the module's frame, the summary's numbers and hash are the frame's, and
// the PNG decodes to the frame's size.
void checkFrames(const std::string& master, const ModuleSeries& module, const std::vector<int32_t>& numbers) {
  // The mask belongs to the series and not to a frame, so it is read once and used for all the
  // numbers. Those must lie between 1 and the number of frames that the module delivered.
  const std::vector<bool> defective = defectiveByMask(master);
  fixture::TempDir out;
  for (const int32_t number : numbers) {
    SCOPED_TRACE("frame " + std::to_string(number));
    // The two names are the same in each pass, so a later frame writes over the files of the one
    // before. The tool's exit status is asserted before the files are read, which keeps a failed
    // run from being judged by old output.
    const std::string png = out.file("frame.png"), raw = out.file("frame.i32");
    const ToolRun run = runTool({"frame", master, std::to_string(number), "-o", png, "--raw", raw});
    ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
    const std::vector<int32_t>& pixels = module.frames[static_cast<size_t>(number - 1)];

    const std::string bytes = slurp(raw);
    // The sizes are asserted before memcmp, which would read past the end of the pixels if the
    // tool had written more bytes than the frame has.
    ASSERT_EQ(bytes.size(), pixels.size() * 4);
    EXPECT_EQ(std::memcmp(bytes.data(), pixels.data(), bytes.size()), 0) << "--raw differs from the module's frame";

    // Cuts the output so that it starts at the summary of this frame, as parseCounts takes the
    // first sum it meets. If the summary is absent, find gives npos and substr throws, which fails
    // the test as well.
    const std::string summary = run.out.substr(run.out.find("frame " + std::to_string(number) + " of"));
    expectCounts(parseCounts(summary), expectedOf(pixels, defective));
    EXPECT_NE(summary.find("sha256 " + frameSha(pixels)), std::string::npos) << summary;

    // Only the size is taken from the image here. The mapping from pixel values to colours is
    // tested on its own in PixelColours, without going through a PNG.
    const tool::DecodedPng size = decodePng(png);
    EXPECT_EQ(size.width, static_cast<uint32_t>(module.header.nx));
    EXPECT_EQ(size.height, static_cast<uint32_t>(module.header.ny));
  }
}

TEST(ToolFrame, SampleSeriesEveryFrame) {
  const ModuleSeries module = readThroughModule(kSampleMaster);
  std::vector<int32_t> all;
  for (int32_t n = 1; n <= module.header.frameCount; ++n) all.push_back(n);
  checkFrames(kSampleMaster, module, all);
}

TEST(ToolFrame, FixtureSeriesFirstAndLastFrame) {
  for (const SeriesCase& c : seriesCases()) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), c.options);
    const ModuleSeries module = readThroughModule(written.master);
    // The first frame comes from the first data file and the last one from the short file at the
    // end, or both from the master where the case has no data files. That covers both ends of the
    // lookup of a frame.
    checkFrames(written.master, module, {1, module.header.frameCount});
  }
}

TEST(ToolFrame, LogContrastAndExplicitModule) {
  fixture::TempDir out;
  const std::string png = out.file("log.png");
  // The option --plugin belongs to the program and not to a command, so it stands before "frame".
  // The path given is the host's default one, which shows that the option is accepted but does not
  // load a different module.
  const ToolRun run =
      runTool({"--plugin", host::HostModule::defaultPath(), "frame", kSampleMaster, "2", "--log", "-o", png});
  ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
  EXPECT_NE(run.out.find("log contrast"), std::string::npos);
  EXPECT_EQ(decodePng(png).width, 256u);
}

// The colours: gaps and defective pixels never look like counts, counts darken with value.
TEST(ToolFrame, PixelColours) {
  // Calls the colour functions directly instead of running the tool. The ten values are nine small
  // ones and a hot pixel of 100, so a scale that followed the maximum would give 100 where the
  // test wants 8.
  const int32_t pixels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 100};
  const int32_t top = contrastTop(pixels, std::size(pixels), Contrast::Linear);
  EXPECT_EQ(top, 8) << "the 99.5th percentile of ten values is the ninth";
  EXPECT_EQ(pixelColour(kGapPixel, top, Contrast::Linear), kGapColour);
  EXPECT_EQ(pixelColour(kDefectivePixel, top, Contrast::Linear), kDefectiveColour);
  EXPECT_EQ(pixelColour(0, top, Contrast::Linear), (Rgb{255, 255, 255}));
  EXPECT_EQ(pixelColour(top, top, Contrast::Linear), (Rgb{0, 0, 0}));
  EXPECT_EQ(pixelColour(100, top, Contrast::Linear), (Rgb{0, 0, 0})) << "saturates above the top";
  // A smaller count must be the lighter one, so 2 has more red than 6 on a scale that ends at 8.
  // Only the order is checked, which leaves the exact steps of grey free.
  EXPECT_GT(pixelColour(2, top, Contrast::Linear).red, pixelColour(6, top, Contrast::Linear).red);
  EXPECT_EQ(contrastTop(pixels, std::size(pixels), Contrast::Log), 8) << "the 99.9th percentile, not the hot pixel";
  EXPECT_EQ(pixelColour(100, 100, Contrast::Log), (Rgb{0, 0, 0}));
  // A frame without a single count has no percentile to take. The top must then be 1, which leaves
  // the scale with a range above zero.
  const int32_t onlyMarked[] = {-1, -2, -2};
  EXPECT_EQ(contrastTop(onlyMarked, std::size(onlyMarked), Contrast::Linear), 1);
}

// ---------------------------------------------------------------------------------------
// errors: the module's own lines and codes, the code's meaning, the exit status

TEST(ToolErrors, ExitStatusAndMessages) {
  fixture::TempDir dir;
  const std::string missing = dir.file("no_such_master.h5");
  const std::string notHdf5 = dir.file("not_hdf5.h5");
  fixture::writeFileBytes(notHdf5, std::vector<char>(4096, 'x'));
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> inStderr;
  };
  const Case cases[] = {
      {"missing master",
       {"frame", missing, "1"},
       1,
       {"ZORBEL ERROR: OPENING FILE RETURNED ERROR CODE: 2", "ZORBEL ERROR: CANNOT OPEN " + missing,
        "plugin_open returned -4", "cannot be opened"}},
      {"missing master, info",
       {"info", missing},
       1,
       {"ZORBEL ERROR: CANNOT OPEN " + missing, "plugin_open returned -4"}},
      {"not an HDF5 file",
       {"info", notHdf5},
       1,
       {"ZORBEL ERROR: ", "plugin_get_header returned -4", "the header cannot be read"}},
      {"frame 0, a usage error as in stats",
       {"frame", kSampleMaster, "0", "-o", dir.file("f.png")},
       2,
       {"zorbel: frame 0 is outside the series, which has frames 1 to 6", "Usage: zorbel frame"}},
      {"frame past the end",
       {"frame", kSampleMaster, "7", "-o", dir.file("f.png")},
       2,
       {"zorbel: frame 7 is outside the series, which has frames 1 to 6"}},
      {"frame number not a number", {"frame", kSampleMaster, "one"}, 2, {"the frame number N must be a whole number"}},
      {"frame number too large", {"frame", kSampleMaster, "4294967296"}, 2, {"must be a whole number"}},
      {"unknown command", {"look", kSampleMaster}, 2, {"unknown command 'look'", "Usage: zorbel [OPTIONS] SUBCOMMAND"}},
      {"unknown option",
       {"info", kSampleMaster, "--yaml"},
       2,
       {"not expected: --yaml", "Usage: zorbel info [OPTIONS] MASTER"}},
      {"missing argument", {"frame", kSampleMaster}, 2, {"N is required", "Usage: zorbel frame [OPTIONS] MASTER N"}},
      {"module not found",
       {"--plugin", dir.file("libnothing.so"), "info", kSampleMaster},
       1,
       {"cannot load the module " + dir.file("libnothing.so")}},
      {"threads zero", {"stats", kSampleMaster, "--threads", "0"}, 2, {"--threads must be between 1 and"}},
      {"frame range backwards", {"stats", kSampleMaster, "--frames", "4-2"}, 2, {"ends before it starts"}},
      {"dataset path missing", {"dataset", kSampleMaster, "/entry/nothing", "--sha256"}, 1, {"not found"}},
      {"dataset is a group", {"dataset", kSampleMaster, "/entry/data", "--sha256"}, 1, {"cannot be read"}},
      {"dataset file missing", {"dataset", missing, "/x"}, 1, {"not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = runTool(c.arguments);
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, c.status) << describe(run);
    for (const std::string& text : c.inStderr)
      EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << describe(run);
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << describe(run);
    EXPECT_FALSE(sanitizerReported(run)) << describe(run);
  }
}

// Each command's generated help names its arguments and options, on standard output, status 0.
TEST(ToolErrors, EveryCommandHasItsHelp) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> inStdout;
  };
  // Help is asked for both as an option and as a command of its own. The texts include default
  // values such as frame.png and 1,2,4,8, so a changed default has to be changed here as well.
  const Case cases[] = {
      {{"--help"},
       {"Usage: zorbel [OPTIONS] SUBCOMMAND", "--plugin PATH", "info", "frame", "stats", "bench", "dataset"}},
      {{"help"}, {"Usage: zorbel [OPTIONS] SUBCOMMAND", "dataset"}},
      {{"info", "--help"}, {"Usage: zorbel info [OPTIONS] MASTER", "--json", "--verify"}},
      {{"frame", "--help"}, {"Usage: zorbel frame [OPTIONS] MASTER N", "-o FILE=frame.png", "--log", "--raw FILE"}},
      {{"stats", "--help"}, {"Usage: zorbel stats [OPTIONS] MASTER", "--frames A-B", "--threads T", "--summary"}},
      {{"bench", "--help"}, {"Usage: zorbel bench [OPTIONS] MASTER", "--threads LIST=1,2,4,8"}},
      {{"dataset", "--help"}, {"Usage: zorbel dataset [OPTIONS] FILE PATH", "--sha256", "--raw FILE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const ToolRun run = runTool(c.arguments);
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 0) << describe(run);
    for (const std::string& text : c.inStdout)
      EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << describe(run);
    EXPECT_EQ(run.out.find("This is zorbel"), std::string::npos) << "help must not load the module";
  }
}

// ---------------------------------------------------------------------------------------
// stats: the concurrent reads add up to the single-frame reads

// The "total:" line of stats against the sum over the module's frames.
void checkStatsTotals(const std::string& master, const ModuleSeries& module, int threads) {
  SCOPED_TRACE(std::to_string(threads) + " thread(s)");
  const ToolRun run = runTool({"stats", master, "--threads", std::to_string(threads), "--summary"});
  ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
  const std::vector<bool> defective = defectiveByMask(master);
  // The expected total is added up from the frames read one at a time in this process. It does not
  // depend on the number of threads, so the same numbers must come out however the tool divides
  // the work.
  Expected total;
  for (const std::vector<int32_t>& frame : module.frames) total.add(expectedOf(frame, defective));
  const size_t line = run.out.find("total: " + std::to_string(module.frames.size()) + " frames");
  ASSERT_NE(line, std::string::npos) << run.out;
  // The text is cut at the "total:" line first. Without that, parseCounts could take a sum from an
  // earlier line.
  expectCounts(parseCounts(run.out.substr(line)), total);
  // The tool is expected to use the singular for one thread and the plural otherwise, so the
  // search text is put together to match: "with 1 thread in" or "with 4 threads in".
  EXPECT_NE(run.out.find("with " + std::to_string(threads) + (threads == 1 ? " thread in" : " threads in")),
            std::string::npos);
  EXPECT_NE(run.out.find("frames/s"), std::string::npos);
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress bar when standard error is not a terminal";
}

TEST(ToolStats, ConcurrentReadTotalsEqualSingleFrameReads) {
  const ModuleSeries sample = readThroughModule(kSampleMaster);
  for (const int threads : {1, 4}) checkStatsTotals(kSampleMaster, sample, threads);
  for (const SeriesCase& c : seriesCases()) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), c.options);
    const ModuleSeries module = readThroughModule(written.master);
    for (const int threads : {1, 4}) checkStatsTotals(written.master, module, threads);
  }
}

TEST(ToolStats, PerFrameLinesEqualSingleFrameReads) {
  const ModuleSeries sample = readThroughModule(kSampleMaster);
  const std::vector<bool> defective = defectiveByMask(kSampleMaster);
  const ToolRun run = runTool({"stats", kSampleMaster, "--frames", "2-5", "--threads", "3"});
  ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
  std::istringstream lines(run.out);
  // Keying the rows by frame number makes the order of the lines irrelevant, which matters because
  // three threads read the frames. The count of rows is checked afterwards, so a frame that is
  // left out does not go unnoticed.
  std::map<int, std::vector<int64_t> > rows;  // frame -> sum, max, masked, gap, defective, overflow
  // Tries to read seven numbers from the start of each line. Headings and the total do not begin
  // with a number, so their extraction fails and they are skipped, which spares the test from
  // knowing where the table starts.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    int frame = 0;
    std::vector<int64_t> values(6);
    if (fields >> frame >> values[0] >> values[1] >> values[2] >> values[3] >> values[4] >> values[5])
      rows[frame] = values;
  }
  // The range 2-5 includes both ends, so it must give 4 rows. The check also comes before the
  // lookups below, where operator[] would quietly add an empty row for an unknown frame.
  ASSERT_EQ(rows.size(), 4u) << run.out;
  for (int frame = 2; frame <= 5; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const Expected e = expectedOf(sample.frames[static_cast<size_t>(frame - 1)], defective);
    // The order follows the columns of the tool's table. Expected has no masked field, so the
    // third value is formed as gap plus defective.
    const std::vector<int64_t> want = {e.sum,
                                       e.max,
                                       static_cast<int64_t>(e.gap + e.defective),
                                       static_cast<int64_t>(e.gap),
                                       static_cast<int64_t>(e.defective),
                                       static_cast<int64_t>(e.overflow)};
    EXPECT_EQ(rows[frame], want);
  }
}

// Every failing frame is reported with its code and the module's message; the status is 1.
TEST(ToolStats, ConcurrentReadsReportEveryFailingFrame) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written = fixture::writeSeries(
      dir.path(), seriesSpec(fixture::Format::V108, fixture::Filter::Bitshuffle, fixture::u16(), 5, 2));
  fs::remove(written.dataFiles[1]);  // frames 3 and 4
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    const ToolRun run = runTool({"stats", written.master, "--threads", std::to_string(threads), "--frames", "1-5"});
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_FALSE(sanitizerReported(run)) << describe(run);
    for (const int frame : {3, 4}) {
      const std::string line = lineWith(run.out, "FAILED frame " + std::to_string(frame) + ": ");
      EXPECT_EQ(line.find("FAILED frame " + std::to_string(frame) + ": data file data_000002.h5 missing"), 0u)
          << run.out;
      EXPECT_NE(line.find("; the module (code -2): ZORBEL ERROR: "), std::string::npos) << line;
      EXPECT_NE(line.find("CANNOT OPEN FRAME " + std::to_string(frame)), std::string::npos) << line;
    }
    for (const int frame : {1, 2, 5})
      EXPECT_EQ(run.out.find("FAILED frame " + std::to_string(frame) + ":"), std::string::npos);
    EXPECT_NE(run.out.find("2 of 5 frames FAILED"), std::string::npos) << run.out;
  }
}

// A series of which no frame reads: stats says so and prints neither totals nor a rate.
TEST(ToolStats, NoFrameReadGivesNoTotalsAndNoRate) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written =
      fixture::writeSeries(dir.path(), seriesSpec(fixture::Format::V108, fixture::Filter::Lz4, fixture::u16(), 4, 2));
  for (const std::string& file : written.dataFiles)
    for (size_t chunk = 0; chunk < 2; ++chunk) damageChunk(file, chunk);
  const ToolRun run = runTool({"stats", written.master, "--summary"});
  ASSERT_TRUE(run.exited && run.status == 1) << describe(run);
  EXPECT_NE(run.out.find("no frame read: all 4 frames FAILED (no totals, no rate)"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("frames/s"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("total:"), std::string::npos) << run.out;
}

TEST(ToolBench, TableForEachThreadCount) {
  const ToolRun run = runTool({"bench", kSampleMaster, "--threads", "1,3"});
  ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
  std::vector<int> threads;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);  // threads, passes, seconds, frames/s, MB/s
    int count = 0, passes = 0;
    double seconds = 0, rate = 0, megabytes = 0;
    // Lines that do not start with five numbers are headings or remarks and are passed over. What
    // remains are the rows of the table, one for each thread count.
    if (!(fields >> count >> passes >> seconds >> rate >> megabytes)) continue;
    threads.push_back(count);
    // Speeds depend on the machine and its load, so they are only required to be above zero. What
    // is fixed is the list of thread counts at the end, which must come out in the order given.
    EXPECT_GT(rate, 0.0) << line;
    EXPECT_GT(megabytes, 0.0) << line;
  }
  EXPECT_EQ(threads, (std::vector<int>{1, 3})) << run.out;
}

// ---------------------------------------------------------------------------------------
// dataset: the reader against libhdf5 on fixtures, and against h5py's hashes on real files

// The 64 hex digits after "sha256" in the tool's report, or empty.
std::string shaOfToolOutput(const ToolRun& run) {
  // The label is searched with a blank after it. Adding 6 lands on that blank, right behind the
  // letters, and any number of blanks up to the digits is then skipped. A result that is not
  // exactly 64 lowercase hex digits is turned into an empty text, so a cut-off hash cannot pass
  // for a whole one.
  const size_t label = run.out.find("sha256 ");
  if (label == std::string::npos) return "";
  const size_t digits = run.out.find_first_not_of(' ', label + 6);
  const std::string sha = digits == std::string::npos ? "" : run.out.substr(digits, 64);
  return sha.size() == 64 && sha.find_first_not_of("0123456789abcdef") == std::string::npos ? sha : "";
}

// Datasets whose chunk index or layout varies with the format and maximum sizes, with edge
// chunks that the whole-data hash must crop; compared with libhdf5's bytes.
TEST(ToolDataset, HashAndRawEqualLibhdf5) {
  using fixture::DatasetOptions;
  using fixture::Layout;
  struct Case {
    std::string name;
    fixture::Format format;
    fixture::ElementType type;
    std::vector<uint64_t> dims;
    DatasetOptions options;
  };
  // Fills in the options for a chunked dataset. A maximum size of -1 means that the dimension may
  // grow without limit, and leaving maxDims out gives none of them a limit of its own.
  auto chunked = [](std::vector<uint64_t> chunk, fixture::Filter filter, std::vector<int64_t> maxDims = {}) {
    DatasetOptions options;
    options.layout = Layout::Chunked;
    options.chunk = std::move(chunk);
    options.filter = filter;
    options.maxDims = std::move(maxDims);
    return options;
  };
  DatasetOptions compact;
  compact.layout = Layout::Compact;
  // With the latest format, libhdf5 picks the chunk index by the number of unlimited dimensions:
  // none gives a fixed array, one an extensible array and more a version 2 B-tree. The sizes leave
  // partial chunks at the edges: {7, 10, 9} in chunks of {2, 4, 4} needs 4 x 3 x 3 = 36 chunks,
  // and the last one holds just 1 x 2 x 1 elements of data.
  const Case cases[] = {
      {"contiguous_f64", fixture::Format::Earliest, fixture::f64(), {7, 5}, {}},
      {"compact_i16", fixture::Format::Latest, fixture::i16(), {3, 4}, compact},
      {"btree_v1_edge_chunks_lz4",
       fixture::Format::Earliest,
       fixture::u32(),
       {7, 10, 9},
       chunked({2, 4, 4}, fixture::Filter::Lz4)},
      {"fixed_array_bitshuffle",
       fixture::Format::Latest,
       fixture::u16(),
       {5, 33, 17},
       chunked({1, 16, 8}, fixture::Filter::Bitshuffle)},
      {"extensible_array_bitshuffle",
       fixture::Format::Latest,
       fixture::i32(),
       {9, 6, 5},
       chunked({2, 6, 5}, fixture::Filter::Bitshuffle, {-1, 6, 5})},
      {"btree_v2_lz4",
       fixture::Format::Latest,
       fixture::u8(),
       {6, 7, 8},
       chunked({4, 3, 8}, fixture::Filter::Lz4, {-1, -1, 8})},
      {"single_chunk_unfiltered",
       fixture::Format::Latest,
       fixture::u64(),
       {4, 5},
       chunked({4, 5}, fixture::Filter::None)},
  };
  fixture::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file(c.name + ".h5");
    uint64_t count = 1;
    for (const uint64_t d : c.dims) count *= d;
    std::vector<char> data(count * static_cast<uint64_t>(c.type.size));
    // Multiplying the index by a large odd constant sends neighbouring elements far apart. Chunks
    // put together in the wrong order or cropped at the wrong edge then change the bytes, which a
    // constant or slowly rising pattern might hide.
    for (uint64_t i = 0; i < count; ++i) fixture::encodeElement(c.type, i * 2654435761u, data.data() + i * c.type.size);
    {
      // The writer lives in a scope of its own and is closed before anything reads the file. Both
      // libhdf5 and the tool's process open it next, and they need to find it complete.
      fixture::H5Writer writer(file, c.format);
      writer.dataset("/group/data", c.type, c.dims, data, c.options);
      writer.close();
    }
    const fixture::DatasetBytes oracle = fixture::readWithLibhdf5(file, "/group/data");
    const std::string raw = dir.file(c.name + ".bin");
    const ToolRun run = runTool({"dataset", file, "/group/data", "--sha256", "--raw", raw});
    ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
    EXPECT_EQ(shaOfToolOutput(run), Fingerprint::of(oracle.data.data(), oracle.data.size()));
    const std::string bytes = slurp(raw);
    // The comparison of lengths comes first and stops the expression if they differ, so memcmp
    // cannot run past the shorter buffer.
    EXPECT_TRUE(bytes.size() == oracle.data.size() && std::memcmp(bytes.data(), oracle.data.data(), bytes.size()) == 0);
  }
}

// ---------------------------------------------------------------------------------------
// virtual frame datasets in info and dataset

fixture::Selection frameBox(uint64_t first, uint64_t frames, uint64_t ny, uint64_t nx) {
  // Selects a run of whole frames as a single block: the count is 1 in each dimension and the
  // block carries the size. For first 2 and 2 frames of 16 by 24 this is [2:4, 0:16, 0:24],
  // counted from 0 with the end left out.
  fixture::Selection box;
  box.kind = fixture::Selection::Hyperslab;
  box.start = {first, 0, 0};
  box.stride = {1, 1, 1};
  box.count = {1, 1, 1};
  box.block = {frames, ny, nx};
  return box;
}

// A master beside a written series whose /entry/data/data is virtual over the series' data
// files (one mapping each, as detector software writes it), with the series' mask and counts.
std::string virtualMasterOver(const fixture::TempDir& dir, const fixture::SeriesOptions& options) {
  // The master is written into the directory of the data files, because the mappings name their
  // sources by file name alone. The options must have a framesPerFile above 0, since it is the
  // step of the loop below.
  const auto ny = static_cast<uint64_t>(options.ny), nx = static_cast<uint64_t>(options.nx);
  const std::string master = dir.file("virtual_master.h5");
  fixture::H5Writer writer(master, fixture::Format::Latest);
  writer.dataset(kMaskPath, options.maskType, {ny, nx}, fixture::maskBytes(options));
  writer.scalarInt(zorbel::series::kNImagesPath, fixture::u32(), options.frames);
  writer.scalarInt(zorbel::series::kNTriggerPath, fixture::u32(), 1);
  std::vector<fixture::VirtualSource> mappings;
  // The start in the virtual dataset counts from 0 and the file number from 1. For 5 frames by 2
  // the pairs are 0 and 1, 2 and 2, 4 and 3, with 2, 2 and 1 frames. The default Selection takes
  // the whole source, and frameBox says where it goes.
  for (int first = 0, n = 1; first < options.frames; first += options.framesPerFile, ++n) {
    const auto count = static_cast<uint64_t>(std::min(options.framesPerFile, options.frames - first));
    mappings.push_back({zorbel::series::dataFileName(static_cast<uint64_t>(n)),
                        "/entry/data/data",
                        {count, ny, nx},
                        {},
                        fixture::Selection{},
                        frameBox(static_cast<uint64_t>(first), count, ny, nx)});
  }
  fixture::virtualDataset(writer, "/entry/data/data", options.pixelType,
                          {static_cast<uint64_t>(options.frames), ny, nx}, {}, mappings);
  writer.close();
  return master;
}

// info shows each mapping, whether its source exists and its frames, and checks each
// mapping's first and last frame through the module; a missing source fails its mapping's
// check only. dataset reads the virtual data as libhdf5 does (fill values for the missing
// source) and names the missing source on standard error.
TEST(ToolInfo, VirtualFrameDatasetShowsItsMappings) {
  fixture::TempDir dir;
  const fixture::SeriesOptions options =
      seriesSpec(fixture::Format::Earliest, fixture::Filter::Bitshuffle, fixture::u16(), 5, 2);
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), options);
  const std::string master = virtualMasterOver(dir, options);
  const std::vector<uint64_t> framesPerSource = {2, 2, 1};

  for (const bool sourceMissing : {false, true}) {
    SCOPED_TRACE(sourceMissing ? "data_000002.h5 missing" : "every source there");
    if (sourceMissing) fs::remove(written.dataFiles.at(1));
    const ToolRun run = runTool({"info", master, "--json", "--verify"});
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, sourceMissing ? 1 : 0) << describe(run);
    const JsonValue info = jsonOf(run);
    const JsonValue& frames = info.at("frame_dataset");
    EXPECT_EQ(frames.at("layout").get<std::string>(), "virtual");
    const JsonValue& mappings = frames.at("virtual_mappings");
    ASSERT_EQ(mappings.size(), 3u) << describe(run);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("mapping " + std::to_string(i + 1));
      const bool missing = sourceMissing && i == 1;
      EXPECT_EQ(mappings[i].at("file").get<std::string>(), zorbel::series::dataFileName(i + 1));
      EXPECT_EQ(mappings[i].at("exists").get<bool>(), !missing);
      if (!missing) {
        EXPECT_EQ(asCount(mappings[i].at("frames")), framesPerSource[i]);
      }
      const uint64_t first = 2 * i;
      EXPECT_EQ(mappings[i].at("virtual_selection").get<std::string>(),
                "[" + std::to_string(first) + ":" + std::to_string(first + framesPerSource[i]) + ", 0:16, 0:24]");
      const JsonValue* check = findCheck(info, "mapping " + std::to_string(i + 1) + " (");
      ASSERT_NE(check, nullptr) << checksText(info);
      EXPECT_EQ(check->at("ok").get<bool>(), !missing) << checksText(info);
      if (missing) {
        expectFailedFrame(*check, 3, -2, {"virtual source " + written.dataFiles.at(1) + ":/entry/data/data missing"},
                          "virtual dataset source /entry/data/data in file data_000002.h5 cannot be read");
      }
    }
    ASSERT_NE(findCheck(info, "every frame reads"), nullptr);
    EXPECT_EQ(findCheck(info, "every frame reads")->at("ok").get<bool>(), !sourceMissing);
    const ToolRun text = runTool({"info", master});
    EXPECT_NE(text.out.find("  mapping 2  " + written.dataFiles.at(1) + ":/entry/data/data all -> [2:4, 0:16, 0:24]\n" +
                            (sourceMissing ? "    source MISSING: file " : "    source exists, 2 frame(s)")),
              std::string::npos)
        << describe(text);

    const ToolRun data = runTool({"dataset", master, "/entry/data/data", "--sha256"});
    ASSERT_TRUE(data.exited) << describe(data);
    EXPECT_EQ(data.status, 0) << describe(data);
    const fixture::DatasetBytes oracle = fixture::readWithLibhdf5(master, "/entry/data/data");
    EXPECT_EQ(shaOfToolOutput(data), Fingerprint::of(oracle.data.data(), oracle.data.size())) << describe(data);
    const bool named = data.err.find("zorbel: virtual source /entry/data/data in " + written.dataFiles.at(1) +
                                     " missing") != std::string::npos;
    EXPECT_EQ(named, sourceMissing) << describe(data);
    EXPECT_NE(data.out.find("  mapping      "), std::string::npos) << describe(data);
  }
}

// The hash h5py's side recorded: of the little-endian data for numbers (enumerations too), of
// the stored bytes for fixed-length strings and opaque data ("raw_bytes_sha256"). The latter is
// not the data's where bitshuffle's zstd mode stored them: h5py read those through Debian's
// bitshuffle plugin, which lacks the mode and returns other bytes (the same strings read
// through the LZ4 mode and uncompressed hash alike, and as the reader reads all three).
std::string recordedHash(const JsonValue& d) {
  if (!d.at("sha256").is_null()) return d.at("sha256").get<std::string>();
  if (!d.contains("raw_bytes_sha256") || d.at("raw_bytes_sha256").is_null()) return "";
  for (const JsonValue& filter : d.at("filter_details")) {
    const auto& cd = filter.at("cd_values");
    if (static_cast<int>(filter.at("id").get<double>()) == 32008 && cd.size() >= 5 && cd[4].get<double>() == 3)
      return "";
  }
  return d.at("raw_bytes_sha256").get<std::string>();
}

// Whether the reader is meant to deliver a corpus dataset: integers or floats of either byte
// order, bit fields, enumerations, opaque data or fixed-length strings, in compact, contiguous,
// chunked or virtual storage (layout versions 1 to 4; storage never written reads as the fill
// value), with no filters or only those the reader decodes (deflate, shuffle, Fletcher-32, szip,
// scale-offset, n-bit of whole-width numbers, LZO, bzip2, LZF, blosc, LZ4, bitshuffle with LZ4,
// zstd or no compression, zfp, zstd, JPEG), in a file of superblock 0, 2 or 3 (after a user block or
// not) not marked open for writing; and h5py could read it. Anything else must end in a clean
// error (or, if the tool reads it after all, in h5py's hash).
std::string outOfScopeReason(const JsonValue& file, const JsonValue& d) {
  const int superblock = static_cast<int>(file.at("superblock_version").get<double>());
  if (superblock != 0 && superblock != 2 && superblock != 3) return "superblock version";
  if (file.contains("write_access_flags_set") && !file.at("write_access_flags_set").is_null() &&
      file.at("write_access_flags_set").get<bool>())
    return "open for writing";
  if (recordedHash(d).empty()) return "no hash recorded";
  const int typeClass = static_cast<int>(d.at("datatype_class").get<double>());
  // Bit fields, enumerations, opaque data and fixed-length strings hash as h5py's tobytes() gives them.
  if (typeClass != 0 && typeClass != 1 && typeClass != 3 && typeClass != 4 && typeClass != 5 && typeClass != 8)
    return "datatype class " + std::to_string(typeClass);
  const std::string layout = d.at("layout").get<std::string>();
  if (layout != "compact" && layout != "contiguous" && layout != "chunked" && layout != "virtual")
    return "layout " + layout;
  if (d.contains("external_raw_storage")) return "external raw storage";
  for (const JsonValue& filter : d.at("filter_details")) {
    const int id = static_cast<int>(filter.at("id").get<double>());
    if (id == 1 || id == 2 || id == 3 || id == 4 || id == 6 || id == 305 || id == 307 || id == 32000 || id == 32001 ||
        id == 32004 || id == 32013 || id == 32015 || id == 32019)
      continue;
    const auto& cd = filter.at("cd_values");
    // n-bit of whole-width numbers: narrower ones are refused as datatypes.
    if (id == 5 && cd.size() >= 8 && cd[6].get<double>() == 8 * cd[4].get<double>()) continue;
    if (id == 32008 && cd.size() >= 5 &&
        (cd[4].get<double>() == 0 || cd[4].get<double>() == 2 || cd[4].get<double>() == 3))
      continue;
    return "filter " + std::to_string(id);
  }
  return "";
}

TEST(ToolDataset, HashesEqualTheRealFileCorpus) {
  ZORBEL_SKIP_WITHOUT_REALFILES();
  const fs::path root = fixture::realFilesDir();

  struct Job {
    std::string file, path, sha, reason;
  };
  std::vector<Job> jobs;
  for (const auto& entry : fs::recursive_directory_iterator(root / "expected")) {
    if (entry.path().extension() != ".json") continue;
    const JsonValue expected = JsonValue::parse(std::ifstream(entry.path()));
    const std::string file = (root / expected.at("file").get<std::string>()).string();
    for (const JsonValue& d : expected.at("datasets"))
      jobs.push_back({file, d.at("path").get<std::string>(), recordedHash(d), outOfScopeReason(expected, d)});
  }
  ASSERT_GT(jobs.size(), 100u) << "the corpus lists too few datasets";

  std::vector<ToolRun> runs(jobs.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < std::max(2u, std::thread::hardware_concurrency()); ++w)
    workers.emplace_back([&] {
      for (size_t i = next++; i < jobs.size(); i = next++)
        runs[i] = runTool({"dataset", jobs[i].file, jobs[i].path, "--sha256"});
    });
  for (std::thread& worker : workers) worker.join();

  size_t inScope = 0, matched = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    const ToolRun& run = runs[i];
    SCOPED_TRACE(job.file + ":" + job.path + (job.reason.empty() ? "" : " (out of scope: " + job.reason + ")"));
    // Never a crash, whatever the dataset: a clean exit with status 0 or 1.
    ASSERT_TRUE(run.exited && (run.status == 0 || run.status == 1)) << describe(run);
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << describe(run);
    EXPECT_FALSE(sanitizerReported(run)) << describe(run);
    if (job.reason.empty()) {
      ++inScope;
      EXPECT_EQ(run.status, 0) << describe(run);
      EXPECT_EQ(shaOfToolOutput(run), job.sha) << describe(run);
      matched += run.status == 0 && shaOfToolOutput(run) == job.sha;
    } else if (run.status == 0 && !job.sha.empty()) {
      // Read although outside the scope: then it must be read right.
      EXPECT_EQ(shaOfToolOutput(run), job.sha) << describe(run);
    } else if (run.status == 1) {
      EXPECT_NE(run.err.find("zorbel: "), std::string::npos) << "a failure must say why\n" << describe(run);
    }
  }
  std::cout << "[ corpus ] " << matched << " of " << inScope << " in-scope datasets match h5py's hash (" << jobs.size()
            << " datasets in all)\n";
  std::map<std::string, std::pair<size_t, size_t> > outside;  // reason -> (datasets, read right all the same)
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].reason.empty()) continue;
    auto& [count, readRight] = outside[jobs[i].reason];
    ++count;
    readRight += runs[i].status == 0 && !jobs[i].sha.empty() && shaOfToolOutput(runs[i]) == jobs[i].sha;
  }
  for (const auto& [reason, counts] : outside)
    std::cout << "[ corpus ] out of scope, " << reason << ": " << counts.first << " (" << counts.second
              << " read right all the same)\n";
}

}  // namespace

#endif  // ZORBEL_TOOL_PATH
