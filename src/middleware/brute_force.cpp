/*
 * Limits failed logins per address by counting login_attempts rows inside a sliding window.
 * BeginLoginAttempt holds a place with a pending row while the outcome is open, and
 * FinishLoginAttempt turns that row into a success or a failure, or deletes it. When failures and
 * pending rows together fill the limit, callers wait in a per-address queue in SettledAttempts,
 * which wakes them as attempts settle or waiters leave. CheckBruteForce and RecordLoginAttempt do
 * the same job without a reservation, and serve as the fallback when reserving fails although the
 * database is reachable.
 */
#include "middleware/brute_force.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/no_block.h"
#include "base/text.h"
#include "db/conn.h"
#include "db/failure.h"
#include "db/pool.h"
#include "log/log.h"
#include "services/settings/settings.h"

namespace zorvik::middleware {
namespace {

constexpr std::string_view kSettingKeys[] = {"login_max_attempts", "login_lockout_minutes"};
// Failures of the address inside the window and the oldest of them, in one
// round trip over the partial index of settled failures.
constexpr std::string_view kWindowSql =
    "SELECT count(*), min(created_at) FROM login_attempts "
    "WHERE ip = $1 AND success = false AND pending = false AND created_at > $2";
constexpr std::string_view kCountSql =
    "SELECT count(*) FROM login_attempts "
    "WHERE ip = $1 AND success = false AND pending = false AND created_at > $2";
// The same and the address's pending rows younger than $3, each read on its
// own partial index.
constexpr std::string_view kPlacesSql =
    "SELECT f.n, f.oldest, (SELECT count(*) FROM login_attempts "
    "WHERE ip = $1 AND pending AND created_at > $3) "
    "FROM (SELECT count(*) AS n, min(created_at) AS oldest FROM login_attempts "
    "WHERE ip = $1 AND success = false AND pending = false AND created_at > $2) f";
constexpr std::string_view kInsertSql =
    "INSERT INTO login_attempts (ip, email, success, created_at) VALUES ($1, $2, $3, $4)";
// Pending rows are in flight, not failures: they stay.
constexpr std::string_view kClearSql =
    "DELETE FROM login_attempts WHERE ip = $1 AND email = $2 AND success = false "
    "AND pending = false";

// Serialises the count and the insert of one address across processes; the
// first key keeps these locks apart from the program's other advisory locks.
constexpr std::string_view kLockSql = "SELECT pg_advisory_xact_lock(1280262985, hashtext($1))";
// The row starts pending with success false, so it takes up a place at once but counts as a
// failure only when it is settled as one.
constexpr std::string_view kReserveSql =
    "INSERT INTO login_attempts (ip, email, success, pending, created_at) "
    "VALUES ($1, $2, false, true, $3) RETURNING id";
constexpr std::string_view kSettleSuccessSql =
    "UPDATE login_attempts SET success = true, pending = false WHERE id = $1";
constexpr std::string_view kSettleFailureSql =
    "UPDATE login_attempts SET pending = false WHERE id = $1 AND pending";
constexpr std::string_view kWithdrawSql = "DELETE FROM login_attempts WHERE id = $1";

// A value outside the accepted range is not clamped: it means the default.
int64_t setting_or(std::string_view value, int64_t lo, int64_t hi, int64_t def) {
  // For max_attempts, "0", "101" and text that does not parse all give 5, while "100" is kept.
  auto v = text::parse_int(value);
  if (!v || *v < lo || *v > hi) return def;
  return *v;
}

// Starts from the struct's own defaults and overwrites only the keys that were read, so a failed
// read or a missing key still gives usable limits.
LoginProtectionSettings protection_of(const Result<models::PanelSettingValues>& values) {
  LoginProtectionSettings s;
  if (!values) return s;
  for (const auto& [key, value] : *values) {
    if (key == "login_max_attempts")
      s.max_attempts = setting_or(value, 1, 100, 5);
    else if (key == "login_lockout_minutes")
      s.lockout_minutes = setting_or(value, 1, 1440, 15);
  }
  return s;
}

}  // namespace

LoginProtectionSettings LoadLoginProtection(db::Executor& db) {
  return protection_of(services::Settings::read_from(db, kSettingKeys));
}

LoginProtectionSettings LoadLoginProtection(services::Settings& settings,
                                            std::chrono::steady_clock::duration max_age) {
  return protection_of(settings.read(kSettingKeys, max_age, max_age));
}

namespace {

std::chrono::microseconds window(const LoginProtectionSettings& s) {
  return std::chrono::minutes(s.lockout_minutes);
}

void raise_alert(const services::FailedLoginsAlert& alert, std::string_view email,
                 std::string_view ip) {
  if (alert) alert(std::string(email), std::string(ip));
}

// Counts the failures younger than the window and lets LockOf judge them. A failed query reads as
// not locked with zero failures. min() is NULL when no row matches, hence the optional.
BruteForceState locked_state(db::Executor& db, std::string_view ip, Time now,
                             const LoginProtectionSettings& settings, int64_t* failures) {
  *failures = 0;
  auto rows = db.exec(kWindowSql, {ip, now + -window(settings)});
  if (!rows || rows->empty()) return {};
  *failures = rows->get<int64_t>(0, 0);
  auto oldest = rows->try_get<std::optional<Time>>(0, 1);
  return LockOf(*failures, oldest ? *oldest : std::nullopt, settings, now);
}

}  // namespace

// The lock lasts until the oldest counted failure leaves the window. With a limit of 5, a window
// of 15 minutes and the oldest of five failures 10 minutes old, 300 seconds remain.
BruteForceState LockOf(int64_t failures, std::optional<Time> oldest,
                       const LoginProtectionSettings& settings, Time now) {
  if (failures < settings.max_attempts || !oldest) return {};
  const Time ends = *oldest + window(settings);
  if (ends <= now) return {};
  const int64_t left_us = (ends - now).count();
  // Rounds up from microseconds, so a lock with 1 microsecond left reports 1 second and a locked
  // state never reports 0.
  return {.locked = true, .remaining_seconds = (left_us + 999'999) / 1'000'000};
}

BruteForceState CheckBruteForce(db::Executor& db, std::string_view ip, Time now) {
  int64_t failures = 0;
  return locked_state(db, ip, now, LoadLoginProtection(db), &failures);
}

// Inserts the outcome, then either clears or counts. A success deletes only the failures of this
// address with this email; those for other emails from the same address keep counting.
void RecordLoginAttempt(db::Executor& db, std::string_view ip, std::string_view email, bool success,
                        Time now, const services::FailedLoginsAlert& alert) {
  (void)db.exec(kInsertSql, {ip, email, success, now});
  if (success) {
    if (!email.empty()) (void)db.exec(kClearSql, {ip, email});
    return;
  }
  const auto settings = LoadLoginProtection(db);
  auto rows = db.exec(kCountSql, {ip, now + -window(settings)});
  // Equality, not "at least": with a limit of 5 the fifth failure raises the alert, and a sixth in
  // the same window does not raise it again.
  if (!rows || rows->empty() || rows->get<int64_t>(0, 0) != settings.max_attempts) return;
  raise_alert(alert, email, ip);
}

// The value must be read before the database is asked. A settlement that falls between the query
// and wait() then changes the generation, and wait() returns at once instead of missing it.
uint64_t SettledAttempts::seen() {
  std::lock_guard lock(mu_);
  return generation_;
}

void SettledAttempts::settled() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

// Returns on a new generation, a stop request, or the earlier of d and the context's deadline,
// without saying which. Callers look again themselves.
void SettledAttempts::wait(uint64_t seen, const CallContext& ctx,
                           std::chrono::steady_clock::duration d) {
  noblock::AssertMayBlock("login attempt wait");
  auto until = std::chrono::steady_clock::now() + d;
  if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, ctx.stop, until, [&] { return generation_ != seen; });
}

// The first measurement is taken as it is; later ones weigh a quarter. A mean of 100 ms followed
// by a check of 500 ms becomes 200 ms.
void SettledAttempts::measured(std::chrono::steady_clock::duration check) {
  std::lock_guard lock(mu_);
  // A running mean: one slow comparison does not stretch every bound.
  check_ = check_ == std::chrono::steady_clock::duration::zero() ? check : (check_ * 3 + check) / 4;
}

std::chrono::steady_clock::duration SettledAttempts::check_time() {
  std::lock_guard lock(mu_);
  return check_;
}

// Puts the caller at the end of the address's queue and reports how many were there before it. The
// returned Place keeps the position and gives it up when destroyed.
SettledAttempts::Place SettledAttempts::join(std::string_view ip, int64_t* ahead) {
  std::lock_guard lock(mu_);
  Place p;
  p.owner_ = this;
  p.ip_ = std::string(ip);
  p.ticket_ = ++tickets_;
  auto& q = queues_[p.ip_];
  *ahead = int64_t(q.size());
  q.push_back(p.ticket_);
  return p;
}

// Testing for the key is enough because leave() erases a queue as soon as it is empty.
bool SettledAttempts::queued(std::string_view ip) {
  std::lock_guard lock(mu_);
  return queues_.contains(std::string(ip));
}

bool SettledAttempts::first(const Place& p) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(p.ip_);
  return it == queues_.end() || it->second.empty() || it->second.front() == p.ticket_;
}

void SettledAttempts::leave(const Place& p) {
  {
    std::lock_guard lock(mu_);
    if (auto it = queues_.find(p.ip_); it != queues_.end()) {
      std::erase(it->second, p.ticket_);
      if (it->second.empty()) queues_.erase(it);
    }
    // The next in line looks at once.
    ++generation_;
  }
  cv_.notify_all();
}

SettledAttempts::Place::~Place() {
  if (owner_) owner_->leave(*this);
}

// Stretches the base wait by one check time for each attempt ahead, up to kAttemptWaitCap. With 50
// s of room and checks of 2 s, 10 ahead add 20 s, and 25 or more give the cap. The comparison by
// division comes before the multiplication, which therefore stays below the room.
std::chrono::steady_clock::duration AttemptWaitBound(int64_t ahead,
                                                     std::chrono::steady_clock::duration check,
                                                     std::chrono::steady_clock::duration base) {
  using D = std::chrono::steady_clock::duration;
  if (ahead < 0) ahead = 0;
  // Beyond the cap anyway: no product that could overflow.
  const D room = D(kAttemptWaitCap) - base;
  if (room <= D::zero()) return base;
  if (check <= D::zero()) return base;
  if (ahead >= room / check) return D(kAttemptWaitCap);
  return base + check * ahead;
}

namespace {

enum class Places { kFree, kLocked, kFull };

Status status_of(const Result<db::Rows>& r) {
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

LoginAttemptTicket BeginLoginAttempt(db::Pool& db, std::string_view ip, std::string_view email,
                                     Time now, const AttemptWait& wait) {
  using Clock = std::chrono::steady_clock;
  const CallContext none;
  const CallContext& ctx = wait.ctx ? *wait.ctx : none;
  const auto start = Clock::now();
  // Pending rows older than this no longer take a place, so a row that was never settled blocks
  // its address only for a limited time. It is the base bound, not the one stretched by the queue.
  const auto held = std::chrono::duration_cast<std::chrono::microseconds>(wait.bound);
  // The given instant stands until the first wait; only time spent waiting
  // moves it, so a caller's clock is used as given.
  std::chrono::microseconds waited{0};
  // Attempts that wait for a place do so in turn: one that arrives behind
  // waiting ones joins their queue at once.
  std::optional<SettledAttempts::Place> place;
  int64_t ahead = 0;
  if (wait.settled && wait.settled->queued(ip)) place.emplace(wait.settled->join(ip, &ahead));
  // Computed anew at each use, since both the number ahead and the measured check time can change
  // while waiting.
  auto bound = [&] {
    return AttemptWaitBound(ahead, wait.settled ? wait.settled->check_time() : Clock::duration{},
                            wait.bound);
  };
  for (;;) {
    const uint64_t seen = wait.settled ? wait.settled->seen() : 0;
    if (place && !wait.settled->first(*place)) {
      // Not yet its turn: the first in line asks the database.
      const auto left = start + bound() - Clock::now();
      if (left <= Clock::duration::zero() || ctx.done()) return {.unavailable = true};
      wait.settled->wait(seen, ctx, std::min<Clock::duration>(left, kAttemptPoll));
      // As below: at the bound the rows waited for lapse, yet are in flight.
      if (Clock::now() - start >= bound()) return {.unavailable = true};
      waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
      continue;
    }
    const Time at = now + waited;
    LoginAttemptTicket ticket{.settled = wait.settled};
    Places places = Places::kFree;
    auto reserved = db.transaction([&](db::Tx& tx) -> Status {
      // Must come before the count. Otherwise two attempts could both see 4 of 5 places taken and
      // both insert. The lock is released when the transaction ends, so no wait for a place
      // happens while holding it.
      if (auto r = tx.exec(kLockSql, {ip}); !r) return fail(r.error());
      const auto settings = LoadLoginProtection(tx);
      auto rows = tx.exec(kPlacesSql, {ip, at + -window(settings), at + -held});
      if (!rows) return fail(rows.error());
      if (rows->empty()) return fail("login attempt: no count returned");
      const int64_t failures = rows->get<int64_t>(0, 0);
      const auto state =
          LockOf(failures, rows->get<std::optional<Time>>(0, 1), settings, at);
      if (state.locked) {
        places = Places::kLocked;
        ticket.locked = true;
        ticket.remaining_seconds = state.remaining_seconds;
        return {};
      }
      // Full is not locked: with a limit of 5, 3 failures and 2 pending rows leave no place now,
      // but a pending one may still succeed or be withdrawn and free it.
      if (failures + rows->get<int64_t>(0, 2) >= settings.max_attempts) {
        places = Places::kFull;
        return {};
      }
      auto row = tx.exec(kReserveSql, {ip, email, at});
      if (!row) return fail(row.error());
      if (row->empty()) return fail("login attempt: no id returned");
      ticket.row_id = row->get<int64_t>(0, 0);
      return {};
    });
    if (!reserved) {
      // A database out of reach is the request's end: it would only wait
      // for the same server again.
      if (db::is_unavailable(reserved.error())) return {.lost = reserved.error()};
      // Refused otherwise, the guard does not fail its caller: check without
      // the lock, record later.
      const auto state = CheckBruteForce(db, ip, at);
      // The ticket carries no row id, which tells FinishLoginAttempt to record the outcome with a
      // plain insert.
      return {.locked = state.locked, .remaining_seconds = state.remaining_seconds};
    }
    if (places != Places::kFull) return ticket;
    // Joins only once, on the first full answer. Every return below destroys the Place, which
    // moves the next waiter up.
    if (!place && wait.settled) place.emplace(wait.settled->join(ip, &ahead));
    const auto left = start + bound() - Clock::now();
    if (left <= Clock::duration::zero() || ctx.done()) return {.unavailable = true};
    // Naps are capped because a pending row that lapses, or one settled by another process, does
    // not wake this waiter.
    const auto nap = std::min<Clock::duration>(left, kAttemptPoll);
    if (wait.settled)
      wait.settled->wait(seen, ctx, nap);
    else
      (void)ctx.wait_for(nap);
    // At the bound the rows it waited for lapse too: they are still in
    // flight, not free.
    if (Clock::now() - start >= bound()) return {.unavailable = true};
    waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  }
}

// Closes what BeginLoginAttempt opened. Tickets that were locked, unavailable or lost hold no row
// and are ignored.
void FinishLoginAttempt(db::Pool& db, const LoginAttemptTicket& ticket, std::string_view ip,
                        std::string_view email, AttemptOutcome outcome, Time now,
                        const services::FailedLoginsAlert& alert) {
  if (ticket.locked || ticket.unavailable || ticket.lost) return;
  if (ticket.row_id == 0) {
    if (outcome != AttemptOutcome::kNotRecorded)
      RecordLoginAttempt(db, ip, email, outcome == AttemptOutcome::kSuccess, now, alert);
    return;
  }
  Status settled;
  bool reached = false;
  switch (outcome) {
    case AttemptOutcome::kNotRecorded:
      settled = status_of(db.exec(kWithdrawSql, {ticket.row_id}));
      break;
    case AttemptOutcome::kSuccess:
      settled = status_of(db.exec(kSettleSuccessSql, {ticket.row_id}));
      // Earlier failures are cleared only once the success itself is stored.
      if (settled && !email.empty()) (void)db.exec(kClearSql, {ip, email});
      break;
    case AttemptOutcome::kFailure:
      // Under the address's lock, so that of failures settled together
      // exactly one sees the count reach the limit.
      settled = db.transaction([&](db::Tx& tx) -> Status {
        if (auto r = tx.exec(kLockSql, {ip}); !r) return fail(r.error());
        auto row = tx.exec(kSettleFailureSql, {ticket.row_id});
        if (!row) return fail(row.error());
        // No row changed means it was already settled or is gone, so a repeated call cannot raise
        // a second alert.
        if (row->affected() == 0) return {};
        const auto settings = LoadLoginProtection(tx);
        auto count = tx.exec(kCountSql, {ip, now + -window(settings)});
        reached = count && !count->empty() && count->get<int64_t>(0, 0) == settings.max_attempts;
        return {};
      });
      break;
  }
  // Waiters are woken even if the update failed; they ask the database again in any case.
  if (ticket.settled) ticket.settled->settled();
  if (!settled) {
    log::warn("login attempt left pending", {{"error", settled.error()}, {"ip", ip}});
    return;
  }
  // Raised after the transaction, so the alert's work does not extend the address's lock and a
  // failed commit raises none.
  if (reached) raise_alert(alert, email, ip);
}

// Minutes are rounded up: 60 seconds give 1 minute and 61 give 2. Zero or negative input also
// reads as 1 minute.
std::string BruteForceMessage(int64_t seconds) {
  const int64_t minutes = seconds <= 0 ? 0 : (seconds + 59) / 60;
  if (minutes <= 1) return "Too many login attempts. Please wait 1 minute.";
  return "Too many login attempts. Please wait " + std::to_string(minutes) + " minutes.";
}

}  // namespace zorvik::middleware
