// The status line and header of an answer, and the server's own plain-text answers.

#include "http/answer_writer.h"

#include <charconv>
#include <cstring>
#include <ctime>

#include "base/text.h"

namespace zorvik::http {

namespace {

// The Date field changes once a second; formatting it for every answer
// cost more than the rest of the head.
void append_http_date(std::string& out) {
  struct Formatted {
    std::time_t second = -1;
    char text[40] = {};
    size_t size = 0;
  };
  thread_local Formatted last;
  const std::time_t now = std::time(nullptr);
  if (now != last.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    last.size = std::strftime(last.text, sizeof last.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last.second = now;
  }
  out.append(last.text, last.size);
}

bool valid_field_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 32 || c >= 127 || c == ':') return false;
  }
  return true;
}

// Status line, the fields (framing ones left to the caller unless
// keep_connection) and Date.
void append_head_fields(std::string& out, const Response& res, bool keep_connection) {
  out.reserve(256);
  out.append("HTTP/1.1 ").append(std::to_string(res.status)).push_back(' ');
  out.append(status_text(res.status)).append("\r\n");
  for (const auto& [name, value] : res.headers) {
    if (!valid_field_name(name)) continue;
    // The server owns framing.
    if (text::iequals_ascii(name, "Content-Length") ||
        text::iequals_ascii(name, "Transfer-Encoding") ||
        (!keep_connection && text::iequals_ascii(name, "Connection")))
      continue;
    out.append(name).append(": ");
    const size_t at = out.size();
    out.append(value);
    // Header text from handlers must not be able to start a new header line.
    if (std::memchr(value.data(), '\r', value.size()) ||
        std::memchr(value.data(), '\n', value.size())) {
      for (size_t i = at; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
      }
    }
    out.append("\r\n");
  }
  if (!res.headers.has("Date")) {
    out.append("Date: ");
    append_http_date(out);
    out.append("\r\n");
  }
}

}  // namespace

Response plain_error(int status) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + std::string(status_text(status));
  r.written = true;
  r.close = true;
  return r;
}

std::string switching_head(const Response& res) {
  std::string out;
  append_head_fields(out, res, true);
  out.append("\r\n");
  return out;
}

std::string response_head(const Response& res, Framing framing, int version, bool keep_alive) {
  std::string out;
  append_head_fields(out, res, false);
  if (body_allowed_for_status(res.status)) {
    if (framing.kind == Framing::kLength)
      out.append("Content-Length: ").append(std::to_string(framing.length)).append("\r\n");
    else if (framing.kind == Framing::kChunked)
      out.append("Transfer-Encoding: chunked\r\n");
  }
  if (!keep_alive)
    out.append("Connection: close\r\n");
  else if (version == 10)
    out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return out;
}

std::string whole_answer_head(Response& res, bool head, int version, bool keep_alive) {
  if (!body_allowed_for_status(res.status)) res.body.clear();
  Framing framing{Framing::kLength, res.body.size()};
  // A HEAD handler may announce the length of a body it does not produce.
  if (head && res.body.empty()) {
    if (auto declared = res.headers.get("Content-Length"); !declared.empty()) {
      uint64_t n = 0;
      auto [p, perr] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
      if (perr == std::errc() && p == declared.data() + declared.size()) framing.length = n;
    }
  }
  return response_head(res, framing, version, keep_alive);
}

}  // namespace zorvik::http
