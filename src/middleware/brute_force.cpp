#include "middleware/brute_force.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "db/conn.h"

namespace zorvik::middleware {
namespace {

constexpr std::string_view kSettingsSql =
    "SELECT key, value FROM panel_settings "
    "WHERE key IN ('login_max_attempts', 'login_lockout_minutes')";
// Failures of the address inside the window and the oldest of them, in one
// round trip over the (ip) and (created_at) indexes.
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

std::mutex alert_mu;
std::shared_ptr<const FailedLoginsAlert> alert_hook;

// A value outside the accepted range is not clamped: it means the default.
int64_t setting_or(std::string_view value, int64_t lo, int64_t hi, int64_t def) {
  auto v = text::parse_int(value);
  if (!v || *v < lo || *v > hi) return def;
  return *v;
}

LoginProtectionSettings load_settings(db::Executor& db) {
  LoginProtectionSettings s;
  auto rows = db.exec(kSettingsSql);
  if (!rows) return s;
  for (int i = 0; i < rows->size(); ++i) {
    const std::string_view key = rows->text(i, 0);
    const std::string_view value = rows->text(i, 1);
    if (key == "login_max_attempts")
      s.max_attempts = setting_or(value, 1, 100, 5);
    else if (key == "login_lockout_minutes")
      s.lockout_minutes = setting_or(value, 1, 1440, 15);
  }
  return s;
}

std::chrono::microseconds window(const LoginProtectionSettings& s) {
  return std::chrono::minutes(s.lockout_minutes);
}

}  // namespace

BruteForceState CheckBruteForce(db::Executor& db, std::string_view ip, Time now) {
  const auto settings = load_settings(db);
  const Time start = now + -window(settings);
  auto rows = db.exec(kWindowSql, {ip, start});
  if (!rows || rows->empty()) return {};
  const int64_t failures = rows->get<int64_t>(0, 0);
  if (failures < settings.max_attempts) return {};
  auto oldest = rows->try_get<std::optional<Time>>(0, 1);
  if (!oldest || !oldest->has_value()) return {};
  const Time ends = **oldest + window(settings);
  if (ends <= now) return {};
  const int64_t left_us = (ends - now).count();
  return {.locked = true, .remaining_seconds = (left_us + 999'999) / 1'000'000};
}

void RecordLoginAttempt(db::Executor& db, std::string_view ip, std::string_view email,
                        bool success, Time now) {
  (void)db.exec(kInsertSql, {ip, email, success, now});
  if (success) {
    if (!email.empty()) (void)db.exec(kClearSql, {ip, email});
    return;
  }
  const auto settings = load_settings(db);
  auto rows = db.exec(kCountSql, {ip, now + -window(settings)});
  if (!rows || rows->empty() || rows->get<int64_t>(0, 0) != settings.max_attempts) return;
  std::shared_ptr<const FailedLoginsAlert> hook;
  {
    std::lock_guard lock(alert_mu);
    hook = alert_hook;
  }
  if (hook && *hook) (*hook)(std::string(email), std::string(ip));
}

std::string BruteForceMessage(int64_t seconds) {
  const int64_t minutes = seconds <= 0 ? 0 : (seconds + 59) / 60;
  if (minutes <= 1) return "Too many login attempts. Please wait 1 minute.";
  return "Too many login attempts. Please wait " + std::to_string(minutes) + " minutes.";
}

void SetFailedLoginsAlert(FailedLoginsAlert alert) {
  auto p = alert ? std::make_shared<const FailedLoginsAlert>(std::move(alert)) : nullptr;
  std::lock_guard lock(alert_mu);
  alert_hook = std::move(p);
}

}  // namespace zorvik::middleware
