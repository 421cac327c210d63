// The tool's command line: mistakes named in the series' terms with exit status 2, frame
// numbers taken as numbers, --version, every command's --help, and the default thread count
// taken from the CPUs the process may use.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "support/H5Writer.h"
#include "support/ToolRun.h"

namespace {

// Runs the tool as a child process and judges it by exit status and by text searched for in its
// captured output. The tests share the sample master, which the expected texts take to hold frames
// 1 to 6, and otherwise keep no state between them. Usage mistakes are rows of a table run through
// one loop. The thread-count test narrows this process's own CPU mask for the length of a run,
// because a child inherits the mask.
const std::string kSampleMaster = std::string(ZORBEL_SAMPLE_DIR) + "/sample_master.h5";

// Runs with the process (and so the tool it starts) restricted to the first `count` CPUs it may use.
class RestrictedCpus {
 public:
  // Saves the current mask before narrowing it, since the destructor needs the original to put
  // back. With CPUs 2, 3 and 5 allowed and a count of 2, the new mask holds 2 and 3. A count above
  // what is allowed keeps them all.
  explicit RestrictedCpus(int count) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    // CPU numbers may have gaps, so the loop tests each against the saved mask instead of taking 0
    // to count - 1, which might not be allowed here.
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < count; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &narrowed);
        ++kept;
      }
    sched_setaffinity(0, sizeof narrowed, &narrowed);
  }
  ~RestrictedCpus() { sched_setaffinity(0, sizeof saved_, &saved_); }
  // A copy would restore the saved mask a second time, at the end of its own scope.
  RestrictedCpus(const RestrictedCpus&) = delete;
  RestrictedCpus& operator=(const RestrictedCpus&) = delete;

 private:
  cpu_set_t saved_;
};

// Reads the mask as it is at the call, so while a RestrictedCpus lives it gives the narrowed
// count.
int allowedCpus() {
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  return CPU_COUNT(&allowed);
}

}  // namespace

TEST(ToolArguments, MistakesAreUsageErrorsInTheSeriesTerms) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    int status;
    // Each text must occur somewhere in standard error; the rest of the message is free.
    std::vector<std::string> inStderr;
  };
  const fixture::TempDir dir;
  const std::string png = dir.file("never-written.png");
  const Case cases[] = {
      {"frames past the end",
       {"stats", kSampleMaster, "--frames", "5-9"},
       2,
       {"--frames 5-9 is outside the series, which has frames 1 to 6", "Usage: zorbel stats"}},
      {"frames from 0", {"stats", kSampleMaster, "--frames", "0-3"}, 2, {"--frames 0-3 is outside the series"}},
      {"a negative frame is a number, not an option",
       {"stats", kSampleMaster, "--frames", "-1"},
       2,
       {"--frames -1 is outside the series, which has frames 1 to 6"}},
      {"frame -1 is outside the series, as stats says",
       {"frame", kSampleMaster, "-1", "-o", png},
       2,
       {"frame -1 is outside the series, which has frames 1 to 6", "Usage: zorbel frame"}},
      {"frame past the end in the series' terms",
       {"frame", kSampleMaster, "9", "-o", png},
       2,
       {"frame 9 is outside the series, which has frames 1 to 6"}},
      {"image name of another format",
       {"frame", kSampleMaster, "1", "-o", "frame.jpg"},
       2,
       {"-o frame.jpg: the image is a PNG, so its name must end in .png (or be - for standard output)"}},
      {"black not above white",
       {"frame", kSampleMaster, "1", "-o", png, "--white", "50", "--black", "50"},
       2,
       {"--black (50) must be above --white (50)"}},
      {"black not a number", {"frame", kSampleMaster, "1", "-o", png, "--black", "dark"}, 2, {"--black"}},
      {"no command", {}, 2, {"A subcommand is required"}},
      {"xds-inp without a master", {"xds-inp"}, 2, {"MASTER is required", "Usage: zorbel xds-inp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tool::ToolRun run = tool::runTool(c.arguments);
    // A failed ASSERT leaves the whole test, so later rows are not run; the EXPECT checks below
    // let the loop go on.
    ASSERT_TRUE(run.exited) << tool::describe(run);
    EXPECT_EQ(run.status, c.status) << tool::describe(run);
    for (const std::string& text : c.inStderr)
      EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << tool::describe(run);
    // Checked for each row, but aimed at the -1 ones: a negative frame must reach the range check
    // and not be rejected as an unknown argument.
    EXPECT_EQ(run.err.find("not expected"), std::string::npos) << tool::describe(run);
    EXPECT_FALSE(tool::sanitizerReported(run)) << tool::describe(run);
  }
}

TEST(ToolArguments, EveryCommandHasItsHelp) {
  // The loop variable is a std::string so that the + below joins text; with a const char* it would
  // not compile.
  for (const std::string command : {"info", "frame", "stats", "bench", "dataset", "xds-inp", "help"}) {
    SCOPED_TRACE(command);
    const tool::ToolRun run = tool::runTool({command, "--help"});
    ASSERT_TRUE(run.exited && run.status == 0) << tool::describe(run);
    EXPECT_NE(run.out.find("Usage: zorbel " + command), std::string::npos) << run.out;
  }
  const tool::ToolRun frame = tool::runTool({"frame", "--help"});
  for (const std::string option : {"--black B", "--white W", "--colour-bar", "--log"})
    EXPECT_NE(frame.out.find(option), std::string::npos) << option << "\n" << frame.out;
}

// The tool's version and the module's banner, from the module the tool loads.
TEST(ToolArguments, VersionNamesToolAndModule) {
  const tool::ToolRun run = tool::runTool({"--version"});
  ASSERT_TRUE(run.exited && run.status == 0) << tool::describe(run);
  const std::string toolLine = "zorbel tool ";
  const size_t at = run.out.find(toolLine);
  ASSERT_NE(at, std::string::npos) << run.out;
  // The version is what stands between the prefix and the end of its line. For "zorbel tool 1.2"
  // at position 0, the newline is at 15 and the length is 15 - 0 - 12 = 3.
  const std::string version = run.out.substr(at + toolLine.size(), run.out.find('\n', at) - at - toolLine.size());
  EXPECT_FALSE(version.empty());
  // The closing newline makes the match exact: a module version that merely begins with the tool's
  // would fail.
  EXPECT_NE(run.out.find("libzorbel.so: This is zorbel " + version + "\n"), std::string::npos) << run.out;

  const tool::ToolRun missing = tool::runTool({"--plugin", "/nonexistent/libzorbel.so", "--version"});
  // A module that cannot be loaded is a failure at run time, hence 1 and not the 2 of a usage
  // mistake.
  EXPECT_EQ(missing.status, 1) << tool::describe(missing);
  EXPECT_NE(missing.err.find("cannot load the module /nonexistent/libzorbel.so"), std::string::npos);
}

TEST(ToolArguments, DefaultThreadsAreTheCpusTheProcessMayUse) {
  for (const int cpus : {1, 2}) {
    // Must come before the restriction below; a machine with one allowed CPU skips the second
    // round and does not fail it.
    if (cpus > allowedCpus()) continue;
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    // Has to outlive the run, and ends with each round, so the next allowedCpus() sees the full
    // mask again.
    const RestrictedCpus restricted(cpus);
    const tool::ToolRun run = tool::runTool({"stats", kSampleMaster, "--summary"});
    ASSERT_TRUE(run.exited && run.status == 0) << tool::describe(run);
    EXPECT_NE(run.out.find("read 6 frames with " + std::to_string(cpus) + (cpus == 1 ? " thread in" : " threads in")),
              std::string::npos)
        << run.out;
  }
}

// One frame, one thread: the counts in the singular.
TEST(ToolArguments, SingularCounts) {
  // "--frames 3" selects frame number 3 alone, not three frames.
  const tool::ToolRun run = tool::runTool({"stats", kSampleMaster, "--frames", "3", "--threads", "1", "--summary"});
  ASSERT_TRUE(run.exited && run.status == 0) << tool::describe(run);
  // The newlines around the last text require it to be a whole line.
  for (const std::string text : {"total: 1 frame,", "read 1 frame with 1 thread in", "\n1 frame read\n"})
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
}
