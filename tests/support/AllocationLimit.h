// Test support: a bound on single allocations for programs that feed damaged files to the
// module. An input of a few KB must never make the module ask for gigabytes; without the bound
// such a request would be zero-filled for many seconds, or end in the system's out-of-memory
// killer, instead of failing the case at once with a clear line.
//
// Include this header in exactly one source of a program. Under the address sanitizer its own
// allocator enforces the bound (max_allocation_size_mb, reported as allocation-size-too-big);
// otherwise the global operator new and delete are replaced.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace allocationlimit {

// The bound libFuzzer applies by default (-malloc_limit_mb, which follows -rss_limit_mb = 2048).
constexpr std::size_t kMaxAllocationMiB = 2048;
constexpr std::size_t kMaxAllocationBytes = kMaxAllocationMiB << 20;

}  // namespace allocationlimit

#if defined(__SANITIZE_ADDRESS__)
#define ZORBEL_ALLOCATION_LIMIT_BY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORBEL_ALLOCATION_LIMIT_BY_ASAN 1
#endif
#endif

#if defined(ZORBEL_ALLOCATION_LIMIT_BY_ASAN)
// Default visibility: the project builds with hidden symbols, and the sanitizer runtime must
// find this hook.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "max_allocation_size_mb=2048";
}
#else
// The replacements pair malloc with free on purpose; GCC takes that for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (size > allocationlimit::kMaxAllocationBytes) {
    std::fprintf(stderr,
                 "allocation of %zu bytes refused: more than the %zu MiB a test input may make the module ask for\n",
                 size, allocationlimit::kMaxAllocationMiB);
    std::fflush(stderr);
    std::abort();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop
#endif
