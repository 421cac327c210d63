// Writes the bundled sample series (examples/): a master file and three data files of
// diffraction-like frames, through the project's fixture writer over the real libhdf5 and
// its bitshuffle filter. Run once and commit the result, so that the demo needs no HDF5
// library:   make_sample DIR
// The content is the same on every run (a fixed random seed); the files differ between runs
// only in the times libhdf5 records in some object headers.
//
// The master also holds the NXmx geometry a processing run needs (pixel size units, beam
// centre, distance, wavelength, omega of each frame and its axis, the detector module's pixel
// directions, sensor thickness, saturation value),
// which zorbel xds-inp turns into the host's input lines.
//
// Content of each 256 x 192 frame (16-bit counts): a Poisson background that rises toward
// the beam, two powder rings, Bragg spots that move a little from frame to frame (one of
// them overflowing the 16-bit range in frame 4), a horizontal and a vertical module gap
// stored at the type's maximum, and a pixel mask that marks the gaps (bit 1), a few
// defective pixels (bit 0), a few noisy ones (bit 3) and a few with bit 5 set, which the
// module ignores.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <numbers>
#include <random>
#include <vector>

#include "support/H5Writer.h"

namespace {

constexpr int kColumns = 256;
constexpr int kRows = 192;
constexpr int kFrames = 6;
constexpr int kFramesPerFile = 2;
constexpr uint64_t kTypeMaximum = 65535;  // 16-bit pixels

// Beam position (column, row) and the powder rings (radius, width, peak counts).
constexpr double kBeamColumn = 131.3;
constexpr double kBeamRow = 90.7;
struct Ring {
  double radius, width, peak;
};
constexpr Ring kRings[] = {{58.0, 1.4, 22.0}, {83.5, 1.8, 11.0}};

// Module gaps: rows and columns that no sensor covers.
constexpr int kGapRowFirst = 94, kGapRowLast = 99;
constexpr int kGapColumnFirst = 126, kGapColumnLast = 129;

// Pixel mask bits as the module reads them.
constexpr uint64_t kMaskDefective = 1;  // bit 0: delivered as -1
constexpr uint64_t kMaskGap = 2;        // bit 1: delivered as -2
constexpr uint64_t kMaskNoisy = 8;      // bit 3: delivered as -2
constexpr uint64_t kMaskIgnored = 32;   // bit 5: ignored by the module

// The geometry the master states (NXmx paths, SI units where NXmx uses them).
constexpr double kDistanceMetres = 0.12;
constexpr double kWavelengthAngstrom = 0.9795;
constexpr double kOmegaStartDegrees = 0.0;
constexpr double kOmegaStepDegrees = 0.1;
constexpr double kSensorMetres = 0.00045;
constexpr double kPixelMetres = 0.000075;

void writeGeometry(const std::string& master) {
  constexpr const char* detector = "/entry/instrument/detector/";
  fixture::H5Writer file(master);
  const auto quantity = [&file](const std::string& path, double value, const char* units) {
    file.scalar(path, fixture::f64(), value);
    file.stringAttribute(path, "units", units);
  };
  file.stringAttribute(std::string(detector) + "x_pixel_size", "units", "m");
  file.stringAttribute(std::string(detector) + "y_pixel_size", "units", "m");
  quantity(std::string(detector) + "beam_center_x", kBeamColumn, "pixel");
  quantity(std::string(detector) + "beam_center_y", kBeamRow, "pixel");
  quantity(std::string(detector) + "distance", kDistanceMetres, "m");
  quantity(std::string(detector) + "sensor_thickness", kSensorMetres, "m");
  file.scalarInt(std::string(detector) + "saturation_value", fixture::u32(), static_cast<int64_t>(kTypeMaximum) - 1);
  quantity("/entry/instrument/beam/incident_wavelength", kWavelengthAngstrom, "angstrom");
  std::vector<char> omega(kFrames * sizeof(double));
  for (int frame = 0; frame < kFrames; ++frame) {
    const double angle = kOmegaStartDegrees + kOmegaStepDegrees * frame;
    std::memcpy(omega.data() + frame * sizeof(double), &angle, sizeof angle);
  }
  file.dataset("/entry/sample/goniometer/omega", fixture::f64(), {kFrames}, omega);
  file.stringAttribute("/entry/sample/goniometer/omega", "units", "deg");
  // The directions in the NeXus frame: the spindle along -x, fast pixels along -x and slow
  // pixels along -y (the detector seen from the sample, columns to the left, rows down).
  file.numberAttribute("/entry/sample/goniometer/omega", "vector", {-1, 0, 0}, fixture::f64());
  for (const auto& [name, direction] : {std::pair{"fast_pixel_direction", std::vector<double>{-1, 0, 0}},
                                        std::pair{"slow_pixel_direction", std::vector<double>{0, -1, 0}}}) {
    const std::string path = std::string(detector) + "module/" + name;
    quantity(path, kPixelMetres, "m");
    file.numberAttribute(path, "vector", direction, fixture::f64());
  }
  file.close();
}

bool inGap(int row, int column) {
  return (row >= kGapRowFirst && row <= kGapRowLast) || (column >= kGapColumnFirst && column <= kGapColumnLast);
}

// A deterministic Poisson draw from the raw generator (the standard distributions may differ
// between libraries; this does not): Knuth's product method for small means, a rounded
// normal approximation for large ones.
uint64_t poisson(std::mt19937_64& random, double mean) {
  const auto uniform = [&random] { return (static_cast<double>(random() >> 11) + 0.5) * 0x1.0p-53; };
  if (mean < 30.0) {
    const double limit = std::exp(-mean);
    uint64_t count = 0;
    for (double product = uniform(); product > limit; product *= uniform()) ++count;
    return count;
  }
  const double normal = std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * std::numbers::pi * uniform());
  return static_cast<uint64_t>(std::max(0.0, std::round(mean + std::sqrt(mean) * normal)));
}

struct Spot {
  double column, row, sigma, counts;
};

// Spots on a slightly rotated lattice; each frame turns it a little further, as a rotation
// series would, and the spots' strength falls with the distance from the beam.
std::vector<Spot> spotsOf(int frame, std::mt19937_64& random) {
  std::vector<Spot> spots;
  const double angle = 0.31 + 0.012 * frame;
  const double spacing = 17.0;
  for (int h = -8; h <= 8; ++h) {
    for (int k = -6; k <= 6; ++k) {
      if (h == 0 && k == 0) continue;
      const double column = kBeamColumn + spacing * (h * std::cos(angle) - k * std::sin(angle));
      const double row = kBeamRow + spacing * (h * std::sin(angle) + k * std::cos(angle));
      if (column < 2 || column > kColumns - 3 || row < 2 || row > kRows - 3) continue;
      // Only some reflections are in diffracting position in a given frame.
      if ((random() % 100) > 40) continue;
      const double distance = std::hypot(column - kBeamColumn, row - kBeamRow);
      const double counts = (200.0 + static_cast<double>(random() % 4000)) * std::exp(-distance / 90.0);
      spots.push_back({column, row, 0.8 + 0.1 * static_cast<double>(random() % 4), counts});
    }
  }
  if (frame == 3) spots.push_back({171.0, 52.0, 0.9, 4.0e5});  // overflows 16 bits at its centre
  return spots;
}

std::vector<uint64_t> makeFrame(int frame) {
  std::mt19937_64 random(0x5eed0000u + static_cast<unsigned>(frame));
  std::vector<double> mean(static_cast<size_t>(kRows) * kColumns);
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const double distance = std::hypot(column - kBeamColumn, row - kBeamRow);
      double expected = 1.5 + 40.0 * std::exp(-distance / 25.0);
      for (const Ring& ring : kRings)
        expected += ring.peak * std::exp(-0.5 * std::pow((distance - ring.radius) / ring.width, 2));
      mean[static_cast<size_t>(row) * kColumns + column] = expected;
    }
  }
  for (const Spot& spot : spotsOf(frame, random)) {
    const double norm = spot.counts / (2.0 * std::numbers::pi * spot.sigma * spot.sigma);
    for (int row = static_cast<int>(spot.row) - 4; row <= static_cast<int>(spot.row) + 4; ++row)
      for (int column = static_cast<int>(spot.column) - 4; column <= static_cast<int>(spot.column) + 4; ++column)
        if (row >= 0 && row < kRows && column >= 0 && column < kColumns)
          mean[static_cast<size_t>(row) * kColumns + column] +=
              norm * std::exp(-0.5 * (std::pow((column - spot.column) / spot.sigma, 2) +
                                      std::pow((row - spot.row) / spot.sigma, 2)));
  }
  std::vector<uint64_t> pixels(mean.size());
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const size_t k = static_cast<size_t>(row) * kColumns + column;
      pixels[k] = inGap(row, column) ? kTypeMaximum : std::min(kTypeMaximum, poisson(random, mean[k]));
    }
  }
  return pixels;
}

uint64_t maskOf(int row, int column) {
  if (inGap(row, column)) return kMaskGap;
  const int hash = (37 * row + 101 * column) % 1999;
  if (hash == 0) return kMaskDefective;
  if (hash == 7) return kMaskNoisy;
  if (hash == 11) return kMaskIgnored;
  if (hash == 13) return kMaskDefective | kMaskIgnored;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_sample DIR   (writes DIR/sample_master.h5 and DIR/data_00000N.h5)\n";
    return 2;
  }
  try {
    std::vector<std::vector<uint64_t>> frames;
    for (int frame = 0; frame < kFrames; ++frame) frames.push_back(makeFrame(frame));

    fixture::SeriesOptions options;
    options.format = fixture::Format::Earliest;    // superblock 0, as most detector writers produce
    options.dataFormat = fixture::Format::Latest;  // data files with a fixed array chunk index
    options.nx = kColumns;
    options.ny = kRows;
    options.frames = kFrames;
    options.framesPerFile = kFramesPerFile;
    options.pixelType = fixture::u16();
    options.filter = fixture::Filter::Bitshuffle;
    options.pixel = [&frames](int frame, int row, int column) {
      return frames[static_cast<size_t>(frame)][static_cast<size_t>(row) * kColumns + column];
    };
    options.mask = maskOf;
    options.maskType = fixture::u32();
    options.masterName = "sample_master.h5";
    const fixture::WrittenSeries written = fixture::writeSeries(argv[1], options);
    writeGeometry(written.master);
    std::cout << "wrote " << written.master;
    for (const std::string& file : written.dataFiles) std::cout << " " << file;
    std::cout << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "make_sample: " << error.what() << "\n";
    return 1;
  }
}
