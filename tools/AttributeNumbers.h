// The numbers of a numeric attribute (NXmx keeps a transformation's direction in a `vector`
// attribute of three floats). The reader's attribute message gives strings only; the value of
// a number follows the name, datatype and dataspace as the HDF5 file format's "Attribute
// Message" lays them out, which this reads through the message's own bounded reads.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "h5/header/H5ObjectHeader.h"

// The attribute's values in C order, or nothing when the header holds no attribute of that
// name. std::runtime_error when it is not little-endian fixed- or floating-point numbers;
// MalformedFileError when its value does not fit its message.
std::optional<std::vector<double>> numericAttribute(const H5ObjectHeader& header, std::string_view name);
