// Running the built zorbel tool as a user does, for the tool's tests: a subprocess with its
// standard output and error in files, and the PNG images it writes decoded with libpng.
// Needs ZORBEL_TOOL_PATH (the tool programs get it from tools/CMakeLists.txt).
#pragma once

#include <fcntl.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

inline const std::string kToolPath = ZORBEL_TOOL_PATH;

struct ToolRun {
  bool exited = false;  // false: killed by a signal
  int status = -1;      // exit status, or the signal number
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the tool (or another program, when given) with arguments, its standard output and
// error into files (so that neither pipe can fill up), standard input from /dev/null.
inline ToolRun runTool(const std::vector<std::string>& arguments, const std::string& program = kToolPath) {
  char outName[] = "/tmp/zorbel-tool-out-XXXXXX";
  char errName[] = "/tmp/zorbel-tool-err-XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int nullFd = open("/dev/null", O_RDONLY);
    dup2(nullFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(outFd);
  close(errFd);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  ToolRun run;
  run.exited = WIFEXITED(wstatus);
  run.status = run.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  run.out = slurp(outName);
  run.err = slurp(errName);
  std::remove(outName);
  std::remove(errName);
  return run;
}

inline std::string describe(const ToolRun& run) {
  return std::string(run.exited ? "exit " : "signal ") + std::to_string(run.status) + "\n--- stdout:\n" + run.out +
         "\n--- stderr:\n" + run.err;
}

// A sanitizer build of the tool reports its findings on standard error and exits with status
// 1, which some cases expect for their own reasons: the report must not be taken for theirs.
inline bool sanitizerReported(const ToolRun& run) {
  return run.err.find("Sanitizer") != std::string::npos || run.err.find("runtime error:") != std::string::npos;
}

// A PNG decoded to 8-bit RGB.
struct DecodedPng {
  uint32_t width = 0, height = 0;
  std::vector<png_byte> rgb;
  // The red, green and blue of one pixel.
  std::vector<int> at(uint32_t column, uint32_t row) const {
    const size_t k = (static_cast<size_t>(row) * width + column) * 3;
    return {rgb.at(k), rgb.at(k + 1), rgb.at(k + 2)};
  }
};

namespace detail {
inline DecodedPng finishPng(png_image& image, const std::string& what) {
  image.format = PNG_FORMAT_RGB;
  DecodedPng decoded;
  decoded.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr))
    throw std::runtime_error("PNG does not decode: " + what + ": " + image.message);
  decoded.width = image.width;
  decoded.height = image.height;
  return decoded;
}
}  // namespace detail

inline DecodedPng decodePng(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) throw std::runtime_error("not a PNG: " + path);
  return detail::finishPng(image, path);
}

// A PNG held in memory (one written to standard output).
inline DecodedPng decodePngBytes(const std::string& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw std::runtime_error("not a PNG: " + std::to_string(bytes.size()) + " bytes");
  return detail::finishPng(image, "bytes in memory");
}

}  // namespace tool
