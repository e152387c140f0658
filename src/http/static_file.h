#pragma once
// A file on disk served as a static file server serves it: content type,
// Last-Modified, conditional requests and one byte range, the body read
// piece by piece so that memory stays flat whatever the size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::http {

class Context;

// False, with nothing answered, when path cannot be opened or is not a
// regular file: the caller gives its own 404. Otherwise the answer is made:
// - Content-Type as the caller set it, else by the name's extension, else
//   sniffed from the first 512 bytes (DetectContentType);
// - Last-Modified from the file's time and Accept-Ranges "bytes";
// - If-Unmodified-Since later than the file's time: 412; If-Modified-Since
//   not earlier than it (GET and HEAD): 304 without a body;
// - Range "bytes=a-b", "bytes=a-" or "bytes=-n" (honoured unless an
//   If-Range date differs from Last-Modified): 206 with Content-Range, or
//   416 with "bytes */size" when it lies outside the file. A malformed
//   header or a list of several ranges is ignored and the whole file sent.
bool ServeFile(Context& c, const std::string& path);

// IMF-fixdate, "Tue, 15 Dec 2026 18:00:00 GMT".
std::string FormatHTTPDate(int64_t unix_seconds);
// IMF-fixdate, the obsolete RFC 850 and asctime forms; nullopt otherwise.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};
// The one range of a Range header within size: nullopt for a header that
// is not one such range (ignored); an empty range (length 0) for one that
// lies wholly outside the file (416).
std::optional<ByteRange> ParseRange(std::string_view header, uint64_t size);

}  // namespace zorvik::http
