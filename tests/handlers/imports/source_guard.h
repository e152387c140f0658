#pragma once
// Import sources pass the outbound guard, which refuses loopback: a test's
// stand-in source is let through by its address and port, the hook the
// other guarded clients' tests use. LoopbackSink tells whether anything
// connected to an address that must stay unreached; the host key cases say
// how a source whose key nobody confirmed is answered.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/net/outbound.h"
#include "services/services.h"
#include "support/source_sshd.h"

namespace zorvik::testing {

inline void AllowImportSource(services::Services& svc, const std::string& hostport) {
  auto guard = svc.outbound->import_source_guard();
  guard.allowed.push_back(hostport);
  svc.outbound->set_import_source_guard(std::move(guard));
}

// A listening socket on 127.0.0.1 or ::1 that nobody serves; the kernel
// completes a connection to it all the same, so none may be pending.
class LoopbackSink {
 public:
  explicit LoopbackSink(bool v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      throw std::runtime_error("loopback sink: cannot listen");
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~LoopbackSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackSink(const LoopbackSink&) = delete;
  LoopbackSink& operator=(const LoopbackSink&) = delete;

  uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // Connections made so far (taken off the queue).
  int connections() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(c);
      ++seen_;
    }
    return seen_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  int seen_ = 0;
};

// A request whose host key is wrong (fingerprint) or not given (nullopt),
// and the error it is answered with; prefix is what the route puts in front.
struct HostKeyCase {
  std::optional<std::string> fingerprint;
  std::string error;
};
inline std::vector<HostKeyCase> UnconfirmedHostKeys(const SourceSshd& sshd, std::string_view prefix) {
  const std::string presented = sshd.host_fingerprint();
  const std::string wrong = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string p(prefix);
  const std::string unconfirmed = p + "host key not confirmed: the server presented " + presented +
                                  "; repeat the request with host_key_fingerprint";
  return {{wrong, p + "SSH dial 127.0.0.1:" + std::to_string(sshd.port()) +
                      ": ssh: handshake failed: host key mismatch: the server presented " +
                      presented + ", which differs from the recorded " + wrong},
          {std::nullopt, unconfirmed},
          {"", unconfirmed}};
}

// What sshd logged from the offset on: a connection, and no login tried.
inline void ExpectNoLoginSince(const SourceSshd& sshd, size_t from, std::string_view what) {
  const std::string since = sshd.log().substr(from);
  EXPECT_NE(since.find("Connection from"), std::string::npos) << what << "\n" << since;
  for (std::string_view login : {"Accepted", "Failed", "password for", "publickey for", "pwuser",
                                 "keyuser"})
    EXPECT_EQ(since.find(login), std::string::npos) << what << ": " << login << "\n" << since;
}

}  // namespace zorvik::testing
