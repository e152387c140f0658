/*
 * Parses a request body with Boost.JSON and supplies the per-type readers and error texts that the
 * binding templates call. bind_body builds the tree in stack-first memory, retries once with lone
 * surrogates replaced, then hands the root to a type-specific callback, which comes back here for
 * scalars, list elements and keys. A reader that fails puts the text in BindCtx::error and returns
 * false, and the first such failure ends the bind. Nothing that outlives bind_body may point into
 * the tree, so the readers copy strings and subtrees into the target.
 */
#include <algorithm>
#include <boost/json.hpp>
#include <cfloat>
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "json/depth.h"
#include "json/internal.h"
#include "json/json.h"
#include "json/syntax.h"

namespace zorvik::json {

namespace {

bool is_valid_utf8(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const size_t n = valid_utf8_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Go's decoder turns each invalid byte into U+FFFD.
void assign_utf8(std::string_view s, std::string& out) {
  if (is_valid_utf8(s)) {
    out.assign(s);
    return;
  }
  out.clear();
  // Each bad byte grows from one byte to three, so 8 spare bytes cover four of them before out has
  // to grow.
  out.reserve(s.size() + 8);
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const size_t n = valid_utf8_length(p, end);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Only the one bad byte is passed, so a good character right after it survives: C3 41
      // becomes U+FFFD and "A".
      ++p;
    } else {
      out.append(p, n);
      p += n;
    }
  }
}

// Repairs a tree in place, strings and keys at every depth. It recurses once per level, which
// kMaxDepth bounds for trees that bind_body parsed.
void sanitize(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      auto& s = v.get_string();
      if (!is_valid_utf8(s)) {
        std::string fixed;
        assign_utf8(s, fixed);
        s = fixed;
      }
      break;
    }
    case boost::json::kind::array:
      for (auto& e : v.get_array()) sanitize(e);
      break;
    case boost::json::kind::object: {
      auto& o = v.get_object();
      bool bad_key = false;
      for (auto& kv : o) {
        sanitize(kv.value());
        bad_key = bad_key || !is_valid_utf8(kv.key());
      }
      // Boost.JSON keys can't be edited in place, so the object is rebuilt, on the same storage so
      // that the assignment below needs no copy. Keys that the repair makes equal merge, and the
      // later value wins.
      if (bad_key) {
        boost::json::object fixed(o.storage());
        std::string key;
        for (auto& kv : o) {
          assign_utf8(kv.key(), key);
          fixed[key] = std::move(kv.value());
        }
        o = std::move(fixed);
      }
      break;
    }
    default:
      break;
  }
}

std::string_view kind_name(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      break;
  }
  return "null";
}

std::string joined_path(const detail::BindCtx& c) {
  std::string p;
  for (std::string_view k : c.path) {
    if (!p.empty()) p += '.';
    p.append(k);
  }
  return p;
}

// "json: cannot unmarshal <what> into field <path> of type <type>"
bool fail_unmarshal(detail::BindCtx& c, std::string_view what, std::string_view type) {
  std::string m = "json: cannot unmarshal ";
  m.append(what);
  if (c.path.empty()) {
    m.append(" into value");
  } else {
    m.append(" into field ");
    m.append(joined_path(c));
  }
  m.append(" of type ");
  m.append(type);
  c.error = std::move(m);
  return false;
}

// v has to be a number: the default branch calls get_double, and the callers check the kind first.
// No integer needs more than 20 characters, as in -9223372036854775808, so buf can't run out.
bool fail_number(detail::BindCtx& c, const boost::json::value& v, std::string_view type) {
  std::string what = "number ";
  char buf[24];
  switch (v.kind()) {
    case boost::json::kind::int64:
      what.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_int64()).ptr);
      break;
    case boost::json::kind::uint64:
      what.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_uint64()).ptr);
      break;
    default:
      append_float(what, v.get_double(), false);
  }
  return fail_unmarshal(c, what, type);
}

bool only_space(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Parses the first JSON value of text as Go's decoder reads a body.
bool parse_first(std::string_view text, boost::json::stream_parser& p,
                 boost::system::error_code& ec) {
  // write_some stops at the end of the first value, leaving later text unread. A bare number such
  // as 12 may still go on when the text ends, so finish has to close it; the same call turns a
  // cut-off "[1" into an error.
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  return !ec;
}

}  // namespace

// --- PresentKeys ------------------------------------------------------------------

bool PresentKeys::has(std::string_view key) const {
  return std::any_of(keys_.begin(), keys_.end(),
                     [&](const std::string& k) { return text::iequals_ascii(k, key); });
}

void PresentKeys::add(std::string_view key) { keys_.push_back(text::to_lower_ascii(key)); }

namespace detail {

// An exact match ends the search; otherwise the first match by folded case is taken. With members
// "id" and "ID", the key "ID" selects the second and "Id" the first.
int find_member(std::span<const MemberInfo> members, std::string_view key) {
  int folded = -1;
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string_view k = members[i].key;
    if (k.size() != key.size()) continue;
    if (k == key) return int(i);
    if (folded < 0 && text::iequals_ascii(k, key)) folded = int(i);
  }
  return folded;
}

Kind kind(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Kind::null;
    case boost::json::kind::bool_:
      return Kind::boolean;
    case boost::json::kind::int64:
      return Kind::int64;
    case boost::json::kind::uint64:
      return Kind::uint64;
    case boost::json::kind::double_:
      return Kind::float64;
    case boost::json::kind::string:
      return Kind::string;
    case boost::json::kind::array:
      return Kind::array;
    case boost::json::kind::object:
      return Kind::object;
  }
  return Kind::null;
}

size_t size(const boost::json::value& v) {
  if (v.is_array()) return v.get_array().size();
  if (v.is_object()) return v.get_object().size();
  return 0;
}

const boost::json::value& element(const boost::json::value& v, size_t i) {
  return v.get_array()[i];
}

// The view points into the tree and is valid only as long as root in bind_body.
std::string_view key_at(const boost::json::value& v, size_t i) {
  return v.get_object().begin()[i].key();
}

const boost::json::value& value_at(const boost::json::value& v, size_t i) {
  return v.get_object().begin()[i].value();
}

bool fail_kind(BindCtx& c, const boost::json::value& v, std::string_view type) {
  return fail_unmarshal(c, kind_name(v), type);
}

bool fail_custom(BindCtx& c, const Error& e) {
  c.error = e.message();
  return false;
}

bool read_bool(const boost::json::value& v, bool& out, BindCtx& c) {
  if (!v.is_bool()) return fail_kind(c, v, "bool");
  out = v.get_bool();
  return true;
}

// Accepts int64 values from lo to hi. The parser gives uint64 only to integers above the int64
// range and double to text with a fraction or exponent, so 1.0 and 1e2 are refused though their
// value is whole.
bool read_signed(const boost::json::value& v, int64_t lo, int64_t hi, int64_t& out, BindCtx& c,
                 std::string_view type) {
  if (v.is_int64()) {
    const int64_t x = v.get_int64();
    if (x < lo || x > hi) return fail_number(c, v, type);
    out = x;
    return true;
  }
  if (v.is_uint64() || v.is_double()) return fail_number(c, v, type);
  return fail_kind(c, v, type);
}

bool read_unsigned(const boost::json::value& v, uint64_t hi, uint64_t& out, BindCtx& c,
                   std::string_view type) {
  if (v.is_int64() || v.is_uint64()) {
    // Negative numbers are refused before the cast, which would turn -1 into 18446744073709551615.
    if (v.is_int64() && v.get_int64() < 0) return fail_number(c, v, type);
    const uint64_t x = v.is_int64() ? uint64_t(v.get_int64()) : v.get_uint64();
    if (x > hi) return fail_number(c, v, type);
    out = x;
    return true;
  }
  if (v.is_double()) return fail_number(c, v, type);
  return fail_kind(c, v, type);
}

bool read_float(const boost::json::value& v, bool single, double& out, BindCtx& c) {
  const std::string_view type = single ? "float32" : "float64";
  if (!v.is_number()) return fail_kind(c, v, type);
  const double x = v.is_int64()    ? double(v.get_int64())
                   : v.is_uint64() ? double(v.get_uint64())
                                   : v.get_double();
  // read() casts the result to float, which is undefined for a value beyond its range, so 1e39
  // stops here.
  if (single && std::fabs(x) > double(FLT_MAX)) return fail_number(c, v, type);
  out = x;
  return true;
}

// A NUL ends a C string, and databases refuse it: a value holding one
// could reach an agent and then fail to be stored.
bool fail_nul(BindCtx& c) { return fail_unmarshal(c, "string containing U+0000", "string"); }

bool read_string(const boost::json::value& v, std::string& out, BindCtx& c) {
  if (!v.is_string()) return fail_kind(c, v, "string");
  if (v.get_string().find('\0') != boost::json::string::npos) return fail_nul(c);
  assign_utf8(v.get_string(), out);
  return true;
}

bool read_time(const boost::json::value& v, Time& out, BindCtx& c) {
  if (!v.is_string()) return fail_kind(c, v, "time.Time");
  const std::string_view s = v.get_string();
  if (auto t = Time::parse_rfc3339(s)) {
    out = *t;
    return true;
  }
  // Quote at most 64 bytes of it, cut at a character boundary.
  size_t n = std::min<size_t>(s.size(), 64);
  while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  std::string what = "string ";
  append_quoted(what, s.substr(0, n));
  // append_quoted closed the literal, so the dots go in before its last quote.
  if (n < s.size()) what.insert(what.size() - 1, "...");
  return fail_unmarshal(c, what, "time.Time");
}

// Writes the parsed value out again instead of copying the body's bytes: spacing is lost, while
// the keys keep their order.
bool read_raw(const boost::json::value& v, Raw& out) {
  out.text.clear();
  Writer w(out.text);
  write_tree(w, v, false);
  return true;
}

void read_any(const boost::json::value& v, boost::json::value& out) {
  // The copy is made on out's own storage, because v lives in memory that ends with bind_body.
  out = boost::json::value(v, out.storage());
  sanitize(out);
}

bool read_any(const boost::json::value& v, boost::json::object& out, BindCtx& c) {
  if (v.is_null()) {
    out.clear();
    mark_set(c, &out, false);
    return true;
  }
  if (!v.is_object()) return fail_kind(c, v, "object");
  boost::json::value copy(v, out.storage());
  sanitize(copy);
  out = std::move(copy.get_object());
  mark_set(c, &out, true);
  return true;
}

bool read_any(const boost::json::value& v, boost::json::array& out, BindCtx& c) {
  if (v.is_null()) {
    out.clear();
    mark_set(c, &out, false);
    return true;
  }
  if (!v.is_array()) return fail_kind(c, v, "array");
  boost::json::value copy(v, out.storage());
  sanitize(copy);
  out = std::move(copy.get_array());
  mark_set(c, &out, true);
  return true;
}

bool read_any(const boost::json::value& v, boost::json::string& out, BindCtx& c) {
  // Null leaves out as it was, while the object and array overloads clear theirs.
  if (v.is_null()) return true;
  if (!v.is_string()) return fail_kind(c, v, "string");
  if (v.get_string().find('\0') != boost::json::string::npos) return fail_nul(c);
  std::string s;
  assign_utf8(v.get_string(), s);
  out = s;
  return true;
}

void read_key(std::string_view key, std::string& out) { assign_utf8(key, out); }

// Keeps at most one entry per address. Clearing matters when a body names a member twice in
// different case: {"tags":[],"Tags":null} ends with the list unset.
void mark_set(BindCtx& c, const void* list, bool set) {
  auto it = std::find(c.set_lists.begin(), c.set_lists.end(), list);
  if (set && it == c.set_lists.end()) c.set_lists.push_back(list);
  if (!set && it != c.set_lists.end()) c.set_lists.erase(it);
}

bool is_set(const BindCtx& c, const void* list) {
  return std::find(c.set_lists.begin(), c.set_lists.end(), list) != c.set_lists.end();
}

void add_required_error(std::string& errors, const BindCtx& c) {
  if (!errors.empty()) errors += '\n';
  errors += "Key: '";
  errors += joined_path(c);
  errors += "' Error:Field validation for '";
  errors += c.path.empty() ? std::string_view() : c.path.back();
  errors += "' failed on the 'required' tag";
}

Status bind_body(std::string_view body, PresentKeys* present, RootFn fn, void* target) {
  if (only_space(body)) return fail("EOF");
  // Request bodies are small: the tree and the parser's scratch space
  // usually fit on the stack.
  alignas(16) unsigned char tree_buf[8192];
  alignas(16) unsigned char scratch[2048];
  // Declared ahead of p and root, whose memory it owns and which have to be destroyed first. Past
  // tree_buf it takes blocks from the heap.
  boost::json::monotonic_resource mr(tree_buf, sizeof tree_buf);
  boost::json::parse_options opt;
  // Bad bytes pass the parser so that the readers can replace them with U+FFFD instead of refusing
  // the body.
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxDepth;
  boost::json::stream_parser p(&mr, opt, scratch, sizeof scratch);
  boost::system::error_code ec;
  if (!parse_first(body, p, ec)) {
    // Go's verdict comes first. Only a body that it finds no fault with gets the second try.
    if (auto msg = go_syntax_error(body)) return fail(std::move(*msg));
    const std::string fixed = replace_lone_surrogates(body);
    // A parser that has failed takes no more input until it is reset.
    p.reset(&mr);
    ec.clear();
    if (!parse_first(fixed, p, ec)) return fail("invalid JSON: " + ec.message());
  }
  const boost::json::value root = p.release();
  // Filled before fn runs, so it holds unknown keys too, even when the bind then fails.
  if (present != nullptr && root.is_object())
    for (const auto& kv : root.get_object()) present->add(kv.key());
  BindCtx c;
  if (!fn(root, target, c)) return fail(std::move(c.error));
  return {};
}

}  // namespace detail

}  // namespace zorvik::json
