// Memory for a chunk decoded whole before it is handed on, kept per thread from one chunk to
// the next: a frame read then costs no allocation, no zero-fill and no page faults once the
// thread has read one frame of its size. Rooms held at once (a chunk decoded whole, and the
// stage between two filters of its pipeline) are kept each in its own place, by depth. When a
// thread ends, its rooms wait for the next thread that needs one: a host that starts its
// workers anew for every batch of frames would otherwise have each of them fault in fresh
// memory for its first frame (tens of MiB of zero-filled pages per thread).
#pragma once

#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace zorbel {

class ThreadStaging {
 public:
  // Room for bytes bytes (contents undefined), aligned for any vector store. Larger rooms than
  // kKeptBytes, and rooms beyond kKeptRooms held at once, are allocated for this holder alone.
  explicit ThreadStaging(size_t bytes) {
    Kept* vacant = nullptr;
    for (Kept& room : threadKept())
      if (!room.taken) {
        vacant = &room;
        break;
      }
    if (!vacant || bytes > kKeptBytes) {
      own_ = allocate(bytes);
      data_ = own_.get();
      return;
    }
    Kept& kept = *vacant;
    if (kept.size < bytes) {
      kept.room.reset();  // the old room first: both never live at once
      kept.size = 0;
      if (auto left = takeLeftRoom(bytes)) {
        kept.room = std::move(left->room);
        kept.size = left->size;
      } else {
        kept.room = allocate(bytes);
        kept.size = bytes;
      }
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

  // Frees the rooms of threads that have ended (the rooms of living threads stay theirs).
  static void releaseLeftRooms();

 private:
  // A thread keeps at most this much per room: a 18 Mpx frame of 32-bit pixels.
  static constexpr size_t kKeptBytes = size_t{80} << 20;
  // Rooms a thread keeps: a chunk decoded whole and the two stages that alternate between the
  // filters of a pipeline of three or more. Only rooms a thread has used take memory.
  static constexpr size_t kKeptRooms = 3;
  static constexpr size_t kVectorAlignment = 64;
  // Rooms of a huge page or more come in whole huge pages, which the kernel is asked to back
  // them with: a frame's room then costs a few page faults and TLB entries, not thousands.
  static constexpr size_t kHugePageBytes = size_t{2} << 20;

  struct Free {
    void operator()(char* room) const { std::free(room); }
  };
  using Room = std::unique_ptr<char[], Free>;

  static Room allocate(size_t bytes) {
    const size_t alignment = bytes < kHugePageBytes ? kVectorAlignment : kHugePageBytes;
    // aligned_alloc takes whole multiples of the alignment; at least one, for an empty room.
    if (bytes > SIZE_MAX - alignment) throw std::bad_alloc();
    const size_t rounded = (bytes / alignment + 1) * alignment;
    Room room(static_cast<char*>(std::aligned_alloc(alignment, rounded)));
    if (!room) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Advice only: without transparent huge pages the room is simply made of small pages.
    if (alignment == kHugePageBytes) madvise(room.get(), rounded, MADV_HUGEPAGE);
#endif
    return room;
  }

  struct Kept {
    Room room;
    size_t size = 0;
    bool taken = false;
  };
  struct LeftRoom {
    Room room;
    size_t size;
  };
  // A thread's rooms; at the thread's end they are left to the threads that come after it.
  struct ThreadRooms {
    std::array<Kept, kKeptRooms> kept;
    ~ThreadRooms();
  };
  static std::array<Kept, kKeptRooms>& threadKept() {
    static thread_local ThreadRooms rooms;
    return rooms.kept;
  }
  // A left room of at least bytes, if one is there (taken under a lock: once per thread and size).
  static std::optional<LeftRoom> takeLeftRoom(size_t bytes);
  struct LeftRooms;
  static LeftRooms& leftRooms();

  Kept* kept_ = nullptr;
  Room own_;
  char* data_ = nullptr;
};

}  // namespace zorbel
