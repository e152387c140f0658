#pragma once
// Text helpers whose exact behaviour callers rely on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::text {

// Unicode-aware trimming and splitting (white space as Unicode defines it).
std::string_view trim_space(std::string_view s);
std::vector<std::string_view> fields(std::string_view s);

// The parts with sep between them.
std::string join(std::span<const std::string> parts, std::string_view sep);

std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ci(std::string_view s, std::string_view prefix);

// Decimal integer with an optional sign; nullopt for empty text, other
// characters or overflow.
std::optional<int64_t> parse_int(std::string_view s);
// Strict id: digits only, no sign, greater than zero, fits uint64.
std::optional<uint64_t> parse_id(std::string_view s);

// Whether s holds an ASCII control character (below U+0020, or DEL).
bool has_control(std::string_view s);

// Number of code points (invalid bytes count one each).
size_t count_chars(std::string_view s);

// s in double quotes with backslash escapes, the way error texts quote a
// value ("%q"): \" \\ \n \t …, other control bytes and invalid UTF-8 as
// \xNN; printable non-ASCII characters stay as they are.
std::string quote(std::string_view s);

// s as one argument of a POSIX shell command line: in single quotes, each
// "'" written as '\'', so no character of s is shell syntax.
std::string shell_quote(std::string_view s);

// At most max_bytes of s, cut at a character boundary; invalid UTF-8 and
// NUL bytes become U+FFFD, so PostgreSQL always accepts the text.
std::string CutUTF8(std::string_view s, size_t max_bytes);

// s with & < > " ' written as entities, for HTML text and attribute values.
std::string escape_html(std::string_view s);

// The shortest path lexically equal to p, the way Go's path.Clean has it:
// repeated slashes fold, "." elements go, ".." removes the element before
// it and vanishes at the root of a rooted path; a relative path keeps the
// ".." elements that climb above it, and an empty result is ".". Nothing
// on disk is consulted.
std::string CleanPath(std::string_view p);
// The last element of p, as Go's path.Base has it: trailing slashes go
// first, "" is "." and a path of slashes only is "/".
std::string_view PathBase(std::string_view p);

// A DNS host name as written: dot-separated labels (IsHostLabel), at most
// 253 bytes in all. No trimming, no trailing dot, no case folding.
bool IsHostName(std::string_view s);
// 1 to 63 ASCII letters, digits and hyphens, not beginning or ending with a
// hyphen.
bool IsHostLabel(std::string_view label);

}  // namespace zorvik::text
