// Why the module refused a call, in one line of the tool's own beside the module's lines
// (which stay as they are): which of the usual causes applies, found by looking at the same
// structures with the reader the module is built on.
#pragma once

#include <cstdint>
#include <string>

#include "DatasetDescription.h"
#include "HostSession.h"

// One refused frame as the tool reports it: its cause (with the system's names of the error
// numbers the module's lines hold), or empty when the tool finds none, and the module's lines.
struct FrameFailure {
  int32_t number = 0;
  int32_t code = 0;
  std::string cause;
  std::string moduleLines;
};
FrameFailure frameFailure(const std::string& master, const ModuleHeader& header, int32_t number, int32_t code,
                          const std::string& moduleLines);
// "frame N: CAUSE; the module (code C): LINES", the cause first; the code's meaning in its
// place when there is no cause.
std::string failureText(const FrameFailure& failure);

// A filter by name and number: "scale-offset (filter 6)"; "filter N" for one not known.
std::string filterName(uint16_t id);

// For a frame that plugin_get_data refused with code (-2 or -3): "frame number out of range
// (series has N frames)", "data file X missing", "data file X is truncated at N bytes where M
// are needed", "the chunk of frame F was never written", "the chunk of frame F (N bytes at byte
// B of X) is damaged: ...", a filter the module does not read (named, with those it reads),
// the frame dataset's storage or type that the module does not read, and a few more. Empty
// when the reader finds nothing wrong (the frame then reads when tried again).
std::string frameFailureCause(const std::string& master, const ModuleHeader& header, int32_t number, int32_t code);

// For a failed plugin_open or plugin_get_header, from the module's lines and the master: a
// directory given as the master, a data file given as the master (and where its master
// probably is), the system's names of the error numbers the lines hold ("ERROR CODE: 2" is
// "No such file or directory"), a count that is zero or negative, a missing first data file.
// Empty when none of these applies.
std::string headerFailureCause(const std::string& master, const std::string& moduleLines);

// The first filter of the dataset's pipeline that the reader does not decode, named, with the
// filters it does decode ("scale-offset (filter 6) is not supported; the module reads ..."), or
// empty when it decodes them all. A chunk of such a filter can
// be refused as implausibly small before the filter is reached: this names the real reason.
std::string unsupportedFilter(const DatasetLayout& layout);

// "ERROR CODE: 2 is No such file or directory" for each error number in the module's lines,
// joined by "; "; empty when they hold none.
std::string systemErrorNames(const std::string& moduleLines);

// "\nzorbel: " and the cause, to end a ToolError's message with it; empty for no cause.
inline std::string causeLine(const std::string& cause) { return cause.empty() ? "" : "\nzorbel: " + cause; }
