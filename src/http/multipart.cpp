/*
 * Reads multipart/form-data bodies in three ways: from a body whole in memory, from pieces into
 * memory and temporary files, and part by part as pieces arrive. All three take the boundary with
 * boundary_of and turn part headers into names with add_header and name_part. The two that work on
 * pieces share FormCursor, which needs a fixed order: open() once, then next_head() and piece()
 * until it comes back empty, for each part. FormSpooler runs that loop to the end in one go, while
 * PassThroughForm keeps it in a shared State that its caller moves along.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/text.h"

namespace zorvik::http {
namespace {

// The cast to unsigned matters: where char is signed, a byte above 127 would be negative and be
// judged by the wrong range test.
bool token_char(char ch) {
  const auto u = static_cast<unsigned char>(ch);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(ch) == std::string_view::npos;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

struct Param {
  std::string key;  // lower case
  std::string value;
};

// The parameters after the first ";"; nullopt when one is malformed.
std::optional<std::vector<Param>> params_of(std::string_view header) {
  std::vector<Param> out;
  const size_t semi = header.find(';');
  if (semi == std::string_view::npos) return out;
  std::string_view s = header.substr(semi + 1);
  for (;;) {
    skip_blanks(s);
    if (s.empty()) return out;
    if (s.front() == ';') {  // an empty parameter, as some clients send
      s.remove_prefix(1);
      continue;
    }
    size_t k = 0;
    while (k < s.size() && token_char(s[k])) ++k;
    // The "=" must follow the key directly, so "name=x" passes while "name" alone or "name =x"
    // makes the whole header malformed.
    if (k == 0 || k >= s.size() || s[k] != '=') return std::nullopt;
    Param p{text::to_lower_ascii(s.substr(0, k)), {}};
    s.remove_prefix(k + 1);
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        const char ch = s.front();
        s.remove_prefix(1);
        if (ch == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next character as it stands, so a quoted a\"b gives a"b and the
        // inner quote does not close the value.
        if (ch == '\\' && !s.empty()) {
          p.value.push_back(s.front());
          s.remove_prefix(1);
        } else {
          p.value.push_back(ch);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      size_t v = 0;
      while (v < s.size() && token_char(s[v])) ++v;
      // An unquoted value needs at least one character; an empty one has to be written as "".
      if (v == 0) return std::nullopt;
      p.value = std::string(s.substr(0, v));
      s.remove_prefix(v);
    }
    out.push_back(std::move(p));
    skip_blanks(s);
    if (s.empty()) return out;
    // After a value only blanks, a ";" or the end may come, so a="x"y is refused rather than cut
    // to x.
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
  }
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded, UTF-8 or US-ASCII only.
std::optional<std::string> extended_value(std::string_view v) {
  // In utf-8'en'%41b the quotes are at 5 and 8, the language between them is ignored, and decoding
  // starts at 9 and gives "Ab".
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = text::to_lower_ascii(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Both hex digits must lie inside v: for a "%" at i the last index read is i + 2, so a value
    // ending in "%4" is refused.
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = hex_value(v[i + 1]), lo = hex_value(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// One line of s up to "\n" (a "\r" before it dropped); s moves past it.
// nullopt when no line end is left.
std::optional<std::string_view> next_line(std::string_view& s) {
  const size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = s.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  s.remove_prefix(nl + 1);
  return line;
}

// After a delimiter: "--" closes, white space then a line end opens a part.
enum class After { kPart, kClose, kBad };
After after_delimiter(std::string_view& s) {
  // Nothing is consumed here, since reading stops at the closing delimiter and whatever follows it
  // is ignored.
  if (s.starts_with("--")) return After::kClose;
  skip_blanks(s);
  if (s.starts_with("\r\n")) {
    s.remove_prefix(2);
    return After::kPart;
  }
  if (s.starts_with("\n")) {
    s.remove_prefix(1);
    return After::kPart;
  }
  return After::kBad;
}

Result<std::string> boundary_of(std::string_view content_type) {
  if (MediaType(content_type) != "multipart/form-data")
    return fail("multipart: not a multipart/form-data body");
  auto boundary = MediaTypeParam(content_type, "boundary");
  // 70 characters is the longest boundary the MIME standard allows. The cap also bounds the
  // delimiter, and with it the bytes FormCursor must hold back.
  if (!boundary || boundary->empty() || boundary->size() > 70)
    return fail("multipart: no boundary in the content type");
  return std::move(*boundary);
}

// The headers of one part that matter here.
struct PartHead {
  std::string disposition;
  std::string content_type;
};

// Called once for each header line of a part. A repeated header overwrites the earlier one, other
// names are ignored, and a line without a colon fails the whole form.
Status add_header(PartHead& head, std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail("multipart: malformed part header");
  const std::string_view name = text::trim_space(line.substr(0, colon));
  const std::string_view value = text::trim_space(line.substr(colon + 1));
  if (text::iequals_ascii(name, "Content-Disposition")) head.disposition = std::string(value);
  if (text::iequals_ascii(name, "Content-Type")) head.content_type = std::string(value);
  return {};
}

// Name and file name of a form-data part; false for a part that belongs
// to no field (another disposition, or no name): it is skipped.
template <class Part>
bool name_part(Part& part, const PartHead& head) {
  if (MediaType(head.disposition) != "form-data") return false;
  // A missing parameter and an empty one both end up as "". A malformed disposition also yields no
  // name, so such a part is skipped rather than failing the form.
  part.name = MediaTypeParam(head.disposition, "name").value_or("");
  part.filename = MediaTypeParam(head.disposition, "filename").value_or("");
  part.content_type = head.content_type;
  return !part.name.empty();
}

std::string errno_text(std::string_view what) {
  return "multipart: " + std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::string MediaType(std::string_view header) {
  // Without a ";" find gives npos and substr takes the whole header. The result is lower case, so
  // callers compare it with lower-case literals.
  return text::to_lower_ascii(text::trim_space(header.substr(0, header.find(';'))));
}

std::optional<std::string> MediaTypeParam(std::string_view header, std::string_view param) {
  auto params = params_of(header);
  if (!params) return std::nullopt;
  const std::string key = text::to_lower_ascii(param);
  // The extended form, such as filename*, wins over the plain one wherever it stands in the
  // header. If it does not decode, the search goes on and the plain value serves as fallback.
  for (const auto& p : *params)
    if (p.key == key + "*")
      if (auto v = extended_value(p.value)) return v;
  for (const auto& p : *params)
    if (p.key == key) return p.value;
  return std::nullopt;
}

const FormPart* MultipartForm::file(std::string_view name) const {
  // A part counts as a file only with a non-empty file name; one sent with filename="" is found by
  // value() instead. With repeated names the first match wins.
  for (const auto& p : parts)
    if (p.name == name && !p.filename.empty()) return &p;
  return nullptr;
}

std::optional<std::string_view> MultipartForm::value(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name && p.filename.empty()) return p.body;
  return std::nullopt;
}

Result<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body) {
  auto boundary = boundary_of(content_type);
  if (!boundary) return fail(boundary.error());
  const std::string dash = "--" + *boundary;
  // The line feed belongs to the delimiter, so the boundary text in the middle of a line does not
  // end a part. A CR before it is cut separately, which lets bare LF line ends work too.
  const std::string delimiter = "\n" + dash;

  // The preamble before the first delimiter is skipped.
  size_t at = body.starts_with(dash) ? 0 : std::string_view::npos;
  if (at == std::string_view::npos) {
    at = body.find(delimiter);
    if (at == std::string_view::npos) return fail("multipart: no boundary in the body");
    // Steps over the line feed so that at points to the dashes, as it does when the body starts
    // with them. With boundary X and body "hi" LF "--X", find gives 2, at becomes 3 and rest
    // starts at 6.
    at += 1;
  }
  std::string_view rest = body.substr(at + dash.size());
  MultipartForm form;
  for (;;) {
    const After next = after_delimiter(rest);
    if (next == After::kClose) return form;
    if (next == After::kBad) return fail("multipart: malformed boundary line");
    PartHead head;
    for (;;) {
      auto line = next_line(rest);
      if (!line) return fail("multipart: the headers of a part do not end");
      if (line->empty()) break;
      if (auto st = add_header(head, *line); !st) return fail(st.error());
    }
    const size_t end = rest.find(delimiter);
    if (end == std::string_view::npos) return fail("multipart: the body does not end");
    std::string_view content = rest.substr(0, end);
    // Only one CR goes, the one that belongs to the line end before the delimiter; further ones
    // are content.
    if (content.ends_with('\r')) content.remove_suffix(1);
    FormPart part;
    // A part without a field name is dropped, yet its headers and content were still parsed, so
    // errors in it fail the form.
    if (name_part(part, head)) {
      part.body = content;
      form.parts.push_back(std::move(part));
    }
    rest.remove_prefix(end + delimiter.size());
  }
}

// --- a form read as it arrives ---------------------------------------------

struct SpooledPart::File {
  int fd = -1;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// Each call makes a reader that starts at the beginning and keeps its own position; copies of one
// reader share that position. The reader holds the blocks or the file itself, so it may outlive
// the part. It returns 0 at the end.
std::function<Result<size_t>(char*, size_t)> SpooledPart::source() const {
  auto pos = std::make_shared<uint64_t>(0);
  if (!file_) {
    struct At {
      size_t block = 0;
      size_t offset = 0;
    };
    auto at = std::make_shared<At>();
    auto blocks = memory_ ? memory_ : std::make_shared<const std::vector<std::string>>();
    return [blocks, at](char* buf, size_t cap) -> Result<size_t> {
      size_t n = 0;
      // Fills buf across block borders: with blocks of 5 and 3 bytes and a cap of 6, the first
      // call gives 5 + 1 bytes and the second the last 2.
      while (n < cap && at->block < blocks->size()) {
        const std::string& b = (*blocks)[at->block];
        const size_t k = std::min(cap - n, b.size() - at->offset);
        std::memcpy(buf + n, b.data() + at->offset, k);
        n += k;
        at->offset += k;
        if (at->offset == b.size()) {
          ++at->block;
          at->offset = 0;
        }
      }
      return n;
    };
  }
  return [file = file_, size = size_, pos](char* buf, size_t cap) -> Result<size_t> {
    // Bounded by the recorded size, so the end is known without a read. pread takes its own offset
    // and leaves the descriptor's alone, so several readers can share one file.
    const size_t want = std::min<uint64_t>(cap, size - *pos);
    if (want == 0) return size_t{0};
    for (;;) {
      const ssize_t n = ::pread(file->fd, buf, want, static_cast<off_t>(*pos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_text("read a spilled part"));
      // want is above zero here, so a read of nothing means the file is shorter than the size
      // counted while it was written. Reporting it as the end would pass off cut content as
      // complete.
      if (n == 0) return fail("multipart: a spilled part ends early");
      *pos += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
  };
}

// Matches come in the order they were sent. The pointers lead into parts, so they hold only while
// the form lives and that vector is not changed.
std::vector<const SpooledPart*> SpooledForm::files(std::string_view name) const {
  std::vector<const SpooledPart*> out;
  for (const auto& p : parts)
    if (p.name == name && !p.filename.empty()) out.push_back(&p);
  return out;
}

// Reads a form off the body with a small window: what may still be the
// start of a delimiter stays, everything before it goes on. The spooled
// form and the pass-through form both read through it.
class FormCursor {
 public:
  FormCursor(BodyPieces next, std::string_view boundary, uint64_t max_values)
      : next_(std::move(next)),
        dash_("--" + std::string(boundary)),
        delimiter_("\n" + dash_),
        max_values_(max_values) {}

  // Up to the first delimiter; the preamble is dropped.
  Status open() {
    // A delimiter at the very start has no line feed before it, so it is checked apart, once
    // enough bytes are there to compare. A body that ends sooner falls through to the search,
    // which reports the missing boundary.
    while (avail().size() < dash_.size()) {
      auto m = more();
      if (!m) return fail(m.error());
      if (!*m) break;
    }
    if (avail().starts_with(dash_)) {
      consume(dash_.size());
      return {};
    }
    for (;;) {
      const std::string_view a = avail();
      if (const size_t p = a.find(delimiter_); p != std::string_view::npos) {
        consume(p + delimiter_.size());
        return {};
      }
      // Drops the preamble as it goes but keeps a delimiter's length, so one split between two
      // pieces is still found.
      if (a.size() > delimiter_.size()) consume(a.size() - delimiter_.size());
      auto m = more();
      if (!m) return fail(m.error());
      if (!*m) return fail("multipart: no boundary in the body");
    }
  }

  // The head of the part after the delimiter just passed; nullopt at the
  // closing one. The content of the part before must have been read to
  // its end.
  Result<std::optional<PartHead>> next_head() {
    auto next = after_delimiter();
    if (!next) return fail(next.error());
    if (*next == After::kClose) return std::optional<PartHead>();
    if (*next == After::kBad) return fail("multipart: malformed boundary line");
    PartHead head;
    if (auto st = headers(head); !st) return fail(st.error());
    // Opens the content for piece(), which gives nothing while ended_ is set; it is cleared only
    // after the headers were read in full.
    ended_ = false;
    return std::optional<PartHead>(std::move(head));
  }

  // The next stretch of the current part's content, valid until the next
  // call; empty once the part has ended (its delimiter is passed then).
  Result<std::string_view> piece() {
    if (ended_) return std::string_view();
    for (;;) {
      const std::string_view a = avail();
      if (const size_t p = a.find(delimiter_); p != std::string_view::npos) {
        // For "ab" CR LF "--X" p is 3 and end is 2, so "ab" is returned. The view stays good after
        // consume(), which only moves at_; the bytes go at the next more().
        const size_t end = p > 0 && a[p - 1] == '\r' ? p - 1 : p;
        consume(p + delimiter_.size());
        ended_ = true;
        return a.substr(0, end);
      }
      // The last bytes may be the start of the delimiter and the CR
      // before it.
      if (a.size() > delimiter_.size()) {
        // With boundary X the delimiter has 4 bytes: of a window of 10, 6 go out and 4 stay, room
        // for a CR and the first three bytes of a delimiter. n is above zero, so an empty result
        // can only mean the part's end.
        const size_t n = a.size() - delimiter_.size();
        consume(n);
        return a.substr(0, n);
      }
      auto m = more();
      if (!m) return fail(m.error());
      if (!*m) return fail("multipart: the body does not end");
    }
  }

  // Values and headers held so far, against the form's limit.
  Status count_values(uint64_t bytes) {
    // The sum runs over the whole form and is not reset between parts, so many small values or
    // headers hit the same limit as one large one.
    values_ += bytes;
    if (values_ > max_values_) return fail("multipart: message too large");
    return {};
  }

 private:
  std::string_view avail() const { return std::string_view(buf_).substr(at_); }
  void consume(size_t n) { at_ += n; }

  // One more piece of the body; false at its end.
  Result<bool> more() {
    if (eof_) return false;
    // Dropping what was consumed keeps the buffer small, but it moves the bytes: every view from
    // avail() is void after this call and must be taken anew.
    if (at_ > 0) {
      buf_.erase(0, at_);
      at_ = 0;
    }
    for (;;) {
      piece_.clear();
      auto r = next_(piece_);
      if (!r) return fail(r.error());
      if (!*r) {
        eof_ = true;
        return false;
      }
      // An empty piece is not the end, only a false result is. Skipping it means that true always
      // comes with new bytes, on which the callers' loops rely.
      if (piece_.empty()) continue;
      buf_.append(piece_);
      return true;
    }
  }

  // What follows a delimiter, as after_delimiter() above decides it.
  Result<After> after_delimiter() {
    for (;;) {
      const std::string_view a = avail();
      if (a.starts_with("--")) return After::kClose;
      size_t i = 0;
      while (i < a.size() && (a[i] == ' ' || a[i] == '\t')) ++i;
      // These cases need more bytes: a lone "-" may become "--", blanks may still get their line
      // end, and a final CR its LF. A blank and a CR are waited on; a blank, a CR and an "x" are
      // refused at once.
      const bool undecided = (a.size() == 1 && a[0] == '-') ||
                             (i == a.size() && a.size() <= kMaxBlanks) ||
                             (i + 1 == a.size() && a[i] == '\r');
      if (!undecided) {
        if (i < a.size() && a[i] == '\n') {
          consume(i + 1);
          return After::kPart;
        }
        if (i + 1 < a.size() && a[i] == '\r' && a[i + 1] == '\n') {
          consume(i + 2);
          return After::kPart;
        }
        return After::kBad;
      }
      auto m = more();
      if (!m) return fail(m.error());
      // The body ended before the line could be decided, so the delimiter counts as malformed.
      if (!*m) return After::kBad;
    }
  }

  Status headers(PartHead& head) {
    for (;;) {
      const std::string_view a = avail();
      const size_t nl = a.find('\n');
      if (nl == std::string_view::npos) {
        // Checked before waiting for more, since count_values() sees only finished lines; without
        // it a header line that never ends would grow the buffer without bound.
        if (values_ + a.size() > max_values_) return fail("multipart: message too large");
        auto m = more();
        if (!m) return fail(m.error());
        if (!*m) return fail("multipart: the headers of a part do not end");
        continue;
      }
      // The line end counts as well, and so does the blank line that closes the headers.
      if (auto st = count_values(nl + 1); !st) return st;
      std::string_view line = a.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) {
        consume(nl + 1);
        return {};
      }
      if (auto st = add_header(head, line); !st) return st;
      consume(nl + 1);
    }
  }

  // Blanks after a delimiter that are waited on for its line end.
  static constexpr size_t kMaxBlanks = 1024;

  BodyPieces next_;
  // Must stay declared before delimiter_, which is built from it: members are initialized in the
  // order of declaration.
  const std::string dash_;
  const std::string delimiter_;
  const uint64_t max_values_;
  uint64_t values_ = 0;
  std::string buf_;
  size_t at_ = 0;
  std::string piece_;
  bool eof_ = false;
  bool ended_ = false;  // the current part's delimiter is passed
};

// The whole form, each part held in memory while the budget lasts, else
// in a temporary file.
class FormSpooler {
 public:
  FormSpooler(const BodyPieces& next, const SpoolOptions& options, std::string_view boundary)
      : cursor_(next, boundary, options.max_values),
        options_(options),
        memory_left_(options.max_memory) {}

  Result<SpooledForm> run() {
    if (auto st = cursor_.open(); !st) return fail(st.error());
    SpooledForm form;
    for (;;) {
      auto head = cursor_.next_head();
      if (!head) return fail(head.error());
      if (!*head) return form;
      SpooledPart part;
      // A part that is not kept is still read to its end below, as next_head() can only start
      // behind its delimiter. It does not count towards max_parts.
      const bool kept = name_part(part, **head);
      if (kept && form.parts.size() >= options_.max_parts)
        return fail("multipart: too many parts");
      std::vector<std::string> memory;
      for (;;) {
        auto bytes = cursor_.piece();
        if (!bytes) return fail(bytes.error());
        if (bytes->empty()) break;
        if (auto st = put(kept ? &part : nullptr, memory, *bytes); !st) return fail(st.error());
      }
      if (!kept) continue;
      // Only files still in memory use up the budget. With 10 bytes allowed, a file of 6 leaves 4;
      // a following one of 5 spills and leaves those 4 for later files. put() kept the size within
      // the budget, so this cannot wrap.
      if (!part.file_ && !part.filename.empty()) memory_left_ -= part.size_;
      part.memory_ = std::make_shared<const std::vector<std::string>>(std::move(memory));
      form.parts.push_back(std::move(part));
    }
  }

 private:
  // Decides where content goes: nowhere without a part, to memory under max_values for a plain
  // value, and for a file to memory until the budget is passed, then to disk. Once a part has a
  // file, all its later bytes go there.
  Status put(SpooledPart* part, std::vector<std::string>& memory, std::string_view bytes) {
    if (!part || bytes.empty()) return {};
    const uint64_t held = part->size_;
    part->size_ += bytes.size();
    if (part->filename.empty()) {
      if (auto st = cursor_.count_values(bytes.size()); !st) return st;
      append(memory, bytes);
      return {};
    }
    if (!part->file_ && held + bytes.size() <= memory_left_) {
      append(memory, bytes);
      return {};
    }
    if (!part->file_) {
      auto file = spill_file();
      if (!file) return fail(file.error());
      part->file_ = std::move(*file);
      // What was held so far must reach the file before the new bytes, or the content would be out
      // of order.
      for (const auto& b : memory)
        if (auto st = write_all(part->file_->fd, b); !st) return st;
      // Swapping with an empty vector frees the blocks and the list of them right away.
      std::vector<std::string>().swap(memory);
    }
    return write_all(part->file_->fd, bytes);
  }

  // Fills fixed-size blocks, so large content grows without one huge buffer being copied again and
  // again.
  static void append(std::vector<std::string>& blocks, std::string_view bytes) {
    while (!bytes.empty()) {
      if (blocks.empty() || blocks.back().size() == kBlock) blocks.emplace_back();
      std::string& b = blocks.back();
      const size_t n = std::min(bytes.size(), kBlock - b.size());
      // Capacity doubles up to a full block, so a short value does not take 256 KiB. A full 100
      // KiB block that gets 10 KiB more reserves 200, and next time 256 rather than 400.
      if (b.capacity() < b.size() + n) b.reserve(std::min(kBlock, std::max(2 * b.capacity(), b.size() + n)));
      b.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }

  Result<std::shared_ptr<SpooledPart::File>> spill_file() const {
    // The directory is the one in the options, else a non-empty TMPDIR, else /tmp.
    std::string dir = options_.temp_dir;
    if (dir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      dir = tmp && *tmp ? tmp : "/tmp";
    }
    std::string name = dir + "/zorvik-form-XXXXXX";
    auto file = std::make_shared<SpooledPart::File>();
    // mkostemp writes the chosen name over the X's, hence the writable data(). O_CLOEXEC keeps the
    // descriptor out of programs the process starts.
    file->fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (file->fd < 0) return fail(errno_text("make a temporary file"));
    // Nameless from here on: nothing is left behind, whatever happens.
    if (::unlink(name.c_str()) != 0) return fail(errno_text("unlink a temporary file"));
    return file;
  }

  static Status write_all(int fd, std::string_view bytes) {
    // write may take fewer bytes than given, so the rest is offered again; a call broken off by a
    // signal is repeated.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_text("spill to a temporary file"));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  static constexpr size_t kBlock = 256 * 1024;

  FormCursor cursor_;
  // Held by reference, so the caller's options must outlive run().
  const SpoolOptions& options_;
  uint64_t memory_left_;
};

Result<SpooledForm> ReadMultipartForm(std::string_view content_type, const BodyPieces& next,
                                      const SpoolOptions& options) {
  auto boundary = boundary_of(content_type);
  if (!boundary) return fail(boundary.error());
  return FormSpooler(next, options, *boundary).run();
}

// --- a form passed through as it arrives -------------------------------------

struct PassThroughForm::State {
  FormCursor cursor;
  PassThroughOptions options;
  bool opened = false;
  bool closed = false;
  bool part_open = false;  // the current part's content is not read to its end
  uint64_t part = 0;       // which part is current (1, 2, …); 0 before the first
  size_t parts = 0;        // named parts handed out
  std::string_view pending;  // content the cursor gave that no one took yet
  std::optional<Error> broken;

  State(BodyPieces next, std::string_view boundary, const PassThroughOptions& o)
      : cursor(std::move(next), boundary, o.max_values), options(o) {}

  // Every error sticks: after one the window's state means nothing.
  template <class T>
  Result<T> failed(Error e) {
    broken = e;
    return fail(std::move(e));
  }

  // The next stretch of the current part; empty at its end.
  Result<std::string_view> take() {
    // Left-over content goes first. The cursor must not be asked while some is pending, because
    // its next call may void the view.
    if (!pending.empty()) return std::exchange(pending, {});
    if (!part_open) return std::string_view();
    auto bytes = cursor.piece();
    if (!bytes) return failed<std::string_view>(bytes.error());
    if (bytes->empty()) part_open = false;
    return *bytes;
  }
};

Result<PassThroughForm> PassThroughForm::Open(std::string_view content_type, BodyPieces next,
                                              const PassThroughOptions& options) {
  // Only the content type is checked here; no body is read before the first next().
  auto boundary = boundary_of(content_type);
  if (!boundary) return fail(boundary.error());
  return PassThroughForm(std::make_shared<State>(std::move(next), *boundary, options));
}

Result<std::optional<PassThroughForm::Part>> PassThroughForm::next() {
  State& s = *state_;
  using Out = std::optional<Part>;
  if (s.broken) return fail(*s.broken);
  if (s.closed) return Out();
  if (!s.opened) {
    if (auto st = s.cursor.open(); !st) return s.failed<Out>(st.error());
    s.opened = true;
  }
  for (;;) {
    // Reads off whatever the caller left of the current part, and the content of parts skipped
    // below, so that next_head() finds the delimiter passed.
    for (;;) {
      auto bytes = s.take();
      if (!bytes) return fail(bytes.error());
      if (bytes->empty() && !s.part_open) break;
    }
    auto head = s.cursor.next_head();
    if (!head) return s.failed<Out>(head.error());
    // Counted for skipped parts and at the closing delimiter too, so readers of an earlier part
    // see that it is over.
    ++s.part;
    if (!*head) {
      s.closed = true;
      return Out();
    }
    s.part_open = true;
    Part part;
    if (!name_part(part, **head)) continue;
    if (s.parts >= s.options.max_parts)
      return s.failed<Out>(Error("multipart: too many parts"));
    ++s.parts;
    return Out(std::move(part));
  }
}

Result<std::string> PassThroughForm::value() {
  State& s = *state_;
  if (s.broken) return fail(*s.broken);
  std::string out;
  for (;;) {
    auto bytes = s.take();
    if (!bytes) return fail(bytes.error());
    if (bytes->empty()) return out;
    // Values count against max_values together with the headers; bytes read through content() do
    // not, so a file may be of any length here. The count comes before the append, so a value over
    // the limit is not gathered.
    if (auto st = s.cursor.count_values(bytes->size()); !st) return s.failed<std::string>(st.error());
    out.append(*bytes);
  }
}

// The reader is tied to the part current at this call. It goes on where earlier reads of that part
// stopped, as the position lies in the shared state.
std::function<Result<size_t>(char*, size_t)> PassThroughForm::content() {
  return [state = state_, part = state_->part](char* buf, size_t cap) -> Result<size_t> {
    State& s = *state;
    if (s.broken) return fail(*s.broken);
    // Once next() has moved on, an old reader reports the end instead of taking bytes from the new
    // part.
    if (s.part != part || cap == 0) return size_t{0};
    auto bytes = s.take();
    if (!bytes) return fail(bytes.error());
    const size_t n = std::min(cap, bytes->size());
    if (n == 0) return size_t{0};  // the part's end: an empty view may point nowhere
    std::memcpy(buf, bytes->data(), n);
    // Keeps what did not fit: of a stretch of 100 bytes with a cap of 40, 60 stay pending and the
    // next calls give 40 and 20.
    s.pending = bytes->substr(n);
    return n;
  };
}

}  // namespace zorvik::http
