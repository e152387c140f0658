#pragma once
// A TCP connection of our own on a non-blocking socket, with TLS by
// OpenSSL on the same connection when asked (also after a STARTTLS
// exchange): the SMTP dialogue and the TLS probes need every step's
// failure by name and a handshake without chain verification, which a
// library client hides.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/call_context.h"
#include "base/error.h"
#include "crypto/x509.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace zorvik::services {

class NetConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Connected to host and port within timeout and the context; the
  // context also bounds every later step. A host may be an IPv6 address
  // without brackets.
  static Result<std::unique_ptr<NetConn>> Dial(const CallContext& ctx, std::string_view host,
                                               std::string_view port,
                                               std::chrono::milliseconds timeout);
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Each later step has this long (default 60 s) ...
  void set_step_timeout(std::chrono::milliseconds d) { step_ = d; }
  // ... and ends no later than this.
  void set_deadline(Clock::time_point t) { deadline_ = t; }

  bool tls() const { return ssl_ != nullptr; }
  Status write(std::string_view data);
  // One line up to LF, one trailing CR removed.
  Result<std::string> read_line();
  // TLS on the open connection with host as the server name; verify checks
  // the chain and the name against the system's trust store.
  Status start_tls(const std::string& host, bool verify);
  // The leaf certificate the peer presented; nullopt without TLS or when
  // none was presented.
  std::optional<crypto::CertFacts> peer_certificate() const;

 private:
  NetConn(int fd, CallContext ctx) : fd_(fd), ctx_(std::move(ctx)) {}
  Clock::time_point step_deadline() const;
  Status wait(short events, Clock::time_point deadline);
  Status wait_ssl(int err, Clock::time_point deadline);

  int fd_;
  CallContext ctx_;
  std::chrono::milliseconds step_{std::chrono::seconds(60)};
  std::optional<Clock::time_point> deadline_;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// A connected non-blocking TCP socket (close-on-exec) to host and port
// within timeout and the context, for protocols that a library speaks over
// a socket of ours; the caller owns the descriptor. Errors as Dial's.
Result<int> DialTCP(const CallContext& ctx, std::string_view host, std::string_view port,
                    std::chrono::milliseconds timeout);

// Whether the text is an IPv4 or IPv6 address.
bool IsIPLiteral(const std::string& host);

}  // namespace zorvik::services
