// Loads the built module as the host does: dlopen and the four entry points by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

using OpenFn = void (*)(const char*, int32_t*, int32_t*);
using HeaderFn = void (*)(int32_t*, int32_t*, int32_t*, float*, float*, int32_t*, int32_t*, int32_t*);
using DataFn = void (*)(int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*);
using CloseFn = void (*)();

struct Header {
  int32_t nx = -7, ny = -7, bytesPerPixel = -7;
  float xPixelSize = -7, yPixelSize = -7;
  int32_t frameCount = -7;
  int32_t info[5] = {9, 9, 9, 9, 9};
  int32_t error = -99;
};

class HostModule {
 public:
  // The module built with the project (path known at configure time), or another one.
  explicit HostModule(const std::string& path = defaultPath());
  ~HostModule();
  HostModule(const HostModule&) = delete;
  HostModule& operator=(const HostModule&) = delete;

  static std::string defaultPath();

  // Returns the error flag; info receives the five info values.
  int32_t open(const std::string& master, int32_t info[5]) const;
  int32_t open(const std::string& master) const;
  Header header() const;
  // Reads frame `number` into `pixels` (sized by the caller); returns the error flag.
  int32_t frame(int32_t number, std::vector<int32_t>& pixels, int32_t info[5] = nullptr) const;
  void close() const;

  OpenFn openFn = nullptr;
  HeaderFn headerFn = nullptr;
  DataFn dataFn = nullptr;
  CloseFn closeFn = nullptr;

 private:
  void* handle_ = nullptr;
};

// Captures what the process writes to its standard output and error streams (the file
// descriptors, so the module's lines are seen whatever stream object wrote them).
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  // Stops capturing (idempotent) and returns what was written.
  std::string err();
  std::string out();

 private:
  void stop();
  int savedOut_ = -1, savedErr_ = -1;
  std::string outPath_, errPath_;
  bool stopped_ = false;
};

}  // namespace host
