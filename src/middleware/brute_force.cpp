#include "middleware/brute_force.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "db/conn.h"
#include "db/pool.h"
#include "services/settings/settings.h"

namespace zorvik::middleware {
namespace {

constexpr std::string_view kSettingKeys[] = {"login_max_attempts", "login_lockout_minutes"};
// Failures of the address inside the window and the oldest of them, in one
// round trip over the (ip, success, created_at) index.
constexpr std::string_view kWindowSql =
    "SELECT count(*), min(created_at) FROM login_attempts "
    "WHERE ip = $1 AND success = false AND created_at > $2";
constexpr std::string_view kCountSql =
    "SELECT count(*) FROM login_attempts "
    "WHERE ip = $1 AND success = false AND created_at > $2";
constexpr std::string_view kInsertSql =
    "INSERT INTO login_attempts (ip, email, success, created_at) VALUES ($1, $2, $3, $4)";
constexpr std::string_view kClearSql =
    "DELETE FROM login_attempts WHERE ip = $1 AND email = $2 AND success = false";

// Serialises the count and the insert of one address across processes; the
// first key keeps these locks apart from the program's other advisory locks.
constexpr std::string_view kLockSql = "SELECT pg_advisory_xact_lock(1280262985, hashtext($1))";
constexpr std::string_view kReserveSql =
    "INSERT INTO login_attempts (ip, email, success, created_at) VALUES ($1, $2, false, $3) "
    "RETURNING id";
constexpr std::string_view kSettleSuccessSql =
    "UPDATE login_attempts SET success = true WHERE id = $1";
constexpr std::string_view kWithdrawSql = "DELETE FROM login_attempts WHERE id = $1";


// A value outside the accepted range is not clamped: it means the default.
int64_t setting_or(std::string_view value, int64_t lo, int64_t hi, int64_t def) {
  auto v = text::parse_int(value);
  if (!v || *v < lo || *v > hi) return def;
  return *v;
}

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

BruteForceState LockOf(int64_t failures, std::optional<Time> oldest,
                       const LoginProtectionSettings& settings, Time now) {
  if (failures < settings.max_attempts || !oldest) return {};
  const Time ends = *oldest + window(settings);
  if (ends <= now) return {};
  const int64_t left_us = (ends - now).count();
  return {.locked = true, .remaining_seconds = (left_us + 999'999) / 1'000'000};
}

BruteForceState CheckBruteForce(db::Executor& db, std::string_view ip, Time now) {
  int64_t failures = 0;
  return locked_state(db, ip, now, LoadLoginProtection(db), &failures);
}

void RecordLoginAttempt(db::Executor& db, std::string_view ip, std::string_view email, bool success,
                        Time now, const services::FailedLoginsAlert& alert) {
  (void)db.exec(kInsertSql, {ip, email, success, now});
  if (success) {
    if (!email.empty()) (void)db.exec(kClearSql, {ip, email});
    return;
  }
  const auto settings = LoadLoginProtection(db);
  auto rows = db.exec(kCountSql, {ip, now + -window(settings)});
  if (!rows || rows->empty() || rows->get<int64_t>(0, 0) != settings.max_attempts) return;
  raise_alert(alert, email, ip);
}

LoginAttemptTicket BeginLoginAttempt(db::Pool& db, std::string_view ip, std::string_view email,
                                     Time now) {
  LoginAttemptTicket ticket;
  auto reserved = db.transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.exec(kLockSql, {ip}); !r) return fail(r.error());
    const auto settings = LoadLoginProtection(tx);
    ticket.max_attempts = settings.max_attempts;
    int64_t failures = 0;
    const auto state = locked_state(tx, ip, now, settings, &failures);
    if (state.locked) {
      ticket.locked = true;
      ticket.remaining_seconds = state.remaining_seconds;
      return {};
    }
    auto row = tx.exec(kReserveSql, {ip, email, now});
    if (!row) return fail(row.error());
    if (row->empty()) return fail("login attempt: no id returned");
    ticket.row_id = row->get<int64_t>(0, 0);
    ticket.ordinal = failures + 1;
    return {};
  });
  if (reserved) return ticket;
  // The guard never fails its caller: check without the lock, record later.
  const auto state = CheckBruteForce(db, ip, now);
  return {.locked = state.locked, .remaining_seconds = state.remaining_seconds};
}

void FinishLoginAttempt(db::Executor& db, const LoginAttemptTicket& ticket, std::string_view ip,
                        std::string_view email, AttemptOutcome outcome, Time now,
                        const services::FailedLoginsAlert& alert) {
  if (ticket.locked) return;
  if (ticket.row_id == 0) {
    if (outcome != AttemptOutcome::kNotRecorded)
      RecordLoginAttempt(db, ip, email, outcome == AttemptOutcome::kSuccess, now, alert);
    return;
  }
  switch (outcome) {
    case AttemptOutcome::kNotRecorded:
      (void)db.exec(kWithdrawSql, {ticket.row_id});
      return;
    case AttemptOutcome::kSuccess:
      (void)db.exec(kSettleSuccessSql, {ticket.row_id});
      if (!email.empty()) (void)db.exec(kClearSql, {ip, email});
      return;
    case AttemptOutcome::kFailure:
      // Places were handed out under the lock, so exactly one failure of a
      // climb holds the place of the limit.
      if (ticket.ordinal == ticket.max_attempts) raise_alert(alert, email, ip);
      return;
  }
}

std::string BruteForceMessage(int64_t seconds) {
  const int64_t minutes = seconds <= 0 ? 0 : (seconds + 59) / 60;
  if (minutes <= 1) return "Too many login attempts. Please wait 1 minute.";
  return "Too many login attempts. Please wait " + std::to_string(minutes) + " minutes.";
}

}  // namespace zorvik::middleware
