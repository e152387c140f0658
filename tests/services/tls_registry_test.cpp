// The certificate registry's refresh from an agent, against the stand-in
// agent and the real table; and the sealed credential settings.
#include "services/tls/tls_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/cert_endpoints.h"
#include "agent/client.h"
#include "crypto/crypto.h"
#include "db/pool.h"
#include "models/hosting.h"
#include "models/migrate.h"
#include "models/rules.h"
#include "services/settings/credentials.h"
#include "support/certs.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"

namespace zorvik::services {
namespace {

class TLSRegistryTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // RESTART IDENTITY sets the ids back to 1. The server inserted next is therefore server 1, the
    // id the tests pass, and the first registry row gets the id 1 that the expected strings end
    // in.
    ASSERT_TRUE(pool().exec_script("TRUNCATE cert_registry, servers RESTART IDENTITY CASCADE"));
    // The agent_url here leads nowhere useful on purpose of the set-up: calls go through client_,
    // which the tests hand in themselves, so the row only has to exist as server 1.
    ASSERT_TRUE(pool().exec_script(
        "INSERT INTO servers (name, hostname, agent_url, agent_token, created_at, updated_at) "
        "VALUES ('s', 'h', 'https://127.0.0.1:1', 't', now(), now())"));
  }
  // Takes raw JSON and puts it in the agent's "data" envelope, so reply("null") answers
  // {"data":null}. The path holds the same name that refresh() asks for; the two must change
  // together. A later call replaces the earlier answer.
  void reply(std::string data) {
    agent_.on("GET", "/api/v1/ssl/panel.example.com/info", {.body = R"({"data":)" + data + "}"});
  }
  // Passing std::nullopt means no server: the row's server_id becomes NULL, which row() shows as
  // "-".
  Status refresh(std::optional<uint64_t> server) {
    return registry_.RefreshFromAgent(CallContext::background(), client_.get(),
                                      "panel.example.com", server);
  }
  // domain|type|paths|sans|server|obtained|expires|last_error|attempts
  std::string row() {
    // The id comes last, after the fields listed above. The nullable columns need coalesce because
    // NULL joined with || makes the whole string NULL, and the dates are put in UTC so the
    // session's time zone cannot shift a day.
    auto r = pool().exec(
        "SELECT domain || '|' || cert_type || '|' || cert_path || '|' || key_path || '|' || "
        "coalesce(san_names, '') || '|' || coalesce(server_id::text, '-') || '|' || "
        "to_char(obtained_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') || '|' || "
        "coalesce(to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD'), '-') || '|' || "
        "last_error || '|' || attempt_count_24h || '|' || id FROM cert_registry");
    EXPECT_TRUE(r);
    // Any count but one comes back as text, such as "<0 rows>" for an empty table or "<-1 rows>"
    // when the query failed, so tests can compare against it directly.
    if (!r || r->size() != 1) return "<" + std::to_string(r ? r->size() : -1) + " rows>";
    return std::string(r->text(0, 0));
  }

  testing::StandInAgent agent_;
  // Members are built in the order they are declared, so agent_ has to stay above this one: its
  // url() is read here.
  std::shared_ptr<agent::Client> client_ = agent::NewClient(agent_.url(), "t", "");
  TLSRegistry registry_{database().pool_ptr()};
};

// The agent answers with the domain "Other.Name", yet the row is filed under the name that was
// asked for. The second refresh must update that same row: the id at the end of the expected
// string is 1 both times.
TEST_F(TLSRegistryTest, RowUnderTheAskedNameKeepsItsBackoffAcrossRewrites) {
  reply(R"({"domain":"Other.Name","cert_type":"","cert_path":"/c","key_path":"/k",)"
        R"("san_names":["panel.example.com","www.panel.example.com"],)"
        R"("obtained_at":"2026-12-01T00:00:00Z","expires_at":"2027-03-01T00:00:00Z"})");
  ASSERT_TRUE(refresh(1));
  // The agent's name list is stored as it came, main name included. The import from a local
  // directory differs here, as it leaves the main name out of the list.
  EXPECT_EQ(row(),
            "panel.example.com|letsencrypt|/c|/k|panel.example.com,www.panel.example.com|1|"
            "2026-12-01|2027-03-01||0|1");

  // Sets the back-off columns by hand to values a refresh does not write, so a rewrite that reset
  // them would show in the next row().
  ASSERT_TRUE(pool().exec_script(
      "UPDATE cert_registry SET last_error = 'preflight', attempt_count_24h = 3"));
  // No server and no expiry this time: both are cleared, the back-off stays.
  reply(R"({"domain":"panel.example.com","cert_type":"custom","cert_path":"/c2",)"
        R"("key_path":"/k2","san_names":[],"obtained_at":"2026-12-02T00:00:00Z"})");
  ASSERT_TRUE(refresh(std::nullopt));
  EXPECT_EQ(row(), "panel.example.com|custom|/c2|/k2||-|2026-12-02|-|preflight|3|1");
}

TEST_F(TLSRegistryTest, Failures) {
  // The null client is turned into an error, not dereferenced, and this is checked with a name no
  // answer was set for.
  EXPECT_EQ(registry_.RefreshFromAgent(CallContext::background(), nullptr, "x", std::nullopt)
                .error()
                .message(),
            "nil agent client");
  // An answer that succeeds over HTTP but carries no certificate is still an error, with its own
  // message.
  reply("null");
  EXPECT_EQ(refresh(1).error().message(), "empty cert info from agent");
  agent_.on("GET", "/api/v1/ssl/panel.example.com/info", {.status = 404, .body = "none"});
  auto st = refresh(1);
  ASSERT_FALSE(st);
  // Only the start of the message is compared; it has to name the failing step, the request and
  // the HTTP status. What follows, such as text from the body, is left open.
  EXPECT_TRUE(st.error().message().starts_with(
      "agent cert info: agent: request GET /api/v1/ssl/panel.example.com/info returned HTTP 404"))
      << st.error().message();
  // A row that breaks the table's rule is refused whole.
  reply(R"({"cert_type":"letsencrypt","obtained_at":"2027-01-01T00:00:00Z",)"
        R"("expires_at":"2026-01-01T00:00:00Z"})");
  EXPECT_FALSE(refresh(1));
  // Covers all the refreshes above: the null client, the null data, the 404 and the entry obtained
  // in 2027 but expired in 2026 have left no row behind.
  EXPECT_EQ(row(), "<0 rows>");
}

// A throwaway Let's Encrypt live directory.
class LiveDir {
 public:
  LiveDir() {
    // mkdtemp writes the final name over the X characters in place, so it needs a writable buffer
    // that ends in six of them. The pointer it returns leads into tmpl, and path_ keeps a copy.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorvik-le.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~LiveDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Writes fullchain.pem and no privkey.pem. The imports below still expect a privkey.pem path in
  // the row, so the key's path is built from the directory and does not show that the file is
  // there.
  void cert(const std::string& dir, const testing::CertRequest& wanted) const {
    std::filesystem::create_directories(path_ + "/" + dir);
    std::ofstream(path_ + "/" + dir + "/fullchain.pem") << testing::SelfSignedPEM(wanted);
  }

 private:
  std::string path_;
};

Time at(const char* rfc3339) { return *Time::parse_rfc3339(rfc3339); }

// Six entries are laid out: two good certificates, two directories that count as skipped, and two
// entries, README and stray.txt, that count as neither.
TEST_F(TLSRegistryTest, LocalBackfillImportsCertificateDirectoriesOnly) {
  LiveDir live;
  live.cert("Panel.Example.COM", {.common_name = "panel.example.com",
                                  .dns_names = {"PANEL.example.com", "www.panel.example.com"},
                                  .not_before = at("2026-12-01T00:00:00Z"),
                                  .not_after = at("2027-03-01T00:00:00Z")});
  live.cert("only.example", {.common_name = "only.example",
                             .dns_names = {"only.example"},
                             .not_before = at("2026-11-01T00:00:00Z"),
                             .not_after = at("2027-02-01T00:00:00Z")});
  // This is a directory as empty as nochain.example, yet only nochain.example is reported as
  // skipped. README is thus passed over because of its name, not its content.
  std::filesystem::create_directories(live.path() + "/README");
  std::filesystem::create_directories(live.path() + "/nochain.example");
  std::ofstream(live.path() + "/stray.txt") << "not a directory";
  std::filesystem::create_directories(live.path() + "/garbage.example");
  std::ofstream(live.path() + "/garbage.example/fullchain.pem") << "no pem here";

  // The skipped ones are debug lines.
  testing::MinLogLevel debug(log::Level::Debug);
  testing::LogCapture logs;
  TLSRegistry(database().pool_ptr(), live.path()).BackfillLocal(CallContext::background());
  auto r = pool().exec(
      "SELECT domain || '|' || cert_path || '|' || key_path || '|' || coalesce(san_names, '') || "
      "'|' || coalesce(server_id::text, '-') || '|' || "
      "to_char(obtained_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') || '|' || "
      "to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') FROM cert_registry ORDER BY domain");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  // The domain is stored in lower case, but the paths keep the directory's own spelling. On a
  // case-sensitive file system a lower-cased path would not lead to the files.
  const std::string dir = live.path() + "/Panel.Example.COM";
  // A further name equal to the main one in another case is not listed.
  EXPECT_EQ(r->text(0, 0), "only.example|" + live.path() + "/only.example/fullchain.pem|" +
                               live.path() + "/only.example/privkey.pem||-|2026-11-01|2027-02-01");
  EXPECT_EQ(r->text(1, 0), "panel.example.com|" + dir + "/fullchain.pem|" + dir +
                               "/privkey.pem|www.panel.example.com|-|2026-12-01|2027-03-01");
  auto done = logs.with_msg("tls registry: local backfill complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("imported").as_int64(), 2);
  EXPECT_EQ(done[0].at("skipped").as_int64(), 2);  // nochain and garbage
  // Keyed by domain, so the checks do not depend on the order in which the directories were
  // visited.
  std::map<std::string, std::string> skipped;
  for (const auto& l : logs.with_msg("tls registry: backfill skipped")) {
    EXPECT_EQ(l.at("level").as_string(), "DEBUG");
    skipped[std::string(l.at("domain").as_string())] = l.at("error").as_string();
  }
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_TRUE(skipped["nochain.example"].starts_with("read cert: ")) << skipped["nochain.example"];
  EXPECT_EQ(skipped["garbage.example"], "no PEM block in cert");
}

// Neither case is an error, and not even the completion line is written. The backfill from an
// agent behaves otherwise: an empty list there logs a completion with zero imported and zero
// skipped.
TEST_F(TLSRegistryTest, LocalBackfillOfAnEmptyOrMissingDirectoryLogsNothing) {
  LiveDir live;
  testing::LogCapture logs;
  TLSRegistry(database().pool_ptr(), live.path()).BackfillLocal(CallContext::background());
  TLSRegistry(database().pool_ptr(), live.path() + "/missing")
      .BackfillLocal(CallContext::background());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TLSRegistryTest, LEPathRewriteKeepsBackoffAndNamesStayInsideTheLiveDirectory) {
  LiveDir live;
  live.cert("a.example", {.common_name = "a.example",
                          .dns_names = {"a.example", "b.example"},
                          .not_before = at("2026-12-01T00:00:00Z"),
                          .not_after = at("2027-03-01T00:00:00Z")});
  TLSRegistry reg(database().pool_ptr(), live.path());
  const auto ctx = CallContext::background();
  // The blanks around the name are trimmed before it is used as a directory name and as the row's
  // key, so the second call, without blanks, meets the same row.
  ASSERT_TRUE(reg.UpsertFromLEPath(ctx, " a.example ", 1));
  // All four columns get values that an upsert would not produce by itself. If the second upsert
  // replaced the row instead of updating it, created_at or the id would give it away.
  ASSERT_TRUE(pool().exec_script(
      "UPDATE cert_registry SET last_error = 'boom', attempt_count_24h = 2, "
      "next_allowed_at = '2027-01-01Z', created_at = '2026-01-01Z'"));
  ASSERT_TRUE(reg.UpsertFromLEPath(ctx, "a.example", std::nullopt));
  auto r = pool().exec(
      "SELECT id || '|' || coalesce(server_id::text, '-') || '|' || san_names || '|' || "
      "last_error || '|' || attempt_count_24h || '|' || "
      "to_char(next_allowed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') || '|' || "
      "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') FROM cert_registry");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // The second call gave no server, so server_id is cleared to "-", while id, back-off and
  // created_at stand. The names hold only b.example, since a.example is the main name.
  EXPECT_EQ(r->text(0, 0), "1|-|b.example|boom|2|2027-01-01|2026-01-01");

  EXPECT_EQ(reg.UpsertFromLEPath(ctx, "  ", 1).error().message(), "empty domain");
  // The name becomes part of a path, so ".." and anything with a slash is refused, even "x/y",
  // which would stay below the live directory. The message shows that the refusal comes from the
  // name check and not from a failed read.
  for (const char* bad : {"../a.example", "..", "x/y"})
    EXPECT_EQ(reg.UpsertFromLEPath(ctx, bad, 1).error().message(), "invalid domain") << bad;
}

// Four runs follow one another: an empty list, a list of two entries, an HTTP 500 and a null
// client. The captured lines add up over all of them, and so the counts below are for the whole
// sequence.
TEST_F(TLSRegistryTest, AgentBackfillAndDelete) {
  const auto ctx = CallContext::background();
  // The skipped ones are debug lines.
  testing::MinLogLevel debug(log::Level::Debug);
  testing::LogCapture logs;
  agent_.on("GET", "/api/v1/ssl/list", {.body = R"({"data":[]})"});
  registry_.BackfillFromAgent(ctx, client_.get(), 1);
  agent_.on("GET", "/api/v1/ssl/list",
            {.body = R"({"data":[{"domain":"X.example","cert_type":"wildcard","cert_path":"/c",)"
                     R"("key_path":"/k","san_names":["*.x.example"],)"
                     R"("obtained_at":"2026-12-01T00:00:00Z"},)"
                     R"({"domain":"","cert_path":"/c"}]})"});
  registry_.BackfillFromAgent(ctx, client_.get(), 1);
  agent_.on("GET", "/api/v1/ssl/list", {.status = 500, .body = "down"});
  registry_.BackfillFromAgent(ctx, client_.get(), 1);
  registry_.BackfillFromAgent(ctx, nullptr, 1);

  auto done = logs.with_msg("tls registry: agent backfill complete");
  // Only the first two runs complete. The failed request and the null client end without a
  // completion line, and neither of them brings the process down or removes the row already
  // imported.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].at("imported").as_int64(), 0);
  EXPECT_EQ(done[0].at("skipped").as_int64(), 0);
  EXPECT_EQ(done[1].at("imported").as_int64(), 1);
  EXPECT_EQ(done[1].at("skipped").as_int64(), 1);
  EXPECT_EQ(done[1].at("server_id").as_int64(), 1);
  // One entry that cannot be stored is logged and counted, and does not keep its neighbour in the
  // same list from being imported.
  EXPECT_EQ(logs.with_msg("tls registry: agent upsert skipped").size(), 1u);
  EXPECT_EQ(logs.with_msg("tls registry: backfill from agent failed").size(), 1u);
  EXPECT_EQ(row(), "x.example|wildcard|/c|/k|*.x.example|1|2026-12-01|-||0|1");

  // The row is stored as x.example, so deletion ignores the case of the name it is given. Deleting
  // a name that has no row, as below, is a success too.
  ASSERT_TRUE(registry_.Delete(ctx, "X.EXAMPLE"));
  EXPECT_EQ(row(), "<0 rows>");
  EXPECT_TRUE(registry_.Delete(ctx, "never.example"));
}

// The rows whose domain or SAN names hold name, as the domain lists'
// overlay finds them.
std::vector<std::string> holders(db::Executor& db, const std::string& name) {
  std::vector<std::string> out;
  // The && operator asks whether two arrays share an element. With a single name on the right it
  // means "is in the list", compares whole names, and can be answered by an index on san_list.
  auto r = db.exec(
      "SELECT domain FROM cert_registry WHERE domain = $1 OR san_list && ARRAY[$1] ORDER BY id",
      {name});
  EXPECT_TRUE(r) << r.error().message();
  // EXPECT_TRUE does not end the function, so the loop has to test r again before it reads from
  // it.
  for (int i = 0; r && i < r->size(); ++i) out.push_back(r->get<std::string>(i, 0));
  return out;
}

TEST_F(TLSRegistryTest, NameIndexFollowsInsertsRenewalsAndDeletes) {
  using V = std::vector<std::string>;
  const auto ctx = CallContext::background();
  agent::CertInfo info{.domain = "Shop.example",
                       .cert_path = "/c",
                       .key_path = "/k",
                       .san_names = {"shop.example", "www.shop.example"}};
  ASSERT_TRUE(registry_.UpsertFromAgentInfo(ctx, 1, info));
  info.domain = "other.example";
  info.san_names = {"www.shop.example"};
  ASSERT_TRUE(registry_.UpsertFromAgentInfo(ctx, 1, info));
  // Both rows carry the name, and holders() lists them by id, in the order they were first stored.
  EXPECT_EQ(holders(pool(), "www.shop.example"), (V{"shop.example", "other.example"}));
  EXPECT_EQ(holders(pool(), "shop.example"), (V{"shop.example"}));
  EXPECT_EQ(holders(pool(), "hop.example"), V{}) << "a part of a name is no name";

  // A renewal with other names: the old ones no longer lead to the row.
  info.domain = "shop.example";
  info.san_names = {"mail.shop.example"};
  // The same domain again updates the first row. The test passes only san_names, so san_list has
  // to follow on an update as well as on an insert.
  ASSERT_TRUE(registry_.UpsertFromAgentInfo(ctx, 1, info));
  EXPECT_EQ(holders(pool(), "www.shop.example"), (V{"other.example"}));
  EXPECT_EQ(holders(pool(), "mail.shop.example"), (V{"shop.example"}));

  ASSERT_TRUE(registry_.Delete(ctx, "other.example"));
  EXPECT_EQ(holders(pool(), "www.shop.example"), V{});
  ASSERT_TRUE(registry_.Delete(ctx, "shop.example"));
  EXPECT_EQ(holders(pool(), "mail.shop.example"), V{});

  // The probe is the index's, not a scan of the table.
  auto plan = pool().transaction([&](db::Tx& tx) -> Status {
    // On a table this small the planner would prefer a sequential scan whatever indexes there are.
    // Turning that off makes it show whether the index can serve the query. LOCAL ends with the
    // transaction, so the pooled connection does not keep the setting.
    if (auto r = tx.exec("SET LOCAL enable_seqscan = off"); !r) return fail(r.error());
    auto r = tx.exec(
        "EXPLAIN (COSTS OFF) SELECT id FROM cert_registry WHERE san_list && ARRAY['a.example']");
    if (!r) return fail(r.error());
    std::string text;
    for (int i = 0; i < r->size(); ++i) text += std::string(r->text(i, 0)) + "\n";
    EXPECT_NE(text.find("idx_cert_registry_san_list"), std::string::npos) << text;
    return {};
  });
  EXPECT_TRUE(plan) << plan.error().message();
}

TEST_F(TLSRegistryTest, NameListSplitsAsSANListDoes) {
  // The same text is split in two places, by what fills san_list and by models::SANList, and they
  // have to agree on empty parts, on ASCII and Unicode white space, and on blanks inside a name.
  // Add a case here when either of them changes.
  const std::string cases[] = {
      "",
      "a.example",
      "a.example,www.a.example",
      " a.example , www.a.example ,",
      ",,a.example,,",
      " , ,",
      "\t a.example\n,\r b.example \v\f",
      "\u00a0a.example\u2003, \u3000b.example\u202f",
      "a b.example, c.example",
      "*.x.example,x.example",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    models::CertRegistry row{.domain = "d" + std::to_string(i) + ".example",
                             .cert_type = "custom",
                             .san_names = cases[i]};
    ASSERT_TRUE(db::insert(pool(), row)) << i;
    // WITH ORDINALITY numbers the elements so they can be joined in array order. An empty list
    // gives string_agg no rows and thus NULL, which coalesce turns into the empty text that the
    // loop below also yields for no names.
    auto r = pool().exec(
        "SELECT coalesce(string_agg(n, '|' ORDER BY o), '') FROM cert_registry, "
        "unnest(san_list) WITH ORDINALITY AS u(n, o) WHERE id = $1",
        {row.id});
    ASSERT_TRUE(r) << r.error().message();
    std::string want;
    for (const auto& n : models::SANList(row).value_or(std::vector<std::string>{}))
      want += (want.empty() ? "" : "|") + n;
    EXPECT_EQ(r->get<std::string>(0, 0), want) << "case " << i << ": \"" << cases[i] << "\"";
  }
}

TEST_F(TLSRegistryTest, MigrationFillsTheNamesOfRowsWrittenBefore) {
  // Puts the table back to its shape before the name list, index included, and adds a row in that
  // state. Migrate must then add the column, fill it for the existing row and create the index
  // again.
  ASSERT_TRUE(pool().exec_script(
      "DROP INDEX idx_cert_registry_san_list; ALTER TABLE cert_registry DROP COLUMN san_list; "
      "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, san_names, "
      "obtained_at, created_at, updated_at) VALUES ('old.example', 'letsencrypt', '/c', '/k', "
      "'old.example, www.old.example', now(), now(), now())"));
  ASSERT_TRUE(models::Migrate(pool()));
  EXPECT_EQ(holders(pool(), "www.old.example"), std::vector<std::string>{"old.example"});
  auto idx = pool().exec(
      "SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_cert_registry_san_list'");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->get<int64_t>(0, 0), 1);
}

// Opening never reports a failure: a value that does not open under the key is returned unchanged.
// This lets settings stored in clear text keep working, but it also means that a wrong key yields
// the sealed text and no error.
TEST(PanelCredentials, SealedValuesOpenAndOldClearValuesStand) {
  const crypto::Key key = crypto::DeriveKey("secret");
  auto sealed = SealPanelCredential(key, "tok");
  ASSERT_TRUE(sealed);
  EXPECT_NE(*sealed, "tok");
  EXPECT_EQ(OpenPanelCredential(key, *sealed), "tok");
  // Under another key it does not open, and is then taken as it stands.
  EXPECT_EQ(OpenPanelCredential(crypto::DeriveKey("other"), *sealed), *sealed);
  EXPECT_EQ(OpenPanelCredential(key, "plain-token"), "plain-token");
  EXPECT_EQ(SealPanelCredential(key, "").value(), "");
  EXPECT_EQ(OpenPanelCredential(key, ""), "");
  EXPECT_TRUE(IsSealedCredential("rfc2136_secret"));
  EXPECT_FALSE(IsSealedCredential("smtp_password"));  // sealed by the notifier's own writer
  // Pins the size of the list, so adding or removing a sealed setting has to be matched here.
  EXPECT_EQ(SealedCredentialKeys().size(), 4u);
}

}  // namespace
}  // namespace zorvik::services
