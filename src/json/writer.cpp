/*
 * Turns values into JSON text appended to a string. Writer's calls add one token each to out_, and
 * comma_ carries from call to call whether a comma is due. Strings and keys pass through
 * append_quoted, floating-point numbers through append_float, and write_tree walks a Boost.JSON
 * value by making the same Writer calls. For valid text a caller has to put key before a value
 * inside an object and pair each begin with its end. The detail functions prepare the quoted keys
 * of records and stop the program when a field table names an unknown member.
 */
#include <cxxabi.h>

#include <algorithm>
#include <bit>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "json/internal.h"
#include "json/json.h"

namespace zorvik::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// How each ASCII byte is written inside a string literal; len 0 = as it is.
struct Escape {
  // append_quoted copies all six bytes and advances by len, so the array must keep this size for
  // short escapes too.
  char text[6];
  unsigned char len;
};
constexpr auto kEscapes = [] {
  std::array<Escape, 128> t{};
  auto unicode = [&](unsigned char c) {
    t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  };
  for (unsigned char c = 0; c < 0x20; ++c) unicode(c);
  for (char c : {'<', '>', '&'}) unicode(static_cast<unsigned char>(c));
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  return t;
}();

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Subtracting 1 from a zero byte borrows and sets its high bit; ~v drops bytes that had it
// already. care_mask first XORs with a repeated character, which turns that character into the
// zero byte.
constexpr uint64_t has_zero_byte(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// High bit set in each byte (of a little-endian load) that is not plain:
// non-ASCII, a control byte, or one of " \ < > &. Borrows may mark bytes
// above a marked one falsely, never below, so the lowest mark is exact.
constexpr uint64_t care_mask(uint64_t w) {
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return (w & kHighs) | below_space | has_zero_byte(w ^ (kOnes * '"')) |
         has_zero_byte(w ^ (kOnes * '\\')) | has_zero_byte(w ^ (kOnes * '<')) |
         has_zero_byte(w ^ (kOnes * '>')) | has_zero_byte(w ^ (kOnes * '&'));
}
// The lowest mark must belong to the first byte in memory, or the trailing zero counts in
// plain_prefix would give wrong lengths.
static_assert(std::endian::native == std::endian::little);

// Copies the run of plain bytes at p to o, a block at a time (the block is
// copied whole; the caller advances by the count returned). Stops before the
// last block, which the byte loop finishes.
inline size_t plain_prefix(const char* p, const char* end, char* o) {
  const char* const start = p;
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                slash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                amp = _mm_set1_epi8('&');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Stored before the test, so bytes past the first marked one land in o too and are later
    // overwritten. There is room: 16 input bytes are left, and append_quoted sets aside six output
    // bytes for each.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    // Signed compare: below 0x20 also catches the bytes from 0x80 up.
    const __m128i care =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, lt)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    const unsigned mask = unsigned(_mm_movemask_epi8(care));
    // One bit per byte: a mask of 0b1000 means three plain bytes before the first special one.
    if (mask != 0) return size_t(p - start) + size_t(std::countr_zero(mask));
    p += 16;
    o += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    std::memcpy(o, p, 8);
    const uint64_t care = care_mask(w);
    // Here a mark is the top bit of its byte: a special third byte sets bit 23, and 23 / 8 = 2
    // plain bytes.
    if (care != 0) return size_t(p - start) + size_t(std::countr_zero(care)) / 8;
    p += 8;
    o += 8;
  }
  return size_t(p - start);
}

inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Returns the length of the character at p, or 0 if it is malformed or cut off by end. p must lie
// before end, as p[0] is read unchecked.
size_t valid_utf8_length(const char* p, const char* end) {
  const auto b = static_cast<unsigned char>(p[0]);
  const size_t left = size_t(end - p);
  if (b < 0x80) return 1;
  // 80 to BF are continuation bytes without a lead, and C0 and C1 could only begin overlong forms.
  if (b < 0xC2) return 0;
  if (b < 0xE0) return left >= 2 && cont(static_cast<unsigned char>(p[1])) ? 2 : 0;
  if (b < 0xF0) {
    if (left < 3) return 0;
    const auto c1 = static_cast<unsigned char>(p[1]);
    // Overlong forms (E0 80..9F) and surrogates (ED A0..BF) are invalid.
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(static_cast<unsigned char>(p[2]))) return 0;
    return 3;
  }
  if (b < 0xF5) {
    if (left < 4) return 0;
    const auto c1 = static_cast<unsigned char>(p[1]);
    // F0 80..8F would be overlong, and F4 90 upwards would lie past U+10FFFF.
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(static_cast<unsigned char>(p[2])) ||
        !cont(static_cast<unsigned char>(p[3])))
      return 0;
    return 4;
  }
  return 0;
}

void append_quoted(std::string& out, std::string_view s) {
  // Every input byte becomes at most six output bytes (\u00XX, \ufffd).
  const size_t old = out.size();
  // Sized for the worst case and cut to the length the lambda returns. s must not point into out,
  // whose buffer may move here.
  out.resize_and_overwrite(old + 6 * s.size() + 2, [&](char* buf, size_t) {
    char* o = buf + old;
    *o++ = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
      const size_t plain = plain_prefix(p, end, o);
      p += plain;
      o += plain;
      // Byte by byte until a longer plain run makes blocks worth it again.
      for (int streak = 0; p < end && streak < 8;) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
          ++p;
          const Escape& e = kEscapes[c];
          if (e.len == 0) {
            *o++ = char(c);
            ++streak;
            continue;
          }
          // Copies six bytes whatever the length; the surplus is overwritten by later output or
          // cut off at the end.
          std::memcpy(o, e.text, 6);
          o += e.len;
          streak = 0;
          continue;
        }
        streak = 0;
        const size_t len = valid_utf8_length(p, end);
        if (len == 0) {
          std::memcpy(o, "\\ufffd", 6);
          o += 6;
          ++p;
          continue;
        }
        // U+2028 and U+2029 end lines in JavaScript: E2 80 A8 / E2 80 A9.
        if (c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
            (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
          std::memcpy(o, p[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
          o += 6;
          p += 3;
          continue;
        }
        for (size_t k = 0; k < len; ++k) o[k] = p[k];
        o += len;
        p += len;
      }
    }
    *o++ = '"';
    return size_t(o - buf);
  });
}

// Go's encoding/json: the shortest digits that read back as the same value,
// in %f layout unless the exponent is below -6 or at least 21, where %e is
// used with a two-digit negative exponent shortened ("1e-7", "1e+21").
void append_float(std::string& out, double v, bool single) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  const double a = std::fabs(v);
  bool sci = false;
  if (a != 0) {
    // The limits are compared in the value's own precision: 1e-6f widened to double lies just
    // below 1e-6 and would get an exponent.
    if (single) {
      const float f = float(a);
      sci = f < 1e-6f || f >= 1e21f;
    } else {
      sci = a < 1e-6 || a >= 1e21;
    }
  }
  char buf[64];
  // to_chars gives the shortest digits for the type it is passed, hence the cast: 0.1f prints as
  // 0.1, not 0.10000000149011612.
  const auto r = single
                     ? std::to_chars(buf, buf + sizeof buf, float(v), std::chars_format::scientific)
                     : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, size_t(r.ptr - buf));
  if (sci) {
    const size_t n = s.size();
    // to_chars writes at least two exponent digits: 1e-07 becomes 1e-7, while 1e-10 and 1e+21 stay
    // as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out.push_back(s[n - 1]);
    } else {
      out.append(s);
    }
    return;
  }
  // [-]d[.ddd]e±XX -> digits and decimal exponent
  size_t i = 0;
  if (s[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const size_t epos = s.find('e');
  char digits[24];
  size_t nd = 0;
  for (size_t k = i; k < epos; ++k)
    if (s[k] != '.') digits[nd++] = s[k];
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so the plus is stepped over.
  std::from_chars(s.data() + epos + (s[epos + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // The exponent places the point. 1.5e-03 gives "0.", two zeros and 15; 1e+02 gives 1 and 3 - 1 =
  // 2 zeros; 1.2345e+02 gives 123, the point and 45.
  if (exp < 0) {
    out.append("0.");
    out.append(size_t(-exp - 1), '0');
    out.append(digits, nd);
  } else if (size_t(exp) + 1 >= nd) {
    out.append(digits, nd);
    out.append(size_t(exp) + 1 - nd, '0');
  } else {
    out.append(digits, size_t(exp) + 1);
    out.push_back('.');
    out.append(digits + exp + 1, nd - size_t(exp) - 1);
  }
}

// Declared ahead because it and the two functions below call each other; sorted is handed down to
// nested objects.
void write_tree(Writer& w, const boost::json::value& v, bool sorted);

namespace {

void write_object(Writer& w, const boost::json::object& o, bool sorted) {
  w.begin_object();
  if (sorted) {
    // Sorting pointers leaves the object untouched and copies no values. Keys compare bytewise, so
    // "B" comes before "a".
    std::vector<const boost::json::key_value_pair*> items;
    items.reserve(o.size());
    for (const auto& kv : o) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    for (const auto* kv : items) {
      w.key(kv->key());
      write_tree(w, kv->value(), true);
    }
  } else {
    for (const auto& kv : o) {
      w.key(kv.key());
      write_tree(w, kv.value(), false);
    }
  }
  w.end_object();
}

void write_array(Writer& w, const boost::json::array& a, bool sorted) {
  w.begin_array();
  for (const auto& e : a) write_tree(w, e, sorted);
  w.end_array();
}

}  // namespace

void write_tree(Writer& w, const boost::json::value& v, bool sorted) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.null();
      break;
    case boost::json::kind::bool_:
      w.boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.int64(v.get_int64());
      break;
    case boost::json::kind::uint64:
      w.uint64(v.get_uint64());
      break;
    case boost::json::kind::double_:
      w.float64(v.get_double());
      break;
    case boost::json::kind::string:
      w.string(v.get_string());
      break;
    case boost::json::kind::array:
      write_array(w, v.get_array(), sorted);
      break;
    case boost::json::kind::object:
      write_object(w, v.get_object(), sorted);
      break;
  }
}

// --- Writer ---------------------------------------------------------------------

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
}

void Writer::int64(int64_t v) {
  separate();
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::uint64(uint64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::float64(double v) {
  separate();
  append_float(out_, v, false);
}

void Writer::float32(float v) {
  separate();
  append_float(out_, v, true);
}

void Writer::string(std::string_view v) {
  separate();
  append_quoted(out_, v);
}

// The quotes are added by hand and nothing is escaped, so the time text must not contain
// characters that need it.
void Writer::time(const Time& t) {
  separate();
  out_.push_back('"');
  t.append_rfc3339(out_);
  out_.push_back('"');
}

// The text is not checked: it has to be one complete JSON value.
void Writer::raw(std::string_view json_text) {
  separate();
  // A page of a list arrives whole: room for it and what closes the
  // envelope around it, so the answer is not copied once more to grow.
  if (json_text.size() > 4096 && out_.capacity() - out_.size() < json_text.size())
    out_.reserve(out_.size() + json_text.size() + 256);
  out_.append(json_text);
}

// These overloads sort keys at each level, so the text does not depend on the order of insertion.
void Writer::value(const boost::json::value& v) { write_tree(*this, v, true); }
void Writer::value(const boost::json::object& v) { write_object(*this, v, true); }
void Writer::value(const boost::json::array& v) { write_array(*this, v, true); }
void Writer::value(const boost::json::string& v) { string(v); }

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  comma_ = false;
}

void Writer::key(std::string_view k) {
  separate();
  append_quoted(out_, k);
  out_.push_back(':');
  // Cleared so that no comma comes between the colon and the value.
  comma_ = false;
}

void Writer::end_object() {
  out_.push_back('}');
  // The closed object is now an item of whatever surrounds it, so the next sibling needs a comma,
  // even after an empty {}.
  comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  comma_ = true;
}

// --- records ----------------------------------------------------------------------

namespace detail {

// Returns a pointer into fields, or nullptr if the member has no entry; with duplicates the first
// wins.
const Field* find_field(std::span<const Field> fields, std::string_view member) {
  for (const Field& f : fields)
    if (f.member == member) return &f;
  return nullptr;
}

// Without an entry, or with an empty key in it, the member's own name becomes the key. quoted is
// cleared first because append_quoted only appends.
void init_member(MemberInfo& m, std::string_view member, const Field* f) {
  m.key = f != nullptr && !f->key.empty() ? f->key : member;
  m.flags = f != nullptr ? f->flags : kNone;
  m.quoted.clear();
  append_quoted(m.quoted, m.key);
  m.quoted.push_back(':');
}

// Aborts the process at the first entry that matches no member, so a misspelt name cannot go
// unnoticed.
void check_fields(std::span<const Field> fields, std::span<const char* const> members,
                  const char* record_type) {
  for (const Field& f : fields) {
    const bool known =
        std::any_of(members.begin(), members.end(), [&](const char* m) { return f.member == m; });
    if (known) continue;
    int status = 0;
    // The demangled name is allocated with malloc and has to be freed; if demangling fails, the
    // raw record_type is printed instead.
    char* name = abi::__cxa_demangle(record_type, nullptr, nullptr, &status);
    std::fprintf(stderr, "zorvik::json: field table names '%.*s', which is no member of %s\n",
                 int(f.member.size()), f.member.data(), status == 0 ? name : record_type);
    std::free(name);
    std::abort();
  }
}

bool is_null(const boost::json::value& v) { return v.is_null(); }
bool is_empty(const boost::json::object& v) { return v.empty(); }
bool is_empty(const boost::json::array& v) { return v.empty(); }
bool is_empty(const boost::json::string& v) { return v.empty(); }

}  // namespace detail

}  // namespace zorvik::json
