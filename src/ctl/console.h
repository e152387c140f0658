#pragma once
// What every command of zorvikctl shares on its way out: the two streams,
// colour, the marks, the fatal exit, column tables and generated passwords.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/random.h"

namespace zorvik::ctl {

enum class Color { kRed, kGreen, kYellow, kDim };

inline constexpr std::string_view kMarkOk = "✔";
inline constexpr std::string_view kMarkWarn = "⚠";
inline constexpr std::string_view kMarkFail = "✘";
inline constexpr std::string_view kMarkChange = "~";

// Colour is asked for anew at every use: NO_COLOR and whether standard
// output is a terminal may differ between two runs of one process only in
// tests, which pass their own decision.
class Console {
 public:
  Console(std::ostream& out, std::ostream& err, std::function<bool()> color_enabled);

  std::ostream& out() const { return *out_; }
  std::ostream& err() const { return *err_; }
  bool color() const { return color_ && color_(); }
  // The text in the colour's escape sequences, or bare without colour.
  std::string paint(Color c, std::string_view text) const;
  // "ja" in green or "nein" in red.
  std::string bool_mark(bool v) const { return v ? paint(Color::kGreen, "ja") : paint(Color::kRed, "nein"); }
  // "Fehler: " and the message on the error stream, then exit status 1 at
  // once. Standard output is flushed first: what a command printed before
  // its failure still reaches a pipe.
  [[noreturn]] void die(std::string_view message) const;

 private:
  std::ostream* out_;
  std::ostream* err_;
  std::function<bool()> color_;
};

// Off when NO_COLOR is set to a non-empty value, else on exactly when
// standard output is a terminal.
bool colorEnabled();

// The process's own standard output and error with colorEnabled.
Console StdConsole();

// Rows of cells written column-aligned: every column but the last as wide
// as its widest cell plus two blanks; widths count characters (escape
// sequences of coloured cells included).
void WriteTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows);

// length characters from letters and digits without I, O, l, o, 0 and 1,
// each drawn uniformly; source defaults to the system's random source.
// Fails only when the source does.
Result<std::string> genPassword(size_t length, const crypto::IndexSource& source = {});
inline constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";

// Left-aligned to width characters; a longer text is not cut.
std::string pad_right(std::string_view s, size_t width);

}  // namespace zorvik::ctl
