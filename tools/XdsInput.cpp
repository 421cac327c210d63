/*
 * Builds the host's input lines for one series. The module's header and path give the first lines
 * directly, while the geometry comes from the metadata as readings that hold either a value with
 * its source or a problem. Each reading becomes an active line or a commented-out one, so a
 * missing value still leaves its keyword in the list. The functions only return text; printing is
 * left to the caller.
 */
#include "XdsInput.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

constexpr const char* kTemplateWord = "master";
constexpr const char* kTemplateMarks = "??????";
constexpr const char* kFromHeader = "plugin_get_header";

// Whole numbers as they are (a count cut-off of millions); others to seven significant
// digits, which is what a 32-bit float stored in the master holds.
std::string number(double value) {
  // Doubles hold every whole number below this limit exactly, and its digits fit the buffer.
  constexpr double kExactWhole = 1e15;
  char text[32];
  // 4294967295 is written in full, where seven digits would give 4.294967e+09. A 32-bit 0.12,
  // which widens to 0.1199999973, takes the other form and comes out as 0.12.
  if (value == std::floor(value) && std::fabs(value) < kExactWhole)
    std::snprintf(text, sizeof text, "%.0f", value);
  else
    std::snprintf(text, sizeof text, "%.7g", value);
  return text;
}

std::string found(const std::string& keyword, const std::string& value, const std::string& source) {
  return keyword + "= " + value + "  ! " + source;
}

// The leading "!" makes the whole line a comment to the host until the user removes it and fills
// in a value.
std::string missing(const std::string& keyword, const std::string& problem) {
  return "!" + keyword + "=  ! " + problem;
}

std::string line(const std::string& keyword, const Reading& reading) {
  return reading.value ? found(keyword, number(*reading.value), reading.source) : missing(keyword, reading.problem);
}

}  // namespace

std::string frameNameTemplate(const std::string& master) {
  const std::filesystem::path path(master);
  std::string name = path.filename().string();
  const size_t word = name.rfind(kTemplateWord);
  if (word == std::string::npos) return {};
  name.replace(word, std::char_traits<char>::length(kTemplateWord), kTemplateMarks);
  return (path.parent_path() / name).string();
}

std::vector<std::string> xdsInputLines(const std::string& master, const std::string& modulePath,
                                       const ModuleHeader& header, const SeriesMetadata& metadata) {
  std::vector<std::string> lines;
  const std::string frames = frameNameTemplate(master);
  // An empty template means the name could not be converted, so the line states that instead of
  // giving a name.
  lines.push_back(frames.empty()
                      ? missing("NAME_TEMPLATE_OF_DATA_FRAMES", "the master's name " + master + " holds no '" +
                                                                    kTemplateWord + "' to replace by " + kTemplateMarks)
                      : found("NAME_TEMPLATE_OF_DATA_FRAMES", frames,
                              std::string("the master's name with ") + kTemplateMarks + " for " + kTemplateWord));
  lines.push_back(found("LIB", modulePath, "the module this tool loaded"));
  // Covers the whole series, with frames counted from 1: six frames give "1 6".
  lines.push_back(found("DATA_RANGE", "1 " + std::to_string(header.frameCount), kFromHeader));
  // Written out by hand because two keywords share this line, and found() takes one.
  lines.push_back("NX= " + std::to_string(header.nx) + " NY= " + std::to_string(header.ny) + "  ! " + kFromHeader);
  lines.push_back(line("QX", metadata.pixelSize('x')));
  lines.push_back(line("QY", metadata.pixelSize('y')));
  lines.push_back(line("ORGX", metadata.beamCentre('x')));
  lines.push_back(line("ORGY", metadata.beamCentre('y')));
  // The distance may sit under either path. The host takes it in millimetres while a master may
  // state metres, so the wanted unit goes along with the paths.
  lines.push_back(line("DETECTOR_DISTANCE", metadata.read({"/entry/instrument/detector/distance",
                                                           "/entry/instrument/detector/detector_distance"},
                                                          Unit::Millimetre)));
  lines.push_back(line("X-RAY_WAVELENGTH", metadata.read({"/entry/instrument/beam/incident_wavelength",
                                                          "/entry/instrument/monochromator/wavelength",
                                                          "/entry/instrument/beam/wavelength"},
                                                         Unit::Angstrom)));
  // Read once for both lines below; start and step are separate readings, so one can be missing
  // while the other is given.
  const SeriesMetadata::Rotation rotation = metadata.rotation();
  lines.push_back(line("STARTING_ANGLE", rotation.start));
  lines.push_back(line("OSCILLATION_RANGE", rotation.step));
  lines.push_back(
      line("SENSOR_THICKNESS", metadata.read({"/entry/instrument/detector/sensor_thickness"}, Unit::Millimetre)));
  lines.push_back(
      line("OVERLOAD", metadata.read({"/entry/instrument/detector/saturation_value",
                                      "/entry/instrument/detector/detectorSpecific/countrate_correction_count_cutoff"},
                                     Unit::Count)));
  return lines;
}
