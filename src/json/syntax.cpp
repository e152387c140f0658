// The error texts of Go's JSON decoder for bodies that are not JSON, so that
// a 400 answer names the fault the same way ("invalid character '}' after
// object key", "unexpected EOF"). Boost.JSON decides whether a body parses;
// this scanner only runs once it has said no.

#include "json/syntax.h"

#include <vector>

#include "json/depth.h"

namespace zorvik::json {

namespace {

// The four bytes JSON allows between tokens; the library's isspace would also take \v and \f.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Adds cp as one to three UTF-8 bytes, so cp must be below 0x10000. quote_char passes at most
// 0xFF: 0xE9 gives 0xC0 | 3 = C3 and then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Go's quoteChar: the byte as a rune, quoted by strconv.Quote between single
// quotes.
std::string quote_char(unsigned char c) {
  // Between single quotes it is the single quote that needs the back slash and the double quote
  // that stands bare, so both are settled before the switch.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {  // not printable in Go
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        // The byte counts as a code point of its own, so a multi-byte character in the body is
        // named by one byte: C3 prints as U+00C3, which is itself written as C3 83.
        append_utf8(s, c);
      }
  }
  s += '\'';
  return s;
}

// What the scanner expects of the next byte. The OrEmpty states follow an opening bracket and also
// accept the closing one; after a comma the plain ones apply, so [1,] is refused. Zero is apart
// from One because no digit may follow a leading 0.
enum class St {
  BeginValueOrEmpty,
  BeginValue,
  BeginStringOrEmpty,
  BeginString,
  EndValue,
  InString,
  InStringEsc,
  EscU,
  EscU1,
  EscU12,
  EscU123,
  Neg,
  One,
  Zero,
  Dot,
  Dot0,
  E,
  ESign,
  E0,
  T,
  Tr,
  Tru,
  F,
  Fa,
  Fal,
  Fals,
  N,
  Nu,
  Nul,
};

// What the innermost open container is waiting for. A string ends in EndValue whether it was a key
// or a value, and the entry on top of the stack then decides if a colon, a comma or a closing
// bracket may follow.
enum class Ps : unsigned char { ObjectKey, ObjectValue, ArrayValue };

}  // namespace

// Feeds the body through the states of St, with one stack entry per open container. It returns a
// message at the first byte that does not fit, or nullopt once the first value is complete, so
// what follows that value is not judged.
std::optional<std::string> go_syntax_error(std::string_view body) {
  std::vector<Ps> stack;
  St st = St::BeginValue;
  bool seen = false;  // a non-space byte was read
  auto invalid = [](unsigned char c, std::string_view context) {
    std::string m = "invalid character ";
    m += quote_char(c);
    m += ' ';
    m += context;
    return std::optional<std::string>(std::move(m));
  };
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // char may be signed; tested as it is, a byte from 0x80 up would count as below 0x20 in
    // InString.
    const auto uc = static_cast<unsigned char>(c);
    if (!is_space(c)) seen = true;
    // A state may hand the byte on to the next one (numbers end on the byte
    // after them), hence the loop.
    for (bool again = true; again;) {
      again = false;
      switch (st) {
        case St::BeginValueOrEmpty:
          if (is_space(c)) break;
          // An empty array: the bracket is handed to EndValue, whose ArrayValue branch pops the
          // stack. Only the first element can meet this test, as a comma leads to BeginValue.
          if (c == ']') {
            st = St::EndValue;
            again = true;
            break;
          }
          [[fallthrough]];
        case St::BeginValue:
          if (is_space(c)) {
            st = St::BeginValue;
            break;
          }
          switch (c) {
            case '{':
              stack.push_back(Ps::ObjectKey);
              // Tested after the push, so kMaxDepth open containers still pass and one more is
              // refused.
              if (stack.size() > kMaxDepth) return invalid(uc, "exceeded max depth");
              st = St::BeginStringOrEmpty;
              break;
            case '[':
              stack.push_back(Ps::ArrayValue);
              if (stack.size() > kMaxDepth) return invalid(uc, "exceeded max depth");
              st = St::BeginValueOrEmpty;
              break;
            case '"':
              st = St::InString;
              break;
            case '-':
              st = St::Neg;
              break;
            case '0':
              st = St::Zero;
              break;
            case 't':
              st = St::T;
              break;
            case 'f':
              st = St::F;
              break;
            case 'n':
              st = St::N;
              break;
            default:
              if (c >= '1' && c <= '9') {
                st = St::One;
                break;
              }
              return invalid(uc, "looking for beginning of value");
          }
          break;
        case St::BeginStringOrEmpty:
          if (is_space(c)) break;
          if (c == '}') {
            // EndValue accepts '}' only with ObjectValue on top; left at ObjectKey, {} would fail
            // with "after object key".
            stack.back() = Ps::ObjectValue;
            st = St::EndValue;
            again = true;
            break;
          }
          [[fallthrough]];
        case St::BeginString:
          if (is_space(c)) {
            st = St::BeginString;
            break;
          }
          if (c == '"') {
            st = St::InString;
            break;
          }
          return invalid(uc, "looking for beginning of object key string");
        case St::EndValue: {
          // Must come before stack.back(), which is undefined on an empty stack. In "1 x" the
          // space ends the number and this returns before x is read.
          if (stack.empty()) return std::nullopt;  // the first value is complete
          if (is_space(c)) break;
          switch (stack.back()) {
            case Ps::ObjectKey:
              if (c == ':') {
                stack.back() = Ps::ObjectValue;
                st = St::BeginValue;
                break;
              }
              return invalid(uc, "after object key");
            case Ps::ObjectValue:
              if (c == ',') {
                stack.back() = Ps::ObjectKey;
                st = St::BeginString;
                break;
              }
              if (c == '}') {
                // The state stays EndValue after the pop, because the closed container is itself a
                // finished value of the one around it, whose entry is now on top. The array branch
                // does the same.
                stack.pop_back();
                if (stack.empty()) return std::nullopt;
                break;
              }
              return invalid(uc, "after object key:value pair");
            case Ps::ArrayValue:
              if (c == ',') {
                st = St::BeginValue;
                break;
              }
              if (c == ']') {
                stack.pop_back();
                if (stack.empty()) return std::nullopt;
                break;
              }
              return invalid(uc, "after array element");
          }
          break;
        }
        case St::InString:
          // Bytes from 0x80 up pass without a check, so broken UTF-8 is not reported here; raw
          // control bytes are.
          if (c == '"')
            st = St::EndValue;
          else if (c == '\\')
            st = St::InStringEsc;
          else if (uc < 0x20)
            return invalid(uc, "in string literal");
          break;
        case St::InStringEsc:
          switch (c) {
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
            case '\\':
            case '/':
            case '"':
              st = St::InString;
              break;
            case 'u':
              st = St::EscU;
              break;
            default:
              return invalid(uc, "in string escape code");
          }
          break;
        case St::EscU:
        case St::EscU1:
        case St::EscU12:
        case St::EscU123:
          if (!is_hex(c)) return invalid(uc, "in \\u hexadecimal character escape");
          st = st == St::EscU     ? St::EscU1
               : st == St::EscU1  ? St::EscU12
               : st == St::EscU12 ? St::EscU123
                                  : St::InString;
          break;
        case St::Neg:
          if (c == '0')
            st = St::Zero;
          else if (c >= '1' && c <= '9')
            st = St::One;
          else
            return invalid(uc, "in numeric literal");
          break;
        case St::One:
          // Zero is entered below this line and takes no further digits: in [01] the 1 goes on to
          // EndValue and fails with "after array element".
          if (is_digit(c)) break;
          [[fallthrough]];
        case St::Zero:
          if (c == '.')
            st = St::Dot;
          else if (c == 'e' || c == 'E')
            st = St::E;
          else {
            st = St::EndValue;
            again = true;
          }
          break;
        case St::Dot:
          if (!is_digit(c)) return invalid(uc, "after decimal point in numeric literal");
          st = St::Dot0;
          break;
        case St::Dot0:
          if (is_digit(c)) break;
          if (c == 'e' || c == 'E') {
            st = St::E;
            break;
          }
          st = St::EndValue;
          again = true;
          break;
        case St::E:
          // The sign is optional but may come once: 1e5 falls through to the digit test, while
          // 1e+-5 fails in ESign.
          if (c == '+' || c == '-') {
            st = St::ESign;
            break;
          }
          [[fallthrough]];
        case St::ESign:
          if (!is_digit(c)) return invalid(uc, "in exponent of numeric literal");
          st = St::E0;
          break;
        case St::E0:
          if (is_digit(c)) break;
          st = St::EndValue;
          again = true;
          break;
        case St::T:
          if (c != 'r') return invalid(uc, "in literal true (expecting 'r')");
          st = St::Tr;
          break;
        case St::Tr:
          if (c != 'u') return invalid(uc, "in literal true (expecting 'u')");
          st = St::Tru;
          break;
        case St::Tru:
          if (c != 'e') return invalid(uc, "in literal true (expecting 'e')");
          // A literal ends on its own last letter, so unlike a number it does not hand the byte
          // on.
          st = St::EndValue;
          break;
        case St::F:
          if (c != 'a') return invalid(uc, "in literal false (expecting 'a')");
          st = St::Fa;
          break;
        case St::Fa:
          if (c != 'l') return invalid(uc, "in literal false (expecting 'l')");
          st = St::Fal;
          break;
        case St::Fal:
          if (c != 's') return invalid(uc, "in literal false (expecting 's')");
          st = St::Fals;
          break;
        case St::Fals:
          if (c != 'e') return invalid(uc, "in literal false (expecting 'e')");
          st = St::EndValue;
          break;
        case St::N:
          if (c != 'u') return invalid(uc, "in literal null (expecting 'u')");
          st = St::Nu;
          break;
        case St::Nu:
          if (c != 'l') return invalid(uc, "in literal null (expecting 'l')");
          st = St::Nul;
          break;
        case St::Nul:
          if (c != 'l') return invalid(uc, "in literal null (expecting 'l')");
          st = St::EndValue;
          break;
      }
    }
  }
  // An empty body and one of nothing but spaces both end here, before the state is looked at.
  if (!seen) return std::string("EOF");
  // A top-level scalar may end with the body.
  const bool complete = stack.empty() && (st == St::EndValue || st == St::One || st == St::Zero ||
                                          st == St::Dot0 || st == St::E0);
  // A body of 12 stops in One and is complete, while "1." stops in Dot and "-" in Neg, and both
  // are cut off. With a container still open the last state makes no difference.
  if (complete) return std::nullopt;
  return std::string("unexpected EOF");
}

// Walks a copy whose length never changes, since four hex digits are replaced by four, so
// positions stay valid throughout. A high surrogate directly followed by an escaped low one is a
// pair and is kept.
std::string replace_lone_surrogates(std::string_view body) {
  std::string out(body);
  // Reads four hex digits into v, or returns false if the text ends first or another byte turns
  // up. c | 0x20 folds capitals onto small letters: 'D' gives 'd' - 'a' + 10 = 13.
  auto hex4 = [&](size_t at, unsigned& v) {
    if (at + 4 > out.size()) return false;
    v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = out[k];
      if (!is_hex(c)) return false;
      v = v * 16 + unsigned(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return true;
  };
  // Back slashes of valid JSON only occur inside strings.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '\\') continue;
    if (out[i + 1] != 'u') {
      ++i;
      continue;
    }
    unsigned u = 0;
    if (!hex4(i + 2, u)) continue;
    if (u >= 0xD800 && u <= 0xDBFF) {
      unsigned low = 0;
      if (i + 7 < out.size() && out[i + 6] == '\\' && out[i + 7] == 'u' && hex4(i + 8, low) &&
          low >= 0xDC00 && low <= 0xDFFF) {
        // With the loop's own ++i this passes the twelve bytes of both escapes.
        i += 11;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) out.replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

}  // namespace zorvik::json
