#include "compression/ThreadStaging.h"

#include <mutex>
#include <vector>

namespace zorbel {

struct ThreadStaging::LeftRooms {
  std::mutex mutex;
  std::vector<LeftRoom> rooms;
};

// Never destroyed: threads may still end while the process exits.
ThreadStaging::LeftRooms& ThreadStaging::leftRooms() {
  static LeftRooms* const rooms = new LeftRooms;
  return *rooms;
}

ThreadStaging::ThreadRooms::~ThreadRooms() {
  LeftRooms& left = leftRooms();
  const std::lock_guard lock(left.mutex);
  for (Kept& room : kept)
    if (room.room) left.rooms.push_back({std::move(room.room), room.size});
}

std::optional<ThreadStaging::LeftRoom> ThreadStaging::takeLeftRoom(size_t bytes) {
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
  LeftRooms& left = leftRooms();
  const std::lock_guard lock(left.mutex);
  left.rooms.clear();
}

}  // namespace zorbel
