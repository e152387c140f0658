// Tests of the authentication middleware, the role gate and the brute-force
// guard, against the real database.

#include "middleware/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <boost/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "http/engine.h"
#include "middleware/brute_force.h"
#include "models/migrate.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/identity.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/statement_calls.h"
#include "support/test_server.h"
#include "services/accounts/last_used.h"
#include "services/settings/settings.h"
#include "worker/lifecycle.h"

namespace zorvik::middleware {
namespace {

using testing::Identity;
using testing::TokenSpec;
using namespace std::chrono_literals;

// The refusal envelope as the JSON writer spells it ("<" as \u003c ...).
std::string envelope(std::string_view error, std::string_view message) {
  // Written as text rather than compared as parsed JSON, so the tests also fix the order of the
  // members and the absence of blanks. A message such as "Expected 'Bearer <token>'" gets its
  // escapes from append_quoted.
  std::string out = R"({"data":null,"error":)";
  json::append_quoted(out, error);
  out += R"(,"message":)";
  json::append_quoted(out, message);
  return out + "}";
}

// Every test takes its own client address, so that the lockout counts of
// one test never reach another.
std::string fresh_ip() {
  static std::atomic<int> n{0};
  const int i = ++n;
  return "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250);
}

// True once the background writer's UPDATE waits for a lock (bounded).
bool update_waits_for_lock_on(db::Executor& db) {
  // Asks the server's list of sessions until one shows such an UPDATE waiting. The pattern is
  // anchored at the start of the statement, so this SELECT does not find itself. A failed query
  // counts as "not yet" and is tried again.
  return testing::Eventually([&] {
    auto r = db.exec(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
        "AND query LIKE 'UPDATE api_keys SET last_used_at%'");
    return r && r->get<int64_t>(0, 0) > 0;
  });
}

// A failed query gives -1, which no expected count equals, so it shows up as a failed comparison
// rather than as "no failures".
int64_t failures_of(db::Executor& db, std::string_view ip) {
  auto r = db.exec("SELECT count(*) FROM login_attempts WHERE ip = $1 AND success = false", {ip});
  return r ? r->get<int64_t>(0, 0) : -1;
}

// Builds an engine whose route groups carry the middleware in several setups, with one handler
// behind nearly all of them. Tests create users, keys and tokens through id, send requests with
// get(), bearer() or with_key(), and then compare the response, the rows in the database and
// handler_runs.
class AuthTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Started before any request, as the middleware hands its last-used updates to this writer and
    // the tests wait for it to become idle.
    touches->start();
    ip = fresh_ip();
    auto& api =
        engine.group("/api/v1", Auth(std::string(testing::kTestJwtSecret), database().pool_ptr(),
                                     {}, touches));
    // Reached only when the middleware let the request through, so handler_runs tells a refusal
    // from an answer. The ASSERTs leave just this lambda, not the test. The claims go out as the
    // data member, where tests can read them back.
    auto show = [this](http::Context& c) {
      ++handler_runs;
      const Claims* claims = GetClaims(c);
      ASSERT_NE(claims, nullptr);
      // The three keys carry one record.
      auto alias = c.get_as<std::shared_ptr<const Claims>>("claims");
      ASSERT_NE(alias, nullptr);
      EXPECT_EQ(alias->get(), claims);
      auto uid = c.get_as<uint64_t>("user_id");
      ASSERT_NE(uid, nullptr);
      EXPECT_EQ(*uid, claims->user_id);
      c.ok(*claims);
    };
    api.GET("/sites", show);
    // The same middleware without a pool: keys cannot be looked up here and tokens are checked
    // without the database.
    engine.group("/nodb", Auth(std::string(testing::kTestJwtSecret), nullptr)).GET("/sites", show);
    // Like /api/v1, but with the settings object passed in, so the guard takes its limits from
    // there instead of reading them with its own statement.
    engine.group("/cached", Auth(std::string(testing::kTestJwtSecret), database().pool_ptr(), {},
                                 touches, {}, settings))
        .GET("/sites", show);
    api.GET("/auth/me", show);
    api.POST("/auth/logout", show);
    api.POST("/auth/2fa/setup", show);
    api.POST("/auth/2fa/confirm", show);
    api.POST("/auth/2fa/disable", show);
    // This route and the two below are there for the two-factor policy: their request paths can
    // contain or end in an allowed suffix while the route itself does not.
    api.GET("/auth/me/extra", show);
    api.GET("/sites/:id", show);
    api.Any("/ext/*path", show);
    // The gate sits inside the api group, so Auth runs first and leaves the claims that the gate
    // reads.
    api.group("/admin", RequireRole({"admin"})).GET("/users", show).DELETE("/customers/:id", show);
    api.group("/auth/webhooks", RequireRole({"admin", "reseller"})).GET("/list", show);
    // No Auth in front of this gate, so no claims are present when it runs.
    engine.group("/ungated", RequireRole({"admin"})).GET("/x", [this](http::Context& c) {
      ++handler_runs;
      c.ok(nullptr);
    });
  }
  void TearDown() override {
    // Updates are written in the background; waiting here keeps a late one from touching rows
    // while the next test runs.
    EXPECT_TRUE(touches->wait_idle(10s));
  }

  // Dispatches in the test's own thread without a socket. The peer address is the member ip, so a
  // test changes its client by assigning to it. Headers given by the caller are set after Host.
  http::Response get(std::string target, std::vector<std::pair<std::string, std::string>> headers,
                     std::string method = "GET") {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.peer_ip = ip;
    req.headers.set("Host", "panel.example");
    for (auto& [k, v] : headers) req.headers.set(k, v);
    return engine.dispatch(req);
  }
  // Takes the whole header value, scheme included, so that malformed schemes can be sent as well.
  http::Response bearer(std::string_view auth, std::string target = "/api/v1/sites",
                        std::string method = "GET") {
    return get(std::move(target), {{"Authorization", std::string(auth)}}, std::move(method));
  }
  http::Response with_key(std::string_view key, std::string target = "/api/v1/sites") {
    return get(std::move(target), {{"X-API-Key", std::string(key)}});
  }
  bool update_waits_for_lock() { return update_waits_for_lock_on(pool()); }
  // A customers row of the user; its id.
  uint64_t customer_row(uint64_t user_id) {
    auto r = pool().exec(
        "INSERT INTO customers (user_id, first_name, last_name, email, created_at, updated_at) "
        "VALUES ($1, 'C', 'R', 'c@r.test', now(), now()) RETURNING id",
        {user_id});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r && !r->empty() ? r->get<uint64_t>(0, 0) : 0;
  }
  // For answers whose data is an object; the null of a refusal makes it fail. The result is a
  // value of its own, as the parsed document ends with the statement.
  static boost::json::object data_of(const http::Response& r) {
    return boost::json::parse(r.body).as_object().at("data").as_object();
  }

  Identity id{pool()};
  std::shared_ptr<services::LastUsedWriter> touches = std::make_shared<services::LastUsedWriter>();
  std::shared_ptr<services::Settings> settings = std::make_shared<services::Settings>(database().pool_ptr());
  http::Engine engine;
  std::string ip;
  // Atomic, as handlers may run on other threads in the tests that go through a real server.
  std::atomic<int> handler_runs = 0;
};

// --- the API-key path -----------------------------------------------------------

TEST_F(AuthTest, NoDatabaseHandle) {
  auto user = id.user();
  ASSERT_TRUE(user);
  auto key = id.api_key(*user);
  ASSERT_TRUE(key);
  // The key is a valid one, so the 500 comes from the missing pool alone and not from the key.
  auto r = with_key(key->key, "/nodb/sites");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, envelope("api key auth not configured", "Internal server error"));
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");

  // The bearer path skips its database checks: a token of a user that does
  // not exist still passes.
  models::User ghost;
  ghost.id = 987654321;
  ghost.email = "ghost@example.test";
  ghost.role = "customer";
  r = bearer(id.bearer(ghost), "/nodb/sites");
  EXPECT_EQ(r.status, 200) << r.body;
  // One run for two requests: the one with the key stopped in the middleware.
  EXPECT_EQ(handler_runs, 1);
}

TEST_F(AuthTest, ApiKeyRefusals) {
  auto active = id.user();
  auto inactive = id.user({.active = false});
  ASSERT_TRUE(active && inactive);
  auto expired = id.api_key(*active, {.expires_at = Time::now() + -1min});
  auto of_inactive = id.api_key(*inactive);
  ASSERT_TRUE(expired && of_inactive);
  // A key whose owner row is gone (the foreign key would normally remove
  // the key with it).
  const std::string orphan = "zk_orphan_" + testing::random_hex(8);
  // The replica role turns off the triggers that enforce foreign keys, so the insert may name a
  // user that does not exist. SET LOCAL ends with the transaction, so the pooled connection goes
  // back with its normal checks.
  auto st = pool().transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.exec("SET LOCAL session_replication_role = replica"); !r)
      return fail(r.error());
    // The table holds the SHA-256 of the key in hex, not the key, so the test hashes it the same
    // way; the prefix is the key's first eight characters.
    if (auto r = tx.exec("INSERT INTO api_keys (user_id, name, key_hash, key_prefix, created_at) "
                         "VALUES (999999999, 'orphan', $1, 'zk_orpha', now())",
                         {testing::sha256_hex(orphan)});
        !r)
      return fail(r.error());
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();

  // An inactive owner and a missing one get the same answer.
  struct Case {
    std::string key;
    std::string error, message;
  } cases[] = {
      {"no-such-key", "invalid api key", "Invalid API key"},
      // The header is hashed as sent: surrounding blanks make another key.
      {of_inactive->key + " ", "invalid api key", "Invalid API key"},
      {expired->key, "api key expired", "API key has expired"},
      {of_inactive->key, "user inactive or not found", "API key owner is inactive"},
      {orphan, "user inactive or not found", "API key owner is inactive"},
  };
  // The five cases just fit under the default limit of five failures: the last request is judged
  // with four on record. A sixth case with the same address would get 429 instead of 401.
  int64_t n = 0;
  for (const auto& c : cases) {
    auto r = with_key(c.key);
    EXPECT_EQ(r.status, 401) << c.key;
    EXPECT_EQ(r.body, envelope(c.error, c.message)) << c.key;
    // Each refusal is a failed attempt of the address, without an e-mail.
    EXPECT_EQ(failures_of(pool(), ip), ++n) << c.key;
  }
  EXPECT_EQ(handler_runs, 0);
  // DISTINCT folds the five failures into one row, which shows that all of them have the same,
  // empty e-mail.
  auto rows = pool().exec("SELECT DISTINCT email FROM login_attempts WHERE ip = $1", {ip});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1);
  EXPECT_EQ(rows->get<std::string>(0, 0), "");
}

TEST_F(AuthTest, ApiKeyAcceptedWithMinimalClaims) {
  auto user = id.user({.role = "customer"});
  ASSERT_TRUE(user);
  auto key = id.api_key(*user, {.expires_at = Time::now() + 1h});
  auto forever = id.api_key(*user);
  ASSERT_TRUE(key && forever);
  // One key expires in an hour and the other has no expiry; both must pass.
  for (const auto* k : {&key->key, &forever->key}) {
    auto r = with_key(*k);
    ASSERT_EQ(r.status, 200) << r.body;
    // Only id, e-mail and role: no customer id, password version or session.
    EXPECT_EQ(boost::json::serialize(data_of(r)), R"({"user_id":)" + std::to_string(user->id) +
                                                      R"(,"email":")" + user->email +
                                                      R"(","role":"customer"})");
  }
  // last_used_at is written by the background writer after the response, so reading it without
  // this wait could still find null.
  ASSERT_TRUE(touches->wait_idle(10s));
  auto used = pool().exec("SELECT last_used_at FROM api_keys WHERE id = $1", {key->record.id});
  ASSERT_TRUE(used);
  auto at = used->get<std::optional<Time>>(0, 0);
  ASSERT_TRUE(at.has_value());
  EXPECT_LT(Time::now() - *at, std::chrono::duration_cast<Time::Micros>(1min));
  // Both keys within the minute: one success row for the address.
  auto ok = pool().exec("SELECT count(*) FROM login_attempts WHERE ip = $1 AND success", {ip});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get<int64_t>(0, 0), 1);
}

// The key is found through its hash's index, however many keys the panel
// holds.
TEST_F(AuthTest, AKeyIsFoundThroughTheIndexOfItsHash) {
  auto user = id.user();
  ASSERT_TRUE(user);
  // With only a few rows the planner may prefer to scan the table, index or not. Two md5 values in
  // a row give 64 hex digits, the length of a SHA-256 in hex, so the rows look like real ones.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO api_keys (user_id, name, key_hash, key_prefix, created_at) "
      "SELECT $1, 'k', md5(g::text) || md5(g::text), 'zk_', now() "
      "FROM generate_series(1, 20000) g",
      {user->id}));
  // Gives the planner the new row count and the distribution of the hashes before it is asked for
  // a plan.
  ASSERT_TRUE(pool().exec("ANALYZE api_keys"));
  // EXPLAIN alone plans the statement without running it, so the hash need not exist. The text has
  // to stay in step with the lookup in the middleware, otherwise the test judges another
  // statement.
  auto plan = pool().exec(
      "EXPLAIN SELECT k.id FROM api_keys k LEFT JOIN users u ON u.id = k.user_id "
      "WHERE k.key_hash = $1 ORDER BY k.id LIMIT 1",
      {std::string(64, 'a')});
  ASSERT_TRUE(plan) << plan.error().message();
  std::string text;
  // The plan comes back as one row for each line of text.
  for (int i = 0; i < plan->size(); ++i) text += plan->get<std::string>(i, 0) + "\n";
  EXPECT_NE(text.find("idx_api_keys_key_hash"), std::string::npos) << text;
  auto key = id.api_key(*user);
  ASSERT_TRUE(key);
  EXPECT_EQ(with_key(key->key).status, 200);
}

// A busy integration authenticates with every call; its address keeps one
// success row a minute, not one a request, and a failure still counts.
TEST_F(AuthTest, AcceptedKeysLeaveOneSuccessRowPerAddressAndMinute) {
  auto user = id.user();
  ASSERT_TRUE(user);
  auto key = id.api_key(*user);
  ASSERT_TRUE(key);
  const Time start = Time::now();
  std::atomic<int64_t> offset_s{0};
  // An engine of its own, as the clock is passed in when the middleware is built. The clock reads
  // offset_s at each call, so the test moves time by assigning to it instead of sleeping.
  http::Engine e;
  e.group("/api/v1", Auth(std::string(testing::kTestJwtSecret), database().pool_ptr(), {}, {},
                          [&] { return start + std::chrono::seconds(offset_s.load()); }))
      .GET("/sites", [](http::Context& c) { c.ok(nullptr); });
  const std::string other = fresh_ip();
  // Takes the address as an argument, since the test compares two clients on one engine.
  auto call = [&](const std::string& from, const std::string& k) {
    http::Request req;
    req.method = "GET";
    req.target = "/api/v1/sites";
    req.peer_ip = from;
    req.headers.set("Host", "panel.example");
    req.headers.set("X-API-Key", k);
    return e.dispatch(req).status;
  };
  auto successes = [&](const std::string& of) {
    auto r = pool().exec("SELECT count(*) FROM login_attempts WHERE ip = $1 AND success", {of});
    return r ? r->get<int64_t>(0, 0) : -1;
  };
  // Twenty requests at the same instant leave a single row.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call(ip, key->key), 200);
  EXPECT_EQ(successes(ip), 1);
  EXPECT_EQ(call(other, key->key), 200);
  EXPECT_EQ(successes(other), 1) << "each address has its own minute";
  // At 59 s the row of the start still covers the address. At 61 s it no longer does, so the first
  // of the two calls writes a second row and the other is covered by that one.
  offset_s = 59;
  EXPECT_EQ(call(ip, key->key), 200);
  EXPECT_EQ(successes(ip), 1);
  offset_s = 61;
  EXPECT_EQ(call(ip, key->key), 200);
  EXPECT_EQ(call(ip, key->key), 200);
  EXPECT_EQ(successes(ip), 2);
  // Failures are never skipped.
  EXPECT_EQ(call(ip, "wrong"), 401);
  // The same wrong key at the same instant is recorded a second time; two failures are still below
  // the limit, so the answer stays 401.
  EXPECT_EQ(call(ip, "wrong"), 401);
  EXPECT_EQ(failures_of(pool(), ip), 2);
}

TEST_F(AuthTest, ApiKeyDecidesOverBearer) {
  auto admin = id.user({.role = "admin"});
  auto customer = id.user();
  ASSERT_TRUE(admin && customer);
  auto key = id.api_key(*customer);
  ASSERT_TRUE(key);
  const std::string token = id.bearer(*admin);
  // The two credentials belong to different users, so the user_id in the answer tells which one
  // was used.
  auto r = get("/api/v1/sites", {{"X-API-Key", key->key}, {"Authorization", token}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(data_of(r).at("user_id").to_number<uint64_t>(), customer->id);
  // A wrong key ends the request: the valid admin token beside it is not tried as a second chance.
  r = get("/api/v1/sites", {{"X-API-Key", "wrong"}, {"Authorization", token}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, envelope("invalid api key", "Invalid API key"));
}

TEST_F(AuthTest, ApiKeyLockout) {
  auto user = id.user();
  ASSERT_TRUE(user);
  auto key = id.api_key(*user);
  ASSERT_TRUE(key);
  // A wrong password of the same address counts toward the same limit.
  RecordLoginAttempt(pool(), ip, user->email, false);
  // With the password failure these guesses are judged with one, two, three and four failures on
  // record, so all four still get 401. The fourth brings the count to five.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(with_key("guess-" + std::to_string(i)).status, 401);
  EXPECT_EQ(failures_of(pool(), ip), 5);

  // Locked: even the right key is refused before any lookup, nothing more
  // is recorded.
  auto r = with_key(key->key);
  ASSERT_EQ(r.status, 429);
  const auto body = boost::json::parse(r.body).as_object();
  // The lock ends when the oldest failure leaves the window of 900 s. That failure was recorded a
  // moment ago, so the test accepts 891 to 900.
  const int64_t left = body.at("data").as_object().at("remaining_seconds").as_int64();
  EXPECT_GT(left, 890);
  EXPECT_LE(left, 900);
  // The seconds depend on the run, so the number read from the body goes into the expected text;
  // the rest is compared literally.
  EXPECT_EQ(r.body, R"({"data":{"remaining_seconds":)" + std::to_string(left) +
                        R"(},"error":"too_many_attempts","message":"Too many login attempts. )"
                        R"(Please wait 15 minutes."})");
  // If refused requests were recorded, a client that keeps trying would extend its own lock.
  EXPECT_EQ(failures_of(pool(), ip), 5);
  EXPECT_EQ(handler_runs, 0);
}

// The guard's settings read from the settings' cache guard as the ones the
// statement reads do, each write through the settings taking effect at
// the next request: the same limit, the same window, the same defaults
// for values out of range.
TEST_F(AuthTest, CachedGuardSettingsLockAsTheReadOnesDo) {
  auto user = id.user();
  ASSERT_TRUE(user);
  auto key = id.api_key(*user);
  ASSERT_TRUE(key);
  // The texts written to the settings and the values they must lead to. 0 attempts and 1441
  // minutes are out of range and give the defaults 5 and 15, as do "abc" and the empty text, while
  // "+2" is read as 2 and 1440 is accepted.
  struct Case {
    std::string max, minutes;
    int64_t limit, window_minutes;
  } cases[] = {
      {"3", "30", 3, 30}, {"0", "1441", 5, 15}, {"abc", "", 5, 15}, {"1", "1", 1, 1}, {"+2", "1440", 2, 1440},
  };
  // The other tests guard with the defaults.
  struct Defaults {
    db::Executor& db;
    ~Defaults() {
      EXPECT_TRUE(db.exec("DELETE FROM panel_settings WHERE key IN ('login_max_attempts', "
                          "'login_lockout_minutes')"));
    }
  } defaults{pool()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max + "/" + c.minutes);
    ASSERT_TRUE(settings->set("login_max_attempts", c.max));
    ASSERT_TRUE(settings->set("login_lockout_minutes", c.minutes));
    // Both routes get the same case: the first takes the limits from the settings object, the
    // second from the middleware's own read.
    for (const std::string path : {"/cached/sites", "/api/v1/sites"}) {
      SCOPED_TRACE(path);
      // A new address for each route, so that the failures recorded for the first do not count
      // against the second.
      ip = fresh_ip();
      // Stops one short of the limit, so the valid key must still pass; with a limit of 1 the loop
      // records nothing. The failure after it reaches the limit and the same key gets 429.
      for (int64_t i = 0; i < c.limit - 1; ++i) RecordLoginAttempt(pool(), ip, "", false);
      EXPECT_EQ(with_key(key->key, path).status, 200);
      RecordLoginAttempt(pool(), ip, "", false);
      auto r = with_key(key->key, path);
      ASSERT_EQ(r.status, 429) << r.body;
      const int64_t left = data_of(r).at("remaining_seconds").as_int64();
      // Ten seconds of slack for the run: a window of 30 minutes must leave more than 1790 and at
      // most 1800 seconds.
      EXPECT_GT(left, c.window_minutes * 60 - 10);
      EXPECT_LE(left, c.window_minutes * 60);
    }
  }
}

TEST_F(AuthTest, LockoutFollowsTheForwardedClient) {
  // Behind the panel's own reverse proxy every request comes from loopback;
  // the lock belongs to the client that the proxy names.
  ip = "127.0.0.1";
  const std::string guesser = fresh_ip(), bystander = fresh_ip();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(get("/api/v1/sites", {{"X-API-Key", "guess"}, {"X-Forwarded-For", guesser}}).status,
              401);
  EXPECT_EQ(failures_of(pool(), guesser), 5);
  // Were the failures counted for the proxy's address, five guesses of one client would lock out
  // everybody behind it.
  EXPECT_EQ(failures_of(pool(), "127.0.0.1"), 0);
  EXPECT_EQ(get("/api/v1/sites", {{"X-API-Key", "guess"}, {"X-Forwarded-For", guesser}}).status,
            429);
  // The same peer and the same guess, but another forwarded address: refused for its key with 401,
  // not locked.
  EXPECT_EQ(get("/api/v1/sites", {{"X-API-Key", "guess"}, {"X-Forwarded-For", bystander}}).status,
            401);
}

TEST_F(AuthTest, ValidApiKeyDoesNotResetTheLockout) {
  auto user = id.user();
  ASSERT_TRUE(user);
  auto key = id.api_key(*user);
  ASSERT_TRUE(key);
  // Someone guessing another account's password from this address...
  for (int i = 0; i < 4; ++i) RecordLoginAttempt(pool(), ip, "victim@example.test", false);
  // ...while holding a valid key of an own account.
  EXPECT_EQ(with_key(key->key).status, 200);
  // An accepted key is recorded without an e-mail, and such a success clears no failures. If it
  // did, the holder of one valid key could reset the count between guesses.
  EXPECT_EQ(failures_of(pool(), ip), 4);
  RecordLoginAttempt(pool(), ip, "victim@example.test", false);
  // The fifth failure locks the address for its valid key as well.
  EXPECT_EQ(with_key(key->key).status, 429);
}

TEST_F(AuthTest, FailedLastUsedUpdateOnlyLogs) {
  auto user = id.user();
  ASSERT_TRUE(user);
  auto key = id.api_key(*user);
  ASSERT_TRUE(key);
  ASSERT_TRUE(touches->wait_idle(10s));  // of earlier tests
  // A trigger that raises an error makes each UPDATE of api_keys fail while reads still work, so
  // the key is found but its last use cannot be stored.
  ASSERT_TRUE(pool().exec_script(R"(
    CREATE FUNCTION refuse_touch() RETURNS trigger LANGUAGE plpgsql AS
      $$ BEGIN RAISE EXCEPTION 'touch refused'; END $$;
    CREATE TRIGGER refuse_touch BEFORE UPDATE ON api_keys FOR EACH ROW
      EXECUTE FUNCTION refuse_touch())"));
  testing::LogCapture logs;
  auto r = with_key(key->key);
  // The trigger may be dropped only after the background update has run into it; dropped earlier,
  // the update could succeed and nothing would be logged.
  ASSERT_TRUE(touches->wait_idle(10s));
  ASSERT_TRUE(
      pool().exec_script("DROP TRIGGER refuse_touch ON api_keys; DROP FUNCTION refuse_touch()"));
  EXPECT_EQ(r.status, 200);
  auto lines = logs.with_msg("failed to update API key last_used_at");
  // One request leads to one failed update and so to one warning, which names the key by its id.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("level").as_string(), "WARN");
  EXPECT_EQ(lines[0].at("key_id").as_int64(), int64_t(key->record.id));
  EXPECT_NE(std::string(lines[0].at("error").as_string()).find("touch refused"), std::string::npos);
  // The key itself never reaches the log.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(key->key), std::string::npos);
}

TEST_F(AuthTest, StuckLastUsedUpdateNeitherBlocksNorPilesUp) {
  auto user = id.user();
  ASSERT_TRUE(user);
  auto key = id.api_key(*user);
  ASSERT_TRUE(key);
  ASSERT_TRUE(touches->wait_idle(10s));
  const services::TouchStats before = touches->stats();
  // Hold the key's row: its update waits until the transaction ends. The
  // holder has its own pool, as requests on this thread use the other.
  auto holder = db::Pool::open(database().dsn(), {.max_open = 1});
  ASSERT_TRUE(holder);
  auto lock = (*holder)->begin();
  ASSERT_TRUE(lock);
  // The row lock makes an UPDATE of this row wait, while the plain SELECT that looks up the key
  // goes through.
  ASSERT_TRUE(lock->exec("SELECT id FROM api_keys WHERE id = $1 FOR UPDATE", {key->record.id}));
  Time last_request;
  for (int i = 0; i < 20; ++i) {
    // Taken before the request, so the time that the request stores cannot be earlier than this
    // one.
    last_request = Time::now();
    auto r = with_key(key->key);
    ASSERT_EQ(r.status, 200) << i;
  }
  // Twenty answers arrived while the update was still waiting, so the requests do not depend on
  // it.
  EXPECT_FALSE(touches->wait_idle(50ms));  // still stuck
  ASSERT_TRUE(lock->rollback());
  ASSERT_TRUE(touches->wait_idle(10s));
  const services::TouchStats after = touches->stats();
  // 20 requests, at most two writes: the stuck one and one for the rest.
  EXPECT_LE(after.applied - before.applied, 2u);
  EXPECT_GE(after.merged - before.merged, 18u);
  auto used = pool().exec("SELECT last_used_at FROM api_keys WHERE id = $1", {key->record.id});
  ASSERT_TRUE(used);
  auto at = used->get<std::optional<Time>>(0, 0);
  ASSERT_TRUE(at.has_value());
  // The merged update carries the latest request's time.
  EXPECT_GE(*at, last_request);
}

// As a component of a lifecycle: the stop writes what is pending, and
// what comes after it is dropped, never left waiting.
TEST_F(AuthTest, LastUsedWriterStopsAsAComponent) {
  auto user = id.user();
  ASSERT_TRUE(user);
  auto key = id.api_key(*user);
  ASSERT_TRUE(key);
  // A writer of its own, since the fixture's one was started in SetUp and is waited for in
  // TearDown. This one is started and stopped by the lifecycle.
  auto writer = std::make_shared<services::LastUsedWriter>();
  worker::Lifecycle life;
  life.start(services::LastUsedComponent(writer));
  const Time at = Time::now();
  writer->key(database().pool_ptr(), key->record.id, at);
  // The update was handed over just before, so the time found in the row afterwards shows that the
  // stop did not discard it.
  EXPECT_TRUE(life.stop(10s).empty());
  auto used = pool().exec("SELECT last_used_at FROM api_keys WHERE id = $1", {key->record.id});
  ASSERT_TRUE(used);
  // Compared for equality: the time passed in is what is stored, not the moment of writing.
  EXPECT_EQ(used->get<std::optional<Time>>(0, 0), at);
  writer->key(database().pool_ptr(), key->record.id, at + std::chrono::seconds(1));
  // The later update does not reach the database: the counters show it as dropped, and applied
  // stays at one.
  EXPECT_EQ(writer->stats().dropped, 1u);
  EXPECT_EQ(writer->stats().applied, 1u);
}

TEST_F(AuthTest, FullUpdateQueueDropsInsteadOfWaiting) {
  auto user = id.user();
  ASSERT_TRUE(user);
  std::vector<testing::IssuedApiKey> keys;
  for (int i = 0; i < 5; ++i) {
    auto k = id.api_key(*user);
    ASSERT_TRUE(k);
    keys.push_back(*std::move(k));
  }
  ASSERT_TRUE(touches->wait_idle(10s));
  // At most two updates may now wait for the worker, in addition to the one it is working on.
  touches->set_limit(2);
  const services::TouchStats before = touches->stats();
  // Block every api_keys update; the first key's update takes the worker.
  auto holder = db::Pool::open(database().dsn(), {.max_open = 1});
  ASSERT_TRUE(holder);
  auto lock = (*holder)->begin();
  ASSERT_TRUE(lock);
  // SHARE mode conflicts with the lock that an UPDATE takes but not with reads, so keys can still
  // be looked up while no last use can be written.
  ASSERT_TRUE(lock->exec("LOCK TABLE api_keys IN SHARE MODE"));
  ASSERT_EQ(with_key(keys[0].key).status, 200);
  // The worker must hold the first update before the others arrive. If that one were still in the
  // queue, it would use up one of the two places and the counts below would not hold.
  ASSERT_TRUE(update_waits_for_lock());
  // Of these four keys two fill the queue and two find it full; all four requests are answered
  // with 200 nonetheless.
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(with_key(keys[i].key).status, 200) << i;
  ASSERT_TRUE(lock->rollback());
  ASSERT_TRUE(touches->wait_idle(10s));
  touches->set_limit(0);
  const services::TouchStats after = touches->stats();
  // Five updates in all: one in the worker's hands and two in the queue get written, and two are
  // dropped.
  EXPECT_EQ(after.dropped - before.dropped, 2u);
  EXPECT_EQ(after.applied - before.applied, 3u);
  // The rows must agree with the counters: three of the five keys have a time.
  auto rows = pool().exec(
      "SELECT count(*) FROM api_keys WHERE user_id = $1 AND last_used_at IS NOT NULL", {user->id});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->get<int64_t>(0, 0), 3);
}

// --- the bearer path ------------------------------------------------------------

TEST_F(AuthTest, HeaderAndTokenRefusals) {
  auto user = id.user();
  ASSERT_TRUE(user);
  const std::string secret(testing::kTestJwtSecret);
  const int64_t now = Time::now().unix_seconds();
  // Good in itself, with an hour to go, so the cases signed over it are refused for their
  // algorithm or signature and not for their claims.
  const std::string payload = R"({"user_id":)" + std::to_string(user->id) +
                              R"(,"email":"a@b","role":"customer","exp":)" +
                              std::to_string(now + 3600) + "}";
  const std::string good = id.token(*user);
  // The cases follow the order of the checks: the header's form, the token's segments and
  // encoding, its signature and algorithm, its times, its purpose. With two blanks after "Bearer"
  // the second one becomes the first character of the token, hence the decoding error at byte 0.
  struct Case {
    std::string header;
    std::string error, message;
  } cases[] = {
      {"", "missing authorization header", "Authentication required"},
      {"Basic dXNlcjpwdw==", "invalid authorization header format", "Expected 'Bearer <token>'"},
      {"Bearer", "invalid authorization header format", "Expected 'Bearer <token>'"},
      {"Bearer\tx.y.z", "invalid authorization header format", "Expected 'Bearer <token>'"},
      {"Token " + good, "invalid authorization header format", "Expected 'Bearer <token>'"},
      {"Bearer  " + good,
       "token is malformed: could not base64 decode header: illegal base64 "
       "data at input byte 0",
       "Invalid token"},
      {"Bearer not-a-token", "token is malformed: token contains an invalid number of segments",
       "Invalid token"},
      {"Bearer a.b.c.d", "token is malformed: token contains an invalid number of segments",
       "Invalid token"},
      {"Bearer " + good.substr(0, good.rfind('.') + 1) + "AAAA",
       "token signature is invalid: signature is invalid", "Invalid token"},
      {"Bearer " + testing::sign_jwt(R"({"alg":"HS256"})", payload, "another secret"),
       "token signature is invalid: signature is invalid", "Invalid token"},
      {"Bearer " + testing::sign_jwt(R"({"alg":"none"})", payload, ""),
       "token is unverifiable: error while executing keyfunc: unexpected signing method: none",
       "Invalid token"},
      // A valid HMAC under the secret does not make a foreign algorithm ours.
      {"Bearer " + testing::sign_jwt(R"({"alg":"RS256"})", payload, secret),
       "token is unverifiable: error while executing keyfunc: unexpected signing method: RS256",
       "Invalid token"},
      {"Bearer " + testing::sign_jwt(R"({"alg":"ES256"})", payload, secret),
       "token is unverifiable: error while executing keyfunc: unexpected signing method: ES256",
       "Invalid token"},
      {"Bearer " + id.token(*user, {.expires_in = -10s}),
       "token has invalid claims: token is expired", "Token has expired"},
      {"Bearer " + id.token(*user, {.not_before_in = 60s}),
       "token has invalid claims: token is not valid yet", "Token not yet valid"},
      {"Bearer " + id.token(*user, {.expires_in = std::nullopt}),
       "token has invalid claims: token is missing required claim: exp claim is required",
       "Invalid token"},
      {"Bearer " + id.token(*user, {.purpose = "2fa_pending"}), "invalid token purpose",
       "Token cannot be used for authentication"},
  };
  for (const auto& c : cases) {
    // An empty header stands for a request without any Authorization header.
    auto r = c.header.empty() ? get("/api/v1/sites", {}) : bearer(c.header);
    // Seventeen refusals from one address, far beyond the limit of five failures, and the last is
    // still a 401: bad tokens do not lead to the lockout as wrong keys do.
    EXPECT_EQ(r.status, 401) << c.header;
    EXPECT_EQ(r.body, envelope(c.error, c.message)) << c.header;
  }
  EXPECT_EQ(handler_runs, 0);
  // Spelled out once without envelope(), so the escapes of "<" and ">" are checked against fixed
  // text and not against the helper's own output.
  EXPECT_EQ(bearer("Basic x").body, R"({"data":null,"error":"invalid authorization header format",)"
                                    R"("message":"Expected 'Bearer \u003ctoken\u003e'"})");
}

// A token is verified once and then known by its text; its times still
// count on every use, and any other text is verified afresh.
TEST_F(AuthTest, AKnownTokenIsStillCheckedAgainstTheClock) {
  auto user = id.user();
  ASSERT_TRUE(user);
  // Tokens are issued by the real time and judged by the clock given here, which runs at start
  // plus offset_s.
  const Time start = Time::now();
  std::atomic<int64_t> offset_s{0};
  http::Engine e;
  e.group("/api/v1", Auth(std::string(testing::kTestJwtSecret), database().pool_ptr(), {}, {},
                          [&] { return start + std::chrono::seconds(offset_s.load()); }))
      .GET("/sites", [](http::Context& c) { c.ok(nullptr); });
  auto call = [&](const std::string& token) {
    http::Request req;
    req.method = "GET";
    req.target = "/api/v1/sites";
    req.peer_ip = ip;
    req.headers.set("Host", "panel.example");
    req.headers.set("Authorization", "Bearer " + token);
    return e.dispatch(req);
  };

  const std::string token = id.token(*user, {.expires_in = 60s});
  EXPECT_EQ(call(token).status, 200);
  EXPECT_EQ(call(token).status, 200);
  // Moves the clock past the expiry while the token is already known from the two calls before.
  offset_s = 61;
  auto r = call(token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, envelope("token has invalid claims: token is expired", "Token has expired"));
  // With the clock set back the same text passes again, so the refusal was a matter of the time
  // and was not stored as a verdict on the token.
  offset_s = 0;
  EXPECT_EQ(call(token).status, 200);

  // The same header and claims under another signature are another token.
  const std::string signed_part = token.substr(0, token.rfind('.') + 1);
  std::string tampered = token;
  // Changing the first character surely changes the signature's bytes. The last one would be a
  // poor choice: of the six bits of the 43rd character of an HS256 signature two are unused, so
  // another letter could decode to the same bytes.
  char& first = tampered[signed_part.size()];
  first = first == 'A' ? 'B' : 'A';
  // Three other signatures: one character changed, one much too short, and a well-formed one made
  // with a different secret.
  for (const std::string& other :
       {tampered, signed_part + "AAAA",
        Identity(pool(), "another secret").token(*user, {.expires_in = 60s})}) {
    r = call(other);
    EXPECT_EQ(r.status, 401) << other;
    EXPECT_EQ(r.body, envelope("token signature is invalid: signature is invalid", "Invalid token"))
        << other;
  }

  // Refused while early, taken once its time has come.
  const std::string early = id.token(*user, {.not_before_in = 30s});
  r = call(early);
  EXPECT_EQ(r.body, envelope("token has invalid claims: token is not valid yet",
                             "Token not yet valid"));
  // The token that was refused at 0 s is sent unchanged at 31 s, one second after its start.
  offset_s = 31;
  EXPECT_EQ(call(early).status, 200);

  // The user row is read on every use of a known token.
  ASSERT_TRUE(pool().exec("UPDATE users SET active = false WHERE id = $1", {user->id}));
  // Back to the time at which the token was accepted, so the refusal can come only from the user
  // row.
  offset_s = 0;
  r = call(token);
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("account_inactive"), std::string::npos) << r.body;
}

TEST_F(AuthTest, SchemeCaseAndHmacFamily) {
  auto user = id.user({.role = "reseller"});
  ASSERT_TRUE(user);
  // The scheme is matched without regard to case; the blank after it is still required.
  for (std::string scheme : {"Bearer", "bearer", "BEARER", "bEaReR"}) {
    auto r = bearer(scheme + " " + id.token(*user));
    EXPECT_EQ(r.status, 200) << scheme << " " << r.body;
  }
  // All three HMAC variants are accepted under the same secret, whichever one the token names.
  for (std::string alg : {"HS256", "HS384", "HS512"}) {
    auto r = bearer(id.bearer(*user, {.alg = alg}));
    EXPECT_EQ(r.status, 200) << alg << " " << r.body;
  }
  // The claims reach the handler as issued.
  auto customer = id.user({.role = "customer"});
  ASSERT_TRUE(customer);
  // The token below names this customer, and the middleware checks that it belongs to the user, so
  // the row has to exist.
  const uint64_t customer_id = customer_row(customer->id);
  auto actor = id.user({.role = "admin"});
  ASSERT_TRUE(actor);
  // A token as it looks while an admin acts as the customer: the user and role are the customer's,
  // and the actor and the actor's role stand beside them.
  auto r = bearer(id.bearer(*customer, {.customer_id = customer_id,
                                        .impersonated_by = actor->id,
                                        .original_role = "admin"}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  EXPECT_EQ(d.at("user_id").to_number<uint64_t>(), customer->id);
  EXPECT_EQ(d.at("email").as_string(), customer->email);
  EXPECT_EQ(d.at("role").as_string(), "customer");
  EXPECT_EQ(d.at("customer_id").to_number<uint64_t>(), customer_id);
  EXPECT_EQ(d.at("impersonated_by").to_number<uint64_t>(), actor->id);
  EXPECT_EQ(d.at("original_role").as_string(), "admin");
  // An impersonation lasts only while the user who started it is active.
  ASSERT_TRUE(pool().exec("UPDATE users SET active = false WHERE id = $1", {actor->id}));
  r = bearer(id.bearer(*customer, {.customer_id = customer_id,
                                   .impersonated_by = actor->id,
                                   .original_role = "admin"}));
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_NE(r.body.find("account_inactive"), std::string::npos) << r.body;
}

// Every shape of token (with or without a customer link, impersonated or
// not) reads its user with a statement that PostgreSQL plans once per
// connection, not on every request as a catch-all made it; and each shape
// still makes its own checks.
TEST_F(AuthTest, EveryTokenShapeIsCheckedByAStatementPlannedOnce) {
  auto reseller = id.user({.role = "reseller"});
  auto customer = id.user({.role = "customer"});
  auto actor = id.user({.role = "admin"});
  ASSERT_TRUE(reseller && customer && actor);
  const uint64_t customer_id = customer_row(customer->id);
  // In this order: plain, with a customer link, impersonated, and both. The checks below refer to
  // them by index.
  const std::string shapes[] = {
      id.bearer(*reseller),
      id.bearer(*customer, {.customer_id = customer_id}),
      id.bearer(*reseller, {.impersonated_by = actor->id, .original_role = "admin"}),
      id.bearer(*customer, {.customer_id = customer_id,
                            .impersonated_by = actor->id,
                            .original_role = "admin"}),
  };
  // A piece of the statement's text by which its counters are found; it has to match the
  // middleware's query.
  constexpr std::string_view kUserRead = "FROM users u LEFT JOIN user_sessions s";
  // The counters may already hold the reads of other requests, so only the growth from here on is
  // judged.
  const auto plans0 = testing::StatementPlans(pool(), kUserRead);
  const auto calls0 = testing::StatementCalls(pool(), kUserRead);
  ASSERT_TRUE(plans0 && calls0);
  for (int i = 0; i < 15; ++i)
    for (const auto& token : shapes) ASSERT_EQ(bearer(token).status, 200) << token;
  // 15 rounds with four tokens are 60 requests, each reading its user exactly once.
  EXPECT_EQ(*testing::StatementCalls(pool(), kUserRead) - *calls0, 60);
  // Some five custom plans and a generic one for each of the four shapes.
  EXPECT_LE(*testing::StatementPlans(pool(), kUserRead) - *plans0, 4 * 6);

  // An impersonation without a customer link ends with its actor too.
  ASSERT_TRUE(pool().exec("UPDATE users SET active = false WHERE id = $1", {actor->id}));
  // The two impersonated shapes name the switched-off actor; the other two do not mention it and
  // still pass below.
  for (const auto& token : {shapes[2], shapes[3]}) {
    auto r = bearer(token);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.body, envelope("account_inactive", "Your account has been deactivated"));
  }
  EXPECT_EQ(bearer(shapes[0]).status, 200);
  EXPECT_EQ(bearer(shapes[1]).status, 200);
}

TEST_F(AuthTest, UserStateRefusals) {
  auto gone = id.user();
  auto inactive = id.user({.active = false});
  auto raised = id.user({.password_version = 3});
  ASSERT_TRUE(gone && inactive && raised);
  // Signed while the user still existed; only then is the row deleted.
  const std::string gone_token = id.bearer(*gone);
  ASSERT_TRUE(pool().exec("DELETE FROM users WHERE id = $1", {gone->id}));
  const std::string kInvalidated = "Your session has been invalidated. Please log in again.";
  // The first two cases differ in the user row: missing or inactive. In the others the row is at
  // password version 3 and the token carries 2 or 0.
  struct Case {
    std::string header;
    std::string error, message;
  } cases[] = {
      {gone_token, "user_not_found", "User account no longer exists"},
      {id.bearer(*inactive), "account_inactive", "Your account has been deactivated"},
      // Issued before the password change, with and without a session.
      {id.bearer(*raised, {.password_version = 2}), "token_invalidated", kInvalidated},
      {id.bearer(*raised, {.password_version = 0}), "token_invalidated", kInvalidated},
      {"Bearer " + *id.login_token(*raised, {.password_version = 2}), "token_invalidated",
       kInvalidated},
  };
  for (const auto& c : cases) {
    auto r = bearer(c.header);
    EXPECT_EQ(r.status, 401) << c.error;
    EXPECT_EQ(r.body, envelope(c.error, c.message)) << c.error;
  }
  EXPECT_EQ(handler_runs, 0);
  // Without an override the token carries the user's present password version, which shows that
  // the refusals above came from the number alone.
  EXPECT_EQ(bearer(id.bearer(*raised)).status, 200);
}

// An account whose role or customer link changed must log in again: the
// old token is refused like one of an older password version, and the
// next login carries the new role.
TEST_F(AuthTest, ChangedRoleOrCustomerLinkInvalidatesTheToken) {
  auto admin = id.user({.role = "admin"});
  auto customer = id.user({.role = "customer"});
  auto other = id.user({.role = "customer"});
  ASSERT_TRUE(admin && customer && other);
  const uint64_t own = customer_row(customer->id);
  const uint64_t foreign = customer_row(other->id);
  const std::string admin_token = id.bearer(*admin);
  // Shows that the token opened the admin route before the change.
  ASSERT_EQ(bearer(admin_token, "/api/v1/admin/users").status, 200);
  ASSERT_TRUE(pool().exec("UPDATE users SET role = 'customer' WHERE id = $1", {admin->id}));
  // Keeps the record in memory in step with the row, as the tokens signed from it below must carry
  // the new role.
  admin->role = "customer";
  // The request above ran the handler once; from zero on, the check after the loop covers just the
  // refused cases.
  handler_runs = 0;
  const std::string kInvalidated = "Your session has been invalidated. Please log in again.";
  // All cases must end in Auth with 401. The two-role gate shows this best: the role in the old
  // token would satisfy it, yet the request does not get that far.
  struct Case {
    std::string name;
    std::string header;
    std::string target;
  } cases[] = {
      {"demoted admin, admin route", admin_token, "/api/v1/admin/users"},
      {"demoted admin, user route", admin_token, "/api/v1/sites"},
      {"demoted admin, allowed by a two-role gate", admin_token, "/api/v1/auth/webhooks/list"},
      {"token claims another role", id.bearer(*customer, {.role = std::string("reseller")}),
       "/api/v1/sites"},
      {"customer of another user", id.bearer(*customer, {.customer_id = foreign}), "/api/v1/sites"},
      {"customer that does not exist", id.bearer(*customer, {.customer_id = foreign + own + 100}),
       "/api/v1/sites"},
  };
  for (const auto& c : cases) {
    auto r = bearer(c.header, c.target);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, envelope("token_invalidated", kInvalidated)) << c.name;
  }
  EXPECT_EQ(handler_runs, 0);
  // A fresh token with the new role meets the role gate.
  auto fresh = bearer(id.bearer(*admin), "/api/v1/admin/users");
  EXPECT_EQ(fresh.status, 403);
  EXPECT_EQ(fresh.body, envelope("insufficient permissions",
                                 "You do not have permission to access this resource"));
  EXPECT_EQ(bearer(id.bearer(*admin)).status, 200);
  EXPECT_EQ(bearer(id.bearer(*customer, {.customer_id = own})).status, 200);
  // The customer row goes away: the token that names it goes with it.
  ASSERT_TRUE(pool().exec("DELETE FROM customers WHERE id = $1", {own}));
  // Signed anew with the same link, so it is the missing customers row that refuses it and not the
  // token's age.
  EXPECT_EQ(bearer(id.bearer(*customer, {.customer_id = own})).status, 401);
}

TEST_F(AuthTest, SessionChecks) {
  auto user = id.user();
  ASSERT_TRUE(user);
  // Three ways of having no live session: revoked a minute ago, deleted, and an id that was not
  // issued in this test. The answer is the same for all three.
  auto revoked = id.session(*user, {.revoked_at = Time::now() + -1min});
  auto deleted = id.session(*user);
  auto live = id.session(*user);
  ASSERT_TRUE(revoked && deleted && live);
  ASSERT_TRUE(pool().exec("DELETE FROM user_sessions WHERE id = $1", {deleted->id}));
  const std::string kInvalidated = "Your session has been invalidated. Please log in again.";
  for (const auto& jti : {revoked->id, deleted->id, std::string(64, 'f')}) {
    // The session's id travels in the token as its jti claim; user and password version are in
    // order here.
    auto r = bearer(id.bearer(*user, {.jti = jti}));
    EXPECT_EQ(r.status, 401) << jti;
    EXPECT_EQ(r.body, envelope("token_invalidated", kInvalidated)) << jti;
  }
  EXPECT_EQ(bearer(id.bearer(*user, {.jti = live->id})).status, 200);
  // A token without a session id skips the session check.
  EXPECT_EQ(bearer(id.bearer(*user)).status, 200);
}

TEST_F(AuthTest, SessionLastSeenWrittenAtMostEveryFiveMinutes) {
  auto user = id.user();
  ASSERT_TRUE(user);
  const Time now = Time::now();
  // The two sessions lie a minute to either side of the five-minute mark: four minutes is too
  // recent to be written again, six is due.
  const Time four_ago = now + -std::chrono::duration_cast<Time::Micros>(4min);
  const Time six_ago = now + -std::chrono::duration_cast<Time::Micros>(6min);
  auto recent = id.session(*user, {.last_seen_at = four_ago});
  auto stale = id.session(*user, {.last_seen_at = six_ago});
  ASSERT_TRUE(recent && stale);
  EXPECT_EQ(bearer(id.bearer(*user, {.jti = recent->id})).status, 200);
  EXPECT_EQ(bearer(id.bearer(*user, {.jti = stale->id})).status, 200);
  ASSERT_TRUE(touches->wait_idle(10s));
  // A failed query gives a default Time, which matches neither of the expected values.
  auto seen = [&](const std::string& sid) {
    auto r = pool().exec("SELECT last_seen_at FROM user_sessions WHERE id = $1", {sid});
    return r ? r->get<Time>(0, 0) : Time();
  };
  // Equal to the microsecond, so the row was left alone and not rewritten with a nearby time.
  EXPECT_EQ(seen(recent->id), four_ago);
  EXPECT_GE(seen(stale->id), now);
}

TEST_F(AuthTest, TwoFactorSetupPolicy) {
  auto user = id.user();
  ASSERT_TRUE(user);
  // The token says that two-factor setup is due and the user row says that it has not been done;
  // both together lead to the 403.
  const std::string token = id.bearer(*user, {.setup_2fa_required = true});
  auto r = bearer(token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, envelope("2fa_setup_required",
                             "Two-factor authentication is required by policy. Set up 2FA to "
                             "continue."));
  // Only a path that ends with an allowed suffix passes.
  EXPECT_EQ(bearer(token, "/api/v1/auth/me/extra").status, 403);
  // What a user needs to complete the setup, look at the own account or log out.
  const std::pair<std::string, std::string> allowed[] = {{"GET", "/api/v1/auth/me"},
                                                         {"POST", "/api/v1/auth/logout"},
                                                         {"POST", "/api/v1/auth/2fa/setup"},
                                                         {"POST", "/api/v1/auth/2fa/confirm"},
                                                         {"POST", "/api/v1/auth/2fa/disable"}};
  for (const auto& [method, path] : allowed)
    EXPECT_EQ(bearer(token, path, method).status, 200) << path;
  // Paths that end in an allowed suffix only after decoding, or inside a
  // parameter, are judged by the route they matched.
  auto admin = id.user({.role = "admin"});
  ASSERT_TRUE(admin);
  const std::string admin_token = id.bearer(*admin, {.setup_2fa_required = true});
  // %2F decodes to a slash, so the first path becomes "/api/v1/sites/1/auth/me" but has matched
  // "/sites/:id", whose pattern ends in no allowed suffix. The DELETE is sent with the admin's
  // token, so that the answer cannot come from the role gate.
  const std::tuple<std::string, std::string, std::string> tricks[] = {
      {"GET", "/api/v1/sites/1%2Fauth%2Fme", token},
      {"GET", "/api/v1/ext/1/auth/me", token},
      {"POST", "/api/v1/ext/1/auth/logout", token},
      {"DELETE", "/api/v1/admin/customers/1%2Fauth%2Fme", admin_token},
  };
  for (const auto& [method, path, t] : tricks) {
    auto r = bearer(t, path, method);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_NE(r.body.find("2fa_setup_required"), std::string::npos) << path;
  }
  // The five allowed requests and no other reached the handler.
  EXPECT_EQ(handler_runs, 5);
  // The row is read at each request, so the old token with its demand for setup passes as soon as
  // two-factor is enabled, on paths refused before as well.
  ASSERT_TRUE(pool().exec("UPDATE users SET totp_enabled = true WHERE id = $1", {user->id}));
  EXPECT_EQ(bearer(token).status, 200);
  EXPECT_EQ(bearer(token, "/api/v1/ext/1/auth/me").status, 200);
}

TEST_F(AuthTest, OverTheWire) {
  auto user = id.user();
  ASSERT_TRUE(user);
  auto key = id.api_key(*user);
  ASSERT_TRUE(key);
  // The same engine as in the other tests, now behind a real socket, so header parsing and the
  // peer address come from the HTTP server.
  testing::TestServer server(engine);
  testing::HttpClient client(server.port());
  ASSERT_TRUE(client.connect());
  auto r = client.get("/api/v1/sites", {{"authorization", id.bearer(*user)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // Header names are matched in any case; the key wins over the token.
  r = client.get("/api/v1/sites", {{"x-api-key", key->key}, {"Authorization", "Bearer junk"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The second blank is inside the value and must survive the header parsing; the token then
  // starts with a blank and is refused as in the dispatched test.
  r = client.get("/api/v1/sites", {{"Authorization", "Bearer  " + id.token(*user)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(boost::json::parse(r->body).at("message").as_string(), "Invalid token");
  // The peer of a real connection is loopback: its failures count for it.
  r = client.get("/api/v1/sites", {{"X-API-Key", "guess"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // An exact count, so it relies on no other test leaving failures for the loopback address.
  EXPECT_EQ(failures_of(pool(), "127.0.0.1"), 1);
  ASSERT_TRUE(server.stop());
}

// A burst far beyond the pool's size reuses the pool's connections: no
// more than max_open are ever opened over two bursts, and none is closed
// between them.
TEST_F(AuthTest, TwoHundredAtOnceOpenNoConnectionBeyondMaxOpen) {
  auto user = id.user();
  ASSERT_TRUE(user);
  auto session = id.session(*user);
  ASSERT_TRUE(session);
  // With a session id in the token the request checks the session too, as a real login would.
  const std::string token = id.bearer(*user, {.jti = session->id});
  testing::TestServer server(engine);
  // Opens 200 client connections first and then sends on all of them, so the requests compete for
  // the pool at the same time.
  auto burst = [&] {
    testing::Burst clients(server.port(), 200);
    EXPECT_TRUE(clients.connected());
    return clients.get("/api/v1/sites", {{"Authorization", token}});
  };
  // Earlier work may have left connections open, so the limits below are reckoned from this state.
  const db::PoolStats before = pool().stats();
  const int max_open = pool().options().max_open;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(burst(), 200);
  const db::PoolStats first = pool().stats();
  EXPECT_LE(first.open, max_open);
  // Only the free room may be filled: with a maximum of 10 and 2 already open, at most 8 may be
  // added. A higher number would mean that connections were closed and opened again.
  EXPECT_LE(first.opened - before.opened, uint64_t(max_open - before.open));
  EXPECT_EQ(burst(), 200);
  // How many the first burst needed depends on how its requests met; both
  // together never open more than the pool may hold, and none is closed
  // between them while both fit in the pool's idle grace (a connection
  // given back early in a slow first burst and not wanted again may
  // rightly be closed as surplus).
  const db::PoolStats second = pool().stats();
  EXPECT_LE(second.open, max_open);
  if (std::chrono::steady_clock::now() - began < pool().options().idle_grace) {
    EXPECT_LE(second.opened - before.opened, uint64_t(max_open - before.open));
    EXPECT_EQ(second.closed_surplus, first.closed_surplus)
        << "connections of the first burst were closed";
  }
  ASSERT_TRUE(server.stop());
}

// --- role gate --------------------------------------------------------------------

TEST_F(AuthTest, RoleGate) {
  auto admin = id.user({.role = "admin"});
  auto reseller = id.user({.role = "reseller"});
  auto customer = id.user({.role = "customer"});
  ASSERT_TRUE(admin && reseller && customer);
  const std::string denied =
      envelope("insufficient permissions", "You do not have permission to access this resource");
  EXPECT_EQ(bearer(id.bearer(*admin), "/api/v1/admin/users").status, 200);
  // The pointers let one loop use both users, which are held in separate results.
  for (const auto* u : {&*reseller, &*customer}) {
    auto r = bearer(id.bearer(*u), "/api/v1/admin/users");
    EXPECT_EQ(r.status, 403) << u->role;
    EXPECT_EQ(r.body, denied);
  }
  EXPECT_EQ(bearer(id.bearer(*admin), "/api/v1/auth/webhooks/list").status, 200);
  EXPECT_EQ(bearer(id.bearer(*reseller), "/api/v1/auth/webhooks/list").status, 200);
  EXPECT_EQ(bearer(id.bearer(*customer), "/api/v1/auth/webhooks/list").status, 403);
  // The role of an API-key caller is the owner's.
  auto key = id.api_key(*customer);
  ASSERT_TRUE(key);
  // The key itself is valid, so the 403 shows that the gate sees the owner's role.
  EXPECT_EQ(with_key(key->key, "/api/v1/admin/users").status, 403);

  // Without Auth in front, every request is refused.
  const int before = handler_runs;
  for (const auto* u : {&*admin, &*customer}) {
    auto r = bearer(id.bearer(*u), "/ungated/x");
    // The tokens are good, but nothing has read them on this route. The gate finds no claims and
    // answers 401, even for the admin.
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, envelope("not authenticated", "Authentication required"));
  }
  EXPECT_EQ(handler_runs, before);
}

TEST(GetClaims, AbsentOrOfAnotherType) {
  http::Request req;
  req.method = "GET";
  req.target = "/";
  http::Response res;
  http::Context c(req, res);
  EXPECT_EQ(GetClaims(c), nullptr);
  // A value of another type under the same key must give null, not be read as claims.
  c.set("user_claims", std::string("admin"));
  EXPECT_EQ(GetClaims(c), nullptr);
  // Replaces the string stored before under this key.
  c.set("user_claims", Claims{.user_id = 4, .role = "admin"});
  ASSERT_NE(GetClaims(c), nullptr);
  EXPECT_EQ(GetClaims(c)->user_id, 4u);
}

// --- token verification ------------------------------------------------------------

TEST(ParseToken, ErrorTexts) {
  const std::string secret = "s3cret";
  // The expiry lies in the year 2100, so no case here fails because of its time.
  const std::string body = R"({"user_id":1,"email":"a@b","role":"admin","exp":4102444800})";
  // The texts are compared in full, as callers see them in the error member. A missing or non-text
  // alg is "unspecified", an unknown name "unavailable". An HS256 signature of 32 bytes takes 43
  // characters without padding, so an appended "=" is the illegal byte 43, counted from zero.
  struct Case {
    std::string token;
    std::string text;
  } cases[] = {
      {"", "token is malformed: token contains an invalid number of segments"},
      {"a.b", "token is malformed: token contains an invalid number of segments"},
      {"bearer x.y.z", "token is malformed: tokenstring should not contain 'bearer '"},
      {"e30=.e30.",
       "token is malformed: could not base64 decode header: illegal base64 data at "
       "input byte 3"},
      {testing::base64url("{") + ".e30.",
       "token is malformed: could not JSON decode header: "
       "unexpected end of JSON input"},
      {testing::base64url("[]") + ".e30.",
       "token is malformed: could not JSON decode header: json: cannot unmarshal array into Go "
       "value of type map[string]interface {}"},
      {testing::base64url(R"({"alg":"HS256"})") + ".e30*.",
       "token is malformed: could not base64 decode claim: illegal base64 data at input byte 3"},
      {testing::sign_jwt(R"({"alg":"HS256"})", R"({"user_id":"1"})", secret),
       "token is malformed: could not JSON decode claim: json: cannot unmarshal string into "
       "field user_id of type uint64"},
      {testing::sign_jwt(R"({"typ":"JWT"})", body, secret),
       "token is unverifiable: signing method (alg) is unspecified"},
      {testing::sign_jwt(R"({"alg":7})", body, secret),
       "token is unverifiable: signing method (alg) is unspecified"},
      {testing::sign_jwt(R"({"alg":"HS257"})", body, secret),
       "token is unverifiable: signing method (alg) is unavailable"},
      {testing::sign_jwt(R"({"alg":"HS256"})", body, secret) + "=",
       "token is malformed: could not base64 decode signature: illegal base64 data at input "
       "byte 43"},
      {testing::sign_jwt(R"({"alg":"HS256"})", body, "other"),
       "token signature is invalid: signature is invalid"},
  };
  for (const auto& c : cases) {
    auto r = ParseToken(c.token, secret);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().text, c.text) << c.token;
    // The other two kinds belong to the time checks, which are tested below.
    EXPECT_EQ(r.error().kind, TokenFailure::kInvalid) << c.token;
  }
}

TEST(ParseToken, TimesWithoutLeeway) {
  const std::string secret = "s3cret";
  // A fixed instant of 1800000000 seconds, passed to ParseToken as the current time, so the limits
  // can be tested to the second.
  const Time now = Time::from_unix_micros(1'800'000'000'000'000);
  // Appends the given members behind user_id, so each text starts with a comma.
  auto token = [&](std::string times) {
    return testing::sign_jwt(R"({"alg":"HS256"})", R"({"user_id":1)" + times + "}", secret);
  };
  // With now at 1800000000, an exp one second later is valid and one equal to now has expired;
  // 1800000000.9 is cut to the same second and has expired too. An nbf equal to now is already
  // valid. If both times fail, the text names both and the kind is kExpired. The kind of the
  // accepted rows is not looked at.
  struct Case {
    std::string times;
    bool ok;
    TokenFailure kind;
    std::string text;
  } cases[] = {
      {R"(,"exp":1800000001)", true, {}, ""},
      // Expiry at the current instant has passed; fractions are cut.
      {R"(,"exp":1800000000)", false, TokenFailure::kExpired,
       "token has invalid claims: token is expired"},
      {R"(,"exp":1800000000.9)", false, TokenFailure::kExpired,
       "token has invalid claims: token is expired"},
      {R"(,"exp":1800000100,"nbf":1800000000)", true, {}, ""},
      {R"(,"exp":1800000100,"nbf":1800000001)", false, TokenFailure::kNotYetValid,
       "token has invalid claims: token is not valid yet"},
      {R"(,"exp":1700000000,"nbf":1800000001)", false, TokenFailure::kExpired,
       "token has invalid claims: token is expired, token is not valid yet"},
      {R"(,"nbf":1)", false, TokenFailure::kInvalid,
       "token has invalid claims: token is missing required claim: exp claim is required"},
      {R"(,"exp":"1800000100")", false, TokenFailure::kInvalid,
       "token is malformed: could not JSON decode claim: json: cannot unmarshal string into "
       "field exp of type float64"},
  };
  for (const auto& c : cases) {
    auto r = ParseToken(token(c.times), secret, now);
    EXPECT_EQ(bool(r), c.ok) << c.times;
    if (!r) {
      EXPECT_EQ(r.error().kind, c.kind) << c.times;
      EXPECT_EQ(r.error().text, c.text) << c.times;
    }
  }
}

TEST(ParseToken, SignedClaimsRoundTrip) {
  // Nearly all members carry a value, so that one lost in signing or parsing shows up in the
  // comparison.
  Claims in{.user_id = 12,
            .email = "x@example.test",
            .role = "customer",
            .customer_id = 3,
            .purpose = "",
            .impersonated_by = 9,
            .original_role = "reseller",
            .password_version = 4,
            .setup_2fa_required = true,
            .iss = "zorvik",
            .aud = {"panel"},
            .exp = 4102444800,
            .iat = 1700000000,
            .jti = std::string(64, 'a')};
  for (auto m : {SigningMethod::kHS256, SigningMethod::kHS384, SigningMethod::kHS512}) {
    auto out = ParseToken(SignToken(in, "k", m), "k");
    ASSERT_TRUE(out) << out.error().text;
    // Compared through their JSON, which covers whatever members the encoder writes without
    // listing them here.
    EXPECT_EQ(json::encode(*out), json::encode(in));
    // The secrets differ only in letter case, which must be enough to refuse the token.
    EXPECT_FALSE(ParseToken(SignToken(in, "k", m), "K"));
  }
  // Empty members stay out of the token.
  const std::string t = SignToken(Claims{.user_id = 1, .role = "admin", .exp = 4102444800}, "k");
  auto payload = ParseToken(t, "k");
  ASSERT_TRUE(payload);
  // The e-mail is written even when empty, unlike customer_id, jti and the other unset members.
  EXPECT_EQ(json::encode(*payload), R"({"user_id":1,"email":"","role":"admin","exp":4102444800})");
  // Claim names match regardless of letter case, as the issuer's decoder does.
  auto mixed =
      ParseToken(testing::sign_jwt(R"({"alg":"HS256"})",
                                   R"({"User_ID":5,"ROLE":"admin","exp":4102444800})", "k"),
                 "k");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->user_id, 5u);
  EXPECT_EQ(mixed->role, "admin");
  // An empty secret verifies nothing.
  EXPECT_FALSE(
      ParseToken(testing::sign_jwt(R"({"alg":"HS256"})", R"({"exp":4102444800})", ""), ""));
}

TEST(TwoFASetupAllowed, RoutePatterns) {
  // The last of these shows that only the end of the route counts, not what stands before it.
  for (auto p : {"/api/v1/auth/2fa/setup", "/api/v1/auth/2fa/confirm", "/api/v1/auth/2fa/disable",
                 "/api/v1/auth/me", "/api/v1/auth/logout", "/x/auth/me"})
    EXPECT_TRUE(TwoFASetupAllowed(p)) << p;
  // Near misses: a slash after the suffix, a longer word, the 2fa path without an action, patterns
  // that end in a parameter, and no route at all.
  for (auto p : {"/api/v1/auth/me/", "/api/v1/auth/meta", "/api/v1/sites", "/api/v1/auth/2fa",
                 "/api/v1/sites/:id", "/api/v1/ext/*path", "/api/v1/admin/customers/:id", ""})
    EXPECT_FALSE(TwoFASetupAllowed(p)) << p;
}

// --- brute-force guard ------------------------------------------------------------

class BruteForceTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ip = fresh_ip();
  }
  void TearDown() override {
    (void)pool().exec("DELETE FROM panel_settings WHERE key LIKE 'login_%'");
  }
  // Writes straight to the table. The upsert lets the cases of one test overwrite each other's
  // values.
  void setting(std::string_view key, std::string_view value) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES ($1, $2, now(), "
        "now()) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
        {key, value}));
  }
  // Takes fractions: 4.5 minutes become 270000000 microseconds after the base.
  static Time at_minute(Time base, double m) {
    return base + Time::Micros(int64_t(m * 60'000'000));
  }
  std::string ip;
  // The guard's functions take the time as an argument, so windows of minutes and days are tested
  // without waiting. Attempts and checks of a test must both use times around this one, or they
  // miss each other's window.
  const Time t0 = Time::from_unix_micros(1'900'000'000'000'000);
};

TEST_F(BruteForceTest, SlidingWindow) {
  // Each round checks before it records, so the fifth check, with four failures on record, is
  // still open.
  for (int m = 0; m < 5; ++m) {
    EXPECT_FALSE(CheckBruteForce(pool(), ip, at_minute(t0, m)).locked) << m;
    RecordLoginAttempt(pool(), ip, "a@example.test", false, at_minute(t0, m));
  }
  // Locked until the first failure leaves the 15-minute window.
  auto s = CheckBruteForce(pool(), ip, at_minute(t0, 4.5));
  EXPECT_TRUE(s.locked);
  // The failure of minute 0 leaves the window at minute 15; from 4.5 that is 10.5 minutes, or 630
  // seconds.
  EXPECT_EQ(s.remaining_seconds, 630);
  s = CheckBruteForce(pool(), ip, at_minute(t0, 14) + Time::Micros(1));
  EXPECT_TRUE(s.locked);
  EXPECT_EQ(s.remaining_seconds, 60);  // 59.999999 s rounded up
  // A failure exactly 15 minutes old no longer counts, which leaves the four of minutes 1 to 4.
  EXPECT_FALSE(CheckBruteForce(pool(), ip, at_minute(t0, 15)).locked);
  // One more failure brings the window back to five: locked again until
  // the failure of minute 1 leaves it.
  RecordLoginAttempt(pool(), ip, "a@example.test", false, at_minute(t0, 15));
  s = CheckBruteForce(pool(), ip, at_minute(t0, 15));
  EXPECT_TRUE(s.locked);
  // The window now holds minutes 1, 2, 3, 4 and 15. The oldest leaves at minute 16, 60 seconds
  // from here.
  EXPECT_EQ(s.remaining_seconds, 60);
  // The e-mail plays no part; other addresses are not affected.
  EXPECT_FALSE(CheckBruteForce(pool(), fresh_ip(), at_minute(t0, 15)).locked);
}

TEST_F(BruteForceTest, EmailPlaysNoPartInTheDecision) {
  // Five different accounts tried from one address lock that address.
  for (int i = 0; i < 5; ++i)
    RecordLoginAttempt(pool(), ip, "u" + std::to_string(i) + "@example.test", false, t0);
  EXPECT_TRUE(CheckBruteForce(pool(), ip, t0).locked);
  std::vector<std::string> ips;
  // The reverse: one account tried from five addresses leaves each of them with a single failure
  // and locks none.
  for (int i = 0; i < 5; ++i) {
    ips.push_back(fresh_ip());
    RecordLoginAttempt(pool(), ips.back(), "one@example.test", false, t0);
  }
  for (const auto& other : ips) EXPECT_FALSE(CheckBruteForce(pool(), other, t0).locked);
}

TEST_F(BruteForceTest, SuccessClearsOnlyThatAccountsFailuresOfTheAddress) {
  const std::string other_ip = fresh_ip();
  const Time old = t0 + -std::chrono::duration_cast<Time::Micros>(48h);
  RecordLoginAttempt(pool(), ip, "me@example.test", false, old);  // beyond the window too
  RecordLoginAttempt(pool(), ip, "me@example.test", false, t0);
  RecordLoginAttempt(pool(), ip, "victim@example.test", false, t0);
  RecordLoginAttempt(pool(), other_ip, "me@example.test", false, t0);
  RecordLoginAttempt(pool(), ip, "", true, t0);  // an API key: clears nothing
  // The two failures of "me" and the one of "victim"; the success without an e-mail removed none
  // of them.
  EXPECT_EQ(failures_of(pool(), ip), 3);
  // Removes both failures of "me" at this address, the one from 48 hours ago included. The
  // victim's failure and the one at the other address stay.
  RecordLoginAttempt(pool(), ip, "me@example.test", true, t0);
  EXPECT_EQ(failures_of(pool(), ip), 1);
  EXPECT_EQ(failures_of(pool(), other_ip), 1);
  // false sorts before true, so the remaining failure comes first, followed by the two successes
  // ordered by e-mail, the empty one ahead.
  auto rows = pool().exec(
      "SELECT email, success FROM login_attempts WHERE ip = $1 ORDER BY success, email", {ip});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3);
  EXPECT_EQ(rows->get<std::string>(0, 0), "victim@example.test");
  EXPECT_EQ(rows->get<std::string>(1, 0), "");  // the success rows stay
  EXPECT_EQ(rows->get<std::string>(2, 0), "me@example.test");
}

TEST_F(BruteForceTest, AlertOnceWhenTheLimitIsReached) {
  std::vector<std::pair<std::string, std::string>> alerts;
  const services::FailedLoginsAlert alert = [&](const std::string& email, const std::string& addr) {
    alerts.emplace_back(email, addr);
  };
  // Seven failures six seconds apart. The limit is reached by the fifth, at i == 4, which alone
  // has no e-mail; the sixth and seventh must not alert again.
  for (int i = 0; i < 7; ++i)
    RecordLoginAttempt(pool(), ip, i == 4 ? "" : "x@example.test", false, at_minute(t0, i * 0.1),
                       alert);
  ASSERT_EQ(alerts.size(), 1u);
  // The empty e-mail shows that the alert came from the fifth attempt and carries that attempt's
  // data.
  EXPECT_EQ(alerts[0], std::make_pair(std::string(), ip));
}

TEST_F(BruteForceTest, Settings) {
  // Accepted are 1 to 100 attempts and 1 to 1440 minutes. Anything beyond, a fraction, a leading
  // blank or other text gives the default of 5 or 15, while a plus sign is allowed.
  struct Case {
    std::string max, minutes;
    int64_t limit, window_minutes;
  } cases[] = {
      {"0", "1441", 5, 15},       {"101", "0", 5, 15}, {"abc", "15.5", 5, 15}, {" 3", "", 5, 15},
      {"100", "1440", 100, 1440}, {"1", "1", 1, 1},    {"+2", "30", 2, 30},
  };
  for (const auto& c : cases) {
    setting("login_max_attempts", c.max);
    setting("login_lockout_minutes", c.minutes);
    const std::string addr = fresh_ip();
    // One failure short of the limit: 99 for a limit of 100, none for a limit of 1.
    for (int64_t i = 0; i < c.limit - 1; ++i) RecordLoginAttempt(pool(), addr, "", false, t0);
    EXPECT_FALSE(CheckBruteForce(pool(), addr, t0).locked) << c.max << "/" << c.minutes;
    RecordLoginAttempt(pool(), addr, "", false, t0);
    auto s = CheckBruteForce(pool(), addr, t0);
    EXPECT_TRUE(s.locked) << c.max << "/" << c.minutes;
    // Failures and check share the instant t0, so the whole window is left: 30 minutes give
    // exactly 1800 seconds.
    EXPECT_EQ(s.remaining_seconds, c.window_minutes * 60) << c.max << "/" << c.minutes;
  }
}

TEST(BruteForceMessage, RoundsMinutesUp) {
  // 61 seconds are told as two minutes, so that nobody is asked back too early. Even 0 seconds
  // gives one minute, and one minute is written in the singular.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "Too many login attempts. Please wait 1 minute."},
      {30, "Too many login attempts. Please wait 1 minute."},
      {60, "Too many login attempts. Please wait 1 minute."},
      {61, "Too many login attempts. Please wait 2 minutes."},
      {900, "Too many login attempts. Please wait 15 minutes."},
      {86400, "Too many login attempts. Please wait 1440 minutes."},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(BruteForceMessage(s), text) << s;
}

}  // namespace
}  // namespace zorvik::middleware
