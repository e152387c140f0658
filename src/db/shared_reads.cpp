#include "db/shared_reads.h"

#include <libpq-fe.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/io_wait.h"
#include "db/failure.h"

namespace zorvik::db {

namespace {

// A statement on the line, from its send to its sync point.
struct Waiting {
  std::string key;
  // The name its preparation gives the statement, whose reply comes
  // first; empty when it prepares nothing.
  std::string preparing;
  std::optional<Result<Rows>> result;
  bool done = false;
  std::function<void()> wake;  // set while it is parked
  // When its reply is given up on (the statement's bound and a grace after
  // its send); nullopt: never.
  std::optional<std::chrono::steady_clock::time_point> reply_by;
};

// The line of one thread: its connection, held while statements are on
// it, and the statements in the order their replies come.
struct Line {
  Pool* pool = nullptr;
  std::optional<Lease> lease;
  std::deque<Waiting*> queue;
  bool reading = false;  // one fiber reads for all
  bool opening = false;  // a fiber waits for the pool
  // No statement is added: one was only partly queued (what follows it on
  // the wire would be taken for the replies of later ones), or the
  // connection is past the pool's lifetime and is to be given back.
  bool closing = false;
};
thread_local Line t_line;

}  // namespace

class SharedLine {
 public:
  static Result<Rows> exec(Pool& pool, Sql sql, std::span<const Param> params) {
    if (const Error* lost = detail::lost_before()) return fail(*lost);
    return detail::noted(run(pool, sql, params));
  }

 private:
  static Result<Rows> run(Pool& pool, Sql sql, std::span<const Param> params) {
    if (auto e = pool.injected(sql.text)) return fail(*std::move(e));
    iowait::Waiter* w = iowait::current();
    Line& line = t_line;
    // A line busy without a pause would keep its connection past the
    // lifetime the pool gives connections.
    if (line.lease && !line.closing && line.pool->expired(line.lease->conn())) line.closing = true;
    if (!w || line.opening || (line.lease && (line.pool != &pool || line.closing)))
      return pool.exec(sql, params);
    auto key = Conn::statement_key(sql.text, params);
    if (!key) return fail(key.error());
    if (!line.lease) {
      line.opening = true;
      auto lease = pool.acquire();
      line.opening = false;
      if (!lease) return fail(lease.error());
      PGconn* pg = lease->conn().pg_;
      if (PQsetnonblocking(pg, 1) != 0 || PQenterPipelineMode(pg) != 1) {
        PQsetnonblocking(pg, 0);
        return lease->exec(sql, params);
      }
      line.lease = std::move(*lease);
      line.pool = &pool;
    }
    Conn& c = line.lease->conn();
    Waiting me{.key = std::move(*key), .reply_by = c.reply_deadline()};
    if (!c.send_pipelined(me.key, params, &me.preparing)) {
      // The statements before this one still get their replies; the
      // connection is closed once they are in.
      Error e = c.last_error();
      c.broken_ = true;
      line.closing = true;
      if (line.queue.empty()) close(line);
      return fail(std::move(e));
    }
    line.queue.push_back(&me);
    while (!me.done) {
      if (!line.reading) {
        line.reading = true;
        read_until_done(line, me, *w);
        line.reading = false;
        if (!line.queue.empty() && line.queue.front()->wake) line.queue.front()->wake();
        continue;
      }
      me.wake = w->waker();
      w->park(std::chrono::seconds(1));
      me.wake = nullptr;
    }
    if (line.queue.empty() && !line.reading && line.lease) close(line);
    return std::move(*me.result);
  }

  // Reads replies, handing each to its statement, until me has its own.
  static void read_until_done(Line& line, Waiting& me, iowait::Waiter& w) {
    Conn& c = line.lease->conn();
    PGconn* pg = c.pg_;
    const int fd = PQsocket(pg);
    while (!me.done) {
      const int unsent = PQflush(pg);
      if (unsent < 0) return fail_all(line, c.last_error());
      bool ended_one = false;
      while (!line.queue.empty() && !PQisBusy(pg)) {
        PGresult* r = PQgetResult(pg);
        // A statement's results end with one nullptr and the sync point
        // follows; a second one in a row means libpq expects nothing more
        // while statements still wait: the line is out of step.
        if (!r && (ended_one || PQstatus(pg) == CONNECTION_BAD))
          return fail_all(line, PQstatus(pg) == CONNECTION_BAD
                                    ? c.last_error()
                                    : Error("database replies out of step"));
        ended_one = !r;
        if (r) hand_on(line, c, r);
      }
      if (me.done) return;
      // The loop reports a socket's edges: what an earlier read left in the
      // socket would not wake this wait.
      if (unsent > 0 || !Conn::readable_now(fd)) {
        // The head's reply comes first: a server that does not answer it
        // answers none behind it.
        const auto& by = line.queue.front()->reply_by;
        if (by && std::chrono::steady_clock::now() >= *by) {
          c.abandon(c.statement_bound().value_or(std::chrono::milliseconds(0)) +
                        c.options_.reply_grace,
                    "a shared read's reply");
          return fail_all(line, Error::of(kErrUnavailable));
        }
        if (!(by ? w.wait_fd_until(fd, unsent > 0, c.home_, *by) : w.wait_fd(fd, unsent > 0, c.home_)))
          return fail_all(line, Error("database wait failed"));
      }
      if (!PQconsumeInput(pg)) return fail_all(line, c.last_error());
    }
  }

  // One result of the statement at the head of the line; the sync point
  // ends the statement.
  static void hand_on(Line& line, Conn& c, PGresult* r) {
    Waiting& head = *line.queue.front();
    switch (PQresultStatus(r)) {
      case PGRES_PIPELINE_SYNC:
        PQclear(r);
        if (!head.result) head.result = fail("database error without a message");
        head.done = true;
        line.queue.pop_front();
        if (head.wake) head.wake();
        return;
      case PGRES_PIPELINE_ABORTED:
        // Behind a failed prepare of the same statement, whose error it keeps.
        PQclear(r);
        if (!head.result) head.result = fail("statement not run: pipeline aborted");
        return;
      default:
        break;
    }
    if (!head.preparing.empty()) {
      auto done = c.take_result(r);
      c.prepared_in_pipeline(head.key, std::exchange(head.preparing, {}), bool(done));
      if (!done) head.result = fail(done.error());
      return;
    }
    auto rows = c.take_result(r);
    if (!rows) c.forget_if_stale(head.key, rows.error());
    head.result = std::move(rows);
  }

  // The connection is lost: every statement on it fails with e. Only the
  // reading fiber calls this (no fiber waits on the socket then).
  static void fail_all(Line& line, const Error& e) {
    std::deque<Waiting*> queue;
    queue.swap(line.queue);
    for (Waiting* q : queue) {
      q->result = fail(e);
      q->done = true;
      if (q->wake) q->wake();
    }
    if (line.lease) line.lease->conn().broken_ = true;
    line.lease.reset();
    line.pool = nullptr;
    line.closing = false;
  }

  // The last reply is in: the connection leaves pipeline mode and goes back
  // to the pool.
  static void close(Line& line) {
    Conn& c = line.lease->conn();
    if (PQexitPipelineMode(c.pg_) != 1) c.broken_ = true;
    PQsetnonblocking(c.pg_, 0);
    line.lease.reset();
    line.pool = nullptr;
    line.closing = false;
  }
};

Result<Rows> exec_shared(Pool& pool, Sql sql, std::span<const Param> params) {
  return SharedLine::exec(pool, sql, params);
}

}  // namespace zorvik::db
