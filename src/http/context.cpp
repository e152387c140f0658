/*
 * Carries one request through its handler chain and lets it end in a single answer. next() walks
 * the handlers by a shared index, and whatever starts an answer first passes may_write(), which
 * checks the written flag in the response. A body is read through the request's exchange when
 * there is one, otherwise it is taken from the request itself, and the outcome of a whole read is
 * remembered so that it is neither repeated nor answered twice. A streamed answer needs
 * start_stream() before write_stream(), and a failure there sticks for the rest of the request.
 */
#include "http/context.h"

#include <algorithm>

#include "base/text.h"
#include "http/client_ip.h"
#include "http/url.h"
#include "log/log.h"

namespace zorvik::http {

Context::Context(Request& req, Response& res) : req_(req), res_(res) {}

// The result is cached behind const on first use; the views that query() and query_all() return
// point into these cached pairs, not into raw_query_.
void Context::parse_query() const {
  if (!query_) query_ = http::parse_query(raw_query_);
}

std::string_view Context::query(std::string_view key) const {
  parse_query();
  for (const auto& [k, v] : *query_) {
    if (k == key) return v;
  }
  return {};
}

bool Context::has_query(std::string_view key) const {
  parse_query();
  for (const auto& [k, v] : *query_) {
    if (k == key) return true;
  }
  return false;
}

std::vector<std::string_view> Context::query_all(std::string_view key) const {
  parse_query();
  std::vector<std::string_view> out;
  for (const auto& [k, v] : *query_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string_view Context::param(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.name == name) return p.value;
  }
  return {};
}

const std::string& Context::client_ip() const {
  if (!client_ip_) {
    client_ip_ = http::client_ip(req_.peer_ip, req_.headers.get("X-Forwarded-For"),
                                 req_.headers.get("X-Real-IP"));
  }
  return *client_ip_;
}

std::string Context::remote_addr() const {
  std::string out;
  // A colon occurs only in an IPv6 address, and the brackets keep its colons apart from the
  // port's: "::1" with port 8080 becomes "[::1]:8080".
  bool v6 = req_.peer_ip.find(':') != std::string::npos;
  if (v6) out.push_back('[');
  out.append(req_.peer_ip);
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(req_.peer_port));
  return out;
}

// A handler may call next() itself: the inner loop then runs the rest on the same index_. With
// three handlers, the first one's call takes index_ from 0 to 3; back in the outer loop it becomes
// 4 and the loop ends, so no handler runs twice. The initial size_t(-1) wraps to 0 on the first
// increment.
void Context::next() {
  if (!handlers_) return;
  ++index_;
  while (!aborted_ && index_ < handlers_->size()) {
    if (index_ + 1 == handlers_->size() && req_.body_after_chain != Request::BodyAfterChain::kNo &&
        route_) {
      // The chain let the request through: now its body is worth reading.
      const bool block = req_.body_after_chain == Request::BodyAfterChain::kReadThenBlock;
      req_.body_after_chain = Request::BodyAfterChain::kNo;
      if (!load_body()) break;
      const auto& last = (*handlers_)[index_];
      if (block) {
        // The closure borrows this and last by reference, so the work must be finished by the time
        // run_blocking() returns.
        if (!run_blocking([&] { last(*this); })) break;
      } else {
        last(*this);
      }
      ++index_;
      continue;
    }
    (*handlers_)[index_](*this);
    ++index_;
  }
}

void Context::abort() { aborted_ = true; }

bool Context::is_aborted() const { return aborted_; }

void Context::set(std::string_view key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  // The auth chain alone sets three.
  if (values_.empty()) values_.reserve(4);
  values_.emplace_back(std::string(key), std::move(value));
}

// The pointer leads into values_: a later set() of the same key changes what it shows, and one of
// a new key may move the storage and leave it dangling.
const std::any* Context::get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Context::set_status(int status) {
  if (!res_.written) res_.status = status;
}

bool Context::may_write() {
  if (!res_.written) return true;
  if (refused_writes_++ == 0) {
    log::error("second answer refused; the first one stands",
               {{"method", method()}, {"path", path()}, {"status", res_.status}});
  }
  return false;
}

void Context::write_body(int status, std::string_view content_type, std::string_view bytes) {
  if (!may_write()) return;
  // Has to come before written is set, because set_status() ignores calls after that.
  set_status(status);
  if (!content_type.empty() && !res_.headers.has("Content-Type"))
    res_.headers.set("Content-Type", content_type);
  res_.written = true;
  // With a status that allows no body, such as 204, the bytes are dropped but the request still
  // counts as answered.
  if (body_allowed_for_status(res_.status)) res_.body.append(bytes);
}

void Context::string(int status, std::string_view text) {
  write_body(status, kContentTypeText, text);
}

void Context::data(int status, std::string_view content_type, std::string_view bytes) {
  write_body(status, content_type, bytes);
}

std::string Context::envelope_start(size_t data_size) {
  constexpr size_t kTypical = 512;
  std::string out;
  // The fixed keys, a null error and the closing brace take 33 bytes, so 96 leaves some room for
  // an error text and escapes: 1000 bytes of data reserve 1096, 0 bytes reserve 512.
  out.reserve(std::max(kTypical, data_size + 96));
  out.append("{\"data\":");
  return out;
}

void Context::envelope(int status, std::string_view data_json, const std::string_view* error,
                       std::string_view message) {
  std::string out = envelope_start(data_json.size() + message.size());
  out.append(data_json);
  envelope_end(status, std::move(out), error, message);
}

void Context::envelope_end(int status, std::string out, const std::string_view* error,
                           std::string_view message) {
  out.append(",\"error\":");
  if (error) {
    zorvik::json::append_quoted(out, *error);
  } else {
    out.append("null");
  }
  out.append(",\"message\":");
  zorvik::json::append_quoted(out, message);
  out.push_back('}');
  // The envelope is the whole body as a rule: handed over, not copied.
  const bool first = !res_.written;
  // With an empty res_.body this call settles only status, headers and the written flag, and the
  // line below moves out in. If bytes are there already, out is appended here and the move is
  // skipped. first was taken beforehand because this call sets written; it keeps a refused
  // envelope from replacing an earlier answer that has no body.
  write_body(status, kContentTypeJson, res_.body.empty() ? std::string_view() : out);
  if (first && res_.body.empty() && body_allowed_for_status(res_.status)) res_.body = std::move(out);
}

void Context::fail(int status, std::string_view error, std::string_view message) {
  envelope(status, "null", &error, message);
}

void Context::abort_with_status(int status) {
  if (may_write()) {
    set_status(status);
    res_.written = true;
  }
  abort();
}

std::optional<std::string_view> Context::body() {
  if (!load_body()) return std::nullopt;
  return std::string_view(req_.body);
}

void Context::answer_body_error(const Error& e) {
  // An error without an HTTP status becomes 400. If an answer already stands, string() is refused,
  // yet the close and the abort below still apply.
  const int status = e.http_status() ? e.http_status() : 400;
  string(status, std::to_string(status) + " " + std::string(status_text(status)));
  // What is left of the body cannot be told from the next request.
  res_.close = true;
  abort();
}

Status Context::read_whole_body() {
  // Set before the first read, so that a failed read is not started again on a partly consumed
  // body; later callers just get body_ok_.
  body_loaded_ = true;
  body_ok_ = true;
  if (!req_.exchange) return {};
  req_.exchange->read_whole(body_limit());
  std::string piece;
  for (;;) {
    auto more = req_.exchange->read_body(piece, body_limit());
    if (!more) {
      req_.body.clear();
      body_ok_ = false;
      return zorvik::fail(more.error());
    }
    if (!*more) return {};
    req_.body.append(piece);
  }
}

bool Context::load_body() {
  if (body_loaded_) return body_ok_;
  if (auto st = read_whole_body(); !st) answer_body_error(st.error());
  return body_ok_;
}

// Shares its flags with load_body(): after a failure here, load_body() and body() report failure
// without writing an answer, so the caller must write its own.
bool Context::try_load_body() {
  if (body_loaded_) return body_ok_;
  if (auto st = read_whole_body(); !st) res_.close = true;
  return body_ok_;
}

Result<bool> Context::read_body_piece(std::string& out) {
  if (!req_.exchange) {
    // The whole body is already here: hand it over once.
    if (body_loaded_) return false;
    body_loaded_ = true;
    out = std::move(req_.body);
    req_.body.clear();
    // An empty body counts as the end at once; otherwise this call returns true and the next one
    // false.
    return !out.empty();
  }
  auto more = req_.exchange->read_body(out, body_limit());
  if (!more) answer_body_error(more.error());
  return more;
}

bool Context::run_blocking(std::move_only_function<void()> work) {
  if (!req_.exchange) {
    work();
    return true;
  }
  if (req_.exchange->run_blocking(std::move(work))) return true;
  string(503, "503 Service Unavailable");
  abort();
  return false;
}

std::optional<uint64_t> Context::declared_body_length() const {
  if (req_.exchange) return req_.exchange->body_length();
  return req_.body.size();
}

bool Context::start_stream(int status, std::string_view content_type,
                           std::optional<uint64_t> length) {
  if (!may_write()) return false;
  set_status(status);
  if (!content_type.empty() && !res_.headers.has("Content-Type"))
    res_.headers.set("Content-Type", content_type);
  res_.written = true;
  if (!req_.exchange) return true;  // gathered in the body instead
  // Stays false without an exchange, which is how write_stream() knows to gather the bytes in
  // res_.body.
  res_.streamed = true;
  if (auto st = req_.exchange->start_answer(res_, length); !st) stream_failed_ = true;
  return !stream_failed_;
}

void Context::break_stream() {
  if (!res_.streamed || stream_failed_) return;
  // From here on write_stream() returns false, so nothing is added to the cut-off answer.
  stream_failed_ = true;
  if (req_.exchange) req_.exchange->break_answer();
}

bool Context::write_stream(std::string_view bytes) {
  if (stream_failed_) return false;
  if (!res_.streamed) {
    if (body_allowed_for_status(res_.status)) res_.body.append(bytes);
    return true;
  }
  if (auto st = req_.exchange->write(bytes); !st) stream_failed_ = true;
  return !stream_failed_;
}

Result<TakenConnection> Context::take_over() {
  if (!may_write()) return zorvik::fail("take over: the answer was written already");
  if (!req_.exchange) return zorvik::fail("take over: no connection");
  // Both checks come first, so a refusal leaves the status and flags as they were. From here the
  // answer counts as written even if the exchange then fails, and later writers are refused.
  set_status(101);
  res_.written = true;
  res_.taken_over = true;
  return req_.exchange->take_over(res_);
}

std::optional<uint64_t> Context::path_id(std::string_view name) {
  if (auto id = text::parse_id(param(name))) return id;
  fail(400, "invalid id", "ID must be a positive integer");
  abort();
  return std::nullopt;
}

}  // namespace zorvik::http
