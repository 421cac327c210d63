#include "h5/file/MappedReadGuard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace zorbel {
namespace {

// One guarded read in progress on a thread: where to jump back to, and the bytes it guards.
// Reads nest (a guarded copy inside a guarded run): the innermost comes first.
struct GuardedRead {
  sigjmp_buf jump;
  uintptr_t begin = 0;
  uintptr_t end = 0;
  GuardedRead* outer = nullptr;
};

// The thread's innermost guarded read, in a thread-specific key rather than the module's TLS:
// the handler runs in any thread, and a thread that never touched the TLS of a module loaded
// with dlopen would have it allocated by the dynamic loader on first access, which is not safe
// in a signal handler (and the module's TLS is too large to be made initial-exec). Reading a key
// a thread never set gives nullptr without allocating.
pthread_key_t currentKey;
pthread_once_t keysOnce = PTHREAD_ONCE_INIT;

GuardedRead* current() { return static_cast<GuardedRead*>(pthread_getspecific(currentKey)); }
void setCurrent(GuardedRead* read) { pthread_setspecific(currentKey, read); }

// The thread's call in progress, for unguarded reads (the same reasons as currentKey).
pthread_key_t callKey;

// The mappings the module made: base and end, 0 when a slot is free; poisoned once zeros were
// mapped into it. Lock-free, for the handler.
struct KnownMapping {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> poisoned{false};
};
constexpr size_t kKnownMappings = 8192;
uintptr_t pageBytes = 4096;  // set before the handler is installed
KnownMapping known[kKnownMappings];
// Bus errors answered with zeros so far: a call in flight meanwhile may have read them.
std::atomic<uint64_t> poisonings{0};

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
void ignoreAccessesBegin() { __tsan_ignore_thread_begin(); }
void ignoreAccessesEnd() { __tsan_ignore_thread_end(); }
#else
void ignoreAccessesBegin() {}
void ignoreAccessesEnd() {}
#endif

// Maps zeros over the page at address at of a mapping the module made, for a thread inside a
// call; false when that is not the case (the signal is not the module's).
bool answerWithZeros(uintptr_t at) {
  auto* call = static_cast<MappedReadGuard::Call*>(pthread_getspecific(callKey));
  if (!call) return false;
  for (KnownMapping& mapping : known) {
    const uintptr_t begin = mapping.begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= mapping.end.load(std::memory_order_acquire)) continue;
    const uintptr_t page = pageBytes;
    // The thread sanitizer takes the new mapping for a write of the page, which other threads'
    // calls read meanwhile; those calls fail (poisonings), so their reads are not a race to report.
    ignoreAccessesBegin();
    void* zeros =
        mmap(reinterpret_cast<void*>(at - at % page), page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ignoreAccessesEnd();
    if (zeros == MAP_FAILED) return false;
    mapping.poisoned.store(true, std::memory_order_release);
    poisonings.fetch_add(1, std::memory_order_acq_rel);
    if (call->faultOffset == 0) call->faultOffset = at - begin + 1;
    return true;
  }
  return false;
}

void createKeys() {
  pthread_key_create(&currentKey, nullptr);
  pthread_key_create(&callKey, nullptr);
}

// The handler the module's replaced, read by the handler; written only while it is not installed.
struct sigaction previous {};
std::mutex installing;
unsigned installs = 0;

// Hands the signal on as the handler before the module's would have had it.
void chain(int signal, siginfo_t* info, void* context) {
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN && info->si_code <= 0) return;  // a sent signal, ignored
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // The default action (a fault cannot be ignored): die of the signal, as without the module. A
  // fault's load runs again on return and meets the default; a sent signal is sent again, and
  // arrives once this handler has returned.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
  if (info->si_code <= 0) raise(SIGBUS);
}

void onBusError(int signal, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  // Only a fault (si_code > 0, not a signal sent by a process) at a guarded byte.
  if (info->si_code > 0) {
    for (GuardedRead* read = current(); read; read = read->outer) {
      if (at < read->begin || at >= read->end) continue;
      setCurrent(read->outer);
      // The jump does not restore the signal mask: SIGBUS, blocked while its handler runs, must
      // be deliverable again, or the thread's next bus error would kill the process.
      sigset_t bus;
      sigemptyset(&bus);
      sigaddset(&bus, SIGBUS);
      pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
      siglongjmp(read->jump, 1);
    }
    if (answerWithZeros(at)) return;  // the load runs again and reads zeros
  }
  chain(signal, info, context);
}

struct CopyOf {
  void* to;
  const char* from;
  size_t n;
};

void copyBytes(void* context) {
  const CopyOf& copy = *static_cast<const CopyOf*>(context);
  std::memcpy(copy.to, copy.from, copy.n);
}

}  // namespace

void MappedReadGuard::install() {
  const std::lock_guard lock(installing);
  if (installs++ > 0) return;
  pthread_once(&keysOnce, createKeys);
  pageBytes = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  struct sigaction guard {};
  guard.sa_sigaction = onBusError;
  guard.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&guard.sa_mask);
  if (sigaction(SIGBUS, &guard, &previous) != 0) installs = 0;
}

void MappedReadGuard::restore() {
  const std::lock_guard lock(installing);
  if (installs == 0 || --installs > 0) return;
  struct sigaction now {};
  if (sigaction(SIGBUS, nullptr, &now) != 0) return;
  const bool ours = (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == onBusError;
  if (ours) sigaction(SIGBUS, &previous, nullptr);
}

bool MappedReadGuard::copy(void* to, const char* from, size_t n) noexcept {
  CopyOf copy{to, from, n};
  // memcpy throws nothing, so neither does the run.
  try {
    return runGuarded(from, n, copyBytes, &copy);
  } catch (...) {
    return false;
  }
}

bool MappedReadGuard::runGuarded(const char* begin, size_t n, void (*call)(void*), void* context) {
  GuardedRead read;
  read.begin = reinterpret_cast<uintptr_t>(begin);
  read.end = read.begin + n;
  pthread_once(&keysOnce, createKeys);
  read.outer = current();
  if (sigsetjmp(read.jump, 0) != 0) return false;  // the handler has put the outer read back
  setCurrent(&read);
  try {
    call(context);
  } catch (...) {
    setCurrent(read.outer);
    throw;
  }
  setCurrent(read.outer);
  return true;
}

void MappedReadGuard::noteMapping(const char* base, size_t n) noexcept {
  const auto begin = reinterpret_cast<uintptr_t>(base);
  if (begin == 0 || n == 0) return;
  for (KnownMapping& mapping : known) {
    uintptr_t free = 0;
    if (!mapping.begin.compare_exchange_strong(free, begin, std::memory_order_acq_rel)) continue;
    mapping.poisoned.store(false, std::memory_order_relaxed);
    mapping.end.store(begin + n, std::memory_order_release);
    return;
  }
}

void MappedReadGuard::forgetMapping(const char* base) noexcept {
  const auto begin = reinterpret_cast<uintptr_t>(base);
  if (begin == 0) return;
  for (KnownMapping& mapping : known) {
    if (mapping.begin.load(std::memory_order_acquire) != begin) continue;
    mapping.end.store(0, std::memory_order_release);
    mapping.begin.store(0, std::memory_order_release);
    return;
  }
}

bool MappedReadGuard::isPoisoned(const char* base) noexcept {
  if (poisonings.load(std::memory_order_acquire) == 0) return false;  // the common case: no scan
  const auto begin = reinterpret_cast<uintptr_t>(base);
  for (const KnownMapping& mapping : known)
    if (mapping.begin.load(std::memory_order_acquire) == begin && begin != 0)
      return mapping.poisoned.load(std::memory_order_acquire);
  return false;
}

MappedReadGuard::Call::Call() noexcept : poisonings_(poisonings.load(std::memory_order_acquire)) {
  pthread_once(&keysOnce, createKeys);
  pthread_setspecific(callKey, this);
}

MappedReadGuard::Call::~Call() { pthread_setspecific(callKey, nullptr); }

void MappedReadGuard::Call::requireIntact() const {
  if (faultOffset != 0) throw FileChangedError("byte " + std::to_string(faultOffset - 1) + " of a file it had mapped");
  if (poisonings.load(std::memory_order_acquire) != poisonings_)
    throw FileChangedError("a file read by another call at the same time");
}

}  // namespace zorbel
