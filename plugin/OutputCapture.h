// Captures and redirections of the process's standard output and error descriptors. The
// module writes its lines to the descriptors themselves, so redirecting the C++ streams
// alone would not catch them. Shared by the tests, the tool and the fuzz targets.
#pragma once

#include <string>

namespace zorbel::host {

// While alive (or until stop), what the process writes to the descriptor goes to a temporary
// file instead, which is already unlinked and so vanishes with the capture.
class DescriptorCapture {
 public:
  explicit DescriptorCapture(int descriptor);
  ~DescriptorCapture();
  DescriptorCapture(const DescriptorCapture&) = delete;
  DescriptorCapture& operator=(const DescriptorCapture&) = delete;

  // Everything written so far, while capturing or after.
  std::string text() const;
  // Forgets what has been written so far.
  void clear();
  // Gives the descriptor back (idempotent).
  void stop();

 private:
  int descriptor_;
  int saved_ = -1;
  int file_ = -1;
};

// While alive, what is written to descriptor `from` goes where descriptor `to` goes.
class DescriptorRedirect {
 public:
  DescriptorRedirect(int from, int to);
  ~DescriptorRedirect();
  DescriptorRedirect(const DescriptorRedirect&) = delete;
  DescriptorRedirect& operator=(const DescriptorRedirect&) = delete;

 private:
  int from_;
  int saved_ = -1;
};

// Standard output and standard error, both captured.
class OutputCapture {
 public:
  OutputCapture();
  // What has been written so far; capturing goes on.
  std::string outSoFar() const { return out_.text(); }
  std::string errSoFar() const { return err_.text(); }
  // Stop capturing both streams and return what was written.
  std::string out();
  std::string err();
  void clear();

 private:
  DescriptorCapture out_;
  DescriptorCapture err_;
};

}  // namespace zorbel::host
