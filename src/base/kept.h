#pragma once
// Objects left on purpose until the process ends (a component that did not
// stop in time, a server whose handlers still run, the stack of a fiber
// dropped with its loop). The leak checker of the address sanitizer is told
// so; it still reports everything else. A process that kept such an
// object ends through FinishProcess.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zorvik {

namespace kept_detail {
inline std::atomic<bool> kept{false};
}  // namespace kept_detail

// p points into a heap object that is never freed; what that object
// points to counts as reachable.
inline void KeepUntilExit(const void* p) {
  kept_detail::kept.store(true);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(p);
#else
  (void)p;
#endif
}

// What main returns with. An object kept until the exit may still run
// (an abandoned component, a handler that ignores its stop), and what it
// uses includes the program's static objects, which a normal exit
// destroys under it: then the process ends here at once, with its
// output flushed, and runs no destructors. Otherwise status is returned.
inline int FinishProcess(int status) {
  if (!kept_detail::kept.load()) return status;
  std::fflush(nullptr);
  std::_Exit(status);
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
