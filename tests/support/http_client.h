#pragma once
// A small synchronous HTTP/1.1 client for tests, written on plain sockets
// so that it shares no parsing code with the server it checks. It talks to
// 127.0.0.1 only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorvik::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HeaderList headers;  // in received order
  std::string body;

  // First value of a header, case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers;  // Host and Content-Length are added unless given
  std::string body;
};

// One connection; requests on it reuse it (keep-alive).
class HttpClient {
 public:
  explicit HttpClient(uint16_t port,
                      std::chrono::milliseconds io_timeout = std::chrono::seconds(20));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Status connect();
  Result<HttpResponse> send(const HttpRequest& req);
  Result<HttpResponse> get(std::string target, HeaderList headers = {});
  Result<HttpResponse> post(std::string target, std::string body, HeaderList headers = {});

  // Raw bytes for malformed input; read_response() parses what comes back
  // (head = true: the answer to a HEAD request, no body follows). An
  // interim "100 Continue" comes back as it is.
  Status send_raw(std::string_view bytes);
  Result<HttpResponse> read_response(bool head = false);
  // Waits until the server closes the connection; false on data or timeout.
  bool wait_closed();
  // Half-closes: the server reads the end of the request, answers still come.
  Status shutdown_write();

  void close();
  bool connected() const { return fd_ >= 0; }
  // For a server in this process: true once it has taken every byte sent
  // on this connection out of its socket (none awaits its kernel's
  // acknowledgement, none lies unread at its end). What a test waits on
  // before the next write, so that each write is a read of its own.
  bool server_read_all() const;

 private:
  Result<std::string> read_line();
  Status fill();

  uint16_t port_;
  std::chrono::milliseconds io_timeout_;
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
Result<HttpResponse> http_request(uint16_t port, const HttpRequest& req);

// Clients that connect first and then send one GET each, all at once.
class Burst {
 public:
  Burst(uint16_t port, int clients);
  // Whether every client connected.
  bool connected() const;
  // How many of them were answered 200.
  int get(const std::string& target, const HeaderList& headers = {});

 private:
  std::vector<std::unique_ptr<HttpClient>> clients_;
};

}  // namespace zorvik::testing
