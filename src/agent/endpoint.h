#pragma once
// The compact form of the typed agent endpoints: most of them are one JSON
// call of the same shape, so each is written as one row (method, path
// template, client, body, where the result sits) instead of by hand.
//
// Typed endpoint methods are free functions of namespace zorvik::agent whose
// first two arguments are the Client and the CallContext:
//
//   Status DeleteSite(const Client& c, const CallContext& ctx, std::string_view username) {
//     return call(c, ctx, {"DELETE", "/api/v1/sites/{username}"}, {username});
//   }
//   Status SuspendSite(const Client& c, const CallContext& ctx, std::string_view username,
//                      std::string_view domain) {
//     return call(c, ctx, {"POST", "/api/v1/sites/{username}/suspend"}, {username},
//                 object("domain", domain));
//   }
//   Result<int64_t> GetDiskUsage(const Client& c, const CallContext& ctx, std::string_view u) {
//     return fetch<int64_t>(c, ctx, {"GET", "/api/v1/sites/{u}/disk-usage", kStandard,
//                                    inData("bytes")}, {u});
//   }
//   Result<std::vector<std::string>> RuntimeVersions(..., std::string_view type) {
//     return fetch<std::vector<std::string>>(c, ctx, {"GET", "/api/v1/runtime-versions?type={t}"},
//                                            {type});
//   }
//
// Path templates are checked when they are compiled: a {name} fills a whole
// path segment (escaped as a segment: space %20, "/" %2F, "?" %3F) or a whole
// query value (escaped as a query component: space "+", "/" %2F, "&" %26);
// query keys must be written in alphabetical order, each once. The values
// are given in the order of the placeholders; integers are written in
// decimal. `fetch` reads the result from `data` unless the row says
// inData("x") (the member x of data) or kWholeAnswer (the answer object
// itself); `call` never reads the answer, so any 2xx body is success.
// Members of wire records are named after their JSON keys, so their
// zorvik_json_fields tables (json/json.h) carry only the omit-when-empty
// flags; a list member that goes out as null when the caller gives none is
// a List<T>. Results that are a list are a std::vector<T> (null reads as
// empty); a free-form object is a JSONMap.
//
// Exchanges of another shape (streams, uploads, own error texts) are written
// by hand on Client::openStream / sendStream, with target() (or Query) below
// for their paths.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/client.h"
#include "base/error.h"
#include "json/json.h"

namespace zorvik::agent {

// A list member that is written as null when absent and as [] when empty.
template <class T>
using List = std::optional<std::vector<T>>;

// A free-form JSON object: member names to their JSON text as it came.
using JSONMap = std::map<std::string, json::Raw>;

// One path segment, percent-escaped: unreserved characters and "$&+:=@"
// stay, everything else (space, "/", "?", "%", ",", ";" …) becomes %XX, and
// the whole values "." and ".." become %2E and %2E%2E. Hand-written paths
// should rather use target(), which also refuses those values.
std::string escapeSegment(std::string_view s);
// True for the values that would not stay one segment of their own: the
// empty string, "." and "..", which the transport (like any URL resolver)
// folds into the segments around them, so that "/sites/u/vhost/.." would
// reach "/sites/u/". Such values are refused before anything is sent.
bool unsafeSegment(std::string_view s);
// One query key or value as a form component: unreserved characters stay,
// space becomes "+", everything else %XX.
std::string escapeQuery(std::string_view s);

// A form query: encode() writes key=value pairs with "&", keys in
// alphabetical order (pairs of one key in the order added), both escaped.
class Query {
 public:
  Query& add(std::string_view key, std::string_view value);
  std::string encode() const;
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// A path template, checked at compile time (see above).
class PathTemplate {
 public:
  consteval PathTemplate(const char* text) : text_(text) {  // NOLINT: implicit by design
    const std::string_view t = text_;
    if (t.empty() || t.front() != '/') invalid("a path starts with /");
    const size_t q = t.find('?');
    const std::string_view path = t.substr(0, q);
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '}') invalid("stray }");
      if (path[i] != '{') continue;
      const size_t end = path.find('}', i);
      if (end == std::string_view::npos || end == i + 1) invalid("unclosed or empty {}");
      if (path[i - 1] != '/') invalid("a {name} fills a whole segment");
      if (end + 1 != path.size() && path[end + 1] != '/') invalid("a {name} fills a whole segment");
      ++count_;
      i = end;
    }
    if (q == std::string_view::npos) return;
    std::string_view prev_key;
    bool first = true;
    std::string_view rest = t.substr(q + 1);
    if (rest.empty()) invalid("empty query");
    while (true) {
      const size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || eq == 0) invalid("query pairs are key=value");
      const std::string_view key = pair.substr(0, eq);
      const std::string_view value = pair.substr(eq + 1);
      if (!first && !(prev_key < key)) invalid("query keys in alphabetical order, each once");
      for (char c : key)
        if (!literalQueryChar(c)) invalid("a query key is a plain word");
      if (!value.empty() && value.front() == '{') {
        if (value.size() < 3 || value.back() != '}') invalid("a {name} fills a whole query value");
        for (char c : value.substr(1, value.size() - 2))
          if (c == '{' || c == '}') invalid("a {name} fills a whole query value");
        ++count_;
      } else {
        for (char c : value)
          if (!literalQueryChar(c)) invalid("a literal query value is a plain word");
      }
      prev_key = key;
      first = false;
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
  }

  std::string_view text() const { return text_; }
  // Number of {name} placeholders.
  size_t placeholders() const { return count_; }

 private:
  static constexpr bool literalQueryChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '~';
  }
  // Not a constant expression: a bad template stops the compilation here.
  static void invalid(const char*) {}

  std::string_view text_;
  size_t count_ = 0;
};

// Where fetch finds its result in a 2xx answer.
struct Where {
  enum Kind { kData, kMember, kWhole } kind = kData;
  std::string_view member;  // kMember: the member of data
};
inline constexpr Where kInData{};
inline constexpr Where kWholeAnswer{Where::kWhole, {}};
constexpr Where inData(std::string_view member) { return Where{Where::kMember, member}; }

inline constexpr Client::Which kStandard = Client::Which::kStandard;
inline constexpr Client::Which kLong = Client::Which::kLong;

// One row: the exchange of a typed method.
struct Endpoint {
  std::string_view method;
  PathTemplate path;
  Client::Which client = kStandard;
  Where at = kInData;
};

// A value placed into a path segment or a query value.
class Arg {
 public:
  Arg(std::string_view s) : text_(s) {}          // NOLINT
  Arg(const std::string& s) : text_(s) {}        // NOLINT
  Arg(const char* s) : text_(s) {}               // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Arg(I n) : text_(std::to_string(n)) {}  // NOLINT
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The escaped target of a row: placeholders filled in order. An error when
// the number of values does not match the template or a path value is
// unsafeSegment.
Result<std::string> target(const PathTemplate& path, std::initializer_list<Arg> args);

// A JSON object body from key/value pairs, in the order given:
// object("username", u, "apply", true).
namespace detail {
inline void putMembers(json::Writer&) {}
template <class V, class... Rest>
void putMembers(json::Writer& w, std::string_view key, const V& value, const Rest&... rest) {
  w.key(key);
  json::write(w, value);
  putMembers(w, rest...);
}
}  // namespace detail

template <class... KV>
JSONBody object(const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "object() takes key, value pairs");
  JSONBody b;
  json::Writer w(b.bytes);
  w.begin_object();
  detail::putMembers(w, kv...);
  w.end_object();
  return b;
}

// The exchange of a row without a result: the answer body is not read.
Status call(const Client& c, const CallContext& ctx, const Endpoint& ep,
            std::initializer_list<Arg> args = {}, std::optional<JSONBody> body = std::nullopt);

namespace detail {
template <class T>
struct Envelope {
  T data{};
  BOOST_DESCRIBE_CLASS(Envelope, (), (data), (), ())
};
// The JSON text of data.<member> of an answer ("null" when absent).
Result<std::string> dataMember(std::string_view body, std::string_view member);
Status exchange(const Client& c, const CallContext& ctx, const Endpoint& ep,
                std::initializer_list<Arg> args, std::optional<JSONBody> body,
                const Decoder& decode);
}  // namespace detail

// The exchange of a row, decoding its result into out (which keeps what was
// decoded when a later step fails; members the answer lacks keep their
// values).
template <class T>
Status fetchInto(const Client& c, const CallContext& ctx, const Endpoint& ep,
                 std::initializer_list<Arg> args, std::optional<JSONBody> body, T& out) {
  Decoder decode;
  switch (ep.at.kind) {
    case Where::kWhole:
      decode = [&out](std::string_view b) { return json::bind_into<T>(b, out); };
      break;
    case Where::kData:
      decode = [&out](std::string_view b) -> Status {
        detail::Envelope<T> env{std::move(out)};
        auto st = json::bind_into(b, env);
        out = std::move(env.data);
        return st;
      };
      break;
    case Where::kMember:
      decode = [&out, member = ep.at.member](std::string_view b) -> Status {
        auto text = detail::dataMember(b, member);
        if (!text) return fail(std::move(text.error()));
        return json::bind_into<T>(*text, out);
      };
      break;
  }
  return detail::exchange(c, ctx, ep, args, std::move(body), decode);
}

// The exchange of a row with a result; no result with an error.
template <class T>
Result<T> fetch(const Client& c, const CallContext& ctx, const Endpoint& ep,
                std::initializer_list<Arg> args = {}, std::optional<JSONBody> body = std::nullopt) {
  T out{};
  if (auto st = fetchInto(c, ctx, ep, args, std::move(body), out); !st)
    return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace zorvik::agent
