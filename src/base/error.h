#pragma once
// Errors are values: a text that callers may match on, plus an optional
// machine code (a PostgreSQL SQLSTATE, an HTTP status of an agent answer).
// Wrapping keeps the code and prefixes a short context, "ctx: inner".

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zorvik {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string code = {})
      : message_(std::move(message)), code_(std::move(code)) {}

  const std::string& message() const { return message_; }
  // SQLSTATE for database errors ("23505"), empty when there is none.
  const std::string& code() const { return code_; }

  // "context: message", code kept.
  Error wrap(std::string_view context) const {
    std::string m;
    m.reserve(context.size() + 2 + message_.size());
    m.append(context).append(": ").append(message_);
    return Error(std::move(m), code_);
  }

 private:
  std::string message_;
  std::string code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, std::string code = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(code)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace zorvik
