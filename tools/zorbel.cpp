// zorbel: looks at detector series the way the host does. Loads the module (libzorbel.so)
// with dlopen and calls its four entry points, so that what it shows is what the host gets;
// the structural details come from the same reader the module is built on.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Commands.h"
#include "HostSession.h"
#include "Progress.h"
#include "ToolError.h"

namespace {

constexpr const char* kUsage =
    "usage: zorbel [--plugin PATH] COMMAND ...\n"
    "\n"
    "  info MASTER [--json]                    the header the host receives, and what it rests on:\n"
    "                                          data files, groups and links, frame storage, chunks,\n"
    "                                          the pixel mask by bit\n"
    "  frame MASTER N [-o frame.png] [--log] [--raw out.i32]\n"
    "                                          frame N (from 1) as a PNG image, with a summary line;\n"
    "                                          --raw writes the 32-bit values as delivered\n"
    "  stats MASTER [--frames A-B] [--threads T] [--summary]\n"
    "                                          reads every frame (of A-B) with T threads as the host\n"
    "                                          does; reports each failure; non-zero status if any\n"
    "  bench MASTER [--threads 1,2,4,8]        frames per second and MB/s per thread count\n"
    "  dataset FILE PATH [--sha256] [--raw out.bin]\n"
    "                                          any dataset the reader supports, in any HDF5 file;\n"
    "                                          --sha256 hashes its data as little-endian C-order bytes\n"
    "\n"
    "  --plugin PATH   the module to load (default: libzorbel.so beside this program)\n"
    "\n"
    "Exit status: 0 success, 1 failure (the module's lines and codes are shown), 2 usage error.\n";

// Takes --plugin PATH out of the words, wherever it stands.
std::string takeModulePath(std::vector<std::string>& words) {
  std::string path = HostSession::defaultModulePath();
  for (size_t i = 0; i < words.size();) {
    if (words[i] != "--plugin") {
      ++i;
      continue;
    }
    if (i + 1 == words.size()) throw UsageError("option --plugin needs a value");
    path = words[i + 1];
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(i) + 2);
  }
  return path;
}

int dispatch(std::vector<std::string> words) {
  const std::string modulePath = takeModulePath(words);
  if (words.empty()) throw UsageError("no command given");
  const std::string command = words.front();
  const Words rest(words.begin() + 1, words.end());
  if (command == "info") return runInfo(rest, modulePath);
  if (command == "frame") return runFrame(rest, modulePath);
  if (command == "stats") return runStats(rest, modulePath);
  if (command == "bench") return runBench(rest, modulePath);
  if (command == "dataset") return runDataset(rest);
  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << kUsage;
    return kExitOk;
  }
  throw UsageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  progressDescriptor();  // before anything redirects standard error
  try {
    return dispatch(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    std::cerr << "zorbel: " << error.what() << "\n\n" << kUsage;
    return kExitUsage;
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "zorbel: " << error.what() << "\n";
    return kExitFailure;
  }
}
