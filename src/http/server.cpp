// The HTTP server's owner: listen, accept, the I/O threads, stop. Its parts and the files
// that hold them are listed in server_impl.h.

#include "http/server.h"

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "base/no_block.h"
#include "http/connection.h"
#include "http/handoff.h"
#include "http/server_impl.h"
#include "log/log.h"

namespace zorvik::http {

namespace {

std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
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

thread_local bool t_io_thread = false;

Server::Impl::Impl(const Engine& e, ServerOptions o)
    : engine(e),
      options(std::move(o)),
      ios(make_contexts(options.io_threads ? options.io_threads : usable_cpus())),
      acceptor(ios.front()->get_executor()),
      pool(options.pool) {}

// A session left waiting for its handler by a shutdown that ran out of
// budget is owned only by that wait, which its own hand-off holds: a
// cycle nothing ends. Once no handler runs, the waits are dropped, and
// the I/O contexts destroy those sessions with them.
Server::Impl::~Impl() {
  pool.stop();
  for (const auto& conn : conns)
    if (conn->handoff) conn->handoff->resume = nullptr;
}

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
  // The rest of the descriptors stay for the database, agent calls, files;
  // and a limit of a million descriptors must not mean gigabytes of idle
  // connections.
  return std::min<uint64_t>(kMaxConnections, std::max<uint64_t>(64, file_limit / 4 * 3));
}

bool Server::Impl::shed_idle() {
  // The connection idle longest between two requests; else the one silent
  // longest since its accept, once silent for long (a client that is slow
  // to send its first request is not one that never will).
  const int64_t silent_cutoff = (now() - options.silent_shed_after).time_since_epoch().count();
  std::shared_ptr<Conn> oldest;
  std::shared_ptr<std::atomic<int64_t>> claimed;
  {
    std::lock_guard lk(mu);
    for (const bool silent : {false, true}) {
      // A connection may leave its wait while it is looked at: then the
      // claim fails and the next oldest is tried.
      for (int tries = 0; tries < 4 && !oldest; ++tries) {
        int64_t since = 0;
        for (const auto& c : conns) {
          const auto& field = silent ? c->silent_since : c->idle_since;
          const int64_t v = field->load(std::memory_order_relaxed);
          if (v > 0 && (!silent || v <= silent_cutoff) && (since == 0 || v < since)) {
            since = v;
            oldest = c;
          }
        }
        if (!oldest) break;
        auto& field = silent ? oldest->silent_since : oldest->idle_since;
        if (field->compare_exchange_strong(since, Conn::kShed))
          claimed = field;
        else
          oldest.reset();
      }
      if (oldest) break;
    }
  }
  if (!oldest) return false;
  // Closed on its own thread, unless it left its wait meanwhile: its
  // session then sees the claim and ends by itself.
  asio::post(oldest->stream.get_executor(), [oldest, claimed] {
    if (claimed->load() != Conn::kShed) return;
    const auto& h = oldest->handoff;
    if (oldest->idle || (h && h->phase == Handoff::kWatching)) oldest->stream.close();
  });
  return true;
}

asio::awaitable<void> Server::Impl::accept_loop() {
  asio::steady_timer backoff(acceptor.get_executor());
  auto delay = std::chrono::milliseconds(5);
  const size_t limit = connection_limit();
  // Refusals under way beyond the ceiling; past this many a client beyond
  // it is closed without a word.
  constexpr size_t kMostRefusing = 1024;
  for (;;) {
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
    // At the ceiling the connection idle longest between two requests
    // makes room; with none idle the new client hears so at once instead
    // of waiting in the backlog for nothing.
    if (open_conns.load() >= limit && !shed_idle()) {
      if (refusing.fetch_add(1) < kMostRefusing) {
        refuse(std::move(socket));
      } else {
        refusing.fetch_sub(1);
        socket.close(ec);
      }
      continue;
    }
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

uint64_t Server::held_body_bytes() const { return impl_->held_body.load(); }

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
      // A request still arriving, head or body, is not one in flight: a
      // client that trickles would hold the stop for its whole budget. A
      // handler that waits for such a body sees its read fail.
      if (conn->idle || conn->in_head || conn->body_arriving || answered) conn->stream.close();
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
