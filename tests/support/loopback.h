#pragma once
// What the loopback stand-ins share: a listening socket on a loopback
// address and a self-signed P-256 certificate made at start (names
// localhost and 127.0.0.1) for those that speak TLS.

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace zorvik::testing {

// A listening IPv4 socket on address with a free port (written to port);
// throws, naming who, when it cannot listen.
int listen_loopback(const std::string& address, uint16_t& port, std::string_view who);

struct Credentials {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string fingerprint;  // SHA-256 of the DER, 64 lower-case hex digits

  struct Validity {
    Time not_before;
    Time not_after;
  };

  // alt_names in OpenSSL's form ("DNS:a.example,IP:127.0.0.1"); empty for
  // none, and names OpenSSL refuses throw. An empty common name leaves the
  // subject without one. Without a validity: from an hour ago for a day.
  explicit Credentials(std::string_view common_name,
                       std::string_view alt_names = "DNS:localhost,IP:127.0.0.1",
                       std::optional<Validity> validity = std::nullopt);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // The certificate in PEM form, for a client told to trust it.
  std::string certificate_pem() const;

  // A server context with this certificate (TLS 1.2 at least); throws when
  // OpenSSL refuses it.
  SSL_CTX* server_context() const;
};

// A certificate in PEM form written to a temporary file, for a client
// given a CA file; removed with the object. The path is empty when the file
// could not be made.
struct TrustFile {
  explicit TrustFile(const std::string& pem);
  ~TrustFile();
  TrustFile(const TrustFile&) = delete;
  TrustFile& operator=(const TrustFile&) = delete;

  std::string path;
};

}  // namespace zorvik::testing
