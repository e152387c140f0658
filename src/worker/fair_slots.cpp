#include "worker/fair_slots.h"

#include <algorithm>
#include <string>

namespace zorvik::worker {

FairSlots::Lease& FairSlots::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

void FairSlots::Lease::reset() {
  if (owner_) owner_->release();
  owner_ = nullptr;
}

FairSlots::FairSlots(int capacity, std::chrono::milliseconds wait)
    : capacity_(std::max(1, capacity)), wait_(wait) {}

Result<FairSlots::Lease> FairSlots::acquire(const CallContext& ctx) {
  std::unique_lock lock(mu_);
  if (queue_.empty() && held_ < capacity_) {
    ++held_;
    return Lease(this);
  }
  Waiter me;
  const auto place = queue_.insert(queue_.end(), &me);
  auto until = CallContext::Clock::now() + wait_;
  const bool ctx_first = ctx.deadline && *ctx.deadline < until;
  if (ctx_first) until = *ctx.deadline;
  // The stop token wakes the wait; the release hands the slot over with
  // granted already set, so a wake-up never loses it.
  me.cv.wait_until(lock, ctx.stop, until, [&] { return me.granted; });
  if (me.granted) return Lease(this);
  queue_.erase(place);
  if (ctx.done() || ctx_first)
    return fail("wait for a slot: " + std::string(ctx.done() ? ctx.reason() : "context deadline exceeded"),
                ctx.stopped() ? ErrorKind::kInternal : ErrorKind::kTimeout);
  return fail(kErrSlotWaitExpired);
}

void FairSlots::release() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    --held_;
    return;
  }
  // The slot passes straight to the first waiter; held_ stays.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

int FairSlots::waiting() const {
  std::lock_guard lock(mu_);
  return int(queue_.size());
}

int FairSlots::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace zorvik::worker
