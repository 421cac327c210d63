/*
 * Turns a series' header and metadata into an ordered list of input lines for the host, plus
 * warnings about values it cannot use. xdsInput() makes one Lines collector and hands it to a
 * helper for each topic, so the order of the calls is the order of the file. Results flow forward
 * between helpers: the axes from detectorAxes() go into the origin and distance lines, and the
 * range per frame from rotationLines() sets the background range. A missing value does not stop
 * the run; it becomes a commented line or a stated assumption. The finished list is then checked
 * against the host's line length.
 */
#include "XdsInput.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace {

constexpr const char* kTemplateWord = "master";
constexpr const char* kTemplateMarks = "??????";
constexpr const char* kFromHeader = "plugin_get_header";
// Ends in a slash because the field names are appended to it directly.
constexpr const char* kDetectorPath = "/entry/instrument/detector/";

// The host's full run, and what it takes when no line says otherwise (the host's templates).
constexpr const char* kJobs = "XYCORR INIT COLSPOT IDXREF DEFPIX INTEGRATE CORRECT";
constexpr const char* kTrustedRegion = "0.0 1.2";
constexpr double kBackgroundDegrees = 5.0;  // rotation the background frames cover
constexpr const char* kSynchrotronPolarisation = "0.99";
constexpr const char* kVertical = "0 1 0";  // the polarisation plane's normal, y up

// Components smaller than this are rounding left by a unit vector's conversion.
constexpr double kNegligible = 1e-9;

// Whole numbers as they are (a count cut-off of millions); others to seven significant
// digits, which is what a 32-bit float stored in the master holds. Never "-0".
std::string number(double value) {
  constexpr double kExactWhole = 1e15;
  // Runs before the formats below because "%.0f" would print the negative zero that hostFrame()
  // makes from a 0 component as "-0". It also means that a real value below 1e-9 prints as 0, so
  // quantities must come in units where they are larger.
  if (std::fabs(value) < kNegligible) value = 0;
  char text[32];
  // The whole-number branch keeps 4294967295 exact, where "%.7g" would give 4.294967e+09. The 1e15
  // bound keeps the text well inside the 32 bytes.
  if (value == std::floor(value) && std::fabs(value) < kExactWhole)
    std::snprintf(text, sizeof text, "%.0f", value);
  else
    std::snprintf(text, sizeof text, "%.7g", value);
  return text;
}

// A half turn about z is a rotation, so lengths, right angles and handedness survive and cross
// products mean the same in both frames. {-1, 0, 0} becomes {1, 0, 0}.
Direction hostFrame(const Direction& nexus) { return {-nexus[0], -nexus[1], nexus[2]}; }
constexpr Direction kHostBeam = {0, 0, 1};
constexpr Direction kHostFast = {1, 0, 0};
constexpr Direction kHostSlow = {0, 1, 0};
constexpr Direction kHostRotation = {1, 0, 0};

double dot(const Direction& a, const Direction& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// The order of the arguments sets the sign: {1, 0, 0} with {0, 1, 0} gives {0, 0, 1}, along the
// beam, and swapping them gives {0, 0, -1}.
Direction cross(const Direction& a, const Direction& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
std::string vectorText(const Direction& v) { return number(v[0]) + " " + number(v[1]) + " " + number(v[2]); }

// The largest value frames of the stored pixel size reach the host with: 8- and 16-bit pixels
// at the type's maximum and 32-bit pixels of 2^31 or more are delivered as -1.
struct PixelRange {
  double typeMaximum;
  double largestDelivered;
};
// Sizes other than 1 and 2 get the 32-bit limits. At 8 and 16 bits the two fields differ by one,
// while at 32 bits the whole upper half of the range lies between them; overloadLine() treats
// values in that gap separately.
PixelRange pixelRange(int32_t bytesPerPixel) {
  if (bytesPerPixel == 1) return {255, 254};
  if (bytesPerPixel == 2) return {65535, 65534};
  return {4294967295.0, 2147483647.0};
}

// Gathers lines and warnings in the order of the calls. Commented lines come in two kinds:
// comment() leaves the exit status of the command alone, while refuse() also adds a warning, which
// makes the command report failure.
class Lines {
 public:
  void add(const std::string& keyword, const std::string& value, const std::string& note) {
    input_.lines.push_back({keyword, value, note, false});
  }
  void comment(const std::string& keyword, const std::string& value, const std::string& note) {
    input_.lines.push_back({keyword, value, note, true});
  }
  // A commented line and a warning: a value the host cannot use, or a needed one missing.
  void refuse(const std::string& keyword, const std::string& value, const std::string& problem) {
    comment(keyword, value, problem);
    // The warning has to make sense without the line, so it repeats the keyword, and the value
    // when there is one: "OVERLOAD= 70000: ..." or "QX= ..." followed by the problem.
    input_.warnings.push_back(keyword + "= " + (value.empty() ? "" : value + ": ") + problem);
  }
  // A needed value as read, or its problem as a refused line.
  void needed(const std::string& keyword, const Reading& reading) {
    if (reading.value)
      add(keyword, number(*reading.value), reading.source);
    else
      refuse(keyword, "", reading.problem);
  }
  void warn(const std::string& text) { input_.warnings.push_back(text); }
  // Moves the result out, so it must be the last call on the collector.
  XdsInput take() { return std::move(input_); }

 private:
  XdsInput input_;
};

// The detector family is the host's own name for the make of detector, which nothing in an NXmx
// master states in the host's words: a line for the user, as the crystal lines are.
void detectorLine(Lines& lines) {
  lines.comment("DETECTOR", "", "for the user: the host's name of the detector family (its documentation lists them)");
}

// Leaves one active OVERLOAD line in every case. For 16-bit frames: nothing stored gives 65534,
// 70000 is refused and 65534 written in its place, 65535 is lowered to 65534, and 60000 is written
// as stored.
void overloadLine(Lines& lines, const ModuleHeader& header, const Reading& stored) {
  const PixelRange range = pixelRange(header.bytesPerPixel);
  const std::string bits = std::to_string(8 * header.bytesPerPixel) + "-bit frames";
  const std::string largest = number(range.largestDelivered);
  if (!stored.value) {
    lines.add("OVERLOAD", largest, "the largest value " + bits + " deliver (" + stored.problem + ")");
    return;
  }
  // Must come before the test against largestDelivered, which is the smaller limit and would
  // otherwise take these values too and lower them without a warning.
  if (*stored.value > range.typeMaximum) {
    lines.refuse("OVERLOAD", number(*stored.value),
                 stored.source + " is above " + number(range.typeMaximum) + ", the largest value " + bits + " hold");
    lines.add("OVERLOAD", largest, "the largest value " + bits + " deliver");
    return;
  }
  // Lowered without a warning: the type can hold the stored value, but no delivered pixel could
  // reach it, so an overload at that level would not be noticed.
  if (*stored.value > range.largestDelivered) {
    lines.add("OVERLOAD", largest,
              stored.source + " holds " + number(*stored.value) + ", which " + bits + " deliver as -1");
    return;
  }
  lines.add("OVERLOAD", number(*stored.value), stored.source);
}

// Starts as the host's usual axes, so originLine() and distanceLine() have directions to work with
// even when the master gives none.
struct DetectorAxes {
  Direction fast = kHostFast, slow = kHostSlow;
};

// Three outcomes, tested in this order: both directions read, at least one stated but unusable, at
// least one absent. An absent direction is replaced by an assumption, but an unusable one is
// refused, since the master says something there that an assumption could contradict.
DetectorAxes detectorAxes(Lines& lines, const SeriesMetadata& metadata) {
  const std::string module = std::string(kDetectorPath) + "module/";
  const DirectionReading fast = metadata.direction({module + "fast_pixel_direction"});
  const DirectionReading slow = metadata.direction({module + "slow_pixel_direction"});
  DetectorAxes axes;
  if (fast.value && slow.value) {
    axes.fast = hostFrame(*fast.value);
    axes.slow = hostFrame(*slow.value);
    // The dot product of perpendicular vectors is 0, whatever their lengths; the tolerance admits
    // rounding.
    if (std::fabs(dot(axes.fast, axes.slow)) > kNegligible) {
      lines.refuse("DIRECTION_OF_DETECTOR_X-AXIS", vectorText(axes.fast),
                   fast.source + " is not at right angles to " + slow.source);
      lines.refuse("DIRECTION_OF_DETECTOR_Y-AXIS", vectorText(axes.slow), slow.source);
      return axes;
    }
    lines.add("DIRECTION_OF_DETECTOR_X-AXIS", vectorText(axes.fast), fast.source);
    lines.add("DIRECTION_OF_DETECTOR_Y-AXIS", vectorText(axes.slow), slow.source);
    return axes;
  }
  if ((fast.stated && !fast.value) || (slow.stated && !slow.value)) {
    // Both axis lines are refused with one problem, because a single axis does not fix the
    // orientation. When both directions are unusable, the fast one's problem is given.
    const DirectionReading& broken = fast.stated && !fast.value ? fast : slow;
    lines.refuse("DIRECTION_OF_DETECTOR_X-AXIS", "", broken.problem);
    lines.refuse("DIRECTION_OF_DETECTOR_Y-AXIS", "", broken.problem);
    return axes;
  }
  // If the fast direction was read, the slow one is what is absent. Both lines then take the usual
  // axes, even the one that was read, so that a stated axis is not paired with an assumed one.
  const std::string problem = fast.value ? slow.problem : fast.problem;
  lines.add("DIRECTION_OF_DETECTOR_X-AXIS", vectorText(axes.fast), "the usual orientation, assumed: " + problem);
  lines.add("DIRECTION_OF_DETECTOR_Y-AXIS", vectorText(axes.slow), "the usual orientation, assumed: " + problem);
  return axes;
}

// ORGX or ORGY: the detector origin, the point of the detector plane nearest the sample. The
// master gives where the beam meets the detector, at distance (along the beam) from the sample;
// the two differ by the beam's component along that detector axis.
void originLine(Lines& lines, const std::string& keyword, const Reading& beamCentre, int32_t pixels,
                const Direction& axis, const Reading& distance, const Reading& pixelSize) {
  if (!beamCentre.value) {
    lines.refuse(keyword, "", beamCentre.problem);
    return;
  }
  // Both edges count as inside: with 256 pixels, 0 and 256 are accepted.
  if (*beamCentre.value < 0 || *beamCentre.value > pixels) {
    lines.refuse(keyword, number(*beamCentre.value),
                 beamCentre.source + " is outside the frame's " + std::to_string(pixels) + " pixels");
    return;
  }
  // The beam is 0 0 1, so this is the axis's z component: 0 when the detector stands square to the
  // beam, and the sine of the tilt along this axis for a unit vector.
  const double along = dot(kHostBeam, axis);
  // An untilted detector returns here, so a missing distance or pixel size does not cost it its
  // origin.
  if (std::fabs(along) < kNegligible) {
    lines.add(keyword, number(*beamCentre.value), beamCentre.source);
    return;
  }
  if (!distance.value || !pixelSize.value || *pixelSize.value <= 0) {
    lines.refuse(keyword, "",
                 "the detector is tilted and the origin needs the distance and the pixel size: " +
                     (distance.value ? pixelSize.problem : distance.problem));
    return;
  }
  // The beam meets the plane distance * along away from the origin, measured on this axis;
  // dividing by the pixel size, which must be in the distance's unit, gives pixels. A centre of
  // 1000, a distance of 200, a component of 0.1 and pixels of 0.1 give 1000 - 200 = 800.
  lines.add(keyword, number(*beamCentre.value - *distance.value * along / *pixelSize.value),
            beamCentre.source + ", moved to the point nearest the sample (the detector is tilted)");
}

void distanceLine(Lines& lines, const Reading& distance, const DetectorAxes& axes) {
  if (!distance.value) {
    lines.refuse("DETECTOR_DISTANCE", "", distance.problem);
    return;
  }
  // For perpendicular unit axes this is the cosine of the angle between the beam and the
  // detector's normal: 1 when square to the beam, less when tilted.
  const double facing = dot(kHostBeam, cross(axes.fast, axes.slow));
  // Zero means that the beam runs along the detector plane; a negative value means that the axes
  // have the opposite handedness, as fast 1 0 0 with slow 0 -1 0 does, giving -1.
  if (facing <= kNegligible) {
    lines.refuse("DETECTOR_DISTANCE", number(*distance.value),
                 distance.source + ": the detector's normal does not point away from the sample");
    return;
  }
  // The master's distance runs along the beam, and the shortest distance to the plane is that
  // times the cosine: 200 at a cosine of 0.8 becomes 160. The untilted case is separate so that
  // its note names the plain source.
  if (std::fabs(facing - 1) < kNegligible)
    lines.add("DETECTOR_DISTANCE", number(*distance.value), distance.source);
  else
    lines.add("DETECTOR_DISTANCE", number(*distance.value * facing), distance.source + ", along the detector's normal");
}

// The rotation: the host needs a positive range, so a decreasing scan is given as an
// increasing one about the reversed axis (an angle about the axis is minus the angle about
// its reverse). Returns the range per frame, when usable.
std::optional<double> rotationLines(Lines& lines, const SeriesMetadata& metadata) {
  const SeriesMetadata::Rotation rotation = metadata.rotation();
  // The axis is looked up at the paths that rotation() returned, so that call has to come first.
  const DirectionReading vector = metadata.direction(rotation.axisPaths);
  // Settled before any line is written, because the axis comes first and its sign depends on the
  // step. A missing step counts as not decreasing.
  const bool decreasing = rotation.step.value && *rotation.step.value < 0;
  // Axis, start and step must all take the same sign, or the lines would describe another
  // rotation. A start of 90 with a step of -0.1 becomes a start of -90 and a range of 0.1 about
  // the reversed axis.
  const double sense = decreasing ? -1.0 : 1.0;
  const std::string reversed = decreasing ? ", reversed: the angle decreases" : "";
  if (vector.value) {
    const Direction axis = hostFrame(*vector.value);
    lines.add("ROTATION_AXIS", vectorText({sense * axis[0], sense * axis[1], sense * axis[2]}),
              vector.source + reversed);
  } else if (vector.stated) {
    lines.refuse("ROTATION_AXIS", "", vector.problem);
  } else {
    lines.add("ROTATION_AXIS",
              vectorText({sense * kHostRotation[0], sense * kHostRotation[1], sense * kHostRotation[2]}),
              "the usual axis, assumed: " + vector.problem + reversed);
  }
  if (rotation.start.value)
    lines.add("STARTING_ANGLE", number(sense * *rotation.start.value),
              rotation.start.source + (decreasing ? ", negated with the axis" : ""));
  else
    lines.refuse("STARTING_ANGLE", "", rotation.start.problem);
  if (!rotation.step.value) {
    lines.refuse("OSCILLATION_RANGE", "", rotation.step.problem);
    return std::nullopt;
  }
  // Zero is treated like a missing step, which also keeps it out of the division in rangeLines().
  if (*rotation.step.value == 0) {
    lines.refuse("OSCILLATION_RANGE", "0", rotation.step.source + ": the angle does not change from frame to frame");
    return std::nullopt;
  }
  lines.add("OSCILLATION_RANGE", number(sense * *rotation.step.value),
            rotation.step.source + (decreasing ? ", negated with the axis" : ""));
  // Positive here, as rangeLines() needs.
  return sense * *rotation.step.value;
}

void rangeLines(Lines& lines, int32_t frames, std::optional<double> step) {
  const std::string all = "1 " + std::to_string(frames);
  lines.add("DATA_RANGE", all, kFromHeader);
  lines.add("SPOT_RANGE", all, "every frame");
  if (!step) {
    lines.add("BACKGROUND_RANGE", "1 1", "the first frame (the rotation per frame is unknown)");
    return;
  }
  // Rounds up so that the frames cover the full 5 degrees: steps of 0.3 need 16.7 frames, so 17.
  // Taking off the small tolerance first stops a quotient just above 50, from a step of 0.1, from
  // becoming 51.
  const double covering = std::ceil(kBackgroundDegrees / *step - kNegligible);
  // Compared as a double before the cast, since a tiny step can give a count too large for
  // int32_t. Six frames of 0.1 degrees end at 6, not 50, and the lower bound of 1 holds for very
  // large steps.
  const int32_t last = covering >= frames ? frames : std::max<int32_t>(1, static_cast<int32_t>(covering));
  lines.add("BACKGROUND_RANGE", "1 " + std::to_string(last),
            "the frames of the first " + number(kBackgroundDegrees) + " degrees");
}

}  // namespace

std::string lineText(const XdsLine& line) {
  std::string text = (line.commented ? "!" : "") + line.keyword + "=";
  if (!line.value.empty()) text += " " + line.value;
  // The two spaces before the mark matter: xdsInput() searches for them to find where the note
  // begins.
  if (!line.note.empty()) text += "  ! " + line.note;
  return text;
}

std::string frameNameTemplate(const std::string& master) {
  const std::filesystem::path path(master);
  std::string name = path.filename().string();
  const size_t word = name.rfind(kTemplateWord);
  if (word == std::string::npos) return {};
  name.replace(word, std::char_traits<char>::length(kTemplateWord), kTemplateMarks);
  return (path.parent_path() / name).string();
}

XdsInput xdsInput(const std::string& master, const std::string& modulePath, const ModuleHeader& header,
                  const SeriesMetadata& metadata) {
  Lines lines;
  lines.add("JOB", kJobs, "every step of a run");
  const std::string frames = frameNameTemplate(master);
  if (frames.empty())
    lines.refuse("NAME_TEMPLATE_OF_DATA_FRAMES", "",
                 "the master's name " + master + " holds no '" + kTemplateWord + "' to replace by " + kTemplateMarks);
  else
    lines.add("NAME_TEMPLATE_OF_DATA_FRAMES", frames,
              std::string("the master's name with ") + kTemplateMarks + " for " + kTemplateWord);
  lines.add("LIB", modulePath, "the module this tool loaded");

  const Reading qx = metadata.pixelSize('x');
  const Reading qy = metadata.pixelSize('y');
  detectorLine(lines);
  lines.add("NX", std::to_string(header.nx), kFromHeader);
  lines.add("NY", std::to_string(header.ny), kFromHeader);
  lines.needed("QX", qx);
  lines.needed("QY", qy);
  lines.add("MINIMUM_VALID_PIXEL_VALUE", "0", "the module delivers masked pixels as -1 and -2");
  overloadLine(lines, header,
               metadata.read({std::string(kDetectorPath) + "saturation_value",
                              std::string(kDetectorPath) + "detectorSpecific/countrate_correction_count_cutoff"},
                             Unit::Count));
  const Reading sensor = metadata.read({std::string(kDetectorPath) + "sensor_thickness"}, Unit::Millimetre);
  // A missing thickness is a comment without a warning, so it does not make the command fail.
  if (sensor.value)
    lines.add("SENSOR_THICKNESS", number(*sensor.value), sensor.source);
  else
    lines.comment("SENSOR_THICKNESS", "", sensor.problem);
  lines.add("TRUSTED_REGION", kTrustedRegion, "the whole frame");

  // Comes before the origin and distance lines, which need these axes to correct for a tilted
  // detector.
  const DetectorAxes axes = detectorAxes(lines, metadata);
  const Reading distance = metadata.read(
      {std::string(kDetectorPath) + "distance", std::string(kDetectorPath) + "detector_distance"}, Unit::Millimetre);
  originLine(lines, "ORGX", metadata.beamCentre('x'), header.nx, axes.fast, distance, qx);
  originLine(lines, "ORGY", metadata.beamCentre('y'), header.ny, axes.slow, distance, qy);
  distanceLine(lines, distance, axes);

  const std::optional<double> step = rotationLines(lines, metadata);
  rangeLines(lines, header.frameCount, step);

  lines.needed("X-RAY_WAVELENGTH",
               metadata.read({"/entry/instrument/beam/incident_wavelength",
                              "/entry/instrument/monochromator/wavelength", "/entry/instrument/beam/wavelength"},
                             Unit::Angstrom));
  lines.add("INCIDENT_BEAM_DIRECTION", vectorText(kHostBeam), "along the beam, as NXmx has it");
  lines.add("FRACTION_OF_POLARIZATION", kSynchrotronPolarisation, "a synchrotron beam; 0.5 for an unpolarised source");
  lines.add("POLARIZATION_PLANE_NORMAL", kVertical, "vertical");

  // These three go through comment(), so leaving them to the user does not count as a failure.
  lines.comment("SPACE_GROUP_NUMBER", "0", "for the user: 0 lets the host find the lattice");
  lines.comment("UNIT_CELL_CONSTANTS", "", "for the user: a b c alpha beta gamma, with a space group");
  lines.comment("FRIEDEL'S_LAW", "TRUE", "for the user: FALSE for anomalous data");

  XdsInput input = lines.take();
  // Done once all lines exist, on the text as it will be written. Commented lines are skipped,
  // since the host takes no value from them.
  for (const XdsLine& line : input.lines) {
    const std::string text = lineText(line);
    // The note does not count toward the length, because losing its end does no harm. A line whose
    // part before the note has exactly 132 characters still passes.
    const size_t read = text.find("  !");
    const size_t length = read == std::string::npos ? text.size() : read;
    if (!line.commented && length > kHostLineLength)
      input.warnings.push_back(line.keyword + "= is " + std::to_string(length) + " characters long; the host reads " +
                               std::to_string(kHostLineLength));
  }
  return input;
}
