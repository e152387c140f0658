/*
 * Speaks HTTP/1.1 over one blocking loopback socket. send() writes a request through send_raw(),
 * which connects when needed, and read_response() parses the answer out of buf_, which fill() tops
 * up one recv at a time. Bytes left in buf_ after an answer belong to the next one, so descriptor
 * and buffer are dropped together in close(). Callers tell failures apart by fill()'s texts "EOF"
 * and "recv:", so that wording is part of the logic. Burst puts one such client on each of several
 * threads.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>

#include "base/text.h"

namespace zorvik::testing {

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::iequals_ascii(k, name)) return v;
  }
  return {};
}

bool HttpResponse::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::iequals_ascii(k, name)) return true;
  }
  return false;
}

HttpClient::HttpClient(uint16_t port, std::chrono::milliseconds io_timeout)
    : port_(port), io_timeout_(io_timeout) {}

HttpClient::~HttpClient() { close(); }

// Can be called when already closed. Clearing the buffer keeps leftovers of one connection from
// being parsed as an answer on the next.
void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

Status HttpClient::connect() {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 and 500000. A timeout of
  // zero would make the socket wait without limit.
  tv.tv_sec = io_timeout_.count() / 1000;
  tv.tv_usec = (io_timeout_.count() % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Without this, a small second write could be held back until the first is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is built before close(), which may change errno.
    auto err = std::string("connect: ") + std::strerror(errno);
    close();
    return fail(err);
  }
  return {};
}

namespace {

uint16_t port_of(const sockaddr_in& a) { return ntohs(a.sin_port); }

}  // namespace

// The order of the two checks matters. Once SIOCOUTQ reports zero, every byte sent has reached the
// receiving socket, so an empty queue there means the server has read them; asked alone, it could
// also mean that bytes are still on their way.
bool HttpClient::server_read_all() const {
  if (fd_ < 0) return false;
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
  int unacknowledged = 0;
  if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
  // The server's end: the socket of this process at the server's port whose
  // peer is this one.
  std::error_code ec;
  // Both ends live in this process, so its descriptor list holds the server's socket too. Entries
  // that are not IPv4 sockets on the server's port are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd == fd_)
      continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        local.sin_family != AF_INET || port_of(local) != port_)
      continue;
    // A listening socket has the right local port but no peer, so it drops out here; the client's
    // port singles out this connection among several.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        port_of(peer) != port_of(mine))
      continue;
    int unread = 0;
    return ::ioctl(fd, SIOCINQ, &unread) == 0 && unread == 0;
  }
  return false;  // not accepted yet
}

Status HttpClient::shutdown_write() {
  if (fd_ < 0) return fail("not connected");
  if (::shutdown(fd_, SHUT_WR) != 0) return fail(std::string("shutdown: ") + std::strerror(errno));
  return {};
}

// Connects only when there is no descriptor. A connection the server has closed still counts as
// open here, so its failure is returned and not retried.
Status HttpClient::send_raw(std::string_view bytes) {
  if (fd_ < 0) {
    if (auto st = connect(); !st) return st;
  }
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Success means at least one byte was added to buf_, so the loops that call this make progress
// each round.
Status HttpClient::fill() {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return {};
    }
    if (n == 0) return fail("EOF");
    if (errno == EINTR) continue;
    // An expired SO_RCVTIMEO shows up as EAGAIN. Its own text lets wait_closed() tell a silent
    // server from a closed connection.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("read timeout");
    return fail(std::string("recv: ") + std::strerror(errno));
  }
}

// Takes the line and its CRLF out of buf_ and returns it without the CRLF; an empty result is a
// blank line, which ends headers and trailers. A bare line feed ends nothing.
Result<std::string> HttpClient::read_line() {
  for (;;) {
    auto pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (auto st = fill(); !st) return fail(st.error());
  }
}

namespace {

// The whole text must be the number: "1a" in base 16 gives 26, while "", "12x", " 5" and values
// beyond 64 bits give nullopt.
std::optional<uint64_t> parse_number(std::string_view s, int base) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<HttpResponse> HttpClient::read_response(bool head) {
  if (fd_ < 0) return fail("not connected");
  HttpResponse res;
  auto status_line = read_line();
  if (!status_line) return fail(status_line.error());
  // HTTP/1.1 200 OK
  std::string_view sl = *status_line;
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, so 12 characters are the least, and the
  // reason starts at 13.
  if (sl.size() < 12 || !sl.starts_with("HTTP/1.")) return fail("bad status line: " + *status_line);
  auto code = parse_number(sl.substr(9, 3), 10);
  if (!code) return fail("bad status line: " + *status_line);
  res.status = static_cast<int>(*code);
  if (sl.size() > 13) res.reason = std::string(sl.substr(13));
  for (;;) {
    auto line = read_line();
    if (!line) return fail(line.error());
    if (line->empty()) break;
    auto colon = line->find(':');
    if (colon == std::string::npos) return fail("bad header line: " + *line);
    res.headers.emplace_back(
        line->substr(0, colon),
        std::string(text::trim_space(std::string_view(*line).substr(colon + 1))));
  }
  if (res.status == 100) return res;  // interim answer; the final one follows
  // These answers may carry a Content-Length but no body; reading on would wait until the timeout.
  if (head || res.status == 204 || res.status == 304) return res;

  if (text::iequals_ascii(res.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto size_line = read_line();
      if (!size_line) return fail(size_line.error());
      // Drops a chunk extension: "1a;x=y" is read as 1a, 26 bytes. Without a semicolon, find()
      // gives npos and the whole line is taken.
      auto size = parse_number(std::string_view(*size_line).substr(0, size_line->find(';')), 16);
      if (!size) return fail("bad chunk size: " + *size_line);
      if (*size == 0) {
        for (;;) {  // trailers
          auto t = read_line();
          if (!t) return fail(t.error());
          if (t->empty()) break;
        }
        return res;
      }
      // The 2 is the CRLF behind the data: a chunk of 5 waits for 7 bytes, keeps 5 and erases 7.
      while (buf_.size() < *size + 2) {
        if (auto st = fill(); !st) return fail(st.error());
      }
      res.body.append(buf_, 0, *size);
      buf_.erase(0, *size + 2);
    }
  }
  if (res.has_header("Content-Length")) {
    auto len = parse_number(res.header("Content-Length"), 10);
    if (!len) return fail("bad Content-Length");
    while (buf_.size() < *len) {
      if (auto st = fill(); !st) return fail(st.error());
    }
    res.body = buf_.substr(0, *len);
    buf_.erase(0, *len);
    return res;
  }
  // Delimited by the end of the connection.
  for (;;) {
    auto st = fill();
    if (!st) {
      // The end of the connection completes this body; a timeout or reset still fails the read.
      if (st.error().message() != "EOF") return fail(st.error());
      break;
    }
  }
  res.body = std::move(buf_);
  close();
  return res;
}

// Without a connection the answer is true at once. Unread buffered bytes count as data, and bytes
// that arrive during the wait stay in buf_ for read_response().
bool HttpClient::wait_closed() {
  if (fd_ < 0) return true;
  if (!buf_.empty()) return false;
  auto st = fill();
  if (!st && st.error().message() == "EOF") {
    close();
    return true;
  }
  if (st) return false;
  // A reset also means the server closed the connection.
  if (st.error().message().starts_with("recv:")) {
    close();
    return true;
  }
  return false;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  std::string out;
  out.append(req.method).append(" ").append(req.target).append(" HTTP/1.1\r\n");
  bool has_host = false, has_length = false;
  for (const auto& [k, v] : req.headers) {
    if (text::iequals_ascii(k, "Host")) has_host = true;
    // Transfer-Encoding counts as a length too: the body then goes out exactly as the caller
    // framed it.
    if (text::iequals_ascii(k, "Content-Length") || text::iequals_ascii(k, "Transfer-Encoding"))
      has_length = true;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (!has_host) out.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
  // An empty POST, PUT or PATCH still says "Content-Length: 0", whereas an empty GET sends no
  // length.
  if (!has_length &&
      (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
    out.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  }
  out.append("\r\n").append(req.body);
  if (auto st = send_raw(out); !st) return fail(st.error());
  // Interim 100 answers are skipped until the final answer or a failure.
  for (;;) {
    auto res = read_response(req.method == "HEAD");
    if (!res || res->status != 100) return res;
  }
}

Result<HttpResponse> HttpClient::get(std::string target, HeaderList headers) {
  return send(
      HttpRequest{.method = "GET", .target = std::move(target), .headers = std::move(headers)});
}

Result<HttpResponse> HttpClient::post(std::string target, std::string body, HeaderList headers) {
  return send(HttpRequest{.method = "POST",
                          .target = std::move(target),
                          .headers = std::move(headers),
                          .body = std::move(body)});
}

Result<HttpResponse> http_request(uint16_t port, const HttpRequest& req) {
  HttpClient c(port);
  HttpRequest r = req;
  r.headers.emplace_back("Connection", "close");
  return c.send(r);
}

// Connect failures are left for connected() to show; a client without a connection tries again
// when get() sends.
Burst::Burst(uint16_t port, int clients) {
  for (int i = 0; i < clients; ++i) {
    clients_.push_back(std::make_unique<HttpClient>(port));
    (void)clients_.back()->connect();
  }
}

bool Burst::connected() const {
  return std::all_of(clients_.begin(), clients_.end(),
                     [](const auto& c) { return c->connected(); });
}

int Burst::get(const std::string& target, const HeaderList& headers) {
  // Each thread waits until the last one has arrived, so the time spent starting threads does not
  // spread out the requests.
  std::latch go(std::ptrdiff_t(clients_.size()));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (auto& c : clients_) {
    threads.emplace_back([&, client = c.get()] {
      go.arrive_and_wait();
      auto r = client->get(target, headers);
      if (r && r->status == 200) ++ok;
    });
  }
  // The threads use go, ok, target and headers by reference, so they must end before this function
  // returns.
  for (auto& t : threads) t.join();
  return ok.load();
}

}  // namespace zorvik::testing
