/*
 * Runs a one-thread TLS server: the constructor opens a loopback listener and starts a thread that
 * takes one connection at a time, does the server side of the handshake and closes. The destructor
 * sets the flag that the loop polls, joins the thread and only then frees the socket and the
 * context. The handshake counter is atomic, so a test can read it while the loop runs.
 */
#include "support/tls_listener.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/loopback.h"

namespace zorvik::testing {

struct TLSListener::Impl {
  Credentials creds;
  SSL_CTX* ctx = nullptr;
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> handshakes{0};
  std::thread thread;

  Impl(std::string_view cn, std::string_view alt, const std::string& address)
      : creds(cn, alt), ctx(creds.server_context()) {
    fd = listen_loopback(address, port, "tls listener");
    thread = std::thread([this] { run(); });
  }
  ~Impl() {
    stop = true;
    // The join comes before the close and the free, because the loop still uses fd and ctx until
    // it sees the flag.
    thread.join();
    ::close(fd);
    SSL_CTX_free(ctx);
  }

  void run() {
    // A write to a client that left fails with EPIPE instead of ending the
    // test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit bounds how long an idle loop takes to notice stop. A timeout (0) and an
      // error (-1) both go round again.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) continue;
      // A client that never speaks TLS must not hold the listener.
      timeval tv{.tv_sec = 2, .tv_usec = 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) {
        // Counted before the closing alert goes out, so a client that has seen it finds its
        // handshake in the count.
        ++handshakes;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(conn);
    }
  }
};

TLSListener::TLSListener(std::string_view common_name, std::string_view alt_names,
                         std::string address)
    : impl_(std::make_unique<Impl>(common_name, alt_names, address)) {}
TLSListener::~TLSListener() = default;
uint16_t TLSListener::port() const { return impl_->port; }
uint64_t TLSListener::handshakes() const { return impl_->handshakes; }

}  // namespace zorvik::testing
