// Redirections of the process's standard output and error file descriptors: the module
// writes to them directly, so redirecting the C++ streams alone would not catch its lines.
#pragma once

#include <string>

// While alive, whatever is written to standard output goes to standard error instead.
class StdoutToStderr {
 public:
  StdoutToStderr();
  ~StdoutToStderr();
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

// While alive, standard error goes to a temporary file; text() stops and returns it.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text();

 private:
  void stop();
  int saved_ = -1;
  int file_ = -1;
};

// A descriptor of the terminal standard error pointed at when the tool started (or -1 when
// it is not a terminal): where the progress bar goes, even while standard error is captured.
int progressDescriptor();
