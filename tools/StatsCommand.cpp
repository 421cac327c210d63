// zorbel stats MASTER [--frames A-B] [--threads T] [--summary]
// The check before a long processing job: every frame read as the host reads it, from T
// threads at once; every failure reported with its code and the module's message.
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "Arguments.h"
#include "Commands.h"
#include "FailureCause.h"
#include "FrameRunner.h"
#include "HostSession.h"
#include "PixelMask.h"
#include "Progress.h"
#include "TextFormat.h"
#include "ToolError.h"
#include "plugin/OutputCapture.h"

namespace {

constexpr int kMaxThreads = 1024;
constexpr double kBytesPerMegabyte = 1e6;

// One row per frame of the run: entry i belongs to frame first + i, so in a run starting at 5
// results[2] is frame 7. A failed frame shows its code in place of the statistics.
void printFrameTable(int32_t first, const FrameRun& run) {
  std::cout << std::setw(8) << "frame" << std::setw(16) << "sum" << std::setw(12) << "max" << std::setw(10) << "masked"
            << std::setw(10) << "gap" << std::setw(10) << "defective" << std::setw(10) << "overflow"
            << "\n";
  for (size_t i = 0; i < run.results.size(); ++i) {
    const FrameResult& result = run.results[i];
    std::cout << std::setw(8) << (int64_t{first} + static_cast<int64_t>(i));
    if (result.code != 0) {
      std::cout << "  failed, code " << result.code << "\n";
      continue;
    }
    const FrameStats& s = result.stats;
    std::cout << std::setw(16) << s.sum << std::setw(12) << s.max << std::setw(10) << s.masked() << std::setw(10)
              << s.gap << std::setw(10) << s.defective << std::setw(10) << s.overflow << "\n";
  }
}

// What the rate measures, so that it can be set beside bench's: one pass, the files as the
// page cache holds them (cold the first time), each frame's statistics computed on the
// reading thread after the host call.
void printRate(const FrameRun& run, uint64_t read, int threads, const ModuleHeader& header) {
  // Keeps the divisions below finite when the measured time is zero; the line still prints the
  // time as measured.
  const double seconds = std::max(run.seconds, 1e-9);
  std::cout << std::fixed << std::setprecision(1) << "read " << framesInWords(static_cast<int64_t>(run.results.size()))
            << " with " << threads << (threads == 1 ? " thread" : " threads") << " in " << std::setprecision(3)
            << run.seconds << " s: " << std::setprecision(1) << static_cast<double>(run.results.size()) / seconds
            << " frames/s, "
            << static_cast<double>(read * header.pixelCount() * sizeof(int32_t)) / kBytesPerMegabyte / seconds
            << " MB/s (one pass, cache as found, each host call and the frame's statistics; zorbel bench times "
               "the host call alone on a warm cache)\n";
}

}  // namespace

// Reads in two passes: first the whole range concurrently, then each failed frame again by itself
// to obtain its messages. Bad options and an empty range throw before any frame is read, whereas
// the failure of a single frame is only counted, so that the rest is still reported. The status is
// kExitOk only when the first pass had no failure.
int runStats(const StatsOptions& options, const std::string& modulePath) {
  // Handed over before the thread count and the frame range are looked at, so the checks below do
  // not apply to it.
  if (options.follow) return runFollow(options, modulePath);
  const std::string& master = options.master;
  const int threads = options.threads ? parseInt32(*options.threads, "--threads") : defaultReadThreads();
  if (threads < 1 || threads > kMaxThreads)
    throw UsageError("--threads must be between 1 and " + std::to_string(kMaxThreads));

  HostSession session(modulePath);
  const ModuleHeader header = session.openSeries(master);
  // Frames count from 1 and both ends are included. The series has to be open by now, since the
  // default end and the range check both use its header.
  int32_t first = 1, last = header.frameCount;
  if (const auto& range = options.frames) {
    std::tie(first, last) = parseRange(*range, "--frames");
    if (first < 1 || last > header.frameCount)
      throw UsageError("--frames " + *range + " is outside the series, which has " + seriesFrames(header.frameCount));
  }
  // A series with frameCount 0 arrives here as 1 to 0. Stopping now keeps the number of frames
  // below at 1 or more.
  if (last < first)
    throw ToolError("the series has no frames to read (the module reports " + std::to_string(header.frameCount) + ")");
  const std::vector<int32_t> mask = readMaskOverride(master, header.pixelCount());

  // Declared outside the block because the results are needed after it, while the capture must end
  // before the second reads collect their own messages.
  FrameRun run;
  {
    // The module's lines of the concurrent reads would interleave; they are taken again
    // below, frame by frame, for the frames that fail.
    zorbel::host::DescriptorCapture concurrentLines(STDERR_FILENO);
    // Both ends count: frames 5 to 8 make 4 steps.
    ProgressBar bar("reading", static_cast<uint64_t>(int64_t{last} - first + 1));
    run =
        readFramesConcurrently(session, first, last, threads, true, mask, [&bar](uint64_t done) { bar.update(done); });
  }

  if (!options.summary) printFrameTable(first, run);

  FrameStats total;
  uint64_t failed = 0;
  // Target of the second reads, shared by them all. Its pixels are not used: only the code and the
  // messages matter there.
  std::vector<int32_t> pixels(header.pixelCount());
  for (size_t i = 0; i < run.results.size(); ++i) {
    const FrameResult& result = run.results[i];
    if (result.code == 0) {
      total.add(result.stats);
      continue;
    }
    // Counted by the first pass alone: a frame that reads correctly the second time still stays
    // out of the totals and still makes the command fail.
    ++failed;
    const auto number = static_cast<int32_t>(int64_t{first} + static_cast<int64_t>(i));
    std::string messages;
    const int32_t again = session.readFrameCapturingMessages(number, pixels.data(), messages);
    if (again == 0) {
      std::cout << "FAILED frame " << number << ": code " << result.code
                << ", read correctly when read again alone (a failure of concurrent reading)\n";
      continue;
    }
    // The text is built from the second read, as the messages belong to it; the first code is
    // added only when the two differ.
    std::cout << "FAILED " << failureText(frameFailure(master, header, number, again, messages))
              << (again != result.code ? " (code " + std::to_string(result.code) + " the first time)" : "") << "\n";
  }
  // Closed only now because the second reads still go through the session.
  session.close();

  const uint64_t read = run.results.size() - failed;
  // Totals over no frames would print as plausible zeros, so the command ends here instead.
  if (read == 0) {
    std::cout << "no frame read: all " << framesInWords(static_cast<int64_t>(run.results.size()))
              << " FAILED (no totals, no rate)\n";
    return kExitFailure;
  }
  std::cout << "total: " << framesInWords(static_cast<int64_t>(read)) << ", sum " << total.sum << ", max " << total.max
            << ", masked " << total.masked() << " (gap " << total.gap << ", defective " << total.defective
            << "), overflow " << total.overflow;
  // Shown only when present, so an ordinary report does not carry the extra column of text.
  if (total.other > 0) std::cout << ", unexpected negative values " << total.other;
  std::cout << "\n";
  printRate(run, read, threads, header);
  // Comes after the totals, which cover just the frames that were read; even one failure among
  // many gives kExitFailure.
  if (failed > 0) {
    std::cout << failed << " of " << framesInWords(static_cast<int64_t>(run.results.size())) << " FAILED\n";
    return kExitFailure;
  }
  // A run of a single frame drops the word "all".
  std::cout << (run.results.size() == 1 ? "" : "all ") << framesInWords(static_cast<int64_t>(run.results.size()))
            << " read\n";
  return kExitOk;
}
