// Which agent a call goes to: the pool's reuse and rebuild rules and the
// resolver's selection rules on a real database.

#include "agent/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/stored_token.h"
#include "db/schema.h"
#include "models/registry.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"
#include "support/statement_calls.h"

namespace zorvik::agent {
namespace {

using testing::DbTest;

// Remembers what each built client was made from.
struct CountingFactory {
  // The counter is held through a shared pointer, so the callable from fn() and the test count on
  // the same number even after the callable has moved into a Pool.
  std::shared_ptr<std::atomic<int>> built = std::make_shared<std::atomic<int>>(0);
  Pool::Factory fn() {
    auto counter = built;
    return [counter](const std::string& url, const std::string& token, const std::string& fp) {
      ++*counter;
      return NewClient(url, token, fp);
    };
  }
};

// All sixteen threads ask for id 7 with the same record. Each writes only its own slot of a vector
// sized beforehand, so the results need no lock, and they are read after every join.
TEST(PoolTest, ConcurrentFirstRequestsBuildOneClient) {
  CountingFactory f;
  Pool pool(f.fn());
  std::vector<std::shared_ptr<Client>> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = pool.Get(7, "https://a.example:8443", "tok", "ab"); });
  for (auto& t : threads) t.join();
  // One build means that the threads which lost the race were given the winner's client, rather
  // than building one and throwing it away.
  EXPECT_EQ(*f.built, 1);
  for (const auto& c : got) EXPECT_EQ(c, got.front());
}

// An entry is found by its id and reused only while URL, token and fingerprint all match; each
// step below changes one of them and expects another client.
TEST(PoolTest, AChangedRecordRebuildsAndInvalidateForgets) {
  CountingFactory f;
  Pool pool(f.fn());
  auto a = pool.Get(1, "https://a.example", "t1", "");
  EXPECT_EQ(pool.Get(1, "https://a.example", "t1", ""), a);
  auto b = pool.Get(1, "https://a.example", "t2", "");
  EXPECT_NE(b, a);
  EXPECT_EQ(a->Token(), "t1");  // a holder keeps its client
  // b is still held here, so its address cannot be taken by a newer client and an unequal pointer
  // does mean a new object.
  EXPECT_NE(pool.Get(1, "https://a.example", "t2", "ff"), b);
  EXPECT_NE(pool.Get(1, "https://b.example", "t2", "ff"), b);
  EXPECT_EQ(pool.Get(2, "https://b.example", "t2", "ff")->BaseURL(), "https://b.example");
  // The record of id 2 stays the same across this step, so the one extra build can only come from
  // its invalidation; forgetting the unknown id 99 adds none.
  const int before = *f.built;
  pool.Invalidate(2);
  pool.Invalidate(99);  // nothing there
  pool.Get(2, "https://b.example", "t2", "ff");
  EXPECT_EQ(*f.built, before + 1);
}

class ResolverTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The flag is set only after a successful sync, so if one test fails here the next tries
    // again.
    static bool synced = false;
    if (!synced) {
      auto st = db::sync_schema(pool(), models::AllModels());
      ASSERT_TRUE(st) << st.error().message();
      synced = true;
    }
    // Every test starts from these same rows. Server 3 is inactive and server 5 is the standalone
    // one on loopback. Subscription 100 has sites 10 and 11 on servers 4 and 2, subscription 103
    // has no site, and site 13 carries server 0, which counts as none.
    auto fixture = pool().exec_script(
        "TRUNCATE servers, sites, domains, databases RESTART IDENTITY;"
        "INSERT INTO servers (id, name, hostname, agent_url, agent_token, agent_tls_fingerprint, roles, active) VALUES"
        " (1, 'web1', 'web1.example', 'https://web1.example:8443', 't1', 'aa', 'web', true),"
        " (2, 'gw', 'gw.example', 'https://gw.example:8443', 't2', 'bb', 'mail_gateway', true),"
        " (3, 'old', 'old.example', 'https://old.example:8443', 't3', '', 'mail_storage', false),"
        " (4, 'web2', 'web2.example', 'https://web2.example:8443', 't4', '', 'web,dns', true),"
        " (5, 'panel', 'panel.example', 'https://127.0.0.1:8443', 't5', '', 'standalone', true);"
        "INSERT INTO sites (id, subscription_id, customer_id, server_id, linux_username, domain, document_root) VALUES"
        " (10, 100, 1, 4, 'u10', 'ten.example', '/d10'),"
        " (11, 100, 1, 2, 'u11', 'eleven.example', '/d11'),"
        " (12, 101, 1, 3, 'u12', 'twelve.example', '/d12'),"
        " (13, 102, 1, 0, 'u13', 'thirteen.example', '/d13');"
        "INSERT INTO domains (id, customer_id, name, mail_server_id) VALUES (20, 1, 'a.example', NULL), (21, 1, 'b.example', 2);"
        "INSERT INTO databases (id, customer_id, name, db_user, server_id, subscription_id) VALUES"
        " (30, 1, 'd30', 'u', NULL, 100), (31, 1, 'd31', 'u', NULL, 103), (32, 1, 'd32', 'u', 4, 0),"
        " (33, 1, 'd33', 'u', NULL, 0);");
    ASSERT_TRUE(fixture) << fixture.error().message();
    // The deleter does nothing because the fixture's pool is only lent to the resolver, which must
    // not use it after the fixture has ended. The client pool is new for each test, so no client
    // carries over.
    resolver_ = NewResolver(std::shared_ptr<db::Executor>(&pool(), [](db::Executor*) {}), NewPool());
  }
  std::shared_ptr<Resolver> resolver_;
};

// The server a client was built for, by its URL; or the error text.
std::string outcome(const Result<std::shared_ptr<Client>>& r) {
  // The prefix keeps an error apart from a URL, so one table can expect either.
  if (!r) return "error: " + r.error().message();
  return (*r)->BaseURL();
}

// The lookups run while the table is being built, before the first comparison. They change no row,
// so cases may be added or moved freely as long as they only read.
TEST_F(ResolverTest, SelectionRules) {
  const Resolver& r = *resolver_;
  struct Case {
    std::string name;
    Result<std::shared_ptr<Client>> got;
    std::string want;
  };
  // Database 30 has no server but subscription 100, whose lowest site is 10 on server 4, hence
  // web2. Role "mail" is contained in the roles of servers 2 and 3, and 3 is inactive, hence gw.
  // Domain 20 falls back to gw while ForMailGateway picks the loopback server 5, so the two
  // lookups are not interchangeable.
  const Case cases[] = {
      {"server by id", r.ForServer(2), "https://gw.example:8443"},
      {"inactive server", r.ForServer(3), "error: server 3 (old) is inactive"},
      {"missing server", r.ForServer(99), "error: server 99 not found: record not found"},
      {"site", r.ForSite(10), "https://web2.example:8443"},
      {"site on an inactive server", r.ForSite(12), "error: server 3 (old) is inactive"},
      {"site without server", r.ForSite(13), "error: site 13 has no server assigned"},
      {"missing site", r.ForSite(98), "error: site 98 not found: record not found"},
      {"database with its own server", r.ForDatabase(32), "https://web2.example:8443"},
      {"database: lowest site of the subscription", r.ForDatabase(30), "https://web2.example:8443"},
      {"database without fallback", r.ForDatabase(31),
       "error: database 31 has no server assigned and no fallback available"},
      {"database without subscription", r.ForDatabase(33),
       "error: database 33 has no server assigned and no fallback available"},
      {"missing database", r.ForDatabase(97), "error: database 97 not found: record not found"},
      {"domain with a mail server", r.ForDomainMail(21), "https://gw.example:8443"},
      {"domain falls back to the gateway role", r.ForDomainMail(20), "https://gw.example:8443"},
      {"missing domain", r.ForDomainMail(96), "error: domain 96 not found: record not found"},
      {"role by substring", r.ForRole("mail"), "https://gw.example:8443"},
      {"role in a list", r.ForRole("dns"), "https://web2.example:8443"},
      {"standalone serves any role", r.ForRole("backup"), "https://127.0.0.1:8443"},
      {"gateway prefers the loopback agent", r.ForMailGateway(), "https://127.0.0.1:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.got), c.want) << c.name;
  // The id must name the same server that ForMailGateway chose in the table above.
  EXPECT_EQ(r.MailGatewayServerID(), 5u);
  // This lookup reports absence by a null pointer and not by an error, so it is checked before it
  // is dereferenced.
  ASSERT_NE(r.DefaultClient(), nullptr);
  EXPECT_EQ(r.DefaultClient()->BaseURL(), "https://web1.example:8443");
}

// With nothing to choose from, the default client is null and the gateway id is 0, while the
// lookups that return a Result give an error with a text of their own.
TEST_F(ResolverTest, NoActiveServer) {
  // This takes out the standalone server 5 as well, which would otherwise serve any role.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  EXPECT_EQ(resolver_->DefaultClient(), nullptr);
  EXPECT_EQ(resolver_->MailGatewayServerID(), 0u);
  EXPECT_EQ(outcome(resolver_->ForRole("web")), "error: no active server with role \"web\": record not found");
  EXPECT_EQ(outcome(resolver_->ForMailGateway()), "error: no active mail gateway server: record not found");
}

// The plain resolver reads the row on each lookup, so a new token counts without any invalidation.
// The last step is the reverse: the row stays as it is and the invalidation alone brings a new
// client.
TEST_F(ResolverTest, AChangedTokenRebuildsThePooledClient) {
  auto first = resolver_->ForServer(2);
  ASSERT_TRUE(first);
  EXPECT_EQ(*resolver_->ForServer(2), *first);
  ASSERT_TRUE(pool().exec("UPDATE servers SET agent_token = 'rotated' WHERE id = 2"));
  auto second = resolver_->ForServer(2);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ((*second)->Token(), "rotated");
  // Replacing the pooled client does not touch the old one, so a caller in the middle of its work
  // keeps the token it started with.
  EXPECT_EQ((*first)->Token(), "t2");
  resolver_->InvalidateServer(2);
  EXPECT_NE(*resolver_->ForServer(2), *second);
}

TEST_F(ResolverTest, SealedTokensAreOpenedAndClearOnesTakenAsTheyAre) {
  const crypto::Key key = crypto::DeriveKey("resolver test secret");
  auto sealed = crypto::SealToken(key, "sealed-secret");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(pool().exec("UPDATE servers SET agent_token = $1 WHERE id = 2", {sealed->sealed}));
  // The key is what sets this resolver apart from resolver_. It also has a client pool of its own,
  // so neither can be handed a client the other built from the same row.
  auto keyed = NewResolver(std::shared_ptr<db::Executor>(&pool(), [](db::Executor*) {}), NewPool(), key);
  auto c = keyed->ForServer(2);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Token(), "sealed-secret");
  // Rows read by callers of their own (the exposure reconcile) open the same way.
  EXPECT_EQ(keyed->ClientFor(9, "https://x.example", sealed->sealed, "")->Token(), "sealed-secret");
  // Rows from before sealing, and the ones a resolver with another key sees.
  EXPECT_EQ((*keyed->ForServer(4))->Token(), "t4");
  // Without the key the lookup still succeeds, and the client carries the stored text itself as
  // its token.
  EXPECT_EQ((*resolver_->ForServer(2))->Token(), sealed->sealed);
}

TEST_F(ResolverTest, ACallThroughTheResolverReachesTheAgent) {
  testing::StandInAgent agent({.address = "127.0.0.2", .token = "secret"});
  agent.on("GET", "/api/v1/ping", {.body = "{\"data\":{\"ok\":true}}"});
  ASSERT_TRUE(pool().exec("UPDATE servers SET agent_url = $1, agent_token = 'secret', agent_tls_fingerprint = $2 "
                          "WHERE id = 4",
                          {agent.url(), agent.fingerprint()}));
  auto c = resolver_->ForServer(4);
  ASSERT_TRUE(c);
  auto st = (*c)->DoJSON(CallContext::background(), "GET", "/api/v1/ping");
  EXPECT_TRUE(st) << st.error().message();
  // The stand-in refuses a wrong token, as an agent does.
  ASSERT_TRUE(pool().exec("UPDATE servers SET agent_token = 'wrong' WHERE id = 4"));
  // The server is looked up again because c goes on using the token it was built with; only a new
  // lookup sees the changed row.
  auto bad = (*resolver_->ForServer(4))->DoJSON(CallContext::background(), "GET", "/api/v1/ping");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(isAgentAuthError(bad));
  // The refused call is recorded too, which makes two. The check is an ASSERT because the next
  // line indexes the list.
  ASSERT_EQ(agent.calls().size(), 2u);
  EXPECT_EQ(agent.calls()[0].header("Authorization"), "Bearer secret");

  // Scripted answers play in turn, the last one repeating.
  agent.on_sequence("GET", "/api/v1/seq", {{.status = 503, .body = "busy"}, {.body = "{}"}});
  ASSERT_TRUE(pool().exec("UPDATE servers SET agent_token = 'secret' WHERE id = 4"));
  auto seq = *resolver_->ForServer(4);
  // The 503 must come back as an error at once. Had the client tried again by itself, it would
  // have used up the second answer and reported success.
  auto one = seq->DoJSON(CallContext::background(), "GET", "/api/v1/seq");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "agent: request GET /api/v1/seq returned HTTP 503: busy");
  EXPECT_TRUE(seq->DoJSON(CallContext::background(), "GET", "/api/v1/seq"));
  EXPECT_TRUE(seq->DoJSON(CallContext::background(), "GET", "/api/v1/seq"));
}


// The rows a worker's pass keeps of active servers: a lookup within their
// time reads no server, an invalidation (through the process's resolver) or
// their end brings the change at once, and neither an inactive server nor a
// transaction's view is kept.
class KeptRowsTest : public ResolverTest {
 public:
  // A database of its own: the schema is synced for it here.
  static void SetUpTestSuite() {
    ResolverTest::SetUpTestSuite();
    // The flag in ResolverTest::SetUp is shared with this suite and is already set when the other
    // tests ran first, so the sync there cannot be relied on.
    auto st = db::sync_schema(pool(), models::AllModels());
    ASSERT_TRUE(st) << st.error().message();
  }

 protected:
  void SetUp() override {
    ResolverTest::SetUp();
    // The rows take the time from now_, so a test lets them run out by adding to it instead of
    // sleeping. The callback holds this, so the rows must not be asked after the fixture is gone.
    rows_ = std::make_shared<ServerRows>([this] { return now_; });
    reading_ = NewResolver(std::shared_ptr<db::Executor>(&pool(), [](db::Executor*) {}), NewPool(),
                           {}, rows_);
    kept_ = std::make_shared<Resolver>(reading_->keeping());
  }
  int64_t server_reads() {
    // The count covers everything run so far, so tests compare differences. It is found by the
    // text of the statement: if the resolver's query is reworded, this text must follow.
    auto n = testing::StatementCalls(pool(), "FROM servers WHERE id = $1");
    EXPECT_TRUE(n) << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
    return n.value_or(-1);
  }
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::shared_ptr<ServerRows> rows_;
  std::shared_ptr<Resolver> reading_;  // the process's: reads every time
  std::shared_ptr<Resolver> kept_;     // a pass's copy of it
};

// The count goes 1 for the first lookup, still 1 after six more, 2 once the time has run out, and
// 5 after three lookups through the resolver that keeps nothing.
TEST_F(KeptRowsTest, ALookupWithinTheTimeReadsNoServer) {
  const int64_t before = server_reads();
  auto first = kept_->ForServer(2);
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*kept_->ForServer(2), *first);
  // Site 11 is on server 2, so a lookup by site must use the kept row of that server as well.
  EXPECT_EQ(outcome(kept_->ForSite(11)), "https://gw.example:8443");
  EXPECT_EQ(server_reads() - before, 1);
  // The clock moves by exactly kKept, which pins the edge: a row of that age is already over.
  now_ += ServerRows::kKept;
  // The row is read again but has not changed, so the client pool still returns the same client.
  EXPECT_EQ(*kept_->ForServer(2), *first);
  EXPECT_EQ(server_reads() - before, 2);
  // The resolver it was copied from reads on every lookup.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reading_->ForServer(2));
  EXPECT_EQ(server_reads() - before, 5);
}

// Each case restores server 2, looks it up so that its row is kept, changes the table, and checks
// that the old client is still returned. Then it ends the row by one of the two ways and looks
// again.
TEST_F(KeptRowsTest, AChangeCountsAfterItsInvalidationOrTheTime) {
  struct Case {
    std::string name;
    db::Sql change;
    bool invalidate;  // else the time runs out
    std::string want;  // the outcome, or the token of the client
  };
  const Case cases[] = {
      {"a rotated token, invalidated", "UPDATE servers SET agent_token = 'rotated' WHERE id = 2",
       true, "token rotated"},
      {"a rotated token, the time ended", "UPDATE servers SET agent_token = 'again' WHERE id = 2",
       false, "token again"},
      {"a re-pinned certificate", "UPDATE servers SET agent_tls_fingerprint = 'cc' WHERE id = 2",
       true, "a new client"},
      {"a moved agent", "UPDATE servers SET agent_url = 'https://gw2.example:8443' WHERE id = 2",
       true, "https://gw2.example:8443"},
      {"a deactivated server", "UPDATE servers SET active = false WHERE id = 2", true,
       "error: server 2 (gw) is inactive"},
      {"a deleted server", "DELETE FROM servers WHERE id = 2", true,
       "error: server 2 not found: record not found"},
  };
  for (const auto& c : cases) {
    // A case must not see what the one before it changed, neither in the table nor in the kept
    // row, hence the update and the invalidation after it.
    ASSERT_TRUE(pool().exec_script(
        "UPDATE servers SET agent_url = 'https://gw.example:8443', agent_token = 't2', "
        "agent_tls_fingerprint = 'bb', active = true WHERE id = 2"));
    kept_->InvalidateServer(2);
    // Holding this client to the end of the case keeps its address in use, so the pointer
    // comparison below cannot mistake a new client for it.
    auto held = kept_->ForServer(2);
    ASSERT_TRUE(held) << c.name;
    ASSERT_TRUE(pool().exec(c.change)) << c.name;
    // Kept: the change is not seen yet.
    EXPECT_EQ(*kept_->ForServer(2), *held) << c.name;
    if (c.invalidate)
      reading_->InvalidateServer(2);  // as the server's writers do
    else
      now_ += ServerRows::kKept;
    auto got = kept_->ForServer(2);
    // The URL alone does not show a new token or fingerprint. For those cases the text is
    // replaced: a client with token "rotated" gives "token rotated", while a moved agent is still
    // compared by URL.
    std::string seen = outcome(got);
    if (got && c.want.starts_with("token ")) seen = "token " + (*got)->Token();
    if (got && c.want == "a new client") seen = *got != *held ? "a new client" : "the same client";
    EXPECT_EQ(seen, c.want) << c.name;
    // The update at the top of the loop cannot bring back a deleted row, so it is inserted again
    // for any case placed after this one. The match is by the case's name, so both must be renamed
    // together.
    if (c.name == "a deleted server") {
      ASSERT_TRUE(pool().exec(
          "INSERT INTO servers (id, name, hostname, agent_url, agent_token, roles, active) VALUES "
          "(2, 'gw', 'gw.example', 'https://gw.example:8443', 't2', 'mail_gateway', true)"));
    }
  }
}

// Between the two lookups there is neither an invalidation nor a step of the clock, so the
// activation is seen only because the inactive row was not kept.
TEST_F(KeptRowsTest, AnInactiveServerIsReadEveryTime) {
  EXPECT_EQ(outcome(kept_->ForServer(3)), "error: server 3 (old) is inactive");
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = true WHERE id = 3"));
  EXPECT_EQ(outcome(kept_->ForServer(3)), "https://old.example:8443");
  EXPECT_EQ(outcome(kept_->ForServer(99)), "error: server 99 not found: record not found");
}

TEST_F(KeptRowsTest, ATransactionSeesItsOwnChangeAndLeavesNoRow) {
  // This puts a fresh row in place, so the lookup inside the transaction has to pass it by to see
  // the uncommitted token.
  ASSERT_TRUE(kept_->ForServer(2));
  auto st = pool().transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.exec("UPDATE servers SET agent_token = 'uncommitted' WHERE id = 2"); !r)
      return fail(r.error());
    auto c = kept_->through(tx).ForServer(2);
    // An ASSERT would return without a value, which does not compile in a lambda that returns a
    // Status; hence EXPECT and the test of c after it.
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_EQ((*c)->Token(), "uncommitted");
    }
    // Returning an error is what makes the transaction roll back, so the failed status below is
    // the expected end.
    return fail("rolled back");
  });
  EXPECT_FALSE(st);
  // Ends the row kept before the transaction, so the next lookup reads the table and finds the
  // token from before the rollback.
  now_ += ServerRows::kKept;
  EXPECT_EQ((*kept_->ForServer(2))->Token(), "t2");
}

TEST(ServerRowsTest, AReadFromBeforeAnInvalidationIsNotStoredAndTheRowsAreBounded) {
  auto now = std::chrono::steady_clock::now();
  ServerRows rows([&] { return now; });
  // A lookup notes the generation before it reads and hands it to store(). There is one generation
  // for all rows, so invalidating 7 also turns away a row of 8 read earlier: at worst a row is
  // read once more, but an old one is not kept.
  const uint64_t before = rows.generation();
  rows.invalidate(7);  // a writer, while a lookup of 8 was reading
  rows.store({.id = 8, .url = "https://old.example"}, before);
  EXPECT_FALSE(rows.find(8));
  rows.store({.id = 8, .url = "https://new.example"}, rows.generation());
  ASSERT_TRUE(rows.find(8));
  EXPECT_EQ(rows.find(8)->url, "https://new.example");
  // With row 8 already there, kMost more make one too many. The clock stands still throughout, so
  // row 8 goes for lack of room and not because its time ended.
  for (uint64_t id = 100; id < 100 + ServerRows::kMost; ++id) rows.store({.id = id}, rows.generation());
  // The table was full: the oldest rows went with the others.
  EXPECT_FALSE(rows.find(8));
  EXPECT_TRUE(rows.find(100 + ServerRows::kMost - 1));
}

}  // namespace
}  // namespace zorvik::agent
