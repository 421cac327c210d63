// The host plugin layer: the four entry points the host looks up in the module,
// the pool of caches that holds all state between open and close, and the
// translation of every failure into the host's error flag.
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "h5/H5Error.h"
#include "h5/H5File.h"

#define ZORBEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kVersion = "1.3.1";
constexpr size_t kPoolSize = 16;

// Failure codes of the host convention.
constexpr int32_t kNotOpenOrFrameUnreadable = -2;
constexpr int32_t kHeaderFailure = -4;

struct H5DataCache {
  H5DataCache(const std::string& name, const H5File& file) : masterFileName(name), h5File(file) {}

  std::string masterFileName;
  H5File h5File;
  int32_t nx = 0;
  int32_t ny = 0;
  int32_t dataSize = 0;
  int32_t nFramesPerDataset = 0;
  std::shared_ptr<int32_t[]> pixelMask;
  float xPixelSize = 0;
  float yPixelSize = 0;
  bool allFramesInMaster = false;
};

std::vector<std::unique_ptr<H5DataCache>> GLOBAL_POOL;

void writeInfo(int32_t info[]) {
  static constexpr int32_t kInfo[5] = {1, 0, 5, 3, -1};
  for (int i = 0; i < 5; ++i) info[i] = kInfo[i];
}

// One line on standard error; never lets a failure of the stream escape.
void printLine(const char* text) noexcept {
  try {
    std::cerr << text << std::endl;
  } catch (...) {
  }
}

// Runs an entry point's body. An H5Error reaches the host with its own code; any other
// failure of the reader (malformed file, failed decoding, allocation) is printed as a
// plugin error line and reported with the call's own "cannot read" code.
template <typename Body>
void guarded(int32_t* errorFlag, int32_t cannotRead, Body&& body) noexcept {
  try {
    body();
  } catch (const H5Error& error) {
    printLine(error.what());
    *errorFlag = error.errorCode;
  } catch (const std::exception& error) {
    try {
      printLine((std::string("ZORBEL ERROR: ") + error.what()).c_str());
    } catch (...) {
      printLine("ZORBEL ERROR: out of memory");
    }
    *errorFlag = cannotRead;
  } catch (...) {
    printLine("ZORBEL ERROR: unknown failure");
    *errorFlag = cannotRead;
  }
}

void requireOpenFile() {
  if (GLOBAL_POOL.empty()) throw H5Error(kNotOpenOrFrameUnreadable, "ZORBEL ERROR: NO FILE HAS BEEN OPENED YET");
}

void openMasterFile(const char* masterFileName) {
  const std::string name(masterFileName);
  GLOBAL_POOL.reserve(kPoolSize);
  try {
    const H5File file(name);
    for (size_t i = 0; i < kPoolSize; ++i) GLOBAL_POOL.push_back(std::make_unique<H5DataCache>(name, file));
  } catch (const std::out_of_range&) {
    GLOBAL_POOL.clear();
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: CANNOT OPEN ", name);
  } catch (...) {
    GLOBAL_POOL.clear();
    throw;
  }
}

}  // namespace

ZORBEL_EXPORT void plugin_open(const char* masterFileName, int32_t info[], int32_t* errorFlag) {
  writeInfo(info);
  *errorFlag = 0;
  try {
    std::cout << "This is zorbel " << kVersion << std::endl;
  } catch (...) {
  }
  if (!GLOBAL_POOL.empty()) {
    printLine("ZORBEL ERROR: CAN ONLY OPEN ONE FILE AT A TIME ");
    *errorFlag = kHeaderFailure;
    return;
  }
  guarded(errorFlag, kHeaderFailure, [&] { openMasterFile(masterFileName); });
}

ZORBEL_EXPORT void plugin_get_header(int32_t* nx, int32_t* ny, int32_t* bytesPerPixel, float* xPixelSize,
                                     float* yPixelSize, int32_t* frameCount, int32_t info[], int32_t* errorFlag) {
  writeInfo(info);
  guarded(errorFlag, kHeaderFailure, [&] {
    requireOpenFile();
    (void)nx, (void)ny, (void)bytesPerPixel, (void)xPixelSize, (void)yPixelSize, (void)frameCount;
    throw H5Error(kHeaderFailure, "ZORBEL ERROR: READING THE HEADER IS NOT AVAILABLE IN THIS BUILD");
  });
}

ZORBEL_EXPORT void plugin_get_data(int32_t* frameNumber, int32_t* /*unused*/, int32_t* /*unused*/, int32_t* pixels,
                                   int32_t info[], int32_t* errorFlag) {
  writeInfo(info);
  guarded(errorFlag, kNotOpenOrFrameUnreadable, [&] {
    requireOpenFile();
    (void)frameNumber, (void)pixels;
    throw H5Error(kNotOpenOrFrameUnreadable, "ZORBEL ERROR: READING FRAMES IS NOT AVAILABLE IN THIS BUILD");
  });
}

ZORBEL_EXPORT void plugin_close() {
  while (!GLOBAL_POOL.empty()) GLOBAL_POOL.pop_back();
}
