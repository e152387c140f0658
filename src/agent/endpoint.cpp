/*
 * Turns a row of the endpoint table and its argument values into one escaped request target and
 * hands it to the client. Both call and the fetch templates end in detail::exchange, which builds
 * the target first, so a wrong number of values or a refused path value fails before the client is
 * asked to send. What differs between them is the decoder: call passes none, while fetchInto
 * passes one that may use dataMember to cut a single member out of the answer.
 */
#include "agent/endpoint.h"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace zorvik::agent {
namespace {

namespace urls = boost::urls;

// "/" ";" "," "?" are escaped so that a value never adds a segment or a
// query; the rest of the sub-delimiters that paths allow stay readable.
constexpr urls::grammar::lut_chars kSegmentChars = urls::unreserved_chars + "$&+:=@";

}  // namespace

std::string escapeSegment(std::string_view s) {
  // Dots are unreserved, but a segment of only "." or ".." is folded away by
  // the transport; escaped, it reaches the agent as a value.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return urls::encode(urls::string_view(s.data(), s.size()), kSegmentChars);
}

bool unsafeSegment(std::string_view s) { return s.empty() || s == "." || s == ".."; }

std::string escapeQuery(std::string_view s) {
  urls::encoding_opts opt;
  opt.space_as_plus = true;
  return urls::encode(urls::string_view(s.data(), s.size()), urls::unreserved_chars, opt);
}

Query& Query::add(std::string_view key, std::string_view value) {
  pairs_.emplace_back(std::string(key), std::string(value));
  return *this;
}

std::string Query::encode() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(pairs_.size());
  for (const auto& p : pairs_) sorted.push_back(&p);
  // The sort compares keys only, so it has to be stable to keep pairs of one key in the order
  // added: b=2, a=1, b=1 encodes as a=1&b=2&b=1. It moves pointers and leaves pairs_ as it was.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    if (!out.empty()) out.push_back('&');
    out += escapeQuery(p->first);
    out.push_back('=');
    out += escapeQuery(p->second);
  }
  return out;
}

Result<std::string> target(const PathTemplate& path, std::initializer_list<Arg> args) {
  // The loop below advances next without a bounds check and relies on this comparison.
  if (args.size() != path.placeholders()) {
    return fail("endpoint " + std::string(path.text()) + " takes " +
                std::to_string(path.placeholders()) + " values, got " +
                std::to_string(args.size()));
  }
  const std::string_view t = path.text();
  // Without a query q is npos, so i < q holds for each placeholder and all are treated as path
  // segments.
  const size_t q = t.find('?');
  std::string out;
  out.reserve(t.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '{') {
      out.push_back(t[i]);
      continue;
    }
    // The closing brace is certain to be found, because the PathTemplate constructor accepts
    // braces only as complete placeholders.
    const size_t end = t.find('}', i);
    // Only path values are refused: an empty query value is legal and leaves "key=" in the target.
    if (i < q && unsafeSegment(next->text())) {
      return fail("path segment " + std::string(t.substr(i, end + 1 - i)) + " cannot be \"" +
                  next->text() + "\"");
    }
    out += i < q ? escapeSegment(next->text()) : escapeQuery(next->text());
    ++next;
    i = end;
  }
  return out;
}

Status call(const Client& c, const CallContext& ctx, const Endpoint& ep,
            std::initializer_list<Arg> args, std::optional<JSONBody> body) {
  return detail::exchange(c, ctx, ep, args, std::move(body), nullptr);
}

namespace detail {

Status exchange(const Client& c, const CallContext& ctx, const Endpoint& ep,
                std::initializer_list<Arg> args, std::optional<JSONBody> body,
                const Decoder& decode) {
  auto path = target(ep.path, args);
  if (!path) return fail(path.error().wrap("agent: build request"));
  return c.doJSONWith(ctx, ep.client, ep.method, *path, body, decode);
}

namespace {
struct DataObject {
  boost::json::object data;
};
BOOST_DESCRIBE_STRUCT(DataObject, (), (data))
}  // namespace

Result<std::string> dataMember(std::string_view body, std::string_view member) {
  // The whole answer is parsed and the member written out again as text, so that the caller can
  // bind it to its own type.
  auto env = json::bind<DataObject>(body);
  if (!env) return std::unexpected(std::move(env.error()));
  const auto* v = env->data.if_contains(boost::json::string_view(member.data(), member.size()));
  if (v == nullptr) return std::string("null");
  return boost::json::serialize(*v);
}

}  // namespace detail
}  // namespace zorvik::agent
