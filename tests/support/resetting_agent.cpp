/*
 * Runs a TLS server that takes each connection as far as one chosen point and then drops it with a
 * TCP reset. The acceptor thread picks the point from the connection's number and hands the socket
 * to a session thread, where serve() plays the agent up to that point and reports whether it got
 * there. reset() then arms the socket so that the close after it sends the RST. The counters are
 * atomics that a test can read at any time, while mu guards the open sockets and the stopping
 * flag, through which the destructor ends sessions that still wait.
 */
#include "support/resetting_agent.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/loopback.h"

namespace zorvik::testing {

namespace {

// Closing with a zero linger time sends RST instead of FIN and drops what
// was not yet sent.
void reset(int fd) {
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Reads one request (header and a Content-Length body) through ssl; false
// when the client closed or the line failed first.
bool readRequest(SSL* ssl, std::string& buf) {
  for (;;) {
    if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
      size_t length = 0;
      std::string_view head(buf.data(), end);
      for (std::string_view key : {"Content-Length:", "content-length:"}) {
        if (auto at = head.find(key); at != std::string_view::npos)
          length = std::strtoul(buf.c_str() + at + key.size(), nullptr, 10);
      }
      // With the blank line found at 60 and a length of 10, the request is whole at 74 bytes.
      // Bytes past it stay in buf for the next call, which the kReuse case makes with the same
      // buffer.
      if (buf.size() >= end + 4 + length) {
        buf.erase(0, end + 4 + length);
        return true;
      }
    }
    char chunk[4096];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The length must match the body, 32 bytes with the final newline: the client has to see a
// finished answer before it reuses the connection.
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 32\r\n\r\n"
    "{\"data\":{\"name\":\"ok\",\"size\":1}}\n";
// Promises 4000 bytes and sends 17, so the client is still waiting for body when the reset comes.
constexpr std::string_view kCutAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n"
    "{\"data\":{\"name\":\"";

}  // namespace

struct ResettingAgent::Impl {
  Credentials creds{"localhost", "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"};
  SSL_CTX* ctx = creds.server_context();
  std::vector<ResetPoint> points;
  std::string address;
  uint16_t port = 0;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> answered{0};
  std::array<std::atomic<uint64_t>, kResetPoints> cut{};

  // Kept in a std::list because the running thread holds a reference to its entry: neither adding
  // nor splicing moves a node.
  struct Session {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mu;
  bool stopping = false;
  std::set<int> open_fds;
  std::list<Session> sessions;
  std::thread acceptor;

  Impl(std::vector<ResetPoint> p, std::string a) : points(std::move(p)), address(std::move(a)) {
    // The acceptor takes the connection number modulo the size, which an empty list would make a
    // division by zero.
    if (points.empty()) throw std::invalid_argument("resetting agent: no reset points");
    listen_fd = listen_loopback(address, port, "resetting agent");
    if (::pipe(wake) != 0) throw std::runtime_error("resetting agent: pipe");
    acceptor = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      // Sessions blocked in a read end at once.
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    (void)!::write(wake[1], "x", 1);
    // Once the acceptor is gone nothing changes the session list, so it is walked without the
    // lock. The lock must be free here, since each session takes it to give up its socket.
    acceptor.join();
    for (auto& s : sessions) s.thread.join();
    ::close(listen_fd);
    ::close(wake[0]);
    ::close(wake[1]);
    SSL_CTX_free(ctx);
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      // The count before the increment is the index: with two points, connections 0, 1 and 2 take
      // points 0, 1 and 0.
      const ResetPoint at = points[accepted++ % points.size()];
      std::list<Session> finished;
      std::unique_lock lock(mu);
      // A connection accepted during shutdown either is in open_fds before the destructor walks
      // it, or sees the flag here; otherwise its session could keep the destructor waiting.
      if (stopping) {
        ::close(fd);
        return;
      }
      // Threads of finished connections are joined as new ones come, with
      // the lock released: the sessions take it on their way out.
      for (auto it = sessions.begin(); it != sessions.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), sessions, it);
        it = next;
      }
      open_fds.insert(fd);
      Session& s = sessions.emplace_back();
      s.thread = std::thread([this, fd, at, &s] {
        // A write to a client that left fails with EPIPE instead of ending
        // the test program.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // Counted before the close below sends the RST, so a test that has seen the reset finds it
        // in resets().
        if (serve(fd, at)) ++cut[static_cast<size_t>(at)];
        reset(fd);
        {
          std::lock_guard l(mu);
          open_fds.erase(fd);
          ::close(fd);
        }
        s.done = true;
      });
      lock.unlock();
      for (auto& f : finished) f.thread.join();
    }
  }

  // True when the connection got as far as its reset point.
  bool serve(int fd, ResetPoint at) {
    // A client that stops speaking must not hold a session forever.
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (at == ResetPoint::kAccept) return true;
    if (at == ResetPoint::kHandshake) {
      char hello[64];
      return ::recv(fd, hello, sizeof hello, 0) > 0;
    }
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return false;
    // The SSL object does not own the descriptor: SSL_free leaves it open for reset() and the
    // close in the session thread.
    SSL_set_fd(ssl, fd);
    bool reached = false;
    std::string buf;
    if (SSL_accept(ssl) == 1 && readRequest(ssl, buf)) {
      switch (at) {
        case ResetPoint::kRequest:
          reached = true;
          break;
        case ResetPoint::kBody:
          reached = writeAll(ssl, kCutAnswer);
          break;
        case ResetPoint::kReuse:
          if (writeAll(ssl, kAnswer)) {
            ++answered;
            // Reached only when a second whole request arrives; a client that closes after the
            // first answer counts in answers() but not in resets().
            reached = readRequest(ssl, buf);
          }
          break;
        default:
          break;
      }
    }
    // No close_notify: the reset is the whole goodbye.
    SSL_free(ssl);
    return reached;
  }
};

ResettingAgent::ResettingAgent(std::vector<ResetPoint> points, std::string address)
    : impl_(std::make_unique<Impl>(std::move(points), std::move(address))) {}
ResettingAgent::~ResettingAgent() = default;

std::string ResettingAgent::url() const {
  return "https://" + impl_->address + ":" + std::to_string(impl_->port);
}
const std::string& ResettingAgent::fingerprint() const { return impl_->creds.fingerprint; }
uint64_t ResettingAgent::connections() const { return impl_->accepted.load(); }
uint64_t ResettingAgent::resets(ResetPoint at) const {
  return impl_->cut[static_cast<size_t>(at)].load();
}
uint64_t ResettingAgent::answers() const { return impl_->answered.load(); }

}  // namespace zorvik::testing
