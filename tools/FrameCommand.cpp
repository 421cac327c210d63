// zorbel frame MASTER N [-o frame.png] [--log] [--raw out.i32]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "Arguments.h"
#include "Commands.h"
#include "FailureCause.h"
#include "Fingerprint.h"
#include "FrameImage.h"
#include "FrameStats.h"
#include "HostSession.h"
#include "PixelMask.h"
#include "ToolError.h"

namespace {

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
  const Contrast contrast = options.log ? Contrast::Log : Contrast::Linear;

  HostSession session(modulePath);
  const ModuleHeader header = session.openSeries(master);
  std::vector<int32_t> pixels(header.pixelCount());
  const int32_t error = session.readFrame(number, pixels.data());
  if (error != 0)
    throw ToolError("frame " + std::to_string(number) + ": " + entryPointName(EntryPoint::Data) + " returned " +
                    std::to_string(error) + ": " + explainCode(EntryPoint::Data, error) +
                    causeLine(frameFailureCause(master, header, number, error)));
  session.close();

  const FrameStats stats = measureFrame(pixels.data(), pixels.size(), readMaskOverride(master, pixels.size()));
  const std::string sha = Fingerprint::of(pixels.data(), pixels.size() * sizeof(int32_t));
  std::cout << frameSummary(number, header, stats, sha) << "\n";

  writeFramePng(imagePath, pixels.data(), header.nx, header.ny, contrast);
  std::cout << "wrote " << imagePath << " (" << (contrast == Contrast::Log ? "log" : "linear") << " contrast, black at "
            << contrastTop(pixels.data(), pixels.size(), contrast)
            << " counts; gaps blue, defective and overflow pixels red)\n";
  if (const auto& raw = options.rawPath) {
    writeRaw(*raw, pixels);
    std::cout << "wrote " << *raw << " (" << pixels.size() << " little-endian 32-bit values, rows of " << header.nx
              << ")\n";
  }
  return kExitOk;
}
