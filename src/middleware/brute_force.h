#pragma once
// Per-address guard against guessing secrets (passwords, API keys).
//
// Every attempt is a row of login_attempts. An address that collected
// login_max_attempts failures within the last login_lockout_minutes is
// locked until the oldest of them leaves that window. The table is the
// only state, so every caller (password login, forgot-password, the API-key
// path of Auth) shares one lockout per address.

#include <boost/describe.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "services/events.h"

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::services {
class Settings;
}

namespace zorvik::middleware {

struct LoginProtectionSettings {
  int64_t max_attempts = 5;      // 1..100
  int64_t lockout_minutes = 15;  // 1..1440
};
BOOST_DESCRIBE_STRUCT(LoginProtectionSettings, (), (max_attempts, lockout_minutes))

// login_max_attempts and login_lockout_minutes, read afresh at every check;
// a value outside its range, or a failed read, gives the default.
LoginProtectionSettings LoadLoginProtection(db::Executor& db);
// The same through the settings' cache, read at most once in max_age
// unless a write through the settings drops it.
LoginProtectionSettings LoadLoginProtection(services::Settings& settings,
                                            std::chrono::steady_clock::duration max_age);

struct BruteForceState {
  bool locked = false;
  // Whole seconds until the lock ends, rounded up; 0 when not locked.
  int64_t remaining_seconds = 0;
};

// Database errors never reach the caller: a failed read means "not locked".
BruteForceState CheckBruteForce(db::Executor& db, std::string_view ip, Time now = Time::now());

// The lock that failures failures in the window, the oldest of them at
// oldest, make under the settings: for a caller that read those itself.
BruteForceState LockOf(int64_t failures, std::optional<Time> oldest,
                       const LoginProtectionSettings& settings, Time now);

// The two settings as LoadLoginProtection reads them, as SQL over
// panel_settings, for a caller that reads them in its own statement: a
// value that is no decimal whole number or lies outside the range gives
// the default (the same rule, tested against each other).
#define ZORVIK_LOGIN_SETTING_SQL(key, lo, hi, def)                                  \
  "coalesce((SELECT CASE WHEN value ~ '^[+-]?[0-9]+$' AND value::numeric BETWEEN " #lo \
  " AND " #hi " THEN value::numeric::int END FROM panel_settings WHERE key = '" key      \
  "' LIMIT 1), " #def ")"
#define ZORVIK_LOGIN_MAX_ATTEMPTS_SQL ZORVIK_LOGIN_SETTING_SQL("login_max_attempts", 1, 100, 5)
#define ZORVIK_LOGIN_LOCKOUT_MINUTES_SQL \
  ZORVIK_LOGIN_SETTING_SQL("login_lockout_minutes", 1, 1440, 15)

// Records one attempt; never fails the caller. A success removes only the
// failures that this address recorded for the same e-mail: a success
// without an e-mail (an API key) removes nothing, so that holding one valid
// credential does not reset the lockout for guessing another account's.
// alert hears of the failure that brings the address to the limit.
void RecordLoginAttempt(db::Executor& db, std::string_view ip, std::string_view email, bool success,
                        Time now = Time::now(), const services::FailedLoginsAlert& alert = {});

// Check and record as one step, for callers that compare a slow secret
// (bcrypt) between the two. Several requests from one address that arrive
// together would otherwise all pass the check before any of them recorded
// its failure. BeginLoginAttempt takes a short per-address lock in the
// database, counts the window and, when the address is free, records the
// attempt as a failure at once; the lock ends before it returns, so no
// connection or lock is held while the secret is compared.
// FinishLoginAttempt then settles that row. Database errors fall back to
// CheckBruteForce and RecordLoginAttempt.
struct LoginAttemptTicket {
  bool locked = false;
  int64_t remaining_seconds = 0;  // when locked
  int64_t row_id = 0;             // the pending failure; 0 when none was written
  int64_t ordinal = 0;            // its place among the address's failures in the window
  int64_t max_attempts = 0;
};
LoginAttemptTicket BeginLoginAttempt(db::Pool& db, std::string_view ip, std::string_view email,
                                     Time now = Time::now());

enum class AttemptOutcome {
  kFailure,      // the pending failure stays; the one that reached the limit raises the alert
  kSuccess,      // becomes a success and clears this address's failures for the e-mail
  kNotRecorded,  // withdrawn, as if the attempt had not been recorded
};
void FinishLoginAttempt(db::Executor& db, const LoginAttemptTicket& ticket, std::string_view ip,
                        std::string_view email, AttemptOutcome outcome, Time now = Time::now(),
                        const services::FailedLoginsAlert& alert = {});

// "Too many login attempts. Please wait N minutes." (minutes rounded up).
std::string BruteForceMessage(int64_t seconds);


}  // namespace zorvik::middleware
