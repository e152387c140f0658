// The request head parser's checks: limits, Host, Transfer-Encoding against Content-Length.

#include "http/request_head.h"

#include <boost/beast/http/error.hpp>

#include "base/text.h"

namespace zorvik::http {

namespace {

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

}  // namespace

void RequestParser::on_request_impl(bhttp::verb method, beast::string_view method_str,
                                    beast::string_view target, int version,
                                    beast::error_code& ec) {
  if (target.size() > o_.max_target_bytes) return refuse(414, ec);
  verb_ = method;
  version_ = version;
  req_.method.assign(method_str.data(), method_str.size());
  req_.target.assign(target.data(), target.size());
}

void RequestParser::on_field_impl(bhttp::field f, beast::string_view name,
                                  beast::string_view value, beast::error_code& ec) {
  if (name.size() + value.size() > o_.max_field_bytes) return refuse(431, ec);
  if (f == bhttp::field::host) {
    ++hosts_;
  } else if (f == bhttp::field::transfer_encoding) {
    // The final coding is the last one of the last field.
    transfer_encoding_ = true;
    std::string_view rest(value.data(), value.size());
    for (;;) {
      const auto comma = rest.find(',');
      const auto coding = trimmed(rest.substr(0, comma));
      if (!coding.empty()) {
        final_chunked_ = text::iequals_ascii(coding, "chunked");
        if (!final_chunked_) other_coding_ = true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (f == bhttp::field::content_length) {
    content_length_ = true;
  }
  req_.headers.add(std::string_view(name.data(), name.size()),
                   std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  // RFC 9112 3.2: exactly one Host on HTTP/1.1, never two on any version.
  if (hosts_ > 1 || (version_ >= 11 && hosts_ == 0)) return refuse(400, ec);
  if (transfer_encoding_) {
    // Both framings at once is how requests are smuggled (RFC 9112 6.3).
    if (content_length_) return refuse(400, ec);
    // Without chunked last the body's end cannot be found.
    if (!final_chunked_) return refuse(400, ec);
    // A coding before chunked that we do not decode.
    if (other_coding_) return refuse(501, ec);
  }
}

std::size_t RequestParser::take(beast::string_view body, beast::error_code& ec) {
  if (received_ + body.size() > limit_) {
    ec = bhttp::error::body_limit;
    return 0;
  }
  received_ += body.size();
  if (sink_) sink_->append(body.data(), body.size());
  return body.size();
}

}  // namespace zorvik::http
