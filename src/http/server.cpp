#include "http/server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <sys/socket.h>
#include <sys/uio.h>
#include <cerrno>
#include <functional>
#include <array>
#include <charconv>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <ctime>
#include <sched.h>
#include <sys/resource.h>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/no_block.h"
#include "base/text.h"
#include "http/engine.h"
#include "http/fiber.h"
#include "http/message.h"
#include "log/log.h"

namespace zorvik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After an error answer the client may still be sending a body; reading it
// for a moment before closing keeps the kernel from resetting the
// connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = size_t{1} << 20;

std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool valid_field_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 32 || c >= 127 || c == ':') return false;
  }
  return true;
}

std::string peer_ip(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

Response plain_error(int status) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + std::string(status_text(status));
  r.written = true;
  r.close = true;
  return r;
}

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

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
                       beast::string_view target, int version, beast::error_code& ec) override {
    if (target.size() > o_.max_target_bytes) return refuse(414, ec);
    verb_ = method;
    version_ = version;
    req_.method.assign(method_str.data(), method_str.size());
    req_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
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

  void on_header_impl(beast::error_code& ec) override {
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

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return take(body, ec);
  }
  std::size_t take(beast::string_view body, beast::error_code& ec) {
    if (received_ + body.size() > limit_) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    received_ += body.size();
    if (sink_) sink_->append(body.data(), body.size());
    return body.size();
  }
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

// How the body of an answer is delimited.
struct Framing {
  enum Kind { kLength, kChunked, kUntilClose } kind = kLength;
  uint64_t length = 0;
};

// The status line and header of an answer, framing included. Written by
// hand so that no field size can make a container throw.
std::string response_head(const Response& res, Framing framing, int version, bool keep_alive) {
  std::string out;
  out.reserve(256);
  out.append("HTTP/1.1 ").append(std::to_string(res.status)).push_back(' ');
  out.append(status_text(res.status)).append("\r\n");
  for (const auto& [name, value] : res.headers) {
    if (!valid_field_name(name)) continue;
    // The server owns framing.
    if (text::iequals_ascii(name, "Content-Length") ||
        text::iequals_ascii(name, "Transfer-Encoding") || text::iequals_ascii(name, "Connection"))
      continue;
    out.append(name).append(": ");
    const size_t at = out.size();
    out.append(value);
    // Header text from handlers must not be able to start a new header line.
    for (size_t i = at; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
    out.append("\r\n");
  }
  if (!res.headers.has("Date")) out.append("Date: ").append(http_date()).append("\r\n");
  if (body_allowed_for_status(res.status)) {
    if (framing.kind == Framing::kLength)
      out.append("Content-Length: ").append(std::to_string(framing.length)).append("\r\n");
    else if (framing.kind == Framing::kChunked)
      out.append("Transfer-Encoding: chunked\r\n");
  }
  if (!keep_alive)
    out.append("Connection: close\r\n");
  else if (version == 10)
    out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return out;
}

// A request without a body left to read, handed to a handler thread. A
// small answer of a kept-alive connection is written by that thread
// straight to the socket, so the I/O thread is not woken for it: it learns
// of the answer when the next request arrives. Everything else comes back
// to the I/O thread.
struct Handoff {
  enum State : int {
    kRunning,   // the handler runs
    kWaiting,   // the handler runs; the session waits for it
    kSent,      // the answer went out whole from the handler thread
    kReturned,  // the answer is for the session to write
  };
  std::atomic<int> state{kRunning};
  // Written by the handler thread before it leaves kRunning/kWaiting.
  Response res;
  std::string head;   // the head of res when the handler thread began writing it
  size_t written = 0;  // bytes of head and body it got out
  bool write_failed = false;
  std::chrono::steady_clock::time_point done_at;

  // The session's side, on the I/O thread only.
  enum Phase { kWatching, kJoining, kFinished } phase = kWatching;
  std::move_only_function<void()> resume;
};

using TimePoint = std::chrono::steady_clock::time_point;

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, const SteadyNow& clock)
      : stream(std::move(s)),
        idle_timer(stream.get_executor()),
        deadline_timer(stream.get_executor()),
        clock(clock) {}
  beast::tcp_stream stream;  // its own timeouts unused: see expires_at
  // The running hand-off, while the session watches or waits for it; on
  // the I/O thread only.
  std::shared_ptr<Handoff> handoff;
  // Ends a watch that outlasts the idle timeout once the answer is out;
  // armed once per timeout, not per request.
  asio::steady_timer idle_timer;
  bool idle_timer_armed = false;
  bool idle_timed_out = false;
  beast::flat_buffer buffer;  // touched on its I/O thread only
  bool idle = false;          // waiting for a request's first byte; touched on its I/O thread only
  // The running request's context; replaced per request on its I/O thread.
  std::stop_source stop;

  // The deadline of the step under way (head, body piece, write piece),
  // on the server's clock: once it passed, the socket is closed and
  // timed_out says why. The timer sleeps on the real clock
  // for what is left and looks again when it fires (or when
  // Server::check_timeouts asks); a deadline moved later keeps a timer
  // that is due earlier, so most steps arm no timer at all.
  TimePoint now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
  void expires_after(std::chrono::steady_clock::duration d) { expires_at(now() + d); }
  void expires_at(TimePoint at) {
    deadline = at;
    timed_out = false;
    const auto due = std::chrono::steady_clock::now() + (at - now());
    if (deadline_armed && deadline_due <= due) return;
    arm_deadline(due);
  }
  void expires_never() { deadline = TimePoint::max(); }
  // True when the deadline passed now.
  bool check_deadline() {
    if (deadline == TimePoint::max()) return false;
    const auto t = now();
    if (t < deadline) {
      if (!deadline_armed) arm_deadline(std::chrono::steady_clock::now() + (deadline - t));
      return false;
    }
    deadline = TimePoint::max();
    timed_out = true;
    // Closed, as Beast's own timeouts do: nothing more goes out to a client
    // that let the time pass (no handler thread writes to it in a timed step).
    boost::system::error_code ec;
    stream.socket().close(ec);
    return true;
  }

  asio::steady_timer deadline_timer;
  TimePoint deadline = TimePoint::max();
  TimePoint deadline_due{};  // real time the timer fires, while armed
  bool deadline_armed = false;
  bool timed_out = false;
  const SteadyNow& clock;

 private:
  void arm_deadline(TimePoint due) {
    deadline_armed = true;
    deadline_due = due;
    deadline_timer.expires_at(due);
    deadline_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;  // re-armed, or the connection is gone
      auto c = weak.lock();
      if (!c) return;
      c->deadline_armed = false;
      (void)c->check_deadline();
    });
  }
};

// A write must make progress: each piece of this size gets write_timeout.
constexpr size_t kWritePiece = size_t{256} << 10;
// A body the handler left unread is read away, when it is this small, to
// keep the connection; a larger one closes it.
constexpr uint64_t kDrainBytes = uint64_t{64} << 10;
constexpr auto kDrainTime = std::chrono::seconds(1);

// Writes all of the buffers; each piece of kWritePiece bytes must go out
// within timeout, so a client that stops reading is let go.
asio::awaitable<bool> write_all(Conn& conn, std::string_view head, std::string_view body,
                                std::chrono::milliseconds timeout) {
  auto& stream = conn.stream;
  if (head.size() + body.size() <= kWritePiece) {
    conn.expires_after(timeout);
    const std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(stream, both, kTuple);
    conn.expires_never();
    co_return !ec;
  }
  for (std::string_view part : {head, body}) {
    while (!part.empty()) {
      const auto piece = part.substr(0, kWritePiece);
      conn.expires_after(timeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), kTuple);
      if (ec) {
        conn.expires_never();
        co_return false;
      }
      part.remove_prefix(piece.size());
    }
  }
  conn.expires_never();
  co_return true;
}

// The head of a whole (not streamed) answer; drops a body that the status
// does not allow.
std::string whole_answer_head(Response& res, bool head, int version, bool keep_alive) {
  if (!body_allowed_for_status(res.status)) res.body.clear();
  Framing framing{Framing::kLength, res.body.size()};
  // A HEAD handler may announce the length of a body it does not produce.
  if (head && res.body.empty()) {
    if (auto declared = res.headers.get("Content-Length"); !declared.empty()) {
      uint64_t n = 0;
      auto [p, perr] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
      if (perr == std::errc() && p == declared.data() + declared.size()) framing.length = n;
    }
  }
  return response_head(res, framing, version, keep_alive);
}

// Writes what the socket takes at once; the count, or -1 when it failed.
ssize_t send_now(int fd, std::string_view a, std::string_view b) {
  iovec parts[2] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = b.empty() ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// Before the loop sleeps it may poll for a while: on virtual machines a
// sleep and the wake-up after it cost tens of microseconds of latency. But
// a spin costs CPU that PostgreSQL on the same host needs, and a spin that
// waits longer than a sleep would have cost is a loss (measured: spinning
// on every idle moment, /auth/me at 8 connections cost 20-25 % more CPU a
// request for no steady gain in throughput). So the loop spins only on
// credit earned by work: a twentieth of the time it spent running
// handlers, at most `spin` at once, and whatever a spin used is spent.
// Spinning thus never adds more than 5 % to the CPU a request costs, and
// the loop stops spinning by itself once it is mostly idle.
void run_io(asio::io_context& io, std::chrono::microseconds spin) {
  using Clock = std::chrono::steady_clock;
  constexpr int kSpinShare = 20;
  const Clock::duration most = spin;
  Clock::duration credit{0};
  while (!io.stopped()) {
    if (most.count() > 0) {
      const auto began = Clock::now();
      const size_t ran = io.poll();
      auto now = Clock::now();
      if (ran > 0) {
        credit = std::min(most, credit + (now - began) / kSpinShare);
        continue;
      }
      if (credit.count() > 0) {
        const auto until = now + credit;
        size_t got = 0;
        while ((got = io.poll_one()) == 0 && !io.stopped() && (now = Clock::now()) < until) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
        now = Clock::now();
        credit = until > now ? until - now : Clock::duration{0};
        if (got > 0) continue;
      }
    }
    io.run_one();
  }
}

size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Raises the soft descriptor limit to the hard one; returns the limit now
// in force.
uint64_t raise_file_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : uint64_t(rl.rlim_cur);
}

}  // namespace

struct Server::Impl {
  Impl(const Engine& e, ServerOptions o)
      : engine(e),
        options(std::move(o)),
        ios(make_contexts(options.io_threads ? options.io_threads : usable_cpus())),
        acceptor(ios.front()->get_executor()),
        pool(options.pool) {}

  static std::vector<std::unique_ptr<asio::io_context>> make_contexts(size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  class ConnExchange;

  Status listen();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(std::shared_ptr<Conn> conn);
  asio::awaitable<bool> write(Conn& conn, Response res, bool head, int version, bool keep_alive);
  asio::awaitable<void> linger_close(Conn& conn);
  size_t connection_limit() const;
  // Runs f (returning awaitable<void>) on the connection's I/O thread and waits
  // for it on this, a handler, thread; false when the I/O threads have
  // stopped meanwhile.
  template <class F>
  bool on_io_thread(Conn& conn, F f);
  enum class Watch { kGo, kPeerGone, kClosed };
  void hand_off(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Handoff>& p, Request req,
                bool head, int version, bool may_keep);
  void finish(const std::weak_ptr<Conn>& conn, const asio::any_io_executor& ex,
              const std::shared_ptr<Handoff>& p, Response res, bool head, int version,
              bool may_keep, int fd);
  static void finish_on_io(Conn& conn, Handoff& p);
  asio::awaitable<Watch> watch(const std::shared_ptr<Conn>& conn, Handoff& p);
  asio::awaitable<void> join(Conn& conn, Handoff& p);
  void arm_idle_timer(const std::shared_ptr<Conn>& conn, std::chrono::steady_clock::duration after);
  bool idle_ran_out(const std::shared_ptr<Conn>& conn);
  // dispatch() catches handler exceptions; this only guards against
  // failures of its own (allocation), which must still answer.
  Response dispatch_guarded(Request& req) const {
    try {
      return engine.dispatch(req);
    } catch (...) {
      return plain_error(500);
    }
  }
  template <class Token>
  auto async_dispatch(Request req, Token&& token);
  template <class Token>
  auto async_dispatch_on_fiber(Request& req, const noblock::Mark& mark, Token&& token);
  std::chrono::steady_clock::time_point now() const {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
  }
  void forget(const std::shared_ptr<Conn>& conn);

  const Engine& engine;
  const ServerOptions options;
  // One io_context per I/O thread, each run by its thread alone: a
  // connection stays on the context that accepted it, so its events never
  // pass between threads (a shared context woke several threads for each
  // event, most of a small request's cost) and it needs no strand.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  size_t next_io = 0;  // touched by the accept loop only
  tcp::acceptor acceptor;
  uint16_t port = 0;

  enum class State { Idle, Listening, Serving, Done };
  std::atomic<bool> shutting_down{false};
  std::mutex mu;
  std::condition_variable cv;
  State state = State::Idle;              // under mu
  bool accepting = false;                 // under mu
  std::set<std::shared_ptr<Conn>> conns;  // under mu
  std::atomic<size_t> open_conns{0};      // conns.size(), read without mu
  std::atomic<bool> io_stopped{false};
  uint64_t file_limit = 1024;
  // What an I/O thread carries outside the routes it runs.
  noblock::Mark io_mark{"http I/O loop", &LogBlockingCall};

  // Declared last: destroyed first, so running handlers finish while the
  // io_context they answer to still exists.
  worker::ThreadPool pool;
};

Status Server::Impl::listen() {
  file_limit = raise_file_limit();
  const std::string& address = options.address;
  auto where = [&](std::string_view step, const boost::system::error_code& ec) {
    return fail("listen tcp " + address + ": " + std::string(step) + (step.empty() ? "" : ": ") +
                lower_first(ec.message()));
  };
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return fail("listen tcp " + address + ": address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string_view port_text = std::string_view(address).substr(colon + 1);
  unsigned port_number = 0;
  auto [p, perr] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port_number);
  if (perr != std::errc() || p != port_text.data() + port_text.size() || port_number > 65535)
    return fail("listen tcp " + address + ": invalid port \"" + std::string(port_text) + "\"");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<uint16_t>(port_number));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<uint16_t>(port_number));
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(addr, static_cast<uint16_t>(port_number));
    } else {
      tcp::resolver resolver(*ios.front());
      auto results = resolver.resolve(host, std::string(port_text), ec);
      if (ec) return where("lookup " + host, ec);
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }

  boost::system::error_code last;
  std::string step;
  for (const auto& ep : candidates) {
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      step = "socket";
      continue;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      last = ec;
      step = "bind";
      acceptor.close();
      // A taken port stays taken on the other family too.
      if (ec == asio::error::address_in_use) break;
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      step = "listen";
      acceptor.close();
      continue;
    }
    this->port = acceptor.local_endpoint().port();
    return {};
  }
  return where(step, last);
}

void Server::Impl::forget(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lk(mu);
  conns.erase(conn);
  open_conns.store(conns.size());
  cv.notify_all();
}

size_t Server::Impl::connection_limit() const {
  if (options.max_connections) return options.max_connections;
  // The rest of the descriptors stay for the database, agent calls, files.
  return std::max<uint64_t>(64, file_limit / 4 * 3);
}

namespace {
// Set on the server's I/O threads: waiting there for the I/O threads would
// never end.
thread_local bool t_io_thread = false;
}  // namespace

template <class F>
bool Server::Impl::on_io_thread(Conn& conn, F f) {
  if (t_io_thread) {
    std::fprintf(stderr, "http: a route marked never_blocks uses the connection; refused\n");
    return false;
  }
  auto done = asio::co_spawn(conn.stream.get_executor(), std::move(f), asio::use_future);
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (io_stopped.load()) return false;
  }
  try {
    done.get();
  } catch (...) {
    return false;
  }
  return true;
}

// The request's body and a streamed answer, for the handler thread. Every
// member is touched on the connection's I/O thread only (through on_io_thread),
// while the session waits for the handler.
class Server::Impl::ConnExchange final : public Exchange {
 public:
  ConnExchange(Impl& server, Conn& conn, RequestParser& parser, bool expect_continue,
               bool head_request, int version)
      : s_(server),
        conn_(conn),
        parser_(parser),
        expect_continue_(expect_continue),
        head_request_(head_request),
        version_(version) {
    if (auto n = parser.content_length()) length_ = *n;
  }

  std::optional<uint64_t> body_length() const override { return length_; }

  Result<bool> read_body(std::string& out, uint64_t limit) override {
    bool more = false;
    if (!s_.on_io_thread(conn_, [&]() -> asio::awaitable<void> {
          more = co_await read_piece(out, limit);
        }))
      fail_read(400);
    if (read_error_) return fail(Error::http("read request body", read_error_));
    return more;
  }

  Status start_answer(const Response& head, std::optional<uint64_t> length) override {
    keep_alive_ = parser_.keep_alive() && parser_.is_done() && !read_error_ &&
                  !head.close && !text::iequals_ascii(head.headers.get("Connection"), "close") &&
                  !s_.shutting_down.load();
    Framing framing{Framing::kChunked};
    if (length) {
      framing = {Framing::kLength, *length};
    } else if (version_ < 11) {
      // HTTP/1.0 knows no chunks: the end of the body is the end of the connection.
      framing = {Framing::kUntilClose};
      keep_alive_ = false;
    }
    framing_ = framing;
    std::string text = response_head(head, framing, version_, keep_alive_);
    if (!body_allowed_for_status(head.status)) framing_ = {Framing::kLength, 0};
    return send([&]() -> asio::awaitable<void> {
      write_failed_ = !co_await write_all(conn_, text, {}, s_.options.write_timeout);
    });
  }

  Status write(std::string_view bytes) override {
    if (write_failed_) return fail("write answer: connection lost");
    if (head_request_ || bytes.empty()) return {};
    if (framing_.kind == Framing::kLength && written_ + bytes.size() > framing_.length)
      return fail("write answer: more than the declared Content-Length");
    written_ += bytes.size();
    if (framing_.kind != Framing::kChunked)
      return send([&]() -> asio::awaitable<void> {
        write_failed_ = !co_await write_all(conn_, {}, bytes, s_.options.write_timeout);
      });
    // The CRLF that ends a chunk goes out in front of the next one.
    char size[32];
    const int n =
        std::snprintf(size, sizeof size, "%s%zx\r\n", chunk_open_ ? "\r\n" : "", bytes.size());
    chunk_open_ = true;
    return send([&]() -> asio::awaitable<void> {
      write_failed_ = !co_await write_all(conn_, std::string_view(size, size_t(n)), bytes,
                                          s_.options.write_timeout);
    });
  }

  // --- for the session, after the handler returned -------------------------

  bool read_failed() const { return read_error_; }

  // Ends a streamed answer; true when the connection may be kept.
  asio::awaitable<bool> finish_answer() {
    if (write_failed_) co_return false;
    if (framing_.kind == Framing::kChunked && !head_request_) {
      const std::string_view last = chunk_open_ ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
      if (!co_await write_all(conn_, last, {}, s_.options.write_timeout)) co_return false;
    }
    if (framing_.kind == Framing::kLength && !head_request_ && written_ != framing_.length)
      co_return false;  // the client would wait for the missing bytes
    co_return keep_alive_;
  }

  // Reads away a small body the handler did not take; true when it ended.
  asio::awaitable<bool> drain() {
    if (read_error_) co_return false;
    if (parser_.is_done()) co_return true;
    if (expect_continue_ && !continue_sent_) co_return false;  // never asked for
    if (!length_ || *length_ > kDrainBytes) co_return false;
    const auto deadline = conn_.now() + kDrainTime;
    parser_.sink(nullptr, kDrainBytes);
    co_return co_await fill_until_done(deadline);
  }

 private:
  template <class F>
  Status send(F f) {
    if (!s_.on_io_thread(conn_, std::move(f))) write_failed_ = true;
    if (write_failed_) return fail("write answer: connection lost");
    return {};
  }

  void fail_read(int status) {
    if (!read_error_) read_error_ = status;
  }

  // The next piece into out; false at the end of the body.
  asio::awaitable<bool> read_piece(std::string& out, uint64_t limit) {
    out.clear();
    if (read_error_) co_return false;
    if (parser_.is_done()) co_return false;
    if (length_ && *length_ > limit) {
      fail_read(413);
      co_return false;
    }
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await write_all(conn_, kContinue, {}, s_.options.write_timeout)) {
        fail_read(400);
        co_return false;
      }
    }
    parser_.sink(&out, limit);
    for (;;) {
      if (conn_.buffer.size() > 0) {
        beast::error_code ec;
        const size_t n = parser_.put(conn_.buffer.data(), ec);
        conn_.buffer.consume(n);
        if (ec && ec != bhttp::error::need_more) {
          fail_read(ec == bhttp::error::body_limit ? 413 : 400);
          break;
        }
        if (!out.empty() || parser_.is_done()) break;
        if (n > 0) continue;
      }
      if (!co_await read_more()) break;
    }
    parser_.sink(nullptr, limit);
    co_return !out.empty();
  }

  // Parses what arrives, dropping it, until the body ends or the deadline.
  asio::awaitable<bool> fill_until_done(TimePoint deadline) {
    while (!parser_.is_done()) {
      if (conn_.buffer.size() > 0) {
        beast::error_code ec;
        const size_t n = parser_.put(conn_.buffer.data(), ec);
        conn_.buffer.consume(n);
        if (ec && ec != bhttp::error::need_more) co_return false;
        if (n > 0) continue;
      }
      if (conn_.now() >= deadline) co_return false;
      conn_.expires_at(deadline);
      auto [ec, n] = co_await conn_.stream.async_read_some(conn_.buffer.prepare(16384), kTuple);
      conn_.expires_never();
      if (ec) co_return false;
      conn_.buffer.commit(n);
    }
    co_return true;
  }

  // More bytes of the body into the buffer. The body must keep coming: in
  // every window at least min_body_rate bytes per second of it, or the
  // connection is closed (408).
  asio::awaitable<bool> read_more() {
    const auto window = s_.options.body_rate_window;
    const uint64_t need =
        s_.options.min_body_rate * uint64_t(std::max<int64_t>(
                                       1, std::chrono::duration_cast<std::chrono::seconds>(window)
                                              .count()));
    const auto now = conn_.now();
    if (window_bytes_ >= need || !window_started_) {
      window_start_ = now;
      window_bytes_ = 0;
      window_started_ = true;
    }
    conn_.expires_at(window_start_ + window);
    auto [ec, n] = co_await conn_.stream.async_read_some(conn_.buffer.prepare(65536), kTuple);
    conn_.expires_never();
    if (ec) {
      fail_read(conn_.timed_out ? 408 : 400);
      co_return false;
    }
    conn_.buffer.commit(n);
    window_bytes_ += n;
    co_return true;
  }

  Impl& s_;
  Conn& conn_;
  RequestParser& parser_;
  const bool expect_continue_;
  const bool head_request_;
  const int version_;
  std::optional<uint64_t> length_;
  int read_error_ = 0;  // the status that fits, once reading failed
  bool continue_sent_ = false;
  TimePoint window_start_{};
  bool window_started_ = false;
  uint64_t window_bytes_ = 0;
  Framing framing_;
  uint64_t written_ = 0;
  bool write_failed_ = false;
  bool chunk_open_ = false;
  bool keep_alive_ = false;
};

asio::awaitable<void> Server::Impl::accept_loop() {
  asio::steady_timer backoff(acceptor.get_executor());
  auto delay = std::chrono::milliseconds(5);
  const size_t limit = connection_limit();
  for (;;) {
    // At the limit new clients wait in the listen backlog; the connections
    // being served go on undisturbed.
    while (open_conns.load() >= limit && !shutting_down.load()) {
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(kTuple);
    }
    asio::io_context& home = *ios[next_io++ % ios.size()];
    auto [ec, socket] = co_await acceptor.async_accept(home, kTuple);
    if (shutting_down.load()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors and the like: wait a little and go on.
      log::error("http: accept error",
                 {{"error", ec.message()}, {"retry_in_ms", static_cast<int64_t>(delay.count())}});
      backoff.expires_after(delay);
      co_await backoff.async_wait(kTuple);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    delay = std::chrono::milliseconds(5);
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(std::move(socket), options.clock);
    {
      std::lock_guard lk(mu);
      conns.insert(conn);
      open_conns.store(conns.size());
    }
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, session(conn), [this, conn](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          log::error("http: connection failed", {{"error", x.what()}});
        } catch (...) {
          log::error("http: connection failed", {{"error", "non-standard exception"}});
        }
      }
      forget(conn);
    });
  }
  std::lock_guard lk(mu);
  accepting = false;
  cv.notify_all();
}

template <class Token>
auto Server::Impl::async_dispatch(Request req, Token&& token) {
  return asio::async_initiate<Token, void(Response)>(
      [this](auto handler, Request req) {
        using Handler = decltype(handler);
        struct Call {
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
          Request req;
        };
        auto ex = asio::get_associated_executor(handler);
        auto call = std::make_shared<Call>(
            Call{std::move(handler), asio::make_work_guard(ex), std::move(req)});
        auto finish = [](std::shared_ptr<Call> c, Response res) {
          auto ex = c->work.get_executor();
          asio::post(ex, [c, res = std::move(res)]() mutable { c->handler(std::move(res)); });
        };
        auto st = pool.submit([this, call, finish] {
          finish(call, dispatch_guarded(call->req));
        });
        if (!st) finish(call, plain_error(503));
      },
      token, std::move(req));
}

template <class Token>
auto Server::Impl::async_dispatch_on_fiber(Request& req, const noblock::Mark& mark,
                                           Token&& token) {
  return asio::async_initiate<Token, void(Response)>(
      [this, &req, &mark](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto res = std::make_shared<Response>();
        StartFiber(
            ex, {.mark = &mark, .clock = &options.clock},
            [this, &req, res] { *res = dispatch_guarded(req); },
            // Posted: the fiber may end before StartFiber returns, inside
            // this initiation.
            [ex, res, h = std::move(handler)]() mutable {
              asio::post(ex, [h = std::move(h), res]() mutable { std::move(h)(std::move(*res)); });
            });
      },
      token);
}

asio::awaitable<bool> Server::Impl::write(Conn& conn, Response res, bool head, int version,
                                          bool keep_alive) {
  const std::string header = whole_answer_head(res, head, version, keep_alive);
  co_return co_await write_all(conn, header, head ? std::string_view{} : res.body,
                               options.write_timeout);
}

asio::awaitable<void> Server::Impl::linger_close(Conn& conn) {
  auto& stream = conn.stream;
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  conn.expires_after(kLingerTime);
  std::vector<char> sink(16384);
  size_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
  stream.close();
}

void Server::Impl::hand_off(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Handoff>& p,
                            Request req, bool head, int version, bool may_keep) {
  const int fd = conn->stream.socket().native_handle();
  // The task holds no strong reference to the connection: its last owner
  // must be the I/O thread, where its socket and timer belong.
  std::weak_ptr<Conn> weak = conn;
  asio::any_io_executor ex = conn->stream.get_executor();
  auto st = pool.submit([this, weak, ex, p, req = std::move(req), head, version, may_keep,
                         fd]() mutable {
    finish(weak, ex, p, dispatch_guarded(req), head, version, may_keep, fd);
  });
  if (!st) finish(weak, ex, p, plain_error(503), head, version, may_keep, -1);
}

void Server::Impl::finish(const std::weak_ptr<Conn>& conn, const asio::any_io_executor& ex,
                          const std::shared_ptr<Handoff>& p, Response res, bool head,
                          int version, bool may_keep, int fd) {
  bool sent = false;
  const bool keep = fd >= 0 && may_keep && !res.streamed && !res.close &&
                    !text::iequals_ascii(res.headers.get("Connection"), "close") &&
                    !shutting_down.load();
  if (keep) {
    std::string h = whole_answer_head(res, head, version, true);
    const std::string_view body = head ? std::string_view{} : std::string_view(res.body);
    if (h.size() + body.size() <= kWritePiece) {
      const ssize_t n = send_now(fd, h, body);
      if (n < 0) {
        p->write_failed = true;
      } else if (size_t(n) == h.size() + body.size()) {
        sent = true;
      } else {
        p->written = size_t(n);
        p->head = std::move(h);
      }
    }
  }
  p->res = std::move(res);
  p->done_at = now();
  // The socket is not touched from here on: once the state says so, the
  // session may close it. A shutdown that began meanwhile may have looked
  // at this connection while the handler still ran and left it open: it
  // is told, so the watch ends instead of waiting for a next request.
  // (Sequentially consistent with the flag and the shutdown's look.)
  const int prev = p->state.exchange(sent ? Handoff::kSent : Handoff::kReturned);
  if (!sent || prev == Handoff::kWaiting || shutting_down.load())
    asio::post(ex, [conn, p] {
      if (auto c = conn.lock()) finish_on_io(*c, *p);
    });
}

// The handler returned: a session still watching stops reading (the
// answer is its to write), one waiting for it goes on.
void Server::Impl::finish_on_io(Conn& conn, Handoff& p) {
  switch (p.phase) {
    case Handoff::kWatching: {
      boost::system::error_code ec;
      conn.stream.socket().cancel(ec);
      break;
    }
    case Handoff::kJoining:
      if (p.resume) std::exchange(p.resume, nullptr)();
      break;
    case Handoff::kFinished:
      break;
  }
}

// Go's servers cancel a request's context when its client goes away; this
// is the same: reading ahead while the handler runs tells a closed (or
// half-closed) connection at once. Bytes read stay in the buffer for the
// next request. Once the handler thread has sent the answer, this read is
// the wait for the next request, under the idle timeout.
asio::awaitable<Server::Impl::Watch> Server::Impl::watch(const std::shared_ptr<Conn>& conn,
                                                         Handoff& p) {
  auto& sock = conn->stream.socket();
  for (;;) {
    const int st = p.state.load(std::memory_order_acquire);
    // Bytes of a next request: a client that sends them is still there,
    // and the handler thread does not post an answer it sent itself, so
    // the session waits for it instead of reading on.
    if (st == Handoff::kReturned || conn->buffer.size() > 0) co_return Watch::kGo;
    if (st == Handoff::kSent && (shutting_down.load() || conn->idle_timed_out))
      co_return Watch::kClosed;
    if (!conn->idle_timer_armed) arm_idle_timer(conn, options.idle_timeout);
    auto [ec, n] = co_await sock.async_read_some(conn->buffer.prepare(4096), kTuple);
    if (!ec) {
      conn->buffer.commit(n);
      continue;
    }
    // Cancelled: the handler returned, the idle timer ran out, or shutdown.
    if (ec == asio::error::operation_aborted && sock.is_open()) continue;
    const int now = p.state.load(std::memory_order_acquire);
    if (now == Handoff::kRunning || now == Handoff::kWaiting) {
      conn->stop.request_stop();
      co_return Watch::kPeerGone;
    }
    co_return Watch::kClosed;
  }
}

asio::awaitable<void> Server::Impl::join(Conn& conn, Handoff& p) {
  p.phase = Handoff::kJoining;
  if (p.state.load(std::memory_order_acquire) == Handoff::kRunning) {
    auto ex = conn.stream.get_executor();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&p, ex](auto handler) {
          p.resume = [h = std::move(handler)]() mutable { std::move(h)(); };
          int expected = Handoff::kRunning;
          if (!p.state.compare_exchange_strong(expected, Handoff::kWaiting,
                                               std::memory_order_acq_rel)) {
            // It returned meanwhile. One that sent its answer posts
            // nothing; one that did not posts finish_on_io, which resumes.
            if (expected == Handoff::kSent)
              asio::post(ex, [&p] { std::exchange(p.resume, nullptr)(); });
          }
        },
        asio::use_awaitable);
  }
  p.phase = Handoff::kFinished;
}

void Server::Impl::arm_idle_timer(const std::shared_ptr<Conn>& conn,
                                  std::chrono::steady_clock::duration after) {
  conn->idle_timer_armed = true;
  conn->idle_timer.expires_after(after);
  conn->idle_timer.async_wait([this, weak = std::weak_ptr<Conn>(conn)](boost::system::error_code ec) {
    auto c = weak.lock();
    if (!c) return;
    c->idle_timer_armed = false;
    if (ec) return;
    (void)idle_ran_out(c);
  });
}

// Only a watch of an answered request is idle; the other phases keep their
// own clocks, and the next watch arms the timer again. True when the idle
// time ran out now (the watch then ends).
bool Server::Impl::idle_ran_out(const std::shared_ptr<Conn>& c) {
  const auto& h = c->handoff;
  if (!h || h->phase != Handoff::kWatching) return false;
  if (h->state.load(std::memory_order_acquire) != Handoff::kSent) {
    if (!c->idle_timer_armed) arm_idle_timer(c, options.idle_timeout);
    return false;
  }
  const auto left = h->done_at + options.idle_timeout - now();
  if (left > std::chrono::steady_clock::duration::zero()) {
    if (!c->idle_timer_armed) arm_idle_timer(c, left);
    return false;
  }
  if (c->idle_timed_out) return false;
  c->idle_timed_out = true;
  boost::system::error_code ignored;
  c->stream.socket().cancel(ignored);
  return true;
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> conn) {
  auto& stream = conn->stream;
  auto& buffer = conn->buffer;
  bool first = true;
  bool linger = false;
  boost::system::error_code ec;
  auto endpoint = stream.socket().remote_endpoint(ec);
  std::string ip = ec ? std::string() : peer_ip(endpoint);
  uint16_t peer_port = ec ? 0 : endpoint.port();

  for (;;) {
    if (buffer.size() == 0) {
      conn->idle = true;
      if (shutting_down.load()) break;
      // For a new connection the header clock runs from the accept.
      conn->expires_after(first ? options.read_header_timeout : options.idle_timeout);
      auto [rec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      conn->idle = false;
      if (rec) break;
      buffer.commit(n);
      if (!first) conn->expires_after(options.read_header_timeout);
    } else {
      conn->expires_after(options.read_header_timeout);
    }
    first = false;

    Request req;
    RequestParser parser(req, options);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (hec) {
      std::optional<int> status;
      if (parser.refusal())
        status = parser.refusal();
      else if (hec == bhttp::error::header_limit)
        status = 431;
      else if (!conn->timed_out && hec != bhttp::error::partial_message &&
               hec != bhttp::error::end_of_stream && hec != asio::error::operation_aborted &&
               hec != asio::error::connection_reset && hec != asio::error::eof)
        status = 400;
      if (status) {
        co_await write(*conn, plain_error(*status), false, 11, false);
        linger = true;
      }
      break;
    }
    conn->expires_never();
    const bool head = parser.head();
    const int version = parser.version();

    // The body stays unread until the handler side asks for it.
    ConnExchange exchange(*this, *conn, parser,
                          version >= 11 && text::iequals_ascii(req.headers.get("Expect"),
                                                               "100-continue"),
                          head, version);
    req.peer_ip = ip;
    req.peer_port = peer_port;
    req.exchange = &exchange;
    req.body_limit = options.max_body_bytes;

    // The handler runs; this coroutine waits for its answer. It must not
    // read from the connection meanwhile: the handler may be reading the
    // body through the exchange. A route that never blocks runs right here,
    // which saves the two thread hand-offs that cost most of a small
    // request's time.
    conn->stop = std::stop_source();
    req.context.stop = conn->stop.get_token();
    Response res;
    const Route* route = nullptr;
    const auto placement = engine.placement(req, &route);
    if (placement == Engine::Placement::kInline) {
      noblock::Scope guard(route->guard);
      const auto began = now();
      res = engine.dispatch(req);
      NoteStretch(&route->guard, now() - began);
    } else if (placement == Engine::Placement::kFiber && parser.is_done()) {
      // Its database waits let this thread serve other connections; the
      // connection itself is not read meanwhile, as on the inline path.
      res = co_await async_dispatch_on_fiber(req, route->guard, asio::use_awaitable);
    } else if (parser.is_done()) {
      // No body left to read: the connection is watched while the handler
      // runs and, once the answer is out, for the next request.
      auto p = std::make_shared<Handoff>();
      conn->handoff = p;
      hand_off(conn, p, std::move(req), head, version, parser.keep_alive());
      const Watch w = co_await watch(conn, *p);
      co_await join(*conn, *p);
      conn->handoff.reset();
      if (w != Watch::kGo || p->write_failed) break;
      if (p->state.load(std::memory_order_relaxed) == Handoff::kSent) continue;
      res = std::move(p->res);
      if (!p->head.empty()) {
        // The handler thread got part of it out; the rest goes from here.
        const std::string_view all = p->head;
        const std::string_view body = head ? std::string_view{} : std::string_view(res.body);
        const size_t in_head = std::min(p->written, all.size());
        if (!co_await write_all(*conn, all.substr(in_head), body.substr(p->written - in_head),
                                options.write_timeout))
          break;
        continue;
      }
    } else {
      // The handler may read the body through the exchange, so nothing else
      // reads the connection meanwhile; a client that goes away shows as a
      // failed read there.
      res = co_await async_dispatch(std::move(req), asio::use_awaitable);
    }

    bool keep_alive;
    if (res.streamed) {
      keep_alive = co_await exchange.finish_answer();
      if (!keep_alive) {
        linger = !parser.is_done();
        break;
      }
      continue;
    }
    // What the handler left of the body: read away if small, else close.
    const bool body_done = co_await exchange.drain();
    keep_alive = body_done && parser.keep_alive() && !res.close &&
                 !text::iequals_ascii(res.headers.get("Connection"), "close") &&
                 !shutting_down.load();
    if (!co_await write(*conn, std::move(res), head, version, keep_alive)) break;
    if (!keep_alive) {
      linger = !body_done;
      break;
    }
  }
  if (linger) {
    co_await linger_close(*conn);
  } else {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
  }
}

Server::Server(const Engine& engine, ServerOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

Server::~Server() {
  std::unique_lock lk(impl_->mu);
  if (impl_->state == Impl::State::Listening) {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  }
}

Status Server::listen() {
  std::lock_guard lk(impl_->mu);
  if (impl_->state != Impl::State::Idle)
    return fail("listen tcp " + impl_->options.address + ": already listening");
  if (auto st = impl_->listen(); !st) return st;
  impl_->state = Impl::State::Listening;
  return {};
}

uint16_t Server::port() const { return impl_->port; }

Status Server::serve() {
  {
    std::unique_lock lk(impl_->mu);
    if (impl_->state == Impl::State::Idle) {
      lk.unlock();
      if (auto st = listen(); !st) return st;
      lk.lock();
    }
    if (impl_->state != Impl::State::Listening) return {};  // shut down before it began
    impl_->state = Impl::State::Serving;
    impl_->accepting = true;
  }
  Impl& s = *impl_;
  asio::co_spawn(s.acceptor.get_executor(), s.accept_loop(), [&s](std::exception_ptr e) {
    if (e) {
      log::error("http: accept loop failed");
      std::lock_guard lk(s.mu);
      s.accepting = false;
      s.cv.notify_all();
    }
  });
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& io : s.ios) work.push_back(asio::make_work_guard(*io));
  std::vector<std::thread> threads;
  for (auto& ctx : s.ios) {
    threads.emplace_back([&s, &io = *ctx] {
      pthread_setname_np(pthread_self(), "zorvik-http-io");
      t_io_thread = true;
      noblock::Scope guard(s.io_mark);
      // One connection's failure must not end the process: note it and
      // go on serving the others.
      for (;;) {
        try {
          run_io(io, s.options.idle_spin);
          return;
        } catch (const std::exception& e) {
          log::error("http: I/O handler failed", {{"error", e.what()}});
        } catch (...) {
          log::error("http: I/O handler failed", {{"error", "non-standard exception"}});
        }
      }
    });
  }
  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.state == Impl::State::Done; });
  }
  work.clear();
  s.io_stopped.store(true);
  for (auto& io : s.ios) io->stop();
  for (auto& t : threads) t.join();
  return {};
}

bool Server::wait_handlers(std::chrono::steady_clock::duration timeout) const {
  return impl_->pool.wait_until(
      [](const worker::ThreadPool::Stats& st) { return st.running == 0 && st.queued == 0; },
      timeout);
}

Server::TimeoutCheck Server::check_timeouts() {
  Impl& s = *impl_;
  // Weakly held: the last owner of a connection must be its I/O thread.
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<Conn>>> conns;
  {
    std::lock_guard lk(s.mu);
    if (s.state != Impl::State::Serving) return {};
    for (const auto& c : s.conns) conns.emplace_back(c->stream.get_executor(), c);
  }
  std::vector<std::future<bool>> checks;
  for (auto& [ex, weak] : conns) {
    checks.push_back(asio::post(ex, asio::use_future([&s, weak] {
      auto c = weak.lock();
      if (!c) return false;
      const bool step = c->check_deadline();
      return s.idle_ran_out(c) || step;
    })));
  }
  TimeoutCheck out{.connections = checks.size()};
  for (auto& f : checks) {
    while (f.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
      if (s.io_stopped.load()) return out;
    out.timed_out += f.get() ? 1 : 0;
  }
  return out;
}

Status Server::shutdown(std::chrono::steady_clock::duration timeout) {
  Impl& s = *impl_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(s.mu);
  s.shutting_down.store(true);
  if (s.state != Impl::State::Serving) {
    if (s.state == Impl::State::Listening) {
      boost::system::error_code ec;
      s.acceptor.close(ec);
    }
    s.state = Impl::State::Done;
    s.cv.notify_all();
    return {};
  }
  asio::post(s.acceptor.get_executor(), [&s] {
    boost::system::error_code ec;
    s.acceptor.close(ec);
  });
  for (const auto& conn : s.conns) {
    asio::post(conn->stream.get_executor(), [conn] {
      const auto& h = conn->handoff;
      const bool answered =
          h && h->phase == Handoff::kWatching && h->state.load() == Handoff::kSent;
      if (conn->idle || answered) conn->stream.close();
    });
  }
  bool drained = s.cv.wait_until(lk, deadline, [&] { return s.conns.empty() && !s.accepting; });
  if (!drained) {
    // The budget is spent: the handlers still running are told to give up
    // and their connections closed. The closes must run before the I/O
    // threads stop, or the clients would wait for answers that never come.
    size_t pending = s.conns.size();
    for (const auto& conn : s.conns) {
      asio::post(conn->stream.get_executor(), [&s, &pending, conn] {
        conn->stop.request_stop();
        // Shut down, not closed: a handler thread may still write to the
        // socket, and a closed descriptor number could by then belong to
        // another connection. The session closes it when the handler is done.
        boost::system::error_code ec;
        conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        conn->stream.cancel();
        std::lock_guard lk(s.mu);
        --pending;
        s.cv.notify_all();
      });
    }
    s.cv.wait(lk, [&] { return pending == 0; });
  }
  s.state = Impl::State::Done;
  s.cv.notify_all();
  if (!drained) return fail("context deadline exceeded");
  return {};
}

}  // namespace zorvik::http
