// Fuzz target: the host's whole call sequence over a series made from the input.
//
// The input is split into a master file and up to two data files (fuzz/SeriesInput.h), written
// into a private scratch folder, and the module is driven as the host drives it: open, header,
// frames 1, 2, the last and one past the last, close. The module's plugin layer and reader are
// linked into this program, so the sanitizers and the coverage see all of it.
//
// Besides crashes, hangs and sanitizer reports, these break the module's promise and abort:
//   - an info array other than 1, 0, 5, 3, -1 after any call, or an error flag outside
//     0, -2, -3, -4;
//   - a failed call without a "ZORBEL ERROR: " line on the standard error stream;
//   - header outputs changed by a failed plugin_get_header;
//   - a host pixel array changed by a failed plugin_get_data, or written past nx * ny pixels;
//   - a header that succeeds with a negative geometry, a pixel count that overflows 32 bits, a
//     frame count below 1 (nimages and ntrigger are positive; an overflowing product is refused)
//     or bytes per pixel below 1 (a frame dataset has an element size).
//
// In the inputs that ask for it (fuzz/SeriesInput.h), data file 1 is cut after the first frame
// call, the other frames are read from the cut file, and then the file is written whole again:
// frame 1 must then read as it did before the cut. A failed frame call may have written the host
// array only when it reports that a file shrank while it was read (a frame read straight from a
// mapping, or with pread into the host's array). The input also picks how unfiltered frames are
// read (fuzz/SeriesInput.h), so that each way meets the cut files.
//
// Set ZORBEL_FUZZ_VERBOSE=1 to see the module's own output; it is captured otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/SeriesInput.h"
#include "h5/data/UnfilteredRead.h"
#include "plugin/OutputCapture.h"
#include "plugin/zorbel.h"

extern "C" {
// Present when a sanitizer runtime is linked in: called before the process dies of a report.
void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));
// Present with a sanitizer runtime too: where its reports go (a file descriptor).
void __sanitizer_set_report_fd(void* fd) __attribute__((weak));
}

namespace {

constexpr int32_t kInfo[5] = {1, 0, 5, 3, -1};
// Geometry above this many pixels is not read (the host array would be too large to fuzz fast).
constexpr int64_t kMaxPixels = int64_t{1} << 22;
constexpr size_t kCanaryPixels = 64;
constexpr int32_t kUntouched = 0x5a5a5a5a;
constexpr const char* kMasterName = "master.h5";

void removeScratchFolder();

// Standard error as it was before any capture of the module's lines: findings and sanitizer
// reports go there, so that a capture never hides them.
int reportDescriptor() {
  static const int descriptor = [] {
    const int copy = ::dup(STDERR_FILENO);
    if (copy >= 0 && __sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t{copy}));
    return copy < 0 ? STDERR_FILENO : copy;
  }();
  return descriptor;
}

[[noreturn]] void finding(const std::string& what) {
  dprintf(reportDescriptor(), "host_sequence_fuzz: broken promise: %s\n", what.c_str());
  removeScratchFolder();
  std::abort();
}

// A folder of this process for the series files; every run removes what it wrote, and the
// folder goes at exit (and before the process dies of a sanitizer report). Its path is kept in
// a plain array, so that the clean-up works whatever has been destroyed before it runs.
class ScratchFolder {
 public:
  static ScratchFolder& instance() {
    static ScratchFolder folder;
    return folder;
  }

  std::string write(const std::string& name, std::string_view bytes) {
    const std::string path = std::string(path_) + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) finding("scratch file " + path + " cannot be created: " + std::strerror(errno));
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n <= 0) finding("scratch file " + path + " cannot be written");
      written += static_cast<size_t>(n);
    }
    ::close(fd);
    return path;
  }

  static void removeFiles() {
    char file[sizeof path_ + 32];
    std::snprintf(file, sizeof file, "%s/%s", path_, kMasterName);
    ::unlink(file);
    for (size_t i = 0; i < fuzzinput::kMaxDataFiles; ++i) {
      std::snprintf(file, sizeof file, "%s/%s", path_, fuzzinput::dataFileName(i).c_str());
      ::unlink(file);
    }
  }

 private:
  ScratchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::snprintf(path_, sizeof path_, "%s/zorbel-fuzz-XXXXXX", base && *base ? base : "/tmp");
    if (!::mkdtemp(path_)) finding(std::string("scratch folder ") + path_ + " cannot be created");
    std::atexit(cleanUp);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(cleanUp);
  }
  static void cleanUp() {
    if (path_[0] == '\0') return;
    removeFiles();
    ::rmdir(path_);
  }
  friend void removeScratchFolder();

  static inline char path_[4096] = {};
};

void removeScratchFolder() { ScratchFolder::cleanUp(); }

// Collects what the module writes to standard output and error during one call.
class ModuleOutput {
 public:
  ModuleOutput() {
    reportDescriptor();  // before the capture takes standard error
    if (std::getenv("ZORBEL_FUZZ_VERBOSE") == nullptr) capture_.emplace();
  }

  // Starts a new call: forgets what earlier calls wrote.
  void clear() {
    if (capture_) capture_->clear();
  }
  bool errorLineWritten() const {
    return !capture_ || capture_->errSoFar().find("ZORBEL ERROR: ") != std::string::npos;
  }
  bool fileShrankWritten() const {
    return !capture_ || capture_->errSoFar().find("shrank or failed while it was read") != std::string::npos;
  }

 private:
  std::optional<zorbel::host::OutputCapture> capture_;
};

void checkInfo(const int32_t info[5], const char* call) {
  for (int i = 0; i < 5; ++i) {
    if (info[i] != kInfo[i])
      finding(std::string(call) + " left info[" + std::to_string(i) + "] = " + std::to_string(info[i]));
  }
}

void checkFlag(int32_t flag, const ModuleOutput& output, const char* call) {
  if (flag != 0 && flag != -2 && flag != -3 && flag != -4)
    finding(std::string(call) + " set error flag " + std::to_string(flag));
  if (flag != 0 && !output.errorLineWritten()) finding(std::string(call) + " failed without a ZORBEL ERROR line");
}

struct HeaderValues {
  int32_t nx = -11, ny = -12, bytesPerPixel = -13;
  float xPixelSize = -14, yPixelSize = -15;
  int32_t frameCount = -16;

  bool operator==(const HeaderValues& other) const { return std::memcmp(this, &other, sizeof *this) == 0; }
};

struct FrameRead {
  int32_t flag = 0;
  std::vector<int32_t> pixels;
};

FrameRead readFrame(int32_t frame, int64_t pixelCount, ModuleOutput& output) {
  std::vector<int32_t> pixels(static_cast<size_t>(pixelCount) + kCanaryPixels, kUntouched);
  int32_t info[5] = {9, 9, 9, 9, 9};
  int32_t flag = 7;
  int32_t number = frame;
  int32_t unused1 = 0, unused2 = 0;
  output.clear();
  plugin_get_data(&number, &unused1, &unused2, pixels.data(), info, &flag);
  checkInfo(info, "plugin_get_data");
  checkFlag(flag, output, "plugin_get_data");
  const bool mayHaveWritten = flag == 0 || output.fileShrankWritten();
  const size_t firstChecked = mayHaveWritten ? static_cast<size_t>(pixelCount) : 0;
  for (size_t i = firstChecked; i < pixels.size(); ++i) {
    if (pixels[i] != kUntouched) {
      finding("plugin_get_data of frame " + std::to_string(frame) + (flag == 0 ? " wrote past" : " failed but wrote") +
              " the host array at pixel " + std::to_string(i) + " of " + std::to_string(pixelCount));
    }
  }
  return {flag, std::move(pixels)};
}

// Where data file 1 is and what it holds, for the inputs that cut it between calls.
struct CutBetweenCalls {
  std::string path;
  std::string_view bytes;
  size_t cutTo = 0;
};

void cutTo(const std::string& path, size_t length) {
  if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0)
    finding("scratch file " + path + " cannot be cut: " + std::strerror(errno));
}

void runHostSequence(const std::string& master, const std::optional<CutBetweenCalls>& cut) {
  ModuleOutput output;
  int32_t info[5] = {9, 9, 9, 9, 9};
  int32_t flag = 7;
  plugin_open(master.c_str(), info, &flag);
  checkInfo(info, "plugin_open");
  checkFlag(flag, output, "plugin_open");
  if (flag != 0) {
    plugin_close();
    return;
  }

  HeaderValues header;
  const HeaderValues untouched = header;
  int32_t headerInfo[5] = {9, 9, 9, 9, 9};
  flag = 7;
  output.clear();
  plugin_get_header(&header.nx, &header.ny, &header.bytesPerPixel, &header.xPixelSize, &header.yPixelSize,
                    &header.frameCount, headerInfo, &flag);
  checkInfo(headerInfo, "plugin_get_header");
  checkFlag(flag, output, "plugin_get_header");
  if (flag != 0 && !(header == untouched)) finding("plugin_get_header failed but changed its outputs");

  if (flag == 0) {
    if (header.nx < 0 || header.ny < 0) finding("plugin_get_header succeeded with a negative geometry");
    const int64_t pixelCount = int64_t{header.nx} * header.ny;
    if (pixelCount > std::numeric_limits<int32_t>::max())
      finding("plugin_get_header succeeded with a pixel count that overflows 32 bits");
    if (header.frameCount < 1) finding("plugin_get_header succeeded with a frame count below 1");
    if (header.bytesPerPixel < 1) finding("plugin_get_header succeeded with bytes per pixel below 1");
    if (pixelCount <= kMaxPixels) {
      std::vector<int32_t> frames = {1, 2};
      if (header.frameCount > 2) frames.push_back(header.frameCount);
      if (header.frameCount < std::numeric_limits<int32_t>::max()) frames.push_back(std::max(header.frameCount, 2) + 1);
      std::optional<FrameRead> first;
      for (const int32_t frame : frames) {
        FrameRead read = readFrame(frame, pixelCount, output);
        if (!first) {
          first = std::move(read);
          if (cut) cutTo(cut->path, cut->cutTo);
        }
      }
      if (cut) {
        ScratchFolder::instance().write(cut->path.substr(cut->path.rfind('/') + 1), cut->bytes);
        const FrameRead again = readFrame(1, pixelCount, output);
        if (again.flag != first->flag || (again.flag == 0 && again.pixels != first->pixels))
          finding("frame 1 of a data file cut and written whole again reads otherwise than before the cut");
      }
    }
  }
  plugin_close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzinput::SeriesFiles files = fuzzinput::split(data, size);
  ScratchFolder& folder = ScratchFolder::instance();
  for (size_t i = 0; i < files.dataFiles.size(); ++i) folder.write(fuzzinput::dataFileName(i), files.dataFiles[i]);
  const std::string master = folder.write(kMasterName, files.master);
  std::optional<CutBetweenCalls> cut;
  if (files.cutFirstDataFileTo)
    cut = CutBetweenCalls{folder.write(fuzzinput::dataFileName(0), files.dataFiles.front()), files.dataFiles.front(),
                          *files.cutFirstDataFileTo};
  {
    // A forced route takes over after a first piece of a few pixels: the fuzz's frames are small.
    constexpr size_t kFirstPieceBytes = 64;
    std::optional<zorbel::unfiltered::ForcedRoute> route;
    if (files.route != 0) route.emplace(static_cast<zorbel::unfiltered::Route>(files.route), kFirstPieceBytes);
    runHostSequence(master, cut);
  }
  ScratchFolder::removeFiles();
  return 0;
}
