// The frame command's picture, decoded again: the grey of known pixels under the scale
// options (--black, --white, --log and the defaults), the colour bar, the beam centre mark,
// and the image on standard output.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "FrameImage.h"
#include "support/H5Writer.h"
#include "support/ToolRun.h"

namespace {

using Colour = std::vector<int>;
// The frame is small enough to check by hand: 384 pixels, so a single hot pixel is about 0.26 % of
// them. The frame is wider than it is high, so swapped rows and columns show in the picture's
// size.
constexpr int kColumns = 24, kRows = 16;

// Equal red, green and blue. Colours are compared as whole vectors, so a pixel with a tint fails
// even where its brightness is right.
Colour shade(int level) { return {level, level, level}; }
const Colour kWhitePixel = shade(255), kBlackPixel = shade(0);
const Colour kGreen = {0, 170, 0};

// Known values at known places of one frame; everything else 0. Several 40s put the high
// percentiles at 40; one hot pixel of 60000 sits far above them.
struct Place {
  // Row first, then column, as in the pixel callbacks. The decoded picture takes column first, so
  // the two must not be mixed.
  int row, column;
};
// The places are far enough apart that each falls in a bin of its own when the frame is binned 2 x
// 2: kTen at row 3, column 3 goes to bin (1, 1), kTwenty at column 5 to bin (1, 2). Moving one
// also changes the hand-computed places in the region and bin cases.
constexpr Place kTen = {3, 3}, kTwenty = {3, 5}, kForty = {3, 7}, kHot = {12, 20}, kOne = {5, 3}, kTwo = {5, 5};
constexpr Place kGap = {8, 8};

// The first parameter, the frame, is ignored since the series has one frame. Row 14 gives eight
// 40s and kForty a ninth. kGap has no count of its own here and reads 0: what makes it a gap is
// the mask set in SetUp.
uint64_t knownPixel(int, int row, int column) {
  if (row == kTen.row && column == kTen.column) return 10;
  if (row == kTwenty.row && column == kTwenty.column) return 20;
  if (row == 14 && column < 8) return 40;
  if (row == kForty.row && column == kForty.column) return 40;
  if (row == kHot.row && column == kHot.column) return 60000;
  if (row == kOne.row && column == kOne.column) return 1;
  if (row == kTwo.row && column == kTwo.column) return 2;
  return 0;
}

// One run of the tool with what it drew. After a failed run png stays empty, so a test has to
// assert the run's status before it looks at pixels.
struct Picture {
  tool::ToolRun run;
  tool::DecodedPng png;
  // Swaps the order: a Place is row and column, the decoded picture wants column and row.
  Colour at(Place place) const { return png.at(static_cast<uint32_t>(place.column), static_cast<uint32_t>(place.row)); }
};

// GoogleTest builds a new fixture object for each test, so each has its own directory and master.
// That is why one test may write a beam centre into its master while another relies on there being
// none.
class FramePicture : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::SeriesOptions options;
    options.nx = kColumns;
    options.ny = kRows;
    options.frames = 1;
    options.pixel = knownPixel;
    // A non-zero mask value at kGap alone, so that one pixel is drawn in the gap colour and the
    // zeros around it as counts.
    options.mask = [](int row, int column) -> uint64_t { return row == kGap.row && column == kGap.column ? 2 : 0; };
    master_ = fixture::writeSeries(dir_.path(), options).master;
  }

  // Runs the frame command on frame 1 with the given options added after the fixed arguments.
  // Repeated calls write to the same file name; each picture is decoded into memory before the
  // next call, so an earlier Picture stays valid.
  Picture draw(std::vector<std::string> options) const {
    const std::string png = dir_.file("frame.png");
    std::vector<std::string> arguments = {"frame", master_, "1", "-o", png};
    arguments.insert(arguments.end(), options.begin(), options.end());
    Picture picture{tool::runTool(arguments), {}};
    // Decoding only after a clean exit lets the refusal tests use draw too, and keeps an image
    // left by an earlier call from being taken for this one's.
    if (picture.run.exited && picture.run.status == 0) picture.png = tool::decodePng(png);
    return picture;
  }

  fixture::TempDir dir_;
  std::string master_;
};

// The grey 255 * (1 - level) of a level between white and black.
int levelGrey(double level) { return static_cast<int>(std::lround(255.0 * (1.0 - level))); }

// A series of one frame of nx x ny pixels of these values, no pixel masked; its master.
std::string oneFrameSeries(const fixture::TempDir& dir, std::function<uint64_t(int, int, int)> pixel, int nx = kColumns,
                           int ny = kRows, fixture::ElementType type = fixture::u16()) {
  // The default element type holds 16 bits, enough for 60000. A caller with larger counts has to
  // pass a wider type.
  fixture::SeriesOptions options;
  options.nx = nx;
  options.ny = ny;
  options.frames = 1;
  options.pixelType = type;
  options.pixel = std::move(pixel);
  options.mask = [](int, int) -> uint64_t { return 0; };
  return fixture::writeSeries(dir.path(), options).master;
}

}  // namespace

TEST_F(FramePicture, ScaleOptionsSetTheGreyOfKnownPixels) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::pair<Place, Colour>> expected;
  };
  // With log1p a count of 0 has level 0 and so stays white. Against a black end of 40, a count of
  // 20 has level 3.045 / 3.714 = 0.82, which is grey 46.
  const double log41 = std::log1p(40.0);
  // On the linear scale the level is (count - white) / (black - white), held between 0 and 1. With
  // 0 and 40, a count of 10 has level 0.25 and grey 191; with 10 and 30, a count of 20 has level
  // 0.5 and grey 128, as 127.5 is rounded up, while a count of 1 lies below the white end and is
  // white.
  const Case cases[] = {
      {"linear, black at 40 by the percentile",
       {},
       {{kTen, shade(levelGrey(0.25))},
        {kTwenty, shade(levelGrey(0.5))},
        {kForty, kBlackPixel},
        {kHot, kBlackPixel},
        {{0, 0}, kWhitePixel}}},
      {"--black 20", {"--black", "20"}, {{kTen, shade(levelGrey(0.5))}, {kTwenty, kBlackPixel}, {kForty, kBlackPixel}}},
      {"--white 10 --black 30",
       {"--white", "10", "--black", "30"},
       {{kOne, kWhitePixel}, {kTen, kWhitePixel}, {kTwenty, shade(levelGrey(0.5))}, {kForty, kBlackPixel}}},
      {"--log ends at the percentile, not at the hot pixel",
       {"--log"},
       {{kTwenty, shade(levelGrey(std::log1p(20.0) / log41))}, {kForty, kBlackPixel}, {kHot, kBlackPixel}}},
      {"--log --black 60000",
       {"--log", "--black", "60000"},
       {{kTwenty, shade(levelGrey(std::log1p(20.0) / std::log1p(60000.0)))}, {kHot, kBlackPixel}}},
      {"gaps keep their colour under any scale", {"--black", "2"}, {{kGap, {70, 130, 180}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture picture = draw(c.options);
    // ASSERT leaves the test at the first failed run, since there would be no picture to read
    // pixels from.
    ASSERT_TRUE(picture.run.exited && picture.run.status == 0) << tool::describe(picture.run);
    EXPECT_EQ(picture.png.width, static_cast<uint32_t>(kColumns));
    EXPECT_EQ(picture.png.height, static_cast<uint32_t>(kRows));
    for (const auto& [place, colour] : c.expected)
      EXPECT_EQ(picture.at(place), colour) << "row " << place.row << ", column " << place.column;
  }
}

// A frame of a few photons: the percentile is 0, yet 1 and 2 photons are two different greys.
TEST(FramePictureSparse, FewPhotonsAreNotBinary) {
  // Three of 384 pixels hold counts. The checks below fix only the order 255 > one > two > 0 and
  // not exact greys, so they hold for any black end above 2 that keeps the two counts apart.
  fixture::TempDir dir;
  const std::string master = oneFrameSeries(dir, [](int, int row, int column) -> uint64_t {
    if (row == 2 && column == 2) return 1;
    if (row == 2 && column == 4) return 2;
    return row == 10 && column == 10 ? 300 : 0;
  });
  const tool::ToolRun run = tool::runTool({"frame", master, "1", "-o", dir.file("sparse.png")});
  ASSERT_TRUE(run.exited && run.status == 0) << tool::describe(run);
  const tool::DecodedPng png = tool::decodePng(dir.file("sparse.png"));
  // One channel is enough here, as only brightness is compared.
  const int one = png.at(2, 2)[0], two = png.at(4, 2)[0];
  EXPECT_LT(one, 255);
  EXPECT_LT(two, one);
  EXPECT_GT(two, 0) << "two photons are not yet black";
}

TEST_F(FramePicture, ColourBarShowsTheScaleBelowTheFrame) {
  // A stated black end fixes the right label at 40, on which the expected strip width depends.
  const Picture picture = draw({"--colour-bar", "--black", "40"});
  ASSERT_TRUE(picture.run.exited && picture.run.status == 0) << tool::describe(picture.run);
  ASSERT_EQ(picture.png.height, static_cast<uint32_t>(kRows) + 28) << "14 dots of the label font, 2 pixels each";
  // The third row of the strip, within the grey scale and above the labels.
  const auto bar = static_cast<uint32_t>(kRows) + 2;
  EXPECT_EQ(picture.png.at(0, bar), kWhitePixel) << "the left end: --white";
  // The labels 0 and 40 need 28 columns at this font size: the strip is widened for them.
  ASSERT_EQ(picture.png.width, 28u);
  EXPECT_EQ(picture.png.at(picture.png.width - 1, bar), kBlackPixel) << "the right end: --black";
  // Column 25 lies right of the frame's last column, 23, but inside the widened image of 28.
  EXPECT_EQ(picture.png.at(kColumns + 1, 2), kWhitePixel) << "white beside the frame";
  // The scale darkens from left to right, so column 12 must be darker than column 6.
  EXPECT_LT(picture.png.at(kColumns / 2, bar)[0], picture.png.at(kColumns / 4, bar)[0]);
  // The labels: dark pixels in the strip's lower part, where the grey scale is not.
  int dark = 0;
  // Starting 12 rows into the strip keeps both the frame's own black pixels and the black end of
  // the grey scale out of the count.
  for (uint32_t row = static_cast<uint32_t>(kRows) + 12; row < picture.png.height; ++row)
    for (uint32_t column = 0; column < picture.png.width; ++column) dark += picture.png.at(column, row)[0] == 0;
  EXPECT_GT(dark, 0) << "no label drawn";
  EXPECT_EQ(picture.at(kTwenty), shade(levelGrey(0.5))) << "the frame above is unchanged";
}

TEST_F(FramePicture, BeamCentreMarkedWhenTheMasterHoldsIt) {
  // Drawn before the beam centre is written, as the control: the same pixel has to turn green
  // afterwards.
  EXPECT_NE(draw({}).at({7, 14}), kGreen) << "no beam centre in the master, no mark";
  {
    // The writer is closed before the tool reads the master again. The centre is x = 10, y = 7,
    // that is column 10 and row 7, so as a Place it is {7, 10}.
    fixture::H5Writer master(master_);
    master.scalar("/entry/instrument/detector/beam_center_x", fixture::f64(), 10.0);
    master.stringAttribute("/entry/instrument/detector/beam_center_x", "units", "pixels");
    master.scalar("/entry/instrument/detector/beam_center_y", fixture::f64(), 7.0);
    master.stringAttribute("/entry/instrument/detector/beam_center_y", "units", "pixels");
    master.close();
  }
  const Picture picture = draw({});
  ASSERT_TRUE(picture.run.exited && picture.run.status == 0) << tool::describe(picture.run);
  // Four columns right of the centre, and below it four rows up. As x and y differ, a marker with
  // the two swapped would miss these pixels.
  EXPECT_EQ(picture.at({7, 14}), kGreen) << "right arm";
  EXPECT_EQ(picture.at({3, 10}), kGreen) << "upper arm";
  EXPECT_NE(picture.at({7, 10}), kGreen) << "the centre pixel itself stays visible";
  EXPECT_NE(picture.run.out.find("beam centre"), std::string::npos) << picture.run.out;
}

TEST_F(FramePicture, StandardOutputHoldsOnlyTheImage) {
  // Calls the tool directly because draw always names an output file. With the image on standard
  // output, the summary that otherwise goes there has to move, or it would mix with the PNG bytes.
  const tool::ToolRun run = tool::runTool({"frame", master_, "1", "-o", "-", "--black", "40"});
  ASSERT_TRUE(run.exited && run.status == 0) << tool::describe(run);
  const tool::DecodedPng png = tool::decodePngBytes(run.out);
  EXPECT_EQ(png.width, static_cast<uint32_t>(kColumns));
  EXPECT_EQ(png.at(kTwenty.column, kTwenty.row), shade(levelGrey(0.5)));
  EXPECT_NE(run.err.find("frame 1 of 1"), std::string::npos) << "the summary goes to standard error\n" << run.err;
}

// The part shown and how: a region of the frame, bins of pixels, the inverted ramp. Each row
// names image pixels and the colour the frame's known values give them at --black 40.
TEST_F(FramePicture, RegionBinAndInvertPlaceKnownPixels) {
  // Width and height are those of the image drawn, and the places count from the image's corner,
  // not the frame's.
  struct Case {
    std::string name;
    std::vector<std::string> options;
    uint32_t width, height;
    std::vector<std::pair<Place, Colour>> expected;  // places in the image
  };
  // Both ends of a region are included: 2-9 is 8 columns and 1-6 is 6 rows. Frame pixel (3, 3)
  // then lands at image row 2, column 1. Bins round up at the edge: 24 columns in fives give 5
  // bins, the last of 4 columns. With region and bins together the region's corner is taken off
  // first: kOne at (5, 3) becomes (3, 1) and falls in bin (1, 0).
  const Case cases[] = {
      {"a region: columns 2 to 9, rows 1 to 6",
       {"--region", "2-9,1-6"},
       8,
       6,
       {{{kTen.row - 1, kTen.column - 2}, shade(levelGrey(0.25))},
        {{kTwenty.row - 1, kTwenty.column - 2}, shade(levelGrey(0.5))},
        {{kForty.row - 1, kForty.column - 2}, kBlackPixel},
        {{0, 0}, kWhitePixel}}},
      {"bins of 2 x 2 show their largest count",
       {"--bin", "2"},
       12,
       8,
       {{{1, 1}, shade(levelGrey(0.25))},  // columns 2-3, rows 2-3: the 10
        {{1, 2}, shade(levelGrey(0.5))},   // columns 4-5: the 20
        {{1, 3}, kBlackPixel},             // columns 6-7: the 40
        {{2, 1}, shade(levelGrey(1.0 / 40))},
        {{4, 4}, kWhitePixel},  // the gap beside counting zeros: the counts win
        {{6, 10}, kBlackPixel}}},
      {"bins of 5 at the frame's edge cover what is left",
       {"--bin", "5"},
       5,
       4,
       {{{0, 0}, shade(levelGrey(0.25))}, {{2, 4}, kBlackPixel}}},
      {"inverted: counts light on black",
       {"--invert"},
       24,
       16,
       {{kTen, shade(255 - levelGrey(0.25))}, {kForty, kWhitePixel}, {{0, 0}, kBlackPixel}, {kGap, {70, 130, 180}}}},
      {"a region and bins together",
       {"--region", "2-9,2-5", "--bin", "2"},
       4,
       2,
       {{{0, 0}, shade(levelGrey(0.25))}, {{0, 2}, kBlackPixel}, {{1, 0}, shade(levelGrey(1.0 / 40))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.options;
    // A fixed black end makes the greys computable by hand, whatever the default would be for a
    // region or for bins.
    options.insert(options.end(), {"--black", "40"});
    const Picture picture = draw(options);
    ASSERT_TRUE(picture.run.exited && picture.run.status == 0) << tool::describe(picture.run);
    EXPECT_EQ(picture.png.width, c.width);
    EXPECT_EQ(picture.png.height, c.height);
    for (const auto& [place, colour] : c.expected)
      EXPECT_EQ(picture.at(place), colour) << "image row " << place.row << ", column " << place.column;
  }
}

TEST_F(FramePicture, RegionsOutsideTheFrameAreRefused) {
  // In order: a range past the last column, a region without rows, a beam region on a master
  // without a beam centre, and a bin size below the smallest. The messages are matched as parts of
  // the error output, so the last one can stop before the upper limit.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--region", "2-30,1-6"}, "--region: columns 2-30 reach outside the frame's 24 columns (0 to 23)"},
      {{"--region", "2-9"}, "give columns and rows as C0-C1,R0-R1, or beam:R"},
      {{"--region", "beam:5"}, "the master states no beam centre"},
      {{"--bin", "0"}, "--bin must be between 1 and"},
  };
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(message);
    const Picture picture = draw(options);
    // Whether the tool exited at all is checked first; only then is status 2 compared as its
    // refusal.
    ASSERT_TRUE(picture.run.exited) << tool::describe(picture.run);
    EXPECT_EQ(picture.run.status, 2) << tool::describe(picture.run);
    EXPECT_NE(picture.run.err.find(message), std::string::npos) << tool::describe(picture.run);
  }
}

// Hot pixels above 0.1 % of the frame no longer set the log scale: black stays at the counts
// of the frame's other pixels.
TEST(FramePictureHot, LogScaleLeavesHotPixelsOut) {
  fixture::TempDir dir;
  const std::string master = oneFrameSeries(
      dir,
      [](int, int row, int column) -> uint64_t {
        // The count does not fit in 16 bits, hence the 32-bit element type passed below.
        if (row == 0 && column < 2) return 1000000;  // 2 of 384 pixels: above the 99.9th percentile
        // The usual 60000 is replaced by 0, so the two pixels in row 0 are the only ones above 40.
        return knownPixel(0, row, column) == 60000 ? 0 : knownPixel(0, row, column);
      },
      kColumns, kRows, fixture::u32());
  const tool::ToolRun run = tool::runTool({"frame", master, "1", "-o", dir.file("hot.png"), "--log"});
  ASSERT_TRUE(run.exited && run.status == 0) << tool::describe(run);
  EXPECT_NE(run.out.find("black at 40 counts"), std::string::npos) << run.out;
  const tool::DecodedPng png = tool::decodePng(dir.file("hot.png"));
  // Level 0.82 and grey 46, the same as in the --log case without these hot pixels.
  EXPECT_EQ(png.at(kTwenty.column, kTwenty.row), shade(levelGrey(std::log1p(20.0) / std::log1p(40.0))));
  EXPECT_EQ(png.at(0, 0), kBlackPixel) << "the hot pixel itself is black";
}

// On a large frame the beam marker grows: arms a fiftieth of the smaller side, three pixels
// thick at 600 rows; its centre pixel stays the frame's own.
TEST(FramePictureLarge, BeamMarkerGrowsWithTheImage) {
  fixture::TempDir dir;
  // Each pixel has the same count, so a green pixel can only come from the marker.
  const std::string master = oneFrameSeries(
      dir, [](int, int, int) -> uint64_t { return 3; }, 800, 600);
  {
    fixture::H5Writer file(master);
    // The first pair is spelled out because the list takes its element type from it; the second
    // can then be plain braces.
    for (const auto& [axis, value] : {std::pair{"x", 400.0}, {"y", 300.0}}) {
      const std::string path = std::string("/entry/instrument/detector/beam_center_") + axis;
      file.scalar(path, fixture::f64(), value);
      file.stringAttribute(path, "units", "pixels");
    }
    file.close();
  }
  const tool::ToolRun run = tool::runTool({"frame", master, "1", "-o", dir.file("large.png")});
  ASSERT_TRUE(run.exited && run.status == 0) << tool::describe(run);
  const tool::DecodedPng png = tool::decodePng(dir.file("large.png"));
  // 600 / 50 = 12, so the right arm ends at column 400 + 12. Here at() is called directly, with
  // the column first.
  EXPECT_EQ(png.at(412, 300), kGreen) << "the arm reaches 12 pixels";
  EXPECT_NE(png.at(413, 300), kGreen) << "and no further";
  // Thickness 3 around row 300 covers rows 299 to 301, so row 302 must be free.
  EXPECT_EQ(png.at(405, 301), kGreen) << "the arm is three pixels thick";
  EXPECT_EQ(png.at(405, 299), kGreen);
  EXPECT_NE(png.at(405, 302), kGreen);
  EXPECT_EQ(png.at(400, 288), kGreen) << "the upper arm";
  EXPECT_NE(png.at(400, 300), kGreen) << "the centre pixel stays visible";
}

// The colour bar's labels never overlap and stay inside the strip, whatever the frame's width
// and however long the numbers are; the middle one is left out where it has no room.
TEST(ColourBar, LabelsNeverOverlap) {
  // The black ends give labels from one digit up to seven characters, on both contrasts and with a
  // white end other than 0.
  const Scale scales[] = {{Contrast::Linear, 0, 5, false},
                          {Contrast::Linear, 0, 1195570, false},
                          {Contrast::Log, 0, 1195570, false},
                          {Contrast::Linear, 12345, 98765.5, true}};
  // Steps of 7 try 172 widths for each scale, from one column, far too narrow for the labels, to
  // 1196.
  for (const Scale& scale : scales)
    for (size_t width = 1; width <= 1200; width += 7) {
      SCOPED_TRACE("width " + std::to_string(width) + ", black " + std::to_string(scale.black));
      // The strip may be widened to make room for the labels but is never narrower than the frame.
      const size_t strip = colourBarWidth(scale, width);
      EXPECT_GE(strip, width);
      // The glyph size follows from the frame's width, not the widened strip's. Labels have to be
      // placed and measured with the same size, or the overlap check means nothing.
      const size_t glyph = colourBarLayout(width).glyphScale;
      const std::vector<BarLabel> labels = colourBarLabels(scale, strip, glyph);
      // An ASSERT, because front() on an empty list is undefined.
      ASSERT_GE(labels.size(), 2u);
      EXPECT_EQ(labels.front().left, 0);
      // Starts at -1 so that the first label, at column 0, passes the same check as the others.
      long end = -1;
      for (const BarLabel& label : labels) {
        // end is the column just past the previous label, and the next must start beyond it,
        // leaving at least one column free: a label of width 10 at column 0 gives end 10, so the
        // next starts at 11 or later.
        EXPECT_GT(label.left, end) << label.text;
        end = label.left + labelWidth(label.text, glyph);
      }
      EXPECT_LE(end, static_cast<long>(strip)) << "the last label ends inside the strip";
      if (width >= 256) {
        EXPECT_EQ(labels.size(), 3u) << "a wide strip has its middle label";
      }
    }
}
