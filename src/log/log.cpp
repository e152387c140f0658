#include "log/log.h"

#include "log/batcher.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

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
std::atomic<Level> g_min_level{Level::Info};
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
    case Level::Debug: return "DEBUG";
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

void set_min_level(Level level) { g_min_level.store(level, std::memory_order_relaxed); }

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

namespace {

// One write(2) per call: the kernel keeps a write of up to PIPE_BUF bytes
// whole on a pipe, and writes to a file are serialised by its offset, so
// concurrent threads need no lock of ours (it was the busiest lock of the
// server). Longer ones still take it.
void write_out(std::string_view text) {
  std::unique_lock<std::mutex> lock;
  if (text.size() > PIPE_BUF) lock = std::unique_lock(g_stdout_mu);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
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

using SteadyClock = std::chrono::steady_clock;

// The lines one thread kept. The thread and the Batcher's flusher both
// write it out, under mu.
struct Kept {
  std::mutex mu;
  std::string text;
  SteadyClock::time_point first{};
  bool dropped = false;  // the Batcher ended; write straight out

  void out_locked() {
    if (text.empty()) return;
    write_out(text);
    text.clear();
  }
};

}  // namespace

struct Batcher::State {
  std::chrono::milliseconds delay;
  std::mutex mu;  // the list and the flusher's sleep
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::shared_ptr<Kept>> threads;
  std::thread flusher;

  void flush_due(bool all) {
    std::vector<std::shared_ptr<Kept>> list;
    {
      std::lock_guard lk(mu);
      list = threads;
    }
    const auto now = SteadyClock::now();
    bool gone = false;
    for (auto& k : list) {
      std::lock_guard lk(k->mu);
      if (all || now - k->first >= delay) k->out_locked();
      gone |= k->dropped;
    }
    // Threads that ended (the handler pool reaps idle ones).
    if (gone) {
      std::lock_guard lk(mu);
      std::erase_if(threads, [](const std::shared_ptr<Kept>& k) {
        std::lock_guard l(k->mu);
        return k->dropped;
      });
    }
  }
};

namespace {

std::mutex g_batch_mu;  // g_batch's holder; readers go by the atomic
std::atomic<Batcher::State*> g_batch{nullptr};
std::atomic<uint64_t> g_batch_epoch{0};

// This thread's kept lines under the Batcher of epoch `epoch`.
struct ThreadKept {
  std::shared_ptr<Kept> kept;
  uint64_t epoch = 0;
  ~ThreadKept() {
    if (!kept) return;
    std::lock_guard lk(kept->mu);
    kept->out_locked();
    kept->dropped = true;
  }
};
thread_local ThreadKept t_kept;

// False when the line was not kept (no Batcher, or a line not to batch,
// after which the caller writes it straight out).
bool keep(bool batched, std::string_view line) {
  Batcher::State* b = g_batch.load(std::memory_order_acquire);
  if (!b) return false;
  const uint64_t epoch = g_batch_epoch.load(std::memory_order_acquire);
  if (!t_kept.kept || t_kept.epoch != epoch) {
    if (!batched) return false;
    std::lock_guard lk(g_batch_mu);
    b = g_batch.load();
    if (!b) return false;
    if (t_kept.kept) {
      std::lock_guard k(t_kept.kept->mu);
      t_kept.kept->out_locked();
    }
    t_kept.kept = std::make_shared<Kept>();
    t_kept.epoch = g_batch_epoch.load();
    std::lock_guard l(b->mu);
    b->threads.push_back(t_kept.kept);
  }
  Kept& k = *t_kept.kept;
  std::lock_guard lk(k.mu);
  if (k.dropped || !batched || line.size() > PIPE_BUF) {
    // What the thread kept goes first.
    k.out_locked();
    return false;
  }
  if (k.text.size() + line.size() > PIPE_BUF) k.out_locked();
  if (k.text.empty()) k.first = SteadyClock::now();
  k.text.append(line);
  return true;
}

}  // namespace

Batcher::Batcher(std::chrono::milliseconds delay) : state_(std::make_unique<State>()) {
  state_->delay = delay;
  State* s = state_.get();
  s->flusher = std::thread([s] {
    std::unique_lock lk(s->mu);
    while (!s->stopping) {
      s->cv.wait_for(lk, s->delay / 2);
      lk.unlock();
      s->flush_due(false);
      lk.lock();
    }
  });
  std::lock_guard lk(g_batch_mu);
  g_batch_epoch.fetch_add(1);
  g_batch.store(s, std::memory_order_release);
}

Batcher::~Batcher() {
  {
    std::lock_guard lk(g_batch_mu);
    State* mine = state_.get();
    g_batch.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
  }
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->flusher.join();
  // A thread that still holds its Kept writes straight out from now on.
  std::vector<std::shared_ptr<Kept>> list;
  {
    std::lock_guard lk(state_->mu);
    list = std::move(state_->threads);
  }
  for (auto& k : list) {
    std::lock_guard lk(k->mu);
    k->out_locked();
    k->dropped = true;
  }
}

void Batcher::flush() { state_->flush_due(true); }

namespace {

void emit(Level level, bool batched, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < g_min_level.load(std::memory_order_relaxed)) return;
  const std::string line = format(level, msg, attrs);
  if (Sink* s = g_sink.load()) {
    s->write(line);
    return;
  }
  if (keep(batched, line)) return;
  write_out(line);
}

}  // namespace

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  emit(level, false, msg, attrs);
}

void info_batched(std::string_view msg, std::initializer_list<Attr> attrs) {
  emit(Level::Info, true, msg, attrs);
}

}  // namespace zorvik::log
