// Memory for a chunk decoded whole before it is handed on, kept per thread from one chunk to
// the next: a frame read then costs no allocation, no zero-fill and no page faults once the
// thread has read one frame of its size. Rooms held at once (a chunk's stored bytes, the chunk
// decoded whole, and the stages between two filters of its pipeline) are kept each in its own
// place, by depth. When a thread ends, its rooms wait for the next thread that needs one: a host
// that starts its workers anew for every batch of frames would otherwise have each of them fault
// in fresh memory for its first frame (tens of MiB of zero-filled pages per thread).
//
// What is kept is bounded: rooms are kept for at most about as many threads as the process may
// run on CPUs at once (more threads cannot decode at once anyway); a thread beyond that takes
// memory of its own per chunk. releaseAllRooms (plugin_close) gives every kept room back to the
// system, those of living threads included: large rooms are mappings of their own, so that
// their pages leave the process when freed rather than stay in the allocator's heap.
#pragma once

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

namespace zorbel {

class ThreadStaging {
 public:
  // Room for bytes bytes (contents undefined), aligned for any vector store. Larger rooms than
  // kKeptBytes, and rooms beyond kKeptRooms held at once, are allocated for this holder alone.
  explicit ThreadStaging(size_t bytes) {
    Kept* vacant = nullptr;
    if (bytes <= kKeptBytes)
      if (std::array<Kept, kKeptRooms>* kept = threadKept())
        for (Kept& room : *kept)
          if (!room.taken) {
            vacant = &room;
            break;
          }
    if (!vacant) {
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

  // Frees every kept room: those of threads that have ended and those of living threads, which
  // then keep rooms afresh when they next need one. No room may be held meanwhile (no frame is
  // read while a series closes).
  static void releaseAllRooms();
  // Threads that keep rooms at most: the CPUs the process may run on (at least one).
  static size_t keepingThreadsAtMost();

 private:
  // A thread keeps at most this much per room: a 18 Mpx frame of 32-bit pixels.
  static constexpr size_t kKeptBytes = size_t{80} << 20;
  // Rooms a thread keeps: a chunk's stored bytes, the chunk decoded whole and the two stages that
  // alternate between the filters of a pipeline of three or more. Only rooms a thread has used
  // take memory.
  static constexpr size_t kKeptRooms = 4;
  static constexpr size_t kVectorAlignment = 64;
  // Rooms of a huge page or more come in whole huge pages, which the kernel is asked to back
  // them with: a frame's room then costs a few page faults and TLB entries, not thousands.
  static constexpr size_t kHugePageBytes = size_t{2} << 20;

  // Rooms of this size or more are mappings of their own (see the header's comment).
  static constexpr size_t kMappedBytes = size_t{64} << 10;

  struct Free {
    Free() : mapped(0) {}
    explicit Free(size_t length) : mapped(length) {}
    size_t mapped;  // the mapping's length; 0 for a room from the allocator
    void operator()(char* room) const {
      if (mapped)
        ::munmap(room, mapped);
      else
        std::free(room);
    }
  };
  using Room = std::unique_ptr<char[], Free>;

  static Room allocate(size_t bytes);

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
  // Counted among the keeping threads from its first kept room until it ends or all rooms are
  // released, whichever comes first (generation tells).
  struct ThreadRooms {
    std::array<Kept, kKeptRooms> kept;
    uint64_t generation = 0;  // of the release since which it keeps rooms; 0: it keeps none
    ~ThreadRooms();
  };
  // The calling thread's rooms, or nullptr when it may keep none (too many threads keep rooms).
  // Lock-free for a thread that keeps rooms since the last release.
  static std::array<Kept, kKeptRooms>* threadKept() {
    static thread_local ThreadRooms rooms;
    if (rooms.generation != 0 && rooms.generation == generation.load(std::memory_order_acquire)) return &rooms.kept;
    return startKeeping(rooms) ? &rooms.kept : nullptr;
  }
  // Counts rooms among the keeping threads if there is place (under the lock); false if not.
  static bool startKeeping(ThreadRooms& rooms);
  static std::atomic<uint64_t> generation;
  // A left room of at least bytes, if one is there (taken under a lock: once per thread and size).
  static std::optional<LeftRoom> takeLeftRoom(size_t bytes);
  struct LeftRooms;
  static LeftRooms& leftRooms();

  Kept* kept_ = nullptr;
  Room own_;
  char* data_ = nullptr;
};

}  // namespace zorbel
