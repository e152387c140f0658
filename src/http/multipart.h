#pragma once
// multipart/form-data request bodies (RFC 7578), read from a body held
// whole in memory: the routes that take one bound the body first.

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
// multipart/form-data. Fails on another type, a missing boundary, a part
// without a form-data disposition, or a body that does not end with the
// closing delimiter.
Result<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body);

// The media type of a Content-Type or Content-Disposition value, lower-cased,
// and the value of one of its parameters (name without letter case; quoted
// strings unescaped; "name*" in RFC 8187 form, UTF-8, preferred over the
// plain one). nullopt when the parameter is absent or the value malformed.
std::string MediaType(std::string_view header);
std::optional<std::string> MediaTypeParam(std::string_view header, std::string_view param);

}  // namespace zorvik::http
