#pragma once
// A TLS server on a loopback address and a free port that presents a
// certificate of chosen names, completes each handshake and closes: the
// stand-in for whatever serves a name over TLS (a web server, IMAPS).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorvik::testing {

class TLSListener {
 public:
  // alt_names as Credentials takes them ("DNS:a.example,DNS:b.example").
  explicit TLSListener(std::string_view common_name, std::string_view alt_names = "",
                       std::string address = "127.0.0.1");
  ~TLSListener();
  TLSListener(const TLSListener&) = delete;
  TLSListener& operator=(const TLSListener&) = delete;

  uint16_t port() const;
  std::string port_text() const { return std::to_string(port()); }
  // Handshakes completed so far.
  uint64_t handshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::testing
