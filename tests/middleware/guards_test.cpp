// Tests of the request guards: the administrators' IP allow-list, maintenance
// mode and the rate limit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "db/schema.h"
#include "http/engine.h"
#include "middleware/auth.h"
#include "middleware/ipwhitelist.h"
#include "middleware/maintenance.h"
#include "middleware/ratelimit.h"
#include "services/settings/settings.h"
#include "models/accounts.h"
#include "models/migrate.h"
#include "support/http_client.h"
#include "support/identity.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/test_server.h"
#include "worker/lifecycle.h"

namespace zorvik::middleware {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// --- addresses and networks --------------------------------------------------

TEST(ParseIP, AcceptsPlainLiteralsOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Besides plain addresses the table pins the near misses: a leading zero in an octet, a zone
  // suffix, brackets, surrounding blanks and a prefix length are all refused, not trimmed or
  // ignored.
  const Case cases[] = {
      {"192.0.2.7", true},        {"0.0.0.0", true},
      {"2001:db8::1", true},      {"::1", true},
      {"::ffff:192.0.2.7", true}, {"FE80::1", true},
      {"256.1.1.1", false},       {"192.0.2", false},
      {"192.0.2.07", false},      {"fe80::1%eth0", false},
      {"[::1]", false},           {"", false},
      {" 192.0.2.7", false},      {"192.0.2.7/32", false},
      {"example.com", false},     {"1:2:3:4:5:6:7:8:9", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ParseIP(tc.text).has_value(), tc.ok) << tc.text;

  // Both spellings of one IPv4 address are the same address.
  EXPECT_EQ(ParseIP("::ffff:192.0.2.7"), ParseIP("192.0.2.7"));
  // The optional is dereferenced directly, which is sound because the same texts passed the table
  // above.
  EXPECT_TRUE(ParseIP("192.0.2.7")->is_v4());
  EXPECT_FALSE(ParseIP("2001:db8::1")->is_v4());
  EXPECT_EQ(ParseIP("2001:0DB8:0:0::1"), ParseIP("2001:db8::1"));
  // Only the ::ffff: prefix folds into IPv4. The same four octets behind a bare :: remain a
  // different, IPv6 address.
  EXPECT_NE(ParseIP("::192.0.2.7"), ParseIP("192.0.2.7"));
}

TEST(ParseCIDR, NetworksAndMembership) {
  struct Case {
    const char* net;
    const char* ip;
    bool inside;
  };
  const Case cases[] = {
      {"203.0.113.0/24", "203.0.113.0", true},
      {"203.0.113.0/24", "203.0.113.255", true},
      {"203.0.113.0/24", "203.0.114.0", false},
      {"203.0.113.77/24", "203.0.113.1", true},  // host bits ignored
      {"203.0.113.7/32", "203.0.113.7", true},
      {"203.0.113.7/32", "203.0.113.8", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"203.0.113.0/24", "::ffff:203.0.113.9", true},
      {"::ffff:192.0.2.0/120", "192.0.2.200", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"::/0", "2001:db8::1", true},
      {"::/0", "192.0.2.1", false},  // an IPv6 network holds no IPv4 client
      {"fc00::/7", "fdff::1", true},
      {"fc00::/7", "fe00::1", false},
      {"203.0.113.0/024", "203.0.113.9", true},
  };
  for (const auto& tc : cases) {
    auto net = ParseCIDR(tc.net);
    // Stops here when the text does not parse, because the result is dereferenced below.
    ASSERT_TRUE(net) << tc.net;
    auto ip = ParseIP(tc.ip);
    ASSERT_TRUE(ip) << tc.ip;
    EXPECT_EQ(net->contains(*ip), tc.inside) << tc.net << " " << tc.ip;
  }

  // Lengths above 32 or 128, signs, blanks, missing parts, a shortened address and a number too
  // large for 32 bits all make the whole entry invalid. A leading zero in the length, as in /024
  // above, is accepted.
  for (auto bad : {"203.0.113.0/33", "2001:db8::/129", "203.0.113.0/", "/24", "203.0.113.0/x",
                   "203.0.113.0/24/1", "203.0.113.0/-1", "203.0.113.0/+8", "203.0.113/24",
                   "203.0.113.0 /24", "example.com/24", "203.0.113.0/99999999999"})
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
}

TEST(IPWhitelistAllows, ListFormatAndMatching) {
  struct Case {
    const char* list;
    const char* client;
    bool allowed;
  };
  // The list is the raw setting text and the client is text as well, so both may fail to parse. An
  // entry with a slash is matched as a network and nothing else: "not-a-net/24" does not match a
  // client of the same text, while the slashless "garbage" does.
  const Case cases[] = {
      {"203.0.113.0/24, 198.51.100.7", "203.0.113.99", true},
      {"203.0.113.0/24, 198.51.100.7", "198.51.100.7", true},
      {"203.0.113.0/24, 198.51.100.7", "198.51.100.8", false},
      // One entry per line, Windows line ends, blank lines, stray commas.
      {"192.0.2.1\r\n192.0.2.2\r\n\r\n,,", "192.0.2.2", true},
      {"192.0.2.1\r192.0.2.3", "192.0.2.3", true},
      {"  192.0.2.5\t,\n 198.51.100.0/24 ", "198.51.100.200", true},
      // Blanks do not separate: this is one entry that matches nothing.
      {"192.0.2.1 192.0.2.2", "192.0.2.1", false},
      {"192.0.2.1 192.0.2.2", "192.0.2.2", false},
      // Unicode white space around an entry is trimmed.
      {"\u00a0192.0.2.9\u2003", "192.0.2.9", true},
      // The panel host always gets in, even with an empty list.
      {"", "127.0.0.1", true},
      {"", "::1", true},
      {"", "192.0.2.1", false},
      {"198.51.100.1", "127.0.0.1", true},
      // Only the exact loopback texts; the rest of 127/8 needs an entry.
      {"", "127.0.0.2", false},
      // Compared as addresses when both parse.
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"2001:db8::1", "2001:0db8:0000::1", true},
      {"2001:db8::/48", "2001:db8:0:1::1", true},
      // Invalid entries never match, the rest of the list still applies.
      {"garbage, 192.0.2.9", "192.0.2.9", true},
      {"192.0.2.0/33, 192.0.2.10", "192.0.2.10", true},
      {"192.0.2.0/33", "192.0.2.1", false},
      {"256.0.0.1", "192.0.2.1", false},
      // ... except that unparsable text equals itself.
      {"garbage", "garbage", true},
      {"192.0.2.1", "garbage", false},
      {"not-a-net/24", "not-a-net/24", false},
      {"10.0.0.0/8", "unknown", false},
      {"2001:db8::/32", "192.0.2.1", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(IPWhitelistAllows(tc.list, tc.client), tc.allowed)
        << "list \"" << tc.list << "\" client " << tc.client;
}

TEST(IsPrivateIP, Ranges) {
  struct Case {
    const char* ip;
    bool priv;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"10.1.2.3", true},
      {"10.255.255.255", true},
      {"172.16.0.0", true},
      {"172.20.0.5", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", false},
      {"169.254.0.1", false},
      {"203.0.113.9", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"garbage", false},
      {"", false},
      {"100.64.0.1", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsPrivateIP(tc.ip), tc.priv) << tc.ip;
}

// --- shared fixtures -----------------------------------------------------------

// A clock that moves only when the test says so; steady and wall time move
// together.
class ManualClock {
 public:
  // Takes the lock because a clean-up task or server thread may read the clock while the test
  // moves it.
  void advance(Steady::duration d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }
  Steady::time_point steady() const {
    std::lock_guard lock(mu_);
    return base_ + offset_;
  }
  // Uses the same offset as the steady reading, so one advance() moves window ages and reset times
  // by the same amount. The cast brings the steady clock's unit to the microseconds of Time.
  Time wall() const {
    std::lock_guard lock(mu_);
    return wall_base_ + std::chrono::duration_cast<Time::Micros>(offset_);
  }
  // The returned function keeps a pointer to this clock, so the clock has to outlive every
  // limiter, cache or service that received it.
  SteadyClockFn steady_fn() {
    return [this] { return steady(); };
  }
  // Bound to the clock's lifetime in the same way as steady_fn().
  std::function<Time()> wall_fn() {
    return [this] { return wall(); };
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  Steady::time_point base_ = Steady::now();
  // 2027-01-15T08:00:00.25Z: a fraction, so that whole-second arithmetic
  // shows.
  Time wall_base_ = Time::from_unix_micros(1'800'000'000'250'000);
  Steady::duration offset_{};
};

// Counts statements and can be switched to fail, in front of a real database.
class ProbeExecutor final : public db::Executor {
 public:
  // Keeps a reference without owning it; the pool must live longer than the probe.
  explicit ProbeExecutor(db::Executor& inner) : inner_(inner) {}
  // Atomic because several threads can run statements at once in the shared-refresh tests.
  std::atomic<int> statements{0};
  std::atomic<bool> failing{false};
  // Makes a refresh take a while, so that concurrent callers meet it.
  std::chrono::milliseconds delay{0};

 protected:
  Result<db::Rows> do_exec(std::string_view sql, std::span<const db::Param> params) override {
    // Counted before the failure check, so a failed read counts as a statement too. That is how
    // the tests see whether a retry took place.
    ++statements;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // The tests expect this text unchanged in the error field of the log lines.
    if (failing) return fail("dial tcp 127.0.0.1:5432: connect: connection refused");
    return forward(inner_, sql, params);
  }
  // Scripts pass straight through: they are neither counted nor delayed, and the failure switch
  // does not affect them.
  Status do_exec_script(std::string_view sql) override { return forward_script(inner_, sql); }

 private:
  db::Executor& inner_;
};

// The settings service over an executor that the test keeps.
std::shared_ptr<services::Settings> settings_over(db::Executor& e, SteadyClockFn clock = {}) {
  // The service wants shared ownership, but the executor belongs to the test. The empty deleter
  // satisfies the type without freeing it, so the executor has to stay alive as long as the
  // service does.
  return std::make_shared<services::Settings>(
      std::shared_ptr<db::Executor>(&e, [](db::Executor*) {}), std::move(clock));
}

// Base for tests of a single guard: a fresh panel_settings table, direct SQL access to its rows
// and a manual clock. The table holds no rows at first, so a setting that a test does not write is
// missing, not empty.
class GuardsDbTest : public testing::DbTest {
 protected:
  void SetUp() override {
    // The base must go first, since pool() is used on the next line.
    DbTest::SetUp();
    // Dropping the table removes rows left by an earlier test; sync_schema then builds it again
    // from the model.
    ASSERT_TRUE(pool().exec_script("DROP TABLE IF EXISTS panel_settings"));
    const db::Model* models[] = {&db::model<models::PanelSetting>()};
    auto s = db::sync_schema(pool(), models);
    ASSERT_TRUE(s) << s.error().message();
  }

  std::shared_ptr<db::Pool> pool_ptr() { return database().pool_ptr(); }

  // Writes the row by SQL, past the settings service. Guards therefore do not learn of the change
  // and go on using cached values until these expire, which is what the expiry tests rely on. An
  // existing key is overwritten.
  void set_setting(std::string_view key, std::string_view value) {
    auto r = pool().exec(
        "INSERT INTO panel_settings (key, value, created_at, updated_at) "
        "VALUES ($1, $2, now(), now()) "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()",
        {key, value});
    ASSERT_TRUE(r) << r.error().message();
  }
  // Makes the key missing, which the tests keep apart from an empty value. Deleting an absent row
  // is no error.
  void delete_setting(std::string_view key) {
    auto r = pool().exec("DELETE FROM panel_settings WHERE key = $1", {key});
    ASSERT_TRUE(r) << r.error().message();
  }

  // Passes the request to the engine without a network. The peer is the address of the connection
  // itself, which differs from the client address when X-Forwarded-For comes from a local proxy.
  static http::Response dispatch(const http::Engine& e, std::string_view target,
                                 std::string_view peer, const HeaderPairs& headers = {},
                                 std::string_view method = "GET") {
    http::Request req;
    req.method = std::string(method);
    req.target = std::string(target);
    req.peer_ip = std::string(peer);
    req.headers.set("Host", "panel.example");
    for (const auto& [k, v] : headers) req.headers.set(k, v);
    return e.dispatch(req);
  }

  // Lives in the base class, so it is destroyed after the limiter, cache and engine of the derived
  // fixtures that hold functions pointing to it.
  ManualClock clock;
};

// --- administrator IP allow-list --------------------------------------------------

constexpr std::string_view kIPRefusal =
    R"({"data":null,"error":"IP-Zugriff verweigert","message":"Your IP address is not on the whitelist"})";

// Puts the allow-list alone in front of one route. With no authentication in the chain, a 403 can
// come from nothing but the allow-list.
class IPWhitelistTest : public GuardsDbTest {
 protected:
  void SetUp() override {
    GuardsDbTest::SetUp();
    // The test keeps its own handle on the cache that the middleware uses, and the manual clock
    // decides when its entries expire.
    cache = std::make_shared<IPWhitelistCache>(clock.steady_fn());
    auto& admin = engine.group("/api/v1/admin", IPWhitelist(settings_over(pool()), cache));
    admin.GET("/servers", [this](http::Context& c) {
      ++handler_runs;
      c.ok("servers");
    });
  }
  int status_from(std::string_view peer) {
    return dispatch(engine, "/api/v1/admin/servers", peer).status;
  }

  std::shared_ptr<IPWhitelistCache> cache;
  http::Engine engine;
  int handler_runs = 0;
};

TEST_F(IPWhitelistTest, EnabledListAdmitsListedAndRefusesOthers) {
  set_setting("panel_ip_whitelist_enabled", "true");
  set_setting("panel_ip_whitelist", "203.0.113.0/24, 198.51.100.7");
  // Starts capturing before the first request, so a warning for an admitted address would also be
  // seen and would break the count below.
  testing::LogCapture logs;

  EXPECT_EQ(status_from("203.0.113.99"), 200);
  EXPECT_EQ(status_from("198.51.100.7"), 200);
  auto r = dispatch(engine, "/api/v1/admin/servers", "198.51.100.8");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kIPRefusal);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  // The two admitted requests reached the handler; the refused one was answered in front of it.
  EXPECT_EQ(handler_runs, 2);

  auto denied = logs.with_msg("IP whitelist: access denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].at("level").as_string(), "WARN");
  EXPECT_EQ(denied[0].at("ip").as_string(), "198.51.100.8");
}

TEST_F(IPWhitelistTest, ClientAddressComesFromTheLocalProxy) {
  set_setting("panel_ip_whitelist_enabled", "true");
  set_setting("panel_ip_whitelist", "198.51.100.7");
  // Behind the panel's own reverse proxy the forwarded address decides,
  // and the proxy's loopback address does not let everybody in.
  auto in =
      dispatch(engine, "/api/v1/admin/servers", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}});
  EXPECT_EQ(in.status, 200);
  auto out =
      dispatch(engine, "/api/v1/admin/servers", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.8"}});
  EXPECT_EQ(out.status, 403);
  // From any other peer the header is ignored.
  auto spoofed = dispatch(engine, "/api/v1/admin/servers", "198.51.100.8",
                          {{"X-Forwarded-For", "198.51.100.7"}});
  EXPECT_EQ(spoofed.status, 403);
  // The panel host itself, with or without the proxy, always gets in.
  EXPECT_EQ(status_from("127.0.0.1"), 200);
  EXPECT_EQ(status_from("::1"), 200);
}

TEST_F(IPWhitelistTest, EmptyListAdmitsOnlyThePanelHost) {
  set_setting("panel_ip_whitelist_enabled", "true");
  set_setting("panel_ip_whitelist", "");
  EXPECT_EQ(status_from("127.0.0.1"), 200);
  EXPECT_EQ(status_from("::1"), 200);
  EXPECT_EQ(status_from("198.51.100.8"), 403);
  // A private address gets no exemption here, in contrast to the rate limit.
  EXPECT_EQ(status_from("10.0.0.1"), 403);
}

TEST_F(IPWhitelistTest, OnlyTheExactValueTrueSwitchesItOn) {
  set_setting("panel_ip_whitelist", "192.0.2.1");
  for (auto value : {"True", "TRUE", "1", "yes", " true", ""}) {
    set_setting("panel_ip_whitelist_enabled", value);
    // Lets the cached settings expire, so that each round reads the value just written. Without
    // this step the later rounds would all test the first value.
    clock.advance(IPWhitelistCache::kTTL);
    EXPECT_EQ(status_from("198.51.100.8"), 200) << "enabled = \"" << value << "\"";
  }
  // A missing row counts as switched off, like the values above.
  delete_setting("panel_ip_whitelist_enabled");
  clock.advance(IPWhitelistCache::kTTL);
  EXPECT_EQ(status_from("198.51.100.8"), 200);
  // The counter-check: the same list and client are now refused, so the earlier 200 answers came
  // from the switch and not from the list.
  set_setting("panel_ip_whitelist_enabled", "true");
  clock.advance(IPWhitelistCache::kTTL);
  EXPECT_EQ(status_from("198.51.100.8"), 403);
}

TEST_F(IPWhitelistTest, ChangesTakeEffectWhenTheCacheExpires) {
  set_setting("panel_ip_whitelist", "192.0.2.1");
  EXPECT_EQ(status_from("198.51.100.8"), 200);  // off: cached for a minute
  set_setting("panel_ip_whitelist_enabled", "true");
  clock.advance(59s);
  EXPECT_EQ(status_from("198.51.100.8"), 200);
  clock.advance(1s);
  // Settings read at 0 s are used at 59 s and read again at exactly 60 s, so an age equal to the
  // lifetime already counts as expired.
  EXPECT_EQ(status_from("198.51.100.8"), 403);
  // A changed list is picked up the same way.
  set_setting("panel_ip_whitelist", "198.51.100.8");
  // The refresh of the line above is 0 s old and holds the previous list, so the new row stays
  // unseen for another 60 s.
  EXPECT_EQ(status_from("198.51.100.8"), 403);
  clock.advance(60s);
  EXPECT_EQ(status_from("198.51.100.8"), 200);
}

// Calls the cache directly to count its reads. Time runs as follows: failure at 0 s, success at 10
// s, failures at 70 s and 80 s, and at 90 s a call without a service. The statement count stands
// at 1, 2, 3 and 4 after the first four.
TEST_F(IPWhitelistTest, OneQueryPerMinuteAndFailuresKeepTheLastGoodValues) {
  ProbeExecutor probe(pool());
  auto ps = settings_over(probe);
  IPWhitelistCache c(clock.steady_fn());
  testing::LogCapture logs;

  // Before any successful read a failure means switched off.
  probe.failing = true;
  // The default value has the switch off, so an outage right after the start lets requests through
  // instead of locking administrators out.
  EXPECT_EQ(c.Load(ps.get()), IPWhitelistSettings{});
  EXPECT_EQ(probe.statements, 1);
  auto errors = logs.with_msg("failed to load IP whitelist settings");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("level").as_string(), "ERROR");
  EXPECT_EQ(errors[0].at("error").as_string(),
            "dial tcp 127.0.0.1:5432: connect: connection refused");

  // Retried after 10 seconds, not before.
  probe.failing = false;
  set_setting("panel_ip_whitelist_enabled", "true");
  set_setting("panel_ip_whitelist", "192.0.2.0/24\n198.51.100.7");
  clock.advance(9s);
  // The database works again, but the failed read of 9 s ago still stands and no statement is
  // sent.
  EXPECT_FALSE(c.Load(ps.get()).enabled);
  EXPECT_EQ(probe.statements, 1);
  clock.advance(1s);
  const IPWhitelistSettings good{true, "192.0.2.0/24\n198.51.100.7"};
  EXPECT_EQ(c.Load(ps.get()), good);
  // One more statement brought in both the switch and the list, so the pair always comes from the
  // same read.
  EXPECT_EQ(probe.statements, 2);

  // Cached for 60 seconds however often it is asked.
  for (int i = 0; i < 100; ++i) c.Load(ps.get());
  clock.advance(59s);
  c.Load(ps.get());
  EXPECT_EQ(probe.statements, 2);

  // An outage keeps the last good values, so administrators stay admitted
  // exactly as before, and the read is retried after 10 seconds.
  clock.advance(1s);
  probe.failing = true;
  EXPECT_EQ(c.Load(ps.get()), good);
  // The lifetime counts from the successful read at 10 s, so 70 s is the first moment that
  // triggers a new one.
  EXPECT_EQ(probe.statements, 3);
  clock.advance(9s);
  EXPECT_EQ(c.Load(ps.get()), good);
  EXPECT_EQ(probe.statements, 3);
  clock.advance(1s);
  EXPECT_EQ(c.Load(ps.get()), good);
  // The second failure in a row still returns the values of the last success; repeated failures do
  // not wear them out.
  EXPECT_EQ(probe.statements, 4);

  // Without a database handle the same rule holds.
  clock.advance(10s);
  EXPECT_EQ(c.Load(static_cast<services::Settings*>(nullptr)), good);
}

// Starts with an empty cache, so all 16 threads find nothing to use and have to obtain the first
// value together.
TEST_F(IPWhitelistTest, ConcurrentRequestsShareOneRefresh) {
  set_setting("panel_ip_whitelist_enabled", "true");
  ProbeExecutor probe(pool());
  auto ps = settings_over(probe);
  // Keeps the first read busy long enough for the other threads to arrive during it. Set before
  // the threads start, because this field is not atomic.
  probe.delay = 50ms;
  IPWhitelistCache c(clock.steady_fn());
  std::vector<std::thread> threads;
  std::atomic<int> enabled{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] { enabled += c.Load(ps.get()).enabled ? 1 : 0; });
  // The threads use the cache, service and probe by reference, so they must end before these go
  // out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(probe.statements, 1);
  // Every thread saw the switch on. A caller that returned the default instead of waiting for the
  // running refresh would lower this sum.
  EXPECT_EQ(enabled, 16);
}

// --- rate limit ------------------------------------------------------------------

constexpr std::string_view kBearer = "Bearer some.access.token";

// Runs the limiter in front of one route without authentication. The bearer value is therefore not
// verified; it is enough that the header is not empty.
class RateLimitTest : public GuardsDbTest {
 protected:
  void SetUp() override {
    GuardsDbTest::SetUp();
    // The limiter takes two clocks: window ages follow the steady one, while the reset header is a
    // calendar time and follows the wall clock.
    limiter = std::make_shared<RateLimiter>(RateLimiterOptions{
        .clock = clock.steady_fn(), .wall_clock = clock.wall_fn()});
    auto& api = engine.group("/api/v1", RateLimit(settings_over(pool()), limiter));
    api.GET("/sites", [this](http::Context& c) {
      ++handler_runs;
      c.ok("sites");
    });
  }

  // Counted by default, as the bearer header is present. Tests of uncounted requests pass their
  // own headers in its place.
  http::Response call(std::string_view ip,
                      const HeaderPairs& headers = {{"Authorization", std::string(kBearer)}}) {
    return dispatch(engine, "/api/v1/sites", ip, headers);
  }
  // Computed from the current wall time, not from the start of the window, and in whole seconds as
  // the header carries it. It must be called before the clock moves on.
  int64_t reset_expected(std::chrono::seconds window) const {
    return (clock.wall() + window).unix_seconds();
  }

  std::shared_ptr<RateLimiter> limiter;
  http::Engine engine;
  // Atomic because one test runs the handler from eight threads.
  std::atomic<int> handler_runs{0};
};

// Uses up one window completely. No rate limit rows exist, so the start values of 300 requests in
// 60 s apply. The clock moves during the run so that the wait is a fraction that has to be
// rounded.
TEST_F(RateLimitTest, DefaultLimitAnd429WithHeaders) {
  for (int i = 1; i <= 300; ++i) {
    auto r = call("203.0.113.10");
    ASSERT_EQ(r.status, 200) << "request " << i;
    EXPECT_EQ(r.headers.get("X-RateLimit-Limit"), "300");
    EXPECT_EQ(r.headers.get("X-RateLimit-Remaining"), std::to_string(300 - i));
    EXPECT_EQ(r.headers.get("X-RateLimit-Reset"), std::to_string(reset_expected(60s)));
    EXPECT_FALSE(r.headers.has("Retry-After"));
    if (i % 100 == 0) clock.advance(2500ms);  // 7.5 s into the window at the end
  }
  EXPECT_EQ(handler_runs, 300);

  // Request 301 comes 7.5 s into the window. The remaining 52.5 s are rounded up to 53, the same
  // number in the header, the data field and the message.
  auto r = call("203.0.113.10");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(
      r.body,
      R"({"data":{"retry_after":53},"error":"rate_limit_exceeded","message":"Too many requests. Please wait 53 seconds."})");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.headers.get("Retry-After"), "53");
  EXPECT_EQ(r.headers.get("X-RateLimit-Limit"), "300");
  EXPECT_EQ(r.headers.get("X-RateLimit-Remaining"), "0");
  EXPECT_EQ(r.headers.get("X-RateLimit-Reset"), std::to_string(reset_expected(60s)));
  EXPECT_EQ(handler_runs, 300);

  // Refusals still count and do not move the window; the wait shrinks.
  clock.advance(52s);  // 59.5 s into the window
  // Half a second is left and is rounded up to 1, so a client is not told to retry at once while
  // the window still runs.
  r = call("203.0.113.10");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.get("Retry-After"), "1");

  // Another address has its own allowance.
  EXPECT_EQ(call("198.51.100.20").headers.get("X-RateLimit-Remaining"), "299");

  // The first request after the window starts a new one.
  clock.advance(500ms);
  // Now exactly 60 s have passed since the first request. The limit instant belongs to the new
  // window, and the refused requests of the old one are not carried over.
  r = call("203.0.113.10");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("X-RateLimit-Remaining"), "299");
}

TEST_F(RateLimitTest, ResetLiesOneFullWindowAfterEachRequest) {
  EXPECT_EQ(call("203.0.113.10").headers.get("X-RateLimit-Reset"),
            std::to_string(reset_expected(60s)));
  clock.advance(50s);
  // Late in the window: still now + 60 s, not the window's end.
  EXPECT_EQ(call("203.0.113.10").headers.get("X-RateLimit-Reset"),
            std::to_string(reset_expected(60s)));
}

// A request is counted when it comes from a public address, has a non-empty Authorization header
// and has no non-empty X-API-Key. The table breaks these conditions in turn and expects the
// request to pass with no rate limit headers.
TEST_F(RateLimitTest, UncountedRequestsGetNoHeaders) {
  struct Case {
    const char* ip;
    HeaderPairs headers;
    const char* why;
  };
  const HeaderPairs bearer = {{"Authorization", std::string(kBearer)}};
  const Case cases[] = {
      {"127.0.0.1", bearer, "loopback"},
      {"10.1.2.3", bearer, "10/8"},
      {"172.20.0.5", bearer, "172.16/12"},
      {"192.168.1.1", bearer, "192.168/16"},
      {"fd00::5", bearer, "fc00::/7"},
      {"::1", bearer, "IPv6 loopback"},
      {"203.0.113.10",
       {{"Authorization", std::string(kBearer)}, {"X-API-Key", "zk_abc"}},
       "API key and token"},
      {"203.0.113.10", {{"X-API-Key", "zk_abc"}}, "API key"},
      {"203.0.113.10", {}, "anonymous"},
      {"203.0.113.10", {{"Authorization", ""}}, "empty Authorization"},
  };
  for (const auto& tc : cases) {
    auto r = call(tc.ip, tc.headers);
    EXPECT_EQ(r.status, 200) << tc.why;
    for (auto h :
         {"X-RateLimit-Limit", "X-RateLimit-Remaining", "X-RateLimit-Reset", "Retry-After"})
      EXPECT_FALSE(r.headers.has(h)) << tc.why << ": " << h;
  }
  // Uncounted requests leave no entry behind either, so they cannot fill the store.
  EXPECT_EQ(limiter->size(), 0u);

  // An empty X-API-Key is no API key; link-local addresses are public here.
  auto r = call("203.0.113.10", {{"Authorization", std::string(kBearer)}, {"X-API-Key", ""}});
  // The value 299 also shows that the earlier uncounted requests of this address took nothing from
  // its allowance.
  EXPECT_EQ(r.headers.get("X-RateLimit-Remaining"), "299");
  r = call("169.254.0.7");
  EXPECT_EQ(r.headers.get("X-RateLimit-Remaining"), "299");
  EXPECT_EQ(limiter->size(), 2u);
}

TEST_F(RateLimitTest, SettingsOutsideTheirRangeAreIgnored) {
  // Reads the limit from the header of a real request, which uses up one request of that address.
  const auto limit_now = [&](const char* ip) {
    return std::string(call(ip).headers.get("X-RateLimit-Limit"));
  };
  // Written before the first request, so it is read at once and no clock step is needed.
  set_setting("rate_limit_max", "50");
  EXPECT_EQ(limit_now("203.0.113.1"), "50");

  struct Case {
    const char* value;
    const char* limit;
  };
  // Each bad value leaves the last accepted one in force.
  const Case cases[] = {{"5", "50"},        {"20000", "50"},    {"abc", "50"},
                        {"", "50"},         {"-100", "50"},     {" 60", "50"},
                        {"10", "10"},       {"10000", "10000"}, {"9", "10000"},
                        {"10001", "10000"}, {"+70", "70"},      {"99999999999999999999", "70"}};
  // The order of the cases matters, since a refused value is judged against the one accepted
  // before it. After "10" and "10000" are taken, "9" must leave 10000 in force, and after "+70"
  // the twenty-digit number must leave 70. Both ends of the range 10 to 10000 are allowed, a
  // leading plus sign is accepted and a leading blank is not.
  for (const auto& tc : cases) {
    set_setting("rate_limit_max", tc.value);
    // Without this step the limiter would answer from its cached settings and the new row would
    // not be looked at.
    clock.advance(RateLimiter::kTTL);
    EXPECT_EQ(limit_now("203.0.113.1"), tc.limit) << "rate_limit_max = \"" << tc.value << "\"";
  }
  // A deleted row keeps the value in force too.
  delete_setting("rate_limit_max");
  clock.advance(RateLimiter::kTTL);
  // The limiter keeps 70 and does not fall back to its start value of 300.
  EXPECT_EQ(limit_now("203.0.113.1"), "70");

  // The window has its own range: 9 and 3601 are just outside, and 3600 below is accepted.
  for (auto bad : {"9", "3601", "0", "x"}) {
    set_setting("rate_limit_window_seconds", bad);
    clock.advance(RateLimiter::kTTL);
    // Calls the limiter directly, since the window length does not show in the headers. The cached
    // values belong to the limiter, so a new settings service for each call changes nothing. That
    // service lives until the end of the statement.
    EXPECT_EQ(limiter->LoadSettings(settings_over(pool()).get()).window_seconds, 60) << bad;
  }
  set_setting("rate_limit_window_seconds", "3600");
  clock.advance(RateLimiter::kTTL);
  // The two settings are checked apart from each other: the window changes while the limit stays
  // at the 70 accepted earlier.
  EXPECT_EQ(limiter->LoadSettings(settings_over(pool()).get()), (RateLimitSettings{70, 3600}));
}

TEST_F(RateLimitTest, NewSettingsApplyWithinAMinute) {
  // With no row stored, the start value is used and is cached for as long as a stored one.
  EXPECT_EQ(call("203.0.113.1").headers.get("X-RateLimit-Limit"), "300");
  set_setting("rate_limit_max", "50");
  clock.advance(59s);
  EXPECT_EQ(call("203.0.113.1").headers.get("X-RateLimit-Limit"), "300");
  clock.advance(1s);
  // The window of this address began 60 s ago, so this request starts a
  // new one under the new limit.
  auto r = call("203.0.113.1");
  EXPECT_EQ(r.headers.get("X-RateLimit-Limit"), "50");
  EXPECT_EQ(r.headers.get("X-RateLimit-Remaining"), "49");
}

TEST_F(RateLimitTest, ChangedLimitAppliesToARunningWindow) {
  set_setting("rate_limit_max", "20");
  call("203.0.113.9");  // settings read now, valid for 60 s
  clock.advance(30s);
  // All 15 fit under the limit of 20, which is still cached.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(call("203.0.113.1").status, 200);
  set_setting("rate_limit_max", "10");
  clock.advance(30s);
  // The settings have expired, this address's window (30 s old) has not:
  // its 16th request is over the new limit.
  auto r = call("203.0.113.1");
  // The count is compared with the limit in force now, not the one at the start of the window: 16
  // is over 10.
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.get("X-RateLimit-Limit"), "10");
  // With 16 requests against a limit of 10 the difference would be negative; the header stops at
  // 0.
  EXPECT_EQ(r.headers.get("X-RateLimit-Remaining"), "0");
  // The window runs from 30 s to 90 s and the clock stands at 60 s.
  EXPECT_EQ(r.headers.get("Retry-After"), "30");
}

TEST_F(RateLimitTest, FailedSettingsReadKeepsValuesAndRetriesAfterTenSeconds) {
  ProbeExecutor probe(pool());
  auto ps = settings_over(probe);
  // A limiter of its own, because the fixture's limiter reads from the pool directly and its
  // statements could not be counted or made to fail.
  RateLimiter l(
      {.clock = clock.steady_fn(), .wall_clock = clock.wall_fn()});
  set_setting("rate_limit_max", "50");
  EXPECT_EQ(l.LoadSettings(ps.get()).limit, 50);
  EXPECT_EQ(probe.statements, 1);

  testing::LogCapture logs;
  probe.failing = true;
  clock.advance(RateLimiter::kTTL);
  // After the failed read both values stay as they were, the stored limit of 50 and the start
  // window of 60 s.
  EXPECT_EQ(l.LoadSettings(ps.get()), (RateLimitSettings{50, 60}));
  EXPECT_EQ(probe.statements, 2);
  auto warns = logs.with_msg("rate limiter: failed to load settings");
  // One warning for one failed read. The allow-list cache reports the same event as an error.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].at("level").as_string(), "WARN");
  EXPECT_EQ(warns[0].at("error").as_string(),
            "dial tcp 127.0.0.1:5432: connect: connection refused");

  probe.failing = false;
  set_setting("rate_limit_max", "60");
  clock.advance(9s);
  EXPECT_EQ(l.LoadSettings(ps.get()).limit, 50);
  // The retry delay has not run out, so the cached 50 is returned and the database is left alone.
  EXPECT_EQ(probe.statements, 2);
  clock.advance(1s);
  EXPECT_EQ(l.LoadSettings(ps.get()).limit, 60);
  // At 10 s after the failure the read is tried again and finds the new limit.
  EXPECT_EQ(probe.statements, 3);

  // Before any successful read the start values are in force.
  RateLimiter fresh({.clock = clock.steady_fn()});
  // With no service to ask and no earlier success, the limiter works with 300 requests per 60 s.
  EXPECT_EQ(fresh.LoadSettings(nullptr), (RateLimitSettings{300, 60}));
}

// Eight threads send 50 requests each for one address. The clock stands still, so all 400 fall
// into the same window, and exactly 100 may pass. Counting that loses an update between threads
// would let more than 100 reach the handler.
TEST_F(RateLimitTest, ConcurrentRequestsOfOneAddressAreCountedOneByOne) {
  set_setting("rate_limit_max", "100");
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (call("203.0.113.77").status == 429) ++refused;
    });
  // Both counters are final only once all the threads have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(handler_runs, 100);
  EXPECT_EQ(refused, 300);
}

TEST_F(RateLimitTest, CleanupDropsAddressesIdleForTwoWindows) {
  EXPECT_EQ(limiter->Sweep(), 0u);  // nothing before the first request
  call("203.0.113.1");              // starts the clean-up with the 60 s window
  // Ten requests by now. The check at the end of this test shows that none of them survive the
  // removal.
  for (int i = 0; i < 9; ++i) call("203.0.113.1");
  clock.advance(60s);
  // This window begins at 60 s. At the sweep that removes the first address it is just over 60 s
  // old: run out, but not yet idle for two windows, so it stays.
  call("203.0.113.2");
  // A later window setting does not change the clean-up's cut-off.
  set_setting("rate_limit_window_seconds", "3600");
  clock.advance(60s);  // 203.0.113.1 began exactly 120 s ago: kept
  // The cut-off is twice 60 s, the window length at the first request. An age of exactly 120 s is
  // not past it. A cut-off that followed the new 3600 s setting would not remove the address 1 ms
  // later either.
  EXPECT_EQ(limiter->Sweep(), 0u);
  clock.advance(1ms);
  EXPECT_EQ(limiter->Sweep(), 1u);
  // The entry left is that of 203.0.113.2.
  EXPECT_EQ(limiter->size(), 1u);

  // Its next request starts with a full allowance.
  auto r = call("203.0.113.1");
  // The address is treated as new: 300 less this one request, with nothing left of the ten before.
  EXPECT_EQ(r.headers.get("X-RateLimit-Remaining"), "299");
  EXPECT_EQ(limiter->size(), 2u);
}

TEST_F(RateLimitTest, StoreStaysBoundedUnderManyAddresses) {
  // IPv6 groups are written in hexadecimal. The values used, 10000 to 19999, give four digits, so
  // each fits one group.
  const auto hex = [](int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return std::string(buf);
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string ip =
        i < 10000 ? "198.51." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256)
                  : "2001:db8::" + hex(i);
    ASSERT_EQ(call(ip).status, 200);
  }
  EXPECT_EQ(limiter->size(), 20000u);
  // One second past the cut-off of two 60 s windows.
  clock.advance(121s);
  call("203.0.113.5");
  // The address added after the step is fresh and stays; all the others go in a single pass.
  EXPECT_EQ(limiter->Sweep(), 20000u);
  EXPECT_EQ(limiter->size(), 1u);
}

TEST_F(RateLimitTest, FloodOfNewAddressesMakesRoomFromRunOutWindows) {
  // The low threshold lets a few thousand requests reach the point where the limiter clears out
  // old entries while it handles a request.
  RateLimiter l({.clock = clock.steady_fn(),
                 .wall_clock = clock.wall_fn(),
                 .prune_threshold = 64});
  auto settings = settings_over(pool());
  // Calls Handle directly, as this limiter is not installed in the engine. The context writes into
  // the local response, from which the remaining allowance is read.
  const auto count = [&](const std::string& ip) {
    http::Request req;
    req.method = "GET";
    req.target = "/api/v1/sites";
    req.peer_ip = ip;
    req.headers.set("Authorization", std::string(kBearer));
    http::Response res;
    http::Context c(req, res);
    l.Handle(c, settings.get());
    return std::string(res.headers.get("X-RateLimit-Remaining"));
  };
  for (int i = 0; i < 1000; ++i)
    count("198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250));
  clock.advance(60s);  // every window above has run out
  for (int i = 0; i < 5; ++i) count("203.0.113.1");
  // The decimal digits 1000 to 3999 are valid hexadecimal groups too, so each text is a distinct
  // IPv6 address.
  for (int i = 0; i < 3000; ++i) count("2001:db8::" + std::to_string(1000 + i));
  // That is 3000 new addresses and 203.0.113.1. The first 1000 are gone although Sweep was not
  // called. The running windows stay even though they far exceed 64, so the threshold starts a
  // clearing and does not cap the size.
  EXPECT_EQ(l.size(), 3001u);
  // Running windows keep their counts.
  EXPECT_EQ(count("203.0.113.1"), "294");
  // The second request of this address, 300 less 2. The one above was the sixth of its address,
  // 300 less 6.
  EXPECT_EQ(count("2001:db8::1000"), "298");
}

TEST_F(RateLimitTest, CleanupTaskSweepsOnItsOwnUntilTheLifecycleStops) {
  // The passes repeat every millisecond of real time, while the ages they judge follow the manual
  // clock. Entries therefore stay until the test moves the clock, however many passes run.
  auto l = std::make_shared<RateLimiter>(RateLimiterOptions{
      .clock = clock.steady_fn(), .wall_clock = clock.wall_fn(), .cleanup_period = 1ms});
  worker::Lifecycle life;
  life.start(RateLimitCleanupTask(l));
  http::Engine e;
  e.group("/api/v1", RateLimit(settings_over(pool()), l))
      .GET("/sites", [](http::Context& c) { c.ok("x"); });
  // Passes before the first request find no window yet and do not count.
  EXPECT_FALSE(l->WaitForSweeps(1, 20ms));
  // The first counted request gives the clean-up its window length; from then on its passes count.
  dispatch(e, "/api/v1/sites", "203.0.113.1", {{"Authorization", std::string(kBearer)}});
  dispatch(e, "/api/v1/sites", "203.0.113.2", {{"Authorization", std::string(kBearer)}});
  EXPECT_EQ(l->size(), 2u);
  clock.advance(121s);
  // A pass that read the clock before the move may still be finishing.
  const uint64_t seen = l->sweeps();
  // Two more passes are needed: the first to be counted may have begun before the clock moved, but
  // the second began after it. The 30 s are an upper bound, so that a stuck task fails the test
  // instead of hanging it.
  ASSERT_TRUE(l->WaitForSweeps(seen + 2, 30s));
  EXPECT_EQ(l->size(), 0u);
  EXPECT_TRUE(life.stop(5s).empty());
  // Read after the stop, because passes may still be counted while the task is ending.
  const uint64_t stopped_at = l->sweeps();
  EXPECT_FALSE(l->WaitForSweeps(stopped_at + 1, 20ms)) << "no pass after the stop";
}

// The same limiter behind a real server and client. The connection comes from the local host, so
// the forwarded address is the one that is counted.
TEST_F(RateLimitTest, CountsTheForwardedClientThroughTheServer) {
  set_setting("rate_limit_max", "10");
  testing::TestServer server(engine);
  testing::HttpClient client(server.port());
  ASSERT_TRUE(client.connect());
  const testing::HeaderList headers = {{"Authorization", std::string(kBearer)},
                                       {"X-Forwarded-For", "203.0.113.50"}};
  for (int i = 0; i < 10; ++i) {
    auto r = client.get("/api/v1/sites", headers);
    ASSERT_TRUE(r) << r.error().message();
    // The answers are checked one by one: the remaining allowance falls from 9 to 0 over the ten
    // requests.
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->header("X-RateLimit-Remaining"), std::to_string(9 - i));
  }
  auto r = client.get("/api/v1/sites", headers);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 429);
  // The manual clock has not moved since the first request, so the whole window is still ahead.
  EXPECT_EQ(r->header("Retry-After"), "60");
  EXPECT_EQ(r->header("X-RateLimit-Limit"), "10");
  EXPECT_EQ(
      r->body,
      R"({"data":{"retry_after":60},"error":"rate_limit_exceeded","message":"Too many requests. Please wait 60 seconds."})");

  // The proxy itself, without a forwarded address, is never limited.
  auto local = client.get("/api/v1/sites", {{"Authorization", std::string(kBearer)}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  EXPECT_FALSE(local->has_header("X-RateLimit-Limit"));
}

// --- the guards in their chains -------------------------------------------------

constexpr std::string_view kMaintenanceRefusal =
    R"({"data":null,"error":"maintenance","message":"Das Panel befindet sich im Wartungsmodus. Bitte versuchen Sie es später erneut."})";

// The guards where the route table puts them: RateLimit on /api/v1, the
// allow-list first on the administrator group, MaintenanceMode behind Auth
// or first on a public route; /health outside the API.
class GuardChainTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Begins without any settings, so all the switches are off and the limits are at their start
    // values until a test writes a row.
    ASSERT_TRUE(pool().exec_script("DELETE FROM panel_settings"));
    auto db = database().pool_ptr();
    const std::string secret(testing::kTestJwtSecret);
    ip_cache = std::make_shared<IPWhitelistCache>(clock.steady_fn());
    // The maintenance switch is cached inside the settings service itself, so the service needs
    // the manual clock too. The allow-list and the limiter keep caches of their own.
    settings = settings_over(pool(), clock.steady_fn());
    auto limiter = std::make_shared<RateLimiter>(RateLimiterOptions{
        .clock = clock.steady_fn(), .wall_clock = clock.wall_fn()});
    // Each route gets its own middleware object, but all of them share one settings service and
    // with it one cached switch.
    const auto mm = [&] { return MaintenanceMode(settings); };
    const auto answer = [this](std::string what) {
      // The text is captured by value because the handler is called long after SetUp has returned.
      return [this, what](http::Context& c) {
        ++handler_runs;
        c.ok(what);
      };
    };

    engine.GET("/health", answer("health"));
    auto& api = engine.group("/api/v1", RateLimit(settings, limiter));
    api.POST("/auth/login", mm(), answer("login"));
    // Auth has to stand before the maintenance check, which recognises an administrator by the
    // claims that Auth leaves in the context.
    api.GET("/auth/me", Auth(secret, db), mm(), answer("me"));
    api.GET("/setup/status", mm(), answer("setup"));
    api.GET("/agent/install.sh", mm(), answer("install script"));
    // Catches any single segment. A target such as /api/v1/auth%2Fx is one segment because its
    // slash is escaped, so it lands here and not in the auth routes.
    api.GET("/:slug", mm(), answer("page"));
    api.group("/sites", Auth(secret, db), mm()).GET("", answer("sites"));
    // The order decides which refusal a client sees: first the address, then the credentials, then
    // maintenance, and the role last. Moving Auth to the front would tell a refused address
    // whether its token is valid.
    auto& admin =
        api.group("/admin", IPWhitelist(settings, ip_cache), Auth(secret, db), mm(), RequireRole({"admin"}));
    admin.GET("/servers", answer("servers"));
    // This handler just answers and stores nothing; the tests change the setting themselves.
    admin.PUT("/settings/maintenance", answer("switched"));

    auto a = id.user({.role = "admin"});
    auto c = id.user({.role = "customer"});
    auto r = id.user({.role = "reseller"});
    // The results are dereferenced below, so a failed insert must end the setup here.
    ASSERT_TRUE(a && c && r);
    admin_user = *a;
    customer = *c;
    reseller = *r;
  }

  // Writes by SQL behind the back of the settings service, so caches already filled do not notice.
  // Tests that need an immediate effect call settings->set instead.
  void set_setting(std::string_view key, std::string_view value) {
    auto r = pool().exec(
        "INSERT INTO panel_settings (key, value, created_at, updated_at) "
        "VALUES ($1, $2, now(), now()) "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()",
        {key, value});
    ASSERT_TRUE(r) << r.error().message();
  }

  http::Response send(std::string_view method, std::string_view target, std::string_view peer,
                      const HeaderPairs& headers = {}) {
    http::Request req;
    req.method = std::string(method);
    req.target = std::string(target);
    req.peer_ip = std::string(peer);
    req.headers.set("Host", "panel.example");
    for (const auto& [k, v] : headers) req.headers.set(k, v);
    return engine.dispatch(req);
  }
  http::Response get_as(const models::User& u, std::string_view target,
                        std::string_view peer = "203.0.113.5") {
    return send("GET", target, peer, {{"Authorization", id.bearer(u)}});
  }

  // Declared before the objects that hold functions pointing to it, so it is destroyed after them.
  ManualClock clock;
  testing::Identity id{pool()};
  std::shared_ptr<IPWhitelistCache> ip_cache;
  std::shared_ptr<services::Settings> settings;
  http::Engine engine;
  models::User admin_user, customer, reseller;
  int handler_runs = 0;
};

TEST_F(GuardChainTest, AllowListRefusesBeforeAuthentication) {
  set_setting("panel_ip_whitelist_enabled", "true");
  set_setting("panel_ip_whitelist", "203.0.113.0/24");

  // From a refused address, credentials or not, nothing about them is told.
  auto r = send("GET", "/api/v1/admin/servers", "198.51.100.8");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kIPRefusal);
  r = get_as(admin_user, "/api/v1/admin/servers", "198.51.100.8");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kIPRefusal);
  r = send("GET", "/api/v1/admin/servers", "198.51.100.8",
           {{"Authorization", "Bearer not-a-token"}});
  // A malformed token gives the same body as no token and as a valid one, so the answer reveals
  // nothing about the credentials.
  EXPECT_EQ(r.body, kIPRefusal);

  // From an admitted address authentication and the role gate decide.
  r = send("GET", "/api/v1/admin/servers", "203.0.113.5");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("\"missing authorization header\""), std::string::npos) << r.body;
  r = get_as(customer, "/api/v1/admin/servers");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("\"insufficient permissions\""), std::string::npos) << r.body;
  EXPECT_EQ(get_as(admin_user, "/api/v1/admin/servers").status, 200);
  // Of all the requests so far, one got through all the guards to the handler.
  EXPECT_EQ(handler_runs, 1);

  // The allow-list guards the administrator group only.
  EXPECT_EQ(get_as(customer, "/api/v1/sites", "198.51.100.8").status, 200);
}

// The settings writer: maintenance, allow-list and rate limit see a change
// made through the settings service with the next request, not after their
// expiry.
TEST_F(GuardChainTest, WritesThroughTheSettingsServiceCountAtOnce) {
  // This request and the next fill all three caches with their defaults: maintenance off,
  // allow-list off, limit 300. The clock does not move in this test, so nothing expires, and later
  // changes can only show because the service passes them on.
  EXPECT_EQ(get_as(customer, "/api/v1/sites").status, 200);
  auto r = get_as(admin_user, "/api/v1/admin/servers", "198.51.100.8");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("X-RateLimit-Limit"), "300");

  ASSERT_TRUE(settings->set("maintenance_mode", "true"));
  ASSERT_TRUE(settings->set("panel_ip_whitelist_enabled", "true"));
  ASSERT_TRUE(settings->set("panel_ip_whitelist", "203.0.113.0/24"));
  ASSERT_TRUE(settings->set("rate_limit_max", "40"));
  r = get_as(customer, "/api/v1/sites");
  EXPECT_EQ(r.status, 503);
  // The refusal carries the new limit as well, since the rate limit runs in front of the
  // maintenance check.
  EXPECT_EQ(r.headers.get("X-RateLimit-Limit"), "40");
  // The same administrator and address got 200 at the start of the test.
  EXPECT_EQ(get_as(admin_user, "/api/v1/admin/servers", "198.51.100.8").status, 403);

  ASSERT_TRUE(settings->set("maintenance_mode", "false"));
  EXPECT_EQ(get_as(customer, "/api/v1/sites").status, 200);
}

TEST_F(GuardChainTest, MaintenanceLetsAdministratorsLoginAndSetupThrough) {
  // Written before the first request, so it is read fresh and needs no clock step.
  set_setting("maintenance_mode", "true");

  struct Case {
    std::string method;
    std::string target;
    // Null means that the request is sent without credentials.
    const models::User* user;
    int status;
  };
  // An administrator passes where Auth has run. The login, auth and setup paths pass for
  // everybody, and /health has no maintenance check at all. A customer may still ask for /auth/me,
  // which is how the exemption by path shows behind Auth.
  const Case cases[] = {
      {"GET", "/api/v1/sites", &customer, 503},
      {"GET", "/api/v1/sites", &reseller, 503},
      {"GET", "/api/v1/sites", &admin_user, 200},
      {"GET", "/api/v1/admin/servers", &admin_user, 200},
      {"PUT", "/api/v1/admin/settings/maintenance", &admin_user, 200},
      {"POST", "/api/v1/auth/login", nullptr, 200},
      {"GET", "/api/v1/auth/me", &customer, 200},
      {"GET", "/api/v1/setup/status", nullptr, 200},
      {"GET", "/health", nullptr, 200},
      // A public route outside the exempt prefixes.
      {"GET", "/api/v1/agent/install.sh", nullptr, 503},
      {"GET", "/api/v1/agent/install.sh", &admin_user, 503},  // no Auth, no claims
      // Authentication runs first on authenticated routes.
      {"GET", "/api/v1/sites", nullptr, 401},
      // An escaped "/" does not make another route look like the auth group.
      {"GET", "/api/v1/auth%2Fx", nullptr, 503},
      {"GET", "/api/v1/setup%2Fstatus", nullptr, 503},
  };
  for (const auto& tc : cases) {
    HeaderPairs h;
    if (tc.user) h.emplace_back("Authorization", id.bearer(*tc.user));
    auto r = send(tc.method, tc.target, "203.0.113.5", h);
    EXPECT_EQ(r.status, tc.status)
        << tc.method << " " << tc.target << " as " << (tc.user ? tc.user->role : "nobody");
    // Each refusal has the same JSON body, whichever route it came from.
    if (tc.status == 503) {
      EXPECT_EQ(r.body, kMaintenanceRefusal) << tc.target;
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
    }
  }

  auto bad = send("GET", "/api/v1/sites", "203.0.113.5", {{"Authorization", "Bearer nope"}});
  // An invalid token is answered by Auth with 401, so the maintenance check is not reached.
  EXPECT_EQ(bad.status, 401);

  // An administrator's API key counts as an administrator too.
  auto key = id.api_key(admin_user);
  ASSERT_TRUE(key);
  auto r = send("GET", "/api/v1/sites", "203.0.113.5", {{"X-API-Key", key->key}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto ckey = id.api_key(customer);
  ASSERT_TRUE(ckey);
  r = send("GET", "/api/v1/sites", "203.0.113.5", {{"X-API-Key", ckey->key}});
  // The key of a customer is valid, which would otherwise give 200. A key alone does not pass
  // maintenance; the role of its owner decides.
  EXPECT_EQ(r.status, 503);
}

TEST_F(GuardChainTest, MaintenanceSwitchIsCachedForThirtySeconds) {
  set_setting("maintenance_mode", "TRUE");
  // The upper-case value counts as off, and this answer is cached from 0 s on.
  EXPECT_EQ(get_as(customer, "/api/v1/sites").status, 200);
  set_setting("maintenance_mode", "true");
  clock.advance(29s);
  EXPECT_EQ(get_as(customer, "/api/v1/sites").status, 200);
  clock.advance(1s);
  // At 30 s the cached value has expired and the row is read again; at 29 s it was still in use.
  EXPECT_EQ(get_as(customer, "/api/v1/sites").status, 503);

  // The administrator switches it off; customers wait for the cache.
  EXPECT_EQ(send("PUT", "/api/v1/admin/settings/maintenance", "203.0.113.5",
                 {{"Authorization", id.bearer(admin_user)}})
                .status,
            200);
  set_setting("maintenance_mode", "false");
  clock.advance(29s);
  // The switch was last read at 30 s, and the clock stands at 59 s. Handling the administrator's
  // request did not shorten the wait.
  EXPECT_EQ(get_as(customer, "/api/v1/sites").status, 503);
  clock.advance(1s);
  EXPECT_EQ(get_as(customer, "/api/v1/sites").status, 200);
}

// Asks the settings service directly and counts its reads: on at 0 s, failure at 30 s, still off
// at 59 s, on again at 60 s, with three statements in all.
TEST_F(GuardChainTest, MaintenanceReadFailureMeansOffForThirtySeconds) {
  ProbeExecutor probe(pool());
  auto ps = settings_over(probe, clock.steady_fn());
  testing::LogCapture logs;
  set_setting("maintenance_mode", "true");

  EXPECT_TRUE(ps->maintenance_mode());
  for (int i = 0; i < 50; ++i) ps->maintenance_mode();
  // The 50 further calls were answered from the cache.
  EXPECT_EQ(probe.statements, 1);

  probe.failing = true;
  clock.advance(30s);
  // The last good value was on, but a failure turns the switch off. The allow-list and the rate
  // limit keep their last values in the same situation.
  EXPECT_FALSE(ps->maintenance_mode());
  EXPECT_EQ(probe.statements, 2);
  probe.failing = false;
  clock.advance(29s);
  EXPECT_FALSE(ps->maintenance_mode());
  // The off state of a failure is held for the full 30 s; there is no shorter retry delay as in
  // the other two guards.
  EXPECT_EQ(probe.statements, 2);
  clock.advance(1s);
  EXPECT_TRUE(ps->maintenance_mode());
  EXPECT_EQ(probe.statements, 3);
  // A failed read of this switch leaves no log line.
  EXPECT_TRUE(logs.lines().empty());

  // A missing row is off as well.
  ASSERT_TRUE(pool().exec_script("DELETE FROM panel_settings WHERE key = 'maintenance_mode'"));
  clock.advance(30s);
  EXPECT_FALSE(ps->maintenance_mode());
}

TEST_F(GuardChainTest, ConcurrentMaintenanceChecksShareOneRefresh) {
  set_setting("maintenance_mode", "true");
  ProbeExecutor probe(pool());
  auto ps = settings_over(probe, clock.steady_fn());
  // Makes the first read slow enough for the other threads to meet it. It is set before they start
  // because the field is not atomic.
  probe.delay = 50ms;
  std::vector<std::thread> threads;
  std::atomic<int> on{0};
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] { on += ps->maintenance_mode() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(probe.statements, 1);
  // All callers got the value of the one read. A thread that returned off while the read was
  // running would be missing here.
  EXPECT_EQ(on, 16);
}

// Fresh caches read the settings service on the first request.
TEST_F(GuardChainTest, FreshGuardCachesReadTheDatabase) {
  set_setting("maintenance_mode", "true");
  set_setting("panel_ip_whitelist_enabled", "true");
  set_setting("panel_ip_whitelist", "192.0.2.1");
  set_setting("rate_limit_max", "25");
  auto db = settings_over(pool());
  // Limiter and cache run with their default options and so without the manual clock. The test is
  // short enough for nothing to expire during it.
  auto limiter = std::make_shared<RateLimiter>();
  auto allow_list = std::make_shared<IPWhitelistCache>();
  http::Engine e;
  // Neither handler of this engine is reached: the first request ends in maintenance, the second
  // at the allow-list.
  e.group("/api/v1", RateLimit(db, limiter), MaintenanceMode(db)).GET("/x", [](http::Context& c) {
    c.ok(nullptr);
  });
  e.group("/api/v1/admin", IPWhitelist(db, allow_list)).GET("/y", [](http::Context& c) {
    c.ok(nullptr);
  });
  http::Request req;
  req.method = "GET";
  req.target = "/api/v1/x";
  req.peer_ip = "203.0.113.5";
  // There is no Auth in these chains; the value only has to be non-empty for the rate limit to
  // count the request.
  req.headers.set("Authorization", "Bearer t");
  auto r = e.dispatch(req);
  EXPECT_EQ(r.status, 503);
  // A limit of 25 on a 503 shows that both guards read their rows on this first request.
  EXPECT_EQ(r.headers.get("X-RateLimit-Limit"), "25");
  req.target = "/api/v1/admin/y";
  EXPECT_EQ(e.dispatch(req).status, 403);
  // The objects that the middlewares used are now asked directly and give the stored values.
  EXPECT_TRUE(db->maintenance_mode());
  EXPECT_EQ(allow_list->Load(db.get()), (IPWhitelistSettings{true, "192.0.2.1"}));
  EXPECT_EQ(limiter->LoadSettings(db.get()).limit, 25);
}

}  // namespace
}  // namespace zorvik::middleware
