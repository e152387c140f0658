#pragma once
// Plain request and response values exchanged between the server and the
// engine; no I/O types, so handlers and tests never see Beast.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/call_context.h"

namespace zorvik::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Item = std::pair<std::string, std::string>;

  // First value, empty when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear() { items_.clear(); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Item> items_;
};

struct Response;

// A connection a handler took over after its 101 answer went out: the
// socket, which the holder closes, and what the client sent after the
// request's head. The server touches it no more.
class TakenConnection {
 public:
  TakenConnection() = default;
  TakenConnection(int fd, std::string early) : fd_(fd), early_(std::move(early)) {}
  TakenConnection(TakenConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), early_(std::move(o.early_)) {}
  TakenConnection& operator=(TakenConnection&& o) noexcept;
  TakenConnection(const TakenConnection&) = delete;
  TakenConnection& operator=(const TakenConnection&) = delete;
  ~TakenConnection();

  int fd() const { return fd_; }
  // The bytes that came before the take-over; taken once.
  std::string take_early() { return std::exchange(early_, {}); }

 private:
  int fd_ = -1;
  std::string early_;
};

// The connection as the handler side sees it while a request runs: the
// request body as it arrives, and an answer sent as it is produced. Each
// call blocks the calling (handler) thread until the server's I/O threads
// have done the work. Errors carry the HTTP status that fits them
// (Error::http_status()): 413 body beyond the limit, 408 body too slow,
// 400 malformed or cut off.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Content-Length as declared; nullopt for a chunked body.
  virtual std::optional<uint64_t> body_length() const = 0;
  // The next piece of the body into out (replacing its contents); false at
  // the end. A body longer than limit in all fails with "413", a declared
  // one before anything is read.
  virtual Result<bool> read_body(std::string& out, uint64_t limit) = 0;
  // Sends status and headers of head; the body follows through write().
  // length: the Content-Length, or nullopt for a chunked body.
  virtual Status start_answer(const Response& head, std::optional<uint64_t> length) = 0;
  virtual Status write(std::string_view bytes) = 0;
  // Sends head (a 101 with its Connection and Upgrade fields, written as
  // they stand) and hands the connection over. Refused while a body is
  // still to be read.
  virtual Result<TakenConnection> take_over(const Response& head) = 0;
  // Ends a streamed answer as broken: the connection closes without the
  // end of the body, so the client sees it cut off rather than complete.
  virtual void break_answer() {}
  // Reads what is left of the body whole, up to limit, counted in the
  // server's bound on the bodies held at once; read_body then hands it
  // over. A failure shows there. Nothing to do for a body read already.
  virtual void read_whole(uint64_t limit) { (void)limit; }
  // Runs work where it may block. A handler that runs on a fiber of the
  // connection's I/O thread (a route that streams its body) hands it to a
  // handler thread and waits without holding the loop; elsewhere it runs
  // right here. False when no thread could take it (it did not run).
  virtual bool run_blocking(std::move_only_function<void()> work) {
    work();
    return true;
  }
};

struct Request {
  std::string method;
  std::string target;  // as sent: percent-encoded path and query
  Headers headers;
  // The whole body when exchange is null (tests, internal calls); otherwise
  // filled when the handler side reads it (Context::body()).
  std::string body;
  std::string peer_ip;  // TCP peer; IPv4-mapped IPv6 already shown as IPv4
  uint16_t peer_port = 0;
  // Stopped by the server when the client closes the connection while the
  // handler runs, and at shutdown once the budget is spent.
  CallContext context;
  // Given by the engine when empty.
  std::string id;
  Exchange* exchange = nullptr;  // valid while the request is dispatched
  // The largest body the route takes (its own, declared with the route,
  // else the server's); a handler may lower it (BodyLimit).
  uint64_t body_limit = kDefaultBodyLimit;
  // A body above the default limit is read only once the chain let the
  // request through, right before the route's last handler: kRead reads
  // it there, kReadThenBlock then runs that handler where it may block
  // (the chain runs on a fiber of the I/O thread).
  enum class BodyAfterChain : uint8_t { kNo, kRead, kReadThenBlock };
  BodyAfterChain body_after_chain = BodyAfterChain::kNo;

  // Room for every JSON body of the API; routes that take more declare it.
  static constexpr uint64_t kDefaultBodyLimit = uint64_t{1} << 20;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;   // status and headers are final
  bool close = false;     // the connection ends after this answer
  bool streamed = false;  // head and body went out through Exchange
  bool taken_over = false;  // the handler holds the connection now
  // A streamed body's bound for each piece when shorter than the server's
  // write timeout (0: that timeout): an answer that holds something
  // scarce lets a client that takes nothing go sooner.
  std::chrono::milliseconds stall{0};
};

// "Not Found" for 404; empty for codes without a standard text.
std::string_view status_text(int status);
// 1xx, 204 and 304 answers never carry a body.
bool body_allowed_for_status(int status);

}  // namespace zorvik::http
