// Re-synchronisation of session items on the assembled API: the source
// behind the sshd stand-in, the target behind the stand-in agent, and the
// panel rows the first migration would have left.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "crypto/digest.h"
#include "db/record.h"
#include "json/json.h"
#include "models/apps.h"
#include "session_fixture.h"
#include "support/gzip.h"
#include "support/hosting.h"
#include "support/stand_in_agent.h"

namespace zorvik::testing {
namespace {

class SessionSyncTest : public ImportSessionTest {
 protected:
  void SetUp() override {
    ImportSessionTest::SetUp();
    // The user is deleted by lower-cased address because panel_site stores it with a capital A; an
    // exact match would leave that row to the next test.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE servers, ip_addresses, databases, customers RESTART IDENTITY CASCADE; "
        "DELETE FROM users WHERE lower(email) = 'anna@acme.example'"));
    id = created();
    ASSERT_NE(id, 0u);
  }

  // A panel customer who is the plan's "acme" (by its address) or someone
  // else, with one site.
  models::Site panel_site(bool acme, std::string domain, std::string user) {
    auto pkg = h.package();
    auto cust = h.customer();
    // The capital A means the customer is found only if addresses are compared without regard to
    // case. For a stranger the address stays as the fixture made it.
    if (acme) {
      EXPECT_TRUE(pool().exec("UPDATE users SET email = 'Anna@acme.example' WHERE id = $1",
                              {cust.user_id}));
    }
    auto sub = h.subscription(cust, pkg);
    return h.site(sub, server_id, std::move(domain), std::move(user));
  }

  // Finds the item's id by type and source name at the time of the call, so a test that renames an
  // item must pass the new name. An unknown item gives an empty response and no request is sent.
  HttpResponse sync(std::string_view type, std::string_view name) {
    const auto all = items(id);
    const auto* i = item(all, type, name);
    if (!i) return {};
    return admin("POST",
                 "/import/sessions/" + std::to_string(id) + "/sync-item/" + std::to_string(i->id));
  }
  // Reads the items afresh, so it shows what the last sync wrote; the item is returned by value
  // because the list it was found in ends with this call.
  models::ImportSessionItem stored(std::string_view type, std::string_view name) {
    const auto all = items(id);
    const auto* i = item(all, type, name);
    return i ? *i : models::ImportSessionItem{};
  }
  // The calls to that path; a mailbox's address may arrive encoded.
  std::vector<AgentCall> callsTo(std::string_view method, std::string_view path) const {
    std::vector<AgentCall> out;
    for (auto& c : agent.calls()) {
      std::string p = c.path;
      for (size_t at; (at = p.find("%40")) != std::string::npos;) p.replace(at, 3, "@");
      if (c.method == method && p == path) out.push_back(c);
    }
    return out;
  }
  static std::string field(const AgentCall& call, std::string_view key) {
    auto v = boost::json::parse(call.body).as_object();
    return v.contains(key) ? text(v[key]) : std::string("<none>");
  }
  void with_agent() { server_id = agent_server(agent, "node", "standalone").id; }
  // The panel's row of a database the import made for the site's customer.
  void panel_database(const models::Site& site, const std::string& name) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, "
        "created_at, updated_at) VALUES ($1, $2, $3, $4, 'u', now(), now())",
        {site.subscription_id, site.customer_id, server_id, name}));
  }
  // The source's mysqldump: a shell script run in the fixture root.
  void source_mysqldump(std::string_view body) {
    // Called again within a test, it changes what the source's next dump does.
    sshd_->write_file("bin/mysqldump", "#!/bin/sh\n" + std::string(body), true);
  }

  Hosting h{pool()};
  StandInAgent agent;
  uint64_t id = 0;
  uint64_t server_id = 0;
};

constexpr std::string_view kRsync = "/api/v1/system/rsync";

TEST_F(SessionSyncTest, ASiteIsCopiedOnlyIntoItsOwnCustomersWebSpace) {
  // Must come before with_agent, as it checks the answer while no agent server is registered.
  expect_failure(sync("site", "acme.example"), 500, "agent not available");
  with_agent();
  // No web space, and then only one of another customer: nothing is copied.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) panel_site(false, "acme.example", "strangerweb");
    auto r = sync("site", "acme.example");
    expect_failure(r, 500, "site not migrated: acme.example");
    EXPECT_EQ(stored("site", "acme.example").error_message, "site not migrated: acme.example");
  }
  EXPECT_TRUE(callsTo("POST", kRsync).empty());

  // Capitals and a trailing dot: the panel's domain has to be matched to the item's "acme.example"
  // in spite of both.
  panel_site(true, "ACME.example.", "acmeweb");
  auto r = sync("site", "acme.example");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["message"], "site acme.example synchronized");
  auto pulls = callsTo("POST", kRsync);
  ASSERT_EQ(pulls.size(), 1u);
  // To rsync the trailing slash means the directory's contents, so the files land directly in
  // public_html rather than in public_html/httpdocs.
  EXPECT_EQ(field(pulls[0], "source_path"), "/var/www/vhosts/acme.example/httpdocs/");
  EXPECT_EQ(field(pulls[0], "dest_path"), "/var/www/customers/acmeweb/public_html/");
  EXPECT_EQ(field(pulls[0], "owner_user"), "acmeweb");
  EXPECT_EQ(field(pulls[0], "source_user"), SourceSshd::kPasswordUser);
  EXPECT_EQ(field(pulls[0], "ssh_password"), SourceSshd::kPassword);
  EXPECT_EQ(field(pulls[0], "excludes"), "<none>");
  // The site's mailboxes get their passwords again: the plain one and the
  // decrypted one; the crypt hash cannot be set.
  EXPECT_EQ(callsTo("PUT", "/api/v1/email/mailboxes/info@acme.example/password").size(), 1u);
  const auto done = stored("site", "acme.example");
  // A sync records its time and clears the earlier error, but leaves the migration status as it
  // was: this item was never migrated by the session and stays pending.
  EXPECT_EQ(done.status, "pending");
  EXPECT_EQ(done.error_message, "");
  EXPECT_TRUE(done.last_sync_at);

  // A subdomain lands in its parent's web space, owned by the parent's user.
  auto sub = sync("site", "blog.acme.example");
  ASSERT_EQ(sub.status, 200) << sub.body;
  // The agent's calls add up over the test, so the subdomain's pull is the second entry, after the
  // parent's.
  pulls = callsTo("POST", kRsync);
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(field(pulls[1], "source_path"), "/var/www/vhosts/acme.example/blog/");
  EXPECT_EQ(field(pulls[1], "dest_path"), "/var/www/customers/acmeweb/subdomains/blog/");
  EXPECT_EQ(field(pulls[1], "owner_user"), "acmeweb");
}

TEST_F(SessionSyncTest, RedirectsAliasesAndMissingSourcesCopyNothing) {
  with_agent();
  panel_site(true, "acme.example", "acmeweb");
  // A redirect has no files to copy, yet the sync counts as done: it answers 200 with
  // redirect_skipped and sets last_sync_at.
  auto r = sync("site", "acme-shop.example");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_object()["redirect_skipped"], true);
  EXPECT_TRUE(stored("site", "acme-shop.example").last_sync_at);
  auto alias = sync("site", "acme.org");
  EXPECT_EQ(alias.status, 200) << alias.body;
  EXPECT_TRUE(callsTo("POST", kRsync).empty());

  // The agent's rsync failure about a missing directory has to come back as a message about the
  // source's web space, not as rsync's own text.
  agent.on(
      "POST", std::string(kRsync),
      {.status = 500,
       .body = R"({"error":"rsync: change_dir \"/var/www\" failed: No such file or directory"})"});
  // Starts the item in error, unlike the pending one in the test above, to show that a failed sync
  // leaves it there with the new message.
  ASSERT_TRUE(
      pool().exec("UPDATE import_session_items SET status = 'error' WHERE session_id = $1 "
                  "AND source_name = 'acme.example'",
                  {id}));
  auto missing = sync("site", "acme.example");
  expect_failure(missing, 500, "acme.example has no web space on the source server");
  const auto item = stored("site", "acme.example");
  EXPECT_EQ(item.status, "error");
  EXPECT_TRUE(item.error_message.ends_with("created as a redirect")) << item.error_message;
  // Passwords are set again only after a successful copy; here the copy failed, so the mailbox is
  // left alone.
  EXPECT_TRUE(callsTo("PUT", "/api/v1/email/mailboxes/info@acme.example/password").empty());

  expect_failure(sync("customer", "acme"), 400, "sync not supported for type \"customer\"");
}

TEST_F(SessionSyncTest, AMaildirIsCopiedForVmailAndReindexed) {
  with_agent();
  expect_failure(sync("mailbox", "info@acme.example"), 500,
                 "mailbox not migrated: info@acme.example");
  auto site = panel_site(true, "acme.example", "acmeweb");
  ASSERT_TRUE(pool().exec(
      "INSERT INTO mailboxes (subscription_id, customer_id, email, domain, created_at, updated_at) "
      "VALUES ($1, $2, 'info@acme.example', 'acme.example', now(), now())",
      {site.subscription_id, site.customer_id}));
  // Only the reindexing call fails. The sync must still answer 200, since the mail has been copied
  // by then.
  agent.handle([](const AgentCall& c) {
    return c.path.ends_with("/resync") ? AgentReply{.status = 500} : AgentReply{};
  });
  auto r = sync("mailbox", "info@acme.example");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["message"], "mailbox info@acme.example synchronized");
  auto pulls = callsTo("POST", kRsync);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(field(pulls[0], "source_path"), "/var/qmail/mailnames/acme.example/info/Maildir/");
  EXPECT_EQ(field(pulls[0], "dest_path"), "/var/vmail/acme.example/info/Maildir/");
  // Mail belongs to vmail, not to the site's user acmeweb.
  EXPECT_EQ(field(pulls[0], "owner_user"), "vmail");
  EXPECT_EQ(boost::json::parse(pulls[0].body).as_object()["excludes"].as_array().size(), 5u);
  EXPECT_EQ(callsTo("POST", "/api/v1/email/mailboxes/info@acme.example/resync").size(), 1u);
  EXPECT_EQ(callsTo("PUT", "/api/v1/email/mailboxes/info@acme.example/password").size(), 1u);
}

TEST_F(SessionSyncTest, ADatabaseDumpGoesFromTheSourceToTheAgent) {
  with_agent();
  auto site = panel_site(true, "acme.example", "acmeweb");
  const std::string name = "acme_wp";
  expect_failure(sync("database", name), 500, "database not migrated: acme_wp");
  panel_database(site, name);
  const std::string args = sshd_->fixture_root() + "/mysqldump.args";
  // The script notes its argument count, the first three arguments on one line and the fourth on
  // its own, then prints the dump to stdout. A database name split by the shell would change the
  // count from 4.
  source_mysqldump("printf '%s\\n' \"$#\" \"$1 $2 $3\" \"$4\" > " + text::shell_quote(args) +
                   "\necho 'INSERT 1;'\n");
  auto r = sync("database", name);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["message"], "database acme_wp synchronized");
  auto uploads = callsTo("POST", "/api/v1/databases/acme_wp/import");
  ASSERT_EQ(uploads.size(), 1u);
  auto parts = uploads[0].parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename, "acme_wp.sql.gz");
  EXPECT_EQ(Gunzip(parts[0].body), "INSERT 1;\n");
  EXPECT_TRUE(stored("database", name).last_sync_at);
  std::ifstream seen(args);
  std::stringstream got;
  got << seen.rdbuf();
  EXPECT_EQ(got.str(), "4\n--single-transaction --routines --triggers\nacme_wp\n");

  // A name the import could never have made is not dumped, whatever the
  // panel's rows say.
  const std::string odd = "acme_wp'; touch x $(id)";
  ASSERT_TRUE(
      pool().exec("UPDATE import_session_items SET source_name = $2 WHERE session_id = $1 "
                  "AND type = 'database' AND source_name = 'acme_wp'",
                  {id, odd}));
  panel_database(site, odd);
  agent.strict();
  expect_failure(sync("database", odd), 500, "database not migrated: ");
  // The one call is the upload of the first, successful sync; the count stays at 1 after the empty
  // dump below as well.
  EXPECT_EQ(agent.calls().size(), 1u);

  // An empty dump is no copy.
  ASSERT_TRUE(
      pool().exec("UPDATE import_session_items SET source_name = 'acme_wp' WHERE "
                  "session_id = $1 AND type = 'database'",
                  {id}));
  // Exit status 0 with no output: the exit status alone must not make the sync a success.
  source_mysqldump("exit 0\n");
  expect_failure(sync("database", name), 500, "empty database dump for acme_wp");
  EXPECT_EQ(agent.calls().size(), 1u);
  agent.strict(false);

  // Without a password or key no connection is tried.
  auto creds = credentials(id);
  // The credentials are sealed again with the test key and written back, so the sync can still
  // open them and finds only the password gone.
  creds.password.clear();
  auto sealed = handlers::imports::SealStored(test_secret_key(), json::encode(creds));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(
      pool().exec("UPDATE import_sessions SET credentials_enc = $2 WHERE id = $1", {id, *sealed}));
  expect_failure(sync("database", name), 500, "SSH credentials required for database sync");
  EXPECT_EQ(stored("database", name).error_message, "SSH credentials required for database sync");
}

constexpr std::string_view kDumpImport = "/api/v1/databases/acme_wp/import";
constexpr std::string_view kDumpPartHead = "filename=\"acme_wp.sql.gz\"";

TEST_F(SessionSyncTest, ALargeDumpReachesTheAgentWhileTheSourceStillDumps) {
  using namespace std::chrono_literals;
  with_agent();
  panel_database(panel_site(true, "acme.example", "acmeweb"), "acme_wp");
  // Part of the dump, then the source waits for the agent to have the
  // upload's start: a dump read whole before the upload never goes on.
  const auto go = std::filesystem::path(sshd_->fixture_root()) / "dump.go";
  std::filesystem::remove(go);
  // The first seq writes about 2.7 MB, then the script polls for dump.go in its working directory,
  // at most 600 times 0.1 s, or about 60 s. If the file never comes it exits with 1 and the sync
  // fails.
  source_mysqldump(
      "seq 1 400000\ni=0\n"
      "while [ ! -e dump.go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n"
      "[ -e dump.go ] || { echo 'the upload never started' >&2; exit 1; }\n"
      "seq 400001 1000000\n");
  // Needs its own thread because sync blocks until the dump ends, and the dump waits for the file
  // written here.
  std::thread agent_side([&] {
    if (agent.wait_receiving(kDumpImport, kDumpPartHead, 60s)) sshd_->write_file("dump.go", "");
  });
  auto r = sync("database", "acme_wp");
  // Joined before any ASSERT can leave the test: destroying a thread that is still joinable ends
  // the whole program.
  agent_side.join();
  std::filesystem::remove(go);
  ASSERT_EQ(r.status, 200) << r.body;

  std::string want;
  for (int i = 1; i <= 1000000; ++i) want += std::to_string(i) + "\n";
  auto uploads = callsTo("POST", std::string(kDumpImport));
  ASSERT_EQ(uploads.size(), 1u);
  auto parts = uploads[0].parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename, "acme_wp.sql.gz");
  const std::string got = Gunzip(parts[0].body);
  EXPECT_EQ(got.size(), want.size());
  // Digests are compared so that a mismatch does not print two texts of nearly 7 MB.
  EXPECT_EQ(crypto::SHA256Hex(got), crypto::SHA256Hex(want));
  // Under half the plain size, which shows that the upload was really compressed.
  EXPECT_LT(parts[0].body.size(), want.size() / 2);
  EXPECT_TRUE(stored("database", "acme_wp").last_sync_at);
}

TEST_F(SessionSyncTest, AFailingDumpNamesTheSourceAndImportsNothing) {
  using namespace std::chrono_literals;
  with_agent();
  panel_database(panel_site(true, "acme.example", "acmeweb"), "acme_wp");
  // The start of both expected errors: the command as run on the source, with the database name in
  // shell quotes.
  const std::string run =
      R"(mysqldump on source: SSH run "mysqldump --single-transaction --routines --triggers )"
      R"('acme_wp'": )";
  struct Case {
    std::string_view name;
    std::string script;
    std::string error;
    bool upload_started;
  };
  // In this order: the first must find the agent untouched.
  const Case cases[] = {
      {"refused at once", "echo 'Access denied for user' >&2; exit 2\n",
       run + "Process exited with status 2 (stderr: Access denied for user\n)", false},
      {"broken midway", "seq 1 300000\necho 'Lost connection during query' >&2; exit 3\n",
       run + "Process exited with status 3 (stderr: Lost connection during query\n)", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    source_mysqldump(k.script);
    auto r = sync("database", "acme_wp");
    expect_failure(r, 500, k.error);
    EXPECT_EQ(text(json_of(r)["error"]), k.error);
    const auto item = stored("database", "acme_wp");
    EXPECT_EQ(item.error_message, k.error);
    EXPECT_FALSE(item.last_sync_at);
    // The dump's failure cut the upload short: the agent never had a
    // whole request to answer.
    EXPECT_EQ(agent.wait_receiving(kDumpImport, kDumpPartHead, k.upload_started ? 60s : 0s),
              k.upload_started);
    EXPECT_TRUE(callsTo("POST", std::string(kDumpImport)).empty());
  }
}

}  // namespace
}  // namespace zorvik::testing
