// The SMTP dialogue of sendMailLocal, on a blocking socket with OpenSSL for
// STARTTLS: a library client would hide the step each failure belongs to.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/text.h"
#include "services/mail.h"

namespace zorvik::services {

namespace {

using Clock = std::chrono::steady_clock;

// Lower case, because the text is put behind a prefix: "connect: connection refused".
std::string errno_text(int err) { return text::to_lower_ascii(std::strerror(err)); }

// Takes the oldest queued OpenSSL error and clears the rest, so that a later failure is not
// reported with a stale text.
std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Expects an IPv6 address without brackets, as split_address returns it. The buffer has room for
// either family.
bool is_ip(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A line the server would read as two commands must never be sent.
bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// One whole server reply. "250-mx" followed by "250 STARTTLS" gives code 250, lines {"mx",
// "STARTTLS"} and the text "mx\nSTARTTLS".
struct Reply {
  int code = 0;
  std::string text;  // the lines' texts joined with "\n"
  std::vector<std::string> lines;
  std::string error() const { return std::to_string(code) + " " + text; }
};

// Owns the socket and, after start_tls, the TLS session on it. write, read_reply and start_tls
// each set one deadline of step_, try the I/O first and poll when it would block. The descriptor
// must be non-blocking, or a stalled server could hold a call past that deadline.
class Conn {
 public:
  Conn(int fd, std::chrono::seconds step) : fd_(fd), step_(step) {}
  // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and the close
  // below is needed.
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool tls() const { return ssl_ != nullptr; }

  Status write(std::string_view data) {
    // One deadline for all of data: a server that takes a few bytes at a time does not gain more
    // time.
    const auto deadline = Clock::now() + step_;
    while (!data.empty()) {
      if (ssl_) {
        size_t n = 0;
        // After a want-read or want-write result OpenSSL expects the same buffer and length again.
        // data is shortened on success alone, so the retry matches.
        const int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
        if (r == 1) {
          data.remove_prefix(n);
          continue;
        }
        if (auto st = wait_ssl(SSL_get_error(ssl_, r), deadline); !st) return st;
        continue;
      }
      // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which ends the
      // process by default.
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

  // Collects lines until one has a space after the code or consists of the code alone; a "-" there
  // announces a further line.
  Result<Reply> read_reply() {
    const auto deadline = Clock::now() + step_;
    Reply r;
    for (;;) {
      auto line = read_line(deadline);
      if (!line) return fail(line.error());
      if (line->size() < 3) return fail("short response: " + *line);
      auto code = text::parse_id(std::string_view(*line).substr(0, 3));
      if (!code || *code < 100 || *code > 599) return fail("invalid response: " + *line);
      // The lines of one reply must agree on the code; 250 followed by 550 is refused.
      if (r.code != 0 && int(*code) != r.code) return fail("invalid response: " + *line);
      r.code = int(*code);
      // Skips the code and its separator: "250 OK" leaves "OK", and "250" or "250 " leaves an
      // empty string.
      const std::string rest = line->size() > 4 ? line->substr(4) : std::string();
      r.lines.push_back(rest);
      if (!r.text.empty()) r.text += "\n";
      r.text += rest;
      if (line->size() == 3 || (*line)[3] == ' ') return r;
      if ((*line)[3] != '-') return fail("invalid response: " + *line);
    }
  }

  // The command's reply, or its text as the error when its code is not
  // the expected one (or, for want == 2, any 2xx).
  Result<Reply> command(std::string_view line, int want) {
    // Adds the line end itself, so line must come without one, and text from outside has to be
    // checked for line breaks first.
    if (auto st = write(std::string(line) + "\r\n"); !st) return fail(st.error());
    auto r = read_reply();
    if (!r) return r;
    // A want below 10 is compared with the first digit: 2 accepts 250 and 251, while 250 accepts
    // just 250.
    const bool good = want < 10 ? r->code / 100 == want : r->code == want;
    if (!good) return fail(r->error());
    return r;
  }

  // TLS on the open connection; the certificate is checked unless verify
  // is false.
  Status start_tls(const std::string& host, bool verify) {
    // Kept in the members from the start, so the destructor frees them on each early return.
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return fail("tls: " + ssl_error_text());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (verify) {
      SSL_CTX_set_default_verify_paths(ctx_);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return fail("tls: " + ssl_error_text());
    SSL_set_fd(ssl_, fd_);
    // The server name extension carries host names, not address literals, so it is left out for an
    // IP.
    if (!is_ip(host)) SSL_set_tlsext_host_name(ssl_, host.c_str());
    if (verify) {
      // Chain verification alone would accept a valid certificate issued for another host. This
      // ties it to the name or IP dialled, and has to be set before the handshake.
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      if (is_ip(host))
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      else
        SSL_set1_host(ssl_, host.c_str());
    }
    const auto deadline = Clock::now() + step_;
    for (;;) {
      const int r = SSL_connect(ssl_);
      if (r == 1) return {};
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto st = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st) return st;
        continue;
      }
      // Asked first because it names the cause, such as an expired certificate, where the error
      // queue has a more general text.
      const long v = SSL_get_verify_result(ssl_);
      if (verify && v != X509_V_OK)
        return fail(std::string("tls: failed to verify certificate: ") +
                    X509_verify_cert_error_string(v));
      return fail("tls: handshake failed: " + ssl_error_text());
    }
  }

 private:
  // Waits until the socket is ready or the deadline has passed. The time left is worked out anew
  // each round, so interrupted polls do not prolong the wait.
  Status wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail("i/o timeout", ErrorKind::kTimeout);
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, int(left.count()));
      // An error or hang-up also counts as ready; the caller's next I/O call then reports it.
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return fail(errno_text(errno));
    }
  }

  // The direction comes from OpenSSL and not from the caller, since a TLS write may have to read
  // first, and the reverse.
  Status wait_ssl(int err, Clock::time_point deadline) {
    if (err == SSL_ERROR_WANT_READ) return wait(POLLIN, deadline);
    if (err == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, deadline);
    if (err == SSL_ERROR_ZERO_RETURN) return fail("EOF");
    return fail(ssl_error_text());
  }

  // Returns the next line without its LF or CRLF. One receive may bring several lines, so what
  // follows the line stays in buf_ for the next call.
  Result<std::string> read_line(Clock::time_point deadline) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked when no newline has been found. At exactly 65536 bytes one more chunk of up to
      // 4096 is still read.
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
      // The server closed the connection; an unfinished line in buf_ is not returned.
      if (n == 0) return fail("EOF");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = wait(POLLIN, deadline); !st) return fail(st.error());
        continue;
      }
      return fail(errno_text(errno));
    }
  }

  int fd_;
  std::chrono::seconds step_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// host and port of "host:port"; brackets around an IPv6 host are removed.
std::pair<std::string, std::string> split_address(std::string_view address) {
  // Splits at the last colon: "[::1]:587" gives "::1" and "587", and "mail" gives "mail" and "25".
  // An IPv6 address therefore needs both brackets and port.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), "25"};
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(address.substr(colon + 1))};
}

// A connected non-blocking socket, within the connect timeout and the
// caller's context.
Result<int> dial(const CallContext& ctx, std::string_view address, std::chrono::seconds timeout) {
  auto [host, port] = split_address(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return fail("lookup " + host + ": " + gai_strerror(rc), ErrorKind::kUnavailable);
  auto deadline = Clock::now() + timeout;
  // The earlier of the two limits, shared by all addresses tried and not renewed for each.
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
  // Keeps the reason of the latest failed address, which is reported when none connects.
  std::string last = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno_text(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally returns EINPROGRESS, and the loop below waits for the
    // outcome.
    if (rc != 0 && errno != EINPROGRESS) {
      last = "connect: " + errno_text(errno);
      ::close(fd);
      continue;
    }
    // Short polls, so that a stopped context ends the wait at once.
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
      // With 2500 ms left this waits 100 ms before the context is looked at again; with 40 ms left
      // it waits 40.
      const int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 100)));
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      // Writable means that the attempt has ended, not that it succeeded; SO_ERROR holds the
      // result.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = "connect: " + errno_text(err);
        // rc is still non-zero here, so the socket is closed below and the next address gets its
        // turn.
        break;
      }
      rc = 0;
    }
    if (rc == 0) {
      ::freeaddrinfo(list);
      // The caller now owns the descriptor; the failing paths have closed theirs.
      return fd;
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return fail(last, ErrorKind::kUnavailable);
}

// The greeting state of one connection, which must outlive it because conn is a reference.
struct Session {
  Conn& conn;
  std::set<std::string> extensions;  // upper-case keywords of the EHLO reply
  std::optional<Error> hello_error;

  // EHLO, or HELO when EHLO is refused; a failure is kept and reported by
  // the step that needed the greeting.
  void hello() {
    // hello runs again after STARTTLS, and what the server offered before encryption must not
    // count afterwards.
    extensions.clear();
    hello_error.reset();
    auto r = conn.command("EHLO localhost", 250);
    if (r) {
      // Starts at 1 because the first line holds the server's greeting and no extension.
      for (size_t i = 1; i < r->lines.size(); ++i) {
        std::string_view l = r->lines[i];
        // Stores the first word in lower case, so "SIZE 1000" becomes "size" and offers has to be
        // asked in lower case.
        extensions.insert(text::to_lower_ascii(l.substr(0, l.find(' '))));
      }
      return;
    }
    // After a successful HELO the set stays empty, so STARTTLS is not attempted.
    if (auto h = conn.command("HELO localhost", 250); !h) hello_error = h.error();
  }
  bool offers(std::string_view ext) const { return extensions.contains(std::string(ext)); }
};

// Prepares the message for DATA, where a line with a single dot ends the text. A dot at a line
// start is doubled: "a\r\n.b" becomes "a\r\n..b\r\n.\r\n". An empty message becomes just the end
// mark.
std::string dot_stuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (char ch : message) {
    if (line_start && ch == '.') out.push_back('.');
    out.push_back(ch);
    line_start = ch == '\n';
  }
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

// Runs the dialogue in the order SMTP asks for and stops at the first step that fails, mostly with
// that step's name before the error.
Status sendMailLocal(const CallContext& ctx, const SMTPSubmission& mail,
                     const SMTPOptions& options) {
  // Demo mode reports success without opening a connection.
  if (options.demo_mode) return {};
  auto fd = dial(ctx, mail.address, options.connect_timeout);
  if (!fd) return fail(fd.error().wrap("dial " + mail.address));
  Conn conn(*fd, options.step_timeout);  // closes the socket on every way out

  if (auto greeting = conn.read_reply(); !greeting) {
    return fail(greeting.error().wrap("smtp client"));
  } else if (greeting->code != 220) {
    return fail("smtp client: " + greeting->error());
  }

  const bool local = mail.host == "localhost" || mail.host == "127.0.0.1";
  Session s{conn, {}, {}};
  s.hello();
  if (!s.hello_error && s.offers("starttls")) {
    // The lambda joins the command and the handshake into one Status, so both failures get the
    // same prefix.
    Status st = [&]() -> Status {
      if (auto r = conn.command("STARTTLS", 220); !r) return fail(r.error());
      return conn.start_tls(mail.host, !local);
    }();
    if (!st && !local) return fail(st.error().wrap("STARTTLS"));
    // The server discards the earlier greeting once TLS is up, so it must be greeted again before
    // AUTH or MAIL.
    if (st) s.hello();
  }

  if (!mail.login.empty()) {
    if (s.hello_error) return fail(s.hello_error->wrap("auth"));
    const bool loopback_name =
        mail.host == "localhost" || mail.host == "127.0.0.1" || mail.host == "::1";
    // AUTH PLAIN merely encodes the password, so without TLS it is sent to a loopback host alone.
    if (!conn.tls() && !loopback_name) return fail("auth: unencrypted connection");
    std::string plain;
    // The PLAIN form is an empty authorization identity, a zero byte, the login, a zero byte and
    // the password.
    plain.push_back('\0');
    plain += mail.login;
    plain.push_back('\0');
    plain += mail.password;
    // Four characters for each started group of three bytes: login "bob" with a six-letter
    // password makes 11 bytes and so 16 characters. EVP_EncodeBlock also writes a closing zero,
    // which falls on the string's own terminator.
    std::string encoded(4 * ((plain.size() + 2) / 3), '\0');
    encoded.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                          reinterpret_cast<const unsigned char*>(plain.data()),
                                          int(plain.size()))));
    if (auto r = conn.command("AUTH PLAIN " + encoded, 235); !r)
      return fail(r.error().wrap("auth"));
  }

  if (s.hello_error) return fail(s.hello_error->wrap("MAIL FROM"));
  if (has_line_break(mail.sender))
    return fail("MAIL FROM: smtp: A line must not contain CR or LF", ErrorKind::kInvalid);
  if (auto r = conn.command("MAIL FROM:<" + mail.sender + ">", 250); !r)
    return fail(r.error().wrap("MAIL FROM"));
  if (has_line_break(mail.recipient))
    return fail("RCPT TO: smtp: A line must not contain CR or LF", ErrorKind::kInvalid);
  // Any 2xx will do, as a server may answer 251 for a recipient it forwards to.
  if (auto r = conn.command("RCPT TO:<" + mail.recipient + ">", 2); !r)
    return fail(r.error().wrap("RCPT TO"));
  if (auto r = conn.command("DATA", 354); !r) return fail(r.error().wrap("DATA"));
  // Uses write and not command, because dot_stuffed already ends the text with its own line end.
  if (auto st = conn.write(dot_stuffed(mail.message)); !st) return fail(st.error().wrap("write"));
  // This second reply to DATA tells whether the server took the message; the 354 before it just
  // invited the text.
  if (auto r = conn.read_reply(); !r) {
    return fail(r.error().wrap("close data"));
  } else if (r->code != 250) {
    return fail("close data: " + r->error());
  }
  if (auto r = conn.command("QUIT", 221); !r) return fail(r.error());
  return {};
}

}  // namespace zorvik::services
