#pragma once
// Which scopes (subscriptions) may start a background refresh now: none
// whose refresh is still running, none whose last one ended less than the
// rest period ago. A list that is viewed eight times a second thus costs
// the mail server one usage call a minute instead of one per view.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

namespace zorvik::handlers {

class RefreshGate : public std::enable_shared_from_this<RefreshGate> {
 public:
  using Clock = std::chrono::steady_clock;

  // Ends the refresh of its scopes when the last copy goes, whether the
  // refresh ran, failed or was never started.
  class Claim {
   public:
    Claim(std::shared_ptr<RefreshGate> gate, std::vector<uint64_t> scopes,
          std::function<Clock::time_point()> now);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    const std::vector<uint64_t>& scopes() const { return scopes_; }

   private:
    std::shared_ptr<RefreshGate> gate_;
    std::vector<uint64_t> scopes_;
    std::function<Clock::time_point()> now_;
  };

  explicit RefreshGate(Clock::duration rest);

  // Takes those of scopes (duplicates allowed) that may refresh at now;
  // nullptr when none may. now() stamps the end of the refresh.
  std::shared_ptr<Claim> claim(std::span<const uint64_t> scopes,
                               std::function<Clock::time_point()> now);

 private:
  struct State {
    bool running = false;
    Clock::time_point ended{};
  };
  void end(std::span<const uint64_t> scopes, Clock::time_point at);

  const Clock::duration rest_;
  std::mutex mu_;
  std::unordered_map<uint64_t, State> scopes_;
  size_t sweep_at_;
};

}  // namespace zorvik::handlers
