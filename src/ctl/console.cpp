/*
 * Formats what the commands print and ends the process on fatal errors. Colour is decided in one
 * place, paint, which the marks, table cells and error prefix go through. WriteTable measures all
 * rows before it writes the first.
 */
#include "ctl/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include "base/text.h"

namespace zorvik::ctl {

// Only the addresses of the streams are kept, so both must outlive the Console.
Console::Console(std::ostream& out, std::ostream& err, std::function<bool()> color_enabled)
    : out_(&out), err_(&err), color_(std::move(color_enabled)) {}

std::string Console::paint(Color c, std::string_view text) const {
  if (!color()) return std::string(text);
  std::string_view code;
  switch (c) {
    case Color::kRed: code = "31"; break;
    case Color::kGreen: code = "32"; break;
    case Color::kYellow: code = "33"; break;
    case Color::kDim: code = "2"; break;
  }
  // The leading 0 clears earlier attributes before the colour is set, and the closing sequence
  // resets it: green "ja" becomes ESC[0;32mja ESC[0m without the blank.
  std::string s = "\x1b[0;";
  s.append(code).append("m").append(text).append("\x1b[0m");
  return s;
}

void Console::die(std::string_view message) const {
  out_->flush();
  std::fflush(stdout);
  *err_ << paint(Color::kRed, "Fehler: ") << message << '\n';
  err_->flush();
  std::fflush(stderr);
  // Skips destructors and exit handlers, which is why both streams and stdio are flushed by hand
  // above.
  std::_Exit(1);
}

bool colorEnabled() {
  if (const char* v = std::getenv("NO_COLOR"); v != nullptr && *v != '\0') return false;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  // A pipe or regular file is no character device, so redirected output stays free of escape
  // sequences.
  return S_ISCHR(st.st_mode);
}

Console StdConsole() { return Console(std::cout, std::cerr, colorEnabled); }

std::string pad_right(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = text::count_chars(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

void WriteTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows)
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      // Rows may differ in length; the width list grows to the longest seen.
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], text::count_chars(row[i]));
    }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i)
      line += i + 1 < row.size() ? pad_right(row[i], widths[i] + 2) : row[i];
    out << line << '\n';
  }
}

Result<std::string> genPassword(size_t length, const crypto::IndexSource& source) {
  std::string pw;
  pw.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    // The source must return an index below the given size, as the result indexes the alphabet
    // unchecked. One failed draw discards the characters so far.
    auto k = source ? source(kPasswordAlphabet.size()) : crypto::RandomIndex(kPasswordAlphabet.size());
    if (!k) return fail(k.error());
    pw.push_back(kPasswordAlphabet[*k]);
  }
  return pw;
}

}  // namespace zorvik::ctl
