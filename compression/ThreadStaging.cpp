#include "compression/ThreadStaging.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace zorbel {
namespace {

// Set once the list of left rooms is destroyed (at exit, or when the module is unloaded): a
// thread that ends after that frees its rooms itself. Constant-initialised and trivially
// destructible, so it can still be read then.
std::atomic<bool> leftRoomsGone{false};

}  // namespace

std::atomic<uint64_t> ThreadStaging::generation{1};

// The threads that keep rooms and the rooms that ended threads left, under one lock.
struct ThreadStaging::LeftRooms {
  std::mutex mutex;
  std::vector<LeftRoom> rooms;
  std::vector<ThreadRooms*> keeping;
  // Frees the rooms still left, so that unloading the module leaks none of them.
  ~LeftRooms() { leftRoomsGone.store(true); }
};

ThreadStaging::LeftRooms& ThreadStaging::leftRooms() {
  static LeftRooms rooms;
  return rooms;
}

size_t ThreadStaging::keepingThreadsAtMost() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max(1, CPU_COUNT(&cpus));
}

ThreadStaging::Room ThreadStaging::allocate(size_t bytes) {
  if (bytes < kMappedBytes) {
    // aligned_alloc takes whole multiples of the alignment; at least one, for an empty room.
    const size_t rounded = (bytes / kVectorAlignment + 1) * kVectorAlignment;
    Room room(static_cast<char*>(std::aligned_alloc(kVectorAlignment, rounded)), Free{0});
    if (!room) throw std::bad_alloc();
    return room;
  }
  // A mapping is page-aligned; a room of a huge page or more is placed at a huge-page boundary
  // inside a mapping one huge page longer, whose ends are unmapped again.
  const size_t alignment = bytes < kHugePageBytes ? 1 : kHugePageBytes;
  if (bytes > SIZE_MAX - 2 * kHugePageBytes) throw std::bad_alloc();
  const size_t length = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const size_t mapped = length + (alignment > 1 ? alignment : 0);
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  auto first = reinterpret_cast<uintptr_t>(base);
  if (alignment > 1) {
    const uintptr_t aligned = (first + alignment - 1) / alignment * alignment;
    if (aligned > first) ::munmap(base, aligned - first);
    const uintptr_t tail = first + mapped - (aligned + length);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    first = aligned;
#ifdef MADV_HUGEPAGE
    // Advice only: without transparent huge pages the room is simply made of small pages.
    ::madvise(reinterpret_cast<void*>(first), length, MADV_HUGEPAGE);
#endif
  }
  return Room(reinterpret_cast<char*>(first), Free{alignment > 1 ? length : mapped});
}

bool ThreadStaging::startKeeping(ThreadRooms& rooms) {
  if (leftRoomsGone.load()) return false;
  LeftRooms& left = leftRooms();
  const std::lock_guard lock(left.mutex);
  const uint64_t now = generation.load(std::memory_order_relaxed);
  if (rooms.generation == now) return true;
  if (left.keeping.size() >= keepingThreadsAtMost()) return false;
  left.keeping.push_back(&rooms);
  rooms.generation = now;
  return true;
}

ThreadStaging::ThreadRooms::~ThreadRooms() {
  if (leftRoomsGone.load()) return;  // the rooms are freed with this thread's kept array
  LeftRooms& left = leftRooms();
  const std::lock_guard lock(left.mutex);
  // Rooms kept before the last release were freed by it: only a keeping thread has any.
  if (generation != ThreadStaging::generation.load(std::memory_order_relaxed)) return;
  std::erase(left.keeping, this);
  // Left rooms count against the bound as the rooms of a keeping thread would.
  const size_t bound = (keepingThreadsAtMost() - std::min(keepingThreadsAtMost(), left.keeping.size())) * kKeptRooms;
  for (Kept& room : kept)
    if (room.room && left.rooms.size() < bound) left.rooms.push_back({std::move(room.room), room.size});
}

std::optional<ThreadStaging::LeftRoom> ThreadStaging::takeLeftRoom(size_t bytes) {
  if (leftRoomsGone.load()) return std::nullopt;
  LeftRooms& left = leftRooms();
  const std::lock_guard lock(left.mutex);
  // The smallest that fits, so that a large room stays for a large frame.
  auto best = left.rooms.end();
  for (auto it = left.rooms.begin(); it != left.rooms.end(); ++it)
    if (it->size >= bytes && (best == left.rooms.end() || it->size < best->size)) best = it;
  if (best == left.rooms.end()) return std::nullopt;
  LeftRoom room = std::move(*best);
  left.rooms.erase(best);
  return room;
}

void ThreadStaging::releaseAllRooms() {
  if (leftRoomsGone.load()) return;
  LeftRooms& left = leftRooms();
  const std::lock_guard lock(left.mutex);
  for (ThreadRooms* rooms : left.keeping)
    for (Kept& room : rooms->kept) {
      room.room.reset();
      room.size = 0;
    }
  left.keeping.clear();
  left.rooms.clear();
  // A thread that kept rooms sees the new generation before it next touches them.
  generation.fetch_add(1, std::memory_order_release);
}

}  // namespace zorbel
