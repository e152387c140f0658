/*
 * Keeps the held keys in one set under one mutex. Both locking calls insert a folded key and pass
 * it to a Guard, whose release() erases it and wakes the waiters.
 */
#include "base/keyed_lock.h"

#include "base/text.h"

namespace zorvik {

KeyedLocks::Guard& KeyedLocks::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // Let go of the present key first, or overwriting owner_ would leave it in held_ for good.
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    space_ = o.space_;
    key_ = std::move(o.key_);
  }
  return *this;
}

void KeyedLocks::Guard::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->unlock(space_, key_);
}

std::string KeyedLocks::fold(std::string_view key) {
  if (key.ends_with('.')) key.remove_suffix(1);
  return text::to_lower_ascii(key);
}

KeyedLocks::Guard KeyedLocks::lock(LockSpace space, std::string_view key, const CallContext& ctx) {
  Key k{space, fold(key)};
  std::unique_lock lock(mu_);
  const auto free = [&] { return !held_.contains(k); };
  if (!free()) {
    ++waiting_[k];
    if (ctx.deadline)
      freed_.wait_until(lock, ctx.stop, *ctx.deadline, free);
    else
      freed_.wait(lock, ctx.stop, free);
    // Runs after a stop or time-out too, so the count covers current waiters alone.
    if (auto it = waiting_.find(k); it != waiting_.end() && --it->second == 0) waiting_.erase(it);
  }
  if (!free()) return {};
  held_.insert(k);
  return Guard(this, space, std::move(k.second));
}

KeyedLocks::Guard KeyedLocks::try_lock(LockSpace space, std::string_view key) {
  Key k{space, fold(key)};
  std::lock_guard lock(mu_);
  if (!held_.insert(k).second) return {};
  return Guard(this, space, std::move(k.second));
}

size_t KeyedLocks::waiting(LockSpace space, std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(Key{space, fold(key)});
  return it == waiting_.end() ? 0 : it->second;
}

void KeyedLocks::unlock(LockSpace space, const std::string& key) {
  {
    std::lock_guard lock(mu_);
    held_.erase(Key{space, key});
  }
  // All keys share freed_: waking just one waiter might pick one for another key.
  freed_.notify_all();
}

}  // namespace zorvik
