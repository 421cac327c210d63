// The tool on series still being written: what `info` says of each data file's writer, `stats
// --follow` keeping one series open while frames arrive, and the opt-in wait of the module for a
// frame not written yet (ZORBEL_FRAME_WAIT_MS), each in a process of its own beside a writer
// driven step by step in the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/LiveSeries.h"
#include "support/ToolRun.h"

namespace {

using namespace live;
using tool::runTool;

// The tool started in the background with extra environment variables; finish() waits for it.
class BackgroundTool {
 public:
  BackgroundTool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
    char outName[] = "/tmp/zorbel-live-out-XXXXXX";
    const int outFd = mkstemp(outName);
    if (outFd < 0) throw std::runtime_error("mkstemp failed");
    outName_ = outName;
    std::vector<std::string> words = {tool::kToolPath};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variables = environment;
    child_ = fork();
    if (child_ == 0) {
      for (std::string& variable : variables) putenv(variable.data());
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      const int nullFd = open("/dev/null", O_RDWR);
      dup2(nullFd, 0);
      dup2(outFd, 1);
      dup2(nullFd, 2);
      execv(tool::kToolPath.c_str(), argv.data());
      _exit(127);
    }
    close(outFd);
  }

  // The exit status (-1 when killed by a signal) and standard output.
  std::pair<int, std::string> finish() {
    int status = 0;
    waitpid(child_, &status, 0);
    const std::string out = tool::slurp(outName_);
    std::remove(outName_.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

 private:
  pid_t child_ = -1;
  std::string outName_;
};

TEST(ToolLive, InfoNamesEachDataFilesWriterState) {
  struct Case {
    Writer writer;
    State state;
    std::vector<std::string> states;  // of data_000001 and data_000002
  };
  const Case cases[] = {
      {Writer::SwmrInOrder, State::PartOfFirst, {"open for SWMR writing: 2 of 4 frames", "missing"}},
      {Writer::SwmrInOrder, State::PartOfSecond, {"final", "open for SWMR writing: 1 of 4 frames"}},
      {Writer::SwmrInOrder, State::AllClosed, {"final", "final"}},
      {Writer::SwmrKilled, State::NoFrames, {"open for SWMR writing: 3 of 4 frames", "missing"}},
      {Writer::LatestWithoutSwmr, State::PartOfFirst, {"open for writing: unreadable until closed", "missing"}},
      {Writer::FlushedInPlace, State::PartOfFirst, {"no writer state recorded", "missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(writerName(c.writer)) + ", " + stateName(c.state));
    fixture::TempDir dir;
    LiveSeries series(dir.path(), c.writer, true);
    for (const State state : kStates) {
      series.advanceTo(state);
      if (state == c.state) break;
    }
    const tool::ToolRun run = runTool({"info", series.master(), "--json"});
    ASSERT_TRUE(run.exited) << tool::describe(run);
    const nlohmann::json info = nlohmann::json::parse(run.out);
    const nlohmann::json& files = info.at("data_files");
    // The files the header implies are listed, and one link past them when it is missing.
    ASSERT_GE(files.size(), c.states.size()) << run.out;
    for (size_t k = 0; k < c.states.size(); ++k) EXPECT_EQ(files[k].at("state"), c.states[k]) << run.out;
  }
}

// --follow shows every frame as it arrives and exits 0 once all are read, each the same at the
// end as when it was first delivered.
TEST(ToolLive, FollowReadsEveryFrameAsItArrives) {
  fixture::TempDir dir;
  LiveSeries series(dir.path(), Writer::SwmrInOrder, false);
  series.advanceTo(State::NoFrames);
  BackgroundTool follow({"stats", series.master(), "--follow", "--timeout", "20"});
  for (const State state : {State::PartOfFirst, State::FirstClosed, State::PartOfSecond, State::AllClosed}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    series.advanceTo(state);
  }
  const auto [status, out] = follow.finish();
  EXPECT_EQ(status, 0) << out;
  for (int f = 1; f <= kFrames; ++f)
    EXPECT_NE(out.find("frame " + std::to_string(f) + " readable after"), std::string::npos) << out;
  EXPECT_NE(out.find("8 of 8 frames readable"), std::string::npos) << out;
  EXPECT_EQ(out.find("CHANGED"), std::string::npos) << out;
}

// A data file replaced by one of other pixels after its frames were delivered: the frames no
// longer read as delivered, which --follow reports with status 1.
TEST(ToolLive, FollowReportsAFrameThatChangedAfterDelivery) {
  fixture::TempDir dir;
  LiveSeries series(dir.path(), Writer::SwmrInOrder, true);
  for (const State state : {State::NoFrames, State::PartOfFirst, State::FirstClosed}) series.advanceTo(state);
  BackgroundTool follow({"stats", series.master(), "--follow", "--timeout", "3"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  {
    // data_000001 written again with the frames of data_000002's place: other pixels.
    const std::string replacement = dir.file("replacement.h5");
    LiveDataFile file(replacement, Writer::SwmrInOrder, true, kFramesPerFile);
    for (int i = 0; i < kFramesPerFile; ++i) file.write(i);
    file.close();
    std::rename(replacement.c_str(), series.dataPath(0).c_str());
  }
  const auto [status, out] = follow.finish();
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("CHANGED frame 1:"), std::string::npos) << out;
  EXPECT_NE(out.find("4 of 8 frames readable"), std::string::npos) << out;
}

// The module's opt-in wait: a call for a frame not written yet waits for it with
// ZORBEL_FRAME_WAIT_MS, and fails at once without it.
TEST(ToolLive, FrameWaitVariableWaitsForTheFrame) {
  fixture::TempDir dir;
  LiveSeries series(dir.path(), Writer::SwmrInOrder, true);
  for (const State state : {State::NoFrames, State::PartOfFirst}) series.advanceTo(state);
  const std::string raw = dir.file("frame6.i32");
  const tool::ToolRun atOnce = runTool({"frame", series.master(), "6", "-o", dir.file("now.png"), "--raw", raw});
  EXPECT_EQ(atOnce.status, 1) << tool::describe(atOnce);

  BackgroundTool waiting({"frame", series.master(), "6", "-o", dir.file("frame6.png"), "--raw", raw},
                         {"ZORBEL_FRAME_WAIT_MS=20000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const State state : {State::FirstClosed, State::PartOfSecond, State::AllClosed}) series.advanceTo(state);
  const auto [status, out] = waiting.finish();
  ASSERT_EQ(status, 0) << out;
  const std::string bytes = tool::slurp(raw);
  const std::vector<int32_t> expected = expectedFrame(5);
  ASSERT_EQ(bytes.size(), expected.size() * sizeof(int32_t));
  EXPECT_EQ(std::memcmp(bytes.data(), expected.data(), bytes.size()), 0);
}

}  // namespace
