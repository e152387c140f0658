/*
 * Answers a request with one regular file, and holds the date and range helpers this needs.
 * ServeFile opens the file, sets the headers that describe it, then checks the preconditions,
 * If-Range and Range in that order before it streams the chosen bytes from the same descriptor. It
 * returns false only before it has touched the answer, so the caller can still give its own; true
 * means the answer was dealt with, even if it broke off midway. Dates are compared in whole
 * seconds.
 */
#include "http/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/text.h"
#include "http/context.h"
#include "http/sniff.h"

namespace zorvik::http {
namespace {

constexpr size_t kPiece = 64 * 1024;
// Sunday comes first because weekday::c_encoding() counts it as 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Counts the fields as UTC: 6 Nov 1994 08:49:37 is day 9075, so 9075 * 86400 + 31777 = 784111777.
// Month names must match in case.
std::optional<int64_t> to_unix(int y, std::string_view mon, int d, int h, int mi, int s) {
  const auto* m = std::ranges::find(kMonths, mon);
  if (m == std::end(kMonths)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y),
                                        std::chrono::month(unsigned(m - std::begin(kMonths)) + 1),
                                        std::chrono::day(unsigned(d))};
  // ok() refuses days such as 31 Feb. Second 60, a leap second, is let through and equals second 0
  // of the next minute.
  if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return int64_t(days) * 86400 + h * 3600 + mi * 60 + s;
}

// A range value: digits only.
std::optional<uint64_t> range_number(std::string_view s) {
  // "bytes=-" also ends here, with an empty string, and so is no range.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  auto v = text::parse_int(s);
  if (!v || *v < 0) return std::nullopt;
  return uint64_t(*v);
}

// Owns the descriptor through every return of ServeFile; a copy would close it twice.
struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

// An answer without the file's own type, which would describe the body;
// true, as ServeFile returns once it answered.
bool plain(Context& c, int status, std::string_view text) {
  c.response_headers().erase("Content-Type");
  // A 304 has no body, so text is ignored; the If-None-Match check relies on this when it passes
  // one text for both 304 and 412.
  if (status == 304) {
    c.data(304, {}, {});
  } else {
    c.string(status, text);
  }
  return true;
}

}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  const auto tp = std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
  // floor, not truncation, keeps the time of day positive before 1970: -1 gives 31 Dec 1969
  // 23:59:59.
  const auto days = std::chrono::floor<std::chrono::days>(tp);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(tp - days);
  const std::chrono::weekday wd(days);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1].data(), int(ymd.year()),
                int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  const std::string t(text);
  char wd[16] = {}, mon[4] = {};
  // used is set by %n only once the whole format has matched, "GMT" included, so comparing it with
  // the size refuses a missing zone and trailing text alike. It is reset before each further try.
  // The weekday is read but not checked against the date.
  int d = 0, y = 0, h = 0, mi = 0, s = 0, used = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(t.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wd, &d, mon, &y,
                  &h, &mi, &s, &used) == 7 &&
      size_t(used) == t.size())
    return to_unix(y, mon, d, h, mi, s);
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69-99 are 19xx.
  used = 0;
  if (std::sscanf(t.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", wd, &d, mon, &y,
                  &h, &mi, &s, &used) == 7 &&
      size_t(used) == t.size())
    return to_unix(y + (y >= 69 ? 1900 : 2000), mon, d, h, mi, s);
  // asctime: "Sun Nov  6 08:49:37 1994"
  used = 0;
  // A blank in the format matches any run of white space, which takes in the padded day of "Nov
  // 6".
  if (std::sscanf(t.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wd, mon, &d, &h, &mi,
                  &s, &y, &used) == 7 &&
      size_t(used) == t.size())
    return to_unix(y, mon, d, h, mi, s);
  return std::nullopt;
}

// No value means the header is to be ignored and the whole file sent; a length of 0 means the
// range lies outside the file. Of 1000 bytes, "bytes=-200" gives first 800, length 200, and
// "bytes=900-2000" is clipped to first 900, length 100.
std::optional<ByteRange> ParseRange(std::string_view h, uint64_t size) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto a = text::trim_space(h.substr(0, dash));
  const auto b = text::trim_space(h.substr(dash + 1));
  if (a.empty()) {
    auto n = range_number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{};
    const uint64_t len = std::min(*n, size);
    return ByteRange{size - len, len};
  }
  auto first = range_number(a);
  if (!first) return std::nullopt;
  // Guards against size - 1 wrapping round for an empty file.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = range_number(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  // Must precede the subtraction: with first 2000 in 1000 bytes, last is 999 and the length would
  // wrap.
  if (*first >= size) return ByteRange{};
  return ByteRange{*first, last - *first + 1};
}

bool ServeFile(Context& c, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Closer closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so size and bytes belong to the same file even if the
  // path is replaced meanwhile. Directories open for reading too, and are refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t size = uint64_t(st.st_size);
  const int64_t mtime = int64_t(st.st_mtim.tv_sec);

  if (c.response_header("Content-Type").empty()) {
    std::string_view type = TypeByExtension(path);
    if (type.empty()) {
      char head[512];
      // A failed read counts as empty data. type may outlive head, as it views a literal.
      const ssize_t n = ::pread(fd, head, sizeof head, 0);
      type = DetectContentType(std::string_view(head, n > 0 ? size_t(n) : 0));
    }
    c.set_header("Content-Type", type);
  }
  c.set_header("Accept-Ranges", "bytes");
  // The Unix epoch stands for a file time that is not known.
  const bool dated = mtime > 0;
  if (dated) c.set_header("Last-Modified", FormatHTTPDate(mtime));

  // No entity tags: If-Match and If-None-Match can only match "*", which any
  // existing file does.
  const bool read_method = c.method() == "GET" || c.method() == "HEAD";
  // In both pairs of headers, the date is looked at only when the first one is empty; a date that
  // does not parse counts as absent.
  if (auto im = text::trim_space(c.header("If-Match")); !im.empty()) {
    if (im != "*") return plain(c, 412, "412 precondition failed");
  } else if (auto ius = ParseHTTPDate(c.header("If-Unmodified-Since")); ius && dated && mtime > *ius) {
    return plain(c, 412, "412 precondition failed");
  }
  if (auto inm = text::trim_space(c.header("If-None-Match")); !inm.empty()) {
    if (inm == "*") return plain(c, read_method ? 304 : 412, "412 precondition failed");
  } else if (auto ims = ParseHTTPDate(c.header("If-Modified-Since"));
             ims && read_method && dated && mtime <= *ims) {
    return plain(c, 304, {});
  }

  ByteRange range{0, size};
  int status = 200;
  bool range_applies = read_method;
  // The date must equal the file's exactly. An entity tag does not parse as a date, so it turns
  // the range off and the whole file is sent.
  if (auto ir = c.header("If-Range"); !ir.empty()) {
    auto when = ParseHTTPDate(ir);
    range_applies = range_applies && when && dated && *when == mtime;
  }
  if (auto h = c.header("Range"); !h.empty() && range_applies) {
    if (auto r = ParseRange(h, size)) {
      if (r->length == 0) {
        c.set_header("Content-Range", "bytes */" + std::to_string(size));
        return plain(c, 416, "invalid range: failed to overlap");
      }
      range = *r;
      status = 206;
      // The last position is inclusive: first 800 and length 200 of 1000 give "bytes
      // 800-999/1000".
      c.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                        std::to_string(range.first + range.length - 1) + "/" +
                                        std::to_string(size));
    }
  }
  if (!c.start_stream(status, {}, range.length)) return true;
  std::string buf(std::min<uint64_t>(kPiece, std::max<uint64_t>(range.length, 1)), '\0');
  uint64_t offset = range.first, left = range.length;
  while (left > 0) {
    // Reads may come back short, so the position moves by what was read. 150000 bytes take at
    // least three reads: 65536, 65536 and 18928.
    const ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(left, buf.size()), off_t(offset));
    if (n <= 0) return true;  // the file shrank; the client sees a short body
    if (!c.write_stream(std::string_view(buf.data(), size_t(n)))) return true;
    offset += uint64_t(n);
    left -= uint64_t(n);
  }
  return true;
}

}  // namespace zorvik::http
