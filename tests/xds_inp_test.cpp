// zorbel xds-inp on series whose masters hold NXmx metadata in several units, the detector
// writer's own paths, and parts missing or unusable: every value converted from its stored
// units and named by its source, every gap a commented line saying what is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/H5Writer.h"
#include "support/ToolRun.h"

namespace {

using fixture::H5Writer;
using Kind = H5Writer::StringKind;

// The trailing slash lets each case append a bare dataset name to it.
constexpr const char* kDetector = "/entry/instrument/detector/";

// A scalar float with its units attribute (none when units is empty).
void quantity(H5Writer& file, const std::string& path, double value, const std::string& units,
              Kind kind = Kind::Fixed) {
  file.scalar(path, fixture::f64(), value);
  // Empty units leave the attribute off altogether instead of writing an empty one; the case with
  // unusable parts depends on that to get "without a units attribute".
  if (!units.empty()) file.stringAttribute(path, "units", units, kind);
}

// A one-dimensional float dataset (the angle of each frame) with its units.
void angles(H5Writer& file, const std::string& path, const std::vector<double>& values, const std::string& units) {
  // The writer takes raw bytes, so the doubles are copied as they lie in memory and described as
  // f64 in the dataset call.
  std::vector<char> bytes(values.size() * sizeof(double));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  file.dataset(path, fixture::f64(), {values.size()}, bytes);
  file.stringAttribute(path, "units", units);
}

// One master to build and the output it must give. The metadata function runs on a master that
// writeSeries has already filled, so it adds only what the case is about. Lines not listed in a
// case are not checked.
struct Case {
  std::string name;
  std::function<void(H5Writer&)> metadata;
  std::vector<std::string> lines;  // each must be a whole line of the output
};

std::vector<Case> cases() {
  // The lambdas below capture this string by value, because they are called after cases() has
  // returned, when a reference to it would dangle.
  const std::string d = kDetector;
  return {
      {"NXmx paths in metres, degrees and pixels",
       [d](H5Writer& f) {
    // Only the attribute is added, since the series already holds the pixel size, 7.5e-05. Read as
    // metres that is 0.075 mm, the value expected for QX and QY.
    f.stringAttribute(d + "x_pixel_size", "units", "m");
    f.stringAttribute(d + "y_pixel_size", "units", "m", Kind::Variable);
    quantity(f, d + "beam_center_x", 131.25, "pixels");
    quantity(f, d + "beam_center_y", 90.5, "pixel", Kind::Variable);
    // Lengths come out in millimetres, so 0.12 m must be printed as 120. The wavelength is the
    // exception and comes out in angstrom.
    quantity(f, d + "distance", 0.12, "m");
    quantity(f, "/entry/instrument/beam/incident_wavelength", 0.9795, "angstrom", Kind::Variable);
    // No omega_increment or range average is written here, so the oscillation has to come from the
    // angles themselves: 10.1 - 10.0 = 0.1, with the first angle as the start.
    angles(f, "/entry/sample/goniometer/omega", {10.0, 10.1, 10.2, 10.3, 10.4}, "deg");
    quantity(f, d + "sensor_thickness", 0.00045, "m");
    f.scalarInt(d + "saturation_value", fixture::i32(), 65535);
       },
       {"QX= 0.075  ! /entry/instrument/detector/x_pixel_size", "QY= 0.075  ! /entry/instrument/detector/y_pixel_size",
        "ORGX= 131.25  ! /entry/instrument/detector/beam_center_x",
        "ORGY= 90.5  ! /entry/instrument/detector/beam_center_y",
        "DETECTOR_DISTANCE= 120  ! /entry/instrument/detector/distance",
        "X-RAY_WAVELENGTH= 0.9795  ! /entry/instrument/beam/incident_wavelength",
        "STARTING_ANGLE= 10  ! /entry/sample/goniometer/omega",
        "OSCILLATION_RANGE= 0.1  ! /entry/sample/goniometer/omega (difference of the first two angles)",
        "SENSOR_THICKNESS= 0.45  ! /entry/instrument/detector/sensor_thickness",
        "OVERLOAD= 65535  ! /entry/instrument/detector/saturation_value"}},
      {"other units: mm, nm, rad, um, a beam centre as a length",
       [d](H5Writer& f) {
    f.stringAttribute(d + "x_pixel_size", "units", "m");
    f.stringAttribute(d + "y_pixel_size", "units", "m");
    // The centre and the pixel size are stored in different units, so both must be converted
    // before dividing. The expected line then names both datasets as its source.
    quantity(f, d + "beam_center_x", 9.84375, "mm");   // 131.25 pixels of 0.075 mm
    quantity(f, d + "beam_center_y", 0.0067875, "m");  // 90.5 pixels
    quantity(f, d + "distance", 250.5, "mm");
    // 0.1 nm is 1 angstrom.
    quantity(f, "/entry/instrument/beam/incident_wavelength", 0.1, "nm");
    // 0.5 rad is 28.64789 degrees. The step between the two angles would be about 5.73 degrees, so
    // the expected 0.1 can only come from omega_increment below, which shows that a stored
    // increment goes before the difference.
    angles(f, "/entry/sample/goniometer/omega", {0.5, 0.6}, "rad");
    quantity(f, "/entry/sample/goniometer/omega_increment", 0.00174532925199, "rad");
    quantity(f, d + "sensor_thickness", 320, "um");
       },
       {"ORGX= 131.25  ! /entry/instrument/detector/beam_center_x / /entry/instrument/detector/x_pixel_size",
        "ORGY= 90.5  ! /entry/instrument/detector/beam_center_y / /entry/instrument/detector/y_pixel_size",
        "DETECTOR_DISTANCE= 250.5  ! /entry/instrument/detector/distance",
        "X-RAY_WAVELENGTH= 1  ! /entry/instrument/beam/incident_wavelength",
        "STARTING_ANGLE= 28.64789  ! /entry/sample/goniometer/omega",
        "OSCILLATION_RANGE= 0.1  ! /entry/sample/goniometer/omega_increment",
        "SENSOR_THICKNESS= 0.32  ! /entry/instrument/detector/sensor_thickness"}},
      {"the detector writer's own paths, phi turning while omega stands",
       [d](H5Writer& f) {
    quantity(f, d + "detector_distance", 0.15, "m");
    quantity(f, "/entry/instrument/beam/wavelength", 1.2, "A");
    // Omega is present but does not move: equal angles and an average range of 0. Both the start
    // and the oscillation must therefore come from phi, although omega could be read without
    // error.
    angles(f, "/entry/sample/goniometer/omega", {0, 0}, "deg");
    quantity(f, "/entry/sample/goniometer/omega_range_average", 0, "deg");
    angles(f, "/entry/sample/goniometer/phi", {45, 45.25}, "degree");
    quantity(f, "/entry/sample/goniometer/phi_range_average", 0.25, "degrees");
    // This case writes no saturation_value, so OVERLOAD has to fall back to the cutoff and name
    // that path.
    f.scalarInt(d + "detectorSpecific/countrate_correction_count_cutoff", fixture::u32(), 12345);
       },
       {"DETECTOR_DISTANCE= 150  ! /entry/instrument/detector/detector_distance",
        "X-RAY_WAVELENGTH= 1.2  ! /entry/instrument/beam/wavelength",
        "STARTING_ANGLE= 45  ! /entry/sample/goniometer/phi",
        "OSCILLATION_RANGE= 0.25  ! /entry/sample/goniometer/phi_range_average",
        "OVERLOAD= 12345  ! /entry/instrument/detector/detectorSpecific/countrate_correction_count_cutoff"}},
      {"parts missing or unusable",
       [d](H5Writer& f) {
    // A number without units is refused, not assumed to be in metres; the line repeats the stored
    // value so that the user can fill it in.
    quantity(f, d + "distance", 0.12, "");
    // An unknown unit is reported in the same words as a known unit of the wrong kind, such as the
    // deg on the thickness below.
    quantity(f, "/entry/instrument/beam/incident_wavelength", 0.98, "furlong");
    quantity(f, d + "sensor_thickness", 0.45, "deg");
    // Leaving out beam_center_y gives the second kind of gap: ORGY is reported as not in the
    // master, while ORGX explains why its stored value cannot be used.
    quantity(f, d + "beam_center_x", 9.84375, "mm");  // a length, and the pixel size has no units
       },
       {"!QX=  ! /entry/instrument/detector/x_pixel_size holds 7.5e-05 without a units attribute",
        "!ORGX=  ! /entry/instrument/detector/beam_center_x is a length, and the pixel size is unknown "
        "(/entry/instrument/detector/x_pixel_size holds 7.5e-05 without a units attribute)",
        "!ORGY=  ! not in the master: /entry/instrument/detector/beam_center_y",
        "!DETECTOR_DISTANCE=  ! /entry/instrument/detector/distance holds 0.12 without a units attribute",
        "!X-RAY_WAVELENGTH=  ! /entry/instrument/beam/incident_wavelength holds 0.98 in units 'furlong', not a length",
        "!STARTING_ANGLE=  ! not in the master: /entry/sample/goniometer/omega or /entry/sample/transformations/omega",
        "!SENSOR_THICKNESS=  ! /entry/instrument/detector/sensor_thickness holds 0.45 in units 'deg', not a length",
        "!OVERLOAD=  ! not in the master: /entry/instrument/detector/saturation_value or "
        "/entry/instrument/detector/detectorSpecific/countrate_correction_count_cutoff"}},
      };
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whole lines are compared, so a value commented out with a leading '!' or followed by a different
// source does not match.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// Every case gets its own directory and a freshly written series, so no metadata carries over from
// one case to the next.
TEST(XdsInput, ValuesConvertedFromTheirUnitsAndNamedByTheirSource) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    fixture::SeriesOptions options;
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), options);
    {
      // The block ends the writer's lifetime before the tool opens the same file.
      H5Writer master(written.master);
      c.metadata(master);
      master.close();
    }
    const tool::ToolRun run = tool::runTool({"xds-inp", written.master});
    // Status 0 is required for the case with gaps too: missing metadata costs lines, not the run.
    // A failed run ends the whole test here, whereas a missing line below is only recorded and the
    // remaining ones are still checked.
    ASSERT_TRUE(run.exited && run.status == 0) << tool::describe(run);
    const std::vector<std::string> lines = linesOf(run.out);
    for (const std::string& line : c.lines) EXPECT_TRUE(hasLine(lines, line)) << line << "\n" << run.out;
  }
}

// What the module and the file system determine: the template, the module, the frames.
TEST(XdsInput, FrameTemplateModuleAndRange) {
  fixture::TempDir dir;
  fixture::SeriesOptions options;
  // Differs from the 5 frames the default options give, so DATA_RANGE= 1 7 cannot come from a
  // fixed count.
  options.frames = 7;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), options);
  const tool::ToolRun run = tool::runTool({"xds-inp", written.master});
  ASSERT_TRUE(run.exited && run.status == 0) << tool::describe(run);
  const std::vector<std::string> lines = linesOf(run.out);
  // Made absolute and normalised by text only, so symbolic links in the temporary path stay as
  // they are. The module path below is canonical, with links resolved.
  const std::string folder = std::filesystem::absolute(dir.path()).lexically_normal().string();
  EXPECT_TRUE(hasLine(lines, "NAME_TEMPLATE_OF_DATA_FRAMES= " + folder +
                                 "/series_??????.h5  ! the master's name with ?????? for master"))
      << run.out;
  const std::string module =
      std::filesystem::canonical(std::filesystem::path(tool::kToolPath).parent_path() / "libzorbel.so").string();
  EXPECT_TRUE(hasLine(lines, "LIB= " + module + "  ! the module this tool loaded")) << run.out;
  EXPECT_TRUE(hasLine(lines, "DATA_RANGE= 1 7  ! plugin_get_header")) << run.out;
  EXPECT_TRUE(hasLine(lines, "NX= 24 NY= 16  ! plugin_get_header")) << run.out;
  EXPECT_EQ(run.out.find("This is zorbel"), std::string::npos) << "the banner stays off the lines";

  // A master whose name holds no "master" gives no template to guess.
  const std::string renamed = dir.file("run1.h5");
  // Only the master is renamed; the tool must still succeed and replace just the template by a
  // commented line.
  std::filesystem::rename(written.master, renamed);
  const tool::ToolRun other = tool::runTool({"xds-inp", renamed});
  ASSERT_TRUE(other.exited && other.status == 0) << tool::describe(other);
  EXPECT_NE(other.out.find("!NAME_TEMPLATE_OF_DATA_FRAMES=  ! the master's name " + folder +
                           "/run1.h5 holds no 'master' to replace by ??????"),
            std::string::npos)
      << other.out;
}

// A units attribute whose datatype reaches past its message: the value is refused with the
// reader's message, the other lines still come.
TEST(XdsInput, DamagedUnitsAttributeIsReportedNotFollowed) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), fixture::SeriesOptions{});
  {
    H5Writer master(written.master);
    quantity(master, std::string(kDetector) + "distance", 0.12, "m");
    master.close();
  }
  std::vector<char> bytes = fixture::readFileBytes(written.master);
  // The length is passed explicitly because a plain literal would end at the first null byte.
  // "units" and its terminator take 6 bytes, and two more pad the name to 8.
  const std::string name("units\0\0\0", 8);  // a version-1 attribute name, padded to 8 bytes
  // The first match in the file is the one damaged, so it has to be the attribute on distance.
  const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  // Without a match the offsets below would point outside the attribute.
  ASSERT_NE(at, bytes.end());
  // In a version-1 message 8 bytes precede the name: version, a reserved byte, then two bytes each
  // for the sizes of name, datatype and dataspace. The version is thus at -8 and the datatype size
  // at -4 and -3.
  const auto nameStart = static_cast<size_t>(at - bytes.begin());
  ASSERT_EQ(bytes[nameStart - 8], 1) << "attribute message version 1";
  // Little-endian ff 7f makes the size 0x7fff, or 32767 bytes, far more than the message holds.
  bytes[nameStart - 4] = '\xff';  // datatype size, low byte
  bytes[nameStart - 3] = '\x7f';
  fixture::writeFileBytes(written.master, bytes);

  const tool::ToolRun run = tool::runTool({"xds-inp", written.master});
  ASSERT_TRUE(run.exited && run.status == 0) << tool::describe(run);
  // The text stops at "0x" because the address that follows depends on how the file was laid out.
  EXPECT_NE(run.out.find("!DETECTOR_DISTANCE=  ! /entry/instrument/detector/distance cannot be read: malformed file: "
                         "attribute message at 0x"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("DATA_RANGE= 1 5"), std::string::npos) << run.out;
}
