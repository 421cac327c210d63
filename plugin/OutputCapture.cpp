/*
 * Swaps descriptors with dup2, keeping a dup of the original to put back. Buffers are flushed
 * before each swap and each read, so text lands where the descriptor pointed when it was written.
 * Nested swaps of one descriptor must end in reverse order, as each restores what it found.
 */
#include "plugin/OutputCapture.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace zorbel::host {

namespace {

// Everything buffered must reach its descriptor before the descriptor changes.
void flushAll() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

DescriptorCapture::DescriptorCapture(int descriptor) : descriptor_(descriptor) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("cannot create a temporary file to capture output");
  file_ = dup(fileno(file));
  std::fclose(file);  // the descriptor keeps the (already unlinked) file alive
  flushAll();
  saved_ = dup(descriptor_);
  if (file_ < 0 || saved_ < 0 || dup2(file_, descriptor_) < 0) {
    if (file_ >= 0) ::close(file_);
    if (saved_ >= 0) ::close(saved_);
    throw std::runtime_error("cannot capture descriptor " + std::to_string(descriptor_));
  }
}

DescriptorCapture::~DescriptorCapture() {
  stop();
  ::close(file_);
}

void DescriptorCapture::stop() {
  // -1 marks the descriptor as given back, so the destructor's call after an explicit stop does
  // nothing.
  if (saved_ < 0) return;
  flushAll();
  dup2(saved_, descriptor_);
  ::close(saved_);
  saved_ = -1;
}

std::string DescriptorCapture::text() const {
  flushAll();
  std::string captured;
  char buffer[4096];
  for (off_t at = 0;;) {
    // pread leaves the shared file offset alone, so reading mid-capture does not move the next
    // write; 5000 bytes come as 4096, 904, then 0.
    const ssize_t got = pread(file_, buffer, sizeof buffer, at);
    if (got <= 0) break;
    captured.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  return captured;
}

void DescriptorCapture::clear() {
  flushAll();
  if (ftruncate(file_, 0) != 0) throw std::runtime_error("cannot clear a capture file");
  // The duplicates share one offset: without the rewind, a write after clearing 100 bytes would
  // start at 100, behind 100 zero bytes.
  lseek(file_, 0, SEEK_SET);
}

DescriptorRedirect::DescriptorRedirect(int from, int to) : from_(from) {
  flushAll();
  saved_ = dup(from_);
  if (saved_ < 0 || dup2(to, from_) < 0) {
    if (saved_ >= 0) ::close(saved_);
    throw std::runtime_error("cannot redirect descriptor " + std::to_string(from_));
  }
}

DescriptorRedirect::~DescriptorRedirect() {
  flushAll();
  dup2(saved_, from_);
  ::close(saved_);
}

// If err_ throws, the finished out_ is destroyed and gives standard output back.
OutputCapture::OutputCapture() : out_(STDOUT_FILENO), err_(STDERR_FILENO) {}

std::string OutputCapture::out() {
  out_.stop();
  err_.stop();
  return out_.text();
}

std::string OutputCapture::err() {
  out_.stop();
  err_.stop();
  return err_.text();
}

void OutputCapture::clear() {
  out_.clear();
  err_.clear();
}

}  // namespace zorbel::host
