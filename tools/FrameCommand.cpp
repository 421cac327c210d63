// zorbel frame MASTER N [-o frame.png|-] [--log] [--black B] [--white W] [--colour-bar] [--raw out.i32]
#include <cctype>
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
  std::string ending = path.size() >= 4 ? path.substr(path.size() - 4) : "";
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ending != kImageEnding)
    throw UsageError("-o " + path + ": the image is a PNG, so its name must end in .png (or be - for standard output)");
}

// The counts shown white and black: as given, else 0 and the frame's own top.
Scale scaleOf(const FrameOptions& options, const std::vector<int32_t>& pixels) {
  Scale scale;
  scale.contrast = options.log ? Contrast::Log : Contrast::Linear;
  scale.white = options.white.value_or(0);
  scale.black = options.black ? *options.black
                              : std::max(static_cast<double>(contrastTop(pixels.data(), pixels.size(), scale.contrast)),
                                         scale.white + 1);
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
  if (!x.value || !y.value) return std::nullopt;
  return std::pair{*x.value, *y.value};
}

void writeRaw(const std::string& path, const std::vector<int32_t>& pixels) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw ToolError("cannot create " + path + ": " + std::strerror(errno));
  // The values as delivered, in the machine's (little-endian) byte order.
  out.write(reinterpret_cast<const char*>(pixels.data()),
            static_cast<std::streamsize>(pixels.size() * sizeof(int32_t)));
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
  ImageOptions image;
  image.scale = scaleOf(options, pixels);
  image.colourBar = options.colourBar;
  image.beam = beamCentreOf(master);

  const FrameStats stats = measureFrame(pixels.data(), pixels.size(), readMaskOverride(master, pixels.size()));
  const std::string sha = Fingerprint::of(pixels.data(), pixels.size() * sizeof(int32_t));
  report << frameSummary(number, header, stats, sha) << "\n";

  writePng(imagePath, renderFrame(pixels.data(), header.nx, header.ny, image));
  report << "wrote " << (imagePath == kStandardOutputName ? "the image to standard output" : imagePath) << " ("
         << (image.scale.contrast == Contrast::Log ? "log" : "linear") << " contrast, white at " << image.scale.white
         << " and black at " << image.scale.black << " counts; gaps blue, defective and overflow pixels red"
         << (image.beam ? ", the beam centre a green cross" : "") << (image.colourBar ? ", a colour bar below" : "")
         << ")\n";
  if (const auto& raw = options.rawPath) {
    writeRaw(*raw, pixels);
    report << "wrote " << *raw << " (" << pixels.size() << " little-endian 32-bit values, rows of " << header.nx
           << ")\n";
  }
  return kExitOk;
}
