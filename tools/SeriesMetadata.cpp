/*
 * Reads geometry and rotation values from a master file, trying alternative paths in order and
 * converting each value to the unit asked for. Scalar values pass through one reader, which
 * insists on a fitting units attribute except for counts; beam centre, pixel size and rotation
 * angles build on it. Directions come from vector attributes and are then turned along their chain
 * of transformations. Expected failures are returned as a problem text beside an empty value, and
 * the source text records which paths a result was derived from.
 */
#include "SeriesMetadata.h"

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "AttributeNumbers.h"
#include "ObjectLocator.h"
#include "h5/data/Dataset.h"
#include "h5/header/ElementBits.h"
#include "h5/header/H5AttributeMsg.h"

namespace {

constexpr const char* kDetector = "/entry/instrument/detector/";
constexpr const char* kGoniometer = "/entry/sample/goniometer/";
constexpr const char* kTransformations = "/entry/sample/transformations/";
// The order matters to rotation(): the first axis with a nonzero step wins, and the front one is
// reported when none has.
constexpr std::array<const char*, 4> kRotationAxes = {"omega", "phi", "chi", "kappa"};

constexpr int32_t kFixedPointClass = 0;
constexpr int32_t kFloatingPointClass = 1;

enum class Kind { Length, Angle, Pixel, Count };

// A unit name as NeXus writers spell it, its kind, and its size in the kind's base unit
// (metres, degrees, pixels, counts).
struct UnitName {
  const char* name;
  Kind kind;
  double base;
};
constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
constexpr UnitName kUnitNames[] = {
    {"m", Kind::Length, 1.0},
    {"metre", Kind::Length, 1.0},
    {"meter", Kind::Length, 1.0},
    {"metres", Kind::Length, 1.0},
    {"meters", Kind::Length, 1.0},
    {"cm", Kind::Length, 1e-2},
    {"mm", Kind::Length, 1e-3},
    {"millimetre", Kind::Length, 1e-3},
    {"millimeter", Kind::Length, 1e-3},
    {"um", Kind::Length, 1e-6},
    {"\xc2\xb5m", Kind::Length, 1e-6},
    {"micron", Kind::Length, 1e-6},
    {"microns", Kind::Length, 1e-6},
    {"nm", Kind::Length, 1e-9},
    {"A", Kind::Length, 1e-10},
    {"angstrom", Kind::Length, 1e-10},
    {"Angstrom", Kind::Length, 1e-10},
    {"\xc3\x85", Kind::Length, 1e-10},
    {"deg", Kind::Angle, 1.0},
    {"degree", Kind::Angle, 1.0},
    {"degrees", Kind::Angle, 1.0},
    {"rad", Kind::Angle, kDegreesPerRadian},
    {"radian", Kind::Angle, kDegreesPerRadian},
    {"radians", Kind::Angle, kDegreesPerRadian},
    {"pixel", Kind::Pixel, 1.0},
    {"pixels", Kind::Pixel, 1.0},
    {"counts", Kind::Count, 1.0},
    {"count", Kind::Count, 1.0},
};

// Matches the spelling exactly, including case. The result points into the static table, so it
// stays valid; null means an unknown name.
const UnitName* unitNamed(const std::string& name) {
  for (const UnitName& unit : kUnitNames)
    if (name == unit.name) return &unit;
  return nullptr;
}

Kind kindOf(Unit unit) {
  switch (unit) {
    case Unit::Millimetre:
    case Unit::Angstrom: return Kind::Length;
    case Unit::Degree: return Kind::Angle;
    case Unit::Pixel: return Kind::Pixel;
    case Unit::Count: return Kind::Count;
  }
  return Kind::Count;
}

// The asked unit in the base unit of its kind.
double baseOf(Unit unit) {
  switch (unit) {
    case Unit::Millimetre: return 1e-3;
    case Unit::Angstrom: return 1e-10;
    // Degrees, pixels and counts are themselves the base units of their kinds.
    default: return 1.0;
  }
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Length: return "a length";
    case Kind::Angle: return "an angle";
    case Kind::Pixel: return "pixels";
    case Kind::Count: return "counts";
  }
  return "?";
}

// One element of a numeric dataset as a double.
double elementOf(const Dataset& dataset, uint64_t element) {
  const std::vector<uint64_t> dims = dataset.dim();
  // A scalar (no dimensions) and a one-dimensional dataset both pass.
  if (dims.size() > 1) throw std::runtime_error("has " + std::to_string(dims.size()) + " dimensions");
  // Asking for index 1 of a one-value dataset reports "holds 1 values, not 2". This is a
  // runtime_error, so read() stops at this path instead of trying the next one.
  if (element >= dataset.elementCount())
    throw std::runtime_error("holds " + std::to_string(dataset.elementCount()) + " values, not " +
                             std::to_string(element + 1));
  const uint64_t size = dataset.dataSize();
  const bool number = (dataset.dataTypeId() == kFloatingPointClass && (size == 4 || size == 8)) ||
                      (dataset.dataTypeId() == kFixedPointClass && size >= 1 && size <= 8);
  if (!number) throw std::runtime_error("is not a number");
  // Must start at zero: an element narrower than 8 bytes leaves the remaining bytes untouched, and
  // the unsigned case uses all 64 bits.
  uint64_t bits = 0;
  // A scalar has no dimension to index, so its offset and count lists are empty.
  dataset.readSelection(&bits, dims.empty() ? std::vector<uint64_t>{} : std::vector<uint64_t>{element},
                        dims.empty() ? std::vector<uint64_t>{} : std::vector<uint64_t>{1});
  if (dataset.dataTypeId() == kFloatingPointClass) return floatFromBits(bits, size);
  return dataset.isSigned() ? static_cast<double>(signedFromBits(bits, size)) : static_cast<double>(bits);
}

// A stored value and its units attribute, as found.
struct Stored {
  double value = 0;
  std::optional<std::string> units;
};

std::string printed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// A string attribute's value, if the header holds one of that name.
std::optional<std::string> stringAttribute(const H5ObjectHeader& header, const char* name) {
  const std::optional<H5AttributeMsg> attribute = findAttribute(header, name);
  if (!attribute) return std::nullopt;
  return attribute->stringValue();
}

// v turned by degrees about axis, right-handed (Rodrigues' formula); axis need not be a unit.
Direction rotated(const Direction& v, const Direction& axis, double degrees) {
  const double length = std::hypot(axis[0], axis[1], axis[2]);
  // Written as a negation so that a NaN length also leaves v unturned, as a zero axis does.
  if (!(length > 0)) return v;
  const Direction k = {axis[0] / length, axis[1] / length, axis[2] / length};
  const double angle = degrees / kDegreesPerRadian, c = std::cos(angle), s = std::sin(angle);
  const double along = k[0] * v[0] + k[1] * v[1] + k[2] * v[2];
  const Direction cross = {k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
  Direction turned;
  // Turning (1,0,0) by 90 degrees about (0,0,1) gives c = 0, s = 1, along = 0 and cross = (0,1,0),
  // so the result is (0,1,0).
  for (int i = 0; i < 3; ++i) turned[i] = v[i] * c + cross[i] * s + k[i] * along * (1 - c);
  return turned;
}

}  // namespace

std::string alternatives(const std::vector<std::string>& paths) {
  std::string text;
  for (size_t i = 0; i < paths.size(); ++i) text += (i == 0 ? "" : " or ") + paths[i];
  return text;
}

// Only an absent object moves the search on to the next path. The first path that is present
// decides the result, even if its value is unreadable or its unit does not fit, so a problem there
// is not hidden by a later alternative.
Reading SeriesMetadata::read(const std::vector<std::string>& paths, Unit unit, uint64_t element) const {
  for (const std::string& path : paths) {
    Reading reading;
    reading.source = path;
    Stored stored;
    try {
      LocatedObject located = locateObject(master_, path);
      // The units have to be taken first, because the next statement moves located into the
      // Dataset.
      if (const auto attribute = findAttribute(located.header, "units")) stored.units = attribute->stringValue();
      stored.value = elementOf(Dataset(std::move(located), 0), element);
    } catch (const std::out_of_range&) {
      continue;  // not here: try the next path
    } catch (const std::exception& error) {
      reading.problem = path + " cannot be read: " + error.what();
      return reading;
    }
    const Kind kind = kindOf(unit);
    // Kept even when the reading fails below; beamCentre() uses it to recognise a centre stored as
    // a length.
    reading.units = stored.units;
    if (!stored.units) {
      // A count needs no unit to be understood; any other kind without one is refused rather than
      // guessed.
      if (kind == Kind::Count) {
        reading.value = stored.value;
        return reading;
      }
      reading.problem = path + " holds " + printed(stored.value) + " without a units attribute";
      return reading;
    }
    const UnitName* named = unitNamed(*stored.units);
    if (named == nullptr || named->kind != kind) {
      reading.problem =
          path + " holds " + printed(stored.value) + " in units '" + *stored.units + "', not " + kindName(kind);
      return reading;
    }
    // Goes through the base unit: 0.000075 m asked for in millimetres is 0.000075 * 1.0 / 0.001 =
    // 0.075.
    reading.value = stored.value * named->base / baseOf(unit);
    return reading;
  }
  Reading missing;
  missing.source = alternatives(paths);
  missing.problem = "not in the master: " + missing.source;
  return missing;
}

Reading SeriesMetadata::pixelSize(char axis) const {
  return read({std::string(kDetector) + axis + "_pixel_size"}, Unit::Millimetre);
}

// Asks for pixels first. If that fails only because the stored unit is a length, the same paths
// are read again in millimetres and divided by the pixel size along the same axis.
Reading SeriesMetadata::beamCentre(char axis) const {
  const std::vector<std::string> paths = {std::string(kDetector) + "beam_center_" + axis};
  Reading inPixels = read(paths, Unit::Pixel);
  const UnitName* stored = inPixels.units ? unitNamed(*inPixels.units) : nullptr;
  if (inPixels.value || stored == nullptr || stored->kind != Kind::Length) return inPixels;
  // Stored as a length: in pixels of that direction's size.
  Reading length = read(paths, Unit::Millimetre);
  if (!length.value) return inPixels;
  const Reading pixel = pixelSize(axis);
  // A zero or negative size is refused before the division.
  if (!pixel.value || *pixel.value <= 0) {
    length.problem = length.source + " is a length, and the pixel size is unknown (" + pixel.problem + ")";
    length.value.reset();
    return length;
  }
  // A centre at 150 mm with 0.075 mm pixels becomes 2000 pixels.
  length.value = *length.value / *pixel.value;
  length.source += " / " + pixel.source;
  return length;
}

// NXmx states a direction in the frame of the transformation it depends on: the rotations of
// that chain (each by its first angle, about its own vector) turn it into the laboratory frame;
// translations do not change a direction. The chain is followed through "depends_on"
// attributes to ".", at most kMaxChain steps (a loop in a file ends there).
void SeriesMetadata::followDependencies(const std::string& path, const LocatedObject& located,
                                        DirectionReading& reading) const {
  constexpr int kMaxChain = 32;
  std::string current = path;
  std::optional<std::string> next = stringAttribute(located.header, "depends_on");
  // The chain ends at ".", at an empty name or where the attribute is absent.
  for (int step = 0; next && *next != "." && !next->empty(); ++step) {
    // Reached with 32 transformations already handled and another one named. The value is dropped,
    // since a partly turned direction would be in the wrong frame.
    if (step == kMaxChain) {
      reading.problem = reading.source + ": its depends_on chain is longer than " + std::to_string(kMaxChain);
      reading.value.reset();
      return;
    }
    // A name without a leading "/" is in the group of the transformation that names it.
    const std::string target = next->front() == '/' ? *next : current.substr(0, current.rfind('/') + 1) + *next;
    std::optional<LocatedObject> found;
    try {
      // Caught here because an out_of_range that reached direction() would be taken to mean that
      // the starting path is absent, and the next alternative would be tried.
      found.emplace(locateObject(master_, target));
    } catch (const std::out_of_range&) {
      reading.problem = reading.source + " depends on " + target + ", which is not in the master";
      reading.value.reset();
      return;
    }
    const LocatedObject& transformation = *found;
    const std::optional<std::string> type = stringAttribute(transformation.header, "transformation_type");
    // An absent type compares unequal, so such a transformation turns nothing, but its own
    // depends_on is still followed.
    if (type == "rotation") {
      const std::optional<std::vector<double>> axis = numericAttribute(transformation.header, "vector");
      // Uses element 0, the first angle, and needs an angle unit on the dataset.
      const Reading angle = read({target}, Unit::Degree);
      if (!axis || axis->size() != 3 || !angle.value) {
        reading.problem = reading.source + " depends on the rotation " + target + ", whose " +
                          (angle.value ? "vector is not 3 numbers" : angle.problem);
        reading.value.reset();
        return;
      }
      // Each rotation acts on the result of the ones before it, in chain order; rotations about
      // different axes do not commute.
      reading.value = rotated(*reading.value, {(*axis)[0], (*axis)[1], (*axis)[2]}, *angle.value);
      reading.source += ", turned by " + target + " (" + printed(*angle.value) + " deg)";
    }
    // Relative names resolve against this path: "phi" named by /entry/sample/transformations/omega
    // means /entry/sample/transformations/phi.
    current = target;
    next = stringAttribute(transformation.header, "depends_on");
  }
}

DirectionReading SeriesMetadata::direction(const std::vector<std::string>& paths) const {
  constexpr const char* kVector = "vector";
  for (const std::string& path : paths) {
    DirectionReading reading;
    reading.source = path + "@" + kVector;
    try {
      const LocatedObject located = locateObject(master_, path);
      const std::optional<std::vector<double>> values = numericAttribute(located.header, kVector);
      if (!values) {
        reading.problem = path + " has no " + kVector + " attribute";
        return reading;
      }
      // Set before the checks below, so a vector that is present but unusable still counts as
      // stated.
      reading.stated = true;
      if (values->size() != 3) {
        reading.problem = reading.source + " holds " + std::to_string(values->size()) + " values, not 3";
        return reading;
      }
      const double length = std::hypot((*values)[0], (*values)[1], (*values)[2]);
      // Rejects zero, NaN and infinite lengths, which could not be normalised.
      if (!(length > 0) || !std::isfinite(length)) {
        reading.problem = reading.source + " has no direction (length " + printed(length) + ")";
        return reading;
      }
      // Scaled to unit length, so (0,0,2) becomes (0,0,1). The value must be set before the call
      // below, which dereferences it.
      reading.value = Direction{(*values)[0] / length, (*values)[1] / length, (*values)[2] / length};
      followDependencies(path, located, reading);
      return reading;
    } catch (const std::out_of_range&) {
      continue;  // not here: try the next path
    } catch (const std::exception& error) {
      reading.problem = path + " cannot be read: " + error.what();
      return reading;
    }
  }
  DirectionReading missing;
  missing.source = alternatives(paths);
  missing.problem = "not in the master: " + missing.source;
  return missing;
}

// Looks for the axis that turns during the series. An explicit step is preferred; without one, it
// is derived from the list of angles.
SeriesMetadata::Rotation SeriesMetadata::rotation() const {
  Rotation first;
  for (const char* axis : kRotationAxes) {
    const std::vector<std::string> angles = {std::string(kGoniometer) + axis, std::string(kTransformations) + axis};
    Rotation rotation;
    rotation.axisPaths = angles;
    rotation.start = read(angles, Unit::Degree);
    rotation.step =
        read({std::string(kGoniometer) + axis + "_increment", std::string(kGoniometer) + axis + "_range_average",
              std::string(kTransformations) + axis + "_increment_set"},
             Unit::Degree);
    if (!rotation.step.value && rotation.start.value) {
      // The angle of each frame: the step is the difference of the first two.
      const Reading second = read(angles, Unit::Degree, 1);
      if (second.value) {
        rotation.step = second;
        rotation.step.value = *second.value - *rotation.start.value;
        rotation.step.source = second.source + " (difference of the first two angles)";
      }
    }
    if (axis == kRotationAxes.front()) first = rotation;
    // An axis with a zero or unknown step is passed over, so a fixed omega does not hide a turning
    // phi.
    if (rotation.step.value && *rotation.step.value != 0) return rotation;
  }
  // No axis turns: report omega's readings (a zero step, or what is missing).
  return first;
}
