// Password login through the assembled routes: the token it issues, the
// session behind it, logout, the current user, the brute-force guard
// (sequential and parallel), the TOTP branch, the new-location event and
// the demo login.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/base64url.h"
#include "crypto/crypto.h"
#include "crypto/totp.h"
#include "handlers/auth/auth_handler.h"
#include "handlers/auth/login_tokens.h"
#include "http/context.h"
#include "middleware/brute_force.h"
#include "services/fleet/fleet_workers.h"
#include "support/api_fixture.h"

namespace zorvik::testing {
namespace {

constexpr std::string_view kPassword = "correct horse battery";

// Splits a JWT by its dots, counting from zero: index 1 starts just behind the first dot and ends
// before the second. For the last part find gives npos, and substr then stops at the end of the
// text. The signature is not checked here. A part that does not decode fails the test and returns
// an empty object, on which a later at() throws.
boost::json::object segment(std::string_view token, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  const size_t end = token.find('.', start);
  auto bytes = crypto::DecodeBase64URL(token.substr(start, end - start));
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  return boost::json::parse(std::string(bytes->begin(), bytes->end())).as_object();
}

// Tests compare the whole set of names, so a member that was added fails them just as a missing
// one does, whatever the order in the JSON.
std::set<std::string> keys(const boost::json::object& o) {
  std::set<std::string> out;
  for (auto& kv : o) out.emplace(kv.key());
  return out;
}

class AuthLoginTest : public ApiTest {
 protected:
  // Far above a bcrypt comparison under the sanitizers: the parallel tests
  // wait for attempts in flight, never for the bound.
  void configure(config::Config&) override {
    services_->login_attempt_wait = std::chrono::minutes(1);
  }
};

TEST_F(AuthLoginTest, TokenCarriesExactlyTheIssuedClaims) {
  // The setting counts minutes: 30 * 60 = 1800 seconds, which must appear alike in expires_in, in
  // exp - iat and in the session row's span further down.
  set_setting("session_timeout", "30");
  auto admin = user_with_password({.email = "admin@example.test", .role = "admin"}, kPassword);
  auto r = login("admin@example.test", kPassword, "203.0.113.10",
                 {{"User-Agent", "test-agent/1.0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = parse(r).as_object();
  EXPECT_EQ(body.at("message"), "Login successful");
  EXPECT_TRUE(body.at("error").is_null());
  const auto& data = body.at("data").as_object();
  const std::string token(data.at("token").as_string());
  EXPECT_EQ(data.at("expires_in").as_int64(), 1800);
  const auto& u = data.at("user").as_object();
  // The name fields are present even though this administrator has no row in customers; the
  // object's shape does not depend on the account.
  EXPECT_EQ(keys(u), (std::set<std::string>{"id", "email", "role", "first_name", "last_name",
                                            "language"}));
  EXPECT_EQ(u.at("id").as_int64(), int64_t(admin.id));
  EXPECT_EQ(u.at("language"), "de");

  EXPECT_EQ(segment(token, 0), (boost::json::object{{"alg", "HS256"}, {"typ", "JWT"}}));
  auto claims = segment(token, 1);
  EXPECT_EQ(keys(claims), (std::set<std::string>{"user_id", "email", "role", "iss", "exp", "iat",
                                                 "jti"}));
  EXPECT_EQ(claims.at("iss"), "zorvik");
  EXPECT_EQ(claims.at("user_id").as_int64(), int64_t(admin.id));
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 1800);
  const std::string jti(claims.at("jti").as_string());
  // 64 lowercase hex digits stand for 32 bytes. The same text is the primary lookup key below, so
  // the claim and user_sessions.id must stay identical, unhashed.
  EXPECT_EQ(jti.size(), 64u);
  EXPECT_EQ(jti.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The exact 1800.0 and the equality of created_at and last_seen_at hold only if all three times
  // come from one instant. Reading the clock separately for each column would make this test fail
  // by microseconds.
  auto row = pool().exec(
      "SELECT user_id, ip_address, user_agent, extract(epoch FROM expires_at - created_at), "
      "created_at = last_seen_at, revoked_at IS NULL FROM user_sessions WHERE id = $1",
      {jti});
  ASSERT_TRUE(row && row->size() == 1);
  EXPECT_EQ(row->get<int64_t>(0, 0), int64_t(admin.id));
  EXPECT_EQ(row->text(0, 1), "203.0.113.10");
  EXPECT_EQ(row->text(0, 2), "test-agent/1.0");
  EXPECT_EQ(row->get<double>(0, 3), 1800.0);
  EXPECT_TRUE(row->get<bool>(0, 4));
  EXPECT_TRUE(row->get<bool>(0, 5));
}

TEST_F(AuthLoginTest, ClaimsThatDependOnTheUserAndThePolicy) {
  // The value names resellers, yet it is the administrator's token that must carry
  // setup_2fa_required while the customer's must not: the policy reaches upwards from the named
  // role.
  set_setting("force_2fa", "reseller");
  auto admin = user_with_password(
      {.email = "a@example.test", .role = "admin", .password_version = 3}, kPassword);
  auto cust = user_with_password({.email = "c@example.test", .role = "customer"}, kPassword);
  auto lone = user_with_password({.email = "l@example.test", .role = "customer"}, kPassword);
  ASSERT_TRUE(pool().exec(
      "INSERT INTO customers (user_id, first_name, last_name, email, created_at, updated_at) "
      "VALUES ($1, 'Cara', 'Kunde', 'c@example.test', now(), now())",
      {cust.id}));
  // Customer ids come from their own table and need not equal user ids, so the expected claim is
  // read back instead of being derived from cust.id.
  const int64_t customer_id = scalar("SELECT id FROM customers WHERE user_id = $1", {cust.id});

  auto a = parse(login("a@example.test", kPassword)).at("data").as_object();
  auto ac = segment(std::string(a.at("token").as_string()), 1);
  EXPECT_EQ(ac.at("password_version").as_int64(), 3);
  EXPECT_EQ(ac.at("setup_2fa_required"), true);
  EXPECT_FALSE(ac.contains("customer_id"));

  auto c = parse(login("c@example.test", kPassword)).at("data").as_object();
  auto cc = segment(std::string(c.at("token").as_string()), 1);
  EXPECT_EQ(cc.at("customer_id").as_int64(), customer_id);
  EXPECT_FALSE(cc.contains("setup_2fa_required"));
  // Claims that do not apply are left out altogether rather than sent as null, false or zero; code
  // that reads the token has to test for presence. The version shows up for the account stored
  // with 3 and not for this one, where the test names none.
  EXPECT_FALSE(cc.contains("password_version"));
  EXPECT_EQ(c.at("user").at("first_name"), "Cara");
  EXPECT_EQ(c.at("user").at("last_name"), "Kunde");

  // A customer account without a customers row still logs in: the claim is absent and the name is
  // an empty string, not null.
  auto l = parse(login("l@example.test", kPassword)).at("data").as_object();
  EXPECT_FALSE(segment(std::string(l.at("token").as_string()), 1).contains("customer_id"));
  EXPECT_EQ(l.at("user").at("first_name"), "");

  // The policy obliges the administrator: /auth/me still answers.
  auto me = call("GET", "/api/v1/auth/me", "",
                 {{"Authorization", "Bearer " + std::string(a.at("token").as_string())}});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(parse(me).at("data").at("require_2fa_setup"), true);
}

TEST_F(AuthLoginTest, LifetimeFromSessionTimeout) {
  user_with_password({.email = "t@example.test", .role = "admin"}, kPassword);
  struct Case {
    std::optional<std::string> value;
    int64_t seconds;
  };
  // Positive whole minutes are taken as they are, so "1" gives 60 seconds. Zero, negative,
  // non-numeric, empty and missing values all end at 86400 seconds, one day; none of them may
  // yield a token that is already expired or a refused login.
  const Case cases[] = {{"30", 1800}, {"1", 60},     {"0", 86400},      {"-5", 86400},
                        {"abc", 86400}, {"", 86400}, {std::nullopt, 86400}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.value.value_or("<missing>"));
    // Without the delete the missing case would run with the value of the case before it.
    ASSERT_TRUE(pool().exec("DELETE FROM panel_settings WHERE key = 'session_timeout'"));
    if (cs.value) set_setting("session_timeout", *cs.value);
    auto r = login("t@example.test", kPassword);
    ASSERT_EQ(r.status, 200) << r.body;
    auto data = parse(r).at("data").as_object();
    auto claims = segment(std::string(data.at("token").as_string()), 1);
    EXPECT_EQ(data.at("expires_in").as_int64(), cs.seconds);
    EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), cs.seconds);
  }
}

TEST_F(AuthLoginTest, MeThenLogoutEndsTheToken) {
  auto admin = user_with_password({.email = "m@example.test", .role = "admin"}, kPassword);
  auto token = std::string(parse(login("m@example.test", kPassword)).at("data").at("token").as_string());
  // The very same header is used before and after the logout. Its signature and exp are still good
  // then, so the later 401 can come only from the state of the session.
  const HeaderList auth{{"Authorization", "Bearer " + token}};

  auto me = call("GET", "/api/v1/auth/me", "", auth);
  ASSERT_EQ(me.status, 200) << me.body;
  auto d = parse(me).at("data").as_object();
  EXPECT_EQ(keys(d), (std::set<std::string>{"id", "email", "role", "reseller_id", "active",
                                            "totp_enabled", "require_2fa_setup", "created_at",
                                            "updated_at"}));
  EXPECT_EQ(d.at("id").as_int64(), int64_t(admin.id));
  EXPECT_TRUE(d.at("reseller_id").is_null());
  EXPECT_EQ(d.at("require_2fa_setup"), false);

  auto out = call("POST", "/api/v1/auth/logout", "", auth);
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, R"({"data":null,"error":null,"message":"Logged out successfully"})");
  // Logout marks the session row with revoked_at and keeps it; deleting the row instead would make
  // this count 0.
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sessions WHERE revoked_at IS NOT NULL"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'logout' AND user_id = $1 "
                   "AND user_email = '' AND resource_id = 0",
                   {admin.id}),
            1);

  // Logout needs a live session too: a second logout with the same token answers 401
  // token_invalidated, not a repeated 200.
  for (const char* path : {"/api/v1/auth/me", "/api/v1/auth/logout"}) {
    auto again = call(std::string_view(path).ends_with("me") ? "GET" : "POST", path, "", auth);
    EXPECT_EQ(again.status, 401) << path;
    EXPECT_EQ(error_of(again), "token_invalidated") << path;
  }
}

TEST_F(AuthLoginTest, RefusalsLookAlikeAndAreRecorded) {
  user_with_password({.email = "on@example.test", .role = "admin"}, kPassword);
  user_with_password({.email = "off@example.test", .role = "admin", .active = false}, kPassword);
  // 72 bytes that are the whole password, and the same with more behind.
  const std::string long72(72, 'x');
  // bcrypt reads at most 72 bytes. Were the input just cut there, long72 + "yz" would match this
  // hash, so the login has to refuse the longer password itself, while exactly 72 bytes must still
  // pass.
  user_with_password({.email = "long@example.test", .role = "customer"}, long72);
  struct Case {
    const char* name;
    std::string email, password;
    int status;
  };
  const Case cases[] = {
      {"wrong password", "on@example.test", "wrong password!!", 401},
      {"inactive account", "off@example.test", std::string(kPassword), 401},
      {"unknown account", "nobody@example.test", std::string(kPassword), 401},
      {"case differs", "ON@example.test", std::string(kPassword), 401},
      {"longer than bcrypt reads", "long@example.test", long72 + "yz", 401},
      {"72 bytes", "long@example.test", long72, 200},
  };
  int failures = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Each from its own address, so that the guard stays out of the way.
    auto r = login(cs.email, cs.password, "198.51.100." + std::to_string(++failures));
    EXPECT_EQ(r.status, cs.status) << r.body;
    if (cs.status == 401) {
      // The body is compared byte for byte. An unknown address, an inactive account and a wrong
      // password must not be told apart by the client, so a more precise message for one of them
      // breaks this.
      EXPECT_EQ(r.body, R"({"data":null,"error":"invalid credentials","message":"Email or password is incorrect"})");
      // The row is looked up by the email as the client sent it, and it exists for unknown
      // accounts as well; guesses at accounts that do not exist count against the address too.
      EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE ip = $1 AND email = $2 AND NOT success",
                       {"198.51.100." + std::to_string(failures), cs.email}),
                1);
    }
  }
}

TEST_F(AuthLoginTest, BadBodiesAnswer400AndRecordNothing) {
  // Three ways to be invalid: JSON that does not parse, a missing password, and an email that is
  // no address.
  for (std::string body : {std::string("{"), std::string(R"({"email":"a@example.test"})"),
                           std::string(R"({"email":"not-an-address","password":"x"})")}) {
    SCOPED_TRACE(body);
    auto r = call("POST", "/api/v1/auth/login", body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(parse(r).at("message"), "Invalid request body");
  }
  // A body is validated before the guard gives the attempt a row. Were the order reversed,
  // malformed requests would use up the address's places.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts"), 0);
}

TEST_F(AuthLoginTest, OldPrefixHashesVerify) {
  // Cost 4 is the lowest that bcrypt allows, which keeps the hash quick to make and to verify.
  auto hash = crypto::HashPassword(kPassword, 4);
  ASSERT_TRUE(hash);
  std::string a = *hash;
  // Only the four-character version prefix is exchanged; cost, salt and digest stay. The login
  // must therefore accept the $2a$ spelling of a hash it could verify before.
  a.replace(0, 4, "$2a$");
  Identity id(pool());
  ASSERT_TRUE(id.user({.email = "old@example.test", .role = "admin", .password_hash = a}));
  EXPECT_EQ(login("old@example.test", kPassword).status, 200);
}

TEST_F(AuthLoginTest, LongUserAgentIsCutAtACharacterBoundary) {
  user_with_password({.email = "ua@example.test", .role = "admin"}, kPassword);
  std::string ua = "a";
  // The text is 1 + 500 * 2 = 1001 bytes long. The letter "a" shifts the pairs, so each ü starts
  // on an even byte, counted from one; byte 400 is the first half of a character.
  for (int i = 0; i < 500; ++i) ua += "\xC3\xBC";  // ü: the 400th byte falls inside one
  auto r = login("ua@example.test", kPassword, "203.0.113.10", {{"User-Agent", ua}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto claims = segment(std::string(parse(r).at("data").at("token").as_string()), 1);
  ASSERT_TRUE(claims.contains("jti"));
  auto row = pool().exec("SELECT user_agent, octet_length(user_agent) FROM user_sessions");
  ASSERT_TRUE(row && row->size() == 1);
  // A limit of 400 bytes has to step back to 399 = 1 + 199 * 2. A cut in the middle of a character
  // would be invalid UTF-8, which PostgreSQL refuses in a UTF-8 database, and then the session row
  // could not be written.
  EXPECT_EQ(row->get<int64_t>(0, 1), 399);
  EXPECT_EQ(std::string(row->text(0, 0)), ua.substr(0, 399));
}


TEST_F(AuthLoginTest, FifthFailureLocksTheAddress) {
  user_with_password({.email = "bf@example.test", .role = "admin"}, kPassword);
  // The fifth failure is still answered with 401; the lock is seen first by the request after it.
  // The alert is raised once, when the limit is reached.
  for (int i = 1; i <= 5; ++i) {
    auto r = login("bf@example.test", "wrong", "192.0.2.50");
    EXPECT_EQ(r.status, 401) << "failure " << i << ": " << r.body;
  }
  EXPECT_EQ(alerts_.seen(), std::vector<std::string>{"bf@example.test 192.0.2.50"});
  // The password is right here and still gets 429: the lock is decided before the password
  // matters.
  auto locked = login("bf@example.test", kPassword, "192.0.2.50");
  ASSERT_EQ(locked.status, 429) << locked.body;
  auto body = parse(locked).as_object();
  EXPECT_EQ(body.at("error"), "too_many_attempts");
  EXPECT_EQ(body.at("message"), "Too many login attempts. Please wait 15 minutes.");
  const int64_t left = body.at("data").at("remaining_seconds").as_int64();
  // The lock lasts 15 * 60 = 900 seconds and the value counts down from there. The lower bound
  // leaves 20 seconds for a slow test run.
  EXPECT_GT(left, 880);
  EXPECT_LE(left, 900);
  // Locked requests record nothing; other addresses are unaffected.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE ip = '192.0.2.50'"), 5);
  // The same account logs in from a neighbouring address, so the lock belongs to the address and
  // does not shut the user out elsewhere.
  EXPECT_EQ(login("bf@example.test", kPassword, "192.0.2.51").status, 200);
  EXPECT_EQ(alerts_.seen().size(), 1u);
}

TEST_F(AuthLoginTest, ParallelGuessesFromOneAddressStopAtTheLimit) {
  user_with_password({.email = "par@example.test", .role = "admin"}, kPassword);
  // More threads than the limit of five. If the guard counted only settled failures, all 16 could
  // pass its check before the first one was recorded. As attempts in flight hold places as well,
  // five are compared and the other eleven wait, then find the address locked.
  constexpr int kRequests = 16;
  std::atomic<int> unauthorized{0}, limited{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the
    // counters are atomic and need no mutex.
    threads.emplace_back([&, i] {
      auto r = login("par@example.test", "guess-" + std::to_string(i), "192.0.2.77");
      if (r.status == 401)
        ++unauthorized;
      else if (r.status == 429)
        ++limited;
      else
        ++other;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unauthorized.load(), 5);
  EXPECT_EQ(limited.load(), kRequests - 5);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(alerts_.seen().size(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE ip = '192.0.2.77'"), 5);
  // Even the right password is refused now, so the eleven limited requests left the lock in place.
  EXPECT_EQ(login("par@example.test", kPassword, "192.0.2.77").status, 429);
}

// An office behind one address: right passwords at once are never refused,
// the attempts beyond the limit wait for those in flight instead.
TEST_F(AuthLoginTest, ParallelRightPasswordsFromOneAddressAllPass) {
  user_with_password({.email = "office@example.test", .role = "customer"}, kPassword);
  // 160 logins in all, with up to 16 at once against five places, so some have to wait. A success
  // must give its place back, or the address would fill up after five.
  constexpr int kThreads = 16, kEach = 10;
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        auto r = login("office@example.test", kPassword, "192.0.2.80");
        std::lock_guard lock(mu);
        ++statuses[r.status];
      }
    });
  }
  for (auto& t : threads) t.join();
  // Comparing the whole map also catches a stray status: a single 429 or 503 would add a second
  // key.
  EXPECT_EQ(statuses, (std::map<int, int>{{200, kThreads * kEach}}));
  // Checking pending as well shows that each attempt was settled; a row left in flight would go on
  // holding a place.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE NOT success OR pending"), 0);
}

// Four failures of one account from an address leave it one place: a
// hundred right logins of two other accounts from there at once are served
// in turn, none refused for the wait.
TEST_F(AuthLoginTest, ABurstFromOneAddressBehindItsFailuresIsServedInTurn) {
  user_with_password({.email = "one@example.test", .role = "customer"}, kPassword);
  user_with_password({.email = "two@example.test", .role = "customer"}, kPassword);
  const std::string ip = "192.0.2.81";
  // Four of the five places are taken by failures of an account unrelated to the two below, so the
  // guard lets the hundred logins through one at a time. The one-minute wait set by the fixture
  // has to last for the final login in that queue.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(login("x@example.test", "guess", ip).status, 401);
  constexpr int kLogins = 100;
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i)
    threads.emplace_back([&, i] {
      auto r = login(i % 2 ? "one@example.test" : "two@example.test", kPassword, ip);
      std::lock_guard lock(mu);
      ++statuses[r.status];
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, (std::map<int, int>{{200, kLogins}}));
  // The successes cleared their own accounts' failures only.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE ip = $1 AND NOT success", {ip}), 4);
}

// The login's own first statement loses its connection: the request ends
// there, with no further statement and no new connection, writes nothing
// and tells the client to come back.
TEST_F(AuthLoginTest, ALostConnectionEndsTheLoginAtItsFirstStatement) {
  user_with_password({.email = "lost@example.test", .role = "admin"}, kPassword);
  const std::string ip = "192.0.2.140";
  // These baselines are taken before the faults are watched, so that the test's own queries do not
  // appear among the request's statements.
  const int64_t sessions = scalar("SELECT count(*) FROM user_sessions");
  const int64_t attempts = scalar("SELECT count(*) FROM login_attempts");
  const uint64_t opened = pool().stats().opened;
  // The fault is matched by a piece of the statement's text, the start of the guard's advisory
  // lock call. If that text changes in the guard, nothing fails, and the check that failed equals
  // 1 points to it.
  constexpr std::string_view kFirst = "pg_advisory_xact_lock(1280262985";
  database().faults().watch_requests();
  database().faults().fail(std::string(kFirst), ConnectionLost());
  auto r = login("lost@example.test", kPassword, ip);
  const auto seen = database().faults().request_statements();
  const int failed = database().faults().failed();
  // The fault must be gone before the last login of the test, which takes the same lock and is
  // expected to succeed.
  database().faults().clear();
  EXPECT_EQ(failed, 1);
  ASSERT_FALSE(seen.empty());
  // The last statement seen must be the one that failed. Any statement sent after it, even one
  // that only cleans up or records the failure, would stand behind it in the list.
  EXPECT_NE(seen.back().find(kFirst), std::string::npos)
      << "a statement after the lost one: " << seen.back();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":"database unavailable","message":"Service temporarily unavailable, please try again"})");
  EXPECT_EQ(r.header("Retry-After"), "5");
  EXPECT_EQ(pool().stats().opened, opened) << "no connection opened after the loss";
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sessions"), sessions);
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts"), attempts);
  EXPECT_EQ(logs_.with_msg("database error during login").size(), 1u);
  // The next request starts afresh.
  EXPECT_EQ(login("lost@example.test", kPassword, ip).status, 200);
}

// A refused statement is no lost connection: the guard falls back to its
// check and the login goes on.
TEST_F(AuthLoginTest, ARefusedGuardStatementLetsTheLoginGoOn) {
  user_with_password({.email = "refused@example.test", .role = "admin"}, kPassword);
  // 42P01 is PostgreSQL's code for an undefined table: the server answered, so the connection
  // still works. That is the difference to ConnectionLost in the test above, where the same
  // statement ends the request with 503.
  database().faults().fail("pg_advisory_xact_lock(1280262985", ServerError("42P01"), 1);
  auto r = login("refused@example.test", kPassword, "192.0.2.141");
  database().faults().clear();
  EXPECT_EQ(r.status, 200) << r.body;
}

// A failure whose settle statement fails stays in flight: no reader of
// failures counts it, and once its place has lapsed it holds none.
TEST_F(AuthLoginTest, AnAttemptLeftPendingIsNoFailure) {
  auto u = user_with_password({.email = "pend@example.test", .role = "admin"}, kPassword);
  const std::string x = "192.0.2.100", y = "192.0.2.101";
  // The trigger refuses updates but not inserts. An attempt can thus still take its place with a
  // pending row, and only the statement that would settle it as a failure is stopped.
  ASSERT_TRUE(pool().exec_script(
      "CREATE FUNCTION refuse_settle() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused by test'; END$$; "
      "CREATE TRIGGER refuse_settle BEFORE UPDATE ON login_attempts FOR EACH ROW "
      "EXECUTE FUNCTION refuse_settle()"));
  // The client gets its 401 even though the outcome could not be stored. Two rows stay behind for
  // x and one for y, all of the same account.
  for (const auto& from : {x, x, y})
    EXPECT_EQ(login("pend@example.test", "wrong", from).status, 401);
  ASSERT_TRUE(pool().exec_script("DROP TRIGGER refuse_settle ON login_attempts; "
                                 "DROP FUNCTION refuse_settle()"));
  EXPECT_EQ(logs_.with_msg("login attempt left pending").size(), 3u);
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE pending AND NOT success"), 3);

  EXPECT_FALSE(middleware::CheckBruteForce(pool(), x).locked);
  // Two pending rows remain at x while this login passes, and they must survive it: the count of
  // three below includes them.
  EXPECT_EQ(login("pend@example.test", kPassword, x).status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE pending"), 3)
      << "a success clears failures, not attempts in flight";
  const Time since = Time::now() + -std::chrono::microseconds(std::chrono::hours(1));
  // The account has three rows within the hour, which is the threshold passed here, yet none may
  // count while pending.
  EXPECT_TRUE(services::distributedAttackAccounts(pool(), 3, since).empty());

  // Three failures of another account, then a wrong API key: the key's
  // guard counts three, not five with the two in flight.
  for (int i = 0; i < 3; ++i) middleware::RecordLoginAttempt(pool(), x, "other@example.test", false);
  // The forwarded address puts the key request at x, the same address as the failed logins;
  // password and API key attempts share one guard.
  const HeaderList key{{"X-API-Key", "zvk_" + std::string(64, 'a')}, {"X-Forwarded-For", x}};
  auto r = call("GET", "/api/v1/auth/me", "", key);
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(error_of(r), "invalid api key");

  // The same rows settled as failures are counted by every reader.
  ASSERT_TRUE(pool().exec("UPDATE login_attempts SET pending = false WHERE pending"));
  // Settling adds the two former pending rows at x to the three of the other account: 3 + 2 = 5,
  // the limit, so the key request that got 401 a moment ago is now locked out.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", "", key).status, 429);
  auto attacks = services::distributedAttackAccounts(pool(), 3, since);
  ASSERT_EQ(attacks.size(), 1u);
  EXPECT_EQ(attacks[0].email, "pend@example.test");
  EXPECT_TRUE(middleware::CheckBruteForce(pool(), x).locked);
}

// The bound of the wait: an address whose places are taken again and again
// by newer attempts makes a waiting one answer 503 "login_busy" (not 429:
// none of them failed; not "database unavailable": the database is fine)
// when the bound ends.
class LoginWaitBoundTest : public ApiTest {
 protected:
  // The bound is used twice, as the configured wait and as the least time the refused login must
  // take, so changing it here keeps both in step.
  static constexpr auto kBound = std::chrono::seconds(2);
  void configure(config::Config&) override { services_->login_attempt_wait = kBound; }
};

constexpr std::string_view kLoginBusy =
    R"({"data":null,"error":"login_busy","message":"Too many logins from this address at once, please try again shortly"})";

// Another process's attempts of ip: each that ends gives its place to a new
// one in the same statement, until the object ends.
class Churn {
 public:
  // The thread starts inside the initializer list and run() uses the other members at once. That
  // works only because thread_ is declared last and is therefore initialized last; moving it up
  // would let run() read members that do not exist yet.
  Churn(db::Pool& pool, std::string ip) : pool_(pool), ip_(std::move(ip)), thread_([this] { run(); }) {}
  // The flag is set before the join, or the loop would never end. Destroying a thread that is
  // still joinable would terminate the whole test program.
  ~Churn() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      // Delete and insert are one statement, so no other connection ever sees the place free. The
      // oldest pending row goes and the new one carries a fresh created_at, so no place gets old
      // enough to lapse. The insert does not depend on the delete: with no pending row to remove,
      // each round would add one, so callers begin their attempts first.
      auto st = pool_.exec(
          "WITH gone AS (DELETE FROM login_attempts WHERE id = (SELECT min(id) FROM "
          "login_attempts WHERE ip = $1 AND pending)) INSERT INTO login_attempts "
          "(ip, email, success, pending, created_at) VALUES ($1, 'busy@example.test', false, true, now())",
          {ip_});
      EXPECT_TRUE(st) << st.error().message();
      // At 20 ms a round there are at most about 100 replacements within the two-second bound.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  db::Pool& pool_;
  const std::string ip_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(LoginWaitBoundTest, PlacesTakenUntilTheBoundAnswerLoginBusy) {
  user_with_password({.email = "wait@example.test", .role = "admin"}, kPassword);
  const std::string ip = "192.0.2.110";
  // Five begun attempts fill every place of the address without a single failure. They are never
  // settled here; a row_id other than 0 shows that each got its row.
  for (int i = 0; i < 5; ++i)
    ASSERT_NE(middleware::BeginLoginAttempt(pool(), ip, "busy@example.test").row_id, 0);
  HttpResponse r;
  std::chrono::steady_clock::duration took{};
  {
    // The inner block ends the churn before the checks. The final login depends on that: with the
    // rows no longer renewed, they lapse and free their places.
    Churn churn(pool(), ip);
    const auto started = std::chrono::steady_clock::now();
    r = login("wait@example.test", kPassword, ip);
    took = std::chrono::steady_clock::now() - started;
  }
  // Together with the 503 this shows that the login really waited: an immediate refusal would have
  // the right body but come too early.
  EXPECT_GE(took, kBound);
  ASSERT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.body, kLoginBusy);
  EXPECT_EQ(r.header("Retry-After"), "5");
  EXPECT_EQ(logs_.with_msg("login attempts of the address still in flight after the wait").size(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE ip = $1 AND NOT pending", {ip}), 0)
      << "the refused attempt records nothing";
  // Left alone, the rows lapse within the bound and the login goes through.
  EXPECT_EQ(login("wait@example.test", kPassword, ip).status, 200);
}

// Four failures of one account, the address's last place held by attempts
// of another process: concurrent right logins of other accounts each wait
// out their bound and are told the logins are busy, never that the
// database is.
TEST_F(LoginWaitBoundTest, ConcurrentLoginsBehindHeldPlacesAllAnswerLoginBusy) {
  user_with_password({.email = "one@example.test", .role = "customer"}, kPassword);
  user_with_password({.email = "two@example.test", .role = "customer"}, kPassword);
  const std::string ip = "192.0.2.111";
  for (int i = 0; i < 4; ++i) ASSERT_EQ(login("x@example.test", "guess", ip).status, 401);
  // Four failures and this one pending attempt make five, so the logins below find no place at
  // all, though the address is not locked.
  ASSERT_NE(middleware::BeginLoginAttempt(pool(), ip, "busy@example.test").row_id, 0);
  constexpr int kLogins = 10;
  std::mutex mu;
  std::vector<std::string> answers;
  {
    // The threads are joined inside the block, so the place stays held until the last login has
    // its answer.
    Churn churn(pool(), ip);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLogins; ++i)
      threads.emplace_back([&, i] {
        auto r = login(i % 2 ? "one@example.test" : "two@example.test", kPassword, ip);
        std::lock_guard lock(mu);
        // Status, Retry-After and body go into one string, so a single comparison covers all three
        // for each of the ten answers, in whatever order they finish.
        answers.push_back(std::to_string(r.status) + " " + r.header("Retry-After") + " " + r.body);
      });
    for (auto& t : threads) t.join();
  }
  const std::string busy = "503 5 " + std::string(kLoginBusy);
  EXPECT_EQ(answers, std::vector<std::string>(kLogins, busy));
  // Just the four original failures are settled rows. The ten refused logins must not count as
  // failures, or being busy would turn into a lock.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE ip = $1 AND NOT pending", {ip}), 4);
}

// The wait's bound: the base, and the password checks of the logins ahead.
TEST(LoginWaitBound, GrowsWithTheLoginsAheadUpToThirtySeconds) {
  using namespace std::chrono_literals;
  using std::chrono::milliseconds;
  struct Case {
    int64_t ahead;
    milliseconds check;
    milliseconds want;
  };
  // With 20 ahead at 250 ms the wait is 20 * 250 + 5000 = 10000 ms. At 99 it is 29750 ms, and at
  // 100 exactly 30000 ms, where the cap begins. A negative count is treated as none ahead, and a
  // check time of zero leaves the base alone.
  const Case cases[] = {
      {0, 250ms, 5000ms},    {1, 250ms, 5250ms},   {20, 250ms, 10000ms},
      {100, 250ms, 30000ms}, {99, 250ms, 29750ms}, {1000000, 1000ms, 30000ms},
      {5, 0ms, 5000ms},      {-1, 250ms, 5000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ahead) + " ahead, " + std::to_string(c.check.count()) + " ms");
    // The expected value is computed from the rule as well and compared with the table, so a slip
    // in the table shows up apart from a fault in AttemptWaitBound. Both rely on kAttemptWait
    // being five seconds.
    const auto want = std::min<std::chrono::steady_clock::duration>(
        30s, std::max<int64_t>(c.ahead, 0) * c.check + 5s);
    EXPECT_EQ(want, c.want);
    EXPECT_EQ(middleware::AttemptWaitBound(c.ahead, c.check, middleware::kAttemptWait), c.want);
  }
  // A base beyond the cap is kept.
  EXPECT_EQ(middleware::AttemptWaitBound(3, 250ms, 60s), std::chrono::steady_clock::duration(60s));
}

TEST_F(AuthLoginTest, OwnSuccessDoesNotResetGuessingAnotherAccount) {
  user_with_password({.email = "a@example.test", .role = "admin"}, kPassword);
  user_with_password({.email = "b@example.test", .role = "admin"}, kPassword);
  const std::string ip = "192.0.2.90";
  // Four failures of b, a success of a, then the fifth failure of b: the next request is locked.
  // If the success had cleared the whole address, the count would stand at one and the right
  // password would get 200.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("b@example.test", "guess", ip).status, 401);
  EXPECT_EQ(login("a@example.test", kPassword, ip).status, 200);
  EXPECT_EQ(login("b@example.test", "guess", ip).status, 401);
  auto r = login("b@example.test", kPassword, ip);
  EXPECT_EQ(r.status, 429) << r.body;
  // A success for the guessed account itself clears its failures.
  ASSERT_TRUE(pool().exec("DELETE FROM login_attempts"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("b@example.test", "guess", ip).status, 401);
  EXPECT_EQ(login("b@example.test", kPassword, ip).status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE NOT success"), 0);
}

TEST_F(AuthLoginTest, TotpUserGetsATemporaryTokenAndNothingIsRecorded) {
  user_with_password({.email = "totp@example.test", .role = "admin", .totp_enabled = true},
                     kPassword);
  const std::string ip = "192.0.2.60";
  // Two earlier failures make both possible mistakes visible: clearing them on the right password
  // would leave 0 rows, recording a success would leave 3. The count must stay 2 until the second
  // factor has been given.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(login("totp@example.test", "nope", ip).status, 401);
  auto r = login("totp@example.test", kPassword, ip);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = parse(r).as_object();
  EXPECT_EQ(body.at("message"), "2FA verification required");
  EXPECT_EQ(body.at("data").at("requires_2fa"), true);
  const std::string temp(body.at("data").at("temp_token").as_string());
  auto claims = segment(temp, 1);
  EXPECT_EQ(claims.at("purpose"), "2fa_pending");
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 300);
  // No session exists before the second factor, so there is no id to carry; the token lives for
  // 300 seconds only.
  EXPECT_FALSE(claims.contains("jti"));
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE ip = $1", {ip}), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sessions"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs"), 0);

  // The temporary token is correctly signed and not expired, so its purpose claim alone keeps it
  // from serving as a login.
  auto me = call("GET", "/api/v1/auth/me", "", {{"Authorization", "Bearer " + temp}});
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(error_of(me), "invalid token purpose");
}

TEST_F(AuthLoginTest, ExpiredSessionsOfTheUserArePurgedAtTheNextLogin) {
  auto u = user_with_password({.email = "p@example.test", .role = "admin"}, kPassword);
  Identity id(pool());
  // A negative lifetime creates a session that ended a minute ago, while the one after it is
  // revoked but not yet expired.
  auto expired = id.session(u, {.lifetime = std::chrono::seconds(-60)});
  auto revoked = id.session(u, {.revoked_at = Time::now()});
  ASSERT_TRUE(expired && revoked);
  ASSERT_EQ(login("p@example.test", kPassword).status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sessions WHERE id = $1", {expired->id}), 0);
  // The purge goes by expiry and not by revocation: the revoked row has to survive the login that
  // removes the expired one.
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sessions WHERE id = $1", {revoked->id}), 1);
}

TEST_F(AuthLoginTest, DemoLoginIsHiddenOutsideDemoMode) {
  auto r = call("POST", "/api/v1/auth/demo-login", R"({"role":"admin"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "not_found");
}

class DemoLoginTest : public ApiTest {
 protected:
  void SetUp() override {
    // The flag is set before the base class sets up, so that the environment is built in demo
    // mode.
    demo_mode_ = true;
    ApiTest::SetUp();
  }
};

TEST_F(DemoLoginTest, PicksTheLowestIdOfTheRole) {
  Identity id(pool());
  // Created first and hence with the lower id, though inactive. The expected answer names this
  // account, so the choice looks at role and id and does not skip inactive users.
  auto first = id.user({.role = "customer", .active = false});
  auto second = id.user({.role = "customer"});
  ASSERT_TRUE(first && second);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Role names are matched with their case, so "Admin" is as invalid as "root". "reseller" is a
  // valid role, but no such user exists here, which is a 404 and not a 400.
  const Case cases[] = {{"nonsense", 400, "invalid_body"},
                        {R"({"role":"root"})", 400, "invalid_role"},
                        {R"({"role":"Admin"})", 400, "invalid_role"},
                        {R"({"role":"reseller"})", 404, "no_demo_user"}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    auto r = call("POST", "/api/v1/auth/demo-login", cs.body);
    EXPECT_EQ(r.status, cs.status) << r.body;
    EXPECT_EQ(error_of(r), cs.error);
  }
  auto r = call("POST", "/api/v1/auth/demo-login", R"({"role":"customer"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = parse(r).at("data").as_object();
  EXPECT_EQ(data.at("user").at("id").as_int64(), int64_t(first->id));
  // The inactive demo account's token is refused by the middleware.
  auto me = call("GET", "/api/v1/auth/me", "",
                 {{"Authorization", "Bearer " + std::string(data.at("token").as_string())}});
  EXPECT_EQ(error_of(me), "account_inactive");
  // Demo logins stay out of both the brute-force rows and the audit log, whether refused or
  // successful.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs"), 0);
}

// --- no token without a session ------------------------------------------------

// Each way into a token, with the session row refused: the route's 500,
// its error line, and no token.
TEST_F(AuthLoginTest, NoTokenWhenTheSessionCannotBeWritten) {
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  auto plain = user_with_password({.email = "plain@example.test", .role = "admin"}, kPassword);
  auto second = user_with_password({.email = "second@example.test", .role = "admin"}, kPassword);
  // The stored secret has to be encrypted with the key derived from the server's own JWT secret;
  // under another key the second factor would fail to decrypt and the case would never reach the
  // session insert.
  auto sealed = crypto::Encrypt(crypto::DeriveKey(kTestJwtSecret), secret);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(pool().exec("UPDATE users SET totp_enabled = true, totp_secret = $2 WHERE id = $1",
                          {second.id, *sealed}));
  auto linked = user_with_password({.email = "link@example.test", .role = "customer"}, kPassword);
  const std::string link = handlers::new_login_token_text();
  ASSERT_TRUE(handlers::store_login_token(pool(), link, linked.id, plain.id, Time::now()));
  // This stops at the second factor and needs no session row. It is done up front, so that the
  // loop below sends just the request under test.
  auto temp = parse(login("second@example.test", kPassword, "203.0.113.20"));
  const std::string temp_token(temp.at("data").at("temp_token").as_string());

  ASSERT_TRUE(pool().exec_script(
      "CREATE FUNCTION refuse_session() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused by test'; END$$; "
      "CREATE TRIGGER refuse_session BEFORE INSERT ON user_sessions FOR EACH ROW "
      "EXECUTE FUNCTION refuse_session()"));
  struct Case {
    const char* name;
    // The requests are stored as functions and run inside the loop, each after the checks of the
    // one before.
    std::function<HttpResponse()> send;
    uint64_t user_id;
    std::string body, log;
  };
  const std::string kUnexpectedToken =
      R"({"data":null,"error":"token generation failed","message":"An unexpected error occurred"})";
  const Case cases[] = {
      {"login", [&] { return login("plain@example.test", kPassword, "203.0.113.21"); }, plain.id,
       kUnexpectedToken, "failed to generate JWT"},
      {"second factor",
       [&] {
         // The code is computed when the request is sent, because a TOTP code holds only for a
         // short time step; one made while the table is built could be out of date.
         const std::string code =
             crypto::TOTPCode(*crypto::Base32Decode(secret), Time::now().unix_seconds());
         return call("POST", "/api/v1/auth/2fa/verify",
                     boost::json::serialize(boost::json::object{{"temp_token", temp_token},
                                                                {"code", code}}),
                     {{"X-Forwarded-For", "203.0.113.20"}});
       },
       second.id, kUnexpectedToken, "failed to generate JWT after 2FA"},
      {"login link",
       [&] {
         return call("POST", "/api/v1/auth/sso-login",
                     boost::json::serialize(boost::json::object{{"token", link}}));
       },
       linked.id,
       R"({"data":null,"error":"token_generation_failed","message":"An unexpected error occurred"})",
       "sso: failed to generate session token"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = cs.send();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, cs.body);
    auto lines = logs_.with_msg(cs.log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("user_id").as_int64(), int64_t(cs.user_id));
    // The logged error must name the step that failed, so that a refused session row can be told
    // from a failure to sign the token.
    EXPECT_NE(std::string(lines[0].at("error").as_string()).find("record session"),
              std::string::npos);
  }
  // A token without a session could not be revoked by logout, so falling back to one is ruled out
  // here by its log message too.
  EXPECT_TRUE(logs_.with_msg("could not record login session; issuing stateless token").empty());
  ASSERT_TRUE(pool().exec_script("DROP TRIGGER refuse_session ON user_sessions; "
                                 "DROP FUNCTION refuse_session()"));
  // Nothing was held against the addresses, and the sessions now open.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE NOT success OR pending"), 0);
  EXPECT_EQ(login("plain@example.test", kPassword, "203.0.113.21").status, 200);
}

TEST_F(DemoLoginTest, NoTokenWhenTheSessionCannotBeWritten) {
  Identity id(pool());
  ASSERT_TRUE(id.user({.role = "admin"}));
  ASSERT_TRUE(pool().exec_script(
      "CREATE FUNCTION refuse_session() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused by test'; END$$; "
      "CREATE TRIGGER refuse_session BEFORE INSERT ON user_sessions FOR EACH ROW "
      "EXECUTE FUNCTION refuse_session()"));
  auto r = call("POST", "/api/v1/auth/demo-login", R"({"role":"admin"})");
  // The trigger is dropped before the checks, as the last request of the test expects the very
  // same insert to work again.
  ASSERT_TRUE(pool().exec_script("DROP TRIGGER refuse_session ON user_sessions; "
                                 "DROP FUNCTION refuse_session()"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"data":null,"error":"token","message":"Token konnte nicht erstellt werden"})");
  EXPECT_EQ(logs_.with_msg("failed to generate demo token").size(), 1u);
  EXPECT_EQ(call("POST", "/api/v1/auth/demo-login", R"({"role":"admin"})").status, 200);
}

// --- new login location ------------------------------------------------------

class RecordingEmitter : public services::EventEmitter {
 public:
  // Each event becomes one line. std::map walks its keys in sorted order, so customer_name always
  // comes before ip_address and tests can compare complete strings. Of the customer id only its
  // presence is kept, as "customer" or "-".
  void Notify(std::string_view event, std::optional<uint64_t> customer_id,
              std::string_view language,
              const std::map<std::string, std::string>& vars) override {
    std::lock_guard lock(mu_);
    std::string line = std::string(event) + " " + std::string(language) + " " +
                       (customer_id ? "customer" : "-");
    for (auto& [k, v] : vars) line += " " + k + "=" + v;
    events_.push_back(line);
  }
  std::vector<std::string> take() {
    // The lock is needed because the handler reports from the server's threads while the test
    // reads from its own. Swapping in an empty vector means that each step sees only its own
    // events.
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class RecordingRegistry : public services::ExtensionRegistry {
 public:
  // Hook name and payload are kept as one string, separated by a space, under the same locking as
  // the emitter.
  void Fire(std::string_view hook, std::string payload) override {
    std::lock_guard lock(mu_);
    fired_.push_back(std::string(hook) + " " + payload);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(fired_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> fired_;
};

// The login handler on its own engine, with a recording emitter.
class LoginLocationTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The order matters: the base SetUp provides services_, the registry is published before the
    // handler is built on them, and the emitter is attached before the first request can arrive.
    services::PublishExtensionRegistry(*services_, registry_);
    handler_ = std::make_shared<handlers::AuthHandler>(
        *services_, handlers::AuthHandlerOptions{.jwt_secret = std::string(kTestJwtSecret)});
    handler_->SetEvents(emitter_);
    engine2_ = std::make_unique<http::Engine>();
    engine2_->POST("/api/v1/auth/login", [h = handler_](http::Context& c) { h->Login(c); });
    // The fixture's server is stopped before another takes its place. From here on requests reach
    // engine2_, which knows the login route and nothing else.
    server_.reset();
    server_ = std::make_unique<TestServer>(*engine2_);
  }

  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::shared_ptr<RecordingRegistry> registry_ = std::make_shared<RecordingRegistry>();
  std::shared_ptr<handlers::AuthHandler> handler_;
  std::unique_ptr<http::Engine> engine2_;
};

TEST_F(LoginLocationTest, NewNetworkRaisesTheEventFirstLoginDoesNot) {
  user_with_password({.email = "loc@example.test", .role = "admin"}, kPassword);
  struct Step {
    const char* from;
    bool event;
  };
  const Step steps[] = {{"203.0.113.5", false},  // first login ever
                        {"203.0.113.5", false},  {"203.0.113.200", false},  // same /24
                        {"198.51.100.7", true},  {"198.51.100.8", false},
                        {"2001:db8::1", true},   {"2001:db8::2", true},  // IPv6: exact
                        {"2001:db8::2", false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.from);
    ASSERT_EQ(login("loc@example.test", kPassword, s.from).status, 200);
    // Taken directly after the answer, so the login has to raise the event before it replies;
    // reporting it later from a background task would make this a race.
    auto seen = emitter_->take();
    if (s.event)
      EXPECT_EQ(seen, std::vector<std::string>{std::string("login_new_ip de - customer_name=loc@example.test ip_address=") + s.from});
    else
      EXPECT_TRUE(seen.empty()) << seen.front();
  }
}

TEST_F(LoginLocationTest, OnlyAdministratorsAndResellersWhileEnabled) {
  user_with_password({.email = "res@example.test", .role = "reseller"}, kPassword);
  user_with_password({.email = "cus@example.test", .role = "customer"}, kPassword);
  struct Case {
    std::optional<std::string> setting;
    const char* email;
    bool event;
  };
  // "yes" does not switch the feature on, whereas " 1 " with its blanks does, and so does a
  // missing setting. The cases that expect nothing come first on purpose for the reseller: its
  // very first login raises no event, so an enabled case at the start would give one event instead
  // of two.
  const Case cases[] = {{"false", "res@example.test", false}, {"yes", "res@example.test", false},
                        {" 1 ", "res@example.test", true},    {std::nullopt, "res@example.test", true},
                        {std::nullopt, "cus@example.test", false}};
  int net = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.email) + " " + cs.setting.value_or("<missing>"));
    ASSERT_TRUE(pool().exec("DELETE FROM panel_settings"));
    if (cs.setting) set_setting("login_anomaly_enabled", *cs.setting);
    ASSERT_EQ(login(cs.email, kPassword, "10.0." + std::to_string(net) + ".1").status, 200);
    ++net;
    ASSERT_EQ(login(cs.email, kPassword, "10.0." + std::to_string(net) + ".1").status, 200);
    ++net;
    // Both logins come from networks the user has not used before.
    EXPECT_EQ(emitter_->take().size(), cs.event ? 2u : 0u);
  }
  auto fired = registry_->take();
  // Five cases with two logins each. The hook fires for all ten, independent of the setting and
  // the role that decide about the event.
  ASSERT_EQ(fired.size(), 10u);
  EXPECT_TRUE(fired[0].starts_with(R"(on_login {"user_id":)")) << fired[0];
  EXPECT_NE(fired[0].find(R"("email":"res@example.test","role":"reseller","ip":"10.0.0.1"})"),
            std::string::npos)
      << fired[0];
}

TEST(LoginNetLike, Patterns) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The result is an SQL LIKE pattern for the surrounding /24: blanks, a port and the IPv4-mapped
  // IPv6 prefix are stripped, then the last octet becomes "%". For real IPv6 addresses and for
  // text that is no address there is no pattern, which fits the exact comparison of IPv6 in the
  // location test.
  const Case cases[] = {{"192.0.2.7", "192.0.2.%"},         {" 192.0.2.7 ", "192.0.2.%"},
                        {"192.0.2.7:8443", "192.0.2.%"},    {"::ffff:192.0.2.7", "192.0.2.%"},
                        {"[::ffff:192.0.2.7]:80", "192.0.2.%"}, {"2001:db8::1", ""},
                        {"[2001:db8::1]:443", ""},          {"not an ip", ""},
                        {"", ""}};
  for (const auto& cs : cases) EXPECT_EQ(handlers::loginNetLike(cs.in), cs.out) << cs.in;
}

}  // namespace
}  // namespace zorvik::testing
