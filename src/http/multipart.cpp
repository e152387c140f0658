#include "http/multipart.h"

#include "base/text.h"

namespace zorvik::http {
namespace {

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
      if (v == 0) return std::nullopt;
      p.value = std::string(s.substr(0, v));
      s.remove_prefix(v);
    }
    out.push_back(std::move(p));
    skip_blanks(s);
    if (s.empty()) return out;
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

}  // namespace

std::string MediaType(std::string_view header) {
  return text::to_lower_ascii(text::trim_space(header.substr(0, header.find(';'))));
}

std::optional<std::string> MediaTypeParam(std::string_view header, std::string_view param) {
  auto params = params_of(header);
  if (!params) return std::nullopt;
  const std::string key = text::to_lower_ascii(param);
  for (const auto& p : *params)
    if (p.key == key + "*")
      if (auto v = extended_value(p.value)) return v;
  for (const auto& p : *params)
    if (p.key == key) return p.value;
  return std::nullopt;
}

const FormPart* MultipartForm::file(std::string_view name) const {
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
  if (MediaType(content_type) != "multipart/form-data")
    return fail("multipart: not a multipart/form-data body");
  auto boundary = MediaTypeParam(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70)
    return fail("multipart: no boundary in the content type");
  const std::string dash = "--" + *boundary;
  const std::string delimiter = "\n" + dash;

  // The preamble before the first delimiter is skipped.
  size_t at = body.starts_with(dash) ? 0 : std::string_view::npos;
  if (at == std::string_view::npos) {
    at = body.find(delimiter);
    if (at == std::string_view::npos) return fail("multipart: no boundary in the body");
    at += 1;
  }
  std::string_view rest = body.substr(at + dash.size());
  MultipartForm form;
  for (;;) {
    const After next = after_delimiter(rest);
    if (next == After::kClose) return form;
    if (next == After::kBad) return fail("multipart: malformed boundary line");
    FormPart part;
    std::string disposition;
    for (;;) {
      auto line = next_line(rest);
      if (!line) return fail("multipart: the headers of a part do not end");
      if (line->empty()) break;
      const size_t colon = line->find(':');
      if (colon == std::string_view::npos) return fail("multipart: malformed part header");
      const std::string_view name = text::trim_space(line->substr(0, colon));
      const std::string_view value = text::trim_space(line->substr(colon + 1));
      if (text::iequals_ascii(name, "Content-Disposition")) disposition = std::string(value);
      if (text::iequals_ascii(name, "Content-Type")) part.content_type = std::string(value);
    }
    const size_t end = rest.find(delimiter);
    if (end == std::string_view::npos) return fail("multipart: the body does not end");
    std::string_view content = rest.substr(0, end);
    if (content.ends_with('\r')) content.remove_suffix(1);
    // A part without a form-data name belongs to no field: it is skipped.
    if (MediaType(disposition) == "form-data") {
      part.name = MediaTypeParam(disposition, "name").value_or("");
      part.filename = MediaTypeParam(disposition, "filename").value_or("");
      part.body = content;
      if (!part.name.empty()) form.parts.push_back(std::move(part));
    }
    rest.remove_prefix(end + delimiter.size());
  }
}

}  // namespace zorvik::http
