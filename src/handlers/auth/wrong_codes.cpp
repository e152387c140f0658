/*
 * Counts places per user and issue time under one mutex; a successful reserve stays as a wrong
 * code unless one release undoes it.
 */
#include "handlers/auth/wrong_codes.h"

namespace zorvik::handlers {

bool WrongCodeLimit::reserve(uint64_t user_id, int64_t iat, int64_t exp, int64_t now) {
  std::lock_guard lock(mu_);
  // Sweeps every token, not just this one; exp equal to now still counts.
  std::erase_if(tokens_, [now](const auto& e) { return e.second.exp < now; });
  Entry& e = tokens_[{user_id, iat}];
  e.exp = exp;
  // With five taken, the sixth call takes nothing, so it must not be released.
  if (e.taken >= kMaxWrong) return false;
  ++e.taken;
  return true;
}

void WrongCodeLimit::release(uint64_t user_id, int64_t iat) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find({user_id, iat});
  if (it == tokens_.end()) return;
  if (--it->second.taken <= 0) tokens_.erase(it);
}

size_t WrongCodeLimit::size() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

}  // namespace zorvik::handlers
