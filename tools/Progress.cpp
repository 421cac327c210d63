/*
 * Draws a progress bar by rewriting one terminal line through a private copy of the standard error
 * descriptor.
 */
#include "Progress.h"

#include <unistd.h>

namespace {

constexpr uint64_t kBarWidth = 40;

}  // namespace

int progressDescriptor() {
  // Duplicated once, on the first call, so that call must come before standard error is
  // redirected.
  static const int descriptor = isatty(STDERR_FILENO) ? dup(STDERR_FILENO) : -1;
  return descriptor;
}

ProgressBar::ProgressBar(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), descriptor_(progressDescriptor()) {}

ProgressBar::~ProgressBar() {
  if (active()) write("\r\033[K");
}

void ProgressBar::write(const std::string& text) const {
  // Best effort: a progress bar that cannot be drawn is no failure.
  [[maybe_unused]] const ssize_t written = ::write(descriptor_, text.data(), text.size());
}

void ProgressBar::update(uint64_t done) {
  if (!active() || total_ == 0) return;
  // Scales to the bar's width: 5 of 20 fills 10 of 40 cells.
  const uint64_t filled = done * kBarWidth / total_;
  std::string line = "\r" + label_ + " [";
  line.append(filled, '#');
  line.append(kBarWidth - filled, ' ');
  line += "] " + std::to_string(done) + "/" + std::to_string(total_);
  write(line);
}
