/*
 * Tells a content type from the first bytes of some data or, separately, from a file name. For
 * bytes, the data is cut to a fixed prefix and tried against the HTML tags, then the masked
 * signatures; the first hit decides, and a scan for binary bytes settles what is left. For names,
 * the lowercased extension is looked up in a table. Both return views of string literals, so a
 * result stays valid after the input is gone.
 */
#include "http/sniff.h"

#include <algorithm>

#include "base/text.h"

namespace zorvik::http {
namespace {

constexpr size_t kSniffLen = 512;

// Form feed is a blank here, but vertical tab (0x0B) is not: binary_byte() counts it as binary.
bool is_ws(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

std::string_view skip_ws(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && is_ws(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// A pattern under a mask: data & mask == pattern, byte by byte; data must
// be at least as long as the pattern.
struct Masked {
  // mask must be as long as pattern, since match() indexes both by the pattern's length.
  std::string_view mask, pattern, type;
  bool after_blanks = false;  // leading white space skipped first
  bool match(std::string_view d) const {
    // Skipped before the length check, so blanks never count towards the pattern's length.
    if (after_blanks) d = skip_ws(d);
    if (d.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i)
      if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
          static_cast<unsigned char>(pattern[i]))
        return false;
    return true;
  }
};

using namespace std::string_view_literals;

// An HTML tag at the start (after white space), letters in any case,
// followed by a blank or ">".
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

// Wants one byte beyond the tag, to tell whole tags from prefixes: "<b>" matches "<B", while
// "<body>" does not, as an "o" follows, and goes on to match "<BODY".
bool html_tag(std::string_view d, std::string_view tag) {
  d = skip_ws(d);
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char b = d[i];
    // Folds case only where the tag has a capital, so the tags in the table must be in capitals.
    if (tag[i] >= 'A' && tag[i] <= 'Z' && b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    if (b != tag[i]) return false;
  }
  const char next = d[tag.size()];
  return next == ' ' || next == '>';
}

constexpr std::string_view kFF4 = "\xFF\xFF\xFF\xFF"sv;
// A zero in a mask skips a byte, as for the four between "RIFF" and "WAVE". Byte order marks need
// four bytes of data though only two or three are compared. The literals are split before "AIFF"
// and "AVI " because the hex escape would otherwise take the A as another digit.
constexpr Masked kSignatures[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, "application/postscript"},
    // Byte order marks.
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
    // Images.
    {kFF4, "\x00\x00\x01\x00"sv, "image/x-icon"},
    {kFF4, "\x00\x00\x02\x00"sv, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"},
    // Audio and video.
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv,
     "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"},
    {kFF4, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    // Fonts.
    {kFF4, "OTTO"sv, "font/otf"},
    {kFF4, "\x00\x01\x00\x00"sv, "font/ttf"},
    {kFF4, "wOFF"sv, "font/woff"},
    {kFF4, "wOF2"sv, "font/woff2"},
    // Archives.
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, "application/x-gzip"},
    {kFF4, "PK\x03\x04"sv, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {kFF4, "\x00\x61\x73\x6D"sv, "application/wasm"},
};

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so does
// everything from 0x20 up, including the high bytes of UTF-8.
bool binary_byte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Keys carry the dot and must be lower case to be found.
constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLen));
  for (std::string_view tag : kHTMLTags)
    if (html_tag(data, tag)) return "text/html; charset=utf-8";
  for (const Masked& s : kSignatures)
    if (s.match(data)) return s.type;
  // Empty data matches nothing above and has no binary byte, so it ends as plain text.
  if (std::ranges::any_of(data, [](char b) { return binary_byte(static_cast<unsigned char>(b)); }))
    return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string_view TypeByExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "a.d/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return {};
  const std::string ext = text::to_lower_ascii(name.substr(dot));
  for (const auto& [e, type] : kExtensions)
    if (e == ext) return type;
  return {};
}

}  // namespace zorvik::http
