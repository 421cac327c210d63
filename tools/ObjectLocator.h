// The tool's way to open the object at a path: the reader's locator (h5/ObjectLocator.h),
// with files that do not exist refused before they are mapped, so that nothing is printed.
#pragma once

#include <string>

#include "h5/names/ObjectLocator.h"

// std::out_of_range "file NAME does not exist", or when the path is not there;
// std::runtime_error for malformed or unsupported structures and for too many external links.
LocatedObject locateObject(const std::string& fileName, const std::string& path);
