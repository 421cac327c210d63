// zorbel frame MASTER N [-o frame.png|-] [--log] [--black B] [--white W] [--colour-bar] [--raw out.i32]
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Arguments.h"
#include "Commands.h"
#include "FailureCause.h"
#include "Fingerprint.h"
#include "FrameImage.h"
#include "FrameStats.h"
#include "HostSession.h"
#include "PixelMask.h"
#include "SeriesMetadata.h"
#include "ToolError.h"

namespace {

constexpr const char* kImageEnding = ".png";

// The image is always a PNG: a name that says otherwise is a mistake, not a wish for another format.
void requirePngName(const std::string& path) {
  if (path == kStandardOutputName) return;
  // A name shorter than four characters leaves an empty ending, which fails the comparison below;
  // without the size test the unsigned subtraction would wrap. The bare "-" is that short, so it
  // has to be let through first.
  std::string ending = path.size() >= 4 ? path.substr(path.size() - 4) : "";
  // tolower needs the value of an unsigned char, so a negative char, as in a UTF-8 name, must be
  // cast first.
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ending != kImageEnding)
    throw UsageError("-o " + path + ": the image is a PNG, so its name must end in .png (or be - for standard output)");
}

constexpr const char* kBeamRegion = "beam:";
constexpr int32_t kMaxBin = 4096;

// "A-B" as two numbers in [0, limit): the part of one side of the frame.
std::pair<size_t, size_t> sideRange(const std::string& text, const std::string& what, int32_t limit,
                                    const std::string& option) {
  // regionOf counts last - first + 1 in size_t, so it relies on the range having first <= last.
  const auto [first, last] = parseRange(text, option);
  // Both ends are inclusive: 0-1029 is the widest range of 1030 columns. The test for negative
  // numbers must come before the casts, which would turn -1 into a huge size_t.
  if (first < 0 || last >= limit)
    throw UsageError(option + ": " + what + " " + text + " reach outside the frame's " + std::to_string(limit) + " " +
                     what + " (0 to " + std::to_string(limit - 1) + ")");
  return {static_cast<size_t>(first), static_cast<size_t>(last)};
}

// The part of the frame asked for: the whole frame, a box of columns and rows, or a square of
// R pixels on each side of the beam centre, clipped to the frame.
Region regionOf(const FrameOptions& options, const ModuleHeader& header,
                const std::optional<std::pair<double, double>>& beam) {
  const auto nx = static_cast<size_t>(header.nx), ny = static_cast<size_t>(header.ny);
  if (!options.region) return {0, 0, nx, ny};
  const std::string& text = *options.region;
  const std::string option = "--region " + text;
  if (text.rfind(kBeamRegion, 0) == 0) {
    const int32_t radius = parseInt32(text.substr(std::strlen(kBeamRegion)), "--region beam:R");
    if (radius < 0) throw UsageError(option + ": R must be 0 or more pixels");
    if (!beam) throw UsageError(option + ": the master states no beam centre (beam_center_x and beam_center_y)");
    // left and top are inclusive, right and bottom exclusive. With the centre at 100.5 and R = 10
    // the columns run from floor(90.5) = 90 up to, but not including, floor(110.5) + 1 = 111,
    // which makes 21. The edges stay double so that a negative one can be clipped to 0 before it
    // becomes a size_t.
    const double r = radius;
    const double left = std::max(0.0, std::floor(beam->first - r)), top = std::max(0.0, std::floor(beam->second - r));
    const double right = std::min(static_cast<double>(nx), std::floor(beam->first + r) + 1);
    const double bottom = std::min(static_cast<double>(ny), std::floor(beam->second + r) + 1);
    // Nothing is left when the square misses the frame: centre 5000, R = 10 and 1000 columns give
    // left 4990 and right 1000. A centre just outside still passes when its square reaches in.
    if (right <= left || bottom <= top) throw UsageError(option + ": the beam centre lies outside the frame");
    return {static_cast<size_t>(left), static_cast<size_t>(top), static_cast<size_t>(right - left),
            static_cast<size_t>(bottom - top)};
  }
  const size_t comma = text.find(',');
  if (comma == std::string::npos) throw UsageError(option + ": give columns and rows as C0-C1,R0-R1, or beam:R");
  const auto [c0, c1] = sideRange(text.substr(0, comma), "columns", header.nx, "--region");
  const auto [r0, r1] = sideRange(text.substr(comma + 1), "rows", header.ny, "--region");
  // Both ends are included, hence the + 1: columns 10-19 are 10 columns.
  return {c0, r0, c1 - c0 + 1, r1 - r0 + 1};
}

size_t binOf(const FrameOptions& options) {
  if (!options.bin) return 1;
  const int32_t bin = parseInt32(*options.bin, "--bin N");
  if (bin < 1 || bin > kMaxBin) throw UsageError("--bin must be between 1 and " + std::to_string(kMaxBin));
  return static_cast<size_t>(bin);
}

// The counts shown white and black: as given, else 0 and the shown pixels' own top.
Scale scaleOf(const FrameOptions& options, const std::vector<int32_t>& pixels) {
  Scale scale;
  scale.inverted = options.invert;
  scale.contrast = options.log ? Contrast::Log : Contrast::Linear;
  scale.white = options.white.value_or(0);
  // The default black is kept at least one count above white: with --white 50 and a top of 20 it
  // becomes 51. A --black given by the user is taken as it is and left to the check below.
  scale.black = options.black ? *options.black
                              : std::max(static_cast<double>(contrastTop(pixels.data(), pixels.size(), scale.contrast)),
                                         scale.white + 1);
  // pixelColour divides by the graded distance from white to black and, for log contrast, takes
  // log1p of both, so white may not be negative and black must lie above it.
  if (scale.white < 0) throw UsageError("--white must be 0 or more counts");
  if (scale.black <= scale.white)
    throw UsageError(
        (std::ostringstream() << "--black (" << scale.black << ") must be above --white (" << scale.white << ")")
            .str());
  return scale;
}

// The beam centre in pixels, when the master states it.
std::optional<std::pair<double, double>> beamCentreOf(const std::string& master) {
  const SeriesMetadata metadata(master);
  const Reading x = metadata.beamCentre('x'), y = metadata.beamCentre('y');
  // A master that states only one coordinate is treated as stating none.
  if (!x.value || !y.value) return std::nullopt;
  return std::pair{*x.value, *y.value};
}

void writeRaw(const std::string& path, const std::vector<int32_t>& pixels) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw ToolError("cannot create " + path + ": " + std::strerror(errno));
  // The values as delivered, in the machine's (little-endian) byte order.
  out.write(reinterpret_cast<const char*>(pixels.data()),
            static_cast<std::streamsize>(pixels.size() * sizeof(int32_t)));
  // The stream buffers, so a full disk may show only here; the destructor would flush too, but
  // could not report the failure.
  if (!out.flush()) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
}

std::string frameSummary(int32_t number, const ModuleHeader& header, const FrameStats& stats, const std::string& sha) {
  std::string line = "frame " + std::to_string(number) + " of " + std::to_string(header.frameCount) + ": " +
                     std::to_string(header.nx) + " x " + std::to_string(header.ny) + " pixels, sum " +
                     std::to_string(stats.sum) + ", max " + std::to_string(stats.max) + ", masked " +
                     std::to_string(stats.masked()) + " (gap " + std::to_string(stats.gap) + ", defective " +
                     std::to_string(stats.defective) + "), overflow " + std::to_string(stats.overflow);
  if (stats.other > 0) line += ", unexpected negative values " + std::to_string(stats.other);
  return line + ", sha256 " + sha;
}

}  // namespace

int runFrame(const FrameOptions& options, const std::string& modulePath) {
  const std::string& master = options.master;
  // The number and the image name are checked before the session opens, so a mistyped command
  // fails before a frame is read. --region has to wait for the frame size in the header.
  const int32_t number = parseInt32(options.number, "the frame number N");
  const std::string& imagePath = options.imagePath;
  requirePngName(imagePath);
  // With the image on standard output, the report goes to standard error.
  std::ostream& report = imagePath == kStandardOutputName ? std::cerr : std::cout;

  HostSession session(modulePath);
  const ModuleHeader header = session.openSeries(master, imagePath == kStandardOutputName);
  if (number < 1 || number > header.frameCount)
    throw UsageError("frame " + std::to_string(number) + " is outside the series, which has " +
                     seriesFrames(header.frameCount));
  std::vector<int32_t> pixels(header.pixelCount());
  std::string moduleLines;
  const int32_t error = session.readFrameCapturingMessages(number, pixels.data(), moduleLines);
  if (error != 0) throw ToolError(failureText(frameFailure(master, header, number, error, moduleLines)));
  session.close();
  const std::optional<std::pair<double, double>> beam = beamCentreOf(master);
  const Region region = regionOf(options, header, beam);
  const size_t bin = binOf(options);
  // The view, cut and binned, feeds the image and its default contrast, so a crop is graded by its
  // own counts. The statistics, the digest and the raw file take the whole frame as delivered.
  const FrameView view = viewOf(pixels.data(), static_cast<size_t>(header.nx), region, bin);
  ImageOptions image;
  image.scale = scaleOf(options, view.pixels);
  image.colourBar = options.colourBar;
  // The marker is placed in view pixels: a centre at column 500, with the region starting at 400
  // and a bin of 4, goes to (500 - 400) / 4 = 25.
  if (beam) image.beam = viewPosition(*beam, region, bin);

  const FrameStats stats = measureFrame(pixels.data(), pixels.size(), readMaskOverride(master, pixels.size()));
  // Hashes the same bytes that writeRaw stores, so the digest of the --raw file equals this one.
  const std::string sha = Fingerprint::of(pixels.data(), pixels.size() * sizeof(int32_t));
  report << frameSummary(number, header, stats, sha) << "\n";

  writePng(imagePath,
           renderFrame(view.pixels.data(), static_cast<int32_t>(view.width), static_cast<int32_t>(view.height), image));
  // Comparing sizes is enough: a region does not reach outside the frame, so one of full width and
  // height must start at column 0, row 0.
  const bool whole = region.width == static_cast<size_t>(header.nx) && region.height == static_cast<size_t>(header.ny);
  // scale.white is the count at level 0 and scale.black the one at level 1. Inverting swaps the
  // colours they get, so the words are swapped below, not the numbers.
  report << "wrote " << (imagePath == kStandardOutputName ? "the image to standard output" : imagePath) << " ("
         << view.width << " x " << view.height << " pixels"
         << (whole ? ""
                   : " of columns " + std::to_string(region.column) + "-" +
                         std::to_string(region.column + region.width - 1) + ", rows " + std::to_string(region.row) +
                         "-" + std::to_string(region.row + region.height - 1))
         << (bin > 1
                 ? ", " + std::to_string(bin) + " x " + std::to_string(bin) + " frame pixels each showing the largest"
                 : "")
         << "; " << (image.scale.contrast == Contrast::Log ? "log" : "linear") << " contrast, "
         << (image.scale.inverted ? "black" : "white") << " at " << image.scale.white << " and "
         << (image.scale.inverted ? "white" : "black") << " at " << image.scale.black
         << " counts; gaps blue, defective and overflow pixels red"
         << (image.beam ? ", the beam centre a green cross" : "") << (image.colourBar ? ", a colour bar below" : "")
         << ")\n";
  if (const auto& raw = options.rawPath) {
    writeRaw(*raw, pixels);
    report << "wrote " << *raw << " (" << pixels.size() << " little-endian 32-bit values, rows of " << header.nx
           << ")\n";
  }
  return kExitOk;
}
