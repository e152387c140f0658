#pragma once
// One libpq connection with its prepared statement cache, and the statement
// interface that a connection, a pool and a transaction share.
//
// Error texts: a failed statement gives
//   "ERROR: duplicate key value violates unique constraint \"users_email_key\" (SQLSTATE 23505)"
// with Error::sqlstate() = the SQLSTATE; a lost connection gives libpq's own text
// and an empty code.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io_wait.h"
#include "db/failure.h"
#include "db/param.h"
#include "db/rows.h"
#include "db/sql.h"

struct pg_conn;

namespace zorvik::db {

namespace sqlstate {
inline constexpr std::string_view unique_violation = "23505";
inline constexpr std::string_view foreign_key_violation = "23503";
inline constexpr std::string_view not_null_violation = "23502";
inline constexpr std::string_view check_violation = "23514";
inline constexpr std::string_view in_failed_transaction = "25P02";
inline constexpr std::string_view serialization_failure = "40001";
inline constexpr std::string_view deadlock_detected = "40P01";
}  // namespace sqlstate

inline bool is_unique_violation(const Error& e) {
  return e.sqlstate() == sqlstate::unique_violation;
}

// Takes the rows of a streamed statement (Executor::stream), one call a
// row, in the statement's order; rows.size() may exceed 1, the call is for
// row `row` only. rows lives for the call alone. An error stops the
// statement.
using RowSink = std::function<Status(const Rows& rows, int row)>;

// Statements with $n parameters. Implemented by Conn, Lease, Tx and Pool,
// so code that runs SQL takes an Executor& and works inside or outside a
// transaction alike. Statement text is a constant (Sql) or assembled by
// DynamicSql; nothing else is accepted.
class Executor {
 public:
  virtual ~Executor() = default;

  Result<Rows> exec(Sql sql) { return do_exec(sql.text, {}); }
  Result<Rows> exec(Sql sql, std::initializer_list<Param> params) {
    return do_exec(sql.text, std::span<const Param>(params.begin(), params.size()));
  }
  Result<Rows> exec(Sql sql, std::span<const Param> params) { return do_exec(sql.text, params); }
  Result<Rows> exec(const DynamicSql& sql, std::initializer_list<Param> params = {}) {
    return exec(sql, std::span<const Param>(params.begin(), params.size()));
  }
  Result<Rows> exec(const DynamicSql& sql, std::span<const Param> params);
  // Several statements separated by ';', no parameters, not prepared
  // (schema scripts, one-off DDL).
  Status exec_script(Sql sql) { return do_exec_script(sql.text); }
  Status exec_script(const DynamicSql& sql);
  // One statement without parameters, not prepared either, with its rows
  // and count (a one-off repair that reports what it changed).
  Result<Rows> exec_once(const DynamicSql& sql);

  // One statement whose rows reach each() as the server sends them
  // (libpq's single-row mode), so that memory holds a row, never the
  // result. A failure of the statement after some rows, or an error of
  // each(), is the answer; each()'s error stops the statement (cancelled
  // on the server, the rest of its reply read away), and the connection
  // goes back to the pool idle, or is closed when it cannot be.
  Status stream(Sql sql, std::initializer_list<Param> params, const RowSink& each) {
    return do_stream(sql.text, std::span<const Param>(params.begin(), params.size()), each);
  }
  Status stream(Sql sql, std::span<const Param> params, const RowSink& each) {
    return do_stream(sql.text, params, each);
  }
  Status stream(const DynamicSql& sql, std::span<const Param> params, const RowSink& each);

 protected:
  virtual Result<Rows> do_exec(std::string_view sql, std::span<const Param> params) = 0;
  virtual Status do_exec_script(std::string_view sql) = 0;
  // Refused unless overridden.
  virtual Result<Rows> do_exec_once(std::string_view sql);
  // Refused unless overridden: an executor that only wraps exec (a test's
  // counting wrapper) would otherwise hold the whole result after all.
  virtual Status do_stream(std::string_view sql, std::span<const Param> params,
                           const RowSink& each);
  // For executors that pass statements on to another one (a lease to its
  // connection): the text was checked when it entered the first.
  static Result<Rows> forward(Executor& to, std::string_view sql, std::span<const Param> params) {
    return to.do_exec(sql, params);
  }
  static Status forward_script(Executor& to, std::string_view sql) {
    return to.do_exec_script(sql);
  }
  static Result<Rows> forward_once(Executor& to, std::string_view sql) {
    return to.do_exec_once(sql);
  }
  static Status forward_stream(Executor& to, std::string_view sql, std::span<const Param> params,
                               const RowSink& each) {
    return to.do_stream(sql, params, each);
  }
};

// A DSN split into libpq keywords. Keys that libpq does not know, such as
// "TimeZone=UTC", are server settings: they travel in "options" as
// "-c TimeZone=UTC", which libpq would otherwise reject. URIs
// (postgres://…) are passed through for libpq to read.
struct ConnParams {
  std::vector<std::pair<std::string, std::string>> keywords;
  bool uri = false;
};
Result<ConnParams> parse_dsn(std::string_view dsn);

struct ConnOptions {
  std::chrono::seconds connect_timeout{10};
  // Prepared statements kept per connection; 0 sends every statement
  // unprepared.
  size_t statement_cache = 256;
  // How long a reply is awaited beyond the statement's bound, and after a
  // cancel that brought none (see kReplyGrace).
  std::chrono::milliseconds reply_grace = kReplyGrace;
  std::chrono::milliseconds cancel_grace = kCancelGrace;
  // Where its connection-level warnings go (its pool's); none: each is
  // written as it comes.
  std::shared_ptr<OutageLog> outage;
};

class SharedLine;

class Conn final : public Executor {
 public:
  static Result<std::unique_ptr<Conn>> connect(const ConnParams& params, ConnOptions options = {});
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Health rule for an idle connection about to be handed out: it must be
  // CONNECTION_OK, outside a transaction, and its socket must have nothing
  // to read. An idle connection never gets a reply; readable data is either
  // harmless (a notification, a parameter change) or the server saying
  // goodbye (a FATAL such as 57P01 at shutdown, then end of file). So a
  // readable socket is drained with PQconsumeInput; a read error, end of
  // file, a FATAL notice or a bad status afterwards means dead. The check is
  // a zero-timeout poll, no round trip. A server that vanished without
  // closing the socket passes; its first statement fails and the
  // connection is then discarded (see reusable()).
  bool alive();
  // Whether a connection coming back from a caller may go into the pool:
  // no statement lost the connection (PQstatus CONNECTION_BAD), no
  // unrecoverable protocol state (COPY), and no transaction left open.
  bool reusable() const;

  int backend_pid() const;
  // Inside a transaction in which a statement failed (25P02 territory).
  bool in_failed_transaction() const;
  size_t prepared_count() const { return cache_.size(); }
  std::chrono::steady_clock::time_point created_at() const { return created_at_; }
  void set_created_at(std::chrono::steady_clock::time_point t) { created_at_ = t; }
  // For what this layer does not wrap (LISTEN/NOTIFY, COPY).
  pg_conn* native() { return pg_; }
  // The server's statement bound on this connection, read when it was
  // made; nullopt: none (the reply is awaited as long as it takes). A
  // statement that runs under another bound (SET statement_timeout) sets
  // it here for that time, or its reply is given up on too early.
  std::optional<std::chrono::milliseconds> statement_bound() const { return statement_bound_; }
  void set_statement_bound(std::optional<std::chrono::milliseconds> b) { statement_bound_ = b; }

 protected:
  Result<Rows> do_exec(std::string_view sql, std::span<const Param> params) override;
  Status do_exec_script(std::string_view sql) override;
  Result<Rows> do_exec_once(std::string_view sql) override;
  Status do_stream(std::string_view sql, std::span<const Param> params,
                   const RowSink& each) override;

 private:
  friend class SharedLine;
  explicit Conn(pg_conn* pg, ConnOptions options);
  struct Prepared {
    std::string name;
    uint64_t last_use = 0;
  };
  // The statement cache's key: the SQL text, a NUL, the declared parameter
  // types; refused for NUL bytes and too many parameters.
  static Result<std::string> statement_key(std::string_view sql, std::span<const Param> params);
  Result<Rows> run(const std::string& key, std::span<const Param> params, bool may_retry);
  Status run_streamed(const std::string& key, std::span<const Param> params, const RowSink& each,
                      bool may_retry);
  // The reply of a statement just sent in single-row mode, its rows through
  // each (*handed once one was). wait_fd(fd, for_write) waits for the
  // socket; give_up() is asked once each() failed: true when the reply is
  // still to be read to its end (the statement was cancelled), false when
  // the connection is to be dropped instead.
  template <class WaitFd, class GiveUp>
  Status receive_rows(WaitFd& wait_fd, GiveUp give_up, const RowSink& each, bool* handed);
  // Whether a failed statement's prepared form was stale (a schema change,
  // DEALLOCATE): forgotten, and true when it may be prepared and run again.
  bool drop_stale(const std::string& key, const std::string& name, const Error& e);
  // In pipeline mode: the statement, prepared first when this connection
  // has not got it yet (then *preparing names it), and a sync point. A
  // statement whose preparation is still on its way goes unprepared: it
  // cannot lean on a name that the server may refuse. False when libpq
  // refused to queue it.
  bool send_pipelined(const std::string& key, std::span<const Param> params,
                      std::string* preparing);
  // The reply to a preparation sent by send_pipelined: the name is cached
  // only when it succeeded.
  void prepared_in_pipeline(const std::string& key, std::string name, bool ok);
  // A statement's reply that named a prepared statement the server no
  // longer has in that form: forgotten, so that the next use prepares it.
  void forget_if_stale(const std::string& key, const Error& e);
  Error last_error() const;
  // When a reply to a statement sent now is given up on; nullopt: never.
  std::optional<std::chrono::steady_clock::time_point> reply_deadline() const;
  // No reply came within bound: the socket is shut (the server takes the
  // client for gone), the connection is never used again, and every call
  // on it fails as unavailable. Logged here, once.
  void abandon(std::chrono::milliseconds bound, std::string_view waiting_for);
  // A name this connection never gave a statement before.
  std::string next_statement_name();
  // Whether a read of fd would not wait: data, end of file or an error.
  static bool readable_now(int fd);
  // A command run to its end: with the blocking libpq call, or, on a fiber,
  // sent and awaited there.
  template <class Blocking, class Send>
  pg_result* call(Blocking blocking, Send send);
  pg_result* exec_text(const std::string& sql);
  Result<const Prepared*> prepare(const std::string& key, std::span<const Param> params);
  void evict_oldest();
  Result<Rows> take_result(pg_result* res);
  // A failure to reach the server, logged through the pool's outage log.
  Error unreachable(std::string text) const;
  static void on_notice(void* self, const pg_result* res);

  pg_conn* pg_;
  ConnOptions options_;
  iowait::FdHome home_;  // where fibers' loops watch the socket
  std::chrono::steady_clock::time_point created_at_;
  std::unordered_map<std::string, Prepared> cache_;
  // Keys whose preparation was sent in the pipeline and is not answered yet.
  std::unordered_set<std::string> preparing_;
  uint64_t next_name_ = 0;
  uint64_t use_counter_ = 0;
  std::optional<std::chrono::milliseconds> statement_bound_;
  bool broken_ = false;
  bool fatal_seen_ = false;
  bool abandoned_ = false;
};

}  // namespace zorvik::db
