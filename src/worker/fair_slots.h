#pragma once
// A fixed number of slots handed out in arrival order: the first caller to
// wait is the first served, and a wait has a bound. For work that holds a
// scarce resource for long (a provisioning transaction holds a database
// connection across its agent calls), where an unordered semaphore lets
// one caller wait many times as long as another.
//
//   worker::FairSlots slots(4, 45s);
//   auto lease = slots.acquire(ctx);
//   if (!lease) return lease.error();  // kErrSlotWaitExpired, or ctx's reason
//   ... the slot is held until lease goes out of scope

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::worker {

// No slot came free within the wait bound.
inline constexpr ErrorValue kErrSlotWaitExpired{"no slot came free in time", ErrorKind::kUnavailable};

class FairSlots {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    void reset();

   private:
    friend class FairSlots;
    explicit Lease(FairSlots* owner) : owner_(owner) {}
    FairSlots* owner_ = nullptr;
  };

  // capacity below 1 counts as 1.
  FairSlots(int capacity, std::chrono::milliseconds wait);
  FairSlots(const FairSlots&) = delete;
  FairSlots& operator=(const FairSlots&) = delete;

  // A slot once every earlier waiter has had one; fails with
  // kErrSlotWaitExpired after the wait bound, or with ctx's reason once
  // ctx is done (its deadline or its stop), whichever comes first.
  Result<Lease> acquire(const CallContext& ctx);

  int capacity() const { return capacity_; }
  std::chrono::milliseconds wait() const { return wait_; }
  // Callers waiting right now, and slots held.
  int waiting() const;
  int held() const;

 private:
  struct Waiter {
    std::condition_variable_any cv;
    bool granted = false;
  };
  void release();

  const int capacity_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  int held_ = 0;
  std::list<Waiter*> queue_;
};

}  // namespace zorvik::worker
