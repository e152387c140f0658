#pragma once
// Content types told from bytes and from file names.

#include <string_view>

namespace zorvik::http {

// The content type of data by the WHATWG MIME Sniffing rules as browsers
// apply them to a resource without a declared type: at most the first 512
// bytes count. HTML, XML, PDF, PostScript, text with a byte order mark,
// the image types (ICO, BMP, GIF, WebP, PNG, JPEG), a few audio, video,
// font and archive signatures; otherwise "text/plain; charset=utf-8" when
// no binary byte occurs, else "application/octet-stream". Never an SVG:
// to the rules that is XML.
std::string_view DetectContentType(std::string_view data);

// The type of a file name's extension (letter case ignored) among the
// common web types; empty for any other.
std::string_view TypeByExtension(std::string_view name);

}  // namespace zorvik::http
