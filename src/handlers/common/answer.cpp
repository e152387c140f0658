/*
 * Turns a failed call into one log line, where one is due, and one response in the envelope the
 * route uses. answer_error sorts the failure by kind, and its order matters: the expected kinds
 * return before the log call, the rest are logged first and answered after. Both answer() and
 * answer_failure() log through log_answered, and every response but one pool case leaves through
 * write_answer. The best_effort pair logs without answering.
 */
#include "handlers/common/answer.h"

#include <boost/describe.hpp>
#include <string>
#include <utility>

#include "agent/client.h"
#include "db/conn.h"
#include "db/failure.h"
#include "http/context.h"
#include "json/json.h"
#include "middleware/unavailable.h"

namespace zorvik::handlers {

namespace {

// The member names become the JSON keys through the description below, so renaming one changes
// what clients receive.
struct plainError {
  std::string error;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(plainError, (), (error, message))

struct errorOnly {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(errorOnly, (), (error))

// One error line: message, error, the attributes that place it (method
// and path, or where) and at most three extra ones.
void log_failure(std::string_view msg, const Error& e, std::initializer_list<log::Attr> place,
                 std::initializer_list<log::Attr> extra) {
  const log::Attr err("error", e);
  const log::Attr* p = place.begin();
  const log::Attr* x = extra.begin();
  // Extras beyond the third are dropped without notice: five given means n is 3.
  const size_t n = extra.size() < 3 ? extra.size() : 3;
  // place must hold one or two attributes, since p[0] is read in either case. An initializer list
  // has a length fixed at compile time, so each combination is spelled out as its own call.
  if (place.size() == 2) {
    switch (n) {
      case 0:
        return log::error(msg, {err, p[0], p[1]});
      case 1:
        return log::error(msg, {err, p[0], p[1], x[0]});
      case 2:
        return log::error(msg, {err, p[0], p[1], x[0], x[1]});
      default:
        return log::error(msg, {err, p[0], p[1], x[0], x[1], x[2]});
    }
  }
  switch (n) {
    case 0:
      return log::error(msg, {err, p[0]});
    case 1:
      return log::error(msg, {err, p[0], x[0]});
    case 2:
      return log::error(msg, {err, p[0], x[0], x[1]});
    default:
      return log::error(msg, {err, p[0], x[0], x[1], x[2]});
  }
}

// Only kData and kPlain carry the message; kErrorOnly and kText drop it, and kNone drops the error
// text too.
void write_answer(http::Context& c, const Answer& a, Envelope e) {
  switch (e) {
    case Envelope::kData:
      c.fail(a.status, a.error, a.message);
      break;
    case Envelope::kPlain:
      c.json(a.status, plainError{std::string(a.error), std::string(a.message)});
      break;
    case Envelope::kErrorOnly:
      c.json(a.status, errorOnly{std::string(a.error)});
      break;
    case Envelope::kText:
      c.data(a.status, http::kContentTypeText, a.error);
      break;
    case Envelope::kNone:
      c.abort_with_status(a.status);
      break;
  }
}

}  // namespace

namespace detail {
void log_answered(const http::Context& c, std::string_view log, const Answer& a,
                  std::initializer_list<log::Attr> extra) {
  // No failed call stands behind this line, so the answer's own error text serves as the error
  // attribute.
  const Error why{std::string(a.error)};
  // Without a log text the line has the generic message and the status, and extra is not written.
  if (log.empty()) {
    log_failure("server error answered", why, {{"method", c.method()}, {"path", c.path()}},
                {{"status", a.status}});
    return;
  }
  log_failure(log, why, {{"method", c.method()}, {"path", c.path()}}, extra);
}
}  // namespace detail

// The fixed texts are statics because a reference is returned. The SQLSTATE test comes first, so
// an error carrying one never shows its own message.
const std::string& shown(const Error& e) {
  static const std::string kDatabaseError = "database error";
  static const std::string kAgentUnreachable(agent::kErrUnreachable.text());
  if (!e.sqlstate().empty()) return kDatabaseError;
  if (e.is(agent::kErrUnreachable)) return kAgentUnreachable;
  return e.message();
}

void answer(http::Context& c, const Answer& a, Envelope e) {
  if (a.status >= 500) detail::log_answered(c, {}, a, {});
  write_answer(c, a, e);
}

// Logs whatever a.status is, while answer() does so only from 500 up.
void answer_failure(http::Context& c, std::string_view log, const Answer& a, Envelope e,
                    std::initializer_list<log::Attr> extra) {
  detail::log_answered(c, log, a, extra);
  write_answer(c, a, e);
}

void answer_error(http::Context& c, const Error& e, const OnError& on,
                  std::initializer_list<log::Attr> extra) {
  // An expected miss is answered without a log line. Without on.not_found it falls through and is
  // logged like other failures.
  if (on.not_found && e.is(ErrorKind::kNotFound)) {
    write_answer(c, *on.not_found, on.envelope);
    return;
  }
  // The pool logged the wait; the caller may simply try again.
  if (e.is(db::kErrPoolExhausted)) {
    // The middleware words this case for the default envelope; the other envelopes get the same
    // kind of answer built here, with a retry hint of 5 seconds.
    if (on.envelope == Envelope::kData) return middleware::AnswerDatabaseUnavailable(c);
    c.set_header("Retry-After", "5");
    write_answer(c, kDatabaseUnavailable, on.envelope);
    return;
  }
  if (on.taken && db::is_unique_violation(e)) {
    write_answer(c, *on.taken, on.envelope);
    return;
  }
  log_failure(on.log, e, {{"method", c.method()}, {"path", c.path()}}, extra);
  // Comes after the log call, so an unreachable database is on record even when the route has its
  // own answer for it.
  if (on.unavailable && db::is_unavailable(e)) {
    c.set_header("Retry-After", "5");
    write_answer(c, *on.unavailable, on.envelope);
    return;
  }
  // A database that could not be reached says nothing about the record.
  const bool missing = on.not_found && on.any_failure_not_found && !db::is_unavailable(e);
  // With any_failure_not_found set, a failed query gets not_found, but an unreachable database
  // gets internal, so that an outage does not read as a deleted record.
  write_answer(c, missing ? *on.not_found : on.internal, on.envelope);
}

void best_effort(const http::Context& c, const Status& st, std::string_view what,
                 std::initializer_list<log::Attr> extra) {
  if (st) return;
  log_failure(what, st.error(), {{"method", c.method()}, {"path", c.path()}}, extra);
}

void best_effort(std::string_view where, const Status& st, std::string_view what,
                 std::initializer_list<log::Attr> extra) {
  if (st) return;
  log_failure(what, st.error(), {{"where", where}}, extra);
}

}  // namespace zorvik::handlers
