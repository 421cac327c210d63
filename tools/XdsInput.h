// The host's input file for a series: the frame name template, the module's path, the frames,
// the detector, the geometry the master holds (NXmx paths first, the detector writer's own
// next) converted to the host's frame, the host's usual processing defaults, and commented
// crystal lines for the user. Every value names where it came from in a trailing "!" comment;
// a value that is missing or that the host cannot use is a commented-out line saying why, and
// one the host cannot use is also a warning.
//
// Coordinates: NXmx states directions in the NeXus (McStas) frame, z along the beam and y up.
// The host's laboratory frame is any right-handed one; the lines use the NeXus frame turned
// half a turn about the beam (x and y change sign, z stays), in which the common NXmx
// detector (fast pixels along -x, slow along -y) has the host's usual axes 1 0 0 and 0 1 0
// and the beam is 0 0 1.
#pragma once

#include <string>
#include <vector>

#include "HostSession.h"
#include "SeriesMetadata.h"

struct XdsLine {
  std::string keyword;  // without "="
  std::string value;    // as written after "= "; empty when there is none to give
  std::string note;     // the source, or why the line is commented
  bool commented = false;
};

struct XdsInput {
  std::vector<XdsLine> lines;
  std::vector<std::string> warnings;  // values the host cannot use as they stand
};

// "KEYWORD= value  ! note", with "!" in front when the line is commented.
std::string lineText(const XdsLine& line);

// The master's name with "??????" in place of its last "master" (the host asks the module
// for frames by this template); empty when the name holds no "master".
std::string frameNameTemplate(const std::string& master);

// The lines in the order the host's input files usually have them. master and modulePath as
// they should appear in the file (absolute, so the file works from any directory).
XdsInput xdsInput(const std::string& master, const std::string& modulePath, const ModuleHeader& header,
                  const SeriesMetadata& metadata);

// The host reads this many characters of a line; the rest of a longer line is lost.
inline constexpr size_t kHostLineLength = 132;
