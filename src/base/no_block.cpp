/*
 * Keeps a per-thread pointer to the mark in force, which AssertMayBlock reads; without one it
 * returns at once.
 */
#include "base/no_block.h"

#include <cstdio>
#include <cstdlib>

namespace zorvik::noblock {

namespace {
thread_local const Mark* t_mark = nullptr;
}  // namespace

const Mark* current() { return t_mark; }

const Mark* exchange(const Mark* m) {
  const Mark* old = t_mark;
  t_mark = m;
  return old;
}

void AssertMayBlock(std::string_view what) {
  const Mark* m = t_mark;
  if (!m) return;
#ifndef NDEBUG
  std::fprintf(stderr, "zorvik: blocking call (%.*s) on a thread that must not block: %s\n",
               int(what.size()), what.data(), m->name_.c_str());
  std::fflush(stderr);
  std::abort();
#else
  // The exchange lets one caller through when several threads share a mark; relaxed order suffices
  // for a lone flag.
  if (m->report_ && !m->reported_.exchange(true, std::memory_order_relaxed)) m->report_(*m, what);
#endif
}

}  // namespace zorvik::noblock
