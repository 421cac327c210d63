// The quantities a master may hold beside the frames (beam centre, distance, wavelength,
// rotation, sensor, count cut-off), each read with its `units` attribute and converted to the
// unit asked for. Paths are tried in order: the NXmx (NeXus) ones, then the detector writer's
// own. A value whose units are missing or not of the kind asked for is not taken: its
// Reading says why, so that nothing is assumed silently.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "h5/names/ObjectLocator.h"

enum class Unit {
  Millimetre,
  Angstrom,
  Degree,
  Pixel,  // beam positions: stored in pixels, or as a length divided by the pixel size
  Count,  // counts: units optional
};

using Direction = std::array<double, 3>;

struct Reading {
  std::optional<double> value;       // in the unit asked for
  std::string source;                // the path the value (or the problem) comes from
  std::string problem;               // why there is no value
  std::optional<std::string> units;  // the units attribute as stored, when there is one
};

// A direction from a transformation's `vector` attribute, scaled to unit length.
struct DirectionReading {
  std::optional<Direction> value;
  std::string source;   // "PATH@vector"
  std::string problem;  // why there is no value
  bool stated = false;  // the master has the vector, usable or not (else a default may stand in)
};

class SeriesMetadata {
 public:
  explicit SeriesMetadata(std::string master) : master_(std::move(master)) {}

  // Element `element` of the first of paths that exists (a scalar, or an entry of a
  // one-dimensional dataset), converted to unit.
  Reading read(const std::vector<std::string>& paths, Unit unit, uint64_t element = 0) const;

  // The beam centre in pixels from beam_center_x or beam_center_y ('x' or 'y'); a length is
  // divided by that direction's pixel size.
  Reading beamCentre(char axis) const;
  // The detector's pixel size in that direction, in mm.
  Reading pixelSize(char axis) const;

  // The `vector` attribute of the first of paths that exists, turned by the rotations of the
  // transformations it depends on (NXmx's depends_on chain) into the laboratory frame.
  DirectionReading direction(const std::vector<std::string>& paths) const;

  // The rotation: the first axis (omega, then phi, chi, kappa) whose step is not zero; its
  // start angle and its step per frame, in degrees, and the paths that may hold its vector.
  struct Rotation {
    Reading start, step;
    std::vector<std::string> axisPaths;
  };
  Rotation rotation() const;

 private:
  void followDependencies(const std::string& path, const LocatedObject& located, DirectionReading& reading) const;
  std::string master_;
};

// The names found, for the "not found" lines: "A or B".
std::string alternatives(const std::vector<std::string>& paths);
