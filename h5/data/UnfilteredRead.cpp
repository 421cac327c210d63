#include "h5/data/UnfilteredRead.h"

#include <sys/resource.h>

#include <algorithm>

#include "compression/ThreadStaging.h"
#include "h5/file/MappedReadGuard.h"

namespace zorbel::unfiltered {
namespace {

// The first bytes of a read (kProbeBytes), through the mapping, whose page faults tell the page
// cache's folios: within 256 KiB, 2 MiB folios take one fault, or two where the piece crosses a folio's
// end; 4 KiB folios take one per 64 KiB fault-around window, four or five.
constexpr long kLargeFolioFaults = 2;
// Bytes read by one pread: small enough that the fix-up or conversion after it finds them in
// cache (measured alike from 64 KiB to 512 KiB).
constexpr size_t kPieceBytes = size_t{128} << 10;

thread_local Route forcedRoute = Route::Probed;
thread_local size_t probeBytes = kProbeBytes;

// Page faults of the calling thread so far (minor and major).
long threadFaults() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return usage.ru_minflt + usage.ru_majflt;
}

// Hands the elements first .. first + count - 1 to sink from the mapping, guarded.
bool fromMapping(const char* data, uint64_t first, uint64_t count, size_t elementSize, ElementSink& sink) {
  const char* begin = data + first * elementSize;
  auto read = [&] { deliverInRuns(begin, count, elementSize, sink, first); };
  return MappedReadGuard::run(begin, count * elementSize, read);
}

// Reads the elements first .. count - 1 with pread: into the sink's whole room where it has one,
// else piece by piece into a room of the thread's.
bool withPread(const MappedFileDescriptor& fd, uint64_t offset, uint64_t first, uint64_t count, size_t elementSize,
               ElementSink& sink) {
  const uint64_t piece = std::max<uint64_t>(1, kPieceBytes / elementSize);
  if (char* room = sink.wholeRoom(count, elementSize)) {
    for (uint64_t at = first; at < count; at += piece) {
      const uint64_t n = std::min(piece, count - at);
      if (!fd.read(room + at * elementSize, n * elementSize, offset + at * elementSize)) return false;
      sink.deliveredInRoom(at, n);
    }
    return true;
  }
  const ThreadStaging staged(piece * elementSize);
  for (uint64_t at = first; at < count; at += piece) {
    const uint64_t n = std::min(piece, count - at);
    if (!fd.read(staged.data(), n * elementSize, offset + at * elementSize)) return false;
    deliverInRuns(staged.data(), n, elementSize, sink, at);
  }
  return true;
}

}  // namespace

ForcedRoute::ForcedRoute(Route route, size_t probe) : before_(forcedRoute), probeBefore_(probeBytes) {
  forcedRoute = route;
  probeBytes = probe;
}
ForcedRoute::~ForcedRoute() {
  forcedRoute = before_;
  probeBytes = probeBefore_;
}

StoredBytes::Outcome deliver(const H5File& file, const char* data, uint64_t count, size_t elementSize,
                             ElementSink& sink) {
  using Outcome = StoredBytes::Outcome;
  if (count == 0 || elementSize == 0) return Outcome::Read;
  const uint64_t probe =
      probeBytes == 0 ? 0 : std::min<uint64_t>(count, std::max<uint64_t>(1, probeBytes / elementSize));
  const long faultsBefore = threadFaults();
  if (probe > 0 && !fromMapping(data, 0, probe, elementSize, sink)) return Outcome::MappingFault;
  bool mapped = probe > 0;
  const bool smallFolios =
      forcedRoute == Route::Probed ? threadFaults() - faultsBefore > kLargeFolioFaults : forcedRoute == Route::Pread;
  bool delivered = probe == count;
  if (!delivered && smallFolios) {
    // Small folios: the rest with pread, unless the name leads elsewhere now (the mapping alone
    // holds the file as it was).
    const MappedFileDescriptor fd(file);
    if (fd.isOpen()) {
      if (!withPread(fd, static_cast<uint64_t>(data - file.fileSpan()), probe, count, elementSize, sink))
        return Outcome::ShortRead;
      delivered = true;
    }
  }
  if (!delivered) {
    if (!fromMapping(data, probe, count - probe, elementSize, sink)) return Outcome::MappingFault;
    mapped = true;
  }
  const StoredBytes::ReadBy by = mapped ? StoredBytes::ReadBy::Mapping : StoredBytes::ReadBy::Pread;
  return StoredBytes::mayHaveChanged(file, data, count * elementSize, by) ? Outcome::Changed : Outcome::Read;
}

}  // namespace zorbel::unfiltered
