#include "compression/ThreadStaging.h"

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

struct ThreadStaging::LeftRooms {
  std::mutex mutex;
  std::vector<LeftRoom> rooms;
  // Frees the rooms still left, so that unloading the module leaks none of them.
  ~LeftRooms() { leftRoomsGone.store(true); }
};

ThreadStaging::LeftRooms& ThreadStaging::leftRooms() {
  static LeftRooms rooms;
  return rooms;
}

ThreadStaging::ThreadRooms::~ThreadRooms() {
  if (leftRoomsGone.load()) return;  // the rooms are freed with this thread's kept array
  LeftRooms& left = leftRooms();
  const std::lock_guard lock(left.mutex);
  for (Kept& room : kept)
    if (room.room) left.rooms.push_back({std::move(room.room), room.size});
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

void ThreadStaging::releaseLeftRooms() {
  if (leftRoomsGone.load()) return;
  LeftRooms& left = leftRooms();
  const std::lock_guard lock(left.mutex);
  left.rooms.clear();
}

}  // namespace zorbel
