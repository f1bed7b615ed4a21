/*
 * Adds one to a shared atomic for each request, then passes it to glibc's allocator; callers
 * subtract two readings.
 */
#include "heap_counter.h"

#include <atomic>
#include <cstddef>

namespace {
std::atomic<long> gAllocations{0};
}

// glibc's own entry points: calling malloc inside its replacement would recurse without end.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
// Counts one per call, even when the block is resized in place or the call fails.
extern "C" void* realloc(void* block, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

namespace BenchSupport {
long heapAllocations() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace BenchSupport
