// The module as a host loads it: dlopen and the four entry points looked up by name, typed by
// their declarations in plugin/zorbel.h. Shared by the tests, the tool and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "plugin/zorbel.h"

namespace zorbel::host {

// The host's info array has five slots.
inline constexpr size_t kInfoSlots = 5;
// The error flag before a call: no value of the host convention, so a call that leaves the
// flag unset shows as a failure.
inline constexpr int32_t kFlagNotSet = -99;

// What plugin_get_header writes.
struct Header {
  int32_t nx = 0;
  int32_t ny = 0;
  int32_t bytesPerPixel = 0;
  float xPixelSize = 0;
  float yPixelSize = 0;
  int32_t frameCount = 0;

  size_t pixelCount() const { return static_cast<size_t>(nx) * static_cast<size_t>(ny); }
  bool operator==(const Header&) const = default;
};

// The module cannot be loaded, or it lacks one of the entry points.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ModuleLoader {
 public:
  // LoadError naming the path and the loader's reason when that fails.
  explicit ModuleLoader(const std::string& path);
  ~ModuleLoader();
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;

  // The calls, each returning the error flag the module set.
  int32_t open(const std::string& master, int32_t info[kInfoSlots]) const;
  int32_t header(Header& header, int32_t info[kInfoSlots]) const;
  // pixels must hold the header's nx * ny values.
  int32_t frame(int32_t number, int32_t* pixels, int32_t info[kInfoSlots]) const;
  void close() const { closeFn(); }

  // The entry points themselves, for callers that check what a call leaves in its outputs.
  decltype(&plugin_open) openFn = nullptr;
  decltype(&plugin_get_header) headerFn = nullptr;
  decltype(&plugin_get_data) dataFn = nullptr;
  decltype(&plugin_close) closeFn = nullptr;

 private:
  void* handle_ = nullptr;
};

}  // namespace zorbel::host
