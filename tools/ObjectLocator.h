// Opens the object at a path in an HDF5 file the way the reader's Dataset does, following
// external links into other files (each named relative to the directory of the file that
// holds the link), and keeps every mapping it needs alive.
#pragma once

#include <string>
#include <vector>

#include "h5/H5File.h"
#include "h5/H5ObjectHeader.h"

struct LocatedObject {
  H5File file;                  // the file that holds the object
  std::string fileName;         // its name as opened
  H5ObjectHeader header;        // the object's header, with all its messages
  std::vector<std::string> hops;  // FILE:PATH of each external link followed
};

// External links followed at most in one lookup: a cycle of links ends with an error.
inline constexpr size_t kMaxExternalHops = 16;

// std::out_of_range when the path or a linked file is not there (a missing file is checked
// before mapping, so nothing is printed); std::runtime_error for malformed or unsupported
// structures and for too many external links.
LocatedObject locateObject(const std::string& fileName, const std::string& path);
// A file name of an external link, as the reader opens it: relative names are joined to the
// directory of the file that holds the link.
std::string linkedFileName(const H5File& holder, const std::string& name);
