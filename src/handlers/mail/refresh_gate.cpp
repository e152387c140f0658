/*
 * Hands out claims on scopes and takes them back, with one mutex guarding the map of scope states.
 * claim() marks the free scopes as running and wraps them in a Claim, whose destructor calls end()
 * to start the rest period. The gate must be owned by a shared_ptr, because each Claim keeps it
 * alive through shared_from_this().
 */
#include "handlers/mail/refresh_gate.h"

#include <algorithm>

namespace zorvik::handlers {

namespace {
// Scopes at rest for longer than the rest period are forgotten in one sweep
// once there are this many (or twice as many as the last sweep kept).
constexpr size_t kSweepAt = 4096;
}  // namespace

RefreshGate::RefreshGate(Clock::duration rest) : rest_(rest), sweep_at_(kSweepAt) {}

std::shared_ptr<RefreshGate::Claim> RefreshGate::claim(std::span<const uint64_t> scopes,
                                                       std::function<Clock::time_point()> now) {
  const Clock::time_point t = now();
  std::vector<uint64_t> taken;
  {
    std::lock_guard lock(mu_);
    if (scopes_.size() >= sweep_at_) {
      std::erase_if(scopes_,
                    [&](const auto& kv) { return !kv.second.running && kv.second.ended + rest_ <= t; });
      sweep_at_ = std::max(kSweepAt, 2 * scopes_.size());
    }
    for (uint64_t s : scopes) {
      auto [it, fresh] = scopes_.try_emplace(s);
      State& st = it->second;
      // A new entry has ended at the clock's epoch, which may be less than rest_ ago, so fresh
      // skips the time check. A duplicate scope finds running already set and is passed over.
      if (!fresh && (st.running || t < st.ended + rest_)) continue;
      st.running = true;
      taken.push_back(s);
    }
  }
  if (taken.empty()) return nullptr;
  return std::make_shared<Claim>(shared_from_this(), std::move(taken), std::move(now));
}

void RefreshGate::end(std::span<const uint64_t> scopes, Clock::time_point at) {
  std::lock_guard lock(mu_);
  for (uint64_t s : scopes) scopes_[s] = State{.running = false, .ended = at};
}

RefreshGate::Claim::Claim(std::shared_ptr<RefreshGate> gate, std::vector<uint64_t> scopes,
                          std::function<Clock::time_point()> now)
    : gate_(std::move(gate)), scopes_(std::move(scopes)), now_(std::move(now)) {}

RefreshGate::Claim::~Claim() { gate_->end(scopes_, now_()); }

}  // namespace zorvik::handlers
