// Why the module refused a call, in one line of the tool's own beside the module's lines
// (which stay as they are): which of the usual causes applies, found by looking at the same
// structures with the reader the module is built on.
#pragma once

#include <cstdint>
#include <string>

#include "DatasetDescription.h"
#include "HostSession.h"

// For a frame that plugin_get_data refused with code (-2 or -3): "frame number out of range
// (series has N frames)", "data file X missing", "chunk never written", "chunk damaged (...)",
// the frame dataset's storage or type that the module does not read, and a few more. Empty
// when the reader finds nothing wrong (the frame then reads when tried again).
std::string frameFailureCause(const std::string& master, const ModuleHeader& header, int32_t number, int32_t code);

// For a failed plugin_open or plugin_get_header, from the module's lines and the master: the
// system's names of the error numbers the lines hold ("ERROR CODE: 2" is "No such file or
// directory"), a count that is zero or negative, a missing first data file. Empty when none
// of these applies.
std::string headerFailureCause(const std::string& master, const std::string& moduleLines);

// The refusal of the first filter of the dataset's pipeline that the reader does not decode
// ("filter 4 not supported."), or empty when it decodes them all. A chunk of such a filter can
// be refused as implausibly small before the filter is reached: this names the real reason.
std::string unsupportedFilter(const DatasetLayout& layout);

// "ERROR CODE: 2 is No such file or directory" for each error number in the module's lines,
// joined by "; "; empty when they hold none.
std::string systemErrorNames(const std::string& moduleLines);

// "\nzorbel: " and the cause, to end a ToolError's message with it; empty for no cause.
inline std::string causeLine(const std::string& cause) { return cause.empty() ? "" : "\nzorbel: " + cause; }
