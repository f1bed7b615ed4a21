// Counts the process's heap allocations for the benchmarks that report
// allocations per frame or per request. Linking heap_counter.cpp replaces
// malloc, calloc and realloc for the whole program; any thread may allocate.
#pragma once

namespace BenchSupport {

// Allocations since the program started (malloc, calloc, realloc; operator new
// in libstdc++ goes through malloc, so it is counted too).
long heapAllocations();

}  // namespace BenchSupport
