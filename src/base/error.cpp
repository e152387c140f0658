/*
 * Builds errors from a database state, an HTTP status or a named value, and sorts them into the
 * few kinds that callers decide on. The original SQLSTATE or status is kept beside the kind, so a
 * caller can still look at the finer detail. Codes without a mapping become kInternal.
 */
#include "base/error.h"

namespace zorvik {

namespace {

ErrorKind kind_of_sqlstate(std::string_view s) {
  // An SQLSTATE has exactly five characters; anything else, the empty string included, has no
  // class to read.
  if (s.size() != 5) return ErrorKind::kInternal;
  const std::string_view cls = s.substr(0, 2);
  // Has to come before the test for class 23, which would make it a conflict.
  if (s == "23502") return ErrorKind::kInvalid;  // not-null: a value is missing
  // Class 23 holds the integrity violations, so "23505" (unique violation) is a conflict. 40001 is
  // a serialization failure and 40P01 a deadlock: both come from other transactions, not from the
  // input.
  if (cls == "23" || s == "40001" || s == "40P01") return ErrorKind::kConflict;
  if (cls == "22") return ErrorKind::kInvalid;
  // Class 08 is connection failures; 57P01 and 57P03 are a server shutting down or not yet
  // accepting connections.
  if (cls == "08" || s == "57P01" || s == "57P03") return ErrorKind::kUnavailable;
  // The state of a cancelled query, which is also what statement_timeout raises.
  if (s == "57014") return ErrorKind::kTimeout;
  return ErrorKind::kInternal;
}

ErrorKind kind_of_status(int status) {
  switch (status) {
    case 400:
    case 422:
      return ErrorKind::kInvalid;
    case 401:
    case 403:
      return ErrorKind::kForbidden;
    case 404:
    case 410:
      return ErrorKind::kNotFound;
    case 409:
      return ErrorKind::kConflict;
    case 408:
    case 504:
      return ErrorKind::kTimeout;
    case 502:
    case 503:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kInternal;
  }
}

}  // namespace

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInternal:
      return "internal";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kConflict:
      return "conflict";
    case ErrorKind::kInvalid:
      return "invalid";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kForbidden:
      return "forbidden";
  }
  // Reached only by a value outside the enumerators. Without a default label in the switch,
  // compilers can warn when a new kind has no case.
  return "internal";
}

Error Error::sql(std::string message, std::string sqlstate) {
  // The kind is read from sqlstate before the next line moves the string away; swapping the two
  // would classify an emptied string.
  Error e(std::move(message), kind_of_sqlstate(sqlstate));
  e.sqlstate_ = std::move(sqlstate);
  return e;
}

Error Error::http(std::string message, int status) {
  Error e(std::move(message), kind_of_status(status));
  e.http_status_ = status;
  return e;
}

Error Error::of(const ErrorValue& value, std::string_view detail) {
  std::string m(value.text());
  if (!detail.empty()) m.append(": ").append(detail);
  Error e(std::move(m), value.kind());
  // Keeps the address, not a copy, since is(value) compares addresses. The value must therefore
  // outlive this error and its copies.
  e.value_ = &value;
  return e;
}

}  // namespace zorvik
