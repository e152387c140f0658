/*
 * Relays one client request to a running extension and streams the answer back. The request head
 * is rebuilt, sent with the body over a fresh socket, and the answer's head then decides between a
 * raw tunnel and a body copy. Wire does the waiting on the extension's socket, and bytes read past
 * a head travel on in UpstreamHead::rest to the next head, the BodyReader or the tunnel. Failures
 * on the extension's side before the answer has started become a 502; once the body streams, a cut
 * is only logged. Response fields must be set before start_stream or take_over.
 */
#include "handlers/extensions/proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_wait.h"
#include "base/no_block.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "db/pool.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "services/extensions/extension_registry.h"

namespace zorvik::handlers {

namespace {

constexpr Answer kNotRunning{404, "extension_not_running", "Extension ist nicht aktiv"};
constexpr Answer kUnknownType{500, "unknown_type", "Unbekannter Extension-Typ"};
constexpr Answer kBadGateway{502, "", ""};

// Checked before each further read, so a buffer can pass it by one read: 65536 bytes still allow
// another 16384. It bounds an answer's head and also the size and trailer lines of a chunked body.
constexpr size_t kHeadLimit = size_t{64} << 10;
constexpr size_t kPiece = size_t{64} << 10;

// Fields of one hop only: neither forwarded to the extension nor back.
constexpr std::string_view kHopByHop[] = {"Connection",          "Proxy-Connection",
                                          "Keep-Alive",          "Proxy-Authenticate",
                                          "Proxy-Authorization", "Te",
                                          "Trailer",             "Transfer-Encoding",
                                          "Upgrade"};

std::string errno_text(int e) { return std::strerror(e); }

// Whether name is a hop-by-hop field, by the list or by the Connection
// field's own tokens.
bool hop_by_hop(std::string_view name, const std::vector<std::string_view>& connection_tokens) {
  for (auto h : kHopByHop)
    if (text::iequals_ascii(name, h)) return true;
  // With "Connection: close, X-Foo" the field X-Foo counts as hop-by-hop for this one message,
  // though the list does not know it.
  for (auto t : connection_tokens)
    if (text::iequals_ascii(name, t)) return true;
  return false;
}

// The tokens are views into the header values, so the headers they came from must outlive the
// result.
std::vector<std::string_view> connection_tokens(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> out;
  for (auto v : values) {
    size_t at = 0;
    // at may equal v.size(), which yields one empty token that is dropped. "close, X-A" gives
    // "close" from 0 to 5, then "X-A" after trimming; at becomes 11, past the size of 10, and the
    // loop ends.
    while (at <= v.size()) {
      size_t end = v.find(',', at);
      if (end == std::string_view::npos) end = v.size();
      auto t = text::trim_space(v.substr(at, end - at));
      if (!t.empty()) out.push_back(t);
      at = end + 1;
    }
  }
  return out;
}

bool has_token(const std::vector<std::string_view>& tokens, std::string_view want) {
  for (auto t : tokens)
    if (text::iequals_ascii(t, want)) return true;
  return false;
}

// A socket used from one handler thread with poll, or from a fiber of the
// server's loop (a request whose body streams through), which waits in
// the loop instead: every wait ends when the data comes or when the
// request's context stops (which shuts the socket down).
class Wire {
 public:
  // Borrows the descriptor and does not close it, so its owner must outlive the Wire.
  explicit Wire(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  // Everything written, or false.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_DONTWAIT makes the call return at once whatever the descriptor's own flags are, so
      // waiting happens in wait() alone. MSG_NOSIGNAL turns a vanished peer into EPIPE; without it
      // SIGPIPE could end the process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        // send may take only part of the bytes; the loop goes on with the remainder.
        bytes.remove_prefix(size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  }
  // Up to cap bytes; 0 at the end (or once the socket was shut down), -1
  // on a failure.
  ssize_t read_some(char* buf, size_t cap) {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, cap, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(POLLIN)) return -1;
        continue;
      }
      return -1;
    }
  }

 private:
  bool wait(short events) {
    // On a fiber a blocking poll would stall the other work of the loop, so the waiter is asked
    // first; without one the thread itself may block.
    if (iowait::Waiter* w = iowait::current()) return w->wait_fd(fd_, events == POLLOUT, home_);
    pollfd p{fd_, events, 0};
    for (;;) {
      // There is no timeout. A silent peer is waited for until the stop callbacks in proxy() shut
      // the socket down, which makes poll return.
      const int r = ::poll(&p, 1, -1);
      if (r > 0) return true;  // an error or hang-up shows at the next call
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }
  int fd_;
  iowait::FdHome home_;
};

// An owned descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The source is left at -1, so just one of the two objects closes the descriptor.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// connect(2); on a fiber without blocking the loop: a connection still
// being made is waited for there. errno tells a failure.
bool connect_to(int fd, const sockaddr* a, socklen_t len) {
  iowait::Waiter* w = iowait::current();
  if (!w) return ::connect(fd, a, len) == 0;
  // The flags are put back below, so the descriptor leaves this function in the mode it came in.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool ok = ::connect(fd, a, len) == 0;
  if (!ok && errno == EINPROGRESS) {
    iowait::FdHome home;
    int err = 0;
    socklen_t n = sizeof err;
    // Becoming writable only says that the attempt has ended. Whether it succeeded is in SO_ERROR,
    // for example ECONNREFUSED, which is then copied to errno for the caller's message.
    ok = w->wait_fd(fd, true, home) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 &&
         err == 0;
    if (!ok && err) errno = err;
  }
  // The fcntl that restores the flags may overwrite errno, so the connect error is kept across it.
  const int saved = errno;
  ::fcntl(fd, F_SETFL, flags);
  errno = saved;
  return ok;
}

// The extension's socket: 127.0.0.1 at its port, or its unix socket.
Result<Fd> dial(const services::RunningExtension& ext) {
  // Off a fiber the connect below blocks the thread, so the assertion applies only there.
  if (!iowait::current()) noblock::AssertMayBlock("extension proxy dial");
  if (ext.extension.type == "http") {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return fail("socket: " + errno_text(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(ext.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!connect_to(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a))
      return fail("dial tcp 127.0.0.1:" + std::to_string(ext.port) + ": connect: " +
                  errno_text(errno));
    // Turns off Nagle's delay, since chunk size lines and tunnelled messages are small writes. A
    // failure here costs only latency and is ignored.
    int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }
  const std::string& path = ext.manifest.backend.socket;
  if (path.empty()) return fail("dial unix: missing address");
  sockaddr_un a{};
  // The path needs room for its terminating zero, hence >= and not >. The zero itself comes from
  // the value-initialised a, as memcpy copies only the path's characters.
  if (path.size() >= sizeof a.sun_path) return fail("dial unix " + path + ": path too long");
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return fail("socket: " + errno_text(errno));
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (!connect_to(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a))
    return fail("dial unix " + path + ": connect: " + errno_text(errno));
  return s;
}

// The part of the raw path below "/api/v1/<group>/<id>", as the client
// wrote it, "/" when there is none.
std::string forwarded_path(std::string_view raw_path) {
  // Each search starts one past the last slash, so the leading one is skipped. In
  // "/api/v1/ext/abc/hooks/x" the four hits are at 4, 7, 11 and 15, leaving "/hooks/x";
  // "/api/v1/ext/abc" has no fourth hit and gives "/".
  size_t at = 0;
  for (int seg = 0; seg < 4; ++seg) {
    at = raw_path.find('/', at + 1);
    if (at == std::string_view::npos) return "/";
  }
  return std::string(raw_path.substr(at));
}

struct UpstreamHead {
  int status = 0;
  http::Headers headers;
  std::string rest;  // bytes after the head
};

// Reads the answer's head. nullopt when the extension did not answer with
// one.
Result<UpstreamHead> read_head(Wire& w, std::string in = {}) {
  char buf[16384];
  size_t end = std::string::npos;
  // Bytes passed in are searched before the first read, so an answer that arrived together with a
  // preceding 1xx is found without waiting for more data that may not come.
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kHeadLimit) return fail("malformed HTTP response: head too large");
    const ssize_t n = w.read_some(buf, sizeof buf);
    if (n < 0) return fail("read response: " + errno_text(errno));
    // A close before the first byte is told apart from one in the middle of the head, which helps
    // when reading the log.
    if (n == 0) return fail(in.empty() ? "EOF" : "unexpected EOF");
    in.append(buf, size_t(n));
  }
  UpstreamHead h;
  std::string_view head(in.data(), end);
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is exactly 12 characters: the space is at index 8 and the code at 9 to 11. The
  // reason phrase may be absent.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ')
    return fail("malformed HTTP response " + std::string(status_line.substr(0, 64)));
  auto code = text::parse_int(status_line.substr(9, 3));
  if (!code || *code < 100 || *code > 999)
    return fail("malformed HTTP status code " + std::string(status_line.substr(9, 3)));
  h.status = int(*code);
  // With a status line alone line_end is npos and no field is read. Otherwise line_end stands on
  // the CRLF before the next field, and the last field runs to the end of head.
  while (line_end != std::string_view::npos && line_end < head.size()) {
    const size_t from = line_end + 2;
    line_end = head.find("\r\n", from);
    std::string_view line = head.substr(from, line_end == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : line_end - from);
    const size_t colon = line.find(':');
    // A line with no colon or an empty name is skipped; it does not fail the whole answer.
    if (colon == std::string_view::npos || colon == 0) continue;
    h.headers.add(line.substr(0, colon), text::trim_space(line.substr(colon + 1)));
  }
  // Skips the four bytes of the blank line. What follows may be body, another head or tunnel data,
  // depending on the status.
  h.rest = in.substr(end + 4);
  return h;
}

// Copies the answer's body to the client as it comes; false when either
// side failed.
class BodyReader {
 public:
  // rest is consumed before the socket is read again. The reader keeps a reference to w, and one
  // reader serves one body, through one of the three public methods.
  BodyReader(Wire& w, std::string rest) : w_(w), buf_(std::move(rest)) {}

  bool until_close(http::Context& c) {
    if (!buf_.empty() && !c.write_stream(buf_)) return false;
    std::string piece(kPiece, '\0');
    for (;;) {
      const ssize_t n = w_.read_some(piece.data(), piece.size());
      if (n < 0) return false;
      // Without a length or chunks the close is the only end mark, so a body broken off by an
      // orderly close looks complete here.
      if (n == 0) return true;
      if (!c.write_stream(std::string_view(piece.data(), size_t(n)))) return false;
    }
  }

  bool length(http::Context& c, uint64_t left) {
    std::string_view first(buf_);
    // Bytes beyond the announced length are dropped: with 12 bytes buffered and left at 10, ten
    // are written and nothing more is read.
    if (first.size() > left) first = first.substr(0, size_t(left));
    if (!first.empty() && !c.write_stream(first)) return false;
    left -= first.size();
    std::string piece(kPiece, '\0');
    while (left > 0) {
      const ssize_t n = w_.read_some(piece.data(), size_t(std::min<uint64_t>(left, piece.size())));
      // A close while bytes are still owed counts as a failure, unlike in until_close.
      if (n <= 0) return false;
      if (!c.write_stream(std::string_view(piece.data(), size_t(n)))) return false;
      left -= uint64_t(n);
    }
    return true;
  }

  // Decodes the chunks and hands on only their data. "4\r\nWiki\r\n0\r\n\r\n" reads size 4, writes
  // "Wiki", takes the line end after it, then reads size 0 and the empty line that ends the body.
  bool chunked(http::Context& c) {
    for (;;) {
      auto line = read_line();
      if (!line) return false;
      // A chunk extension after the semicolon is cut off: "1a;x=y" leaves "1a", which is 26.
      const auto size_text = text::trim_space(line->substr(0, line->find(';')));
      uint64_t size = 0;
      if (size_text.empty()) return false;
      for (char ch : size_text) {
        int d = ch >= '0' && ch <= '9'   ? ch - '0'
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                         : -1;
        // Tested before the multiplication: a size above max/16 would lose its top bits when
        // multiplied by 16. At the bound, the product plus 15 is exactly the maximum.
        if (d < 0 || size > (std::numeric_limits<uint64_t>::max() >> 4)) return false;
        size = size * 16 + uint64_t(d);
      }
      if (size == 0) {
        // Trailers are dropped, up to the empty line.
        for (;;) {
          auto t = read_line();
          if (!t) return false;
          if (t->empty()) return true;
        }
      }
      // Data goes out as it arrives, so a large chunk does not have to fit in memory and may span
      // many reads.
      while (size > 0) {
        if (buf_.empty() && !fill()) return false;
        const size_t take = size_t(std::min<uint64_t>(size, buf_.size()));
        if (!c.write_stream(std::string_view(buf_).substr(0, take))) return false;
        buf_.erase(0, take);
        size -= take;
      }
      // The data must be followed directly by a line end. Anything else means the position in the
      // stream is lost, and reading on would take data for a size.
      auto crlf = read_line();
      if (!crlf || !crlf->empty()) return false;
    }
  }

 private:
  bool fill() {
    char piece[16384];
    const ssize_t n = w_.read_some(piece, sizeof piece);
    // A close counts as failure too, because a chunked body ends only with its zero chunk.
    if (n <= 0) return false;
    buf_.append(piece, size_t(n));
    return true;
  }
  std::optional<std::string> read_line() {
    size_t at;
    while ((at = buf_.find("\r\n")) == std::string::npos) {
      if (buf_.size() > kHeadLimit || !fill()) return std::nullopt;
    }
    std::string line = buf_.substr(0, at);
    // The line and its CRLF leave the buffer, so buf_ then starts at the next unread byte.
    buf_.erase(0, at + 2);
    return line;
  }

  Wire& w_;
  std::string buf_;
};

// Bytes both ways until either side ends.
void tunnel(Wire& client, Wire& ext) {
  char buf[16384];
  pollfd p[2] = {{client.fd(), POLLIN, 0}, {ext.fd(), POLLIN, 0}};
  for (;;) {
    p[0].revents = p[1].revents = 0;
    const int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // poll reports hang-ups and errors even though only POLLIN was asked for; the recv below
      // then returns them as 0 or -1.
      if (!p[i].revents) continue;
      Wire& from = i == 0 ? client : ext;
      Wire& to = i == 0 ? ext : client;
      // recv is called directly because read_some would wait on this one side when nothing is
      // there, while the other side may have data. Here EAGAIN leads back to the poll over both.
      const ssize_t n = ::recv(from.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) return;
      // The next piece is read only when this one is fully written, so a slow receiver holds the
      // sender back and nothing piles up in memory.
      if (!to.write_all(std::string_view(buf, size_t(n)))) return;
    }
  }
}

// Usable only while no answer has begun, since it writes one of its own.
void proxy_error(http::Context& c, std::string_view id, const Error& e) {
  answer_error(
      c, e,
      {.log = "extensions: proxy error", .internal = kBadGateway, .envelope = Envelope::kNone},
      {{"id", id}});
}

// The caller's login never reaches an extension: behind the logged-in
// route every credential field is dropped. A webhook sender has no login
// of ours, so there only a value the panel itself would accept is taken
// out, and the sender's own secret (a signature, its bearer token) passes.
constexpr std::string_view kLoginFields[] = {"Authorization", "X-API-Key", "Cookie"};

bool login_field(std::string_view name) {
  for (auto f : kLoginFields)
    if (text::iequals_ascii(name, f)) return true;
  return false;
}

// One hash is of the whole value, the other of the part behind a scheme. Only existence matters,
// so one row is enough.
constexpr db::Sql kPanelKey = "SELECT 1 FROM api_keys WHERE key_hash = $1 OR key_hash = $2 LIMIT 1";

class PanelCredentials {
 public:
  explicit PanelCredentials(const ProxyOptions& o) : o_(o) {}

  // Whether the field's value, or its part after an authentication scheme,
  // is a token signed with the panel's secret (expired or not) or an API
  // key of the panel (expired or not). A failed look-up counts as one.
  bool held_in(std::string_view value) const {
    // "Bearer abc" is tried as a whole and as "abc"; a value without a space is the same in both
    // forms.
    value = text::trim_space(value);
    std::string_view after_scheme = value;
    if (const size_t sp = value.find(' '); sp != std::string_view::npos)
      after_scheme = text::trim_space(value.substr(sp + 1));
    for (auto v : {value, after_scheme})
      if (signed_by_panel(v)) return true;
    // Without a database only the signature check can recognise a credential.
    if (!o_.db) return false;
    auto rows = o_.db->exec(kPanelKey, {crypto::SHA256Hex(value), crypto::SHA256Hex(after_scheme)});
    if (!rows) {
      log::warn("extensions: webhook credential check failed, field dropped",
                {{"error", rows.error()}});
      return true;
    }
    return !rows->empty();
  }

 private:
  bool signed_by_panel(std::string_view token) const {
    // With no secret configured no token can count as signed by the panel.
    if (o_.jwt_secret.empty() || token.empty()) return false;
    auto parsed = middleware::ParseToken(token, o_.jwt_secret);
    // Its claims are judged only once the signature held.
    return parsed || parsed.error().text.starts_with("token has invalid claims");
  }

  // A reference: the options must outlive this object, which they do inside the handler's closure.
  const ProxyOptions& o_;
};

// Whether the field stays out of the request to the extension.
bool withheld(std::string_view name, std::string_view value, bool webhook,
              const PanelCredentials& panel) {
  // The order keeps look-ups rare: other fields pass at once, Cookie and everything behind the
  // login are dropped at once, and only a webhook's Authorization or X-API-Key reaches held_in and
  // its query.
  if (!login_field(name)) return false;
  if (!webhook || text::iequals_ascii(name, "Cookie")) return true;
  return panel.held_in(value);
}

void proxy(http::Context& c, services::Registry* registry, const ProxyOptions& options) {
  const std::string id(c.param("extensionId"));
  auto ext = registry ? registry->GetRunning(id) : nullptr;
  if (!ext) return answer(c, kNotRunning);
  // dial() treats every type other than "http" as a unix socket, so unknown types have to be
  // turned away before it.
  if (ext->extension.type != "http" && ext->extension.type != "native")
    return answer_failure(c, "extensions: unknown extension type", kUnknownType, Envelope::kData,
                          {{"id", id}, {"type", ext->extension.type}});

  // The request as it came, below the extension's own path.
  const auto conn_tokens = connection_tokens(c.headers().values("Connection"));
  // Both the Connection token and the Upgrade field are needed. The value is kept because the loop
  // below strips Upgrade as hop-by-hop; it is added again afterwards and later compared with the
  // extension's 101.
  const std::string upgrade = has_token(conn_tokens, "upgrade")
                                  ? std::string(c.header("Upgrade"))
                                  : std::string();
  std::string head(c.method());
  head += ' ';
  head += forwarded_path(c.raw_path());
  if (!c.raw_query().empty()) head.append("?").append(c.raw_query());
  head += " HTTP/1.1\r\n";
  auto add = [&](std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  const std::string_view host = c.host();
  add("Host", !host.empty() ? host
              : ext->extension.type == "http" ? std::string_view("127.0.0.1")
                                              : std::string_view("unix"));
  std::string forwarded_for;
  const bool webhook = c.full_path().find("/ext-webhook/") != std::string_view::npos;
  const PanelCredentials panel(options);
  for (const auto& [name, value] : c.headers()) {
    // Host is already written and Content-Length is set below from the declared length. Expect
    // goes because the body is sent without waiting for a 100. A client's own X-Extension-ID is
    // dropped, so the extension sees only the one added here.
    if (hop_by_hop(name, conn_tokens) || text::iequals_ascii(name, "Host") ||
        text::iequals_ascii(name, "Content-Length") || text::iequals_ascii(name, "Expect") ||
        text::iequals_ascii(name, "X-Extension-ID") || withheld(name, value, webhook, panel))
      continue;
    // Repeated fields are joined into one and the peer's address is put last: "a" and "b" from
    // peer c become "a, b, c".
    if (text::iequals_ascii(name, "X-Forwarded-For")) {
      if (!forwarded_for.empty()) forwarded_for += ", ";
      forwarded_for += value;
      continue;
    }
    add(name, value);
  }
  if (!forwarded_for.empty()) forwarded_for += ", ";
  forwarded_for += c.remote_ip();
  add("X-Forwarded-For", forwarded_for);
  add("X-Extension-ID", id);
  const bool chunked_in = !c.header("Transfer-Encoding").empty();
  const auto length_in = c.declared_body_length();
  if (!upgrade.empty()) {
    add("Connection", "Upgrade");
    add("Upgrade", upgrade);
  } else {
    // Each socket carries one request, and the close lets until_close find the end of a body that
    // has neither length nor chunks.
    add("Connection", "close");
  }
  // Chunked wins over a declared length, so the two framings are not sent together. The condition
  // must match the one that sends the body further down.
  if (chunked_in)
    add("Transfer-Encoding", "chunked");
  else if (length_in && *length_in > 0)
    add("Content-Length", std::to_string(*length_in));
  head += "\r\n";

  auto sock = dial(*ext);
  if (!sock) return proxy_error(c, id, sock.error());
  Wire up(sock->fd);
  // A client that leaves ends the exchange: the waits on the socket end.
  const int up_fd = sock->fd;
  // Declared after sock, so it is destroyed first and cannot shut down a descriptor number that
  // was closed and reused. If the context has already stopped, it runs right here.
  std::stop_callback on_stop(c.call_context().stop, [up_fd] { ::shutdown(up_fd, SHUT_RDWR); });

  if (!up.write_all(head)) return proxy_error(c, id, Error("write request: " + errno_text(errno)));
  if (chunked_in || (length_in && *length_in > 0)) {
    // The body streams through; the route's own limit is the extension's.
    c.set_body_limit(std::numeric_limits<uint64_t>::max());
    std::string piece;
    for (;;) {
      auto more = c.read_body_piece(piece);
      if (!more) return;  // answered
      if (!*more) break;
      bool ok;
      if (chunked_in) {
        // Room for 16 hex digits, CRLF and the terminating zero, 19 bytes. A piece of 26 bytes
        // gets the line "1a".
        char size[24];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        ok = up.write_all(std::string_view(size, size_t(n))) && up.write_all(piece) &&
             up.write_all("\r\n");
      } else {
        ok = up.write_all(piece);
      }
      if (!ok) return proxy_error(c, id, Error("write request body: " + errno_text(errno)));
    }
    // The zero chunk goes out only after the whole body was read; a broken upload returns earlier,
    // so the extension does not take it for complete.
    if (chunked_in && !up.write_all("0\r\n\r\n"))
      return proxy_error(c, id, Error("write request body: " + errno_text(errno)));
  }

  auto answer_head = read_head(up);
  if (!answer_head) return proxy_error(c, id, answer_head.error());
  // 1xx answers other than the switch come before the real one.
  while (answer_head->status >= 100 && answer_head->status < 200 && answer_head->status != 101) {
    // The bytes behind the 1xx head may already hold the next head, so they are passed on and not
    // read from the socket again.
    answer_head = read_head(up, std::move(answer_head->rest));
    if (!answer_head) return proxy_error(c, id, answer_head.error());
  }

  if (answer_head->status == 101) {
    // A switch is accepted only to the protocol the client asked for; otherwise the client would
    // get tunnel bytes it cannot interpret.
    const std::string_view got = answer_head->headers.get("Upgrade");
    if (upgrade.empty() || !text::iequals_ascii(got, upgrade))
      return proxy_error(c, id, Error("backend tried to switch protocol \"" + std::string(got) +
                                      "\" when \"" + upgrade + "\" was requested"));
    // Erasing is a pass of its own, so a name the extension sent twice keeps both values.
    // Hop-by-hop fields stay in here, because Connection and Upgrade are part of the switch.
    for (const auto& [name, value] : answer_head->headers) c.response_headers().erase(name);
    for (const auto& [name, value] : answer_head->headers) c.add_header(name, value);
    auto taken = c.take_over();
    if (!taken) {
      log::warn("extensions: proxy upgrade failed", {{"id", id}, {"error", taken.error()}});
      return;
    }
    Wire client(taken->fd());
    const int client_fd = taken->fd();
    std::stop_callback end_tunnel(c.call_context().stop,
                                  [client_fd] { ::shutdown(client_fd, SHUT_RDWR); });
    // Bytes that either side sent early were already read from the sockets. They must go out
    // before tunnel(), which sees only what the sockets still hold.
    if (!client.write_all(answer_head->rest)) return;
    if (!up.write_all(taken->take_early())) return;
    tunnel(client, up);
    return;
  }

  const auto resp_tokens = connection_tokens(answer_head->headers.values("Connection"));
  std::optional<uint64_t> length;
  bool chunked_out = false;
  for (auto v : answer_head->headers.values("Transfer-Encoding"))
    if (has_token(connection_tokens({v}), "chunked")) chunked_out = true;
  // Chunked framing overrides Content-Length. With neither, length stays empty and the body runs
  // until the close.
  if (!chunked_out)
    if (auto cl = answer_head->headers.get("Content-Length"); !cl.empty()) {
      auto n = text::parse_int(text::trim_space(cl));
      if (!n || *n < 0) return proxy_error(c, id, Error("bad Content-Length \"" + std::string(cl) + "\""));
      length = uint64_t(*n);
    }
  // These answers carry no body even if their fields announce one, so waiting for it could hang.
  const bool no_body = c.method() == "HEAD" || answer_head->status == 204 ||
                       answer_head->status == 304;
  for (const auto& [name, value] : answer_head->headers)
    if (!hop_by_hop(name, resp_tokens)) c.response_headers().erase(name);
  // Content-Length is not copied as a field; the parsed value goes to start_stream. As above,
  // erasing and adding are separate passes to keep repeated fields such as Set-Cookie.
  for (const auto& [name, value] : answer_head->headers)
    if (!hop_by_hop(name, resp_tokens) && !text::iequals_ascii(name, "Content-Length"))
      c.add_header(name, value);
  if (no_body) {
    // A HEAD answer announces the length of the body it leaves out.
    if (c.method() == "HEAD" && !chunked_out)
      c.start_stream(answer_head->status, "", length);
    else
      c.start_stream(answer_head->status, "", uint64_t{0});
    return;
  }
  if (!c.start_stream(answer_head->status, "", chunked_out ? std::nullopt : length)) return;
  BodyReader body(up, std::move(answer_head->rest));
  bool ok = chunked_out ? body.chunked(c) : length ? body.length(c, *length) : body.until_close(c);
  // When the context has stopped, the cut is the result of our own shutdown and is not worth a
  // warning.
  if (!ok && !c.call_context().stopped())
    log::warn("extensions: proxy body cut off", {{"id", id}, {"path", c.path()}});
}

}  // namespace

http::HandlerFunc ProxyHandler(std::shared_ptr<services::Registry> registry, ProxyOptions options) {
  // The closure owns the registry pointer and the options, so the raw pointer and the references
  // used in proxy() stay valid during each call.
  return [registry = std::move(registry), options = std::move(options)](http::Context& c) {
    proxy(c, registry.get(), options);
  };
}

}  // namespace zorvik::handlers
