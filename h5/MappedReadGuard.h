// Reads from a file's memory mapping that survive the file shrinking under them. A page of a
// mapping that lies past the file's current end (a data file truncated or rewritten while it is
// read), or whose read fails on a network file system, raises SIGBUS in the reading thread; the
// host would die of it. While the module has its handler installed, a bus error inside a guarded
// read of the guarded bytes ends that read (the read reports it), and any other SIGBUS goes on to
// the handler that was there before, as if the module's had never been installed.
//
// A guarded read must hold no C++ object with a destructor of its own between the guard and the
// faulting load: the read is left by a jump, not by unwinding. Plain copies and conversion loops
// over raw pointers qualify; a decoder that allocates does not (copy its input out first).
#pragma once

#include <cstddef>

namespace zorbel {

class MappedReadGuard {
 public:
  // Installs the module's SIGBUS handler, keeping the one it replaces; nested installs count.
  static void install();
  // Puts back the handler that install replaced, when the last install is undone and the
  // module's own handler is still the one installed (a host that changed it meanwhile keeps its).
  static void restore();

  // Copies n bytes from the mapping at from to to; false when a bus error met the read (to then
  // holds an undefined part of the bytes).
  static bool copy(void* to, const char* from, size_t n) noexcept;

  // Runs read(), which may load any byte of [begin, begin + n) of a mapping; false when a bus
  // error there ended it part-way. An exception read() throws passes through.
  template <typename Read>
  static bool run(const char* begin, size_t n, Read& read) {
    return runGuarded(begin, n, [](void* context) { (*static_cast<Read*>(context))(); }, &read);
  }

 private:
  static bool runGuarded(const char* begin, size_t n, void (*call)(void*), void* context);
};

// Installs the guard for its lifetime (an open series).
class MappedReadGuardInstallation {
 public:
  MappedReadGuardInstallation() { MappedReadGuard::install(); }
  ~MappedReadGuardInstallation() { MappedReadGuard::restore(); }
  MappedReadGuardInstallation(const MappedReadGuardInstallation&) = delete;
  MappedReadGuardInstallation& operator=(const MappedReadGuardInstallation&) = delete;
};

}  // namespace zorbel
