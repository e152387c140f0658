#include "http/server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/text.h"
#include "http/engine.h"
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
// While a handler runs the connection is read ahead to see the client
// leave; a client that pipelines more than this is plainly still there.
constexpr size_t kWatchBytes = size_t{64} << 10;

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
    body_limit(o.max_body_bytes);
  }

  // The status for a request our own checks refused; 0 when none did.
  int refusal() const { return refusal_; }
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

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) req_.body.reserve(*length);
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    req_.body.append(body.data(), body.size());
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
};

// The status line and header of an answer, framing included. Written by
// hand so that no field size can make a container throw.
std::string response_head(const Response& res, bool head, int version, bool keep_alive,
                          size_t body_size) {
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
    uint64_t length = body_size;
    // A HEAD handler may announce the length of a body it does not produce.
    if (head && body_size == 0) {
      if (auto declared = res.headers.get("Content-Length"); !declared.empty()) {
        uint64_t n = 0;
        auto [p, perr] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
        if (perr == std::errc() && p == declared.data() + declared.size()) length = n;
      }
    }
    out.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  }
  if (!keep_alive)
    out.append("Connection: close\r\n");
  else if (version == 10)
    out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return out;
}

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool idle = false;  // waiting for a request's first byte; touched on the strand only
  // The running request's context; replaced per request on the strand.
  std::stop_source stop;
};

}  // namespace

struct Server::Impl {
  Impl(const Engine& e, ServerOptions o)
      : engine(e), options(std::move(o)), acceptor(asio::make_strand(io)), pool(options.pool) {}

  Status listen();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(std::shared_ptr<Conn> conn);
  asio::awaitable<bool> write(beast::tcp_stream& stream, Response res, bool head, int version,
                              bool keep_alive);
  asio::awaitable<void> linger_close(beast::tcp_stream& stream);
  asio::awaitable<Response> run_handler(Conn& conn, Request req, bool& handler_done);
  asio::awaitable<void> watch_peer(Conn& conn, beast::flat_buffer& buffer,
                                   const bool& handler_done, bool& peer_gone);
  template <class Token>
  auto async_dispatch(Request req, Token&& token);
  void forget(const std::shared_ptr<Conn>& conn);

  const Engine& engine;
  const ServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor;
  uint16_t port = 0;

  enum class State { Idle, Listening, Serving, Done };
  std::atomic<bool> shutting_down{false};
  std::mutex mu;
  std::condition_variable cv;
  State state = State::Idle;              // under mu
  bool accepting = false;                 // under mu
  std::set<std::shared_ptr<Conn>> conns;  // under mu

  // Declared last: destroyed first, so running handlers finish while the
  // io_context they answer to still exists.
  worker::ThreadPool pool;
};

Status Server::Impl::listen() {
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
      tcp::resolver resolver(io);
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
  cv.notify_all();
}

asio::awaitable<void> Server::Impl::accept_loop() {
  asio::steady_timer backoff(acceptor.get_executor());
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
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
    auto conn = std::make_shared<Conn>(std::move(socket));
    {
      std::lock_guard lk(mu);
      conns.insert(conn);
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
          // dispatch() catches handler exceptions; this only guards against
          // failures of its own (allocation), which must still answer.
          std::optional<Response> res;
          try {
            res = engine.dispatch(call->req);
          } catch (...) {
            res = plain_error(500);
          }
          finish(call, std::move(*res));
        });
        if (!st) finish(call, plain_error(503));
      },
      token, std::move(req));
}

asio::awaitable<bool> Server::Impl::write(beast::tcp_stream& stream, Response res, bool head,
                                          int version, bool keep_alive) {
  if (!body_allowed_for_status(res.status)) res.body.clear();
  const std::string header = response_head(res, head, version, keep_alive, res.body.size());
  if (head) res.body.clear();
  stream.expires_never();
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(res.body)};
  auto [ec, n] = co_await asio::async_write(stream, buffers, kTuple);
  co_return !ec;
}

asio::awaitable<void> Server::Impl::linger_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTime);
  std::vector<char> sink(16384);
  size_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
  stream.close();
}

asio::awaitable<Response> Server::Impl::run_handler(Conn& conn, Request req,
                                                    bool& handler_done) {
  Response res = co_await async_dispatch(std::move(req), asio::use_awaitable);
  handler_done = true;
  // Ends the watch's pending read.
  conn.stream.cancel();
  co_return res;
}

// Go's servers cancel a request's context when its client goes away; this
// is the same: reading ahead while the handler runs tells a closed (or
// half-closed) connection at once. Bytes read stay in the buffer for the
// next request.
asio::awaitable<void> Server::Impl::watch_peer(Conn& conn, beast::flat_buffer& buffer,
                                               const bool& handler_done, bool& peer_gone) {
  while (!handler_done && buffer.size() < kWatchBytes) {
    auto [ec, n] = co_await conn.stream.async_read_some(buffer.prepare(4096), kTuple);
    if (ec) {
      if (!handler_done) {
        peer_gone = true;
        conn.stop.request_stop();
      }
      co_return;
    }
    buffer.commit(n);
  }
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> conn) {
  auto& stream = conn->stream;
  beast::flat_buffer buffer;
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
      stream.expires_after(first ? options.read_header_timeout : options.idle_timeout);
      auto [rec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      conn->idle = false;
      if (rec) break;
      buffer.commit(n);
      if (!first) stream.expires_after(options.read_header_timeout);
    } else {
      stream.expires_after(options.read_header_timeout);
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
      else if (hec == bhttp::error::body_limit)
        status = 413;
      else if (hec != beast::error::timeout && hec != bhttp::error::partial_message &&
               hec != bhttp::error::end_of_stream && hec != asio::error::operation_aborted &&
               hec != asio::error::connection_reset && hec != asio::error::eof)
        status = 400;
      if (status) {
        co_await write(stream, plain_error(*status), false, 11, false);
        linger = true;
      }
      break;
    }
    stream.expires_never();
    const bool head = parser.head();
    const int version = parser.version();

    if (!parser.is_done()) {
      if (text::iequals_ascii(req.headers.get("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
        if (wec) break;
      }
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      if (bec) {
        if (bec == bhttp::error::body_limit) {
          co_await write(stream, plain_error(413), false, 11, false);
          linger = true;
        } else if (bec != bhttp::error::partial_message && bec != bhttp::error::end_of_stream &&
                   bec != asio::error::operation_aborted && bec != asio::error::connection_reset &&
                   bec != asio::error::eof) {
          co_await write(stream, plain_error(400), false, 11, false);
          linger = true;
        }
        break;
      }
    }

    bool keep_alive = parser.keep_alive();
    req.peer_ip = ip;
    req.peer_port = peer_port;
    conn->stop = std::stop_source();
    req.context.stop = conn->stop.get_token();

    using namespace asio::experimental::awaitable_operators;
    bool handler_done = false;
    bool peer_gone = false;
    Response res = co_await (run_handler(*conn, std::move(req), handler_done) &&
                             watch_peer(*conn, buffer, handler_done, peer_gone));
    if (peer_gone) break;
    keep_alive = keep_alive && !res.close &&
                 !text::iequals_ascii(res.headers.get("Connection"), "close") &&
                 !shutting_down.load();
    if (!co_await write(stream, std::move(res), head, version, keep_alive)) break;
    if (!keep_alive) break;
  }
  if (linger) {
    co_await linger_close(stream);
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
  auto work = asio::make_work_guard(s.io);
  std::vector<std::thread> threads;
  size_t n = std::max<size_t>(1, s.options.io_threads);
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&s] {
      pthread_setname_np(pthread_self(), "zorvik-http-io");
      // One connection's failure must not end the process: note it and
      // go on serving the others.
      for (;;) {
        try {
          s.io.run();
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
  work.reset();
  s.io.stop();
  for (auto& t : threads) t.join();
  return {};
}

bool Server::wait_handlers(std::chrono::steady_clock::duration timeout) const {
  return impl_->pool.wait_until(
      [](const worker::ThreadPool::Stats& st) { return st.running == 0 && st.queued == 0; },
      timeout);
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
      if (conn->idle) conn->stream.close();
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
        conn->stream.close();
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
