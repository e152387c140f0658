// The guard's check-and-record step for password logins: the sliding
// window with an injected clock, the places held by attempts in flight and
// the waits for them, and how each outcome settles the pending row.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/call_context.h"
#include "base/time.h"
#include "db/pool.h"
#include "middleware/brute_force.h"
#include "support/pg.h"

namespace zorvik::middleware {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class LoginAttemptTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec("TRUNCATE login_attempts, panel_settings RESTART IDENTITY"));
  }

  LoginAttemptTicket fail_at(std::string_view ip, Time at, std::string_view email = "x@example.test") {
    auto t = BeginLoginAttempt(pool(), ip, email, at);
    FinishLoginAttempt(pool(), t, ip, email, AttemptOutcome::kFailure, at, alert_);
    return t;
  }
  int64_t rows(db::Sql sql) {
    auto r = pool().exec(sql);
    EXPECT_TRUE(r);
    return r && !r->empty() ? r->get<int64_t>(0, 0) : -1;
  }
  // The plan of the guard's window read (settled failures, and the pending
  // rows that hold places) as the guard sends it.
  std::string plan_of(const std::string& ip) {
    auto plan = pool().exec(
        "EXPLAIN SELECT f.n, f.oldest, (SELECT count(*) FROM login_attempts "
        "WHERE ip = $1 AND pending AND created_at > $3) "
        "FROM (SELECT count(*) AS n, min(created_at) AS oldest FROM login_attempts "
        "WHERE ip = $1 AND success = false AND pending = false AND created_at > $2) f",
        {ip, t0 + -minutes(15), t0 + -seconds(5)});
    EXPECT_TRUE(plan) << plan.error().message();
    std::string text;
    for (int i = 0; plan && i < plan->size(); ++i) text += plan->get<std::string>(i, 0) + "\n";
    return text;
  }
  size_t alerts() {
    std::lock_guard lock(mu_);
    return alerts_.size();
  }

  const Time t0 = Time::now();
  std::mutex mu_;
  const services::FailedLoginsAlert alert_ = [this](const std::string& email,
                                                     const std::string& ip) {
    std::lock_guard lock(mu_);
    alerts_.push_back(email + " " + ip);
  };
  std::vector<std::string> alerts_;
};

TEST_F(LoginAttemptTest, SlidingWindowWithAnInjectedClock) {
  const std::string ip = "192.0.2.1";
  for (int m = 0; m < 5; ++m) EXPECT_FALSE(fail_at(ip, t0 + minutes(m)).locked) << m;
  EXPECT_EQ(alerts(), 1u);

  auto locked = BeginLoginAttempt(pool(), ip, "x@example.test", t0 + minutes(5));
  EXPECT_TRUE(locked.locked);
  EXPECT_EQ(locked.remaining_seconds, 600);  // the first failure leaves at minute 15
  auto almost = BeginLoginAttempt(pool(), ip, "x@example.test", t0 + (minutes(15) - seconds(1)));
  EXPECT_TRUE(almost.locked);
  EXPECT_EQ(almost.remaining_seconds, 1);
  EXPECT_EQ(rows("SELECT count(*) FROM login_attempts"), 5) << "locked attempts record nothing";

  // At minute 15 the oldest failure has left: free, and the next failure
  // locks again until the then-oldest (minute 1) leaves.
  auto again = fail_at(ip, t0 + minutes(15));
  EXPECT_FALSE(again.locked);
  auto relocked = BeginLoginAttempt(pool(), ip, "x@example.test", t0 + minutes(15));
  EXPECT_TRUE(relocked.locked);
  EXPECT_EQ(relocked.remaining_seconds, 60);
  EXPECT_EQ(alerts(), 2u) << "one alert per climb to the limit";
}

TEST_F(LoginAttemptTest, OutcomesSettleThePendingRow) {
  const std::string ip = "192.0.2.2";
  for (int i = 0; i < 2; ++i) fail_at(ip, t0, "a@example.test");
  fail_at(ip, t0, "b@example.test");

  auto totp = BeginLoginAttempt(pool(), ip, "a@example.test", t0);
  EXPECT_EQ(rows("SELECT count(*) FROM login_attempts WHERE pending AND NOT success"), 1);
  EXPECT_FALSE(CheckBruteForce(pool(), ip, t0).locked) << "an attempt in flight is no failure";
  FinishLoginAttempt(pool(), totp, ip, "a@example.test", AttemptOutcome::kNotRecorded, t0);
  EXPECT_EQ(rows("SELECT count(*) FROM login_attempts"), 3);

  // A success clears the e-mail's failures, not its attempts in flight.
  auto other = BeginLoginAttempt(pool(), ip, "a@example.test", t0);
  auto ok = BeginLoginAttempt(pool(), ip, "a@example.test", t0);
  FinishLoginAttempt(pool(), ok, ip, "a@example.test", AttemptOutcome::kSuccess, t0);
  EXPECT_EQ(rows("SELECT count(*) FROM login_attempts WHERE success AND NOT pending"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM login_attempts WHERE NOT success AND NOT pending"), 1)
      << "only the failures for b@ stay";
  FinishLoginAttempt(pool(), other, ip, "a@example.test", AttemptOutcome::kFailure, t0);
  EXPECT_EQ(rows("SELECT count(*) FROM login_attempts WHERE NOT success AND NOT pending"), 2);
  EXPECT_EQ(rows("SELECT count(*) FROM login_attempts WHERE pending"), 0);
  EXPECT_EQ(alerts(), 0u);
}

// Twelve attempts of one address at once, five places: the other seven wait
// for the five to settle and then take what their outcome leaves, or run
// out of time when none settles.
TEST_F(LoginAttemptTest, AttemptsBeyondThePlacesWaitForThoseInFlight) {
  enum class Settle { kFailure, kSuccess, kNotRecorded, kNever };
  struct Case {
    const char* name;
    Settle settle;
    bool signal;  // else the waits only poll
    int places, locked, unavailable;
    size_t alerts;
  };
  const Case cases[] = {
      {"failures", Settle::kFailure, true, 5, 7, 0, 1},
      {"failures, polled", Settle::kFailure, false, 5, 7, 0, 1},
      {"successes", Settle::kSuccess, true, 12, 0, 0, 0},
      {"successes, polled", Settle::kSuccess, false, 12, 0, 0, 0},
      {"withdrawn", Settle::kNotRecorded, true, 12, 0, 0, 0},
      {"never settled", Settle::kNever, true, 5, 0, 7, 0},
  };
  int n = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string ip = "192.0.2.3" + std::to_string(n++);
    const size_t alerts_before = alerts();
    SettledAttempts settled;
    const AttemptWait wait{.bound = cs.settle == Settle::kNever ? std::chrono::milliseconds(300)
                                                                : std::chrono::milliseconds(60'000),
                           .settled = cs.signal ? &settled : nullptr};
    std::atomic<int> places{0}, locked{0}, unavailable{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
      threads.emplace_back([&] {
        // One start for all: a row that began before a waiter would leave
        // the places before that waiter's bound ends.
        auto t = BeginLoginAttempt(pool(), ip, "x@example.test", t0, wait);
        if (t.locked) ++locked;
        if (t.unavailable) ++unavailable;
        if (t.row_id == 0) return;
        ++places;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the comparison
        const auto outcome = cs.settle == Settle::kFailure   ? AttemptOutcome::kFailure
                             : cs.settle == Settle::kSuccess ? AttemptOutcome::kSuccess
                                                             : AttemptOutcome::kNotRecorded;
        if (cs.settle != Settle::kNever)
          FinishLoginAttempt(pool(), t, ip, "x@example.test", outcome, t0, alert_);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(locked.load(), cs.locked);
    EXPECT_EQ(unavailable.load(), cs.unavailable);
    EXPECT_EQ(alerts() - alerts_before, cs.alerts);
  }
  // The rows never settled hold no place once the bound has passed, and
  // never counted as failures.
  const std::string stuck = "192.0.2.3" + std::to_string(n - 1);
  EXPECT_FALSE(CheckBruteForce(pool(), stuck).locked);
  auto later = BeginLoginAttempt(pool(), stuck, "x@example.test", Time::now(),
                                 {.bound = std::chrono::milliseconds(300)});
  EXPECT_NE(later.row_id, 0);
}

// A client that goes away ends its wait.
TEST_F(LoginAttemptTest, AStoppedContextEndsTheWait) {
  const std::string ip = "192.0.2.40";
  for (int i = 0; i < 5; ++i) ASSERT_NE(BeginLoginAttempt(pool(), ip, "x@example.test").row_id, 0);
  std::stop_source stop;
  const CallContext ctx{std::nullopt, stop.get_token()};
  SettledAttempts settled;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto t = BeginLoginAttempt(pool(), ip, "x@example.test", Time::now(),
                             {.bound = std::chrono::minutes(5), .ctx = &ctx, .settled = &settled});
  stopper.join();
  EXPECT_TRUE(t.unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
}

TEST_F(LoginAttemptTest, SettingsChooseLimitAndWindow) {
  ASSERT_TRUE(pool().exec(
      "INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES "
      "('login_max_attempts', '2', now(), now()), ('login_lockout_minutes', '1', now(), now())"));
  const std::string ip = "192.0.2.4";
  fail_at(ip, t0);
  fail_at(ip, t0 + seconds(10));
  EXPECT_EQ(alerts(), 1u);
  auto t = BeginLoginAttempt(pool(), ip, "x@example.test", t0 + seconds(20));
  EXPECT_TRUE(t.locked);
  EXPECT_EQ(t.remaining_seconds, 40);
}

// Every API-key request records a success for its address; counting the
// address's failures must not read through them, or a busy key slows down
// with each request it makes.
TEST_F(LoginAttemptTest, AnAddressesSuccessesAreNotReadToCountItsFailures) {
  const std::string ip = "192.0.2.5";
  ASSERT_TRUE(pool().exec(
      "INSERT INTO login_attempts (ip, email, success, created_at) "
      "SELECT $1, '', true, now() - g * interval '1 ms' FROM generate_series(1, 50000) g",
      {ip}));
  for (int i = 0; i < 4; ++i) fail_at(ip, t0 + seconds(i));
  ASSERT_TRUE(pool().exec("ANALYZE login_attempts"));
  const std::string text = plan_of(ip);
  EXPECT_NE(text.find("idx_login_attempts_settled_failures"), std::string::npos) << text;
  EXPECT_NE(text.find("idx_login_attempts_pending"), std::string::npos) << text;
  // The API-key path's count, as its statement reads it.
  auto key = pool().exec(
      "EXPLAIN SELECT count(*) AS n, min(a.created_at) AS oldest FROM login_attempts a "
      "WHERE a.ip = $1 AND a.success = false AND a.pending = false "
      "AND a.created_at > $2::timestamptz - make_interval(mins => 15)",
      {ip, t0});
  ASSERT_TRUE(key) << key.error().message();
  std::string key_text;
  for (int i = 0; i < key->size(); ++i) key_text += key->get<std::string>(i, 0) + "\n";
  EXPECT_NE(key_text.find("idx_login_attempts_settled_failures"), std::string::npos) << key_text;
  EXPECT_FALSE(CheckBruteForce(pool(), ip, t0 + seconds(5)).locked);
  fail_at(ip, t0 + seconds(5));
  EXPECT_TRUE(CheckBruteForce(pool(), ip, t0 + seconds(6)).locked);
}

// Callers that read the settings in their own statement parse them in SQL;
// both readings agree on every stored text.
TEST_F(LoginAttemptTest, TheSettingsReadInSQLAgreeWithTheirReader) {
  constexpr db::Sql kBoth =
      "SELECT " ZORVIK_LOGIN_MAX_ATTEMPTS_SQL ", " ZORVIK_LOGIN_LOCKOUT_MINUTES_SQL;
  const char* values[] = {"7",  "+7", "007", "-7", "0",   "1",     "100", "101",
                          "1440", "1441", "", " 7", "7 ", "7.0", "1e2", "abc",
                          "99999999999999999999", "-0", "+"};
  auto check = [&](const std::string& what) {
    auto sql = pool().exec(kBoth);
    ASSERT_TRUE(sql) << sql.error().message();
    const auto cpp = LoadLoginProtection(pool());
    EXPECT_EQ(sql->get<int64_t>(0, 0), cpp.max_attempts) << what;
    EXPECT_EQ(sql->get<int64_t>(0, 1), cpp.lockout_minutes) << what;
  };
  check("no rows");
  for (const char* v : values) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES "
        "('login_max_attempts', $1, now(), now()), ('login_lockout_minutes', $1, now(), now()) "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
        {std::string(v)}));
    check(std::string("\"") + v + "\"");
  }
}

// A fresh installation: the statistics say the table is empty while rows
// arrive. The generic plan made then must still read the failures only.
TEST_F(LoginAttemptTest, TheFailureCountUsesItsIndexOnTheStatisticsOfAnEmptyTable) {
  ASSERT_TRUE(pool().exec("ANALYZE login_attempts"));
  const std::string ip = "192.0.2.6";
  ASSERT_TRUE(pool().exec(
      "INSERT INTO login_attempts (ip, email, success, created_at) "
      "SELECT $1, '', true, now() - g * interval '1 ms' FROM generate_series(1, 20000) g",
      {ip}));
  ASSERT_TRUE(pool().exec("SET plan_cache_mode = force_generic_plan"));
  const std::string text = plan_of(ip);
  ASSERT_TRUE(pool().exec("RESET plan_cache_mode"));
  EXPECT_NE(text.find("idx_login_attempts_settled_failures"), std::string::npos) << text;
  EXPECT_NE(text.find("idx_login_attempts_pending"), std::string::npos) << text;
}

}  // namespace
}  // namespace zorvik::middleware
