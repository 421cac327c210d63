// The host's input-file lines that a series determines: the frame name template, the module's
// path, the frame range and size, and what the master holds of the geometry (beam centre,
// distance, wavelength, rotation, sensor, count cut-off). Every value names where it came from
// in a trailing "!" comment; a value that could not be found is a commented-out line saying
// what is missing, for the user to fill in.
#pragma once

#include <string>
#include <vector>

#include "HostSession.h"
#include "SeriesMetadata.h"

// The master's name with "??????" in place of its last "master" (the host asks the module
// for frames by this template); empty when the name holds no "master".
std::string frameNameTemplate(const std::string& master);

// The lines, in the order the host's input file usually has them. master and modulePath as
// they should appear in the file (absolute, so the file works from any directory).
std::vector<std::string> xdsInputLines(const std::string& master, const std::string& modulePath,
                                       const ModuleHeader& header, const SeriesMetadata& metadata);
