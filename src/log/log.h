#pragma once
// Structured logging: one JSON object per line,
//   {"time":"…","level":"INFO","msg":"…","key":value,…}
// with the attributes in the order of the call. The process writes info
// and above; debug lines are written only where a test lowers the minimum.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace zorvik::log {

enum class Level { Debug, Info, Warn, Error };

// One key/value pair, encoded to JSON when it is made.
struct Attr {
  Attr(std::string_view k, std::string_view v);
  Attr(std::string_view k, const char* v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, const std::string& v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, const Error& e) : Attr(k, std::string_view(e.message())) {}
  Attr(std::string_view k, bool v);
  Attr(std::string_view k, double v);
  Attr(std::string_view k, const std::vector<std::string>& v);
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string_view k, I v) : key(k), json(std::to_string(v)) {}

  std::string key;
  std::string json;
};

// Where lines go; standard output unless a test captures them.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;  // line ends with '\n'
};

// Replaces the process-wide sink; nullptr restores standard output.
void set_sink(Sink* sink);

// Lines below it are not written. Info unless a test lowers it.
void set_min_level(Level level);

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
// An info line that a Batcher may keep (the per-request line); every
// other line goes out at once.
void info_batched(std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  write(Level::Debug, msg, attrs);
}
inline void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  write(Level::Info, msg, attrs);
}
inline void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  write(Level::Warn, msg, attrs);
}
inline void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  write(Level::Error, msg, attrs);
}

// The request this thread is handling. While a scope is alive every line
// the thread writes carries "request_id" as its last key; scopes nest and
// restore the outer id when they end.
class RequestScope {
 public:
  explicit RequestScope(std::string id);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::string previous_;
};

// Empty outside a request.
const std::string& current_request_id();
// Puts id in place of this thread's request id and returns the one it
// replaced; for code that runs several requests in turns on one thread.
std::string exchange_request_id(std::string id);

// 16 lower-case hex digits from a per-thread random source.
std::string NewRequestId();

// Formats one line without writing it (used by write and by tests).
std::string format(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

}  // namespace zorvik::log
