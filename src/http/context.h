#pragma once
// Per-request state handed through the handler chain.
//
// The chain runs like this: next() runs the remaining handlers in order and
// returns when they are done; abort() keeps the remaining ones from running
// (the current one goes on). A response is "written" once a writer ran or
// abort_with_status() was called. A request gets exactly one answer: the
// first writer fixes status and body, and a later one is a programming
// error that is logged (once per request) and dropped.

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"
#include "http/message.h"
#include "http/router.h"
#include "json/json.h"

namespace zorvik::http {

inline constexpr std::string_view kContentTypeJson = "application/json; charset=utf-8";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";
inline constexpr std::string_view kInvalidInput = "Ungültige Eingabe";

class Context {
 public:
  Context(Request& req, Response& res);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- request ----------------------------------------------------------
  std::string_view method() const { return req_.method; }
  std::string_view path() const { return path_; }          // decoded, no query
  std::string_view raw_path() const { return raw_path_; }  // as sent
  std::string_view raw_query() const { return raw_query_; }
  // The matched route pattern ("/api/v1/sites/:id"); empty when none matched.
  std::string_view full_path() const {
    return route_ ? std::string_view(route_->path) : std::string_view{};
  }

  // First value of a query parameter; empty when absent.
  std::string_view query(std::string_view key) const;
  bool has_query(std::string_view key) const;
  std::vector<std::string_view> query_all(std::string_view key) const;

  std::string_view header(std::string_view name) const { return req_.headers.get(name); }
  const Headers& headers() const { return req_.headers; }
  std::string_view host() const { return req_.headers.get("Host"); }

  // --- request body -----------------------------------------------------
  // The server has read the body whole before the chain ran, within the
  // route's limit, unless that limit is above the default (then right
  // before the route's last handler) or the route streams its body
  // (Engine::takes_body): then it is read when the handler side first asks
  // for it, after the chain let the request through, on a fiber of the I/O
  // thread, whose reads park the fiber (see run_blocking).
  //
  // The whole body, up to body_limit(); nullopt when it cannot be read.
  // Then the answer is already made (413 beyond the limit, 408 too slow,
  // 400 malformed) and the chain is stopped: the handler must return.
  [[nodiscard]] std::optional<std::string_view> body();
  // Reads the whole body unless done; false when that failed (answered).
  [[nodiscard]] bool load_body();
  // The same read, but a failure is the caller's to answer (routes whose
  // refusal of a body has its own text): nothing is written, and the
  // connection closes after the answer, since what is left of the body
  // cannot be told from the next request.
  [[nodiscard]] bool try_load_body();
  // The body piece by piece, for routes that never hold a whole upload:
  // true with the next piece in out, false at the end; an error is
  // answered like load_body() does, and the handler must return.
  [[nodiscard]] Result<bool> read_body_piece(std::string& out);
  // The Content-Length the client declared; nullopt when chunked.
  std::optional<uint64_t> declared_body_length() const;
  // A route that streams its body runs on a fiber of the connection's I/O
  // thread, where reading the body holds no thread: whatever may block
  // after the body was taken (agent calls, bcrypt, heavy parsing) goes
  // through here, which runs it on a handler thread meanwhile. Off a fiber
  // it runs at once. False (answered 503, chain stopped) when no handler
  // thread could take it; the caller need do nothing more then.
  bool run_blocking(std::move_only_function<void()> work);
  uint64_t body_limit() const { return body_limit_ ? *body_limit_ : req_.body_limit; }
  // A body read ahead is held to it as well; raising it above the route's
  // limit reaches only a streamed body.
  void set_body_limit(uint64_t bytes) { body_limit_ = bytes; }

  // Decoded path parameter (":id", "*path"); empty when the route has none.
  std::string_view param(std::string_view name) const;
  const Params& params() const { return params_; }

  // See client_ip.h for the rule.
  const std::string& client_ip() const;
  std::string_view remote_ip() const { return req_.peer_ip; }
  uint16_t remote_port() const { return req_.peer_port; }
  // "ip:port", IPv6 in brackets.
  std::string remote_addr() const;

  const Request& request() const { return req_; }

  // Hand this to agent calls and to waits for a database connection: it is
  // cancelled when the client goes away. Work that goes on after the answer
  // takes a context of its own (see worker::Lifecycle::run_job).
  const CallContext& call_context() const { return req_.context; }
  // The id that every log line written for this request carries.
  const std::string& request_id() const { return req_.id; }

  // --- chain ------------------------------------------------------------
  void next();
  void abort();
  bool is_aborted() const;

  // --- values for later handlers (claims, ids, ...) -------------------------
  void set(std::string_view key, std::any value);
  // nullptr when the key was never set.
  const std::any* get(std::string_view key) const;
  // nullptr when absent or of another type.
  template <class T>
  const T* get_as(std::string_view key) const {
    const std::any* v = get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // --- response ---------------------------------------------------------
  int status() const { return res_.status; }
  // Status for the answer; ignored once the response is written.
  void set_status(int status);
  void set_header(std::string_view name, std::string_view value) { res_.headers.set(name, value); }
  void add_header(std::string_view name, std::string_view value) { res_.headers.add(name, value); }
  std::string_view response_header(std::string_view name) const { return res_.headers.get(name); }
  Headers& response_headers() { return res_.headers; }
  const std::string& response_body() const { return res_.body; }
  bool written() const { return res_.written; }
  // Writers that were refused because the answer was already written.
  int refused_writes() const { return refused_writes_; }

  // --- writers ----------------------------------------------------------
  // Content-Type is set only when no handler set one before.
  void string(int status, std::string_view text);
  void data(int status, std::string_view content_type, std::string_view bytes);
  template <class T>
  void json(int status, const T& value) {
    data(status, kContentTypeJson, zorvik::json::encode(value));
  }
  // {"data":…,"error":null,"message":"OK"} with 200.
  template <class T>
  void ok(const T& data_value) {
    envelope_of(200, data_value, "OK");
  }
  // {"data":…,"error":null,"message":message} with 201.
  template <class T>
  void created(const T& data_value, std::string_view message) {
    envelope_of(201, data_value, message);
  }
  // The success envelope with any status and message.
  template <class T>
  void respond(int status, const T& data_value, std::string_view message) {
    envelope_of(status, data_value, message);
  }
  // {"data":null,"error":error,"message":message}.
  void fail(int status, std::string_view error, std::string_view message);
  // Status without a body; stops the chain.
  void abort_with_status(int status);

  // --- streamed answer ---------------------------------------------------
  // Sends status, the headers set so far and content_type now; the body
  // follows through write_stream() and ends when the handler returns.
  // length is sent as Content-Length when known (the handler must then
  // write exactly that many bytes), otherwise the body is chunked. Both
  // return false once the client is gone: the handler should stop.
  bool start_stream(int status, std::string_view content_type,
                    std::optional<uint64_t> length = std::nullopt);
  // Before start_stream: a client that takes no bytes for this long is let
  // go (the server's write timeout when that is shorter).
  void set_stream_stall(std::chrono::milliseconds stall) { res_.stall = stall; }
  bool write_stream(std::string_view bytes);
  // A streamed answer that cannot be completed (its source failed midway)
  // ends without its end of body: the client sees a cut-off answer, never
  // a short one that passes for whole.
  void break_stream();

  // --- taken-over connection ---------------------------------------------
  // For an Upgrade (WebSocket): sends status 101 with the headers set so
  // far, Connection and Upgrade included as they stand, and hands the
  // connection to the handler, which then talks to the client itself and
  // closes it (TakenConnection does on destruction). Nothing is written
  // when the answer exists or a body is still to come; then, or when the
  // client is gone, the result is an error and the handler must return.
  [[nodiscard]] Result<TakenConnection> take_over();

  // Binds the JSON body into out. On failure answers 400
  // {"data":null,"error":<bind error>,"message":fail_message}, stops the
  // chain and returns false.
  template <class T>
  [[nodiscard]] bool bind(T& out, std::string_view fail_message = kInvalidInput) {
    return bind(out, nullptr, fail_message);
  }
  template <class T>
  [[nodiscard]] bool bind(T& out, zorvik::json::PresentKeys* present,
                          std::string_view fail_message = kInvalidInput) {
    if (!load_body()) return false;
    auto r = zorvik::json::bind<T>(req_.body, present);
    if (!r) {
      fail(400, r.error().message(), fail_message);
      abort();
      return false;
    }
    out = std::move(*r);
    return true;
  }
  template <class T>
  [[nodiscard]] std::optional<T> bind(std::string_view fail_message = kInvalidInput) {
    T out{};
    if (!bind(out, nullptr, fail_message)) return std::nullopt;
    return out;
  }

  // The path parameter as a strict id. On a bad one answers 400
  // {"data":null,"error":"invalid id","message":"ID must be a positive integer"},
  // stops the chain and returns nullopt.
  std::optional<uint64_t> path_id(std::string_view name = "id");

  // Set by Recovery for a request whose handler threw, so that the request
  // log skips it.
  void mark_panicked() { panicked_ = true; }
  bool panicked() const { return panicked_; }

 private:
  friend class Engine;

  void envelope(int status, std::string_view data_json, const std::string_view* error,
                std::string_view message);
  // The data is written straight into the envelope, which is reserved
  // once for a typical answer: no copy of it, no growth step by step.
  template <class T>
  void envelope_of(int status, const T& data_value, std::string_view message) {
    std::string out = envelope_start(0);
    zorvik::json::Writer w(out);
    zorvik::json::write(w, data_value);
    envelope_end(status, std::move(out), nullptr, message);
  }
  static std::string envelope_start(size_t data_size);
  void envelope_end(int status, std::string out, const std::string_view* error,
                    std::string_view message);
  void write_body(int status, std::string_view content_type, std::string_view bytes);
  // False, after logging the first such attempt, when an answer exists.
  bool may_write();
  void parse_query() const;
  void answer_body_error(const Error& e);
  // The whole body into req_.body, once; body_ok_ tells how it went.
  Status read_whole_body();

  Request& req_;
  Response& res_;
  std::string raw_path_;
  std::string path_;
  std::string raw_query_;
  Params params_;
  const Route* route_ = nullptr;
  const HandlersChain* handlers_ = nullptr;
  size_t index_ = static_cast<size_t>(-1);  // next() starts at 0
  bool aborted_ = false;
  bool panicked_ = false;
  int refused_writes_ = 0;
  bool body_loaded_ = false;
  bool body_ok_ = true;
  bool stream_failed_ = false;
  std::optional<uint64_t> body_limit_;
  std::vector<std::pair<std::string, std::any>> values_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  mutable std::optional<std::string> client_ip_;
};

}  // namespace zorvik::http
