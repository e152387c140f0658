// Moving a subscription between two stand-in agents: the archive and the
// dump streamed across, the rows re-pointed in one transaction, and the
// failures that leave everything where it was.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "handlers/servers/migration_handler.h"
#include "http/context.h"
#include "support/fleet_fixture.h"
#include "support/gzip.h"
#include "support/test_server.h"

namespace zorvik::testing {
namespace {

class MigrationTest : public FleetTest {
 protected:
  // The base set-up runs first, as the statements here need its database. Both tables are emptied
  // because tests look databases up by name and count audit entries, and rows from an earlier test
  // would change the results.
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(pool().exec("TRUNCATE databases, audit_logs CASCADE"));
    from_ = server({.name = "from", .hostname = "h1", .agent_url = source_.url(), .agent_token = "t", .active = true});
    to_ = server({.name = "to", .hostname = "h2", .agent_url = target_.url(), .agent_token = "t", .active = true});
    sub_ = subscription(from_.id);
  }
  // Without a server_id the column is NULL, which the migration treats as living with the
  // subscription. The user is made from the name, d1 giving d1_u. An empty password stores empty
  // text in place of the ciphertext, and the test of a failed step needs exactly that, since such
  // a value cannot be decrypted.
  void database(std::string name, std::optional<uint64_t> server_id, std::string password = "pw") {
    auto enc = crypto::Encrypt(test_secret_key(), password);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(pool().exec(
        "INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, engine, "
        "db_password_enc, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'mysql', $6, now(), now())",
        {sub_, customer_id_, server_id ? db::Param(*server_id) : db::Param(std::nullopt), name,
         name + "_u", password.empty() ? std::string() : *enc}));
  }
  HttpResponse migrate(uint64_t target) {
    return admin("POST", "/subscriptions/" + std::to_string(sub_) + "/migrate",
                 R"({"target_server_id":)" + std::to_string(target) + "}");
  }
  // Gives the first call that matches, or nullptr. The pointer leads into the vector passed in, so
  // the caller has to keep that vector in a variable for as long as the result is used.
  static const AgentCall* find(const std::vector<AgentCall>& calls, std::string_view method,
                               std::string_view path) {
    for (const auto& c : calls)
      if (c.method == method && c.path == path) return &c;
    return nullptr;
  }

  StandInAgent source_, target_;
  models::Server from_, to_;
  uint64_t sub_ = 0;
};

// Covers the three places a database can be: on the source server, on no server of its own, and on
// a third server. The first two are copied, the third is left for a manual move.
TEST_F(MigrationTest, StreamsSitesAndDatabasesAndRepoints) {
  site(sub_, from_.id, "u1");
  auto third = server({.name = "third", .hostname = "h3", .agent_url = "https://127.0.0.1:1",
                       .agent_token = "t", .active = true});
  database("d1", from_.id);
  database("d2", std::nullopt);
  database("d3", third.id);
  // Sent in three pieces, so that ARCHIVE-u1 at the target shows they arrive joined and in order.
  source_.on("GET", "/api/v1/sites/u1/export", {.content_type = "application/gzip",
                                                 .chunks = {"ARCH", "IVE-", "u1"}});
  source_.on("POST", "/api/v1/databases/d1/export", {.body = "DUMP d1;", .content_type = "application/sql"});
  // An empty dump is a valid export; the step for d2 still ends in ok.
  source_.on("POST", "/api/v1/databases/d2/export", {.body = "", .content_type = "application/sql"});

  auto r = migrate(to_.id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("message"), "Migration abgeschlossen");
  // Compared as a whole, so the order counts too: the site before the databases, and its
  // provisioning before its files. The skipped d3 leaves the overall status at ok.
  EXPECT_EQ(parse(r).at("data"),
            boost::json::parse(R"({"status":"ok","steps":[
              {"step":"provision","object":"u1","status":"ok"},
              {"step":"files","object":"u1","status":"ok"},
              {"step":"database","object":"d1","status":"ok"},
              {"step":"database","object":"d2","status":"ok"},
              {"step":"database","object":"d3","status":"skipped","message":"database is on a separate server — migrate manually"}]})"));

  const auto got = target_.calls();
  auto* create = find(got, "POST", "/api/v1/sites");
  ASSERT_NE(create, nullptr);
  // parse() takes a response, so the recorded request body is wrapped in one.
  auto body = parse({.body = create->body});
  EXPECT_EQ(body.at("username"), "u1");
  EXPECT_EQ(body.at("document_root"), "public");
  EXPECT_EQ(body.at("ssh_enabled"), false);
  EXPECT_NE(find(got, "PUT", "/api/v1/sites/u1/reconfigure"), nullptr);
  auto* files = find(got, "POST", "/api/v1/sites/u1/import");
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(files->parts().size(), 1u);
  EXPECT_EQ(files->parts()[0].name, "file");
  EXPECT_EQ(files->parts()[0].filename, "u1.tar.gz");
  EXPECT_EQ(files->parts()[0].body, "ARCHIVE-u1");
  auto* made = find(got, "POST", "/api/v1/databases");
  ASSERT_NE(made, nullptr);
  // database() stored the password encrypted. It reaches the target in clear, because the new
  // server has to create the user with the same one.
  EXPECT_EQ(made->body, R"({"db_name":"d1","db_user":"d1_u","db_password":"pw"})");
  auto* dump = find(got, "POST", "/api/v1/databases/d1/import");
  ASSERT_NE(dump, nullptr);
  ASSERT_EQ(dump->parts().size(), 1u);
  EXPECT_EQ(dump->parts()[0].filename, "d1.sql.gz");
  // The source delivers plain SQL and the target receives it compressed, so it is unpacked before
  // the comparison.
  EXPECT_EQ(Gunzip(dump->parts()[0].body), "DUMP d1;");

  // The source was only read (start-up tasks and the online probe aside).
  for (const auto& c : source_.calls())
    EXPECT_TRUE(c.path.ends_with("/export") || c.path.starts_with("/api/v1/agent/") ||
                c.path == "/api/v1/ssl/list" || c.path == "/api/v1/system/version")
        << c.path;
  EXPECT_EQ(scalar("SELECT server_id FROM subscriptions WHERE id = $1", {sub_}), int64_t(to_.id));
  EXPECT_EQ(scalar("SELECT count(*) FROM sites WHERE subscription_id = $1 AND server_id = $2", {sub_, to_.id}), 1);
  EXPECT_EQ(scalar("SELECT server_id FROM databases WHERE name = 'd1'"), int64_t(to_.id));
  // Of the three databases only d1 is re-pointed: d2 keeps its NULL and d3 its own server.
  EXPECT_EQ(scalar("SELECT count(*) FROM databases WHERE name = 'd2' AND server_id IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT server_id FROM databases WHERE name = 'd3'"), int64_t(third.id));
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'migrate' AND details = $1",
                   {"to server " + std::to_string(to_.id)}),
            1);
}

// One site is copied, the second is refused by the target and the database has no usable password.
// The run carries on after an error, so all of this shows up in one answer, but the rows then stay
// put.
TEST_F(MigrationTest, AFailedStepMovesNothing) {
  site(sub_, from_.id, "u1");
  site(sub_, from_.id, "u2");
  database("d1", from_.id, "");
  target_.handle([](const AgentCall& c) {
    // Refuses u2 alone. The quotes are part of the search, so it matches the JSON value and not a
    // longer name that contains u2.
    if (c.method == "POST" && c.path == "/api/v1/sites" && c.body.find("\"u2\"") != std::string::npos)
      return AgentReply{.status = 409, .body = R"({"error":"exists"})"};
    return AgentReply{};
  });
  auto r = migrate(to_.id);
  // A partial result is still a 200, so a caller has to read the status inside data.
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = parse(r).at("data");
  EXPECT_EQ(data.at("status"), "partial");
  auto steps = data.at("steps").as_array();
  // After a refused provisioning the files of that site are not tried, which is why u2 has one
  // step and u1 two.
  ASSERT_EQ(steps.size(), 4u);  // u1 provision and files, u2 provision, d1
  EXPECT_EQ(steps[2].at("status"), "error");
  EXPECT_TRUE(steps[2].at("message").as_string().starts_with("create site on target: ")) << steps[2];
  EXPECT_EQ(steps[3].at("message"), "cannot decrypt database password — cannot migrate");
  EXPECT_EQ(scalar("SELECT server_id FROM subscriptions WHERE id = $1", {sub_}), int64_t(from_.id));
  // This includes u1, although its copy went through without an error.
  EXPECT_EQ(scalar("SELECT count(*) FROM sites WHERE server_id = $1", {to_.id}), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'migrate'"), 0);
}

// The cases go further into the handler one by one: the id, the body, the lookup, the comparison
// of the servers and last the source agent.
TEST_F(MigrationTest, RefusalsBeforeAnyAgent) {
  target_.strict();
  // Makes the last case fail at the source agent; the cases before it end earlier and do not
  // depend on this.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {from_.id}));
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  const std::string base = "/subscriptions/" + std::to_string(sub_) + "/migrate";
  // Errors are compared by their beginning. The empty text of the second case therefore accepts
  // any message, and the last case leaves the reason after its prefix open.
  const Case cases[] = {
      {"/subscriptions/x/migrate", R"({"target_server_id":2})", 400, "invalid id"},
      {base, "{}", 400, ""},
      {"/subscriptions/999/migrate", R"({"target_server_id":2})", 404, "subscription not found"},
      {base, R"({"target_server_id":)" + std::to_string(from_.id) + "}", 400,
       "source and target server are the same"},
      {base, R"({"target_server_id":)" + std::to_string(to_.id) + "}", 502, "source agent: "},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.path + " " + cs.body);
    auto r = admin("POST", cs.path, cs.body);
    EXPECT_EQ(r.status, cs.status) << r.body;
    EXPECT_TRUE(error_of(r).starts_with(cs.error)) << r.body;
  }
  EXPECT_TRUE(target_.calls().empty());
}

// Here every copy succeeds and the database refuses the final update, which must undo the whole
// move and be reported as its own kind of failure.
TEST_F(MigrationTest, AFailedCommitAnswers500AndMovesNothing) {
  site(sub_, from_.id, "u1");
  source_.on("GET", "/api/v1/sites/u1/export", {.body = "A"});
  // The function outlives the test, since only the trigger is dropped; CREATE OR REPLACE lets the
  // next run define it again.
  ASSERT_TRUE(pool().exec(
      "CREATE OR REPLACE FUNCTION refuse_site_move() RETURNS trigger AS $$ BEGIN "
      "RAISE EXCEPTION 'site move refused'; END $$ LANGUAGE plpgsql"));
  ASSERT_TRUE(pool().exec("CREATE TRIGGER refuse_site_move BEFORE UPDATE ON sites "
                          "FOR EACH ROW EXECUTE FUNCTION refuse_site_move()"));
  auto r = migrate(to_.id);
  // Dropped right after the request and before the checks, because a trigger left behind would
  // refuse each update of a site in later tests.
  ASSERT_TRUE(pool().exec("DROP TRIGGER refuse_site_move ON sites"));
  EXPECT_EQ(r.status, 500) << r.body;
  auto v = parse(r);
  EXPECT_EQ(v.at("error"), "commit failed");
  EXPECT_EQ(v.at("message"), "Migration konnte nicht abgeschlossen werden");
  EXPECT_EQ(v.at("data").at("status"), "partial");
  // The failed transaction is added as a last step of its own, and its object is the subscription
  // and not a site.
  auto last = v.at("data").at("steps").as_array().back();
  EXPECT_EQ(last.at("step"), "commit");
  EXPECT_EQ(last.at("object"), "x.example");
  EXPECT_EQ(last.at("status"), "error");
  EXPECT_NE(last.at("message").as_string().find("site move refused"), std::string::npos);
  // The subscription's own update went back with the transaction.
  EXPECT_EQ(scalar("SELECT server_id FROM subscriptions WHERE id = $1", {sub_}), int64_t(from_.id));
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'migrate'"), 0);
}

// The big dump comes first, so the small one also shows that the run goes on after the limit was
// hit.
TEST_F(MigrationTest, ADumpOverTheLimitNeverCompletesTheUpload) {
  database("big", from_.id);
  database("small", from_.id);
  // 200 KiB of a single letter compress to far less than 100 KiB, so this is refused only if the
  // limit counts the bytes before compression.
  source_.on("POST", "/api/v1/databases/big/export", {.body = std::string(200 * 1024, 'x')});
  source_.on("POST", "/api/v1/databases/small/export", {.body = std::string(64, 'y')});
  // The handler itself, with the limit lowered to 100 KiB (64 bytes fit,
  // 64 bytes more than the limit would not).
  auto handler = std::make_shared<handlers::MigrationHandler>(
      *services_, test_secret_key(), handlers::MigrationOptions{.dump_limit = 100 * 1024});
  http::Engine engine;
  // The lambda keeps a shared_ptr, so the handler lives as long as its route. Nothing else is
  // mounted in front of it, which is why the request below carries no sign-in.
  engine.POST("/migrate/:id", [handler](http::Context& c) { handler->AdminMigrateSubscription(c); });
  TestServer srv(engine);
  auto r = http_request(srv.port(), {.method = "POST",
                                     .target = "/migrate/" + std::to_string(sub_),
                                     .body = R"({"target_server_id":)" + std::to_string(to_.id) + "}"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto steps = parse(*r).at("data").at("steps").as_array();
  ASSERT_EQ(steps.size(), 2u);
  // The message is a fixed text: it says 4 GB here too, where the limit is 100 KiB.
  EXPECT_EQ(steps[0], boost::json::parse(R"({"step":"database","object":"big","status":"error",
                                             "message":"read dump: database dump exceeds 4 GB limit"})"));
  EXPECT_EQ(steps[1].at("status"), "ok");
  // No complete upload of the big dump reached the target.
  const auto got = target_.calls();
  // An upload that was begun may well have been recorded, so the check is not that no call was
  // made but that what arrived does not unpack as a complete stream. A cut dump that ended
  // properly would be imported as if it were whole.
  for (const auto& c : got)
    if (c.path == "/api/v1/databases/big/import") {
      for (const auto& part : c.parts()) EXPECT_FALSE(Inflated(part.body)) << "a whole dump arrived";
    }
  auto* small = find(got, "POST", "/api/v1/databases/small/import");
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(Gunzip(small->parts().at(0).body), std::string(64, 'y'));
  // The small database was copied, yet the one failed dump is enough to keep the subscription
  // where it was.
  EXPECT_EQ(scalar("SELECT server_id FROM subscriptions WHERE id = $1", {sub_}), int64_t(from_.id));
}

}  // namespace
}  // namespace zorvik::testing
