// plugin_get_data through the module: frame numbering across data files, conversions at
// their boundaries, the mask override, every storage the reader supports, and failures
// that leave the host's array as it was.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "DatasetMessages.h"
#include "PluginTestSupport.h"
#include "plugin/SeriesLayout.h"
#include "support/UnreadFilter.h"

namespace {

using endtoend::module;

// Other tests depend on these sizes: ConversionBoundariesAndMaskOverride needs at least 10 columns
// for its mask codes, and the 3 by 5 chunks of storageCases() give cut edge chunks only because 8
// is no multiple of 3 and 12 none of 5.
constexpr int kNx = 12;
constexpr int kNy = 8;
// Fills the output array before each read. As 1515870810 it lies far above any 16-bit count and is
// neither -1 nor -2, so a pixel that was written cannot be mistaken for an untouched one.
constexpr int32_t kSentinel = 0x5a5a5a5a;

// One session of the module for the length of a scope. The session itself lives behind module(),
// so readFrame() needs no handle, and any change to the files has to be finished before an Opened
// is built.
struct Opened {
  Opened(const std::string& master) {
    EXPECT_EQ(module().open(master), 0);
    // Frames are refused until the header has been read, so this call is a required step of
    // opening and not just a query.
    header = module().header();
    EXPECT_EQ(header.error, 0);
  }
  // Runs also when a failed ASSERT leaves the test early. Declared after the TempDir, an Opened is
  // destroyed before it, so the session ends while its files still exist.
  ~Opened() { module().close(); }
  host::Header header;
};

// Reads frame `number` and returns the flag, the pixels and the standard error lines.
struct FrameResult {
  // 0 for a delivered frame; the tests below expect -2 for a frame that cannot be read and -3 for
  // an element type that is not supported.
  int32_t error;
  std::vector<int32_t> pixels;
  std::vector<std::string> errLines;
};
// A plain helper without ASSERTs: it returns whatever the module answered, and the caller judges
// it. pixelCount must match the frame of the open series, since it alone sizes the array handed to
// the module.
FrameResult readFrame(int32_t number, size_t pixelCount) {
  FrameResult result{0, std::vector<int32_t>(pixelCount, kSentinel), {}};
  // Must exist before the call to frame(), or lines printed by the read would miss errLines.
  host::OutputCapture capture;
  int32_t info[5] = {};
  result.error = module().frame(number, result.pixels, info);
  result.errLines = endtoend::lines(capture.err());
  // The same five values are expected whatever the outcome, so each refused frame is also checked
  // for filling in info.
  const int32_t expectedInfo[5] = {1, 0, 5, 3, -1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(info[i], expectedInfo[i]);
  return result;
}

// A frame read into an array with guard pixels before and after it.
struct GuardedFrame {
  int32_t error;
  std::vector<int32_t> pixels;  // the array itself
  std::vector<std::string> errLines;
  bool guardsKept;  // nothing outside the array was written
};
GuardedFrame readGuardedFrame(int32_t number, size_t pixelCount) {
  constexpr size_t kGuard = 64;
  constexpr int32_t kGuardValue = 0x5a5a5a5a;
  std::vector<int32_t> room(kGuard + pixelCount + kGuard, kGuardValue);
  std::fill_n(room.begin() + kGuard, pixelCount, kSentinel);
  host::OutputCapture capture;
  int32_t info[5] = {};
  GuardedFrame result{
      module().ModuleLoader::frame(number, room.data() + kGuard, info), {}, endtoend::lines(capture.err()), true};
  result.pixels.assign(room.begin() + kGuard, room.begin() + static_cast<std::ptrdiff_t>(kGuard + pixelCount));
  const auto isGuard = [](int32_t v) { return v == kGuardValue; };
  result.guardsKept = std::all_of(room.begin(), room.begin() + kGuard, isGuard) &&
                      std::all_of(room.end() - kGuard, room.end(), isGuard);
  return result;
}

// 280 frames at 100 per file give files of 100, 100 and 80 frames. The cases take both sides of
// the first file boundary, the last frame, and numbers outside the series.
TEST(PluginFrames, NumberingAcrossDataFilesWithAShortLastFile) {
  fixture::TempDir dir;
  fixture::SeriesOptions series;
  series.nx = kNx, series.ny = kNy, series.frames = 280, series.framesPerFile = 100;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
  ASSERT_EQ(written.dataFiles.size(), 3u);
  Opened opened(written.master);
  EXPECT_EQ(opened.header.frameCount, 280);
  // Besides the overrides, the mask supplies the pixel count for the reads below through its size.
  const std::vector<int32_t> mask = endtoend::expectedMask(written.master);

  struct Case {
    int32_t frame;
    int dataFile;  // 0-based; -1 for a failure
    // 0-based position inside that file: frame 250 is 249 from zero, which is 2 * 100 + 49, so
    // file 2, index 49.
    int index;
    // Compared for failures only; a delivered frame must print nothing at all.
    std::string lastLine;
  };
  // 281 and 300 would still fall in the third file by number but lie past its 80 frames, while 301
  // would need a fourth file. 0 and -5 are turned down for their number alone, with a different
  // line.
  const Case cases[] = {
      {1, 0, 0, ""},
      {100, 0, 99, ""},
      {101, 1, 0, ""},
      {250, 2, 49, ""},
      {280, 2, 79, ""},
      {281, -1, 0, "ZORBEL ERROR: CANNOT OPEN FRAME 281"},
      {300, -1, 0, "ZORBEL ERROR: CANNOT OPEN FRAME 300"},
      {301, -1, 0, "ZORBEL ERROR: CANNOT OPEN FRAME 301"},  // no data_000004 at all
      {0, -1, 0, "ZORBEL ERROR: Framenumbers start from 1"},
      {-5, -1, 0, "ZORBEL ERROR: Framenumbers start from 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("frame " + std::to_string(c.frame));
    const FrameResult result = readFrame(c.frame, mask.size());
    if (c.dataFile < 0) {
      EXPECT_EQ(result.error, -2);
      ASSERT_FALSE(result.errLines.empty());
      EXPECT_EQ(result.errLines.back(), c.lastLine);
      // A refusal must leave every pixel at the sentinel, not just report the flag.
      EXPECT_EQ(result.pixels, std::vector<int32_t>(mask.size(), kSentinel));
      continue;
    }
    EXPECT_EQ(result.error, 0);
    EXPECT_TRUE(result.errLines.empty());
    // The expected pixels come from libhdf5 reading the data file directly, so the module is not
    // compared with itself. The 2 passed to expectedFrame is the element size in bytes.
    const auto raw = fixture::readFrameWithLibhdf5(written.dataFiles[static_cast<size_t>(c.dataFile)],
                                                   "/entry/data/data", static_cast<uint64_t>(c.index));
    EXPECT_EQ(result.pixels, endtoend::expectedFrame(raw, 2, mask));
  }
  // A missing data file shows the reason before the frame's own line.
  const FrameResult missing = readFrame(301, mask.size());
  // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
  // unsigned value.
  ASSERT_GE(missing.errLines.size(), 2u);
  // rfind with position 0 can only match at the start, so this is a prefix test; the text after
  // the prefix is left open.
  EXPECT_EQ(missing.errLines[missing.errLines.size() - 2].rfind("exception during path resolve: ", 0), 0u);
}

// With framesPerFile 0 the frames sit in the master's own /entry/data/data, which is why libhdf5
// reads written.master here. Frame 50 is the last one, at index 49.
TEST(PluginFrames, FramesOnlyInTheMaster) {
  fixture::TempDir dir;
  fixture::SeriesOptions series;
  series.nx = kNx, series.ny = kNy, series.frames = 50, series.framesPerFile = 0;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
  Opened opened(written.master);
  const std::vector<int32_t> mask = endtoend::expectedMask(written.master);
  const FrameResult last = readFrame(50, mask.size());
  EXPECT_EQ(last.error, 0);
  EXPECT_EQ(last.pixels,
            endtoend::expectedFrame(fixture::readFrameWithLibhdf5(written.master, "/entry/data/data", 49), 2, mask));
  // One past the end: the error line shows that the module turned to the first data file before
  // giving up.
  const FrameResult beyond = readFrame(51, mask.size());
  EXPECT_EQ(beyond.error, -2);
  ASSERT_FALSE(beyond.errLines.empty());
  EXPECT_EQ(beyond.errLines.back(), "ZORBEL ERROR: Not all frames in master but data_000001 not available");
  EXPECT_EQ(beyond.pixels, std::vector<int32_t>(mask.size(), kSentinel));
}

// Changes a written master through libhdf5.
void editMaster(const std::string& master, const std::function<void(hid_t)>& edit) {
  // Serialises use of libhdf5 with other holders of this mutex. It is recursive, so an edit that
  // takes it again on the same thread does not block itself.
  std::lock_guard<std::recursive_mutex> lock(fixture::libhdf5Mutex());
  const hid_t id = H5Fopen(master.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  // A failed ASSERT returns from this function only; the calling test carries on with the master
  // unedited.
  ASSERT_GE(id, 0);
  edit(id);
  // By default libhdf5 keeps a file open while ids of objects in it are open, so an edit has to
  // close what it opens. Only then is the change complete on disk for the module to read.
  H5Fclose(id);
}

constexpr const char* kNxmxMask = zorbel::series::kNxmxPixelMaskPath;

// Makes a detector master an NXmx one: no nimages, the mask only at the NXmx path.
void makeNxmx(hid_t id) {
  // Without this dataset the frame count has to come from the frames themselves, which the NXmx
  // tests check through header.frameCount.
  EXPECT_GE(H5Ldelete(id, zorbel::series::kNImagesPath, H5P_DEFAULT), 0);
  // Moves the link only; the mask's data stays where it is. With default link properties H5Lmove
  // creates no missing groups, so the parent group of kNxmxMask must already be in the master.
  EXPECT_GE(H5Lmove(id, zorbel::series::kPixelMaskPath, id, kNxmxMask, H5P_DEFAULT, H5P_DEFAULT), 0);
}

// An NXmx master (named .nxs): no nimages, the mask only at the NXmx path, frames in the master.
TEST(PluginFrames, NxmxMasterFramesAreMaskedByItsMask) {
  fixture::TempDir dir;
  fixture::SeriesOptions series;
  series.nx = kNx, series.ny = kNy, series.frames = 3, series.framesPerFile = 0, series.masterName = "series.nxs";
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
  // Has to come before Opened, which reads the header and would otherwise see the master in its
  // detector form.
  editMaster(written.master, makeNxmx);
  Opened opened(written.master);
  EXPECT_EQ(opened.header.frameCount, 3);
  // Read from the new path, since the edit left nothing at the detector one.
  const std::vector<int32_t> mask = endtoend::expectedMask(fixture::readWithLibhdf5(written.master, kNxmxMask));
  ASSERT_NE(mask, std::vector<int32_t>(mask.size(), 0)) << "the mask must flag pixels to show it is applied";
  const FrameResult frame = readFrame(2, mask.size());
  EXPECT_EQ(frame.error, 0);
  EXPECT_EQ(frame.pixels,
            endtoend::expectedFrame(fixture::readFrameWithLibhdf5(written.master, "/entry/data/data", 1), 2, mask));
}

// A frame never written is no frame, whatever fill value its dataset defines: -2, array untouched.
TEST(PluginFrames, FramesNeverWrittenCannotBeOpened) {
  // Both storages are needed because missing data shows differently: a chunked dataset has no
  // chunk for the frame, a contiguous one has no allocated block.
  for (const bool contiguous : {false, true}) {
    SCOPED_TRACE(contiguous ? "contiguous" : "chunked");
    fixture::TempDir dir;
    fixture::SeriesOptions series;
    series.nx = kNx, series.ny = kNy;
    series.contiguousFrames = contiguous;
    // HDF5 applies filters to chunked datasets only, so the contiguous round has to drop the
    // default one.
    if (contiguous) series.filter = fixture::Filter::None;
    series.frameStorage.writeData = false;
    series.frameStorage.fill = fixture::FillValue::Set;
    // Should the module hand out fill values as libhdf5 does, pixels of 9 or mask flags would
    // replace the sentinel and the last check would fail.
    series.frameStorage.fillValue = 9;
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
    Opened opened(written.master);
    const FrameResult result = readFrame(1, kNx * kNy);
    EXPECT_EQ(result.error, -2);
    ASSERT_FALSE(result.errLines.empty());
    EXPECT_EQ(result.errLines.back(), "ZORBEL ERROR: CANNOT OPEN FRAME 1");
    EXPECT_EQ(result.pixels, std::vector<int32_t>(kNx * kNy, kSentinel));
  }
}

// Stored values at the conversion boundaries, and mask codings, in one frame.
TEST(PluginFrames, ConversionBoundariesAndMaskOverride) {
  // The two lists pair up by position. Bit 0 wins and gives -1, so 3, 17 and 33 do too; otherwise
  // any of bits 1 to 4 (2, 4, 8, 16) gives -2. 32 sets none of these bits and leaves the pixel
  // alone, written as 0 in maskOverrides.
  const std::vector<uint64_t> maskCodes = {0, 1, 2, 3, 4, 8, 16, 17, 32, 33};
  const std::vector<int32_t> maskOverrides = {0, -1, -2, -1, -2, -2, -2, -1, 0, -1};
  struct Case {
    fixture::ElementType type;
    std::vector<uint64_t> stored;
    // What the module must return for the stored value at the same position.
    std::vector<int32_t> delivered;
  };
  // The highest value of an unsigned type becomes -1, but only for its own type: 255 is -1 as 8
  // bits and stays 255 as 16 bits. For 32 bits every value above 2147483647 turns into -1, because
  // the host's pixels are signed. The signed type needs no conversion: 0xffffffff already is -1.
  const Case cases[] = {
      {fixture::u8(), {0, 1, 254, 255}, {0, 1, 254, -1}},
      {fixture::u16(), {0, 65534, 65535, 255}, {0, 65534, -1, 255}},
      {fixture::u32(), {2147483647, 2147483648u, 4294967295u, 65535}, {2147483647, -1, -1, 65535}},
      {fixture::i32(), {2147483647, 0xffffffffu, 7, 0}, {2147483647, -1, 7, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("element size " + std::to_string(c.type.size));
    fixture::TempDir dir;
    fixture::SeriesOptions series;
    series.nx = kNx, series.ny = kNy, series.frames = 2, series.pixelType = c.type;
    // Row 0: the boundary values, unmasked. Row 1: masked pixels over a large stored value.
    series.pixel = [&](int, int row, int column) -> uint64_t {
      if (row == 0 && column < static_cast<int>(c.stored.size())) return c.stored[static_cast<size_t>(column)];
      // Row 1 holds the last stored value in all columns, so one number tells what an unmasked
      // pixel there should become. Elsewhere the column number fills in.
      return row == 1 ? c.stored.back() : static_cast<uint64_t>(column);
    };
    series.mask = [&](int row, int column) -> uint64_t {
      // Columns 10 and 11 of row 1, past the end of the list, and all other rows stay unmasked.
      return row == 1 && column < static_cast<int>(maskCodes.size()) ? maskCodes[static_cast<size_t>(column)] : 0;
    };
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
    Opened opened(written.master);
    // The header reports the stored element size, not the 4 bytes per pixel that are delivered.
    EXPECT_EQ(opened.header.bytesPerPixel, c.type.size);
    const FrameResult result = readFrame(2, kNx * kNy);
    ASSERT_EQ(result.error, 0);
    for (size_t k = 0; k < c.delivered.size(); ++k) EXPECT_EQ(result.pixels[k], c.delivered[k]) << "pixel " << k;
    // The delivered partner of stored.back(), which fills row 1.
    const int32_t unmaskedRowOne = c.delivered.back();
    for (size_t k = 0; k < maskOverrides.size(); ++k) {
      // With 16-bit pixels, code 32 must leave the converted 255 in place, while code 2 must
      // replace it by -2.
      const int32_t expected = maskOverrides[k] != 0 ? maskOverrides[k] : unmaskedRowOne;
      EXPECT_EQ(result.pixels[kNx + k], expected) << "mask code " << maskCodes[k];
    }
  }
}

// Opening and the header succeed and report 8 bytes per pixel; the refusal comes with the first
// frame, under a flag of its own so that the host can tell it from an unreadable frame.
TEST(PluginFrames, SixtyFourBitFramesAreRefusedWithMinusThree) {
  fixture::TempDir dir;
  fixture::SeriesOptions series;
  series.nx = kNx, series.ny = kNy, series.frames = 2, series.pixelType = fixture::u64();
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
  Opened opened(written.master);
  EXPECT_EQ(opened.header.bytesPerPixel, 8);
  const FrameResult result = readFrame(1, kNx * kNy);
  EXPECT_EQ(result.error, -3);
  ASSERT_FALSE(result.errLines.empty());
  EXPECT_EQ(result.errLines.back(), "ZORBEL ERROR: DATATYPE NOT SUPPORTED");
  EXPECT_EQ(result.pixels, std::vector<int32_t>(kNx * kNy, kSentinel));
}

TEST(PluginFrames, FramesBeforeAnyHeaderAreRefused) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), {});
  // Opens by hand: Opened would read the header, and the missing header is the point of this test.
  // For the same reason the session is closed by hand below.
  ASSERT_EQ(module().open(written.master), 0);
  const FrameResult result = readFrame(1, 24 * 16);
  module().close();
  EXPECT_EQ(result.error, -2);
  EXPECT_EQ(result.pixels, std::vector<int32_t>(24 * 16, kSentinel));
}

TEST(PluginFrames, FrameShapeDifferentFromTheMaskIsRefused) {
  fixture::TempDir dir;
  fixture::SeriesOptions series;
  series.nx = kNx, series.ny = kNy;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
  // Replace the second data file by one with wider frames.
  fixture::SeriesOptions wider = series;
  // Four columns more than the mask of the master under test; everything else is copied from its
  // options.
  wider.nx = kNx + 4;
  wider.masterName = "wider_master.h5";
  // A directory of its own, so that the equally named data files of the two series do not
  // overwrite each other.
  fixture::TempDir otherDir;
  const fixture::WrittenSeries other = fixture::writeSeries(otherDir.path(), wider);
  // The file keeps its name, so the master's link now leads to the wider frames. The test relies
  // on the default series having a second data file that holds frame 3.
  fixture::writeFileBytes(written.dataFiles.at(1), fixture::readFileBytes(other.dataFiles.at(1)));
  Opened opened(written.master);
  const FrameResult result = readFrame(3, kNx * kNy);
  EXPECT_EQ(result.error, -2);
  EXPECT_EQ(result.pixels, std::vector<int32_t>(kNx * kNy, kSentinel));
  // Frame 1 lies in the first file, which was left alone: one refused frame must not spoil the
  // session for the others.
  EXPECT_EQ(readFrame(1, kNx * kNy).error, 0);
}

// A damaged LZ4 block is found only by decoding it: the frame fails with -2 and a line, and
// nothing outside the host's array is written (inside it, what was decoded may remain).
TEST(PluginFrames, DamagedCompressedChunkFailsWithinTheArray) {
  for (const fixture::Filter filter : {fixture::Filter::Bitshuffle, fixture::Filter::Lz4}) {
    SCOPED_TRACE(fixture::filterName(filter));
    fixture::TempDir dir;
    fixture::SeriesOptions series;
    series.nx = 64, series.ny = 48, series.frames = 2, series.filter = filter;
    // Sparse counts, so that LZ4 compresses the block instead of storing it plain.
    series.pixel = [](int frame, int row, int column) -> uint64_t { return (row * column + frame) % 17 == 0 ? 3 : 0; };
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
    // Garble the first LZ4 block of frame 1, past the chunk header and the block's length.
    const auto chunks = fixture::chunkInfoWithLibhdf5(written.dataFiles.at(0), "/entry/data/data");
    ASSERT_FALSE(chunks.empty());
    std::vector<char> bytes = fixture::readFileBytes(written.dataFiles.at(0));
    const size_t first = static_cast<size_t>(chunks.at(0).address) + 16;
    ASSERT_LT(first + 24, chunks.at(0).address + chunks.at(0).size);
    for (size_t i = first; i < first + 24; ++i) bytes[i] = static_cast<char>(0xff);
    fixture::writeFileBytes(written.dataFiles.at(0), bytes);

    Opened opened(written.master);
    const GuardedFrame damaged = readGuardedFrame(1, 64 * 48);
    EXPECT_EQ(damaged.error, -2);
    ASSERT_FALSE(damaged.errLines.empty());
    EXPECT_EQ(damaged.errLines.back().rfind("ZORBEL ERROR: ", 0), 0u);
    EXPECT_TRUE(damaged.guardsKept) << "written outside the host's array";
    EXPECT_EQ(readFrame(2, 64 * 48).error, 0);
  }
}

// A pipeline naming a filter the module cannot undo (blosc2, id 32026, written over deflate's id):
// the frame is refused with the filter's number, however well its chunk is compressed, never
// taken for a damaged chunk whose stored bytes are too few for the frame.
TEST(PluginFrames, FrameOfAnUnsupportedFilterNamesTheFilter) {
  fixture::TempDir dir;
  fixture::SeriesOptions series;
  series.nx = 64, series.ny = 48, series.frames = 2, series.filter = fixture::Filter::Deflate;
  series.pixel = [](int frame, int row, int column) -> uint64_t { return (row * column + frame) % 17 == 0 ? 3 : 0; };
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
  const std::string& dataFile = written.dataFiles.at(0);
  const auto chunks = fixture::chunkInfoWithLibhdf5(dataFile, "/entry/data/data");
  ASSERT_FALSE(chunks.empty());
  ASSERT_LT(chunks.at(0).size * 4, 64u * 48u * 2u) << "the chunk of 16-bit pixels must compress well to show the fault";
  // Filter pipeline message version 1: version, filter count, 6 reserved bytes, then the first
  // entry's filter id (u16).
  constexpr size_t kFirstFilterId = 8;
  uint64_t idAt = 0;
  {
    const testing_messages::DatasetMessages messages(dataFile, "/entry/data/data");
    const auto filters = messages.filters();
    ASSERT_TRUE(filters.has_value());
    ASSERT_EQ(filters->version(), 1);
    ASSERT_EQ(filters->filterId(0), 1);
    idAt = messages.message(H5ObjectHeader::kFilterPipelineType).address() + kFirstFilterId;
  }
  std::vector<char> bytes = fixture::readFileBytes(dataFile);
  bytes.at(idAt) = 0x1a, bytes.at(idAt + 1) = 0x7d;  // 32026, little-endian
  fixture::writeFileBytes(dataFile, bytes);

  Opened opened(written.master);
  const FrameResult refused = readFrame(1, 64 * 48);
  EXPECT_EQ(refused.error, -2);
  ASSERT_FALSE(refused.errLines.empty());
  EXPECT_EQ(refused.errLines.back(), "ZORBEL ERROR: " + fixture::unreadFilterRefusal("32026 (blosc2)"));
  EXPECT_EQ(refused.pixels, std::vector<int32_t>(64 * 48, kSentinel));
}

// The framing both LZ4 chunk formats share: a 12-byte header (decoded size, block size), then
// blocks of a 4-byte big-endian stored length and that many bytes.
struct ChunkBlock {
  size_t lengthAt;  // position of the block's length in the chunk
  size_t size;      // stored bytes after it
};
// Walks an intact chunk from length field to length field and returns offsets, not pointers, so
// the result fits every copy of the same chunk. It stops quietly at a length that does not fit;
// the caller notices by the number of blocks.
std::vector<ChunkBlock> lz4Blocks(const char* chunk, size_t chunkSize) {
  std::vector<ChunkBlock> blocks;
  for (size_t at = 12; at + 4 <= chunkSize;) {
    // Goes through unsigned char because a plain char may be signed: 0xff would turn into -1 and
    // flood the upper bits of the length.
    const auto byte = [&](size_t k) { return static_cast<size_t>(static_cast<unsigned char>(chunk[at + k])); };
    // The bytes 00 00 1f 40 give 0x1f40, a block of 8000 stored bytes.
    const size_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // Written as a subtraction, which cannot wrap: the loop condition guarantees at + 4 <=
    // chunkSize.
    if (size > chunkSize - at - 4) break;
    blocks.push_back({at, size});
    at += 4 + size;
  }
  return blocks;
}

// Damage of every kind, in the first block or in the last of several, so that a chunk whose
// first blocks decode well fails only after them. Every frame fails with -2 and a line, and
// nothing outside the host's array is written. Damage that the walk over the header and the
// block lengths finds leaves the array untouched; damage inside an LZ4 block is found only by
// decoding it, after the blocks before it reached the array (bitshuffle+LZ4) or while the chunk
// is decoded into the array (LZ4 alone, 32-bit).
TEST(PluginFrames, DamagedChunksOfSeveralBlocksFailWithinTheArray) {
  constexpr int kWide = 128, kHigh = 96;  // 24 KiB of 16-bit pixels: three 8 KiB blocks; six of 32-bit
  struct Damage {
    std::string name;
    bool foundBeforeThePixels;  // by the walk over the header and the block lengths
    std::function<void(char* chunk, const std::vector<ChunkBlock>& blocks)> apply;
  };
  const auto setLength = [](char* chunk, const ChunkBlock& block, uint32_t value) {
    for (int k = 0; k < 4; ++k)
      chunk[block.lengthAt + static_cast<size_t>(k)] = static_cast<char>(value >> (24 - 8 * k));
  };
  const std::vector<Damage> damages =
      {
          {"decoded size in the header one element larger", true,
           [](char* chunk, const auto&) { chunk[7] = static_cast<char>(chunk[7] + 2); }},
          {"last block's length beyond the chunk", true,
           [&](char* chunk, const auto& blocks) { setLength(chunk, blocks.back(), 0x00ffffff); }},
          {"first block's length one byte short", true,
           [&](char* chunk, const auto& blocks) {
    setLength(chunk, blocks.front(), static_cast<uint32_t>(blocks.front().size - 1));
           }},
          {"last block's first match reaching before the block", false,
           [](char* chunk, const auto& blocks) {
    char* data = chunk + blocks.back().lengthAt + 4;
    data[0] = 0x00, data[1] = static_cast<char>(0xff), data[2] = static_cast<char>(0xff);
           }},
                            {"last block's first literal run beyond its end", false,
                             [](char* chunk, const auto& blocks) {
    char* data = chunk + blocks.back().lengthAt + 4;
    data[0] = static_cast<char>(0xf0);
    for (size_t k = 1; k < std::min<size_t>(blocks.back().size, 9); ++k) data[k] = static_cast<char>(0xff);
                             }},
      {"last block's length one byte short", false,
       [&](char* chunk, const auto& blocks) {
    setLength(chunk, blocks.back(), static_cast<uint32_t>(blocks.back().size - 1));
       }},
      };
  for (const auto& [filter, type] :
       {std::pair{fixture::Filter::Bitshuffle, fixture::u16()}, std::pair{fixture::Filter::Bitshuffle, fixture::u32()},
        std::pair{fixture::Filter::Lz4, fixture::u16()}, std::pair{fixture::Filter::Lz4, fixture::u32()}}) {
    fixture::TempDir dir;
    fixture::SeriesOptions series;
    series.nx = kWide, series.ny = kHigh, series.frames = 2, series.filter = filter, series.pixelType = type;
    series.frameStorage.lz4BlockSize = 8192;
    series.pixel = [](int frame, int row, int column) -> uint64_t { return (row * column + frame) % 17 == 0 ? 3 : 0; };
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
    const auto chunks = fixture::chunkInfoWithLibhdf5(written.dataFiles.at(0), "/entry/data/data");
    ASSERT_FALSE(chunks.empty());
    const std::vector<char> pristine = fixture::readFileBytes(written.dataFiles.at(0));
    const auto address = static_cast<size_t>(chunks.at(0).address);
    const std::vector<ChunkBlock> blocks = lz4Blocks(pristine.data() + address, static_cast<size_t>(chunks.at(0).size));
    const std::string variant = std::string(fixture::filterName(filter)) + " " + std::to_string(8 * type.size) + "-bit";
    ASSERT_EQ(blocks.size(), size_t{kWide * kHigh} * type.size / 8192) << variant;
    for (const Damage& damage : damages) {
      SCOPED_TRACE(variant + ": " + damage.name);
      std::vector<char> bytes = pristine;
      damage.apply(bytes.data() + address, blocks);
      fixture::writeFileBytes(written.dataFiles.at(0), bytes);
      Opened opened(written.master);
      const GuardedFrame damaged = readGuardedFrame(1, kWide * kHigh);
      EXPECT_EQ(damaged.error, -2);
      ASSERT_FALSE(damaged.errLines.empty());
      EXPECT_EQ(damaged.errLines.back().rfind("ZORBEL ERROR: ", 0), 0u) << damaged.errLines.back();
      EXPECT_TRUE(damaged.guardsKept) << "written outside the host's array";
      if (damage.foundBeforeThePixels) {
        EXPECT_EQ(damaged.pixels, std::vector<int32_t>(kWide * kHigh, kSentinel));
      }
      EXPECT_EQ(readFrame(2, kWide * kHigh).error, 0);
    }
  }
}

// Every format generation, chunk index, storage and filter: each frame equals what libhdf5
// reads, converted and masked.
struct StorageCase {
  std::string name;
  fixture::DatasetOptions storage;
  bool filtered;  // whether filters apply (chunked storage only)
  // Passed on as SeriesOptions::contiguousFrames, not through storage, which stays at its defaults
  // in that case.
  bool contiguous = false;
};

// The chunked cases differ in their limits because HDF5's latest format picks the chunk index by
// them: an extensible array for one unlimited dimension, a version 2 B-tree for two or more. Each
// index is a separate lookup for the reader.
std::vector<StorageCase> storageCases() {
  using fixture::Layout;
  std::vector<StorageCase> cases;
  cases.push_back({"one frame per chunk", {}, true});
  fixture::DatasetOptions growable;
  growable.layout = Layout::Chunked;
  growable.chunk = {1, kNy, kNx};
  // -1 marks an unlimited dimension; here only the number of frames can grow.
  growable.maxDims = {-1, kNy, kNx};
  cases.push_back({"one frame per chunk, growable", growable, true});
  fixture::DatasetOptions twoUnlimited = growable;
  twoUnlimited.maxDims = {-1, -1, kNx};
  cases.push_back({"two unlimited dimensions", twoUnlimited, true});
  fixture::DatasetOptions severalFrames;
  severalFrames.layout = Layout::Chunked;
  // The data files hold 4 and 3 frames, so the first file needs a second chunk of which only one
  // frame is real, and the second file fills its single chunk exactly.
  severalFrames.chunk = {3, kNy, kNx};
  cases.push_back({"three frames per chunk", severalFrames, true});
  fixture::DatasetOptions partOfFrame;
  partOfFrame.layout = Layout::Chunked;
  // A frame of 8 rows and 12 columns splits into 3 + 3 + 2 rows and 5 + 5 + 2 columns: nine
  // chunks, five of them reaching past the edge. The reader must drop the surplus and place each
  // piece at the right offset.
  partOfFrame.chunk = {1, 3, 5};
  cases.push_back({"chunks of part of a frame with edge chunks", partOfFrame, true});
  cases.push_back({"contiguous", {}, false, true});
  fixture::DatasetOptions early;
  early.layout = Layout::Chunked;
  early.chunk = {1, kNy, kNx};
  // With fixed dimensions, early allocation and no filter, the latest format stores no chunk index
  // at all and addresses follow from the chunk number. A filter would rule that out, hence false
  // for filtered.
  early.allocation = fixture::Allocation::Early;
  cases.push_back({"early allocation", early, false});
  return cases;
}

using MatrixParam = std::tuple<fixture::Format, fixture::Filter, fixture::ElementType>;

// Holds no state; it only carries the parameters to the test, and each storage case makes its own
// directory and session.
class PluginFrameMatrix : public ::testing::TestWithParam<MatrixParam> {};

TEST_P(PluginFrameMatrix, EveryFrameEqualsLibhdf5) {
  const auto [format, filter, type] = GetParam();
  for (const StorageCase& storage : storageCases()) {
    // Contiguous and early-allocated storage run only in the rounds without a filter, once per
    // format and element type.
    if (filter != fixture::Filter::None && !storage.filtered) continue;
    SCOPED_TRACE(storage.name);
    fixture::TempDir dir;
    fixture::SeriesOptions series;
    series.format = series.dataFormat = format;
    series.filter = filter;
    series.pixelType = type;
    // Two files, with 4 and 3 frames, so each combination also crosses a file boundary and meets a
    // shorter last file.
    series.nx = kNx, series.ny = kNy, series.frames = 7, series.framesPerFile = 4;
    series.frameStorage = storage.storage;
    series.contiguousFrames = storage.contiguous;
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
    Opened opened(written.master);
    const std::vector<int32_t> mask = endtoend::expectedMask(written.master);
    for (int32_t frame = 1; frame <= series.frames; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      const FrameResult result = readFrame(frame, mask.size());
      // Stops this parameter set at the first refused frame and shows the module's last line; the
      // check for empty keeps back() from being called on no lines.
      ASSERT_EQ(result.error, 0) << (result.errLines.empty() ? "" : result.errLines.back());
      // Frame 5 becomes (5 - 1) / 4 = 1 and (5 - 1) % 4 = 0: the first frame of the second file.
      // The 4 must stay equal to framesPerFile above.
      const auto raw = fixture::readFrameWithLibhdf5(written.dataFiles.at(static_cast<size_t>((frame - 1) / 4)),
                                                     "/entry/data/data", static_cast<uint64_t>((frame - 1) % 4));
      EXPECT_EQ(result.pixels, endtoend::expectedFrame(raw, type.size, mask));
    }
  }
}

// Adds the unfiltered case in front of the fixture's filters. That list must not hold None itself,
// or two tests would get the same name, which GoogleTest rejects.
std::vector<fixture::Filter> framePipelines() {
  std::vector<fixture::Filter> filters{fixture::Filter::None};
  filters.insert(filters.end(), std::begin(fixture::kAllFilters), std::end(fixture::kAllFilters));
  return filters;
}

// GoogleTest accepts only letters, digits and underscores here and needs each name to be unique,
// so the names of formats and filters must keep to that and all three parameters take part.
std::string matrixName(const ::testing::TestParamInfo<MatrixParam>& info) {
  const auto [format, filter, type] = info.param;
  return std::string(fixture::formatName(format)) + "_" + fixture::filterName(filter) + "_" +
         std::to_string(8 * type.size) + "bit";
}

INSTANTIATE_TEST_SUITE_P(AllStorages, PluginFrameMatrix,
                         ::testing::Combine(::testing::ValuesIn(fixture::kAllFormats),
                                            ::testing::ValuesIn(framePipelines()),
                                            ::testing::Values(fixture::u8(), fixture::u16(), fixture::u32())),
                         matrixName);

// The series the virtual masters below replace the frame links of: six frames, two per file.
constexpr hsize_t kVirtualSeriesFrames = 6, kVirtualSeriesFramesPerFile = 2;
// Still an ordinary series with numbered links; the tests turn it into a virtual one with
// editMaster().
fixture::WrittenSeries writeVirtualSeries(const fixture::TempDir& dir) {
  fixture::SeriesOptions series;
  series.nx = kNx, series.ny = kNy, series.frames = kVirtualSeriesFrames,
  series.framesPerFile = kVirtualSeriesFramesPerFile, series.masterName = "series.nxs";
  return fixture::writeSeries(dir.path(), series);
}

// Opens master through the module: frames 16-bit frames, each as libhdf5 reads /entry/data/data.
void expectEveryFrameAsLibhdf5(const std::string& master, int32_t frames, const std::vector<int32_t>& mask) {
  // The session ends with this function, so a caller may change or remove files as soon as it
  // returns.
  Opened opened(master);
  EXPECT_EQ(opened.header.frameCount, frames);
  for (int32_t frame = 1; frame <= frames; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const FrameResult result = readFrame(frame, mask.size());
    EXPECT_EQ(result.error, 0);
    EXPECT_TRUE(result.errLines.empty());
    // libhdf5 reads through the master too, so it resolves the virtual mapping on its own and the
    // two resolutions are compared.
    EXPECT_EQ(result.pixels, endtoend::expectedFrame(fixture::readFrameWithLibhdf5(master, "/entry/data/data",
                                                                                   static_cast<uint64_t>(frame - 1)),
                                                     2, mask));
  }
}

// An NXmx master whose /entry/data/data is a virtual dataset over the data files (libhdf5's
// H5Pset_virtual, as detector software writes it): every frame as libhdf5 reads it, a missing
// data file's frames refused with the source named (libhdf5 would hand out fill values), and a
// chain of virtual datasets deeper than the reader follows refused cleanly.
TEST(PluginFrames, NxmxMasterWithAVirtualDataset) {
  constexpr hsize_t kFrames = kVirtualSeriesFrames, kPerFile = kVirtualSeriesFramesPerFile;
  fixture::TempDir dir;
  const fixture::WrittenSeries written = writeVirtualSeries(dir);
  // Replaces the numbered links by /entry/data/data, virtual over the data files, and chains
  // /entry/data/v0 (over /entry/data/data) to v9 (over v8).
  auto virtualFrames =
      [&](hid_t file, const char* path, const std::vector<std::pair<std::string, std::string>>& sources) {
    // Each source gets an equal share of the frames: three data files give 2 each, a single source
    // all 6. The number of sources must divide kFrames.
    const hsize_t dims[3] = {kFrames, kNy, kNx}, perSource[3] = {kFrames / sources.size(), kNy, kNx};
    const hid_t space = H5Screate_simple(3, dims, nullptr), sourceSpace = H5Screate_simple(3, perSource, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    for (size_t i = 0; i < sources.size(); ++i) {
      // Source i fills the frames from i * perSource[0] on, so the second file starts at index 2,
      // which is frame 3.
      const hsize_t start[3] = {i * perSource[0], 0, 0};
      // H5Pset_virtual stores a copy of the current selection, so one dataspace can serve all
      // mappings if the selection is made anew before each call. Selection and source must cover
      // the same number of elements, here perSource.
      ASSERT_GE(H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, perSource, nullptr), 0);
      ASSERT_GE(H5Pset_virtual(dcpl, space, sources[i].first.c_str(), sources[i].second.c_str(), sourceSpace), 0);
    }
    // Clears the selection left by the last mapping, so the dataset is created from the whole
    // space.
    ASSERT_GE(H5Sselect_all(space), 0);
    const hid_t created = H5Dcreate2(file, path, H5T_STD_U16LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    ASSERT_GE(created, 0) << path;
    H5Dclose(created);
    H5Pclose(dcpl);
    H5Sclose(sourceSpace);
    H5Sclose(space);
  };
  editMaster(written.master, [&](hid_t id) {
    makeNxmx(id);
    std::vector<std::pair<std::string, std::string>> dataFiles;
    for (hsize_t n = 1; n <= kFrames / kPerFile; ++n) {
      // Removes only the link in the master; the data file stays and becomes a source of the
      // virtual dataset.
      EXPECT_GE(H5Ldelete(id, zorbel::series::frameDatasetPath(n).c_str(), H5P_DEFAULT), 0);
      dataFiles.push_back({zorbel::series::dataFileName(n), "/entry/data/data"});
    }
    virtualFrames(id, "/entry/data/data", dataFiles);
    // A source file named "." means the file that holds the virtual dataset. Each vN reads its
    // predecessor by path, which lets the renaming further down close the chain into a cycle.
    for (int i = 0; i <= 9; ++i)
      virtualFrames(id, ("/entry/data/v" + std::to_string(i)).c_str(),
                    {{".", i == 0 ? "/entry/data/data" : "/entry/data/v" + std::to_string(i - 1)}});
  });
  const std::vector<int32_t> mask = endtoend::expectedMask(fixture::readWithLibhdf5(written.master, kNxmxMask));
  expectEveryFrameAsLibhdf5(written.master, static_cast<int32_t>(kFrames), mask);
  // Removes the second of three data files, with frames 3 and 4. The session of the check above is
  // closed by now.
  ASSERT_EQ(std::remove(written.dataFiles.at(1).c_str()), 0);
  {
    Opened opened(written.master);
    for (int32_t frame = 1; frame <= static_cast<int32_t>(kFrames); ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      const FrameResult result = readFrame(frame, mask.size());
      if (frame == 3 || frame == 4) {
        EXPECT_EQ(result.error, -2);
        // Exactly two lines: the reason from the virtual dataset, then the frame's own line.
        ASSERT_EQ(result.errLines.size(), 2u);
        // Compared as a prefix, because the missing file's path that follows is not known in
        // advance.
        EXPECT_EQ(result.errLines[0].rfind("virtual dataset source /entry/data/data in file data_000002.h5 cannot "
                                           "be read: no file ",
                                           0),
                  0u)
            << result.errLines[0];
        EXPECT_EQ(result.errLines[1], "ZORBEL ERROR: CANNOT OPEN FRAME " + std::to_string(frame));
        EXPECT_EQ(result.pixels, std::vector<int32_t>(mask.size(), kSentinel));
      } else {
        EXPECT_EQ(result.error, 0);
        // The frames of the remaining files must be unaffected by the gap, on both sides of it.
        EXPECT_EQ(result.pixels,
                  endtoend::expectedFrame(fixture::readFrameWithLibhdf5(written.master, "/entry/data/data",
                                                                        static_cast<uint64_t>(frame - 1)),
                                          2, mask));
      }
    }
  }
  // Frames through a cycle of virtual datasets (/entry/data/data is v9, v0 maps it): refused
  // cleanly once the chain is deeper than 8.
  editMaster(written.master, [](hid_t id) {
    // Three moves swap two names, since a move needs a free target. Sources are looked up by name,
    // so /entry/data/data now leads to v8, on down to v0 and back to itself; the real frames, now
    // at v9, are never reached.
    EXPECT_GE(H5Lmove(id, "/entry/data/data", id, "/entry/data/inner", H5P_DEFAULT, H5P_DEFAULT), 0);
    EXPECT_GE(H5Lmove(id, "/entry/data/v9", id, "/entry/data/data", H5P_DEFAULT, H5P_DEFAULT), 0);
    EXPECT_GE(H5Lmove(id, "/entry/data/inner", id, "/entry/data/v9", H5P_DEFAULT, H5P_DEFAULT), 0);
  });
  // Only the frame is refused: the header must still be readable, as Opened checks.
  Opened opened(written.master);
  const FrameResult deep = readFrame(1, mask.size());
  EXPECT_EQ(deep.error, -2);
  ASSERT_FALSE(deep.errLines.empty());
  EXPECT_EQ(deep.errLines.back(), "ZORBEL ERROR: virtual dataset sources nested more than 8 deep");
  EXPECT_EQ(deep.pixels, std::vector<int32_t>(mask.size(), kSentinel));
}

// A master whose /entry/data/data names its data files with printf-style "%b" over an
// unlimited count, as libhdf5's H5Pset_virtual defines it: the series is as long as the data
// files that exist from frames_0.h5 on, and every frame is what libhdf5 reads.
TEST(PluginFrames, PrintfStyleVirtualMaster) {
  constexpr hsize_t kFrames = kVirtualSeriesFrames, kPerFile = kVirtualSeriesFramesPerFile;
  fixture::TempDir dir;
  const fixture::WrittenSeries written = writeVirtualSeries(dir);
  // "%b" counts blocks from 0 while the data files are numbered from 1, so file n becomes
  // frames_(n - 1).h5.
  for (hsize_t n = 1; n <= kFrames / kPerFile; ++n)
    std::filesystem::rename(dir.file(zorbel::series::dataFileName(n)),
                            dir.file("frames_" + std::to_string(n - 1) + ".h5"));
  editMaster(written.master, [&](hid_t id) {
    makeNxmx(id);
    for (hsize_t n = 1; n <= kFrames / kPerFile; ++n)
      EXPECT_GE(H5Ldelete(id, zorbel::series::frameDatasetPath(n).c_str(), H5P_DEFAULT), 0);
    // Created with no frames and no upper limit: the length is not stored but found from the
    // source files when the dataset is opened.
    const hsize_t none[3] = {0, kNy, kNx}, unlimited[3] = {H5S_UNLIMITED, kNy, kNx};
    // Blocks of two frames at a stride of two follow each other without a gap, and the unlimited
    // count lets them go on for as long as there are files.
    const hsize_t perFile[3] = {kPerFile, kNy, kNx}, start[3] = {0, 0, 0}, stride[3] = {kPerFile, 1, 1},
                  count[3] = {H5S_UNLIMITED, 1, 1};
    const hid_t space = H5Screate_simple(3, none, unlimited), sourceSpace = H5Screate_simple(3, perFile, nullptr);
    // The last argument is the block size: one block is one whole data file, as large as
    // sourceSpace.
    ASSERT_GE(H5Sselect_hyperslab(space, H5S_SELECT_SET, start, stride, count, perFile), 0);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // The block number replaces "%b": block 0 reads frames_0.h5, block 1 frames_1.h5, and so on.
    ASSERT_GE(H5Pset_virtual(dcpl, space, "frames_%b.h5", "/entry/data/data", sourceSpace), 0);
    const hid_t created = H5Dcreate2(id, "/entry/data/data", H5T_STD_U16LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    EXPECT_GE(created, 0);
    H5Dclose(created);
    H5Pclose(dcpl);
    H5Sclose(sourceSpace);
    H5Sclose(space);
  });
  const std::vector<int32_t> mask = endtoend::expectedMask(fixture::readWithLibhdf5(written.master, kNxmxMask));
  expectEveryFrameAsLibhdf5(written.master, static_cast<int32_t>(kFrames), mask);
  // Without frames_1.h5 the series ends with frames_0.h5, as libhdf5 sees it.
  ASSERT_EQ(std::remove(dir.file("frames_1.h5").c_str()), 0);
  Opened opened(written.master);
  // frames_2.h5 is still there, but the search ends at the first missing file, so its frames do
  // not count.
  EXPECT_EQ(opened.header.frameCount,
            static_cast<int32_t>(fixture::readWithLibhdf5(written.master, "/entry/data/data").dims.at(0)));
  // Pins the number as well, 2 frames, so that the module and libhdf5 cannot agree on a wrong
  // length.
  EXPECT_EQ(opened.header.frameCount, static_cast<int32_t>(kPerFile));
}

}  // namespace
