/*
 * Swaps the process's output descriptors with dup and dup2, keeping a duplicate of the old one to
 * put back later. Buffers are flushed before each switch, so text lands where it was meant to go.
 * The captured text is read back from an unlinked temporary file once standard error is restored.
 */
#include "StreamRedirect.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "ToolError.h"

namespace {

// Everything buffered must reach its descriptor before the descriptor changes.
void flushAll() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

StdoutToStderr::StdoutToStderr() {
  flushAll();
  saved_ = dup(STDOUT_FILENO);
  if (saved_ < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) throw ToolError("cannot redirect standard output");
}

StdoutToStderr::~StdoutToStderr() {
  flushAll();
  dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

StderrCapture::StderrCapture() {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw ToolError("cannot create a temporary file to capture messages");
  file_ = dup(fileno(file));
  std::fclose(file);  // the descriptor keeps the (already unlinked) file alive
  flushAll();
  saved_ = dup(STDERR_FILENO);
  if (file_ < 0 || saved_ < 0 || dup2(file_, STDERR_FILENO) < 0) throw ToolError("cannot capture standard error");
}

void StderrCapture::stop() {
  // A negative saved_ means already restored, so text() and then the destructor can both call
  // this.
  if (saved_ < 0) return;
  flushAll();
  dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

std::string StderrCapture::text() {
  stop();
  std::string captured;
  char buffer[4096];
  for (off_t at = 0;;) {
    // pread takes its own offset, so reading starts at 0 although the writes left the shared file
    // offset at the end.
    const ssize_t got = pread(file_, buffer, sizeof buffer, at);
    if (got <= 0) break;
    captured.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  return captured;
}

StderrCapture::~StderrCapture() {
  stop();
  if (file_ >= 0) ::close(file_);
}

int progressDescriptor() {
  // Decided on the first call only, so that call must come before any capture.
  static const int descriptor = isatty(STDERR_FILENO) ? dup(STDERR_FILENO) : -1;
  return descriptor;
}
