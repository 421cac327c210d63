// Elements stored as they are (no filter) handed to a sink, read from the file by whichever way
// costs less where its pages are in the page cache now. Through the mapping, the kernel maps a
// page-cache folio per fault: the large folios of a sequential read (2 MiB into a mapping
// advised MADV_HUGEPAGE) cost one fault per 2 MiB, and the elements are converted from where
// they lie; the 4 KiB folios a write leaves (a series read right after it was written) cost a
// fault per fault-around window of 64 KiB, which made mapped reads of such frames 3.9 times
// slower, with most of the time in the kernel. With pread, the kernel copies the bytes whatever
// its folios, without a fault. So the first piece of a read goes through the mapping with the
// thread's page faults counted; when it took more than the large folios would, the rest is read
// with pread: into the sink's whole room where it has one (32-bit frames into the host's array,
// fixed up there in place), else into a room of the thread's, piece by piece.
//
// A file cut under the read is a refusal, never a signal or wrong elements: a bus error in the
// mapping (MappedReadGuard), a short pread (from the file the mapping was made of: same device
// and inode), or a file found too short or rewritten after the read (StoredBytes::mayHaveChanged).
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/ElementSink.h"
#include "h5/data/StoredBytes.h"
#include "h5/file/H5File.h"

namespace zorbel {

// Hands the count elements of elementSize bytes stored at data, inside file's mapping, to sink;
// describe() names them for the FileChangedError of a read that failed.
template <typename Describe>
void deliverUnfiltered(const H5File& file, const char* data, uint64_t count, size_t elementSize, ElementSink& sink,
                       Describe&& describe);

namespace unfiltered {
// The read itself; the outcome a refusal is made of.
StoredBytes::Outcome deliver(const H5File& file, const char* data, uint64_t count, size_t elementSize,
                             ElementSink& sink);

// How the bytes after the first piece are read: as the first piece's page faults say, or
// always through the mapping, or always with pread (whatever the page cache holds).
enum class Route { Probed, Mapping, Pread };
// The bytes of the first piece, read through the mapping whatever the route.
constexpr size_t kProbeBytes = size_t{256} << 10;
// Makes this thread's reads take one route while it lives, so that tests reach each route on
// any machine, with a first piece of probeBytes (at least one element: small frames of a fuzz
// input reach the route too; none at all for 0); nested, the innermost wins. A frame call that
// met a file changed under its read reads again with pread alone (Pread, 0).
class ForcedRoute {
 public:
  explicit ForcedRoute(Route route, size_t probeBytes = kProbeBytes);
  ~ForcedRoute();
  ForcedRoute(const ForcedRoute&) = delete;
  ForcedRoute& operator=(const ForcedRoute&) = delete;

 private:
  Route before_;
  size_t probeBefore_;
};
}  // namespace unfiltered

template <typename Describe>
void deliverUnfiltered(const H5File& file, const char* data, uint64_t count, size_t elementSize, ElementSink& sink,
                       Describe&& describe) {
  const StoredBytes::Outcome outcome = unfiltered::deliver(file, data, count, elementSize, sink);
  if (outcome != StoredBytes::Outcome::Read)
    throw FileChangedDuringReadError(describe() + StoredBytes::failure(file, outcome));
}

}  // namespace zorbel
