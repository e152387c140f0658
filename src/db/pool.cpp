#include "db/pool.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/io_wait.h"
#include "db/failure.h"
#include "log/log.h"

namespace zorvik::db {

namespace {

// How often a caller that waits out a back-off looks whether it ended.
constexpr auto kBackoffLook = std::chrono::milliseconds(50);

// The server's answers when it has no connection slot left (SQLSTATE
// 53300, which libpq does not hand out for a failed connect).
bool refused_for_limit(const Error& e) {
  const std::string& m = e.message();
  return m.find("too many clients already") != std::string::npos ||
         m.find("remaining connection slots are reserved") != std::string::npos ||
         m.find("too many connections for") != std::string::npos;
}

}  // namespace

// --- Lease ---------------------------------------------------------------

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (conn_) pool_->give_back(std::move(conn_));
  pool_.reset();
}

Result<Rows> Lease::do_exec(std::string_view sql, std::span<const Param> params) {
  if (!conn_) return fail("connection already given back");
  if (const Error* lost = detail::lost_before()) return fail(*lost);
  if (auto e = pool_->injected(sql)) return detail::noted<Result<Rows>>(fail(*std::move(e)));
  return detail::noted(forward(*conn_, sql, params));
}

Status Lease::do_exec_script(std::string_view sql) {
  if (!conn_) return fail("connection already given back");
  if (const Error* lost = detail::lost_before()) return fail(*lost);
  if (auto e = pool_->injected(sql)) return detail::noted<Status>(fail(*std::move(e)));
  return detail::noted(forward_script(*conn_, sql));
}

Result<Rows> Lease::do_exec_once(std::string_view sql) {
  if (!conn_) return fail("connection already given back");
  if (auto e = pool_->injected(sql)) return fail(*std::move(e));
  return forward_once(*conn_, sql);
}

Status Lease::do_stream(std::string_view sql, std::span<const Param> params, const RowSink& each) {
  if (!conn_) return fail("connection already given back");
  if (const Error* lost = detail::lost_before()) return fail(*lost);
  return detail::noted(stream_here(sql, params, each));
}

Status Lease::stream_here(std::string_view sql, std::span<const Param> params,
                          const RowSink& each) {
  if (auto e = pool_->injected(sql)) return fail(*std::move(e));
  const auto& bound = pool_->options().stream_statement_timeout;
  if (!bound) return forward_stream(*conn_, sql, params, each);
  // For this statement only: the connection goes back with its own bound.
  if (auto s = conn_->exec_script(DynamicSql("SET statement_timeout = ")
                                      .integer(bound->count())); !s)
    return s;
  const auto own = conn_->statement_bound();
  conn_->set_statement_bound(bound->count() > 0 ? std::optional(*bound) : std::nullopt);
  Status st = forward_stream(*conn_, sql, params, each);
  conn_->set_statement_bound(own);
  if (conn_->reusable())
    if (auto s = conn_->exec_script("RESET statement_timeout"); !s && st) return s;
  return st;
}

// --- Tx --------------------------------------------------------------------

namespace {
// The pools of which this thread holds a transaction's connection, with the
// fiber that holds it (nullptr: the thread itself). Fibers of one thread
// take turns, so each answers only for its own.
struct Held {
  const Pool* pool;
  const void* fiber;
  bool operator==(const Held&) const = default;
};
thread_local std::vector<Held> t_held;

bool holds(const Pool* pool) {
  const Held me{pool, iowait::current()};
  return std::find(t_held.begin(), t_held.end(), me) != t_held.end();
}
}  // namespace

Tx::Tx(Lease lease, const Pool* pool)
    : lease_(std::move(lease)),
      held_(pool),
      holder_(iowait::current()),
      pool_(pool),
      depth_(0),
      open_(true) {
  conn_ = &lease_->conn();
  t_held.push_back({pool, holder_});
}

void Tx::end_hold() {
  if (!held_) return;
  if (auto it = std::find(t_held.begin(), t_held.end(), Held{held_, holder_}); it != t_held.end())
    t_held.erase(it);
  held_ = nullptr;
}

Tx::Tx(Conn* conn, int depth, const Pool* pool)
    : conn_(conn), pool_(pool), depth_(depth), open_(true) {}

Tx::Tx(Tx&& o) noexcept
    : lease_(std::move(o.lease_)),
      held_(o.held_),
      holder_(o.holder_),
      conn_(o.conn_),
      pool_(o.pool_),
      depth_(o.depth_),
      open_(o.open_) {
  o.lease_.reset();
  o.held_ = nullptr;
  o.conn_ = nullptr;
  o.open_ = false;
}

Tx::~Tx() {
  if (open_) (void)rollback();
  end_hold();
}

std::string Tx::savepoint_name() const { return "zorvik_sp_" + std::to_string(depth_); }

Status Tx::commit() {
  if (!open_) return fail("commit: transaction already finished");
  if (conn_->in_failed_transaction()) {
    (void)rollback();
    return fail(Error::sql("commit: transaction rolled back after an earlier error",
                           std::string(sqlstate::in_failed_transaction)));
  }
  open_ = false;
  Status s = depth_ == 0
                 ? conn_->exec_script("COMMIT")
                 : conn_->exec_script(DynamicSql("RELEASE SAVEPOINT ").ident(savepoint_name()));
  lease_.reset();
  end_hold();
  return s;
}

Status Tx::rollback() {
  if (!open_) return fail("rollback: transaction already finished");
  open_ = false;
  // A failed ROLLBACK leaves the transaction open; the pool then closes the
  // connection instead of reusing it.
  Status s = depth_ == 0 ? conn_->exec_script("ROLLBACK")
                         : conn_->exec_script(DynamicSql("ROLLBACK TO SAVEPOINT ")
                                                  .ident(savepoint_name())
                                                  .add("; RELEASE SAVEPOINT ")
                                                  .ident(savepoint_name()));
  lease_.reset();
  end_hold();
  return s;
}

Result<Tx> Tx::savepoint() {
  if (!open_) return fail("savepoint: transaction already finished");
  Tx inner(conn_, depth_ + 1, pool_);
  if (auto s = conn_->exec_script(DynamicSql("SAVEPOINT ").ident(inner.savepoint_name())); !s) {
    inner.open_ = false;
    return fail(s.error());
  }
  return inner;
}

Result<Rows> Tx::do_exec(std::string_view sql, std::span<const Param> params) {
  if (!open_) return fail("transaction already finished");
  if (const Error* lost = detail::lost_before()) return fail(*lost);
  if (pool_)
    if (auto e = pool_->injected(sql)) return detail::noted<Result<Rows>>(fail(*std::move(e)));
  return detail::noted(forward(*conn_, sql, params));
}

Status Tx::do_exec_script(std::string_view sql) {
  if (!open_) return fail("transaction already finished");
  if (const Error* lost = detail::lost_before()) return fail(*lost);
  if (pool_)
    if (auto e = pool_->injected(sql)) return detail::noted<Status>(fail(*std::move(e)));
  return detail::noted(forward_script(*conn_, sql));
}

Result<Rows> Tx::do_exec_once(std::string_view sql) {
  if (!open_) return fail("transaction already finished");
  if (pool_)
    if (auto e = pool_->injected(sql)) return fail(*std::move(e));
  return forward_once(*conn_, sql);
}

Status Tx::do_stream(std::string_view sql, std::span<const Param> params, const RowSink& each) {
  if (!open_) return fail("transaction already finished");
  if (const Error* lost = detail::lost_before()) return fail(*lost);
  if (pool_)
    if (auto e = pool_->injected(sql)) return detail::noted<Status>(fail(*std::move(e)));
  return detail::noted(forward_stream(*conn_, sql, params, each));
}

// --- Pool ------------------------------------------------------------------

Pool::Pool(ConnParams params, PoolOptions options)
    : params_(std::move(params)),
      options_(std::move(options)),
      outage_(std::make_shared<OutageLog>(options_.clock)) {}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  reaper_wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  join_openers(true);
}

void Pool::join_openers(bool every) const {
  std::vector<Opener> finished;
  {
    std::lock_guard lock(openers_mu_);
    auto keep = std::partition(openers_.begin(), openers_.end(), [every](const Opener& o) {
      return !every && !o.done->load(std::memory_order_acquire);
    });
    std::move(keep, openers_.end(), std::back_inserter(finished));
    openers_.erase(keep, openers_.end());
  }
  // A done opener has passed its last statement: joining it waits for
  // nothing but the thread's exit.
  for (auto& o : finished) o.thread.join();
}

Result<std::shared_ptr<Pool>> Pool::open(std::string dsn, PoolOptions options) {
  if (options.max_open < 1) return fail("open database: max_open must be at least 1");
  options.max_idle = std::clamp(options.max_idle, 0, options.max_open);
  auto params = parse_dsn(dsn);
  if (!params) return fail(params.error().wrap("open database"));
  std::shared_ptr<Pool> pool(new Pool(*std::move(params), std::move(options)));
  // libpq's own text: whoever starts the process needs it to mend the
  // configuration (later failures to connect read "database unavailable").
  auto first = pool->open_conn();
  if (!first) return fail(first.error().wrap("open database"));
  {
    std::lock_guard lock(pool->mu_);
    ++pool->open_;
    ++pool->opened_;
  }
  (*first)->set_created_at(pool->now());
  pool->give_back(*std::move(first));
  return pool;
}

std::chrono::steady_clock::time_point Pool::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

bool Pool::expired(const Conn& c) const {
  return options_.max_lifetime.count() > 0 && now() - c.created_at() >= options_.max_lifetime;
}

Result<Lease> Pool::acquire() { return acquire_until(wait_deadline(nullptr)); }

std::optional<std::chrono::steady_clock::time_point> Pool::wait_deadline(
    const CallContext* ctx) const {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (ctx) deadline = ctx->deadline;
  if (options_.acquire_timeout) {
    auto own = std::chrono::steady_clock::now() + *options_.acquire_timeout;
    if (!deadline || own < *deadline) deadline = own;
  }
  return deadline;
}

Error Pool::exhausted(std::chrono::steady_clock::time_point started, std::string_view what) const {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  log::warn("database pool exhausted", {{"waited_ms", int64_t(waited)},
                                        {"max_open", int64_t(options_.max_open)},
                                        {"waiting_for", what}});
  return Error::of(kErrPoolExhausted, "waited " + std::to_string(waited) + " ms for " +
                                          std::string(what));
}

int Pool::stream_share() const {
  if (options_.stream_share > 0) return std::min(options_.stream_share, options_.max_open);
  return std::max(1, options_.max_open / 4);
}

Pool::StreamSlot::~StreamSlot() {
  if (!pool_) return;
  std::lock_guard lock(pool_->mu_);
  --pool_->streams_;
}

Result<Pool::StreamSlot> Pool::stream_slot(const CallContext& ctx) {
  if (const Error* lost = detail::lost_before()) return fail(*lost);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = wait_deadline(&ctx);
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return fail("acquire connection: pool is closed");
    if (auto why = ctx.reason(); !why.empty())
      return fail("acquire connection: " + std::string(why));
    if (streams_ < stream_share()) {
      ++streams_;
      return StreamSlot(this);
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      return detail::noted<Result<StreamSlot>>(
          fail(exhausted(started, "a place among the streams")));
    // Looks again now and then: the connections' condition is not shared,
    // so that a stream's waiter never takes the wake-up of a caller that
    // waits for a connection.
    lock.unlock();
    if (iowait::Waiter* fiber = iowait::current())
      fiber->park(std::chrono::milliseconds(5));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.lock();
  }
}

Result<Lease> Pool::acquire(std::chrono::steady_clock::time_point deadline) {
  return acquire_until(deadline);
}

Result<Lease> Pool::acquire(const CallContext& ctx) {
  const auto deadline = wait_deadline(&ctx);
  if (auto why = ctx.reason(); !why.empty())
    return fail("acquire connection: " + std::string(why));
  return acquire_until(deadline, ctx.stop);
}

Result<Lease> Pool::acquire_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                  std::stop_token stop) {
  if (const Error* lost = detail::lost_before()) return fail(*lost);
  if (holds(this))
    return fail(
        "acquire connection: this thread holds a transaction of the pool; run the statement "
        "through the transaction");
  // Registered before the lock is taken: a stop already requested runs the
  // callback right here.
  std::stop_callback wake(stop, [this] {
    std::lock_guard lock(mu_);
    freed_.notify_all();
  });
  const auto started = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return fail("acquire connection: pool is closed");
    if (stop.stop_requested()) return fail("acquire connection: context canceled");
    if (!idle_.empty()) {
      const auto it = take_idle();
      std::unique_ptr<Conn> c = std::move(it->conn);
      const auto since = it->since;
      idle_.erase(it);
      // The checks touch the socket; other callers need not wait for them.
      lock.unlock();
      const bool old = expired(*c);
      if (!old && (now() - since < kAliveCheckAfter || c->alive()))
        return Lease(shared_from_this(), std::move(c));
      c.reset();
      lock.lock();
      --open_;
      ++(old ? closed_expired_ : closed_broken_);
      freed_.notify_one();
      continue;
    }
    if (may_open()) {
      ++open_;  // reserve the slot before the slow connect
      lock.unlock();
      auto c = open_conn();
      lock.lock();
      if (!c) {
        --open_;
        freed_.notify_one();
        // libpq's text names the server: the log has it, the caller not.
        const bool by_limit = refused_for_limit(c.error());
        if (open_ > 0 || by_limit) {
          // Refused while the server serves others: wait for one of those.
          const bool first = now() >= refused_until_;
          refused_until_ = now() + options_.refused_backoff;
          refused_by_limit_ = by_limit;
          if (first) {
            const int open = open_;
            lock.unlock();
            log::warn("database refused a connection", {{"error", c.error()}, {"open", open}});
            lock.lock();
          }
          continue;
        }
        lock.unlock();
        outage_->failed(c.error());
        return detail::noted<Result<Lease>>(fail(kErrUnavailable));
      }
      ++opened_;
      refused_by_limit_ = false;
      lock.unlock();
      (*c)->set_created_at(now());
      return Lease(shared_from_this(), *std::move(c));
    }
    // Waiters are not served in order: a caller that arrives as a
    // connection comes back may take it first. That favours throughput;
    // acquire_timeout bounds the wait of an unlucky caller.
    ++waiting_;
    if (iowait::Waiter* fiber = iowait::current()) {
      // Blocking here would stop the thread's other fibers, which may be
      // the ones holding the connections. A returned connection wakes the
      // fiber; a slot freed otherwise, a stop or the deadline are seen at
      // the next look.
      const uint64_t id = ++fiber_waits_;
      fiber_waiters_.emplace_back(id, fiber->waker());
      lock.unlock();
      fiber->park(std::chrono::milliseconds(5));
      lock.lock();
      std::erase_if(fiber_waiters_, [id](const auto& w) { return w.first == id; });
    } else if (open_ < options_.max_open) {
      // Backing off: the end of the back-off is looked at now and then,
      // as no returned connection may announce it.
      auto until = std::chrono::steady_clock::now() + kBackoffLook;
      if (deadline && *deadline < until) until = *deadline;
      freed_.wait_until(lock, until);
    } else if (deadline) {
      freed_.wait_until(lock, *deadline);
    } else {
      freed_.wait(lock);
    }
    --waiting_;
    // A caller that timed out still takes a connection that just came free.
    if (deadline && std::chrono::steady_clock::now() >= *deadline && idle_.empty() &&
        !may_open() && !closed_) {
      const std::string what =
          open_ >= options_.max_open
              ? "a connection (all " + std::to_string(options_.max_open) + " in use)"
              : "a connection (" + std::to_string(open_) + " open, the server refused more)";
      lock.unlock();
      return detail::noted<Result<Lease>>(fail(exhausted(started, what)));
    }
  }
}

bool Pool::may_open() const {
  if (open_ >= options_.max_open) return false;
  // With none open there is none to wait for, unless the server said it
  // is full: a server out of reach fails the caller at once.
  if (open_ == 0 && !refused_by_limit_) return true;
  return now() >= refused_until_;
}

Result<std::unique_ptr<Conn>> Pool::open_conn() const {
  const ConnOptions options{.connect_timeout = options_.connect_timeout,
                            .statement_cache = options_.statement_cache,
                            .reply_grace = options_.reply_grace,
                            .cancel_grace = options_.cancel_grace,
                            .outage = outage_};
  iowait::Waiter* fiber = iowait::current();
  if (!fiber) return Conn::connect(params_, options);
  // Opening takes milliseconds: a new server process and the password
  // exchange, whose hashing alone is about 4 ms of this process's CPU. On
  // a fiber that would stop its whole loop, so a thread of its own opens
  // the connection while the fiber waits.
  struct Opening {
    std::mutex mu;
    std::optional<Result<std::unique_ptr<Conn>>> result;
  };
  auto opening = std::make_shared<Opening>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  join_openers(false);
  try {
    std::lock_guard lock(openers_mu_);
    openers_.reserve(openers_.size() + 1);  // no throw once the thread runs
    openers_.push_back(
        {std::thread([opening, done, params = params_, options, wake = fiber->waker()] {
           pthread_setname_np(pthread_self(), "zorvik-db-open");
           auto c = Conn::connect(params, options);
           {
             std::lock_guard lock(opening->mu);
             opening->result.emplace(std::move(c));
           }
           wake();
           done->store(true, std::memory_order_release);
         }),
         done});
  } catch (const std::system_error&) {
    return Conn::connect(params_, options);  // no thread to be had: the loop waits
  }
  for (;;) {
    {
      std::lock_guard lock(opening->mu);
      if (opening->result) return std::move(*opening->result);
    }
    // The waker ends the first park; a connect slower than that is looked
    // at now and then.
    fiber->park(std::chrono::milliseconds(20));
  }
}

namespace {
// Who gave a connection back: a fiber's loop is its thread, so this tells
// apart the loops (and the handler threads).
thread_local const char t_user = 0;
}  // namespace

std::vector<Pool::Idle>::iterator Pool::take_idle() {
  // The connection this thread used last, else the one returned last: both
  // are the warmest, and a connection that stays with one loop stays in
  // that loop's set of watched sockets (moving costs two system calls).
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->user == &t_user) return it;
  }
  return idle_.end() - 1;
}

void Pool::take_stale_surplus(std::vector<Idle>& out) {
  const auto limit = now() - options_.idle_grace;
  // The oldest returns are at the front.
  size_t n = 0;
  while (idle_.size() - n > size_t(options_.max_idle) && idle_[n].since <= limit) ++n;
  if (n == 0) return;
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(idle_[i]));
  idle_.erase(idle_.begin(), idle_.begin() + long(n));
  open_ -= int(n);
  closed_surplus_ += n;
}

std::function<void()> Pool::take_fiber_waiter() {
  if (fiber_waiters_.empty()) return {};
  auto wake = std::move(fiber_waiters_.front().second);
  fiber_waiters_.pop_front();
  return wake;
}

void Pool::reap() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    std::vector<Idle> drop;
    take_stale_surplus(drop);
    if (!drop.empty()) {
      lock.unlock();
      drop.clear();  // PQfinish outside the lock
      freed_.notify_all();
      lock.lock();
      continue;
    }
    if (idle_.size() > size_t(options_.max_idle)) {
      // Real time, whatever clock the options give: the next surplus to
      // look at is due one grace after its return.
      reaper_wake_.wait_for(lock, options_.idle_grace);
    } else {
      reaper_parked_ = true;
      reaper_wake_.wait(lock);
      reaper_parked_ = false;
    }
  }
}

void Pool::give_back(std::unique_ptr<Conn> conn) {
  const bool usable = conn->reusable();
  const bool old = usable && expired(*conn);
  std::vector<Idle> drop;
  bool wake_reaper = false;
  std::function<void()> wake_fiber;
  {
    std::lock_guard lock(mu_);
    if (!usable) {
      ++closed_broken_;
    } else if (old) {
      ++closed_expired_;
    } else if (closed_) {
      ++closed_surplus_;
    } else {
      idle_.push_back({std::move(conn), now(), &t_user});
    }
    if (conn) --open_;
    take_stale_surplus(drop);
    const bool surplus = idle_.size() > size_t(options_.max_idle);
    if (surplus && !reaper_.joinable() && !stopping_) {
      reaper_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "zorvik-db-reap");
        reap();
      });
    }
    // A reaper with a deadline comes back by itself; waking it on every
    // return under load would cost a thread switch per request.
    wake_reaper = surplus && reaper_parked_;
    wake_fiber = take_fiber_waiter();
  }
  if (wake_reaper) reaper_wake_.notify_one();
  freed_.notify_one();
  if (wake_fiber) wake_fiber();
  conn.reset();  // PQfinish outside the lock
  drop.clear();
}

Result<Tx> Pool::begin(TxOptions options) {
  auto lease = acquire();
  if (!lease) return fail(lease.error());
  DynamicSql sql("BEGIN");
  switch (options.isolation) {
    case Isolation::default_level:
      break;
    case Isolation::read_committed:
      sql.add(" ISOLATION LEVEL READ COMMITTED");
      break;
    case Isolation::repeatable_read:
      sql.add(" ISOLATION LEVEL REPEATABLE READ");
      break;
    case Isolation::serializable:
      sql.add(" ISOLATION LEVEL SERIALIZABLE");
      break;
  }
  if (options.read_only) sql.add(" READ ONLY");
  if (auto s = lease->exec_script(sql); !s) return fail(s.error());
  return Tx(*std::move(lease), this);
}

PoolStats Pool::stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = int(idle_.size());
  s.in_use = open_ - s.idle;
  s.waiting = waiting_;
  s.opened = opened_;
  s.closed_expired = closed_expired_;
  s.closed_broken = closed_broken_;
  s.closed_surplus = closed_surplus_;
  s.streams = streams_;
  return s;
}

void Pool::close() {
  std::vector<Idle> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    drop.swap(idle_);
    open_ -= int(drop.size());
  }
  freed_.notify_all();
}

Result<Rows> Pool::do_exec(std::string_view sql, std::span<const Param> params) {
  auto lease = acquire();
  if (!lease) return fail(lease.error());
  return forward(*lease, sql, params);
}

Status Pool::do_exec_script(std::string_view sql) {
  auto lease = acquire();
  if (!lease) return fail(lease.error());
  return forward_script(*lease, sql);
}

Result<Rows> Pool::do_exec_once(std::string_view sql) {
  auto lease = acquire();
  if (!lease) return fail(lease.error());
  return forward_once(*lease, sql);
}

Status Pool::do_stream(std::string_view sql, std::span<const Param> params, const RowSink& each) {
  auto slot = stream_slot(CallContext{});
  if (!slot) return fail(slot.error());
  auto lease = acquire();
  if (!lease) return fail(lease.error());
  return forward_stream(*lease, sql, params, each);
}

}  // namespace zorvik::db
