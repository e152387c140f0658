#pragma once
// Objects left on purpose until the process ends (a component that did not
// stop in time, a server whose handlers still run, the stack of a fiber
// dropped with its loop). The leak checker of the address sanitizer is told
// so; it still reports everything else. Empty in other builds.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zorvik {

// p points into a heap object that is never freed; what that object
// points to counts as reachable.
inline void KeepUntilExit(const void* p) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(p);
#else
  (void)p;
#endif
}

// A memory area outside the heap (a fiber's stack) that is never unmapped
// and may hold the only pointers to heap objects.
inline void KeepAreaUntilExit(const void* begin, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_register_root_region(begin, size);
#else
  (void)begin;
  (void)size;
#endif
}

}  // namespace zorvik
