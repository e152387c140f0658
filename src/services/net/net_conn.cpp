/*
 * Opens outbound TCP connections on non-blocking sockets and carries line-based text over them,
 * plain or under TLS. Dial gets its descriptor from DialTCP and hands it to a NetConn, which owns
 * it until destruction. Reads and writes try the operation first and poll when the socket or
 * OpenSSL reports that it is not ready, so a step ends at its deadline or when the context stops.
 * start_tls may follow plain traffic on the same descriptor, but only while buf_, the bytes
 * received and not yet consumed, is empty; from then on read_line and write go through OpenSSL.
 */
#include "services/net/net_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/no_block.h"
#include "base/text.h"

namespace zorvik::services {

namespace {

using Clock = NetConn::Clock;

std::string errno_text(int err) { return text::to_lower_ascii(std::strerror(err)); }

// Takes the oldest queued OpenSSL error and empties the rest of the queue, so that a leftover
// entry is not reported for a later failure. With nothing queued the peer is taken to have gone.
std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Short polls, so that a stopped context ends a wait at once.
constexpr int64_t kPollSliceMs = 100;

// OpenSSL's socket BIO writes with write(2): a peer that has left would
// raise SIGPIPE and end the process. This one sends with MSG_NOSIGNAL.
int nosignal_write(BIO* b, const char* data, int len) {
  // BIO_sock_should_retry looks at errno, hence the reset before the send. The retry flag set
  // below is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE on a full socket buffer instead
  // of a hard error.
  int fd = -1;
  BIO_get_fd(b, &fd);
  errno = 0;
  const ssize_t n = ::send(fd, data, size_t(len), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  if (n <= 0 && BIO_sock_should_retry(int(n))) BIO_set_retry_write(b);
  return int(n);
}

// Copies the stock socket BIO's methods and replaces the write alone. The table is built on first
// use and lives as long as the process, since BIOs point to it.
const BIO_METHOD* nosignal_socket() {
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    BIO_meth_set_write(m, nosignal_write);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

}  // namespace

bool IsIPLiteral(const std::string& host) {
  // Room for the longer IPv6 form, which holds an IPv4 address too. A bracketed IPv6 address does
  // not parse and counts as a name.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Tries the looked-up addresses in order and returns the first socket that connects. If none does,
// the error is that of the last failure noted in last.
Result<int> DialTCP(const CallContext& ctx, std::string_view host_in, std::string_view port_in,
                    std::chrono::milliseconds timeout) {
  noblock::AssertMayBlock("outbound connection");
  const std::string host(host_in), port(port_in);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return fail("lookup " + host + ": " + gai_strerror(rc), ErrorKind::kUnavailable);
  auto deadline = Clock::now() + timeout;
  // One deadline covers the whole list of addresses: time spent on a silent first address is gone
  // for the second.
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
  std::string last = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno_text(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = "connect: " + errno_text(errno);
      ::close(fd);
      continue;
    }
    // Entered only when connect is still in progress; an immediate success has rc 0 and skips the
    // loop. Leaving it by break keeps rc non-zero, so the socket is closed below and the next
    // address gets its turn.
    while (rc != 0) {
      if (!ctx.reason().empty()) {
        ::close(fd);
        ::freeaddrinfo(list);
        return fail(std::string(ctx.reason()), ErrorKind::kTimeout);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        ::close(fd);
        ::freeaddrinfo(list);
        return fail("i/o timeout", ErrorKind::kTimeout);
      }
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), kPollSliceMs)));
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      // A socket turns writable when connecting fails as well as when it succeeds; SO_ERROR tells
      // which.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = "connect: " + errno_text(err);
        break;
      }
      rc = 0;
    }
    if (rc == 0) {
      ::freeaddrinfo(list);
      return fd;
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return fail(last, ErrorKind::kUnavailable);
}

Result<std::unique_ptr<NetConn>> NetConn::Dial(const CallContext& ctx, std::string_view host,
                                               std::string_view port,
                                               std::chrono::milliseconds timeout) {
  auto fd = DialTCP(ctx, host, port, timeout);
  if (!fd) return fail(fd.error());
  return std::unique_ptr<NetConn>(new NetConn(*fd, ctx));
}

NetConn::~NetConn() {
  // The descriptor was given to the BIO with BIO_NOCLOSE, so SSL_free leaves it open and it is
  // closed here exactly once, with or without TLS.
  if (ssl_) SSL_free(ssl_);
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
  ::close(fd_);
}

// The earliest of three limits. With a 60 s step and 20 s left in the context, the step ends after
// 20 s.
Clock::time_point NetConn::step_deadline() const {
  auto d = Clock::now() + step_;
  if (deadline_ && *deadline_ < d) d = *deadline_;
  if (ctx_.deadline && *ctx_.deadline < d) d = *ctx_.deadline;
  return d;
}

Status NetConn::write(std::string_view data) {
  // Taken once for the whole call, so a peer that accepts a few bytes at a time cannot stretch the
  // step.
  const auto deadline = step_deadline();
  while (!data.empty()) {
    if (ssl_) {
      size_t n = 0;
      const int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      if (r == 1) {
        data.remove_prefix(n);
        continue;
      }
      // Under TLS a write may have to wait for incoming data, so OpenSSL names the direction to
      // poll. data is unchanged until a write succeeds, which lets the retry pass the same buffer,
      // as OpenSSL demands.
      if (auto st = wait_ssl(SSL_get_error(ssl_, r), deadline); !st) return st;
      continue;
    }
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = wait(POLLOUT, deadline); !st) return st;
      continue;
    }
    return fail(errno_text(errno));
  }
  return {};
}

Result<std::string> NetConn::read_line() {
  const auto deadline = step_deadline();
  for (;;) {
    // Bytes after the LF stay in buf_ for the next call, so several lines arriving in one chunk
    // come out one by one without touching the socket.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Checked only while no LF is buffered. It bounds the memory a peer can claim by never ending
    // its line.
    if (buf_.size() > 64 * 1024) return fail("response line too long");
    char chunk[4096];
    if (ssl_) {
      size_t n = 0;
      const int r = SSL_read_ex(ssl_, chunk, sizeof chunk, &n);
      if (r == 1) {
        buf_.append(chunk, n);
        continue;
      }
      if (auto st = wait_ssl(SSL_get_error(ssl_, r), deadline); !st) return fail(st.error());
      continue;
    }
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, size_t(n));
      continue;
    }
    // The peer closed before an LF came; an unfinished line in buf_ is not returned.
    if (n == 0) return fail("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = wait(POLLIN, deadline); !st) return fail(st.error());
      continue;
    }
    return fail(errno_text(errno));
  }
}

Status NetConn::start_tls(const std::string& host, bool verify) {
  // Whatever came after the plain reply was never protected: read after
  // the handshake, it would pass for the server's encrypted answer.
  if (!buf_.empty()) return fail("tls: plain data received before the handshake");
  ssl_ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ssl_ctx_) return fail("tls: " + ssl_error_text());
  SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
  if (verify) {
    SSL_CTX_set_default_verify_paths(ssl_ctx_);
    SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(ssl_ctx_);
  if (!ssl_) return fail("tls: " + ssl_error_text());
  BIO* bio = BIO_new(nosignal_socket());
  if (!bio) return fail("tls: " + ssl_error_text());
  // BIO_NOCLOSE leaves the descriptor with NetConn. The same BIO then serves both directions, and
  // SSL_set_bio takes over its single reference, so it must not be freed here.
  BIO_set_fd(bio, fd_, BIO_NOCLOSE);
  SSL_set_bio(ssl_, bio, bio);
  const bool ip = IsIPLiteral(host);
  // Server name indication carries DNS names only, so an IP literal is not sent.
  if (!ip && !host.empty()) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // A certificate lists IP addresses and DNS names in separate fields, so a literal host needs
    // the address comparison. The match is part of chain verification and fails the handshake.
    if (ip)
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
      SSL_set1_host(ssl_, host.c_str());
  }
  const auto deadline = step_deadline();
  for (;;) {
    const int r = SSL_connect(ssl_);
    if (r == 1) return {};
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto st = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st) return st;
      continue;
    }
    // The verification result says why a certificate was turned down, which is more use than the
    // general handshake error, so it is looked at first.
    const long v = SSL_get_verify_result(ssl_);
    if (verify && v != X509_V_OK)
      return fail(std::string("tls: failed to verify certificate: ") +
                  X509_verify_cert_error_string(v));
    return fail("tls: handshake failed: " + ssl_error_text());
  }
}

std::optional<crypto::CertFacts> NetConn::peer_certificate() const {
  if (!ssl_) return std::nullopt;
  // This call hands over a reference of its own, so the certificate is released after its facts
  // are taken.
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) return std::nullopt;
  auto facts = crypto::CertFactsOf(peer);
  X509_free(peer);
  return facts;
}

Status NetConn::wait(short events, Clock::time_point deadline) {
  for (;;) {
    if (ctx_.stopped()) return fail(std::string(ctx_.reason()), ErrorKind::kTimeout);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("i/o timeout", ErrorKind::kTimeout);
    pollfd p{fd_, events, 0};
    // With 250 ms left this polls for up to 100, 100 and 50 ms, looking at the context before each
    // slice.
    const int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), kPollSliceMs)));
    // Errors and hang-ups also wake the poll; they surface in the caller's next read or write.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return fail(errno_text(errno));
  }
}

Status NetConn::wait_ssl(int err, Clock::time_point deadline) {
  if (err == SSL_ERROR_WANT_READ) return wait(POLLIN, deadline);
  if (err == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, deadline);
  // The peer closed the TLS session in an orderly way, reported like the end of a plain
  // connection.
  if (err == SSL_ERROR_ZERO_RETURN) return fail("EOF");
  return fail(ssl_error_text());
}

}  // namespace zorvik::services
