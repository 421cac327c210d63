// A one-line progress bar on the terminal, drawn only when standard error is a terminal
// (never into a file or pipe that a script reads).
#pragma once

#include <cstdint>
#include <string>

// A descriptor of the terminal standard error pointed at when the tool started (or -1 when
// it is not a terminal): where the progress bar goes, even while standard error is captured.
int progressDescriptor();

class ProgressBar {
 public:
  ProgressBar(std::string label, uint64_t total);
  ~ProgressBar();  // clears the line
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  bool active() const { return descriptor_ >= 0; }
  void update(uint64_t done);

 private:
  void write(const std::string& text) const;

  std::string label_;
  uint64_t total_;
  int descriptor_;
};
