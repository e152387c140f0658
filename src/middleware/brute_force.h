#pragma once
// Per-address guard against guessing secrets (passwords, API keys).
//
// Every attempt is a row of login_attempts. An address that collected
// login_max_attempts failures within the last login_lockout_minutes is
// locked until the oldest of them leaves that window. A row is pending while
// its attempt is in flight (see BeginLoginAttempt); only settled rows with
// success false are failures. The table is the
// only state, so every caller (password login, forgot-password, the API-key
// path of Auth) shares one lockout per address.

#include <boost/describe.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/call_context.h"
#include "base/error.h"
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
// database and counts the window; when the address is free it records the
// attempt as pending (in flight: neither a failure nor a success), and the
// lock ends before it returns, so no connection or lock is held while the
// secret is compared. FinishLoginAttempt then settles that row.
//
// Pending rows are not failures: no reader of failures counts them. They
// hold places, though: an attempt that finds the settled failures and the
// pending attempts of its address at the limit waits for the pending ones
// to settle, so a burst of guesses still gets no more comparisons than the
// limit. The wait is bounded (AttemptWaitBound over AttemptWait::bound); a
// pending row older than AttemptWait::bound (its settle failed, or its
// process died) holds no place, and
// the 24-hour purge removes it. A database out of reach is the ticket's
// `lost`; other database errors fall back to CheckBruteForce and
// RecordLoginAttempt. The wait blocks the calling
// thread, like the bcrypt comparison that follows it: a handler thread's,
// never a fiber's (the login routes are not DbOnly).

// How long an attempt waits for the pending attempts of its address when
// none waits ahead of it, and how long a pending row holds its place.
inline constexpr std::chrono::milliseconds kAttemptWait{5000};
// The longest wait, however many wait ahead.
inline constexpr std::chrono::milliseconds kAttemptWaitCap{30000};
// How often a wait looks again for rows settled by another process.
inline constexpr std::chrono::milliseconds kAttemptPoll{50};

// The bound of an attempt's wait for a place with `ahead` attempts of its
// address waiting before it, one password check taking `check`: the base
// and the checks of those ahead, kAttemptWaitCap at most (never below the
// base), so that a burst of logins from one office address is served in
// turn instead of timing out behind one another.
std::chrono::steady_clock::duration AttemptWaitBound(int64_t ahead,
                                                     std::chrono::steady_clock::duration check,
                                                     std::chrono::steady_clock::duration base);

// Wakes the attempts that wait when an attempt of this process settles, and
// keeps the attempts of one address that wait for a place in their order
// of arrival: only the first of them asks the database for one. One for
// all the routes of a handler.
class SettledAttempts {
 public:
  uint64_t seen();
  void settled();
  // Until an attempt settles after seen, d passes or ctx ends.
  void wait(uint64_t seen, const CallContext& ctx, std::chrono::steady_clock::duration d);

  // The time one password check took, as measured by the caller; the
  // bound of a wait counts it for each attempt ahead.
  void measured(std::chrono::steady_clock::duration check);
  std::chrono::steady_clock::duration check_time();

  // A place in the address's queue (ahead: those before it), left when
  // the object ends.
  class Place {
   public:
    Place(Place&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), ip_(std::move(o.ip_)), ticket_(o.ticket_) {}
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class SettledAttempts;
    Place() = default;
    SettledAttempts* owner_ = nullptr;
    std::string ip_;
    uint64_t ticket_ = 0;
  };
  Place join(std::string_view ip, int64_t* ahead);
  // Whether attempts of the address wait.
  bool queued(std::string_view ip);
  bool first(const Place& p);

 private:
  void leave(const Place& p);

  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t generation_ = 0;  // under mu_
  std::chrono::steady_clock::duration check_{};  // under mu_
  uint64_t tickets_ = 0;                         // under mu_
  std::unordered_map<std::string, std::deque<uint64_t>> queues_;  // under mu_
};

struct AttemptWait {
  // The wait's bound with none waiting ahead; a pending row's life.
  std::chrono::steady_clock::duration bound = kAttemptWait;
  // The request's: a client that goes away ends the wait.
  const CallContext* ctx = nullptr;
  // None: the wait only looks again every kAttemptPoll.
  SettledAttempts* settled = nullptr;
};

struct LoginAttemptTicket {
  bool locked = false;
  int64_t remaining_seconds = 0;  // when locked
  // The bound ended with the address's pending attempts still at the
  // limit: nothing is known about this attempt, nothing was recorded.
  bool unavailable = false;
  // The database could not be reached (db::is_unavailable): the request
  // stops here, nothing was recorded.
  std::optional<Error> lost;
  int64_t row_id = 0;  // the pending row; 0 when none was written
  SettledAttempts* settled = nullptr;
};
LoginAttemptTicket BeginLoginAttempt(db::Pool& db, std::string_view ip, std::string_view email,
                                     Time now = Time::now(), const AttemptWait& wait = {});

enum class AttemptOutcome {
  kFailure,      // becomes a failure; the one that brings the address to the limit raises the alert
  kSuccess,      // becomes a success and clears this address's failures for the e-mail
  kNotRecorded,  // withdrawn, as if the attempt had not been recorded
};
// A settle that fails is logged and leaves the row pending.
void FinishLoginAttempt(db::Pool& db, const LoginAttemptTicket& ticket, std::string_view ip,
                        std::string_view email, AttemptOutcome outcome, Time now = Time::now(),
                        const services::FailedLoginsAlert& alert = {});

// "Too many login attempts. Please wait N minutes." (minutes rounded up).
std::string BruteForceMessage(int64_t seconds);


}  // namespace zorvik::middleware
