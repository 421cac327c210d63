// Stored bytes copied out of a file's mapping into memory the thread keeps, under the guard
// against a file that shrinks while it is read (MappedReadGuard), before anything else reads
// them: a decoder allocates and unwinds, so it cannot run guarded itself, and from the copy it
// never touches the mapping. Compressed chunks are small beside what they decode to, so the copy
// costs little against their decode.
#pragma once

#include <cstddef>

#include "compression/ThreadStaging.h"
#include "h5/MappedReadGuard.h"

namespace zorbel {

class StagedBytes {
 public:
  // Copies the n bytes at data; describe() names them for the FileChangedError of a failed copy.
  template <typename Describe>
  StagedBytes(const char* data, size_t n, Describe&& describe) : room_(n) {
    if (!MappedReadGuard::copy(room_.data(), data, n)) throw FileChangedError(describe());
  }

  const char* data() const { return room_.data(); }

 private:
  ThreadStaging room_;
};

}  // namespace zorbel
