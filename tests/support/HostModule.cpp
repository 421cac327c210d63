#include "support/HostModule.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace host {

namespace {
template <typename Fn>
Fn symbol(void* handle, const char* name) {
  void* address = dlsym(handle, name);
  if (!address) throw std::runtime_error(std::string("module lacks ") + name);
  return reinterpret_cast<Fn>(address);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

std::string HostModule::defaultPath() { return ZORBEL_MODULE_PATH; }

HostModule::HostModule(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  openFn = symbol<OpenFn>(handle_, "plugin_open");
  headerFn = symbol<HeaderFn>(handle_, "plugin_get_header");
  dataFn = symbol<DataFn>(handle_, "plugin_get_data");
  closeFn = symbol<CloseFn>(handle_, "plugin_close");
}

HostModule::~HostModule() {
  if (handle_) dlclose(handle_);
}

int32_t HostModule::open(const std::string& master, int32_t info[5]) const {
  int32_t error = -99;
  openFn(master.c_str(), info, &error);
  return error;
}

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
  int32_t error = -99;
  int32_t unused1 = 0, unused2 = 0;
  dataFn(&number, &unused1, &unused2, pixels.data(), info ? info : localInfo, &error);
  return error;
}

void HostModule::close() const { closeFn(); }

OutputCapture::OutputCapture() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorbel-capture-XXXXXX";
  std::string outTemplate = base, errTemplate = base;
  const int outFd = mkstemp(outTemplate.data());
  const int errFd = mkstemp(errTemplate.data());
  if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot create capture files");
  outPath_ = outTemplate;
  errPath_ = errTemplate;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  savedOut_ = dup(1);
  savedErr_ = dup(2);
  dup2(outFd, 1);
  dup2(errFd, 2);
  ::close(outFd);
  ::close(errFd);
}

void OutputCapture::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  dup2(savedOut_, 1);
  dup2(savedErr_, 2);
  ::close(savedOut_);
  ::close(savedErr_);
}

std::string OutputCapture::err() {
  stop();
  return slurp(errPath_);
}

std::string OutputCapture::out() {
  stop();
  return slurp(outPath_);
}

OutputCapture::~OutputCapture() {
  stop();
  std::remove(outPath_.c_str());
  std::remove(errPath_.c_str());
}

}  // namespace host
