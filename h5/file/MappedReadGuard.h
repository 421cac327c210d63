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
//
// The other reads of a mapping (the format's structures, read by code that allocates and
// unwinds) cannot be left by a jump. A bus error in one of them, inside a call (Call) and inside
// a mapping the module made (noteMapping), is answered by mapping a page of zeros over the
// faulting page, so that the read goes on and ends; the mapping is then poisoned (isPoisoned:
// never to be handed out again) and the call, and every call in flight meanwhile, fails with
// FileChangedError (Call::requireIntact) whatever the zeros made of its reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zorbel {

// The failure of a read that met a file shorter than its mapping (or an I/O error on it): an
// ordinary refusal of what was being read, never a signal to the host.
class FileChangedError : public std::runtime_error {
 public:
  explicit FileChangedError(const std::string& what)
      : std::runtime_error("the file shrank or failed while it was read: " + what) {}
};

// A FileChangedError of one read that failed cleanly: a guarded read that met a bus error, a
// short pread, or a file found cut, rewritten or grown after its bytes were taken. No mapping was
// poisoned, so the same read of the file as it is then may succeed (a frame call tries again).
class FileChangedDuringReadError final : public FileChangedError {
 public:
  using FileChangedError::FileChangedError;
};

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
    return runGuarded(
        begin, n, [](void* context) { (*static_cast<Read*>(context))(); }, &read);
  }

  // The mapping of n bytes at base, made by the module: see the header's comment. Up to a few
  // thousand mappings at once are known; a bus error in one beyond them reaches the host.
  static void noteMapping(const char* base, size_t n) noexcept;
  static void forgetMapping(const char* base) noexcept;
  // Whether a bus error has met the mapping at base (zeros were mapped into it).
  static bool isPoisoned(const char* base) noexcept;

  // One entry point's call on this thread, for the unguarded reads it makes (not nested).
  class Call {
   public:
    Call() noexcept;
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // FileChangedError when a bus error met an unguarded read of this call, or of any call that
    // ran meanwhile (their zeros may have been read by this one).
    void requireIntact() const;

    // Written by the handler.
    volatile uintptr_t faultOffset = 0;  // the faulting byte's offset in its mapping, plus one
   private:
    uint64_t poisonings_;
  };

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
