#include "HostSession.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>

#include "StreamRedirect.h"
#include "ToolError.h"

namespace {

constexpr const char* kModuleFileName = "libzorbel.so";
// The host's info array has five slots; the tool does not interpret them.
constexpr size_t kInfoSlots = 5;

template <typename Fn>
Fn lookUp(void* handle, const char* name, const std::string& path) {
  void* address = dlsym(handle, name);
  if (address == nullptr) throw ToolError("the module " + path + " does not export " + name + "; is it a zorbel module?");
  return reinterpret_cast<Fn>(address);
}

}  // namespace

const char* entryPointName(EntryPoint entry) {
  switch (entry) {
    case EntryPoint::Open:
      return "plugin_open";
    case EntryPoint::Header:
      return "plugin_get_header";
    case EntryPoint::Data:
      return "plugin_get_data";
  }
  return "?";
}

std::string explainCode(EntryPoint entry, int32_t code) {
  switch (code) {
    case 0:
      return "success";
    case -2:
      return entry == EntryPoint::Data
                 ? "no file is open, the frame number is invalid (below 1 or past the series), or the frame cannot be read"
                 : "no file is open";
    case -3:
      return "the frames' element size is not supported (the module reads 8-, 16- and 32-bit integer frames)";
    case -4:
      switch (entry) {
        case EntryPoint::Open:
          return "the master file cannot be opened or mapped (or a file is already open)";
        case EntryPoint::Header:
          return "the header cannot be read from the master file (missing or unsupported metadata or frame datasets)";
        case EntryPoint::Data:
          break;
      }
      return "a file is already open, the master file cannot be opened, or the header cannot be read";
    default:
      return "a code the host convention does not define";
  }
}

std::string HostSession::defaultModulePath() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return kModuleFileName;
  return (std::filesystem::path(std::string(self, static_cast<size_t>(length))).parent_path() / kModuleFileName).string();
}

HostSession::HostSession(const std::string& modulePath) {
  handle_ = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    throw ToolError("cannot load the module " + modulePath + ": " + (reason ? reason : "unknown reason") +
                    " (give its path with --plugin PATH)");
  }
  try {
    openEntry_ = lookUp<OpenFn>(handle_, "plugin_open", modulePath);
    headerEntry_ = lookUp<HeaderFn>(handle_, "plugin_get_header", modulePath);
    dataEntry_ = lookUp<DataFn>(handle_, "plugin_get_data", modulePath);
    closeEntry_ = lookUp<CloseFn>(handle_, "plugin_close", modulePath);
  } catch (...) {
    dlclose(handle_);
    throw;
  }
}

HostSession::~HostSession() {
  close();
  dlclose(handle_);
}

ModuleHeader HostSession::openSeries(const std::string& master, bool bannerToStderr) {
  int32_t info[kInfoSlots] = {};
  int32_t error = 0;
  {
    std::optional<StdoutToStderr> redirect;
    if (bannerToStderr) redirect.emplace();
    openEntry_(master.c_str(), info, &error);
  }
  if (error != 0)
    throw ToolError(std::string(entryPointName(EntryPoint::Open)) + " returned " + std::to_string(error) + ": " +
                    explainCode(EntryPoint::Open, error));
  isOpen_ = true;
  ModuleHeader header;
  error = 0;
  headerEntry_(&header.nx, &header.ny, &header.bytesPerPixel, &header.xPixelSize, &header.yPixelSize, &header.frameCount,
             info, &error);
  if (error != 0)
    throw ToolError(std::string(entryPointName(EntryPoint::Header)) + " returned " + std::to_string(error) + ": " +
                    explainCode(EntryPoint::Header, error));
  if (header.nx <= 0 || header.ny <= 0)
    throw ToolError("the module reported a frame of " + std::to_string(header.nx) + " x " + std::to_string(header.ny) +
                    " pixels");
  header_ = header;
  return header;
}

int32_t HostSession::readFrame(int32_t number, int32_t* pixels) const {
  int32_t info[kInfoSlots] = {};
  int32_t error = 0;
  int32_t unused1 = 0, unused2 = 0;
  dataEntry_(&number, &unused1, &unused2, pixels, info, &error);
  return error;
}

int32_t HostSession::readFrameCapturingMessages(int32_t number, int32_t* pixels, std::string& messages) const {
  StderrCapture capture;
  const int32_t error = readFrame(number, pixels);
  messages = capture.text();
  return error;
}

void HostSession::close() {
  if (!isOpen_) return;
  closeEntry_();
  isOpen_ = false;
}
