#include "base/io_wait.h"

namespace zorvik::iowait {

namespace {
thread_local Waiter* t_waiter = nullptr;
}  // namespace

Waiter* current() { return t_waiter; }

Waiter* exchange(Waiter* w) {
  Waiter* old = t_waiter;
  t_waiter = w;
  return old;
}

}  // namespace zorvik::iowait
