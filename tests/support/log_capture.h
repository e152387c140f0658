#pragma once
// Collects the log lines written while it is alive; tests read them back
// raw or parsed, and can wait for a message to appear.

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace zorvik::testing {

class LogCapture : public log::Sink {
 public:
  LogCapture() { log::set_sink(this); }
  ~LogCapture() override { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The "msg" of every line, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.emplace_back(parse(l).at("msg").as_string());
    return out;
  }

  // The parsed lines whose "msg" is msg.
  std::vector<boost::json::object> with_msg(std::string_view msg) const {
    std::vector<boost::json::object> out;
    for (const auto& l : lines())
      if (auto o = parse(l); o.at("msg").as_string() == msg) out.push_back(std::move(o));
    return out;
  }

  bool wait_for(std::string_view msg, std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (parse(l).at("msg").as_string() == msg) return true;
      return false;
    });
  }

 private:
  static boost::json::object parse(const std::string& line) {
    return boost::json::parse(line).as_object();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The logger's minimum level while it lives; the process's own (info)
// again after.
class MinLogLevel {
 public:
  explicit MinLogLevel(log::Level level) { log::set_min_level(level); }
  ~MinLogLevel() { log::set_min_level(log::Level::Info); }
  MinLogLevel(const MinLogLevel&) = delete;
  MinLogLevel& operator=(const MinLogLevel&) = delete;
};

}  // namespace zorvik::testing
