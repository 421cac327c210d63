// zorbel stats MASTER --follow [--timeout S]
// A series read while it is written, as a host processing during collection reads it: one
// series kept open, every frame not yet read asked for again and again, each shown once it
// becomes readable. A frame that later reads differently from when it was first delivered is
// what must never happen: it ends the command with status 1.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "Arguments.h"
#include "Commands.h"
#include "HostSession.h"
#include "TextFormat.h"
#include "ToolError.h"
#include "plugin/OutputCapture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kDefaultTimeoutSeconds = 60;
constexpr auto kPause = std::chrono::milliseconds(200);

uint64_t pixelHash(const std::vector<int32_t>& pixels) {
  uint64_t hash = 14695981039346656037ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(pixels.data());
  for (size_t i = 0; i < pixels.size() * sizeof(int32_t); ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Opens the series once its header can be read, asking again until the timeout.
ModuleHeader openWhenReadable(HostSession& session, const std::string& master, Clock::time_point start,
                              double timeout) {
  for (;;) {
    try {
      zorbel::host::DescriptorCapture quiet(STDERR_FILENO);
      return session.openSeries(master);
    } catch (const SeriesOpenError& error) {
      session.close();
      if (secondsSince(start) > timeout) throw;
    }
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace

int runFollow(const StatsOptions& options, const std::string& modulePath) {
  const double timeout = options.timeout.value_or(kDefaultTimeoutSeconds);
  if (!(timeout >= 0)) throw UsageError("--timeout must be a number of seconds, 0 or more");
  const Clock::time_point start = Clock::now();
  HostSession session(modulePath);
  const ModuleHeader header = openWhenReadable(session, options.master, start, timeout);
  std::cout << "following " << options.master << ": " << framesInWords(header.frameCount) << " expected\n";

  std::map<int32_t, uint64_t> delivered;  // frame number -> hash of its pixels as first delivered
  std::vector<int32_t> pixels(header.pixelCount());
  auto read = [&](int32_t number) {
    zorbel::host::DescriptorCapture quiet(STDERR_FILENO);
    return session.readFrame(number, pixels.data());
  };
  uint64_t changed = 0;
  auto verify = [&](int32_t number, uint64_t hash) {
    if (read(number) == 0 && pixelHash(pixels) == hash) return;
    ++changed;
    std::cout << "CHANGED frame " << number << ": it no longer reads as when it was first delivered\n";
  };
  Clock::time_point lastNew = start;
  std::vector<int32_t> lastPass;
  while (static_cast<int32_t>(delivered.size()) < header.frameCount && secondsSince(lastNew) <= timeout) {
    // The frames delivered in the pass before are read once more: a frame must never change.
    for (const int32_t number : lastPass) verify(number, delivered[number]);
    lastPass.clear();
    for (int32_t number = 1; number <= header.frameCount; ++number) {
      if (delivered.count(number) || read(number) != 0) continue;
      delivered[number] = pixelHash(pixels);
      lastPass.push_back(number);
      lastNew = Clock::now();
      std::cout << "frame " << number << " readable after " << std::fixed << std::setprecision(1) << secondsSince(start)
                << " s\n"
                << std::flush;
    }
    if (lastPass.empty()) std::this_thread::sleep_for(kPause);
  }
  // The last word on every frame delivered: read once more, after the writer is done or gone.
  for (const auto& [number, hash] : delivered) verify(number, hash);
  session.close();
  const auto readable = static_cast<int64_t>(delivered.size());
  std::cout << readable << " of " << framesInWords(header.frameCount) << " readable";
  if (readable < header.frameCount)
    std::cout << "; stopped after " << std::fixed << std::setprecision(1) << timeout << " s without a new frame";
  std::cout << "\n";
  if (changed > 0) {
    std::cout << changed << (changed == 1 ? " frame" : " frames") << " CHANGED after being delivered\n";
    return kExitFailure;
  }
  return readable == header.frameCount ? kExitOk : kExitFailure;
}
