// Sanitizer defaults for test programs that load Debian's OpenNI 1.x, which is
// not instrumented but has allocation faults of its own that ASan sees through
// its interceptors: xnInit allocates with new and xnShutdown frees with free
// (alloc_dealloc_mismatch); xnOSCloseEvent deletes an event through a pointer
// to a smaller type (new_delete_type_mismatch). OpenNI also keeps module
// registrations, node infos, mutexes and callback cookies after shutdown, so
// LeakSanitizer skips blocks allocated inside libOpenNI; everything else,
// including the simulated sensor module, stays checked. Linked only into
// sanitizer builds.
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0:alloc_dealloc_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() { return "leak:libOpenNI.so\n"; }
