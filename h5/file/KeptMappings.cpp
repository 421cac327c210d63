#include "h5/file/KeptMappings.h"

#include <functional>
#include <optional>
#include <utility>

#include "h5/file/MappedReadGuard.h"

KeptMappings::KeptMappings() : slots(new std::atomic<Kept*>[kSlots]) {
  for (size_t i = 0; i < kSlots; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
}

KeptMappings::~KeptMappings() {
  for (size_t i = 0; i < kSlots; ++i) delete slots[i].load(std::memory_order_relaxed);
  for (Kept* old = retired.load(std::memory_order_relaxed); old;) delete std::exchange(old, old->replaced);
}

void KeptMappings::retire(Kept* old) {
  old->replaced = retired.load(std::memory_order_relaxed);
  while (!retired.compare_exchange_weak(old->replaced, old, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

H5File KeptMappings::file(const std::string& name, H5File::Failure failure) {
  const std::optional<FileIdentity> now = FileIdentity::of(name);
  // A file that cannot be found fails to open with the usual lines.
  if (!now) return unkept(H5File::mapAfresh(name, failure));
  std::unique_ptr<Kept> fresh;
  // Open addressing with linear probing; a slot, once it holds a name, holds that name for good.
  size_t slot = std::hash<std::string>()(name) % kSlots;
  for (size_t probe = 0; probe < kSlots; ++probe, slot = (slot + 1) % kSlots) {
    Kept* kept = slots[slot].load(std::memory_order_acquire);
    while (!kept || kept->name == name) {
      // A mapping that a bus error met holds zeros: mapped afresh.
      const bool poisoned = kept && zorbel::MappedReadGuard::isPoisoned(kept->file.fileSpan());
      if (kept && !poisoned && kept->file.identity() == *now) return kept->file;
      // A file written in place or grown inside its mapping keeps it; only what it is now
      // is kept of it, so no later lookup reads more than the file holds then.
      std::optional<H5File> seen = kept && !poisoned ? kept->file.seenAt(*now) : std::nullopt;
      if (fresh && seen) fresh->file = *seen;
      if (!fresh) fresh.reset(new Kept{name, seen ? std::move(*seen) : H5File::mapAfresh(name, failure)});
      if (slots[slot].compare_exchange_strong(kept, fresh.get(), std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
        if (kept) retire(kept);
        return fresh.release()->file;
      }
      // Another thread published first: kept is now its mapping, looked at again.
    }
  }
  // Every slot holds another file: this one is not kept.
  return unkept(fresh ? fresh->file : H5File::mapAfresh(name, failure));
}

H5File KeptMappings::unkept(H5File file) {
  handedOutUnkept.store(true, std::memory_order_relaxed);
  return file;
}
