#pragma once
// How a handler answers: one answer per request (Context refuses a second
// one), and one mapping from a failed call to the answer the route gives.
//
//   auto user = found(c, db::find<models::User>(*db_, id), kUserLookup, {{"user_id", id}});
//   if (!user) return;
//
// A missing record gets the handler's own not-found answer when it names
// one; every other failure is logged once, with method and path, and gets
// the route's own 500 texts.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "log/log.h"

namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// Status, "error" and "message" of one failure answer.
struct Answer {
  int status = 500;
  std::string_view error;
  std::string_view message;
};

inline constexpr std::string_view kUnexpected = "An unexpected error occurred";
inline constexpr Answer kInternalError{500, "internal server error", kUnexpected};

struct OnError {
  std::string_view log;  // the message of the error line
  Answer internal = kInternalError;
  // Without one a missing record is a failure like any other.
  std::optional<Answer> not_found = std::nullopt;
};

// {"data":null,"error":a.error,"message":a.message} with a.status.
void answer(http::Context& c, const Answer& a);

// {"error":error,"message":message} with status, for the routes whose
// failure answers carry no "data" key (system screen, DNS).
void answer_plain(http::Context& c, int status, std::string error, std::string message);
inline void answer_plain(http::Context& c, const Answer& a) {
  answer_plain(c, a.status, std::string(a.error), std::string(a.message));
}

// The one mapping from a failed call to an answer (see above). At most
// three extra attributes follow error, method and path on the log line.
void answer_error(http::Context& c, const Error& e, const OnError& on,
                  std::initializer_list<log::Attr> extra = {});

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

}  // namespace zorvik::handlers
