#pragma once
// The connection pool, leases and transactions. Thread-safe; one Pool
// serves every request thread and worker.
//
//   auto pool = db::Pool::open(cfg.DSN(), {});
//   auto rows = (*pool)->exec("SELECT id FROM users WHERE email = $1", {email});
//   auto st = (*pool)->transaction([&](db::Tx& tx) -> Status { ... });
//
// Connection rules:
//   - at most max_open connections exist; a caller beyond that waits until
//     one comes back (or acquire_timeout passes);
//   - a returned connection is kept only if Conn::reusable() holds and it
//     is younger than max_lifetime; beyond max_idle idle ones it stays for
//     idle_grace only, so that a burst of more than max_idle callers keeps
//     its connections (and their prepared statements) instead of opening a
//     new one for nearly every call; surplus idle longer than that is
//     closed, down to max_idle;
//   - a thread that holds a transaction of the pool and asks the pool for
//     another connection gets an error instead of waiting: max_open such
//     threads would wait for each other for ever;
//   - an idle connection is checked with Conn::alive() before it is handed
//     out and replaced when dead, so after a server restart only the
//     statements that ran during the outage fail; one given back less than
//     kAliveCheckAfter (100 ms) ago is handed out unchecked, so a statement
//     that follows a restart or a terminated backend that closely fails;
//   - a thread is handed the idle connection it gave back last when there
//     is one, else the one given back last;
//   - once a call of a request lost its connection or ran out a wait
//     (db::is_unavailable), the request's later calls through the pool, a
//     lease or a transaction fail at once with that error (FirstLoss);
//   - when the server refuses a new connection for its connection limit
//     (53300), or a connect fails while connections are open, no new one
//     is opened for refused_backoff and callers wait for an open one
//     within their bound: a small or shared server serves the connections
//     it gave instead of failing every caller beyond them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "db/conn.h"
#include "db/failure.h"

namespace zorvik::db {

struct PoolOptions {
  int max_open = 25;
  int max_idle = 5;
  // 0 means no limit.
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(5);
  // How long a connection beyond max_idle stays idle before it is closed.
  std::chrono::milliseconds idle_grace = std::chrono::seconds(5);
  // How long acquire waits when max_open connections are in use; nullopt
  // waits until one is free.
  std::optional<std::chrono::milliseconds> acquire_timeout;
  std::chrono::seconds connect_timeout{10};
  size_t statement_cache = 256;
  // Streamed statements (db::stream) at once; beyond that a stream waits
  // for a slot within acquire_timeout, so that slow readers of whole lists
  // cannot take every connection. 0: a quarter of max_open, at least one.
  int stream_share = 0;
  // The statement bound of a streamed statement, set on its connection for
  // the stream alone (a whole list may take longer than a request's
  // statement may); nullopt keeps the connection's own.
  std::optional<std::chrono::milliseconds> stream_statement_timeout;
  // How long a reply is awaited beyond its statement's bound, and after a
  // cancel that brought none (see kReplyGrace); tests make them small.
  std::chrono::milliseconds reply_grace = kReplyGrace;
  std::chrono::milliseconds cancel_grace = kCancelGrace;
  // How long no new connection is opened after the server refused one
  // (see kRefusedBackoff); tests make it small or move the clock.
  std::chrono::milliseconds refused_backoff = kRefusedBackoff;
  // Tests: asked with the text of every statement before it is sent; an
  // error fails the statement as the database would have.
  std::function<std::optional<Error>(std::string_view sql)> fault;
  // Clock for max_lifetime, the back-off after a refused connection and
  // the outage's warnings; tests move it forward.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

struct PoolStats {
  int open = 0;                 // connections that exist, idle or leased
  int idle = 0;                 // waiting in the pool
  int in_use = 0;               // leased out
  int waiting = 0;              // callers blocked in acquire
  uint64_t opened = 0;          // connections made since open()
  uint64_t closed_expired = 0;  // older than max_lifetime
  uint64_t closed_broken = 0;   // dead when checked, or broken by a statement
  uint64_t closed_surplus = 0;  // idle beyond max_idle for longer than idle_grace
  int streams = 0;              // streamed statements running
};

class Pool;

// One connection taken from the pool, given back when the lease ends.
class Lease final : public Executor {
 public:
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() override;

  Conn& conn() { return *conn_; }
  Conn* operator->() { return conn_.get(); }
  // Gives the connection back now; the lease is empty afterwards (exec then
  // fails, conn() must not be called).
  void release();

 protected:
  Result<Rows> do_exec(std::string_view sql, std::span<const Param> params) override;
  Status do_exec_script(std::string_view sql) override;
  Result<Rows> do_exec_once(std::string_view sql) override;
  Status do_stream(std::string_view sql, std::span<const Param> params,
                   const RowSink& each) override;

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Status stream_here(std::string_view sql, std::span<const Param> params, const RowSink& each);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

enum class Isolation { default_level, read_committed, repeatable_read, serializable };

struct TxOptions {
  Isolation isolation = Isolation::default_level;
  bool read_only = false;
};

// A transaction on one connection: BEGIN when made, COMMIT by commit(),
// ROLLBACK by rollback() or when it ends still open. A nested Tx from
// savepoint() is a SAVEPOINT on the same connection and must end before its
// parent.
class Tx final : public Executor {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  // Fails, and rolls back, when a statement of the transaction failed
  // earlier (PostgreSQL would turn the COMMIT into a ROLLBACK silently).
  Status commit();
  Status rollback();
  bool open() const { return open_; }

  Result<Tx> savepoint();
  // Runs f inside a savepoint: released when f succeeds, rolled back to
  // when it fails, so the outer transaction can go on.
  template <class F>
  auto transaction(F&& f) -> std::invoke_result_t<F, Tx&>;

  Conn& conn() { return *conn_; }

 protected:
  Result<Rows> do_exec(std::string_view sql, std::span<const Param> params) override;
  Status do_exec_script(std::string_view sql) override;
  Result<Rows> do_exec_once(std::string_view sql) override;
  Status do_stream(std::string_view sql, std::span<const Param> params,
                   const RowSink& each) override;

 private:
  friend class Pool;
  Tx(Lease lease, const Pool* pool);
  void end_hold();
  Tx(Conn* conn, int depth, const Pool* pool);
  std::string savepoint_name() const;

  std::optional<Lease> lease_;  // top level only
  const Pool* held_ = nullptr;  // top level: the pool whose connection this thread holds
  const void* holder_ = nullptr;  // the fiber that holds it; nullptr: the thread
  Conn* conn_ = nullptr;
  const Pool* pool_ = nullptr;  // whose test faults apply
  int depth_ = 0;
  bool open_ = false;
};

namespace detail {
template <class R>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// Commit when f succeeds, roll back when it fails; f's value passes through.
template <class F>
auto run_transaction(Result<Tx> tx, F&& f) -> std::invoke_result_t<F, Tx&> {
  using R = std::invoke_result_t<F, Tx&>;
  static_assert(is_result<R>::value, "the transaction body must return Status or Result<T>");
  if (!tx) return R(std::unexpect, tx.error());
  R r = std::invoke(std::forward<F>(f), *tx);
  if (!r) {
    (void)tx->rollback();
    return r;
  }
  if (auto c = tx->commit(); !c) return R(std::unexpect, c.error());
  return r;
}
}  // namespace detail

template <class F>
auto Tx::transaction(F&& f) -> std::invoke_result_t<F, Tx&> {
  return detail::run_transaction(savepoint(), std::forward<F>(f));
}

class Pool final : public Executor, public std::enable_shared_from_this<Pool> {
 public:
  // Connects once to check that the server answers; that connection stays
  // in the pool. Errors read "open database: …".
  static Result<std::shared_ptr<Pool>> open(std::string dsn, PoolOptions options = {});
  ~Pool() override;

  Result<Lease> acquire();
  Result<Lease> acquire(std::chrono::steady_clock::time_point deadline);
  // Waits no longer than the context lets it (nor than acquire_timeout): a
  // request whose client went away gives up its place in the queue with
  // "acquire connection: context canceled".
  Result<Lease> acquire(const CallContext& ctx);

  Result<Tx> begin(TxOptions options = {});
  // BEGIN, f(tx), COMMIT when f returns a value, ROLLBACK when it returns an
  // error (which is passed on). f returns Status or Result<T>. Statements
  // inside go through tx; one through the pool would take a second
  // connection (and wait for one when max_open are in use).
  template <class F>
  auto transaction(F&& f, TxOptions options = {}) -> std::invoke_result_t<F, Tx&> {
    return detail::run_transaction(begin(options), std::forward<F>(f));
  }

  // A place among the streams of stream_share, held while the object
  // lives; taken before the connection, so that a stream waiting for its
  // place holds none.
  class StreamSlot {
   public:
    StreamSlot(StreamSlot&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)) {}
    StreamSlot& operator=(StreamSlot&&) = delete;
    ~StreamSlot();

   private:
    friend class Pool;
    explicit StreamSlot(const Pool* pool) : pool_(pool) {}
    const Pool* pool_;
  };
  Result<StreamSlot> stream_slot(const CallContext& ctx);

  PoolStats stats() const;
  const PoolOptions& options() const { return options_; }
  // The test fault for this statement, if any.
  std::optional<Error> injected(std::string_view sql) const {
    if (!options_.fault) return std::nullopt;
    return options_.fault(sql);
  }
  // Closes idle connections and refuses new leases; leased connections
  // close when they come back.
  void close();

 protected:
  Result<Rows> do_exec(std::string_view sql, std::span<const Param> params) override;
  Status do_exec_script(std::string_view sql) override;
  Result<Rows> do_exec_once(std::string_view sql) override;
  Status do_stream(std::string_view sql, std::span<const Param> params,
                   const RowSink& each) override;

 private:
  friend class Lease;
  friend class SharedLine;
  friend class Tx;
  Pool(ConnParams params, PoolOptions options);
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
    const void* user = nullptr;  // the thread that gave it back
  };
  // A connection given back this recently is handed out without the
  // liveness check: under load every checkout would pay a system call for
  // a connection that was fine a moment ago.
  static constexpr auto kAliveCheckAfter = std::chrono::milliseconds(100);
  // The idle connection for this thread (under mu_, idle_ not empty).
  std::vector<Idle>::iterator take_idle();

  Result<Lease> acquire_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                              std::stop_token stop = {});
  // The deadline of a wait that starts now: the context's or acquire_timeout's, the earlier.
  std::optional<std::chrono::steady_clock::time_point> wait_deadline(const CallContext* ctx) const;
  int stream_share() const;
  // The failure of a wait that ran out, logged as such.
  Error exhausted(std::chrono::steady_clock::time_point started, std::string_view what) const;
  void give_back(std::unique_ptr<Conn> conn);
  Result<std::unique_ptr<Conn>> open_conn() const;
  std::chrono::steady_clock::time_point now() const;
  bool expired(const Conn& c) const;
  // Whether a new connection may be opened now (under mu_).
  bool may_open() const;
  // Takes the surplus idle longer than idle_grace out of idle_ (under mu_).
  void take_stale_surplus(std::vector<Idle>& out);
  // The waker of the first waiting fiber, taken out of the queue (under
  // mu_); empty when none waits.
  std::function<void()> take_fiber_waiter();
  void reap();
  // Joins the openers that are done; all of them with every=true.
  void join_openers(bool every) const;

  const ConnParams params_;
  const PoolOptions options_;
  const std::shared_ptr<OutageLog> outage_;

  mutable std::mutex mu_;
  mutable std::condition_variable freed_;
  std::condition_variable reaper_wake_;
  std::vector<Idle> idle_;  // most recently used last
  std::thread reaper_;      // started with the first surplus connection
  bool reaper_parked_ = false;  // waiting without a deadline: no surplus to look at
  bool stopping_ = false;
  int open_ = 0;
  int waiting_ = 0;
  mutable int streams_ = 0;  // under mu_
  // Fibers waiting for a connection, with their wakers; a returned
  // connection wakes the first.
  std::deque<std::pair<uint64_t, std::function<void()>>> fiber_waiters_;
  uint64_t fiber_waits_ = 0;
  bool closed_ = false;
  uint64_t opened_ = 0;
  uint64_t closed_expired_ = 0;
  uint64_t closed_broken_ = 0;
  uint64_t closed_surplus_ = 0;
  // No connection is opened before this (the pool's clock), while others
  // are open or the server named its limit (refused_by_limit_).
  std::chrono::steady_clock::time_point refused_until_{};
  bool refused_by_limit_ = false;

  // Threads that open a connection for a fiber, one per opening. The next
  // opening joins those that are done, the destructor the rest.
  struct Opener {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex openers_mu_;
  mutable std::vector<Opener> openers_;  // under openers_mu_
};

}  // namespace zorvik::db
