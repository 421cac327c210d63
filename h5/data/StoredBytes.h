// Stored bytes of a file read for a decoder into memory the thread keeps, never from the
// mapping: with pread from the file the mapping was made of, so that a file cut meanwhile gives a
// short read (a refusal naming the file and the bytes) where a mapping would give SIGBUS or, on
// the page that holds the new end, zeros. A decoder allocates and unwinds, so it cannot run under
// MappedReadGuard itself. Compressed chunks are small beside what they decode to, so the copy
// costs little against their decode.
//
// When the name no longer leads to the mapped file (replaced or removed; the mapping still holds
// the file as it was), the bytes are copied from the mapping under MappedReadGuard instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "compression/ThreadStaging.h"
#include "h5/file/H5File.h"
#include "h5/file/MappedReadGuard.h"

namespace zorbel {

// The file a mapping was made of, opened by its name while the name still leads to it (same
// device and inode), for reads with pread. Not open when the name leads elsewhere or nowhere
// (replaced or removed: only the mapping still holds the file as it was).
class MappedFileDescriptor {
 public:
  explicit MappedFileDescriptor(const H5File& file);
  ~MappedFileDescriptor();
  MappedFileDescriptor(const MappedFileDescriptor&) = delete;
  MappedFileDescriptor& operator=(const MappedFileDescriptor&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // Reads the n bytes of the file at offset into to; false when the file holds fewer there now.
  bool read(char* to, size_t n, uint64_t offset) const;

 private:
  int fd_;
};

class StoredBytes {
 public:
  // Reads the n bytes at data, inside file's mapping; describe() names them for the
  // FileChangedError of a read that falls short.
  template <typename Describe>
  StoredBytes(const H5File& file, const char* data, size_t n, Describe&& describe) : room_(n) {
    const Outcome outcome = read(file, data, n);
    if (outcome != Outcome::Read) throw FileChangedDuringReadError(describe() + failure(file, outcome));
  }

  const char* data() const { return room_.data(); }

  // How the bytes of a read were taken: through the mapping, or copied with pread.
  enum class ReadBy { Mapping, Pread };
  // After a read of [data, data + n) of file's mapping: whether the file may have changed under
  // it. True when the name leads to the mapped file and it is now too short for the bytes, or
  // was rewritten within the size it was seen at. Through the mapping, true for any change since
  // it was seen, growth too: a mapping reads zeros on the page that holds a new end, and a file
  // cut inside the bytes and then written past its old end again (a writer that starts over)
  // looks grown. pread stops at the end the file has while it copies, so growth keeps the bytes
  // it copied.
  static bool mayHaveChanged(const H5File& file, const char* data, size_t n, ReadBy by = ReadBy::Mapping);

  // How a read of stored bytes ended, and what a refusal adds to the bytes' description.
  enum class Outcome { Read, ShortRead, MappingFault, Changed };
  static std::string failure(const H5File& file, Outcome outcome);

 private:
  Outcome read(const H5File& file, const char* data, size_t n);

  ThreadStaging room_;
};

}  // namespace zorbel
