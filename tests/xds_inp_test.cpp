// zorbel xds-inp on series whose masters hold NXmx metadata in several units, the detector
// writer's own paths, and parts missing or unusable: every value converted from its stored
// units and named by its source, every gap a commented line saying what is missing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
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

// The trailing slash lets dataset names be appended directly. Functions that build paths copy it
// into a std::string first, because two char pointers cannot be joined with +.
constexpr const char* kDetector = "/entry/instrument/detector/";

// A scalar float with its units attribute (none when units is empty).
void quantity(H5Writer& file, const std::string& path, double value, const std::string& units,
              Kind kind = Kind::Fixed) {
  // The dataset is written before its attribute, which is attached to the object at the same path.
  // With empty units the value stays in the file as a bare number, which is how the case of
  // unusable parts gets a distance that exists but cannot be converted.
  file.scalar(path, fixture::f64(), value);
  if (!units.empty()) file.stringAttribute(path, "units", units, kind);
}

// A one-dimensional float dataset (the angle of each frame) with its units.
void angles(H5Writer& file, const std::string& path, const std::vector<double>& values, const std::string& units) {
  // The doubles are copied byte for byte as they lie in memory, so the f64() type given to the
  // dataset has to describe this machine's own double.
  std::vector<char> bytes(values.size() * sizeof(double));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  file.dataset(path, fixture::f64(), {values.size()}, bytes);
  file.stringAttribute(path, "units", units);
}

// NXmx geometry: pixel sizes in metres, the detector module's pixel directions and the
// rotation axis as `vector` attributes (NeXus frame), the angle of each frame.
struct Geometry {
  // The expected lines show how the frames relate: x and y change sign and z is kept. So fast -1 0
  // 0 is expected as X-AXIS 1 0 0, and slow 0 -1 0 as Y-AXIS 0 1 0.
  std::vector<double> fast = {-1, 0, 0}, slow = {0, -1, 0};  // the common NXmx detector
  std::vector<double> axis = {-1, 0, 0};
  // Three angles are enough for a series of five frames, since without a stored increment the
  // range is expected from the first two: 0.1 - 0 = 0.1 degrees.
  std::vector<double> omega = {0, 0.1, 0.2};
  // The host's distance is in millimetres, so 0.12 m is expected as 120.
  double distanceMetres = 0.12;
  // The beam centre (column, row) and its units; none written when units is empty.
  double beamX = 12.5, beamY = 7.25;
  // Column and row have separate units so that a case can mix them, as the decreasing scan does
  // with mm and m.
  std::string beamXUnits = "pixel", beamYUnits = "pixel";
};

// Adds a full set of metadata to a master that writeSeries has already made. The pixel sizes must
// exist beforehand: only their units are added here, the values 7.5e-05 being the series' own.
// Call it once per master, and add a case's extra attributes after it, since they attach to
// datasets created here.
void nxmx(H5Writer& f, const Geometry& g) {
  const std::string d = kDetector;
  f.stringAttribute(d + "x_pixel_size", "units", "m");
  f.stringAttribute(d + "y_pixel_size", "units", "m");
  quantity(f, d + "distance", g.distanceMetres, "m");
  quantity(f, "/entry/instrument/beam/incident_wavelength", 0.9795, "angstrom");
  // The first element spells out std::pair so that the list's element type can be deduced; the
  // second can then be a plain braced pair.
  for (const auto& [name, direction] : {std::pair{"fast_pixel_direction", g.fast}, {"slow_pixel_direction", g.slow}}) {
    // The dataset's own value is the pixel step along that direction; the direction itself sits in
    // the vector attribute, which is the source the expected lines name.
    quantity(f, d + "module/" + name, 7.5e-05, "m");
    f.numberAttribute(d + "module/" + name, "vector", direction, fixture::f64());
  }
  angles(f, "/entry/sample/goniometer/omega", g.omega, "deg");
  // The axis is stored in 32-bit floats while the pixel directions use 64-bit ones, so both widths
  // pass through the reader. The components used here, 0, 1 and -1, are exact in either.
  f.numberAttribute("/entry/sample/goniometer/omega", "vector", g.axis, fixture::f32());
  if (!g.beamXUnits.empty()) quantity(f, d + "beam_center_x", g.beamX, g.beamXUnits);
  if (!g.beamYUnits.empty()) quantity(f, d + "beam_center_y", g.beamY, g.beamYUnits);
}

// One row of a table: metadata prepares the master, then runCases compares the tool's output with
// the two lists. An empty warnings list is itself an expectation: status 0 and no "warning" in
// standard error.
struct Case {
  std::string name;
  // Called on the open master after writeSeries has filled it and before the tool starts; runCases
  // closes the file, so the callback must not.
  std::function<void(H5Writer&)> metadata;
  std::vector<std::string> lines;     // each must be a whole line of the output
  std::vector<std::string> warnings;  // each must be in standard error (and the status 1)
};

// The expected geometry lines are worked out by hand from the host's conventions: a
// right-handed laboratory frame, DIRECTION_OF_DETECTOR_X-AXIS along increasing columns,
// ORGX/ORGY the point of the detector plane nearest the sample in pixels, DETECTOR_DISTANCE
// positive when X-AXIS x Y-AXIS points away from the sample, a positive OSCILLATION_RANGE
// about ROTATION_AXIS. Its template for a detector normal to the beam at a horizontal
// spindle reads X-AXIS 1 0 0, Y-AXIS 0 1 0, beam 0 0 1, ROTATION_AXIS 1 0 0.
std::vector<Case> geometryCases() {
  // The lambdas capture this string by value because they run in runCases, after this function has
  // returned; a reference would dangle by then.
  const std::string d = kDetector;
  return {
      {"the common NXmx detector normal to the beam: the host's template",
       [d](H5Writer& f) { nxmx(f, Geometry{}); },
       {"!DETECTOR=  ! for the user: the host's name of the detector family (its documentation lists them)",
        "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0  ! /entry/instrument/detector/module/fast_pixel_direction@vector",
        "DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0  ! /entry/instrument/detector/module/slow_pixel_direction@vector",
        "INCIDENT_BEAM_DIRECTION= 0 0 1  ! along the beam, as NXmx has it",
        "ROTATION_AXIS= 1 0 0  ! /entry/sample/goniometer/omega@vector",
        "ORGX= 12.5  ! /entry/instrument/detector/beam_center_x",
        "ORGY= 7.25  ! /entry/instrument/detector/beam_center_y",
        "DETECTOR_DISTANCE= 120  ! /entry/instrument/detector/distance",
        "STARTING_ANGLE= 0  ! /entry/sample/goniometer/omega",
        "OSCILLATION_RANGE= 0.1  ! /entry/sample/goniometer/omega (difference of the first two angles)",
        "MINIMUM_VALID_PIXEL_VALUE= 0  ! the module delivers masked pixels as -1 and -2",
        "DATA_RANGE= 1 5  ! plugin_get_header", "SPOT_RANGE= 1 5  ! every frame",
        "BACKGROUND_RANGE= 1 5  ! the frames of the first 5 degrees"},
       {}},
      {"a decreasing scan: a positive range about the reversed axis",
       [d](H5Writer& f) {
    Geometry g;
    // The first two angles give 9.5 - 10 = -0.5. The host wants a positive range, so the axis, the
    // starting angle and the range all change sign together: 1 0 0 becomes -1 0 0, 10 becomes -10,
    // -0.5 becomes 0.5. Changing only some of them would describe a different rotation.
    g.omega = {10, 9.5, 9};
    g.beamX = 0.9;  // 12 pixels of 0.075 mm
    g.beamXUnits = "mm";
    // 0.0006 m is 0.6 mm, and 0.6 / 0.075 = 8 pixels.
    g.beamY = 0.0006;
    g.beamYUnits = "m";
    nxmx(f, g);
       },
       {"ROTATION_AXIS= -1 0 0  ! /entry/sample/goniometer/omega@vector, reversed: the angle decreases",
        "STARTING_ANGLE= -10  ! /entry/sample/goniometer/omega, negated with the axis",
        "OSCILLATION_RANGE= 0.5  ! /entry/sample/goniometer/omega (difference of the first two angles), negated with "
        "the axis",
        "ORGX= 12  ! /entry/instrument/detector/beam_center_x / /entry/instrument/detector/x_pixel_size",
        "ORGY= 8  ! /entry/instrument/detector/beam_center_y / /entry/instrument/detector/y_pixel_size",
        "BACKGROUND_RANGE= 1 5  ! the frames of the first 5 degrees"},
       {}},
      {"a constant angle",
       [d](H5Writer& f) {
    Geometry g;
    // Two equal angles give a range of 0, which cannot be used: the line is expected commented out
    // with a warning, and the background falls back to one frame because 5 degrees can no longer
    // be turned into a frame count.
    g.omega = {5, 5};
    nxmx(f, g);
       },
       {"!OSCILLATION_RANGE= 0  ! /entry/sample/goniometer/omega (difference of the first two angles): the angle does "
        "not change from frame to frame",
        "BACKGROUND_RANGE= 1 1  ! the first frame (the rotation per frame is unknown)"},
       {"OSCILLATION_RANGE= 0: /entry/sample/goniometer/omega (difference of the first two angles): the angle does not "
        "change from frame to frame"}},
      {"a detector turned by 90 degrees about the beam",
       [d](H5Writer& f) {
    Geometry g;
    // In the host's frame X-AXIS is 0 1 0 and Y-AXIS -1 0 0, whose cross product is still 0 0 1.
    // The normal stays along the beam, so the beam centre and the distance must come through
    // unchanged.
    g.fast = {0, -1, 0};  // columns run up in the NeXus frame, rows along +x
    g.slow = {1, 0, 0};
    g.axis = {0, 1, 0};
    nxmx(f, g);
       },
       {"DIRECTION_OF_DETECTOR_X-AXIS= 0 1 0  ! /entry/instrument/detector/module/fast_pixel_direction@vector",
        "DIRECTION_OF_DETECTOR_Y-AXIS= -1 0 0  ! /entry/instrument/detector/module/slow_pixel_direction@vector",
        "ROTATION_AXIS= 0 -1 0  ! /entry/sample/goniometer/omega@vector",
        "ORGX= 12.5  ! /entry/instrument/detector/beam_center_x",
        "DETECTOR_DISTANCE= 120  ! /entry/instrument/detector/distance"},
       {}},
      {"a detector swung by 30 degrees about the vertical",
       [d](H5Writer& f) {
    Geometry g;
    // Changing the sign of x gives X-AXIS 0.8660254 0 0.5. The slow direction keeps its default,
    // so the tilt moves the origin along columns only and ORGY stays 8.
    g.fast = {-std::cos(M_PI / 6), 0, std::sin(M_PI / 6)};
    g.distanceMetres = 0.1;
    // Column 12 lies inside the 24 columns, so ORGX is expected as a live line although the moved
    // origin, 12 - 666.6667 = -654.6667, is far outside. The frame limit concerns the stored beam
    // centre, not the computed origin.
    g.beamX = 12;
    g.beamY = 8;
    nxmx(f, g);
       },
       // Normal (-sin 30, 0, cos 30): distance 100 cos 30; the beam meets the detector
       // 100 sin 30 mm = 666.667 pixels along X-AXIS from the origin.
       {"DIRECTION_OF_DETECTOR_X-AXIS= 0.8660254 0 0.5  ! "
        "/entry/instrument/detector/module/fast_pixel_direction@vector",
        "ORGX= -654.6667  ! /entry/instrument/detector/beam_center_x, moved to the point nearest the sample (the "
        "detector is tilted)",
        "ORGY= 8  ! /entry/instrument/detector/beam_center_y",
        "DETECTOR_DISTANCE= 86.60254  ! /entry/instrument/detector/distance, along the detector's normal"},
       {}},
      {"the same swing as a two_theta rotation that the module depends on",
       [d](H5Writer& f) {
    Geometry g;
    // The directions keep their untilted defaults and the swing comes from the rotation alone.
    // Turning -1 0 0 by 30 degrees about 0 1 0 gives -cos 30, 0, sin 30, the fast vector of the
    // previous case, so the numbers must agree with it.
    g.distanceMetres = 0.1;
    g.beamX = 12;
    g.beamY = 8;
    nxmx(f, g);
    const std::string twoTheta = d + "transformations/two_theta";
    quantity(f, twoTheta, 30, "deg");
    f.numberAttribute(twoTheta, "vector", {0, 1, 0}, fixture::f64());
    f.stringAttribute(twoTheta, "transformation_type", "rotation");
    // In NeXus a depends_on of "." ends the chain, so this is the only rotation to apply.
    f.stringAttribute(twoTheta, "depends_on", ".");
    // Both directions hang on the rotation. The slow one is parallel to its axis and keeps its
    // value, yet its line must still name the rotation as part of the source.
    for (const char* name : {"fast_pixel_direction", "slow_pixel_direction"})
      f.stringAttribute(d + "module/" + name, "depends_on", twoTheta);
       },
       {"DIRECTION_OF_DETECTOR_X-AXIS= 0.8660254 0 0.5  ! "
        "/entry/instrument/detector/module/fast_pixel_direction@vector, "
        "turned by /entry/instrument/detector/transformations/two_theta (30 deg)",
        "DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0  ! /entry/instrument/detector/module/slow_pixel_direction@vector, turned "
        "by "
        "/entry/instrument/detector/transformations/two_theta (30 deg)",
        "ORGX= -654.6667  ! /entry/instrument/detector/beam_center_x, moved to the point nearest the sample (the "
        "detector is tilted)",
        "DETECTOR_DISTANCE= 86.60254  ! /entry/instrument/detector/distance, along the detector's normal"},
       {}},
      {"a dependency that is not there",
       [d](H5Writer& f) {
    nxmx(f, Geometry{});
    // The path has no leading slash, so it is resolved from the group that holds the dataset, here
    // detector/module/, as the expected message shows. The unturned direction is not offered as a
    // value, because the missing rotation could have changed it.
    f.stringAttribute(d + "module/fast_pixel_direction", "depends_on", "transformations/missing");
       },
       {"!DIRECTION_OF_DETECTOR_X-AXIS=  ! /entry/instrument/detector/module/fast_pixel_direction@vector depends on "
        "/entry/instrument/detector/module/transformations/missing, which is not in the master"},
       {"DIRECTION_OF_DETECTOR_X-AXIS= /entry/instrument/detector/module/fast_pixel_direction@vector depends on"}},
      {"a beam centre outside the frame, an overload above the 16-bit maximum",
       [d](H5Writer& f) {
    Geometry g;
    // The frames have 24 columns. The value is kept in the commented line so that the user can see
    // what was stored.
    g.beamX = 1033.5;
    nxmx(f, g);
    // The cutoff does not fit in 16 bits, so two OVERLOAD lines are expected: the stored value
    // commented out, and a live one with 65534.
    f.scalarInt(d + "detectorSpecific/countrate_correction_count_cutoff", fixture::u32(), 765063);
       },
       {"!ORGX= 1033.5  ! /entry/instrument/detector/beam_center_x is outside the frame's 24 pixels",
        "!OVERLOAD= 765063  ! /entry/instrument/detector/detectorSpecific/countrate_correction_count_cutoff is above "
        "65535, the largest value 16-bit frames hold",
        "OVERLOAD= 65534  ! the largest value 16-bit frames deliver"},
       {"ORGX= 1033.5: /entry/instrument/detector/beam_center_x is outside the frame's 24 pixels",
        "OVERLOAD= 765063: /entry/instrument/detector/detectorSpecific/countrate_correction_count_cutoff is above"}},
      };
}

// These cases add their datasets one by one instead of calling nxmx, so no direction or axis
// vectors are present. The usual orientation is then assumed and said so in the line, without a
// warning: the first case expects status 0.
std::vector<Case> unitCases() {
  const std::string d = kDetector;
  return {
      {"NXmx paths in metres, degrees and pixels",
       [d](H5Writer& f) {
    f.stringAttribute(d + "x_pixel_size", "units", "m");
    // The same attribute is stored as a variable-length string here and with the default kind
    // above, since HDF5 keeps the two kinds differently and writers use both.
    f.stringAttribute(d + "y_pixel_size", "units", "m", Kind::Variable);
    quantity(f, d + "beam_center_x", 13.25, "pixels");
    quantity(f, d + "beam_center_y", 9.5, "pixel", Kind::Variable);
    quantity(f, d + "distance", 0.12, "m");
    quantity(f, "/entry/instrument/beam/incident_wavelength", 0.9795, "angstrom", Kind::Variable);
    // In binary 10.1 - 10.0 is slightly less than 0.1, so the expected 0.1 also depends on the
    // output being rounded; the longer expected values show seven significant digits.
    angles(f, "/entry/sample/goniometer/omega", {10.0, 10.1, 10.2, 10.3, 10.4}, "deg");
    quantity(f, d + "sensor_thickness", 0.00045, "m");
    // In 16 bits 65535 has all bits set, which reads as -1, the mark of a masked pixel. The
    // highest count that can still arrive is therefore 65534.
    f.scalarInt(d + "saturation_value", fixture::i32(), 65535);
       },
       {"QX= 0.075  ! /entry/instrument/detector/x_pixel_size", "QY= 0.075  ! /entry/instrument/detector/y_pixel_size",
        "ORGX= 13.25  ! /entry/instrument/detector/beam_center_x",
        "ORGY= 9.5  ! /entry/instrument/detector/beam_center_y",
        "DETECTOR_DISTANCE= 120  ! /entry/instrument/detector/distance",
        "X-RAY_WAVELENGTH= 0.9795  ! /entry/instrument/beam/incident_wavelength",
        "STARTING_ANGLE= 10  ! /entry/sample/goniometer/omega",
        "OSCILLATION_RANGE= 0.1  ! /entry/sample/goniometer/omega (difference of the first two angles)",
        "SENSOR_THICKNESS= 0.45  ! /entry/instrument/detector/sensor_thickness",
        "OVERLOAD= 65534  ! /entry/instrument/detector/saturation_value holds 65535, which 16-bit frames deliver as -1",
        "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0  ! the usual orientation, assumed: not in the master: "
        "/entry/instrument/detector/module/fast_pixel_direction",
        "ROTATION_AXIS= 1 0 0  ! the usual axis, assumed: /entry/sample/goniometer/omega has no vector attribute"},
       {}},
      {"other units: mm, nm, rad, um, a beam centre as a length",
       [d](H5Writer& f) {
    f.stringAttribute(d + "x_pixel_size", "units", "m");
    f.stringAttribute(d + "y_pixel_size", "units", "m");
    quantity(f, d + "beam_center_x", 0.984375, "mm");   // 13.125 pixels of 0.075 mm
    quantity(f, d + "beam_center_y", 0.00067875, "m");  // 9.05 pixels
    quantity(f, d + "distance", 250.5, "mm");
    // 0.1 nm is 1 angstrom, the host's unit for the wavelength.
    quantity(f, "/entry/instrument/beam/incident_wavelength", 0.1, "nm");
    // 0.5 rad is 28.64789 degrees. The two angles differ by 0.1 rad, about 5.73 degrees, which
    // deliberately disagrees with the increment below.
    angles(f, "/entry/sample/goniometer/omega", {0.5, 0.6}, "rad");
    // This is 0.1 degrees. The expected range is 0.1 and names this dataset, so a stored increment
    // takes precedence over the difference of the angles.
    quantity(f, "/entry/sample/goniometer/omega_increment", 0.00174532925199, "rad");
    quantity(f, d + "sensor_thickness", 320, "um");
       },
       {"ORGX= 13.125  ! /entry/instrument/detector/beam_center_x / /entry/instrument/detector/x_pixel_size",
        "ORGY= 9.05  ! /entry/instrument/detector/beam_center_y / /entry/instrument/detector/y_pixel_size",
        "DETECTOR_DISTANCE= 250.5  ! /entry/instrument/detector/distance",
        "X-RAY_WAVELENGTH= 1  ! /entry/instrument/beam/incident_wavelength",
        "STARTING_ANGLE= 28.64789  ! /entry/sample/goniometer/omega",
        "OSCILLATION_RANGE= 0.1  ! /entry/sample/goniometer/omega_increment",
        "SENSOR_THICKNESS= 0.32  ! /entry/instrument/detector/sensor_thickness",
        "OVERLOAD= 65534  ! the largest value 16-bit frames deliver (not in the master: "
        "/entry/instrument/detector/saturation_value or "
        "/entry/instrument/detector/detectorSpecific/countrate_correction_count_cutoff)"},
       {}},
      {"the detector writer's own paths, phi turning while omega stands",
       [d](H5Writer& f) {
    f.stringAttribute(d + "x_pixel_size", "units", "m");
    f.stringAttribute(d + "y_pixel_size", "units", "m");
    quantity(f, d + "beam_center_x", 12, "pixel");
    quantity(f, d + "beam_center_y", 8, "pixel");
    // The distance and the wavelength are given only under the writer's alternative names, so the
    // lines must fall back to them and name them as the source.
    quantity(f, d + "detector_distance", 0.15, "m");
    quantity(f, "/entry/instrument/beam/wavelength", 1.2, "A");
    // Omega is present but stands still, both in its angles and in its average range. The tool
    // must pass over it and take phi, whose start and range are then reported together; mixing the
    // two axes would give a wrong scan.
    angles(f, "/entry/sample/goniometer/omega", {0, 0}, "deg");
    quantity(f, "/entry/sample/goniometer/omega_range_average", 0, "deg");
    angles(f, "/entry/sample/goniometer/phi", {45, 45.25}, "degree");
    quantity(f, "/entry/sample/goniometer/phi_range_average", 0.25, "degrees");
    // 12345 fits in 16 bits and no saturation_value is written, so the cutoff is used as it
    // stands.
    f.scalarInt(d + "detectorSpecific/countrate_correction_count_cutoff", fixture::u32(), 12345);
       },
       {"DETECTOR_DISTANCE= 150  ! /entry/instrument/detector/detector_distance",
        "X-RAY_WAVELENGTH= 1.2  ! /entry/instrument/beam/wavelength",
        "STARTING_ANGLE= 45  ! /entry/sample/goniometer/phi",
        "OSCILLATION_RANGE= 0.25  ! /entry/sample/goniometer/phi_range_average",
        "BACKGROUND_RANGE= 1 5  ! the frames of the first 5 degrees",
        "OVERLOAD= 12345  ! /entry/instrument/detector/detectorSpecific/countrate_correction_count_cutoff"},
       {}},
      {"parts missing or unusable",
       [d](H5Writer& f) {
    // Empty units leave the attribute out. Nothing is assumed in its place: a bare 0.12 could be
    // any length, so the line is commented out.
    quantity(f, d + "distance", 0.12, "");
    // An unknown unit and, for the sensor below, a known unit of the wrong kind are expected to
    // give the same kind of message, with the stored number and unit quoted.
    quantity(f, "/entry/instrument/beam/incident_wavelength", 0.98, "furlong");
    quantity(f, d + "sensor_thickness", 0.45, "deg");
    quantity(f, d + "beam_center_x", 0.984375, "mm");  // a length, and the pixel size has no units
       },
       {"!QX=  ! /entry/instrument/detector/x_pixel_size holds 7.5e-05 without a units attribute",
        "!ORGX=  ! /entry/instrument/detector/beam_center_x is a length, and the pixel size is unknown "
        "(/entry/instrument/detector/x_pixel_size holds 7.5e-05 without a units attribute)",
        "!ORGY=  ! not in the master: /entry/instrument/detector/beam_center_y",
        "!DETECTOR_DISTANCE=  ! /entry/instrument/detector/distance holds 0.12 without a units attribute",
        "!X-RAY_WAVELENGTH=  ! /entry/instrument/beam/incident_wavelength holds 0.98 in units 'furlong', not a length",
        "!STARTING_ANGLE=  ! not in the master: /entry/sample/goniometer/omega or /entry/sample/transformations/omega",
        "!SENSOR_THICKNESS=  ! /entry/instrument/detector/sensor_thickness holds 0.45 in units 'deg', not a length"},
       {"QX= /entry/instrument/detector/x_pixel_size holds 7.5e-05 without a units attribute",
        "DETECTOR_DISTANCE= /entry/instrument/detector/distance holds 0.12 without a units attribute"}},
      };
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline, keeps empty lines and also returns a last line that has no newline.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whole lines are compared, not substrings: a search for a live "ORGX= ..." would otherwise also
// succeed inside the commented "!ORGX= ...", and the two mean opposite things to the host.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// Writes a fresh series for each case, adds the case's metadata, runs the tool and checks status,
// lines and warnings. Lines beyond the listed ones are accepted, and so are further warnings when
// a case lists at least one. The function must return void because it uses ASSERT_TRUE; a failure
// there ends the whole table, while the EXPECT checks let the remaining cases run.
void runCases(const std::vector<Case>& table) {
  for (const Case& c : table) {
    // Adds the case's name to failure messages, which otherwise point to the same few lines for
    // the whole table.
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    fixture::SeriesOptions options;
    const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), options);
    {
      H5Writer master(written.master);
      c.metadata(master);
      // The file is closed before the tool, a separate process, opens it, so that it finds the
      // finished master on disk.
      master.close();
    }
    const tool::ToolRun run = tool::runTool({"xds-inp", written.master});
    // Checked first because the status means something only if the process ended by itself.
    ASSERT_TRUE(run.exited) << tool::describe(run);
    EXPECT_EQ(run.status, c.warnings.empty() ? 0 : 1) << tool::describe(run);
    const std::vector<std::string> lines = linesOf(run.out);
    for (const std::string& line : c.lines) EXPECT_TRUE(hasLine(lines, line)) << line << "\n" << run.out;
    for (const std::string& warning : c.warnings)
      EXPECT_NE(run.err.find("zorbel: warning: " + warning), std::string::npos) << warning << "\n" << run.err;
    // The search is for the bare word, so a warning in any wording fails a case that lists none.
    if (c.warnings.empty()) {
      EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    }
  }
}

TEST(XdsInput, GeometryInTheHostsFrame) { runCases(geometryCases()); }

TEST(XdsInput, ValuesConvertedFromTheirUnitsAndNamedByTheirSource) { runCases(unitCases()); }

// The JSON form holds the same lines and the warnings.
TEST(XdsInput, JsonHoldsTheLinesAndWarnings) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), fixture::SeriesOptions{});
  {
    H5Writer master(written.master);
    Geometry g;
    // Equal angles provoke a commented line and a warning in one run, so both parts of the report
    // have something to show.
    g.omega = {3, 3};
    nxmx(master, g);
    master.close();
  }
  const tool::ToolRun run = tool::runTool({"xds-inp", written.master, "--json"});
  // Status 1 is expected in the JSON form too. This stops the test before parse, which throws on
  // text that is not JSON.
  ASSERT_TRUE(run.exited && run.status == 1) << tool::describe(run);
  const nlohmann::json report = nlohmann::json::parse(run.out);
  bool sawRange = false;
  for (const auto& line : report.at("lines"))
    if (line.at("keyword") == "OSCILLATION_RANGE") {
      // Without this flag the test would pass if the keyword were absent, since the checks inside
      // the loop would not run.
      sawRange = true;
      // The value is a JSON string, not a number, and the "!" of the text form becomes the
      // separate commented flag.
      EXPECT_EQ(line.at("value"), "0");
      EXPECT_TRUE(line.at("commented").get<bool>());
    }
  EXPECT_TRUE(sawRange) << run.out;
  ASSERT_FALSE(report.at("warnings").empty()) << run.out;
  // The whole array is searched as text, so the test does not depend on how a single warning is
  // laid out.
  EXPECT_NE(report.at("warnings").dump().find("the angle does not change"), std::string::npos) << run.out;
}

// What the module and the file system determine: the template, the module, the frames.
TEST(XdsInput, FrameTemplateModuleAndRange) {
  fixture::TempDir dir;
  fixture::SeriesOptions options;
  // Seven differs from the default of five, so a range of 1 7 can only come from this series.
  options.frames = 7;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), options);
  {
    H5Writer master(written.master);
    nxmx(master, Geometry{});
    master.close();
  }
  const tool::ToolRun run = tool::runTool({"xds-inp", written.master});
  ASSERT_TRUE(run.exited && run.status == 0) << tool::describe(run);
  const std::vector<std::string> lines = linesOf(run.out);
  // This makes the path absolute and tidies it without resolving symbolic links, so the expected
  // folder is spelled as it was given. The library path below uses canonical, which does resolve
  // them and throws if the file does not exist.
  const std::string folder = std::filesystem::absolute(dir.path()).lexically_normal().string();
  EXPECT_TRUE(hasLine(lines, "NAME_TEMPLATE_OF_DATA_FRAMES= " + folder +
                                 "/series_??????.h5  ! the master's name with ?????? for master"))
      << run.out;
  const std::string module =
      std::filesystem::canonical(std::filesystem::path(tool::kToolPath).parent_path() / "libzorbel.so").string();
  EXPECT_TRUE(hasLine(lines, "LIB= " + module + "  ! the module this tool loaded")) << run.out;
  EXPECT_TRUE(hasLine(lines, "DATA_RANGE= 1 7  ! plugin_get_header")) << run.out;
  EXPECT_TRUE(hasLine(lines, "NX= 24  ! plugin_get_header")) << run.out;
  EXPECT_TRUE(hasLine(lines, "NY= 16  ! plugin_get_header")) << run.out;
  EXPECT_EQ(run.out.find("This is zorbel"), std::string::npos) << "the banner stays off the lines";

  // A master whose name holds no "master" gives no template to guess.
  const std::string renamed = dir.file("run1.h5");
  // The master is moved, not copied, so from here on it must be reached through renamed;
  // written.master no longer names a file.
  std::filesystem::rename(written.master, renamed);
  const tool::ToolRun other = tool::runTool({"xds-inp", renamed});
  ASSERT_TRUE(other.exited && other.status == 1) << tool::describe(other);
  // The same text is expected in both streams: after the commented keyword in the output and after
  // the keyword in the warning.
  const std::string problem = "the master's name " + folder + "/run1.h5 holds no 'master' to replace by ??????";
  EXPECT_NE(other.out.find("!NAME_TEMPLATE_OF_DATA_FRAMES=  ! " + problem), std::string::npos) << other.out;
  EXPECT_NE(other.err.find("zorbel: warning: NAME_TEMPLATE_OF_DATA_FRAMES= " + problem), std::string::npos)
      << other.err;

  // A folder so deep that the template line is longer than the host reads.
  const std::string deep = dir.file(std::string(140, 'd'));
  std::filesystem::create_directory(deep);
  for (const std::string& file : written.dataFiles)
    std::filesystem::copy_file(file, deep + "/" + std::filesystem::path(file).filename().string());
  // The copy gets back a name containing "master", so a template can be formed and its length is
  // the only problem left.
  std::filesystem::copy_file(renamed, deep + "/series_master.h5");
  const tool::ToolRun longer = tool::runTool({"xds-inp", deep + "/series_master.h5"});
  ASSERT_TRUE(longer.exited && longer.status == 1) << tool::describe(longer);
  // The number itself is left out of the check because it depends on the path of the temporary
  // directory.
  EXPECT_NE(longer.err.find("zorbel: warning: NAME_TEMPLATE_OF_DATA_FRAMES= is "), std::string::npos) << longer.err;
  EXPECT_NE(longer.err.find(" characters long; the host reads 132"), std::string::npos) << longer.err;
}

// A units attribute whose datatype reaches past its message: the value is refused with the
// reader's message, the other lines still come.
TEST(XdsInput, DamagedUnitsAttributeIsReportedNotFollowed) {
  fixture::TempDir dir;
  const fixture::WrittenSeries written = fixture::writeSeries(dir.path(), fixture::SeriesOptions{});
  {
    H5Writer master(written.master);
    // The search below takes the first match in the file, so the units attribute of distance has
    // to be the first one stored.
    quantity(master, std::string(kDetector) + "distance", 0.12, "m");
    master.close();
  }
  std::vector<char> bytes = fixture::readFileBytes(written.master);
  // The length is given explicitly because a string built from the literal alone would stop at the
  // first zero byte.
  const std::string name("units\0\0\0", 8);  // a version-1 attribute name, padded to 8 bytes
  const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  ASSERT_NE(at, bytes.end());
  const auto nameStart = static_cast<size_t>(at - bytes.begin());
  // The offsets used below hold for version 1, where eight bytes of version and sizes precede the
  // name. If another version were written, the patch would hit other fields, so the test stops
  // here.
  ASSERT_EQ(bytes[nameStart - 8], 1) << "attribute message version 1";
  // The two bytes are little-endian and together make 0x7fff, or 32767, far more than the few
  // bytes the type of a short string takes.
  bytes[nameStart - 4] = '\xff';  // datatype size, low byte
  bytes[nameStart - 3] = '\x7f';
  fixture::writeFileBytes(written.master, bytes);

  const tool::ToolRun run = tool::runTool({"xds-inp", written.master});
  ASSERT_TRUE(run.exited && run.status == 1) << tool::describe(run);
  // The message is matched up to "0x" only, since the address depends on how the file was laid
  // out.
  EXPECT_NE(run.out.find("!DETECTOR_DISTANCE=  ! /entry/instrument/detector/distance cannot be read: malformed file: "
                         "attribute message at 0x"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("DATA_RANGE= 1 5"), std::string::npos) << run.out;
}
