#pragma once
// Waits for something that another thread or process brings about and that
// sends no event: a row, a lock wait, a file, a closed port.
//
//   ASSERT_TRUE(Eventually([&] { return jobs_done(); }));
//
// Where an event exists (a future, a latch, LogCapture::wait_for, a
// stand-in's wait_calls) wait on it instead.

#include <chrono>
#include <thread>
#include <utility>

namespace zorvik::testing {

// Asks cond every interval until it holds or limit has passed; asks once
// more at the deadline, so a condition that held by then counts. Returns
// whether it held.
template <class Cond>
bool Eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(interval);
  }
  return bool(cond());
}

}  // namespace zorvik::testing
