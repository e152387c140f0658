/*
 * Plays an SMTP server that keeps what it is sent and refuses the steps a test scripts. An
 * acceptor thread gives each connection a thread running serve(), which reads commands through
 * Line, in plain text or TLS, and builds one message from MAIL, RCPT and DATA. Finished messages
 * and raw lines are stored under mu, where messages(), lines() and wait_messages() read them;
 * conn_mu separately guards sockets and threads for shutdown. SmtpMessage takes the stored text
 * apart only when asked for a header or the body.
 */
#include "support/smtp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "support/loopback.h"

namespace zorvik::testing {

namespace {

std::string_view trim_cr(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// EVP_DecodeBlock counts padding as zero bytes, so one byte is taken off for each trailing "=":
// "AHUAcA==" decodes to 6 bytes, of which 4 are kept. Input it rejects gives an empty string.
std::string base64_decode(std::string_view in) {
  std::string out(3 * (in.size() / 4) + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  if (n < 0) return {};
  size_t len = size_t(n);
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --len;  // padding bytes
  out.resize(len);
  return out;
}

// Between "<" and ">" of "MAIL FROM:<a>" or "RCPT TO:<a>".
std::string angle_value(std::string_view line) {
  // "MAIL FROM:<>", the null sender, gives an empty string, as does a line without brackets.
  const size_t a = line.find('<');
  const size_t b = line.rfind('>');
  if (a == std::string_view::npos || b == std::string_view::npos || b < a) return {};
  return std::string(line.substr(a + 1, b - a - 1));
}

// One client connection: plain until STARTTLS, TLS afterwards.
class Line {
 public:
  explicit Line(int fd) : fd_(fd) {}
  ~Line() {
    if (ssl_) SSL_free(ssl_);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  bool tls() const { return ssl_ != nullptr; }
  bool start_tls(SSL_CTX* ctx) {
    // Plain bytes that came along with STARTTLS are dropped; kept, they would be read later as
    // commands sent under TLS.
    buf_.clear();
    ssl_ = SSL_new(ctx);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  bool send(std::string_view s) {
    while (!s.empty()) {
      if (ssl_) {
        size_t n = 0;
        if (SSL_write_ex(ssl_, s.data(), s.size(), &n) != 1) return false;
        s.remove_prefix(n);
      } else {
        // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE.
        const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(size_t(n));
      }
    }
    return true;
  }
  bool reply(std::string_view s) { return send(std::string(s) + "\r\n"); }
  // One line without its CR LF; false when the client left.
  bool read(std::string& line) {
    for (;;) {
      // A read may bring several lines or part of one, so buffered lines are served first and the
      // rest waits for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        line = std::string(trim_cr(std::string_view(buf_).substr(0, nl)));
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      if (ssl_) {
        size_t n = 0;
        if (SSL_read_ex(ssl_, chunk, sizeof chunk, &n) != 1) return false;
        buf_.append(chunk, n);
      } else {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, size_t(n));
      }
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

}  // namespace

// "=3D" becomes 3 * 16 + 13 = 61, the character "=", and "a=" CR LF "b" becomes "ab". A "=" that
// starts neither form is kept as it stands.
std::string decode_quoted_printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;  // soft line break
      continue;
    }
    if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back('=');
  }
  return out;
}

std::string SmtpMessage::head() const {
  const size_t end = data.find("\r\n\r\n");
  return end == std::string::npos ? data : data.substr(0, end);
}

// Decodes quoted-printable whatever the message's headers say; without a blank line after the
// header there is no body and the result is empty.
std::string SmtpMessage::body() const {
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  return decode_quoted_printable(std::string_view(data).substr(end + 4));
}

namespace {
// Header lines of a head, continuation lines joined to their header.
std::vector<std::pair<std::string, std::string>> header_lines(const std::string& head) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t nl = head.find("\r\n", pos);
    if (nl == std::string::npos) nl = head.size();
    std::string_view line(head.data() + pos, nl - pos);
    // Tested before the colon, so a folded line holding one is not taken for a new header. Its
    // leading blank is kept: "Subject: a" followed by " b" gives "a b".
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      out.back().second.append(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      out.emplace_back(std::string(line.substr(0, colon)),
                       std::string(text::trim_space(line.substr(colon + 1))));
    }
    // After the last line nl is the size of the head, so this steps past the end and stops the
    // loop.
    pos = nl + 2;
  }
  return out;
}
}  // namespace

// The first match wins and case is ignored; an absent header and an empty one both give an empty
// string, which header_count() can tell apart.
std::string SmtpMessage::header(std::string_view name) const {
  for (const auto& [k, v] : header_lines(head()))
    if (text::iequals_ascii(k, name)) return v;
  return {};
}

size_t SmtpMessage::header_count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : header_lines(head())) n += text::iequals_ascii(k, name) ? 1 : 0;
  return n;
}

struct SmtpSink::Impl {
  SmtpSinkOptions options;
  Credentials creds{"zorvik smtp sink"};
  SSL_CTX* ssl = nullptr;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptor;
  std::atomic<uint64_t> accepted{0};

  // Guards messages and lines; mutable because the const readers lock it and wait on the
  // condition.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<SmtpMessage> messages;
  std::vector<std::string> lines;

  // Guards the stopping flag, the open sockets and the thread list, apart from mu so that reading
  // results does not hold up connections.
  std::mutex conn_mu;
  bool stopping = false;
  std::set<int> open_fds;
  std::list<std::thread> threads;

  // Also cleans up when the SmtpSink constructor throws midway, as that class's own destructor
  // does not run then: whatever was not yet opened is still null or -1.
  ~Impl() {
    if (ssl) SSL_CTX_free(ssl);
    for (int fd : {listen_fd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  void record(const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  // The scripted refusal of a step, if any.
  const std::string* refusal(const std::string& step) const {
    // Keys are "greeting", a command verb in upper case, or "." for the end of the message data;
    // the value is the reply line without CR LF.
    auto it = options.refuse.find(step);
    return it == options.refuse.end() ? nullptr : &it->second;
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake byte is never read, so the pipe stays readable and the loop ends even if clients
      // are waiting too.
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted;
      std::lock_guard lock(conn_mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      threads.emplace_back([this, fd] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Writes through OpenSSL have no MSG_NOSIGNAL, so the signal is blocked for the whole
        // thread and a lost client shows up as a failed write.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        serve(fd);
        std::lock_guard l(conn_mu);
        // Erased and closed under one lock: otherwise the destructor could shut down a descriptor
        // number that had been reused by then.
        open_fds.erase(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    Line line(fd);
    if (const auto* r = refusal("greeting")) {
      (void)line.reply(*r);
      return;
    }
    if (!line.reply("220 sink.test ESMTP ready")) return;
    SmtpMessage current;
    std::string auth_user;
    std::string cmd;
    while (line.read(cmd)) {
      record(cmd);
      const std::string verb = text::to_lower_ascii(cmd.substr(0, cmd.find(' ')));
      std::string upper = verb;
      for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      // Comes before the command is acted on, so a refused MAIL or RCPT leaves the envelope as it
      // was and the client can go on. A refused QUIT still ends the connection.
      if (const auto* r = refusal(upper)) {
        if (!line.reply(*r)) return;
        if (upper == "QUIT") return;
        continue;
      }
      bool ok = true;
      if (verb == "ehlo") {
        std::vector<std::string> ext = {"sink.test greets you"};
        // Not offered again once TLS is on, so the list differs between the EHLO before and the
        // one after the handshake.
        if (options.starttls && !line.tls()) ext.push_back("STARTTLS");
        if (!options.user.empty()) ext.push_back("AUTH PLAIN");
        ext.push_back("8BITMIME");
        // One write: split replies would wait on delayed ACKs.
        std::string reply;
        // Only the last line has a space after the code, which ends the reply. With neither option
        // set the client gets "250-sink.test greets you" and "250 8BITMIME".
        for (size_t i = 0; i < ext.size(); ++i)
          reply += (i + 1 < ext.size() ? "250-" : "250 ") + ext[i] + "\r\n";
        ok = line.send(reply);
      } else if (verb == "helo") {
        ok = line.reply("250 sink.test");
      } else if (verb == "starttls" && options.starttls && !line.tls()) {
        // The scripted bytes follow the go-ahead in the same plain-text write, so they reach the
        // client ahead of the TLS handshake.
        if (!line.send("220 2.0.0 go ahead\r\n" + options.after_starttls) ||
            !line.start_tls(ssl))
          return;
      } else if (verb == "auth") {
        // "AUTH PLAIN " is 11 characters; the min keeps substr from throwing on a shorter command,
        // which then fails the comparison below.
        const std::string_view rest =
            std::string_view(cmd).substr(std::min(cmd.size(), size_t(11)));
        const std::string plain = base64_decode(rest);
        // The PLAIN form is NUL, user, NUL, password, with an empty authorization identity. The
        // NULs are added as characters because a "\0" literal would count as an empty string.
        const std::string want = std::string(1, '\0') + options.user + '\0' + options.password;
        if (!options.user.empty() && text::starts_with_ci(cmd, "AUTH PLAIN ") && plain == want) {
          auth_user = options.user;
          ok = line.reply("235 2.7.0 authenticated");
        } else {
          ok = line.reply("535 5.7.8 authentication failed");
        }
      } else if (verb == "mail") {
        // A new sender starts a new envelope, so recipients of an earlier message on this
        // connection do not carry over.
        current = {};
        current.mail_from = angle_value(cmd);
        ok = line.reply("250 2.1.0 ok");
      } else if (verb == "rcpt") {
        const std::string to = angle_value(cmd);
        // A refused recipient stays out of the envelope while the others stand, so one message can
        // be accepted for part of its recipients.
        if (auto it = options.refuse_recipient.find(to); it != options.refuse_recipient.end()) {
          ok = line.reply(it->second);
        } else {
          current.recipients.push_back(to);
          ok = line.reply("250 2.1.5 ok");
        }
      } else if (verb == "data") {
        if (!line.reply("354 end with <CR><LF>.<CR><LF>")) return;
        std::string data, l;
        for (;;) {
          if (!line.read(l)) return;
          // Recorded before the extra dot is removed: a line sent as "..x" is "..x" in lines() and
          // ".x" in the message.
          record(l);
          if (l == ".") break;
          if (!l.empty() && l.front() == '.') l.erase(0, 1);
          data += l + "\r\n";
        }
        // The CR LF before the closing dot is not kept. A message with an empty body thereby loses
        // its blank line, and body() returns empty because it finds no separator.
        if (data.ends_with("\r\n")) data.resize(data.size() - 2);
        // Refused only after all the data was read, so the client gets the error at the end of the
        // transfer and nothing is stored.
        if (const auto* r = refusal(".")) {
          ok = line.reply(*r);
        } else {
          current.data = std::move(data);
          current.tls = line.tls();
          current.auth_user = auth_user;
          {
            // Stored before the 250 goes out: a client that has its acceptance can count on
            // messages() holding the mail.
            std::lock_guard lock(mu);
            messages.push_back(current);
            changed.notify_all();
          }
          ok = line.reply("250 2.0.0 queued");
        }
      } else if (verb == "quit") {
        (void)line.reply("221 2.0.0 bye");
        return;
      } else if (verb == "rset" || verb == "noop") {
        ok = line.reply("250 2.0.0 ok");
      } else {
        ok = line.reply("502 5.5.2 command not recognised");
      }
      if (!ok) return;
    }
  }
};

SmtpSink::SmtpSink(SmtpSinkOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  m.ssl = m.creds.server_context();
  m.listen_fd = listen_loopback(m.options.address, m.port, "smtp sink");
  if (::pipe2(m.wake, O_CLOEXEC) != 0) throw std::runtime_error("smtp sink: no wake pipe");
  // Started last, because the loop uses the listener, the pipe and the TLS context. It keeps a
  // reference to the Impl, which stays put on the heap.
  m.acceptor = std::thread([&m] { m.accept_loop(); });
}

SmtpSink::~SmtpSink() {
  Impl& m = *impl_;
  const char b = 'x';
  [[maybe_unused]] auto n = ::write(m.wake[1], &b, 1);
  // With the acceptor ended first, no thread or socket can be added while the rest is taken down.
  m.acceptor.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(m.conn_mu);
    m.stopping = true;
    for (int fd : m.open_fds) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they are joined without the lock, which each needs to
    // close its socket; joining under it would deadlock.
    threads.swap(m.threads);
  }
  for (auto& t : threads) t.join();
}

uint16_t SmtpSink::port() const { return impl_->port; }
std::string SmtpSink::address() const {
  return impl_->options.address + ":" + std::to_string(impl_->port);
}
std::vector<SmtpMessage> SmtpSink::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}
std::vector<std::string> SmtpSink::lines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}
uint64_t SmtpSink::connections() const { return impl_->accepted.load(); }
// Counts all messages since the start, not new ones: after two messages a wait for a third needs n
// = 3. Returns at once if they are there, and false when the time runs out.
bool SmtpSink::wait_messages(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->messages.size() >= n; });
}

}  // namespace zorvik::testing
