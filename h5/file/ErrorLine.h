// Lines for standard error and standard output, each written with one system call. Frames are
// read from many threads at once; a line composed by several writes (text, then the line
// break) could be split by another thread's line.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace zorbel {

// Writes text and a line break to the descriptor with one writev (one contiguous write, as
// POSIX specifies it), retrying only what an interrupted or partial write left over. Never
// throws and never allocates, so it can report an allocation failure too.
inline void writeLine(int descriptor, std::string_view text) noexcept {
  static const char kLineBreak = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>(&kLineBreak), 1}};
  iovec* next = parts;
  int left = 2;
  while (left > 0) {
    const ssize_t written = ::writev(descriptor, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    auto remaining = static_cast<size_t>(written);
    while (left > 0 && remaining >= next->iov_len) {
      remaining -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + remaining;
      next->iov_len -= remaining;
    }
  }
}

inline void printErrorLine(std::string_view text) noexcept { writeLine(STDERR_FILENO, text); }

}  // namespace zorbel
