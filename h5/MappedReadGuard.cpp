#include "h5/MappedReadGuard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <mutex>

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
pthread_once_t currentKeyOnce = PTHREAD_ONCE_INIT;

void createCurrentKey() { pthread_key_create(&currentKey, nullptr); }

GuardedRead* current() { return static_cast<GuardedRead*>(pthread_getspecific(currentKey)); }
void setCurrent(GuardedRead* read) { pthread_setspecific(currentKey, read); }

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
  pthread_once(&currentKeyOnce, createCurrentKey);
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
  pthread_once(&currentKeyOnce, createCurrentKey);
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

}  // namespace zorbel
