// The built module loaded as the host loads it (plugin/ModuleLoader.h), with the calls in the
// form the tests use: header outputs that start from values no call writes, so that a test
// sees what a call left untouched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/ModuleLoader.h"
#include "plugin/OutputCapture.h"

namespace host {

using zorbel::host::OutputCapture;

struct Header {
  int32_t nx = -7, ny = -7, bytesPerPixel = -7;
  float xPixelSize = -7, yPixelSize = -7;
  int32_t frameCount = -7;
  int32_t info[5] = {9, 9, 9, 9, 9};
  int32_t error = -99;
};

class HostModule : public zorbel::host::ModuleLoader {
 public:
  // The module built with the project (path known at configure time), or another one.
  explicit HostModule(const std::string& path = defaultPath()) : ModuleLoader(path) {}

  static std::string defaultPath() { return ZORBEL_MODULE_PATH; }

  using ModuleLoader::open;
  // Returns the error flag.
  int32_t open(const std::string& master) const;
  Header header() const;
  // Reads frame `number` into `pixels` (sized by the caller); returns the error flag.
  int32_t frame(int32_t number, std::vector<int32_t>& pixels, int32_t info[5] = nullptr) const;
};

}  // namespace host
