#include "db/conn.h"

#include <libpq-fe.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/first_loss.h"
#include "base/io_wait.h"
#include "base/no_block.h"
#include "db/context.h"
#include "db/failure.h"
#include "log/log.h"

namespace zorvik::db {

namespace {

// libpq texts span lines ("…failed: Connection refused\n\tIs the server
// running…"); one line reads better in logs and answers.
std::string one_line(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool connection_state(std::string_view state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" ||
         state == "53300";
}

// A failure to reach the server: libpq's text (it names host and port)
// goes to the log, the caller gets the neutral one.
Error report_unreachable(OutageLog* outage, std::string text) {
  if (outage)
    outage->failed(Error(std::move(text)));
  else
    log::warn("database unavailable", {{"error", text}});
  return Error::of(kErrUnavailable);
}

Error result_error(const PGresult* res, const PGconn* pg, OutageLog* outage) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  if (!severity && res) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  if (state && *state && primary) {
    std::string m = severity ? severity : "ERROR";
    m.append(": ").append(primary).append(" (SQLSTATE ").append(state).append(")");
    if (connection_state(state)) return report_unreachable(outage, std::move(m));
    return Error::sql(std::move(m), state);
  }
  std::string text = one_line(res ? PQresultErrorMessage(res) : "");
  if (text.empty()) text = one_line(PQerrorMessage(pg));
  if (text.empty()) text = "database error without a message";
  if (PQstatus(pg) != CONNECTION_OK) return report_unreachable(outage, std::move(text));
  return Error(std::move(text));
}

bool parse_ms(std::string_view text, int64_t* out) {
  if (text.empty() || text.size() > 12) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

const std::set<std::string, std::less<>>& libpq_keywords() {
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> out;
    if (PQconninfoOption* opts = PQconndefaults()) {
      for (PQconninfoOption* o = opts; o->keyword; ++o) out.emplace(o->keyword);
      PQconninfoFree(opts);
    }
    return out;
  }();
  return keys;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The backend splits "options" at blanks; a backslash keeps the next
// character literal.
void append_option(std::string& options, std::string_view key, std::string_view value) {
  if (!options.empty()) options += ' ';
  options += "-c ";
  auto put = [&](std::string_view s) {
    for (char c : s) {
      if (is_blank(c) || c == '\\') options += '\\';
      options += c;
    }
  };
  put(key);
  options += '=';
  put(value);
}

// libpq in non-blocking mode while a fiber waits on the socket, so that a
// large statement never blocks the event loop's thread while it is sent.
class NonBlocking {
 public:
  explicit NonBlocking(PGconn* pg) : pg_(pg) { PQsetnonblocking(pg_, 1); }
  ~NonBlocking() { PQsetnonblocking(pg_, 0); }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  PGconn* pg_;
};

// libpq's forms of the parameters: their texts (nullptr for NULL), which
// live as long as params, and their declared types.
std::vector<const char*> values_of(std::span<const Param> params) {
  std::vector<const char*> values(params.size());
  for (size_t i = 0; i < params.size(); ++i)
    values[i] = params[i].is_null() ? nullptr : params[i].text().c_str();
  return values;
}
std::vector<Oid> types_of(std::span<const Param> params) {
  std::vector<Oid> types(params.size());
  for (size_t i = 0; i < params.size(); ++i) types[i] = params[i].type();
  return types;
}

// The rest of a command sent with PQsend*, the way PQexec would end it (the
// last result; COPY and a lost connection stop early), with every wait for
// the socket through wait_fd(fd, for_write). nullptr when a wait failed:
// the reply is then still on its way and the connection is unusable.
template <class WaitFd>
PGresult* finish_sent(PGconn* pg, WaitFd&& wait_fd) {
  const int fd = PQsocket(pg);
  for (;;) {
    const int left = PQflush(pg);
    if (left == 0) break;
    if (left < 0) return PQgetResult(pg);
    if (!wait_fd(fd, true)) return nullptr;
  }
  PGresult* last = nullptr;
  for (;;) {
    while (PQisBusy(pg)) {
      if (!wait_fd(fd, false)) {
        PQclear(last);
        return nullptr;
      }
      // A failed read leaves the error for PQgetResult, which then no
      // longer waits.
      if (!PQconsumeInput(pg)) break;
    }
    PGresult* r = PQgetResult(pg);
    if (!r) break;
    PQclear(last);
    last = r;
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH ||
        PQstatus(pg) == CONNECTION_BAD)
      break;
  }
  return last;
}

using Clock = std::chrono::steady_clock;

// Cancel requests on their way, each on a thread of its own: PQcancel
// opens a connection to the server and blocks until the server took the
// request, which a frozen server never does. Beyond kMaxCancels at once a
// wait asks for none and gives its connection up after the cancel grace
// as if it had. The threads belong to the data layer: one that ended is
// joined when the next starts, and at the process's end those still
// waiting for a server get the cancel grace, then are stopped in their
// wait (a cancellation point) and joined.
constexpr size_t kMaxCancels = 16;

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

bool wait_done(CancelState& st, Clock::time_point until) {
  std::unique_lock lock(st.mu);
  return st.cv.wait_until(lock, until, [&] { return st.done; });
}

class CancelThreads {
 public:
  ~CancelThreads() {
    std::vector<Entry> left;
    {
      std::lock_guard lock(mu_);
      left.swap(threads_);
    }
    const auto until = Clock::now() + kCancelGrace;
    for (Entry& e : left) {
      if (!wait_done(*e.state, until)) pthread_cancel(e.thread.native_handle());
      e.thread.join();
    }
  }

  // Sends the request; takes cancel over. nullptr when no thread was had.
  std::shared_ptr<CancelState> start(PGcancel* cancel) {
    std::vector<Entry> ended;
    std::shared_ptr<CancelState> state;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < threads_.size();) {
        bool done;
        {
          std::lock_guard l(threads_[i].state->mu);
          done = threads_[i].state->done;
        }
        if (!done) {
          ++i;
          continue;
        }
        ended.push_back(std::move(threads_[i]));
        threads_[i] = std::move(threads_.back());
        threads_.pop_back();
      }
      if (threads_.size() < kMaxCancels) {
        try {
          threads_.reserve(threads_.size() + 1);  // no throw once the thread runs
          auto st = std::make_shared<CancelState>();
          threads_.push_back({std::thread([cancel, st] {
                                pthread_setname_np(pthread_self(), "zorvik-db-cancel");
                                char err[256];
                                (void)PQcancel(cancel, err, sizeof err);
                                PQfreeCancel(cancel);
                                {
                                  std::lock_guard l(st->mu);
                                  st->done = true;
                                }
                                st->cv.notify_all();
                              }),
                              st});
          state = std::move(st);
        } catch (const std::system_error&) {
        }
      }
    }
    for (Entry& e : ended) e.thread.join();
    if (!state) PQfreeCancel(cancel);
    return state;
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<CancelState> state;
  };
  std::mutex mu_;
  std::vector<Entry> threads_;
};

CancelThreads& cancel_threads() {
  static CancelThreads threads;
  return threads;
}

// One statement's cancel requests, made one at a time.
class CancelRequest {
 public:
  // False when none could be made (too many on their way, no thread).
  bool start(PGconn* pg) {
    if (!done()) return true;
    PGcancel* cancel = PQgetCancel(pg);
    if (!cancel) return false;
    state_ = cancel_threads().start(cancel);
    return state_ != nullptr;
  }
  // No request on its way.
  bool done() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->done;
  }
  // Whether the request on its way, if any, was taken by t.
  bool wait_until(Clock::time_point t) const { return !state_ || wait_done(*state_, t); }

 private:
  std::shared_ptr<CancelState> state_;
};

// Milliseconds until t for poll(), rounded up; 0 once it passed.
int ms_until(Clock::time_point t) {
  const auto left = t - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 86'400'000 ? 86'400'000 : int(ms);
}

// Wakes this thread's wait for a reply when the statement's context stops
// (the stop comes from another thread); made on first use.
class StopSignal {
 public:
  ~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() {
    if (fd_ < 0) fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd_;
  }
  // What a stop wrote, read away for the next statement.
  void clear() {
    uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
  }

 private:
  int fd_ = -1;
};
thread_local StopSignal t_stop_signal;

constexpr auto kCancelRepeat = std::chrono::milliseconds(500);

// The waits for a statement's reply on a thread: for its socket, until the
// reply's deadline, and, with a context, for the context's stop or
// deadline, which asks the server to cancel the statement, after which
// the reply (an error 57014 unless the statement was done by then) is
// awaited as usual, for the cancel grace at most. The stop comes from
// another thread and only wakes this one. A wait past its bound fails
// with gave_up().
class ReplyWait {
 public:
  // ctx may be nullptr: the socket alone. reply_by: nullopt waits on.
  ReplyWait(PGconn* pg, const CallContext* ctx, std::optional<Clock::time_point> reply_by,
            std::chrono::milliseconds reply_bound, std::chrono::milliseconds cancel_grace)
      : pg_(pg),
        ctx_(ctx),
        reply_by_(reply_by),
        reply_bound_(reply_bound),
        cancel_grace_(cancel_grace) {
    if (!ctx_) return;
    stop_fd_ = t_stop_signal.fd();
    if (stop_fd_ >= 0) on_stop_.emplace(ctx_->stop, Wake{stop_fd_});
  }
  ~ReplyWait() {
    on_stop_.reset();
    // No callback runs any more.
    if (stop_fd_ >= 0) t_stop_signal.clear();
  }
  ReplyWait(const ReplyWait&) = delete;
  ReplyWait& operator=(const ReplyWait&) = delete;

  // False when the stop cannot be watched.
  bool ready() const { return !ctx_ || stop_fd_ >= 0; }
  // The caller no longer wants the reply: the statement is cancelled, and
  // the reply is still read to its end.
  void cancel() {
    cancelled_ = true;
    last_cancel_ = Clock::now();
    cancel_by_ = last_cancel_ + cancel_grace_;
    (void)request_.start(pg_);
  }
  // No reply within the bound: the connection is to be abandoned.
  bool gave_up() const { return gave_up_; }
  // The bound that ran out.
  std::chrono::milliseconds bound() const { return gave_up_cancel_ ? cancel_grace_ : reply_bound_; }
  // Once the reply is in: a cancel request still on its way could hit the
  // connection's next statement; false when it was not taken within the
  // cancel grace (the connection is then closed).
  bool settle() const { return !cancelled_ || request_.wait_until(cancel_by_); }

  bool operator()(int fd, bool for_write) {
    for (;;) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> limit = reply_by_;
      const bool cancel_first = cancelled_ && (!limit || cancel_by_ < *limit);
      if (cancel_first) limit = cancel_by_;
      if (limit && now >= *limit) {
        gave_up_ = true;
        gave_up_cancel_ = cancel_first;
        return false;
      }
      std::optional<Clock::time_point> wake = limit;
      auto earlier = [&](Clock::time_point t) {
        if (!wake || t < *wake) wake = t;
      };
      if (cancelled_)
        earlier(last_cancel_ + kCancelRepeat);
      else if (ctx_ && ctx_->deadline)
        earlier(*ctx_->deadline);
      const bool watch_stop = stop_fd_ >= 0 && !cancelled_;
      pollfd p[2] = {{fd, short(for_write ? POLLOUT : POLLIN), 0}, {stop_fd_, POLLIN, 0}};
      const int n = ::poll(p, watch_stop ? 2 : 1, wake ? ms_until(*wake) : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[0].revents) return true;
      if (cancelled_) {
        // The server drops a cancel that reaches the backend between two
        // messages of the statement (it reads them as an idle one): asked
        // again until the reply comes, once the last request was taken. A
        // later statement cannot be hit, since none is sent before this
        // reply and settle().
        if (Clock::now() >= last_cancel_ + kCancelRepeat && request_.done()) {
          last_cancel_ = Clock::now();
          (void)request_.start(pg_);
        }
        continue;
      }
      if ((watch_stop && p[1].revents) || (ctx_ && ctx_->done())) cancel();
    }
  }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  PGconn* pg_;
  const CallContext* ctx_;
  const std::optional<Clock::time_point> reply_by_;
  const std::chrono::milliseconds reply_bound_;
  const std::chrono::milliseconds cancel_grace_;
  int stop_fd_ = -1;
  bool cancelled_ = false;
  bool gave_up_ = false;
  bool gave_up_cancel_ = false;
  Clock::time_point last_cancel_{};
  Clock::time_point cancel_by_{};
  CancelRequest request_;
  std::optional<std::stop_callback<Wake>> on_stop_;
};

}  // namespace

Result<ConnParams> parse_dsn(std::string_view dsn) {
  ConnParams out;
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    out.uri = true;
    out.keywords.emplace_back("dbname", std::string(dsn));
    return out;
  }
  std::string server_options;
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < dsn.size() && is_blank(dsn[i])) ++i;
  };
  for (;;) {
    skip_blanks();
    if (i >= dsn.size()) break;
    size_t start = i;
    while (i < dsn.size() && dsn[i] != '=' && !is_blank(dsn[i])) ++i;
    std::string key(dsn.substr(start, i - start));
    skip_blanks();
    if (i >= dsn.size() || dsn[i] != '=')
      return fail("invalid DSN: missing \"=\" after \"" + key + "\"");
    ++i;
    skip_blanks();
    std::string value;
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < dsn.size()) {
        char c = dsn[i++];
        if (c == '\\' && i < dsn.size()) {
          value += dsn[i++];
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return fail("invalid DSN: unterminated quoted value of \"" + key + "\"");
    } else {
      while (i < dsn.size() && !is_blank(dsn[i])) {
        char c = dsn[i++];
        if (c == '\\' && i < dsn.size()) c = dsn[i++];
        value += c;
      }
    }
    if (key.empty()) return fail("invalid DSN: empty key");
    if (libpq_keywords().contains(key)) {
      if (key == "options") {
        if (!server_options.empty()) server_options += ' ';
        server_options += value;
      } else {
        out.keywords.emplace_back(std::move(key), std::move(value));
      }
    } else {
      append_option(server_options, key, value);
    }
  }
  if (!server_options.empty()) out.keywords.emplace_back("options", std::move(server_options));
  return out;
}

Result<Rows> Executor::exec(const DynamicSql& sql, std::span<const Param> params) {
  if (!sql.invalid().empty()) return fail("statement not run: " + sql.invalid());
  return do_exec(sql.text(), params);
}

Status Executor::exec_script(const DynamicSql& sql) {
  if (!sql.invalid().empty()) return fail("statement not run: " + sql.invalid());
  return do_exec_script(sql.text());
}

Result<Rows> Executor::exec_once(const DynamicSql& sql) {
  if (!sql.invalid().empty()) return fail("statement not run: " + sql.invalid());
  return do_exec_once(sql.text());
}

Result<Rows> Executor::do_exec_once(std::string_view) {
  return fail("statement not run: this executor cannot run unprepared statements");
}

Status Executor::stream(const DynamicSql& sql, std::span<const Param> params, const RowSink& each) {
  if (!sql.invalid().empty()) return fail("statement not run: " + sql.invalid());
  return do_stream(sql.text(), params, each);
}

Status Executor::do_stream(std::string_view, std::span<const Param>, const RowSink&) {
  return fail("statement not run: this executor cannot stream rows");
}

Conn::Conn(PGconn* pg, ConnOptions options)
    : pg_(pg), options_(options), created_at_(std::chrono::steady_clock::now()) {
  PQsetNoticeReceiver(pg_, &Conn::on_notice, this);
}

Conn::~Conn() { PQfinish(pg_); }

Result<std::unique_ptr<Conn>> Conn::connect(const ConnParams& params, ConnOptions options) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  // Ours first: libpq lets a later value win, so the DSN can override it.
  const std::string timeout = std::to_string(options.connect_timeout.count());
  if (options.connect_timeout.count() > 0) {
    keys.push_back("connect_timeout");
    values.push_back(timeout.c_str());
  }
  // A path that went half-open (a frozen or vanished server) fails within
  // about a minute instead of waiting for the kernel's hours: probes after
  // 15 s of silence, and unacknowledged data gives up after 30 s.
  static constexpr std::pair<const char*, const char*> kKeepAlive[] = {
      {"keepalives", "1"},
      {"keepalives_idle", "15"},
      {"keepalives_interval", "5"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", "30000"}};
  for (const auto& [k, v] : kKeepAlive) {
    keys.push_back(k);
    values.push_back(v);
  }
  // The statement bound goes first among the server settings, so that the
  // DSN's own statement_timeout wins.
  std::string server_options =
      "-c statement_timeout=" + std::to_string(kStatementBound.count());
  for (const auto& [k, v] : params.keywords)
    if (k == "options") server_options.append(" ").append(v);
  if (!params.uri) {
    keys.push_back("options");
    values.push_back(server_options.c_str());
  }
  for (const auto& [k, v] : params.keywords) {
    if (k == "options" && !params.uri) continue;
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* pg = PQconnectdbParams(keys.data(), values.data(), params.uri ? 1 : 0);
  if (!pg) return fail("connect: out of memory");
  if (PQstatus(pg) != CONNECTION_OK) {
    Error e(one_line(PQerrorMessage(pg)));
    PQfinish(pg);
    return fail(std::move(e));
  }
  std::unique_ptr<Conn> conn(new Conn(pg, options));
  // The bound the server keeps, which the DSN may have changed: the wait
  // for a reply follows it. Until it is known, the default one.
  conn->statement_bound_ = kStatementBound;
  auto setting = conn->take_result(
      conn->exec_text("SELECT setting FROM pg_settings WHERE name = 'statement_timeout'"));
  if (!setting) return fail(setting.error());
  int64_t ms = 0;
  if (setting->size() != 1 || !parse_ms(setting->text(0, 0), &ms))
    return fail("connect: unreadable statement_timeout");
  conn->statement_bound_ =
      ms > 0 ? std::optional(std::chrono::milliseconds(ms)) : std::nullopt;
  return conn;
}

void Conn::on_notice(void* self, const PGresult* res) {
  // Notices are not ours to print; only a FATAL matters: the server is
  // about to close this connection.
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC"))
    static_cast<Conn*>(self)->fatal_seen_ = true;
}

int Conn::backend_pid() const { return PQbackendPID(pg_); }

bool Conn::in_failed_transaction() const { return PQtransactionStatus(pg_) == PQTRANS_INERROR; }

bool Conn::reusable() const {
  return !broken_ && !fatal_seen_ && PQstatus(pg_) == CONNECTION_OK &&
         PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

bool Conn::alive() {
  if (!reusable()) return false;
  const int fd = PQsocket(pg_);
  if (fd < 0) return false;
  // A few rounds: a harmless message may be followed by end of file.
  for (int round = 0; round < 8; ++round) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    if (!PQconsumeInput(pg_)) return false;
    // Parses what arrived; an unsolicited error reaches on_notice.
    (void)PQisBusy(pg_);
    while (PGnotify* note = PQnotifies(pg_)) PQfreemem(note);
    if (!reusable()) return false;
  }
  return false;
}

std::optional<Clock::time_point> Conn::reply_deadline() const {
  if (!statement_bound_) return std::nullopt;
  return Clock::now() + *statement_bound_ + options_.reply_grace;
}

Error Conn::unreachable(std::string text) const {
  return report_unreachable(options_.outage.get(), std::move(text));
}

void Conn::abandon(std::chrono::milliseconds bound, std::string_view waiting_for) {
  if (abandoned_) return;
  abandoned_ = true;
  broken_ = true;
  const Error e("no reply from the database within the bound");
  if (options_.outage)
    options_.outage->failed(e, int64_t(bound.count()), waiting_for);
  else
    log::warn("database unavailable",
              {{"error", e}, {"bound_ms", int64_t(bound.count())}, {"waiting_for", waiting_for}});
  // Its late reply must reach no one, and the server, once it looks again,
  // finds its client gone.
  if (const int fd = PQsocket(pg_); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

template <class Blocking, class Send>
PGresult* Conn::call(Blocking blocking, Send send) {
  const auto reply_by = reply_deadline();
  const auto bound = statement_bound_.value_or(std::chrono::milliseconds(0)) + options_.reply_grace;
  iowait::Waiter* w = iowait::current();
  if (!w) {
    noblock::AssertMayBlock("database call off a fiber");
    const CallContext* ctx = detail::statement_context();
    if (ctx && !ctx->stop.stop_possible() && !ctx->deadline) ctx = nullptr;
    if (!ctx && !reply_by) return blocking();
    ReplyWait wait(pg_, ctx, reply_by, bound, options_.cancel_grace);
    if (!wait.ready() || !send()) return nullptr;
    PGresult* res = finish_sent(pg_, [&](int fd, bool for_write) {
      if (wait(fd, for_write)) return true;
      if (wait.gave_up()) abandon(wait.bound(), "a statement's reply");
      return false;
    });
    if (!res && PQisBusy(pg_)) broken_ = true;
    if (!wait.settle()) broken_ = true;
    return res;
  }
  NonBlocking mode(pg_);
  if (!send()) return nullptr;
  // The loop reports a socket's edges only: new data after the wait began.
  // The reply to what was just sent is such data; but once a wait ended,
  // libpq may have left part of what came in the socket (it reads what
  // fits its buffer), so later waits look at the socket first.
  bool woke = false;
  PGresult* res = finish_sent(pg_, [&](int fd, bool for_write) {
    if (!for_write && woke && readable_now(fd)) return true;
    woke = true;
    if (!reply_by) return w->wait_fd(fd, for_write, home_);
    if (Clock::now() >= *reply_by) {
      abandon(bound, "a statement's reply");
      return false;
    }
    return w->wait_fd_until(fd, for_write, home_, *reply_by);
  });
  if (!res && PQisBusy(pg_)) broken_ = true;
  return res;
}


Result<Rows> Conn::take_result(PGresult* res) {
  if (!res) {
    if (abandoned_) return fail(Error::of(kErrUnavailable));
    std::string text = one_line(PQerrorMessage(pg_));
    if (text.empty()) text = "database error without a message";
    if (PQstatus(pg_) != CONNECTION_OK) {
      broken_ = true;
      return fail(unreachable(std::move(text)));
    }
    return fail(std::move(text));
  }
  switch (PQresultStatus(res)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      if (options_.outage) options_.outage->reached();
      return Rows(res);
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      // The connection now waits for COPY data that nobody will send.
      PQclear(res);
      broken_ = true;
      return fail("COPY cannot run through exec");
    default: {
      Error e = result_error(res, pg_, options_.outage.get());
      PQclear(res);
      if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
      return fail(std::move(e));
    }
  }
}

Result<std::string> Conn::statement_key(std::string_view sql, std::span<const Param> params) {
  if (sql.find('\0') != std::string_view::npos) return fail("statement contains a NUL byte");
  if (params.size() > 65535) return fail("too many parameters: " + std::to_string(params.size()));
  for (size_t i = 0; i < params.size(); ++i)
    if (params[i].text().find('\0') != std::string::npos)
      return fail("parameter $" + std::to_string(i + 1) + " contains a NUL byte");
  // key.c_str() doubles as the NUL-terminated SQL.
  std::string key;
  key.reserve(sql.size() + 1 + params.size() * 2);
  key.append(sql).push_back('\0');
  for (const Param& p : params) key.append(std::to_string(p.type())).push_back(',');
  return key;
}

Result<Rows> Conn::do_exec(std::string_view sql, std::span<const Param> params) {
  if (abandoned_) return fail(Error::of(kErrUnavailable));
  auto made = statement_key(sql, params);
  if (!made) return fail(made.error());
  const std::string& key = *made;

  if (options_.statement_cache == 0) {
    const auto values = values_of(params);
    const auto types = types_of(params);
    const int n = int(params.size());
    return take_result(call(
        [&] {
          return PQexecParams(pg_, key.c_str(), n, types.data(), values.data(), nullptr, nullptr,
                              0);
        },
        [&] {
          return PQsendQueryParams(pg_, key.c_str(), n, types.data(), values.data(), nullptr,
                                   nullptr, 0);
        }));
  }
  return run(key, params, true);
}

Result<Rows> Conn::run(const std::string& key, std::span<const Param> params, bool may_retry) {
  auto prepared = prepare(key, params);
  if (!prepared) return fail(prepared.error());
  const std::string name = (*prepared)->name;
  const auto values = values_of(params);
  const int n = int(params.size());
  auto rows = take_result(call(
      [&] { return PQexecPrepared(pg_, name.c_str(), n, values.data(), nullptr, nullptr, 0); },
      [&] {
        return PQsendQueryPrepared(pg_, name.c_str(), n, values.data(), nullptr, nullptr, 0);
      }));
  if (rows) return rows;
  if (drop_stale(key, name, rows.error()) && may_retry) return run(key, params, false);
  return rows;
}

bool Conn::drop_stale(const std::string& key, const std::string& name, const Error& e) {
  // A statement prepared before a schema change may no longer fit
  // ("cached plan must not change result type", 0A000), and DISCARD or
  // DEALLOCATE may have dropped it (26000). Forget it; outside a transaction
  // the failure changed nothing, so it may be prepared afresh and run once
  // more.
  const std::string& code = e.sqlstate();
  if (code != "0A000" && code != "26000") return false;
  const bool idle = PQtransactionStatus(pg_) == PQTRANS_IDLE;
  if (code == "0A000" && idle) PQclear(exec_text("DEALLOCATE " + name));
  forget_if_stale(key, e);
  return idle;
}

Status Conn::do_stream(std::string_view sql, std::span<const Param> params, const RowSink& each) {
  if (abandoned_) return fail(Error::of(kErrUnavailable));
  auto made = statement_key(sql, params);
  if (!made) return fail(made.error());
  return run_streamed(*made, params, each, true);
}

Status Conn::run_streamed(const std::string& key, std::span<const Param> params,
                          const RowSink& each, bool may_retry) {
  std::string name;  // empty: unprepared
  if (options_.statement_cache != 0) {
    auto prepared = prepare(key, params);
    if (!prepared) return fail(prepared.error());
    name = (*prepared)->name;
  }
  const auto values = values_of(params);
  const auto types = types_of(params);
  const int n = int(params.size());
  auto send = [&] {
    const int sent = name.empty() ? PQsendQueryParams(pg_, key.c_str(), n, types.data(),
                                                      values.data(), nullptr, nullptr, 0)
                                  : PQsendQueryPrepared(pg_, name.c_str(), n, values.data(),
                                                        nullptr, nullptr, 0);
    if (!sent) return false;
    // Cannot fail right after the send; if it did, a whole result would come.
    if (PQsetSingleRowMode(pg_)) return true;
    broken_ = true;
    return false;
  };
  auto not_sent = [&]() -> Status {
    if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
    return fail(last_error());
  };
  bool handed = false;
  Status st;
  const auto reply_by = reply_deadline();
  const auto bound = statement_bound_.value_or(std::chrono::milliseconds(0)) + options_.reply_grace;
  if (iowait::Waiter* w = iowait::current()) {
    NonBlocking mode(pg_);
    if (!send()) return not_sent();
    bool woke = false;  // see call()
    auto wait = [&](int fd, bool for_write) {
      if (!for_write && woke && readable_now(fd)) return true;
      woke = true;
      if (!reply_by) return w->wait_fd(fd, for_write, home_);
      if (Clock::now() >= *reply_by) {
        abandon(bound, "a stream's rows");
        return false;
      }
      return w->wait_fd_until(fd, for_write, home_, *reply_by);
    };
    // A fiber may not make the blocking cancel: the connection is closed
    // instead, which ends the statement as well.
    st = receive_rows(
        wait, [] { return false; }, each, &handed);
  } else {
    noblock::AssertMayBlock("database call off a fiber");
    const CallContext* ctx = detail::statement_context();
    if (ctx && !ctx->stop.stop_possible() && !ctx->deadline) ctx = nullptr;
    ReplyWait wait(pg_, ctx, reply_by, bound, options_.cancel_grace);
    if (!wait.ready() || !send()) return not_sent();
    auto bounded = [&](int fd, bool for_write) {
      if (wait(fd, for_write)) return true;
      if (wait.gave_up()) abandon(wait.bound(), "a stream's rows");
      return false;
    };
    st = receive_rows(
        bounded,
        [&] {
          wait.cancel();
          return true;
        },
        each, &handed);
    if (!wait.settle()) broken_ = true;
  }
  // libpq keeps single-row mode set until the next statement sent outside
  // a pipeline: a pipeline on this connection (db::exec_shared) would have
  // its rows one by one, which it cannot read. An empty statement clears it.
  if (!broken_ && PQstatus(pg_) == CONNECTION_OK) PQclear(exec_text(""));
  // Rows handed out cannot be taken back: only a statement that failed
  // before its first row runs again.
  if (st || handed || name.empty()) return st;
  if (drop_stale(key, name, st.error()) && may_retry) return run_streamed(key, params, each, false);
  return st;
}

template <class WaitFd, class GiveUp>
Status Conn::receive_rows(WaitFd& wait_fd, GiveUp give_up, const RowSink& each, bool* handed) {
  const CallContext* ctx = detail::statement_context();
  const int fd = PQsocket(pg_);
  // The reply is still on its way: the connection is never pooled again.
  auto lost = [&](Error e) -> Status {
    broken_ = true;
    return fail(std::move(e));
  };
  for (;;) {
    const int left = PQflush(pg_);
    if (left == 0) break;
    if (left < 0 || !wait_fd(fd, true)) return lost(last_error());
  }
  std::optional<Error> failed;  // the first failure, each()'s or the statement's
  // Rows that arrive faster than they are handed out never leave the wait
  // above a chance to see a stop or a deadline: asked at every row too.
  bool stopping = false;
  for (;;) {
    while (PQisBusy(pg_)) {
      if (!wait_fd(fd, false)) return lost(failed ? *failed : last_error());
      // A failed read leaves its error for PQgetResult.
      if (!PQconsumeInput(pg_)) break;
    }
    PGresult* res = PQgetResult(pg_);
    if (!res) break;
    switch (PQresultStatus(res)) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: {
        const Rows rows(res);
        for (int i = 0; i < rows.size() && !failed && !stopping; ++i) {
          if (ctx && ctx->done()) {
            if (!give_up()) return lost(Error(std::string(ctx->reason())));
            stopping = true;
            break;
          }
          *handed = true;
          if (auto s = each(rows, i); !s) {
            failed = s.error();
            if (!give_up()) return lost(*failed);
          }
        }
        break;
      }
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        PQclear(res);
        return lost(Error("COPY cannot run through stream"));
      default: {
        Error e = result_error(res, pg_, options_.outage.get());
        PQclear(res);
        if (!failed) failed = std::move(e);
      }
    }
    if (PQstatus(pg_) == CONNECTION_BAD) break;
  }
  if (PQstatus(pg_) != CONNECTION_OK) {
    broken_ = true;
    if (!failed) failed = last_error();
  }
  // The statement may have ended before the cancel reached it: the rows
  // after the stop were not handed out, so it did not succeed.
  if (!failed && stopping) failed = Error(std::string(ctx->reason()));
  if (failed) return fail(*std::move(failed));
  return {};
}

bool Conn::send_pipelined(const std::string& key, std::span<const Param> params,
                          std::string* preparing) {
  const int n = int(params.size());
  preparing->clear();
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    if (preparing_.contains(key)) {
      // Its preparation may yet fail (a lock, the statement bound): this
      // one goes as an unnamed statement of its own.
      return PQsendQueryParams(pg_, key.c_str(), n, types_of(params).data(),
                               values_of(params).data(), nullptr, nullptr, 0) &&
             PQpipelineSync(pg_);
    }
    // No eviction here: its DEALLOCATE would wait for the replies of every
    // statement queued before it. The cache shrinks at its next use
    // outside a pipeline.
    std::string name = next_statement_name();
    if (!PQsendPrepare(pg_, name.c_str(), key.c_str(), n, types_of(params).data())) return false;
    if (!PQsendQueryPrepared(pg_, name.c_str(), n, values_of(params).data(), nullptr, nullptr,
                             0) ||
        !PQpipelineSync(pg_))
      return false;
    preparing_.insert(key);
    *preparing = std::move(name);
    return true;
  }
  it->second.last_use = ++use_counter_;
  return PQsendQueryPrepared(pg_, it->second.name.c_str(), n, values_of(params).data(), nullptr,
                             nullptr, 0) &&
         PQpipelineSync(pg_);
}

void Conn::prepared_in_pipeline(const std::string& key, std::string name, bool ok) {
  preparing_.erase(key);
  if (ok) cache_.try_emplace(key, Prepared{std::move(name), ++use_counter_});
}

std::string Conn::next_statement_name() { return "zorvik_" + std::to_string(++next_name_); }

bool Conn::readable_now(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void Conn::forget_if_stale(const std::string& key, const Error& e) {
  if (e.sqlstate() == "26000") cache_.clear();
  if (e.sqlstate() == "0A000") cache_.erase(key);
}

Error Conn::last_error() const {
  if (abandoned_) return Error::of(kErrUnavailable);
  std::string text = one_line(PQerrorMessage(pg_));
  if (text.empty()) text = "database connection lost";
  if (PQstatus(pg_) != CONNECTION_OK) return unreachable(std::move(text));
  return Error(std::move(text));
}

void OutageLog::failed(const Error& e, int64_t bound_ms, std::string_view waiting_for) {
  std::unique_lock lock(mu_);
  const auto t = now();
  int64_t calls = 0;
  if (!down_.load(std::memory_order_relaxed)) {
    down_.store(true, std::memory_order_relaxed);
    since_ = t;
  } else {
    ++failed_calls_;
    if (t - last_line_ < kOutageRepeat) return;
    calls = failed_calls_;
  }
  last_line_ = t;
  failed_calls_ = 0;
  lock.unlock();
  if (bound_ms >= 0 && calls > 0)
    log::warn("database unavailable", {{"error", e},
                                       {"bound_ms", bound_ms},
                                       {"waiting_for", waiting_for},
                                       {"failed_calls", calls}});
  else if (bound_ms >= 0)
    log::warn("database unavailable",
              {{"error", e}, {"bound_ms", bound_ms}, {"waiting_for", waiting_for}});
  else if (calls > 0)
    log::warn("database unavailable", {{"error", e}, {"failed_calls", calls}});
  else
    log::warn("database unavailable", {{"error", e}});
}

void OutageLog::end() {
  std::unique_lock lock(mu_);
  if (!down_.load(std::memory_order_relaxed)) return;
  down_.store(false, std::memory_order_relaxed);
  const auto down_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now() - since_).count();
  const int64_t calls = failed_calls_;
  failed_calls_ = 0;
  lock.unlock();
  log::info("database reachable again", {{"down_ms", int64_t(down_ms)}, {"failed_calls", calls}});
}

bool is_unavailable(const Error& e) {
  return e.is(kErrUnavailable) || e.is(kErrPoolExhausted) || connection_state(e.sqlstate());
}

const Error* detail::lost_before() {
  const FirstLoss* l = current_loss();
  return l ? l->error() : nullptr;
}

void detail::note_loss(const Error& e) {
  FirstLoss* l = current_loss();
  if (l && !l->error() && is_unavailable(e)) l->note(e);
}

Result<const Conn::Prepared*> Conn::prepare(const std::string& key, std::span<const Param> params) {
  if (auto it = cache_.find(key); it != cache_.end()) {
    it->second.last_use = ++use_counter_;
    return &it->second;
  }
  if (cache_.size() >= options_.statement_cache) evict_oldest();
  std::string name = next_statement_name();
  const auto types = types_of(params);
  const int n = int(params.size());
  auto done = take_result(
      call([&] { return PQprepare(pg_, name.c_str(), key.c_str(), n, types.data()); },
           [&] { return PQsendPrepare(pg_, name.c_str(), key.c_str(), n, types.data()); }));
  if (!done) return fail(done.error());
  auto [it, inserted] = cache_.emplace(key, Prepared{std::move(name), ++use_counter_});
  return &it->second;
}

void Conn::evict_oldest() {
  auto oldest = cache_.begin();
  for (auto it = cache_.begin(); it != cache_.end(); ++it)
    if (it->second.last_use < oldest->second.last_use) oldest = it;
  if (oldest == cache_.end()) return;
  // Names are never reused, so a statement whose DEALLOCATE fails (in an
  // aborted transaction) only lingers until the connection closes.
  PQclear(exec_text("DEALLOCATE " + oldest->second.name));
  cache_.erase(oldest);
}

PGresult* Conn::exec_text(const std::string& sql) {
  return call([&] { return PQexec(pg_, sql.c_str()); }, [&] { return PQsendQuery(pg_, sql.c_str()); });
}

Status Conn::do_exec_script(std::string_view sql) {
  auto done = do_exec_once(sql);
  if (!done) return fail(done.error());
  return {};
}

Result<Rows> Conn::do_exec_once(std::string_view sql) {
  if (abandoned_) return fail(Error::of(kErrUnavailable));
  if (sql.find('\0') != std::string_view::npos) return fail("statement contains a NUL byte");
  return take_result(exec_text(std::string(sql)));
}

}  // namespace zorvik::db
