/*
 * Passes statements on to another executor while tying them to a caller's context. Every kind of
 * statement goes through run(), which refuses a context that has already ended, leases a
 * connection when built on a pool, and publishes the context in a thread-local that
 * statement_context() reads back. Streams take a stream slot before entering run().
 */
#include "db/context.h"

#include <utility>

#include "base/io_wait.h"
#include "db/pool.h"

namespace zorvik::db {

namespace {

thread_local const CallContext* t_context = nullptr;

// Puts back the earlier pointer rather than null, so nested WithContext calls each find their own
// context again once the inner one returns.
class ContextScope {
 public:
  explicit ContextScope(const CallContext* ctx) : previous_(std::exchange(t_context, ctx)) {}
  ~ContextScope() { t_context = previous_; }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  const CallContext* previous_;
};

}  // namespace

const CallContext* detail::statement_context() { return t_context; }

template <class Run>
auto WithContext::run(Run&& on) -> decltype(on(std::declval<Executor&>())) {
  using R = decltype(on(std::declval<Executor&>()));
  if (auto why = ctx_.reason(); !why.empty()) return R(std::unexpect, Error("statement not run: " + std::string(why)));
  // Outlives the if block because `to` points into it; destruction returns the connection on every
  // path.
  std::optional<Lease> lease;
  Executor* to = to_;
  if (pool_) {
    auto l = pool_->acquire(ctx_);
    if (!l) return R(std::unexpect, l.error());
    lease.emplace(*std::move(l));
    to = &*lease;
  }
  // Fibers of one thread take turns inside their statements: a context
  // set for one would be seen by the others.
  const bool fiber = iowait::current() != nullptr;
  // On a fiber this stores the value already there, leaving statement_context() unchanged.
  ContextScope scope(fiber ? t_context : &ctx_);
  R r = on(*to);
  // Only failures gain the context's reason; a statement that succeeded keeps its result even if
  // the context ended meanwhile.
  if (!r && ctx_.done()) return R(std::unexpect, r.error().wrap(ctx_.reason()));
  return r;
}

Result<Rows> WithContext::do_exec(std::string_view sql, std::span<const Param> params) {
  return run([&](Executor& to) { return forward(to, sql, params); });
}

Status WithContext::do_exec_script(std::string_view sql) {
  return run([&](Executor& to) { return forward_script(to, sql); });
}

Result<Rows> WithContext::do_exec_once(std::string_view sql) {
  return run([&](Executor& to) { return forward_once(to, sql); });
}

Status WithContext::do_stream(std::string_view sql, std::span<const Param> params,
                              const RowSink& each) {
  // The place among the streams first: a stream that waits for one holds
  // no connection meanwhile.
  std::optional<Pool::StreamSlot> slot;
  if (pool_) {
    auto s = pool_->stream_slot(ctx_);
    if (!s) return fail(s.error());
    slot.emplace(*std::move(s));
  }
  return run([&](Executor& to) { return forward_stream(to, sql, params, each); });
}

}  // namespace zorvik::db
