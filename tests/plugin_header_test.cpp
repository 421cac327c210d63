// plugin_get_header through the module, over series written by libhdf5: every metadata
// variant, failure and warning, with the exact lines on standard error.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PluginTestSupport.h"
#include "plugin/SeriesLayout.h"

namespace {

using endtoend::module;

// The path the written series keeps its mask at, and the one the edits below delete, move or
// overwrite. When objects exist both here and at kNxmxMaskPath, the header must come from this
// one.
constexpr const char* kMaskPath = "/entry/instrument/detector/detectorSpecific/pixel_mask";
constexpr const char* kNImagesPath = "/entry/instrument/detector/detectorSpecific/nimages";
constexpr const char* kNxmxMaskPath = "/entry/instrument/detector/pixel_mask";
// The 5 in this text is the frame count MetadataVariantsAndFailures gives every series, so a
// change to series.frames there has to be made here too.
constexpr const char* kNoNImagesWarning =
    "ZORBEL WARNING: /entry/instrument/detector/detectorSpecific/nimages not found, using the 5 frames of "
    "/entry/data/data and ntrigger = 1";

// Replaces (or removes, with an empty type) one object of a written file through libhdf5.
void editFile(const std::string& file, const std::function<void(hid_t)>& edit) {
  // Held until the file is closed again, so that no other holder of the mutex enters libhdf5 while
  // the edit runs.
  std::lock_guard<std::recursive_mutex> lock(fixture::libhdf5Mutex());
  const hid_t id = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  // A fatal gtest failure only returns from the function it is in: here the edit is skipped, while
  // one inside an edit leaves just that lambda and H5Fclose still runs.
  ASSERT_GE(id, 0) << file;
  edit(id);
  // libhdf5 keeps a file open while identifiers of its objects are, so each edit closes its own
  // before this call. Only then is the change complete on disk for the module to read.
  H5Fclose(id);
}

// Unlinks the object, which frees its name for a new dataset. A missing path is a test failure, so
// a case cannot pass because its edit did nothing.
void removeObject(const std::string& file, const std::string& path) {
  editFile(file, [&](hid_t id) { ASSERT_GE(H5Ldelete(id, path.c_str(), H5P_DEFAULT), 0) << path; });
}

// The old mask goes first because H5Dcreate2 fails on a name in use. The last two dimensions stay
// at the usual 16 x 24, which leaves the rank as the only thing wrong with the new mask.
void writeThreeDimensionalMask(const std::string& file) {
  removeObject(file, kMaskPath);
  editFile(file, [](hid_t id) {
    const hsize_t dims[3] = {2, 16, 24};
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t set = H5Dcreate2(id, kMaskPath, H5T_STD_U32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    std::vector<uint32_t> zeros(2 * 16 * 24, 0);
    H5Dwrite(set, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, zeros.data());
    H5Dclose(set);
    H5Sclose(space);
  });
}

// A (ny, nx) mask of zeros at path, written in full.
void writeZeroMask(const std::string& file, const char* path, hsize_t ny, hsize_t nx) {
  // The path must be free and its parent group must exist, since the default link properties
  // create no intermediate groups.
  editFile(file, [&](hid_t id) {
    const hsize_t dims[2] = {ny, nx};
    const hid_t space = H5Screate_simple(2, dims, nullptr);
    const hid_t set = H5Dcreate2(id, path, H5T_STD_U32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    // H5S_ALL on both sides makes H5Dwrite read the whole extent from this buffer, so it needs ny
    // * nx elements: 96 for the 8 x 12 mask.
    std::vector<uint32_t> zeros(ny * nx, 0);
    H5Dwrite(set, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, zeros.data());
    H5Dclose(set);
    H5Sclose(space);
  });
}

// Renames the link within the same file, so the dataset keeps its type, layout and values. The
// target name must not exist yet.
void moveObject(const std::string& file, const char* from, const char* to) {
  editFile(file, [&](hid_t id) { ASSERT_GE(H5Lmove(id, from, id, to, H5P_DEFAULT, H5P_DEFAULT), 0) << from; });
}

// nimages replaced by a scalar never written, with the fill value given or none.
void writeUnwrittenNImages(const std::string& file, std::optional<uint32_t> fill) {
  // The dataset is created without any H5Dwrite, so a reader gets the fill value instead of stored
  // data. With a fill of 3 and ntrigger 2 the header must count 6 frames.
  removeObject(file, kNImagesPath);
  editFile(file, [&](hid_t id) {
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // Without this call the creation list keeps libhdf5's default fill value, which reads as 0 and
    // makes the module refuse nimages.
    if (fill) H5Pset_fill_value(dcpl, H5T_NATIVE_UINT32, &*fill);
    const hid_t set = H5Dcreate2(id, kNImagesPath, H5T_STD_U32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    H5Dclose(set);
    H5Pclose(dcpl);
    H5Sclose(space);
  });
}

// An NXmx master: frames in /entry/data/data of the master, no nimages, the mask at the NXmx path.
void toNxmxMaster(const fixture::WrittenSeries& w) {
  removeObject(w.master, kNImagesPath);
  moveObject(w.master, kMaskPath, kNxmxMaskPath);
}

// An NXmx master whose frames are only a virtual /entry/data/data over the data files' frames:
// no numbered links, no nimages, the mask at the NXmx path.
void toNxmxVirtualMaster(const fixture::WrittenSeries& w) {
  // Runs before the edit below because it opens and closes the master itself.
  toNxmxMaster(w);
  editFile(w.master, [&](hid_t id) {
    // These must match the series the test writes: 5 frames of 16 x 24, two to a file. More data
    // files than that would make the unsigned frames - n * perFile wrap around.
    const hsize_t frames = 5, perFile = 2, ny = 16, nx = 24;
    const hsize_t dims[3] = {frames, ny, nx};
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    for (hsize_t n = 0; n < w.dataFiles.size(); ++n) {
      // Numbered links count from 1, the loop from 0. With each link gone, the virtual dataset is
      // the only way left to the frames.
      ASSERT_GE(H5Ldelete(id, zorbel::series::frameDatasetPath(n + 1).c_str(), H5P_DEFAULT), 0);
      // For three data files the blocks start at frames 0, 2 and 4 and hold 2, 2 and 1 frames, the
      // last cut short by std::min(2, 5 - 4).
      const hsize_t held[3] = {std::min(perFile, frames - n * perFile), ny, nx}, start[3] = {n * perFile, 0, 0};
      const hid_t source = H5Screate_simple(3, held, nullptr);
      // H5S_SELECT_SET replaces the selection of the previous round, so each mapping covers only
      // the frames of its own file.
      ASSERT_GE(H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, held, nullptr), 0);
      ASSERT_GE(H5Pset_virtual(dcpl, space, zorbel::series::dataFileName(n + 1).c_str(), "/entry/data/data", source),
                0);
      H5Sclose(source);
    }
    // Created after the loop, because a dataset takes its mappings from the creation list as it
    // stands at this call. The 16-bit type agrees with the 2 bytes per pixel the case expects.
    const hid_t created = H5Dcreate2(id, "/entry/data/data", H5T_STD_U16LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    // Not fatal, so that the closes below still run and the master does not stay open in libhdf5.
    EXPECT_GE(created, 0);
    H5Dclose(created);
    H5Pclose(dcpl);
    H5Sclose(space);
  });
}

// One row of the table: configure changes the options before the series is written, edit changes
// the files afterwards, and the rest is what the header call must give. Rows are initialised by
// position and leave out trailing fields to take the defaults, so a new field belongs at the end.
struct HeaderCase {
  std::string name;
  std::function<void(fixture::SeriesOptions&)> configure;
  std::function<void(const fixture::WrittenSeries&)> edit;  // after writing, may be empty
  int32_t error;
  std::string lastErrorLine;  // "" for success; "$MASTER" stands for the master file name
  // On success:
  int32_t nx = 24, ny = 16, bytesPerPixel = 2, frameCount = 5;
  // Compared exactly and for both axes, so it has to be the float nearest to 7.5e-05, hence the
  // cast.
  float pixelSize = static_cast<float>(7.5e-05);
  bool warnsAboutNTrigger = false;
  std::string warning = "";  // the one warning line expected, when not the ntrigger one
};

// The master's path lies in a temporary directory and is known only at run time, so the table
// carries a token. Only its first occurrence is replaced; text without it comes back unchanged.
std::string withMaster(std::string text, const std::string& master) {
  const std::string token = "$MASTER";
  if (auto at = text.find(token); at != std::string::npos) text.replace(at, token.size(), master);
  return text;
}

// The test calls configure without checking it, so a row with nothing to configure needs this
// instead of an empty function. An empty edit is skipped.
const auto none = [](fixture::SeriesOptions&) {};

// Each configure starts from 5 frames at two per file and may override both. The expected frame
// count is images times triggers: 5 with ntrigger 3 gives 15, but stays 5 when nimages is missing.
std::vector<HeaderCase> headerCases() {
  using fixture::SeriesOptions;
  std::vector<HeaderCase> cases =
      {
          {"default series", none, {}, 0, ""},
          {"32-bit float pixel sizes", [](SeriesOptions& s) { s.pixelSizeType = fixture::f32(); }, {}, 0, ""},
          {"pixel sizes missing give 0 silently",
           [](SeriesOptions& s) { s.xPixelSize.reset(), s.yPixelSize.reset(); },
           {},
           0,
           "",
           24,
           16,
           2,
           5,
           0.0f},
          {"2-byte integer pixel size",
           [](SeriesOptions& s) { s.pixelSizeType = fixture::i16(); },
           {},
           -4,
           "ZORBEL ERROR: UNSUPPORTED DATATYPE"},
          {"4-byte integer pixel size is not taken as a float",
           [](SeriesOptions& s) { s.pixelSizeType = fixture::u32(); },
           {},
           -4,
           "ZORBEL ERROR: UNSUPPORTED DATATYPE"},
          {"ntrigger missing warns and counts one trigger",
           [](SeriesOptions& s) { s.ntrigger.reset(); },
           {},
           0,
           "",
           24,
           16,
           2,
           5,
           static_cast<float>(7.5e-05),
           true},
          {"triggers multiply the images", [](SeriesOptions& s) { s.ntrigger = 3; }, {}, 0, "", 24, 16, 2, 15},
          {"nimages 0 unsigned",
           [](SeriesOptions& s) { s.nimages = 0; },
           {},
           -4,
           "ZORBEL ERROR: UNSUPPORTED DATATYPE FOR N_IMAGES"},
          {"nimages negative signed",
           [](SeriesOptions& s) { s.nimages = -1, s.countType = fixture::i32(); },
           {},
           -4,
           "ZORBEL ERROR: UNSUPPORTED DATATYPE FOR N_IMAGES"},
          {"nimages as a float is not taken as an integer",
           [](SeriesOptions& s) { s.countType = fixture::f64(); },
           {},
           -4,
           "ZORBEL ERROR: UNSUPPORTED DATATYPE FOR N_IMAGES"},
          {"nimages missing", none, [](const fixture::WrittenSeries& w) { removeObject(w.master, kNImagesPath); }, -4,
           "ZORBEL ERROR: CANNOT READ N_IMAGES FROM $MASTER"},
          {"ntrigger 0",
           [](SeriesOptions& s) { s.ntrigger = 0; },
           {},
           -4,
           "ZORBEL ERROR: UNSUPPORTED DATATYPE FOR N_TRIGGER"},
          {"signed 16-bit mask with a negative value",
           [](SeriesOptions& s) {
    s.maskType = fixture::i16();
    // All bits set in one pixel, which a signed 16-bit element holds as -1. A single negative
    // value must make the whole mask unreadable.
    s.mask = [](int row, int column) { return row == 3 && column == 4 ? ~uint64_t{0} : 0; };
           },
           {},
           -4,
           "ZORBEL ERROR: CANNOT READ PIXEL MASK FROM $MASTER"},
          {"unsigned 16-bit mask with 65535 is accepted",
           [](SeriesOptions& s) {
    s.maskType = fixture::u16();
    // The same 16 bits as in the signed case above, but valid here: the signedness of the stored
    // type decides, not the bit pattern.
    s.mask = [](int row, int column) { return row == 3 && column == 4 ? 65535u : 0u; };
           },
           {},
           0,
           ""},
                          {"unsigned 64-bit mask value above 32 bits",
                           [](SeriesOptions& s) {
    s.maskType = fixture::u64();
    // 4294967296, the smallest value that does not fit 32 bits. The shift is done on a uint64_t
    // because shifting a 32-bit int by 32 is undefined.
    s.mask = [](int row, int column) { return row == 1 && column == 1 ? uint64_t{1} << 32 : 0; };
                           },
                           {},
                           -4,
                           "ZORBEL ERROR: CANNOT READ PIXEL MASK FROM $MASTER"},
      {"signed 64-bit mask of 0xffffffff is accepted",
       [](SeriesOptions& s) {
    s.maskType = fixture::i64();
    // 4294967295, the largest value that fits 32 unsigned bits, so together with the case above it
    // pins down the limit from both sides.
    s.mask = [](int row, int column) { return row == 1 && column == 1 ? uint64_t{0xffffffff} : 0; };
       },
       {},
       0,
       ""},
      {"mask missing", none, [](const fixture::WrittenSeries& w) { removeObject(w.master, kMaskPath); }, -4,
       "ZORBEL ERROR: CANNOT READ PIXEL MASK FROM $MASTER"},
      {"three-dimensional mask", none, [](const fixture::WrittenSeries& w) { writeThreeDimensionalMask(w.master); }, -4,
       "ZORBEL ERROR: CANNOT READ PIXEL MASK FROM $MASTER"},
      {"mask in several chunks with edge chunks",
       [](SeriesOptions& s) {
    s.maskStorage.layout = fixture::Layout::Chunked;
    // Divides neither side of 16 x 24: the mask takes 4 x 4 chunks, of which the last row holds 1
    // row of pixels and the last column 3 columns.
    s.maskStorage.chunk = {5, 7};
       },
       {},
       0,
       ""},
      {"frames only in the master",
       [](SeriesOptions& s) { s.framesPerFile = 0, s.pixelType = fixture::u8(); },
       {},
       0,
       "",
       24,
       16,
       1,
       5},
      {"mask only at the NXmx path, of its own shape", none,
       [](const fixture::WrittenSeries& w) {
    removeObject(w.master, kMaskPath);
    // The frames remain 16 x 24, so the expected nx 12 and ny 8 show that the header takes its
    // dimensions from the mask.
    writeZeroMask(w.master, kNxmxMaskPath, 8, 12);
       },
       0, "", 12, 8},
      {"both masks: the detector's own path wins", none,
       [](const fixture::WrittenSeries& w) { writeZeroMask(w.master, kNxmxMaskPath, 8, 12); }, 0, ""},
      {"no mask at either path", none, [](const fixture::WrittenSeries& w) { removeObject(w.master, kMaskPath); }, -4,
       "ZORBEL ERROR: CANNOT READ PIXEL MASK FROM $MASTER"},
      {"no nimages, frames in the master: their number, ntrigger taken as 1 whatever is stored",
       [](SeriesOptions& s) { s.framesPerFile = 0, s.ntrigger = 3; },
       [](const fixture::WrittenSeries& w) { removeObject(w.master, kNImagesPath); }, 0, "", 24, 16, 2, 5,
       static_cast<float>(7.5e-05), false, kNoNImagesWarning},
      {"no nimages nor ntrigger: one warning in all", [](SeriesOptions& s) { s.framesPerFile = 0, s.ntrigger.reset(); },
       [](const fixture::WrittenSeries& w) { removeObject(w.master, kNImagesPath); }, 0, "", 24, 16, 2, 5,
       static_cast<float>(7.5e-05), false, kNoNImagesWarning},
      {"NXmx master named .nxs", [](SeriesOptions& s) { s.framesPerFile = 0, s.masterName = "series.nxs"; },
       toNxmxMaster, 0, "", 24, 16, 2, 5, static_cast<float>(7.5e-05), false, kNoNImagesWarning},
      {"NXmx master with only a virtual /entry/data/data", none, toNxmxVirtualMaster, 0, "", 24, 16, 2, 5,
       static_cast<float>(7.5e-05), false, kNoNImagesWarning},
      {"nimages never written reads its fill value", [](SeriesOptions& s) { s.ntrigger = 2; },
       [](const fixture::WrittenSeries& w) { writeUnwrittenNImages(w.master, 3); }, 0, "", 24, 16, 2, 6},
      {"nimages never written without a fill value reads 0", none,
       [](const fixture::WrittenSeries& w) { writeUnwrittenNImages(w.master, std::nullopt); }, -4,
       "ZORBEL ERROR: UNSUPPORTED DATATYPE FOR N_IMAGES"},
      {"mask never written, contiguous",
       [](SeriesOptions& s) { s.maskStorage.writeData = false; },
       {},
       -4,
       "ZORBEL ERROR: CANNOT READ PIXEL MASK FROM $MASTER"},
      {"mask never written, chunked",
       [](SeriesOptions& s) {
    s.maskStorage.layout = fixture::Layout::Chunked;
    s.maskStorage.chunk = {5, 7};
    // Chunked storage that was never written has no chunks at all, unlike the contiguous case
    // above; both must be refused rather than read as an unmasked detector.
    s.maskStorage.writeData = false;
       },
       {},
       -4,
       "ZORBEL ERROR: CANNOT READ PIXEL MASK FROM $MASTER"},
      {"missing first data file and no frames in the master", none,
       [](const fixture::WrittenSeries& w) { std::remove(w.dataFiles.at(0).c_str()); }, -4,
       "ZORBEL ERROR: CANNOT OPEN /entry/data/data FROM $MASTER"},
      };
  // The size only goes into the case's name; the type does the work.
  for (const auto& [size, type] : std::vector<std::pair<int32_t, fixture::ElementType>>{
           {1, fixture::u8()}, {1, fixture::i8()}, {2, fixture::i16()}, {4, fixture::u32()}, {4, fixture::i32()}}) {
    // The lambda captures type by value because it is called long after this loop has ended.
    cases.push_back({"mask of " + std::to_string(size) + " bytes " + (type.isSigned ? "signed" : "unsigned"),
                     [type](SeriesOptions& s) { s.maskType = type; },
                     {},
                     0,
                     ""});
  }
  // Expects the default pixelSize, so the 64-bit value must be rounded to the nearest float, with
  // no other loss on the way.
  cases.push_back({"pixel sizes stored as 7.5e-05 in 64 bits give the nearest float",
                   [](SeriesOptions& s) { s.xPixelSize = 7.5e-05, s.yPixelSize = 7.5e-05; },
                   {},
                   0,
                   ""});
  return cases;
}

class PluginHeader : public ::testing::Test {
 protected:
  // Also runs after a fatal failure has left a test early, so no series stays open for the next
  // test. MetadataVariantsAndFailures has already closed by then, so a second close must do no
  // harm.
  void TearDown() override { module().close(); }
};

// Writes, edits, opens and reads one series per table row. The rows share this one test, so a
// failed ASSERT also ends the rows after it, while a failed EXPECT does not.
TEST_F(PluginHeader, MetadataVariantsAndFailures) {
  for (const HeaderCase& c : headerCases()) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    fixture::SeriesOptions series;
    series.frames = 5;
    series.framesPerFile = 2;
    // Applied after the defaults so that a row can override them, as those with framesPerFile = 0
    // do.
    c.configure(series);
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
    if (c.edit) c.edit(written);

    // Opening succeeds even for the series whose header fails: a missing mask, nimages or data
    // file is reported by the header call.
    ASSERT_EQ(module().open(written.master), 0);
    // Starts after open, so the lines checked below come from the header call.
    host::OutputCapture capture;
    const host::Header header = module().header();
    const std::vector<std::string> errLines = endtoend::lines(capture.err());
    // Closed before the checks, because the failure branch leaves the round early and the
    // directory is removed at its end.
    module().close();

    EXPECT_EQ(header.error, c.error);
    // Checked before the branch on the error, as info is filled in on failure too.
    const int32_t expectedInfo[5] = {1, 0, 5, 3, -1};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(header.info[i], expectedInfo[i]);
    if (c.error != 0) {
      // Fatal because back() on an empty vector is undefined.
      ASSERT_FALSE(errLines.empty());
      // Only the last line is compared, since failed name resolutions may print lines of their own
      // before it.
      EXPECT_EQ(errLines.back(), withMaster(c.lastErrorLine, written.master));
      EXPECT_EQ(header.nx, -7) << "outputs must stay untouched on failure";
      EXPECT_EQ(header.frameCount, -7);
      continue;
    }
    for (const std::string& line : errLines) EXPECT_EQ(line.find("ZORBEL ERROR"), std::string::npos) << line;
    // The whole lists are compared, so a missing, repeated or unexpected warning fails, and a row
    // that names none requires that there be none.
    std::vector<std::string> warnings, expectedWarnings;
    for (const std::string& line : errLines)
      if (line.rfind("ZORBEL WARNING: ", 0) == 0) warnings.push_back(line);
    if (c.warnsAboutNTrigger)
      expectedWarnings.push_back(
          "ZORBEL WARNING: /entry/instrument/detector/detectorSpecific/ntrigger not found, using ntrigger = 1");
    if (!c.warning.empty()) expectedWarnings.push_back(c.warning);
    EXPECT_EQ(warnings, expectedWarnings);
    // Besides the warnings, a name the master lacks writes the line of its failed resolution,
    // and nothing else is written.
    std::vector<std::string> unresolved;
    for (const std::string& line : errLines) {
      if (line.rfind("ZORBEL WARNING: ", 0) == 0) continue;
      EXPECT_EQ(line.rfind("exception during path resolve: could not find ", 0), 0u) << line;
      // Keeps the last word of the line, the name that was not found: a line ending in "could not
      // find ntrigger" gives "ntrigger".
      unresolved.push_back(line.substr(line.rfind(' ') + 1));
    }
    // Keyed by the exact case name, so renaming a row without its entry here drops its check. The
    // order is that of the lookups: x before y, and in the last entry no ntrigger, which is not
    // looked up once nimages is missing.
    const std::map<std::string, std::vector<std::string>> resolutionsOf = {
        {"pixel sizes missing give 0 silently", {"x_pixel_size", "y_pixel_size"}},
        {"frames only in the master", {"data_000001"}},
        {"ntrigger missing warns and counts one trigger", {"ntrigger"}},
        {"no nimages nor ntrigger: one warning in all", {"nimages", "data_000001"}},
    };
    if (const auto named = resolutionsOf.find(c.name); named != resolutionsOf.end()) {
      EXPECT_EQ(unresolved, named->second);
    }
    EXPECT_EQ(header.nx, c.nx);
    EXPECT_EQ(header.ny, c.ny);
    EXPECT_EQ(header.bytesPerPixel, c.bytesPerPixel);
    EXPECT_EQ(header.frameCount, c.frameCount);
    EXPECT_EQ(header.xPixelSize, c.pixelSize);
    EXPECT_EQ(header.yPixelSize, c.pixelSize);
  }
}

// The two candidates differ in element size, 4 bytes in the numbered data file against 1 in the
// master, so bytesPerPixel tells which was used. The master's dataset needs no data for that.
TEST_F(PluginHeader, FirstNumberedDatasetIsPreferredOverTheMastersData) {
  fixture::TempDir dir;
  fixture::SeriesOptions series;
  series.pixelType = fixture::u32();
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
  editFile(written.master, [](hid_t id) {
    const hsize_t dims[3] = {7, 16, 24};
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t set = H5Dcreate2(id, "/entry/data/data", H5T_STD_U8LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dclose(set);
    H5Sclose(space);
  });
  ASSERT_EQ(module().open(written.master), 0);
  const host::Header header = module().header();
  EXPECT_EQ(header.error, 0);
  EXPECT_EQ(header.bytesPerPixel, 4);
}

TEST_F(PluginHeader, MissingFrameDatasetPrintsTheResolutionLineBeforeTheFailure) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), {});
  // The master keeps its link to the file, which now leads nowhere.
  std::remove(written.dataFiles.at(0).c_str());
  ASSERT_EQ(module().open(written.master), 0);
  host::OutputCapture capture;
  const host::Header header = module().header();
  const std::vector<std::string> errLines = endtoend::lines(capture.err());
  EXPECT_EQ(header.error, -4);
  // The data file's own line, the resolution line for it, the line for /entry/data/data,
  // then the failure.
  ASSERT_GE(errLines.size(), 4u);
  // Counted from the end, so that earlier output does not matter. The final failure line is
  // covered by the table's case for a missing first data file.
  EXPECT_EQ(errLines[errLines.size() - 4], "ZORBEL ERROR: OPENING FILE RETURNED ERROR CODE: 2");
  EXPECT_EQ(errLines[errLines.size() - 3], "exception during path resolve: Cannot open file");
  EXPECT_EQ(errLines[errLines.size() - 2].rfind("exception during path resolve: ", 0), 0u);
}

TEST_F(PluginHeader, RepeatedCallsAgreeAndAFailedCallKeepsTheLastGoodHeaderInEveryCache) {
  fixture::TempDir dir;
  fixture::SeriesOptions series;
  // Twenty data files of two frames. The first is removed below, and frames 3 to 18 all lie in
  // later files.
  series.frames = 40;
  series.framesPerFile = 2;
  // No pixel is masked at first, so any masked pixel after the failed call can only come from the
  // rewritten mask.
  series.mask = [](int, int) { return 0; };
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), series);
  ASSERT_EQ(module().open(written.master), 0);
  const host::Header first = module().header();
  const host::Header second = module().header();
  ASSERT_EQ(first.error, 0);
  EXPECT_EQ(second.error, 0);
  EXPECT_EQ(second.nx, first.nx);
  EXPECT_EQ(second.bytesPerPixel, first.bytesPerPixel);
  EXPECT_EQ(second.frameCount, first.frameCount);

  // A header call that reads a new mask and then fails must change no cache: flag every
  // pixel in the file's mask, and remove the first data file so that the call fails after it.
  editFile(written.master, [](hid_t id) {
    // Overwrites the existing dataset while the module has the series open, so its next header
    // call meets the new values.
    const hid_t set = H5Dopen2(id, kMaskPath, H5P_DEFAULT);
    std::vector<uint32_t> flagged(16 * 24, 1);
    H5Dwrite(set, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, flagged.data());
    H5Dclose(set);
  });
  std::remove(written.dataFiles.at(0).c_str());
  {
    // Takes in the error lines expected of this call and ends with the block, before the frames
    // are read.
    host::OutputCapture capture;
    EXPECT_EQ(module().header().error, -4);
  }
  const std::vector<int32_t> unmasked(16 * 24, 0);
  for (int32_t frame = 3; frame <= 18; ++frame) {  // one frame for each of the sixteen caches
    SCOPED_TRACE("frame " + std::to_string(frame));
    std::vector<int32_t> pixels(16 * 24);
    ASSERT_EQ(module().frame(frame, pixels), 0);
    // Frame numbers start at 1: frame 4 gives file index 3 / 2 = 1 and frame index 3 % 2 = 1, the
    // second frame of the second file.
    const std::string file = written.dataFiles.at(static_cast<size_t>((frame - 1) / 2));
    EXPECT_EQ(pixels, endtoend::expectedFrame(fixture::readFrameWithLibhdf5(file, "/entry/data/data", (frame - 1) % 2),
                                              2, unmasked));
  }
}

}  // namespace
