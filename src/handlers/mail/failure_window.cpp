#include "handlers/mail/failure_window.h"

#include <algorithm>
#include <iterator>

namespace zorvik::handlers {

namespace {
// Keys whose failures all ran out are dropped in one sweep once there are
// this many (or twice as many as the last sweep kept), so that memory stays
// flat under guesses at many addresses.
constexpr size_t kSweepAt = 4096;
}  // namespace

FailureWindow::FailureWindow(int limit, Clock::duration window)
    : limit_(limit), window_(window), sweep_at_(kSweepAt) {}

void FailureWindow::prune(std::vector<Clock::time_point>& q, Clock::time_point now) const {
  auto live = std::find_if(q.begin(), q.end(), [&](auto t) { return t + window_ > now; });
  q.erase(q.begin(), live);
}

std::optional<FailureWindow::Clock::time_point> FailureWindow::reserve(
    const std::string& key, Clock::time_point now, Clock::duration* locked_for) {
  std::lock_guard lock(mu_);
  if (failures_.size() >= sweep_at_) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      prune(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
    // A sweep reads every key: the next one waits until the map has doubled,
    // so a guess at yet another address pays a constant share of it, and
    // the map never holds more than twice its live keys.
    sweep_at_ = std::max(kSweepAt, 2 * failures_.size());
  }
  auto& q = failures_[key];
  prune(q, now);
  if (static_cast<int>(q.size()) >= limit_) {
    if (locked_for) *locked_for = q.front() + window_ - now;
    return std::nullopt;
  }
  q.push_back(now);
  return now;
}

void FailureWindow::release(const std::string& key, Clock::time_point place) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return;
  auto& q = it->second;
  if (auto at = std::find(q.begin(), q.end(), place); at != q.end()) q.erase(at);
  if (q.empty()) failures_.erase(it);
}

void FailureWindow::clear(const std::string& key) {
  std::lock_guard lock(mu_);
  failures_.erase(key);
}

}  // namespace zorvik::handlers
