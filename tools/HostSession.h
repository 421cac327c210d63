// The module as the host uses it: loaded with dlopen, its four entry points looked up by
// name and called in the host's order (open, header, frames, close). What the tool shows is
// therefore what the host receives. The module writes its own banner and failure lines; the
// session adds the meaning of each failure code.
#pragma once

#include <cstdint>
#include <string>

#include "ToolError.h"
#include "plugin/ModuleLoader.h"

using ModuleHeader = zorbel::host::Header;

// Which entry point returned a code; the codes mean different things for each.
enum class EntryPoint { Open, Header, Data };

// The short explanation of an error flag value returned by an entry point.
std::string explainCode(EntryPoint entry, int32_t code);
const char* entryPointName(EntryPoint entry);

// plugin_open or plugin_get_header refused the series: what() is the cause the tool found, the
// module's lines, then (after "zorbel: ") the code and its meaning; the code first when the
// tool found no cause.
class SeriesOpenError : public ToolError {
 public:
  SeriesOpenError(EntryPoint entry, int32_t code, std::string moduleLines, std::string cause);
  EntryPoint entry;
  int32_t code;
  std::string moduleLines;  // as the module printed them (and they were passed on)
  std::string cause;        // headerFailureCause, or empty
};

class HostSession {
 public:
  // Loads the module; ToolError naming the path and the loader's reason when that fails.
  explicit HostSession(const std::string& modulePath);
  ~HostSession() { close(); }  // closes an open file; module_ then unloads the module
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // The module beside the running executable (found through /proc/self/exe), or where an
  // installation puts it, ../lib/zorbel/ from the executable's folder.
  static std::string defaultModulePath();

  // plugin_open then plugin_get_header. SeriesOpenError when either fails (the module's own
  // lines are passed on to standard error as they come). bannerToStderr moves the module's
  // banner off standard output, for output that scripts parse.
  ModuleHeader openSeries(const std::string& master, bool bannerToStderr = false);

  // plugin_get_data; returns the error flag. Safe to call from many threads at once (the one
  // entry point the module allows to overlap). pixels must hold header().pixelCount() values.
  int32_t readFrame(int32_t number, int32_t* pixels) const;
  // readFrame, with the module's lines captured instead of printed: for reporting them later.
  // Not for concurrent use (it redirects the process's standard error).
  int32_t readFrameCapturingMessages(int32_t number, int32_t* pixels, std::string& messages) const;

  // The banner the module writes when a series is opened ("This is zorbel 1.3.1"): asked
  // for by opening no file, with the module's lines captured. Not while a series is open.
  std::string banner() const;

  const ModuleHeader& header() const { return header_; }
  void close();

 private:
  zorbel::host::ModuleLoader module_;
  bool isOpen_ = false;
  ModuleHeader header_;
};
