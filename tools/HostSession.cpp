/*
 * Drives the loaded module through one series and turns its return codes into text for the user.
 * openSeries runs open and header as one operation and records that the module holds a file, close
 * releases that file once, and frames are read in between into the caller's buffer. The module
 * writes to the process's own standard streams, so calls whose lines are needed later run inside a
 * descriptor capture, and the text is taken before that capture ends.
 */
#include "HostSession.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <iostream>
#include <optional>

#include "FailureCause.h"
#include "ToolError.h"
#include "plugin/OutputCapture.h"

namespace {

constexpr const char* kModuleFileName = "libzorbel.so";
// Where an installation puts the module, relative to the tool's bin folder.
constexpr const char* kInstalledModuleFolder = "../lib/zorbel";

}  // namespace

const char* entryPointName(EntryPoint entry) {
  switch (entry) {
    case EntryPoint::Open: return "plugin_open";
    case EntryPoint::Header: return "plugin_get_header";
    case EntryPoint::Data: return "plugin_get_data";
  }
  return "?";
}

std::string explainCode(EntryPoint entry, int32_t code) {
  switch (code) {
    case 0: return "success";
    case -2:
      return entry == EntryPoint::Data ? "no file is open, the frame number is invalid (below 1 or past the series), "
                                         "or the frame cannot be read"
                                       : "no file is open";
    case -3: return "the frames' element size is not supported (the module reads 8-, 16- and 32-bit integer frames)";
    case -4:
      // Data has no meaning of its own for this code, so it leaves the inner switch and gets the
      // combined text below.
      switch (entry) {
        case EntryPoint::Open: return "the master file cannot be opened or mapped (or a file is already open)";
        case EntryPoint::Header:
          return "the header cannot be read from the master file (missing or unsupported metadata or frame datasets)";
        case EntryPoint::Data: break;
      }
      return "a file is already open, the master file cannot be opened, or the header cannot be read";
    default: return "a code the host convention does not define";
  }
}

std::string HostSession::defaultModulePath() {
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return kModuleFileName;
  const std::filesystem::path folder =
      std::filesystem::path(std::string(self, static_cast<size_t>(length))).parent_path();
  const std::filesystem::path beside = folder / kModuleFileName;
  const std::filesystem::path installed = (folder / kInstalledModuleFolder / kModuleFileName).lexically_normal();
  std::error_code error;
  // With the tool in /opt/z/bin, the candidates are /opt/z/bin/libzorbel.so and
  // /opt/z/lib/zorbel/libzorbel.so. The one beside the tool wins when both exist, and is also
  // returned when neither does. The error_code overload makes a failed lookup count as absent
  // instead of throwing.
  if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error)) return installed.string();
  return beside.string();
}

// The function try block is needed to catch what the construction of module_ throws, which happens
// before the body.
HostSession::HostSession(const std::string& modulePath) try : module_(modulePath) {
} catch (const zorbel::host::LoadError& error) {
  throw ToolError(std::string(error.what()) + " (give its path with --plugin PATH)");
}

namespace {

// The cause first, then the module's lines as it wrote them, then the code and its meaning; the
// code first when the tool finds no cause.
std::string refusalText(EntryPoint failed, int32_t returned, const std::string& lines, const std::string& cause) {
  const std::string code = std::string(entryPointName(failed)) + " returned " + std::to_string(returned) + ": " +
                           explainCode(failed, returned);
  std::string module = lines;
  while (!module.empty() && module.back() == '\n') module.pop_back();
  if (cause.empty()) return code + (module.empty() ? "" : "\n" + module);
  return cause + (module.empty() ? "" : "\n" + module) + "\nzorbel: " + code;
}

}  // namespace

// The base class is built first, so refusalText reads both strings before they are moved into the
// members.
SeriesOpenError::SeriesOpenError(EntryPoint failed, int32_t returned, std::string lines, std::string found)
    : ToolError(refusalText(failed, returned, lines, found)),
      entry(failed),
      code(returned),
      moduleLines(std::move(lines)),
      cause(std::move(found)) {}

ModuleHeader HostSession::openSeries(const std::string& master, bool bannerToStderr) {
  int32_t info[zorbel::host::kInfoSlots] = {};
  int32_t error = 0;
  ModuleHeader header;
  EntryPoint step = EntryPoint::Open;
  std::string lines;
  {
    std::optional<zorbel::host::DescriptorRedirect> redirect;
    if (bannerToStderr) redirect.emplace(STDOUT_FILENO, STDERR_FILENO);
    // The module's lines are kept to find the cause of a failure, and passed on unchanged.
    zorbel::host::DescriptorCapture moduleLines(STDERR_FILENO);
    error = module_.open(master, info);
    if (error == 0) {
      // Recorded before the header is asked for, so that close still releases the file when the
      // header is refused.
      isOpen_ = true;
      step = EntryPoint::Header;
      error = module_.header(header, info);
    }
    lines = moduleLines.text();
  }
  // A refusal's lines come after the cause, in its message.
  if (error != 0) throw SeriesOpenError(step, error, lines, headerFailureCause(master, lines));
  // Written after the block above, when the capture has ended and standard error is itself again.
  std::cerr << lines << std::flush;
  if (header.nx <= 0 || header.ny <= 0)
    throw ToolError("the module reported a frame of " + std::to_string(header.nx) + " x " + std::to_string(header.ny) +
                    " pixels");
  // Stored only once both dimensions are positive, because callers size their pixel buffers from
  // it.
  header_ = header;
  return header;
}

int32_t HostSession::readFrame(int32_t number, int32_t* pixels) const {
  // Local to the call, so overlapping reads do not share it.
  int32_t info[zorbel::host::kInfoSlots] = {};
  return module_.frame(number, pixels, info);
}

int32_t HostSession::readFrameCapturingMessages(int32_t number, int32_t* pixels, std::string& messages) const {
  zorbel::host::DescriptorCapture capture(STDERR_FILENO);
  const int32_t error = readFrame(number, pixels);
  messages = capture.text();
  return error;
}

std::string HostSession::banner() const {
  int32_t info[zorbel::host::kInfoSlots] = {};
  std::string lines;
  {
    zorbel::host::DescriptorCapture standardOutput(STDOUT_FILENO);
    zorbel::host::DescriptorCapture standardError(STDERR_FILENO);  // the failure to open "" is expected
    module_.open("", info);
    // Called on the module directly: isOpen_ is not set here, so the session's own close would
    // return early.
    module_.close();
    lines = standardOutput.text();
  }
  const size_t end = lines.find('\n');
  // Without a newline end is npos, and substr returns the whole text.
  return lines.substr(0, end);
}

void HostSession::close() {
  if (!isOpen_) return;
  module_.close();
  isOpen_ = false;
}
