// The guard's check-and-record step for password logins: the sliding
// window with an injected clock, the places handed out under the lock, and
// how each outcome settles the pending row.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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
  EXPECT_EQ(again.ordinal, 5);
  auto relocked = BeginLoginAttempt(pool(), ip, "x@example.test", t0 + minutes(15));
  EXPECT_TRUE(relocked.locked);
  EXPECT_EQ(relocked.remaining_seconds, 60);
  EXPECT_EQ(alerts(), 2u) << "one alert per climb to the limit";
}

TEST_F(LoginAttemptTest, OutcomesSettleThePendingRow) {
  const std::string ip = "192.0.2.2";
  for (int i = 0; i < 3; ++i) fail_at(ip, t0, "a@example.test");
  fail_at(ip, t0, "b@example.test");

  auto totp = BeginLoginAttempt(pool(), ip, "a@example.test", t0);
  EXPECT_EQ(rows("SELECT count(*) FROM login_attempts WHERE NOT success"), 5);
  FinishLoginAttempt(pool(), totp, ip, "a@example.test", AttemptOutcome::kNotRecorded, t0);
  EXPECT_EQ(rows("SELECT count(*) FROM login_attempts"), 4);

  auto ok = BeginLoginAttempt(pool(), ip, "a@example.test", t0);
  FinishLoginAttempt(pool(), ok, ip, "a@example.test", AttemptOutcome::kSuccess, t0);
  EXPECT_EQ(rows("SELECT count(*) FROM login_attempts WHERE success"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM login_attempts WHERE NOT success"), 1)
      << "only the failures for b@ stay";
  EXPECT_EQ(alerts(), 0u);
}

TEST_F(LoginAttemptTest, ParallelBeginsGetDistinctPlaces) {
  const std::string ip = "192.0.2.3";
  std::atomic<int> locked{0};
  std::mutex mu;
  std::vector<int64_t> places;
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      auto t = BeginLoginAttempt(pool(), ip, "x@example.test", t0);
      if (t.locked) {
        ++locked;
        return;
      }
      std::lock_guard lock(mu);
      places.push_back(t.ordinal);
    });
  }
  for (auto& t : threads) t.join();
  std::sort(places.begin(), places.end());
  EXPECT_EQ(places, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(locked.load(), 7);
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
  auto plan = pool().exec(
      "EXPLAIN SELECT count(*), min(created_at) FROM login_attempts "
      "WHERE ip = $1 AND success = false AND created_at > $2",
      {ip, t0 + -minutes(15)});
  ASSERT_TRUE(plan) << plan.error().message();
  std::string text;
  for (int i = 0; i < plan->size(); ++i) text += plan->get<std::string>(i, 0) + "\n";
  EXPECT_NE(text.find("idx_login_attempts_failures"), std::string::npos) << text;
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
  auto plan = pool().exec(
      "EXPLAIN SELECT count(*), min(created_at) FROM login_attempts "
      "WHERE ip = $1 AND success = false AND created_at > $2",
      {ip, t0 + -minutes(15)});
  ASSERT_TRUE(pool().exec("RESET plan_cache_mode"));
  ASSERT_TRUE(plan) << plan.error().message();
  std::string text;
  for (int i = 0; i < plan->size(); ++i) text += plan->get<std::string>(i, 0) + "\n";
  EXPECT_NE(text.find("idx_login_attempts_failures_only"), std::string::npos) << text;
}

}  // namespace
}  // namespace zorvik::middleware
