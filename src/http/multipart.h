#pragma once
// multipart/form-data request bodies (RFC 7578): read from a body held
// whole in memory (the routes that take one bound the body first), read
// as it arrives with large files spilled to temporary files, or passed
// through part by part while the body arrives, nothing kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::http {

struct FormPart {
  std::string name;      // of Content-Disposition
  std::string filename;  // as sent (filename*, UTF-8, before filename); empty for a value
  std::string content_type;  // the part's own header; empty when absent
  std::string_view body;     // a view into the parsed body
};

class MultipartForm {
 public:
  std::vector<FormPart> parts;

  // The first part of that name that carries a file name; nullptr when none.
  const FormPart* file(std::string_view name) const;
  // The first part of that name without a file name.
  std::optional<std::string_view> value(std::string_view name) const;
};

// The parts of body under the boundary of content_type, which must be
// multipart/form-data. Fails on another type, a missing boundary, a
// malformed part header, or a body that does not end with the closing
// delimiter; a part without a form-data disposition or a name is skipped.
Result<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body);

// The media type of a Content-Type or Content-Disposition value, lower-cased,
// and the value of one of its parameters (name without letter case; quoted
// strings unescaped; "name*" in RFC 8187 form, UTF-8, preferred over the
// plain one). nullopt when the parameter is absent or the value malformed.
std::string MediaType(std::string_view header);
std::optional<std::string> MediaTypeParam(std::string_view header, std::string_view param);

// --- a form read as it arrives ---------------------------------------------

// One part of a streamed form. Its content is held in memory while the
// form's memory budget lasts, else in a temporary file that has no name
// (unlinked when made), so it is gone with the form even after a crash.
class SpooledPart {
 public:
  std::string name;
  std::string filename;  // as sent; empty for a value
  std::string content_type;

  uint64_t size() const { return size_; }
  bool spilled() const { return file_ != nullptr; }
  // The content from its start, pulled piece by piece: fills at most cap
  // bytes of buf and returns how many, 0 at the end. Each call of source()
  // reads from the start again; the source keeps the content alive.
  std::function<Result<size_t>(char* buf, size_t cap)> source() const;

 private:
  friend class FormSpooler;
  struct File;
  // In blocks of at most 256 KiB: a growing part is never copied whole.
  std::shared_ptr<const std::vector<std::string>> memory_;
  std::shared_ptr<File> file_;
  uint64_t size_ = 0;
};

struct SpooledForm {
  std::vector<SpooledPart> parts;  // in form order
  // The parts of that name that carry a file name, in form order.
  std::vector<const SpooledPart*> files(std::string_view name) const;
};

struct SpoolOptions {
  // File contents held in memory, all parts together; a file that does
  // not fit in what is left goes to a temporary file whole.
  uint64_t max_memory = 32u << 20;
  // Values and part headers, always held in memory; beyond this the form
  // is refused.
  uint64_t max_values = 10u << 20;
  size_t max_parts = 1000;
  std::string temp_dir;  // empty: $TMPDIR, else /tmp
};

// The next piece of a body into out: true with a piece, false at the end.
using BodyPieces = std::function<Result<bool>(std::string& out)>;

// The form under the boundary of content_type, read through next to the
// closing delimiter (what follows it is not read). Refuses what
// ParseMultipartForm refuses, and a form beyond the limits of options;
// an error of next is passed on unchanged.
Result<SpooledForm> ReadMultipartForm(std::string_view content_type, const BodyPieces& next,
                                      const SpoolOptions& options = {});

// --- a form passed through as it arrives ------------------------------------

struct PassThroughOptions {
  // Values and part headers together; beyond this the form is refused.
  uint64_t max_values = 10u << 20;
  size_t max_parts = 1000;
};

// A form read off the body one part at a time, for uploads that go on
// elsewhere while they arrive (to an agent, say) and so must be neither
// held nor spooled: a part's content is pulled from the body only as the
// caller reads it, and what follows the part is not read before. Parts
// come in form order; moving on skips what is left of the current one.
// Refuses what ReadMultipartForm refuses, as it meets it; an error of
// next is passed on unchanged, and every later call fails with the first
// error. Copies share one reader.
class PassThroughForm {
 public:
  struct Part {
    std::string name;
    std::string filename;  // as sent; empty for a value
    std::string content_type;
  };

  // Fails on the content type only; nothing is read here.
  static Result<PassThroughForm> Open(std::string_view content_type, BodyPieces next,
                                      const PassThroughOptions& options = {});

  // The next part with a name, after what is left of the current one;
  // nullopt at the closing delimiter (what follows it is not read).
  Result<std::optional<Part>> next();
  // The rest of the current part whole, counted against max_values.
  Result<std::string> value();
  // The rest of the current part, piece by piece: fills at most cap bytes
  // of buf and returns how many, 0 at its end; bytes already at hand are
  // handed on before more of the body is waited for. A source returns 0
  // once the form has moved past its part.
  std::function<Result<size_t>(char* buf, size_t cap)> content();

 private:
  struct State;
  explicit PassThroughForm(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zorvik::http
