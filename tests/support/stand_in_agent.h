#pragma once
// A stand-in for the agent program of a managed server: an HTTPS server on
// a loopback address and a free port, with a self-signed certificate made
// at start. It records every request and answers as the test scripts it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::testing {

struct AgentCall {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;
  std::string query;  // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // received order
  std::string body;
  uint64_t connection = 0;  // which accepted connection carried it (1, 2, …)
  int version = 0;          // 11 for HTTP/1.1
  std::string alpn_offered;  // protocols the client offered in TLS, ","-joined

  // First value of a header, case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;

  // The parts of a multipart/form-data body, in order (empty for any other
  // body or a body that does not parse).
  struct Part {
    std::string name;
    std::string filename;  // empty for a text field
    std::string content_type;
    std::string body;
  };
  std::vector<Part> parts() const;
};

struct AgentReply {
  int status = 200;
  std::string body = "{\"data\":null}";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
  // Held back this long before the answer is written (the server's own
  // timer; shutdown cuts it short).
  std::chrono::milliseconds delay{0};
  // When set, the header and the first stall_after bytes of the body are
  // written, then the line stays quiet this long before the rest.
  std::chrono::milliseconds stall{0};
  size_t stall_after = 0;
  // When set, the answer goes out with Transfer-Encoding: chunked, one chunk
  // per element with chunk_gap between them (body is not used).
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_gap{0};
  // When set, no answer ever comes: the connection is held until the
  // client closes it, which counts as a hang-up (see wait_hangups).
  bool hold = false;
  // When set, the request is recorded and the connection is cut with a
  // reset (RST) instead of an answer.
  bool reset = false;
  // When set, the body is made while it is sent, never held whole (body is
  // not used): each call gets the count of bytes sent so far and gives the
  // next piece, an empty one at the end. With stream_length that length is
  // announced and a body that ends short of it breaks off (the connection
  // closes); without, the answer is chunked.
  std::function<std::string(uint64_t sent)> stream;
  std::optional<uint64_t> stream_length;
};

// A body made on the fly for AgentReply::stream: head, then count items
// (item(i), sep between them), then tail.
std::function<std::string(uint64_t)> made_body(std::string head,
                                               std::function<std::string(uint64_t i)> item,
                                               uint64_t count, std::string sep, std::string tail);
// head, size bytes of fill, tail, in pieces of 64 KiB.
std::function<std::string(uint64_t)> filled_body(std::string head, uint64_t size, char fill,
                                                 std::string tail);
// The whole length of what such a body makes (by making it once).
uint64_t made_length(const std::function<std::string(uint64_t)>& body);

struct StandInAgentOptions {
  std::string address = "127.0.0.1";  // any loopback address
  // When set, a request without "Authorization: Bearer <token>" is answered
  // 401 {"error":"unauthorized"} (and still recorded).
  std::string token;
};

class StandInAgent {
 public:
  explicit StandInAgent(StandInAgentOptions options = {});
  ~StandInAgent();
  StandInAgent(const StandInAgent&) = delete;
  StandInAgent& operator=(const StandInAgent&) = delete;

  uint16_t port() const;
  // "https://<address>:<port>"
  std::string url() const;
  // "https://<host>:<port>" for another name of the same listener
  std::string url_with_host(std::string_view host) const;
  // SHA-256 of the certificate's DER, 64 lower-case hex digits.
  const std::string& fingerprint() const;
  // The self-signed certificate (names localhost and 127.0.0.1) as PEM.
  std::string certificate_pem() const;

  // Answer for one method and path (query ignored); later calls replace.
  void on(std::string method, std::string path, AgentReply reply);
  // Answers in turn for one method and path; the last one repeats.
  void on_sequence(std::string method, std::string path, std::vector<AgentReply> replies);
  // Answer for everything without a route of its own (default: 200 {"data":null}).
  void otherwise(AgentReply reply);
  // Full control: called for every request that has no route.
  void handle(std::function<AgentReply(const AgentCall&)> fn);
  // Strict: a call that nothing scripted (no on, on_sequence, otherwise or
  // handle) fails the running test with its method and path, and is
  // answered 500 {"error":"unscripted agent call"}. For tests where a call
  // is a fault (a refusal reaches no agent); off by default.
  void strict(bool on = true);

  std::vector<AgentCall> calls() const;
  uint64_t connections() const;
  // Held connections (AgentReply::hold) that the client closed.
  size_t hangups() const;
  // Wait on the event, never on a clock: true once n calls came in, or n
  // held connections were closed by the client, within timeout.
  bool wait_calls(size_t n, std::chrono::milliseconds timeout) const;
  bool wait_hangups(size_t n, std::chrono::milliseconds timeout) const;
  // True once a request to path, while its body still arrives or after,
  // has brought bytes that hold needle within the first 256 KiB of its
  // body, within timeout: what a streaming client sent before it finished.
  bool wait_receiving(std::string_view path, std::string_view needle,
                      std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port where connections are refused: the socket stays bound,
// without listening, for the object's lifetime, so no one else takes it.
class RefusingPort {
 public:
  explicit RefusingPort(std::string address = "127.0.0.1");
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }
  std::string url() const;  // "https://<address>:<port>"

 private:
  std::string address_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace zorvik::testing
