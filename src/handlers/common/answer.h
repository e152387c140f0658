#pragma once
// How a handler answers: one answer per request (Context refuses a second
// one), and one mapping from a failed call to the answer the route gives.
// Every failure answer of a handler is made here: c.fail( is called in
// answer.cpp only (scripts/check-source.sh).
//
//   auto user = found(c, db::find<models::User>(*db_, id), kUserLookup, {{"user_id", id}});
//   if (!user) return;
//
// A missing record gets the handler's own not-found answer when it names
// one; every other failure is logged once, with method and path, and gets
// the route's own 500 texts, unless the route counts any failed read as a
// missing record (any_failure_not_found): then it is logged and answered
// not_found. A read whose failure is answered goes through found();
// scripts/check-source.sh refuses a db::find answered as missing by hand.

#include <boost/describe.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"

namespace zorvik::handlers {

// Status, "error" and "message" of one failure answer.
struct Answer {
  int status = 500;
  std::string_view error;
  std::string_view message;
};

inline constexpr std::string_view kUnexpected = "An unexpected error occurred";
inline constexpr Answer kInternalError{500, "internal server error", kUnexpected};
// A wait on the database ran past its bound (with Retry-After).
inline constexpr Answer kDatabaseUnavailable{503, "database unavailable",
                                             "Service temporarily unavailable, please try again"};

// How a failure answer is wrapped.
enum class Envelope : uint8_t {
  kData,       // {"data":null,"error":…,"message":…}
  kPlain,      // {"error":…,"message":…}: routes whose failures carry no "data"
               // key (system screen, DNS)
  kErrorOnly,  // {"error":…}: routes whose failures carry nothing else
  kText,       // "error" alone as text/plain: pages a browser opens (sign-on)
  kNone,       // the status alone, no body (a proxy whose peer failed)
};

struct OnError {
  std::string_view log;  // the message of the error line
  Answer internal = kInternalError;
  // Without one a missing record is a failure like any other.
  std::optional<Answer> not_found = std::nullopt;
  Envelope envelope = Envelope::kData;
  // The route answers not_found for any failure; one other than a missing
  // record is still logged.
  bool any_failure_not_found = false;
  // A database out of reach (db::is_unavailable) gets this answer, with
  // Retry-After, in place of internal: a route whose client is told to
  // come back (the login).
  std::optional<Answer> unavailable = std::nullopt;
  // A write refused by a unique index (db::is_unique_violation) gets this
  // answer, unlogged: the name or key the request gave is taken, also by a
  // request that passed the same check at the same moment.
  std::optional<Answer> taken = std::nullopt;
};

// The text of e that an answer may carry: a database statement's own text
// (the driver's words, table and constraint names, SQLSTATE) goes to the
// log line only and reads "database error" here, a call that reached no
// agent (its address and port) "agent unreachable"; any other text is e's.
const std::string& shown(const Error& e);

// a with a.status, in the envelope given. A 5xx given here is logged
// without its cause ("server error answered"); a route gives its 5xx
// through answer_error() or answer_failure(), which name it
// (scripts/check-source.sh).
void answer(http::Context& c, const Answer& a, Envelope e = Envelope::kData);

// A 5xx with no failed call behind it (no agent for the server, a
// secret that could not be made): one error line, log with a's texts,
// method, path and at most three extra attributes, then a.
void answer_failure(http::Context& c, std::string_view log, const Answer& a,
                    Envelope e = Envelope::kData, std::initializer_list<log::Attr> extra = {});

// {"data":data,"error":a.error,"message":a.message} with a.status: the
// reads that show a fallback value (an empty list, a switch that reads
// "off") while telling why the agent gave none.
template <class T>
struct DataWithError {
  T data{};
  std::string error;
  std::string message;
  BOOST_DESCRIBE_CLASS(DataWithError, (), (data, error, message), (), ())
};
namespace detail {
// The error line of a 5xx answered with data: log names the cause, or
// nothing names it ("server error answered").
void log_answered(const http::Context& c, std::string_view log, const Answer& a,
                  std::initializer_list<log::Attr> extra);
}  // namespace detail
template <class T>
void answer(http::Context& c, const Answer& a, const T& data) {
  if (a.status >= 500) detail::log_answered(c, {}, a, {});
  c.json(a.status, DataWithError<T>{data, std::string(a.error), std::string(a.message)});
}
// The same for a 5xx whose cause log names (answer_failure with data).
template <class T>
void answer_failure(http::Context& c, std::string_view log, const Answer& a, const T& data,
                    std::initializer_list<log::Attr> extra = {}) {
  detail::log_answered(c, log, a, extra);
  c.json(a.status, DataWithError<T>{data, std::string(a.error), std::string(a.message)});
}

// The one mapping from a failed call to an answer (see above). At most
// three extra attributes follow error, method and path on the log line.
void answer_error(http::Context& c, const Error& e, const OnError& on,
                  std::initializer_list<log::Attr> extra = {});

// How a route answers a request body that does not bind: 400 in its
// envelope with the binder's text as "error" and its own message, or its
// own answer (fixed). With defaults, a body that does not bind reads as
// T{} and nothing is answered (the routes whose body is optional). With
// keep, the keys the body leaves out keep the values out had. With quiet,
// a body that does not bind is not answered either, only told by false: a
// body read ahead of its bind, which the route binds again later in its
// own order of checks.
struct BadBody {
  std::string_view message = http::kInvalidInput;
  Envelope envelope = Envelope::kData;
  std::optional<Answer> fixed = std::nullopt;
  json::PresentKeys* present = nullptr;
  bool defaults = false;
  bool keep = false;
  bool quiet = false;
};

// The one binder of a request body: false after answering (a body that
// cannot be read, or one that does not bind as on says). Every route binds
// through it; scripts/check-source.sh refuses another.
template <class T>
bool bindInto(http::Context& c, T& out, const BadBody& on = {}) {
  if (!c.load_body()) return false;
  Status st;
  if (on.keep) {
    st = json::bind_into(c.request().body, out, on.present);
  } else if (auto r = json::bind<T>(c.request().body, on.present)) {
    out = std::move(*r);
  } else {
    st = std::unexpected(std::move(r.error()));
  }
  if (st) return true;
  if (on.defaults) {
    out = T{};
    return true;
  }
  if (on.quiet) return false;
  if (on.fixed) {
    answer(c, *on.fixed, on.envelope);
  } else {
    const std::string why = st.error().message();
    answer(c, {400, why, on.message}, on.envelope);
  }
  return false;
}
template <class T>
std::optional<T> bodyAs(http::Context& c, const BadBody& on = {}) {
  T out{};
  if (!bindInto(c, out, on)) return std::nullopt;
  return out;
}

// The value, or nullopt after answering the failure by answer_error.
template <class T>
std::optional<T> found(http::Context& c, Result<T>&& r, const OnError& on,
                       std::initializer_list<log::Attr> extra = {}) {
  if (r) return std::move(*r);
  answer_error(c, r.error(), on, extra);
  return std::nullopt;
}

// False after answering the failure by answer_error.
inline bool done(http::Context& c, const Status& st, const OnError& on,
                 std::initializer_list<log::Attr> extra = {}) {
  if (st) return true;
  answer_error(c, st.error(), on, extra);
  return false;
}

// A failure the route goes on after (its "only logged" cases): one error
// line with the route and what failed; a success costs nothing.
void best_effort(const http::Context& c, const Status& st, std::string_view what,
                 std::initializer_list<log::Attr> extra = {});
template <class T>
void best_effort(const http::Context& c, const Result<T>& r, std::string_view what,
                 std::initializer_list<log::Attr> extra = {}) {
  if (!r) best_effort(c, Status(std::unexpected(r.error())), what, extra);
}
// The same for work that runs without a request (a job after the answer,
// a start-up task): where names it in place of the route.
void best_effort(std::string_view where, const Status& st, std::string_view what,
                 std::initializer_list<log::Attr> extra = {});
template <class T>
void best_effort(std::string_view where, const Result<T>& r, std::string_view what,
                 std::initializer_list<log::Attr> extra = {}) {
  if (!r) best_effort(where, Status(std::unexpected(r.error())), what, extra);
}

}  // namespace zorvik::handlers
