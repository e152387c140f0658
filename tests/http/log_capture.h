/*
 * Gathers log lines in memory for tests, behind a mutex so that write() and lines() may run on
 * different threads.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace zorvik::http::testing {

// Collects log lines while alive.
class LogCapture : public log::Sink {
 public:
  LogCapture() { log::set_sink(this); }
  // Sets null, not the earlier sink, so captures do not nest.
  ~LogCapture() override { log::set_sink(nullptr); }
  void write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zorvik::http::testing
