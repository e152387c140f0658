#pragma once
// A stand-in for an agent behind a network that drops connections: a TLS
// listener on a loopback address and a free port (the stand-in agent's kind
// of certificate) that cuts each connection with a reset (RST) at a chosen
// point, connection n at points[n % points.size()].

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorvik::testing {

enum class ResetPoint {
  kAccept,     // right after the TCP accept
  kHandshake,  // once the first bytes of the client's handshake came
  kRequest,    // after the handshake and the whole request, without an answer
  kBody,       // after the answer's header and part of its body
  kReuse,      // a full answer (kept alive), then the next request is cut
};
inline constexpr int kResetPoints = 5;

class ResettingAgent {
 public:
  explicit ResettingAgent(std::vector<ResetPoint> points, std::string address = "127.0.0.1");
  ~ResettingAgent();
  ResettingAgent(const ResettingAgent&) = delete;
  ResettingAgent& operator=(const ResettingAgent&) = delete;

  // "https://<address>:<port>"
  std::string url() const;
  // SHA-256 of the certificate's DER, 64 lower-case hex digits.
  const std::string& fingerprint() const;
  uint64_t connections() const;
  // Connections cut at that point (a client that left first is not counted).
  uint64_t resets(ResetPoint at) const;
  // Complete answers written.
  uint64_t answers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::testing
