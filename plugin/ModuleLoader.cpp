/*
 * Loads a shared library, resolves its four entry points once and forwards calls through the
 * stored pointers. Construction sets all four or throws, so the calling methods check none. The
 * destructor drops the handle without calling closeFn: whoever needs that calls close() first, and
 * a pointer copied out must not be used after the loader is gone.
 */
#include "plugin/ModuleLoader.h"

#include <dlfcn.h>

#include <cstdio>
#include <iostream>

namespace zorbel::host {

namespace {

template <typename Fn>
Fn lookUp(void* handle, const char* name, const std::string& path) {
  void* address = dlsym(handle, name);
  if (address == nullptr)
    throw LoadError("the module " + path + " does not export " + name + "; is it a zorbel module?");
  return reinterpret_cast<Fn>(address);
}

// The module writes its lines straight to the descriptors: what the caller has buffered
// must be out first, so that the lines keep their order.
void flushStreams() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

ModuleLoader::ModuleLoader(const std::string& path) {
  // RTLD_NOW makes unresolved functions fail here, not at a later call; RTLD_LOCAL keeps the
  // module's symbols from serving libraries loaded afterwards.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // Reading dlerror clears it, so the result is kept for both the test and the text.
    const char* reason = dlerror();
    throw LoadError("cannot load the module " + path + ": " + (reason ? reason : "unknown reason"));
  }
  try {
    openFn = lookUp<decltype(openFn)>(handle_, "plugin_open", path);
    headerFn = lookUp<decltype(headerFn)>(handle_, "plugin_get_header", path);
    dataFn = lookUp<decltype(dataFn)>(handle_, "plugin_get_data", path);
    closeFn = lookUp<decltype(closeFn)>(handle_, "plugin_close", path);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the handle is released here.
    dlclose(handle_);
    throw;
  }
}

ModuleLoader::~ModuleLoader() { dlclose(handle_); }

int32_t ModuleLoader::open(const std::string& master, int32_t info[kInfoSlots]) const {
  int32_t error = kFlagNotSet;
  flushStreams();
  openFn(master.c_str(), info, &error);
  return error;
}

int32_t ModuleLoader::header(Header& header, int32_t info[kInfoSlots]) const {
  int32_t error = kFlagNotSet;
  flushStreams();
  headerFn(&header.nx, &header.ny, &header.bytesPerPixel, &header.xPixelSize, &header.yPixelSize, &header.frameCount,
           info, &error);
  return error;
}

int32_t ModuleLoader::frame(int32_t number, int32_t* pixels, int32_t info[kInfoSlots]) const {
  int32_t error = kFlagNotSet;
  int32_t unused1 = 0, unused2 = 0;
  dataFn(&number, &unused1, &unused2, pixels, info, &error);
  return error;
}

}  // namespace zorbel::host
