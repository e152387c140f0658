#pragma once
// What a failed database call tells its caller, and the bounds of every
// wait on the database.
//
// A connection-level failure (refused, reset, timed out, no slot left,
// shutting down) reads "database unavailable" whatever libpq said: its
// text names the server's host and port, so it goes to the log line of
// the failure, never into an answer.

#include <chrono>

#include "base/error.h"

namespace zorvik::db {

inline constexpr ErrorValue kErrUnavailable{"database unavailable", ErrorKind::kUnavailable};
// No pooled connection came free within the wait's bound.
inline constexpr ErrorValue kErrPoolExhausted{"database pool exhausted", ErrorKind::kTimeout};

// How long a request waits for a pooled connection (PoolOptions::acquire_timeout).
inline constexpr std::chrono::milliseconds kAcquireBound = std::chrono::seconds(5);
// A statement's bound unless the DSN names statement_timeout: a worker or
// migration that needs longer raises it with SET LOCAL in its transaction,
// and on its connection for the wait (Conn::set_statement_bound).
inline constexpr std::chrono::milliseconds kStatementBound = std::chrono::seconds(30);
// The server enforces a statement's bound, unless it is frozen or gone
// silent (the kernel still acknowledges on loopback, so no TCP timeout
// fires): a wait for a reply gives up this long after the statement's
// bound (a stream's, for a stream), and this long after a cancel was asked
// for without a reply (ConnOptions/PoolOptions reply_grace, cancel_grace).
// Given up, the connection is closed, never pooled again, and the call
// fails as unavailable. A connection whose server has no statement bound
// (statement_timeout=0, the migrations) waits on.
inline constexpr std::chrono::milliseconds kReplyGrace = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kCancelGrace = std::chrono::seconds(5);

// Whether e is a failure to reach the database, its pool or a statement's
// end rather than an answer of the database about the data.
bool is_unavailable(const Error& e);

}  // namespace zorvik::db
