#pragma once
// Errors are values: a kind that code decides on, a text that callers may
// match on, and the detail the kind was read from (a PostgreSQL SQLSTATE,
// the HTTP status of an agent answer). Wrapping keeps kind and detail and
// prefixes a short context, "ctx: inner".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zorvik {

enum class ErrorKind : uint8_t {
  kInternal,     // anything not named below
  kNotFound,     // the record or the remote object does not exist
  kConflict,     // a uniqueness or state conflict
  kInvalid,      // the input cannot be used as given
  kUnavailable,  // the other side could not be reached
  kTimeout,      // a deadline passed
  kForbidden,    // refused for the caller or the current state
};

std::string_view to_string(ErrorKind kind);

// A named error that callers tell apart by identity, not by text: an Error
// made from it, and every wrapping of that Error, answers is(value). The
// identity is the object's address, so declare one as
//   inline constexpr ErrorValue kErrX{"text", ErrorKind::kConflict};
// in a header (one object in the whole program) and never copy it.
class ErrorValue {
 public:
  constexpr explicit ErrorValue(std::string_view text, ErrorKind kind = ErrorKind::kInternal)
      : text_(text), kind_(kind) {}
  ErrorValue(const ErrorValue&) = delete;
  ErrorValue& operator=(const ErrorValue&) = delete;

  constexpr std::string_view text() const { return text_; }
  constexpr ErrorKind kind() const { return kind_; }

 private:
  std::string_view text_;
  ErrorKind kind_;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kInternal)
      : message_(std::move(message)), kind_(kind) {}

  // A database error; the kind follows the SQLSTATE's class.
  static Error sql(std::string message, std::string sqlstate);
  // An answer with this HTTP status; the kind follows the status.
  static Error http(std::string message, int status);
  // The value's text, or "text: detail" when a detail is given; kind and
  // identity are the value's.
  static Error of(const ErrorValue& value, std::string_view detail = {});

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  // Whether this error was made from value, wrapped or not.
  bool is(const ErrorValue& value) const { return value_ == &value; }
  // "23505" for database errors; empty for any other.
  const std::string& sqlstate() const { return sqlstate_; }
  // The status of the answer that made this error; 0 for any other.
  int http_status() const { return http_status_; }

  // The same error that is(value) also answers: text, kind and detail
  // kept (a cause whose own text the callers show).
  Error marked(const ErrorValue& value) const {
    Error e = *this;
    e.value_ = &value;
    return e;
  }

  // "context: message", kind and detail kept.
  Error wrap(std::string_view context) const {
    Error e = *this;
    std::string m;
    m.reserve(context.size() + 2 + message_.size());
    m.append(context).append(": ").append(message_);
    e.message_ = std::move(m);
    return e;
  }

 private:
  std::string message_;
  std::string sqlstate_;
  int http_status_ = 0;
  const ErrorValue* value_ = nullptr;
  ErrorKind kind_ = ErrorKind::kInternal;
};

// std::expected that must not be dropped: the build turns a discarded
// Result or Status into an error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kInternal) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(const ErrorValue& value, std::string_view detail = {}) {
  return std::unexpected<Error>(Error::of(value, detail));
}

}  // namespace zorvik
