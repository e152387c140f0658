/*
 * Builds the text of a statement piece by piece in one buffer, doubling quotes wherever a name or
 * a nested statement is wrapped in them. Problems are kept beside the text rather than returned,
 * so calls can be chained without checks and the outcome read from invalid() at the end. The first
 * reason recorded stays and later ones are dropped. The text goes on growing after a problem, so
 * text() alone does not tell whether the statement may run.
 */
#include "db/sql.h"

#include <vector>

namespace zorvik::db {

namespace {
constexpr size_t kMaxIdentifier = 63;  // NAMEDATALEN - 1
}  // namespace

DynamicSql& DynamicSql::add(const DynamicSql& piece) {
  text_.append(piece.text_);
  if (invalid_.empty()) invalid_ = piece.invalid_;
  return *this;
}

DynamicSql& DynamicSql::ident(std::string_view name) {
  if (invalid_.empty()) {
    if (name.empty())
      invalid_ = "empty identifier";
    else if (name.find('\0') != std::string_view::npos)
      invalid_ = "identifier contains a NUL byte";
    else if (name.size() > kMaxIdentifier)
      // PostgreSQL would cut it and act on another name.
      invalid_ = "identifier longer than 63 bytes: " + std::string(name);
  }
  // Runs for a refused name too; only invalid_ marks the statement. An inner quote is doubled, so
  // a"b is written as "a""b".
  text_.push_back('"');
  for (char c : name) {
    if (c == '"') text_.push_back('"');
    text_.push_back(c);
  }
  text_.push_back('"');
  return *this;
}

DynamicSql& DynamicSql::placeholder(size_t n) {
  text_.push_back('$');
  text_.append(std::to_string(n));
  return *this;
}

DynamicSql& DynamicSql::integer(long long n) {
  text_.append(std::to_string(n));
  return *this;
}

namespace {
bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// With offset 3 and count 2, the fragment a = $1 AND b = $2 is appended as a = $4 AND b = $5.
DynamicSql& DynamicSql::add_renumbered(Sql fragment, size_t offset, size_t count) {
  const std::string_view f = fragment.text;
  std::vector<bool> used(count, false);
  auto invalid = [&](std::string why) {
    if (invalid_.empty()) invalid_ = "fragment \"" + std::string(f) + "\": " + why;
  };
  // The quote character that is open, or 0 outside quotes. A doubled quote closes and reopens at
  // once, so the text after it still counts as quoted.
  char quote = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    if (quote) {
      if (c == quote) quote = 0;
      text_.push_back(c);
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      text_.push_back(c);
      continue;
    }
    // $n, but not the tail of an identifier such as a$1.
    if (c == '$' && i + 1 < f.size() && digit(f[i + 1]) && (i == 0 || !ident_char(f[i - 1]))) {
      // The first loop stops as soon as n exceeds count, which keeps a long run of digits from
      // overflowing; the second only skips the digits left over.
      size_t j = i + 1, n = 0;
      while (j < f.size() && digit(f[j]) && n <= count) n = n * 10 + size_t(f[j++] - '0');
      while (j < f.size() && digit(f[j])) ++j;
      if (n == 0 || n > count) {
        invalid("$" + std::string(f.substr(i + 1, j - i - 1)) + " has no parameter (" +
                std::to_string(count) + " given)");
      } else {
        used[n - 1] = true;
        placeholder(offset + n);
      }
      // Leaves i on the last digit, since the loop's own ++i then steps past it.
      i = j - 1;
      continue;
    }
    text_.push_back(c);
  }
  for (size_t k = 0; k < count; ++k)
    if (!used[k]) invalid("parameter $" + std::to_string(k + 1) + " is not used");
  return *this;
}

DynamicSql& DynamicSql::quoted(const DynamicSql& piece) {
  if (invalid_.empty()) invalid_ = piece.invalid_;
  text_.push_back('\'');
  for (char c : piece.text_) {
    if (c == '\'') text_.push_back('\'');
    text_.push_back(c);
  }
  text_.push_back('\'');
  return *this;
}

}  // namespace zorvik::db
