// A plain entry for a fuzz target, without a fuzzing engine: runs LLVMFuzzerTestOneInput on
// every file named, or on every regular file in each directory named, in name order.
//
//   <target>_replay [--optional] PATH...
//
// A path after --optional may be missing (a reproducer folder with no findings yet); any other
// missing path, or a run that replays no file at all, fails, so that a lost corpus cannot pass
// for a clean one. Each input runs in a child process of its own, so that one crash or
// sanitizer report does not hide the inputs after it: the replay names every input whose child
// did not end normally, and fails if there is any.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

// A seed or reproducer of a few KB must never make the module ask for gigabytes: such a request
// ends the replay at once, with a line naming its size.
#include "tests/support/AllocationLimit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const fs::path& path) {
  std::vector<fs::path> inputs;
  if (fs::is_directory(path)) {
    for (const auto& entry : fs::directory_iterator(path)) {
      // Notes beside the inputs (README.md) are not inputs.
      if (entry.is_regular_file() && entry.path().extension() != ".md") inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
  } else {
    inputs.push_back(path);
  }
  return inputs;
}

// Runs the input in a child; false when the input cannot be read or the child did not end
// with status 0.
bool replay(const fs::path& input) {
  std::ifstream stream(input, std::ios::binary);
  if (!stream) {
    std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "replay: %s (%zu bytes)\n", input.c_str(), bytes.size());
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "replay: fork failed\n");
    return false;
  }
  if (child == 0) {
    // A fresh copy of exactly the input's size, so that reading one byte past it is seen by the
    // address sanitizer as it is under the fuzzing engine.
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
    std::fflush(nullptr);
    std::exit(0);  // exit handlers run: the leak checker sees the child's heap
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "replay: FAILED %s: killed by signal %d\n", input.c_str(), WTERMSIG(status));
  } else {
    std::fprintf(stderr, "replay: FAILED %s: exit status %d\n", input.c_str(), WEXITSTATUS(status));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  bool optional = false;
  bool ok = true;
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--optional") {
      optional = true;
      continue;
    }
    std::error_code error;
    if (!fs::exists(argument, error)) {
      if (!optional) {
        std::fprintf(stderr, "replay: %s does not exist\n", argument.c_str());
        ok = false;
      }
      optional = false;
      continue;
    }
    optional = false;
    for (const auto& input : inputsOf(argument)) {
      ok = replay(input) && ok;
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "replay: no input replayed\n");
    return 1;
  }
  std::fprintf(stderr, "replay: %zu inputs, %s\n", replayed, ok ? "all ended normally" : "some FAILED (see above)");
  return ok ? 0 : 1;
}
