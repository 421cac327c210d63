// Memory for a chunk decoded whole before it is handed on, kept per thread from one chunk to
// the next: a frame read then costs no allocation, no zero-fill and no page faults once the
// thread has read one frame of its size.
#pragma once

#include <cstddef>
#include <memory>

namespace zorbel {

class ThreadStaging {
 public:
  // Room for bytes bytes (contents undefined). Larger rooms than kKeptBytes, and a second room
  // while this thread's is taken, are allocated for this holder alone.
  explicit ThreadStaging(size_t bytes) {
    Kept& kept = threadKept();
    if (kept.taken || bytes > kKeptBytes) {
      own_.reset(new char[bytes]);
      data_ = own_.get();
      return;
    }
    if (kept.size < bytes) {
      kept.room.reset();  // the old room first: both never live at once
      kept.room.reset(new char[bytes]);
      kept.size = bytes;
    }
    kept.taken = true;
    kept_ = &kept;
    data_ = kept.room.get();
  }
  ~ThreadStaging() {
    if (kept_) kept_->taken = false;
  }
  ThreadStaging(const ThreadStaging&) = delete;
  ThreadStaging& operator=(const ThreadStaging&) = delete;

  char* data() const { return data_; }

 private:
  // A thread keeps at most this much: a 18 Mpx frame of 32-bit pixels.
  static constexpr size_t kKeptBytes = size_t{80} << 20;
  struct Kept {
    std::unique_ptr<char[]> room;
    size_t size = 0;
    bool taken = false;
  };
  static Kept& threadKept() {
    static thread_local Kept kept;
    return kept;
  }

  Kept* kept_ = nullptr;
  std::unique_ptr<char[]> own_;
  char* data_ = nullptr;
};

}  // namespace zorbel
