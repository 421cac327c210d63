// The zorbel commands. Each takes its options, as the command line gave them, and the module's
// path, prints its report on standard output and returns the exit status; failures that end a
// command are ToolError (status 1) or UsageError (status 2).
#pragma once

#include <optional>
#include <string>

struct InfoOptions {
  std::string master;
  bool json = false;
  bool verify = false;  // read every frame, not only each data file's first and last
};

struct FrameOptions {
  std::string master;
  std::string number;                   // checked by the command, which names it in the message
  std::string imagePath = "frame.png";  // "-": standard output
  bool log = false;
  std::optional<double> black, white;  // counts shown black and white (default: from the frame)
  bool colourBar = false;
  bool invert = false;                // counts light on a dark background
  std::optional<std::string> region;  // "C0-C1,R0-R1" or "beam:R"
  std::optional<std::string> bin;     // N: N x N pixels to an image pixel
  std::optional<std::string> rawPath;
};

struct StatsOptions {
  std::string master;
  std::optional<std::string> frames;   // "A-B" or "A"
  std::optional<std::string> threads;  // default: one per CPU the process may use
  bool summary = false;
  bool follow = false;            // keep the series open and read frames as they are written
  std::optional<double> timeout;  // with follow: seconds without a new frame before stopping
};

struct BenchOptions {
  std::string master;
  std::string threads = "1,2,4,8";
};

struct XdsInputOptions {
  std::string master;
  bool json = false;
};

struct DatasetOptions {
  std::string file;
  std::string path;
  bool sha256 = false;
  std::optional<std::string> rawPath;
};

int runInfo(const InfoOptions& options, const std::string& modulePath);
int runFrame(const FrameOptions& options, const std::string& modulePath);
int runStats(const StatsOptions& options, const std::string& modulePath);
// stats --follow (tools/SeriesFollow.cpp).
int runFollow(const StatsOptions& options, const std::string& modulePath);
int runBench(const BenchOptions& options, const std::string& modulePath);
int runDataset(const DatasetOptions& options);
int runXdsInput(const XdsInputOptions& options, const std::string& modulePath);
// The tool's version and the version the module announces in its banner.
int runVersion(const std::string& modulePath);
