#pragma once
// Statements bound to a caller's context, as a request's reads are to its
// client: once the context is stopped (the client went away) or past its
// deadline, the statement that runs is cancelled on the server (PQcancel)
// and no later one starts. Without it a statement runs to its end whoever
// still waits for it.
//
//   db::WithContext db(*pool, c.call_context());
//   auto rows = db.exec(kPage, {...});  // "context canceled: ERROR: canceling
//                                       //  statement due to user request (SQLSTATE 57014)"
//
// For reads whose result is worthless without their caller. Writes that
// must land together with an agent change keep the plain executor.
//
// The cancel is asked for by the thread that waits for the reply, never by
// the one that stops the context (an I/O thread), and made on a thread of
// its own: PQcancel opens a connection and blocks until the server took
// the request. A server that neither takes it nor replies within the
// cancel grace loses the connection instead ("database unavailable"). On
// a fiber statements run as usual, uncancelled, within the reply's bound.

#include <span>
#include <string_view>
#include <utility>

#include "base/call_context.h"
#include "db/conn.h"

namespace zorvik::db {

class Pool;

class WithContext final : public Executor {
 public:
  // A wait for a pooled connection ends with the context as well.
  WithContext(Pool& pool, const CallContext& ctx) : pool_(&pool), ctx_(ctx) {}
  // Any other executor: a lease, a transaction, a connection.
  WithContext(Executor& to, const CallContext& ctx) : to_(&to), ctx_(ctx) {}

 protected:
  Result<Rows> do_exec(std::string_view sql, std::span<const Param> params) override;
  Status do_exec_script(std::string_view sql) override;
  Result<Rows> do_exec_once(std::string_view sql) override;
  Status do_stream(std::string_view sql, std::span<const Param> params,
                   const RowSink& each) override;

 private:
  template <class Run>
  auto run(Run&& on) -> decltype(on(std::declval<Executor&>()));

  Pool* pool_ = nullptr;
  Executor* to_ = nullptr;
  const CallContext& ctx_;
};

namespace detail {
// The context of the statement this thread is about to run through a
// WithContext; nullptr for every other statement.
const CallContext* statement_context();
}  // namespace detail

}  // namespace zorvik::db
