/*
 * Thin adapters over the loader's calls, giving tests plain return values and discarding info
 * values they don't ask for.
 */
#include "support/HostModule.h"

namespace host {

int32_t HostModule::open(const std::string& master) const {
  int32_t info[5];
  return open(master, info);
}

Header HostModule::header() const {
  Header h;
  headerFn(&h.nx, &h.ny, &h.bytesPerPixel, &h.xPixelSize, &h.yPixelSize, &h.frameCount, h.info, &h.error);
  return h;
}

int32_t HostModule::frame(int32_t number, std::vector<int32_t>& pixels, int32_t info[5]) const {
  int32_t localInfo[5];
  // Only the pointer is passed, so pixels must already hold nx * ny elements.
  return ModuleLoader::frame(number, pixels.data(), info ? info : localInfo);
}

}  // namespace host
