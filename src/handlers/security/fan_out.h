#pragma once
// One task per server, at once: the fleet's agents answer in parallel and
// each task writes only its own slot of a list sized before they start.

#include <cstddef>
#include <thread>
#include <vector>

namespace zorvik::handlers {

// Runs fn(i) for every index on a thread of its own and waits for all.
template <class Fn>
void eachAtOnce(size_t n, Fn fn) {
  std::vector<std::jthread> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) tasks.emplace_back([&fn, i] { fn(i); });
}

}  // namespace zorvik::handlers
