#include "log/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/time.h"
#include <utility>

#include "json/json.h"

namespace zorvik::log {

namespace {

std::atomic<Sink*> g_sink{nullptr};
// Thread-local rather than carried by the context: lines written deep in
// the data layer or the agent client, which never see the request, still
// carry its id.
thread_local std::string t_request_id;
std::mutex g_stdout_mu;

std::string quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

Attr::Attr(std::string_view k, std::string_view v) : key(k), json(quoted(v)) {}
Attr::Attr(std::string_view k, bool v) : key(k), json(v ? "true" : "false") {}
Attr::Attr(std::string_view k, double v) : key(k), json(json::encode(v)) {}
Attr::Attr(std::string_view k, const std::vector<std::string>& v) : key(k), json(json::encode(v)) {}

void set_sink(Sink* sink) { g_sink.store(sink); }

RequestScope::RequestScope(std::string id) : previous_(std::move(t_request_id)) {
  t_request_id = std::move(id);
}

RequestScope::~RequestScope() { t_request_id = std::move(previous_); }

const std::string& current_request_id() { return t_request_id; }

std::string exchange_request_id(std::string id) { return std::exchange(t_request_id, std::move(id)); }

std::string NewRequestId() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t v = gen();
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[size_t(i)] = kHex[v & 0xf];
  return out;
}

std::string format(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(96 + msg.size());
  line += "{\"time\":\"";
  line += Time::now().rfc3339();
  line += "\",\"level\":\"";
  line += level_name(level);
  line += "\",\"msg\":";
  json::append_quoted(line, msg);
  for (const Attr& a : attrs) {
    line += ',';
    json::append_quoted(line, a.key);
    line += ':';
    line += a.json;
  }
  if (!t_request_id.empty()) {
    line += ",\"request_id\":";
    json::append_quoted(line, t_request_id);
  }
  line += "}\n";
  return line;
}

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  const std::string line = format(level, msg, attrs);
  if (Sink* s = g_sink.load()) {
    s->write(line);
    return;
  }
  // One write(2) per line: the kernel keeps a line of up to PIPE_BUF bytes
  // whole on a pipe, and writes to a file are serialised by its offset, so
  // concurrent request threads need no lock of ours (it was the busiest
  // lock of the server). Longer lines still take it.
  std::unique_lock<std::mutex> lock;
  if (line.size() > PIPE_BUF) lock = std::unique_lock(g_stdout_mu);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      (void)::poll(&p, 1, 1000);
    } else if (!(n < 0 && errno == EINTR)) {
      return;  // nowhere to log to
    }
  }
}

}  // namespace zorvik::log
