#pragma once
// The request head parser: limits checked before anything is stored, the
// RFC 9112 framing rules, and the body (whole or chunked) fed to a sink.
//
// Private to the server's own .cpp files (it carries Beast); not part of
// the http library's public face.

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>

#include "http/message.h"
#include "http/server.h"

namespace zorvik::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Reads a request straight into an http::Request. Beast's own field
// container throws on fields of 64 KiB and more, from inside a completion
// handler; this parser checks every limit before anything is stored, and
// decides the framing rules that Beast leaves open.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& req, const ServerOptions& o) : req_(req), o_(o) {
    header_limit(o.max_header_bytes);
    // Limits of the body are the route's, checked as it is read.
    body_limit(boost::none);
    eager(true);
  }

  // The status for a request our own checks refused; 0 when none did.
  int refusal() const { return refusal_; }
  // Where body bytes go while a piece is read (nullptr: dropped), and how
  // many the whole body may have.
  void sink(std::string* out, uint64_t limit) {
    sink_ = out;
    limit_ = limit;
  }
  int version() const { return version_; }
  bool head() const { return verb_ == bhttp::verb::head; }

 private:
  void refuse(int status, beast::error_code& ec) {
    refusal_ = status;
    ec = bhttp::error::bad_field;
  }

  void on_request_impl(bhttp::verb method, beast::string_view method_str,
                       beast::string_view target, int version, beast::error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override;

  void on_header_impl(beast::error_code& ec) override;

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return take(body, ec);
  }
  std::size_t take(beast::string_view body, beast::error_code& ec);
  void on_finish_impl(beast::error_code&) override {}

  Request& req_;
  const ServerOptions& o_;
  bhttp::verb verb_ = bhttp::verb::unknown;
  int version_ = 11;
  int hosts_ = 0;
  bool transfer_encoding_ = false;
  bool final_chunked_ = false;
  bool other_coding_ = false;
  bool content_length_ = false;
  int refusal_ = 0;
  std::string* sink_ = nullptr;
  uint64_t limit_ = 0;
  uint64_t received_ = 0;
};

}  // namespace zorvik::http
