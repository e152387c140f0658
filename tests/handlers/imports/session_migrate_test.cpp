// Migrations of an import session on the assembled API, the source behind
// the sshd stand-in and no active server (rows only): one customer, the
// whole plan, and completion.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/imports/session_records.h"
#include "json/json.h"
#include "models/apps.h"
#include "session_fixture.h"
#include "support/smtp_sink.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

// Adds what migration tests need beyond creating sessions: a way to swap the stored access data
// after the analysis, and a check for answers that carry a message of their own, which
// expect_failure rejects.
class SessionMigrateTest : public ImportSessionTest {
 protected:
  // The session's access data replaced by a changed copy.
  static void store_credentials(db::Pool& pool, uint64_t id,
                                const handlers::imports::sessionCredentials& c) {
    // The column holds sealed JSON, so the changed copy is encoded and sealed with the same test
    // key that credentials() decrypts with. A plain text here would break that reading.
    auto sealed = handlers::imports::SealStored(test_secret_key(), json::encode(c));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(
        pool.exec("UPDATE import_sessions SET credentials_enc = $2 WHERE id = $1", {id, *sealed}));
  }

  // Compares error and message in full, where expect_failure takes a prefix and wants an empty
  // message. An empty error argument means the answer must hold JSON null, not an empty string, so
  // the same helper serves successes and failures.
  static void expect_answer(const HttpResponse& r, int status, std::string_view error,
                            std::string_view message) {
    EXPECT_EQ(r.status, status) << r.body;
    auto o = json_of(r);
    if (error.empty()) {
      EXPECT_TRUE(o["error"].is_null()) << r.body;
    } else {
      EXPECT_EQ(text(o["error"]), error) << r.body;
    }
    EXPECT_EQ(text(o["message"]), message) << r.body;
  }
};

// Migrates one customer, then the rest, and checks after the first step that the other customers'
// rows were left alone. The two refused requests come first, while every item is still pending, so
// a row they touched would show up in the later checks.
TEST_F(SessionMigrateTest, ACustomerIsMigratedWithItsItemsAndTheCounter) {
  const uint64_t id = created();
  ASSERT_NE(id, 0u);
  const std::string base = "/import/sessions/" + std::to_string(id);

  expect_failure(admin("POST", base + "/migrate-customer/nobody"), 404,
                 "customer \"nobody\" not found in plan");
  expect_failure(admin("POST", "/import/sessions/x/migrate-customer/acme"), 400,
                 "invalid session ID");

  // The endpoint takes its customer from the path; a body that is not JSON does not make it fail.
  auto r = admin("POST", base + "/migrate-customer/acme", "not json");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(o["message"], "Customer acme migrated");
  EXPECT_GE(o["data"].as_object()["sites_created"].to_number<int64_t>(), 1);

  int64_t done = 0;
  // An acme row may end as done or in another state, as long as it left pending. The done rows are
  // counted over the whole session, because migrated_count is a figure of the session and not of
  // one customer.
  for (const auto& i : items(id)) {
    if (i.customer_login == "acme")
      EXPECT_NE(i.status, "pending") << i.type << " " << i.source_name;
    else
      EXPECT_EQ(i.status, "pending") << i.type << " " << i.source_name;
    done += i.status == "done";
  }
  EXPECT_GT(done, 0);
  EXPECT_EQ(row(id).migrated_count, done);
  auto started = pool().exec(
      "SELECT count(*) FROM import_logs WHERE session_id = $1 AND phase = 'execute' AND "
      "target = 'acme' AND message = 'Migration of customer acme started'",
      {id});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->get<int64_t>(0, 0), 1);

  // acme has been migrated already, so this run meets finished and pending items side by side and
  // still has to leave no row pending.
  auto all = admin("POST", base + "/migrate-all");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(json_of(all)["message"], "All resources migrated");
  auto pending = pool().exec(
      "SELECT count(*) FROM import_session_items WHERE session_id = $1 AND status = 'pending'",
      {id});
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->get<int64_t>(0, 0), 0);
}

// A panel set up through its settings: no SMTP_FROM, the sender in the
// smtp_from setting. A migrated customer's reset mails go out from it.
class SessionMigrateMailTest : public SessionMigrateTest {
 protected:
  // Points the mailer at the sink. The sink is a member of the fixture, so its port is known by
  // the time this override can be called.
  void configure(config::Config& cfg) override {
    cfg.SMTPHost = "127.0.0.1";
    cfg.SMTPPort = std::to_string(sink_.port());
  }
  SmtpSink sink_;
};

TEST_F(SessionMigrateMailTest, TheResetMailsGoOutFromTheSmtpFromSetting) {
  auto body = plesk_body();
  // The wish for mails is given when the session is created; the migration request below has no
  // body and relies on what the session stored.
  body["send_notifications"] = true;
  const uint64_t id = created(body);
  ASSERT_NE(id, 0u);
  // Set after the session exists and before the migration, so the sender has to be taken from the
  // setting as it stands when the customer is migrated.
  ASSERT_TRUE(services_->settings->set("smtp_from", "panel@conf09.test"));
  auto r = admin("POST", "/import/sessions/" + std::to_string(id) + "/migrate-customer/acme");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["message"], "Customer acme migrated");
  // The answer's own count says how many mails to wait for. The exact size check afterwards ties
  // the reported number to what reached the sink, so a mail counted but not sent, or sent but not
  // counted, fails the test.
  const int64_t sent = json_of(r)["data"].as_object()["password_resets_sent"].to_number<int64_t>();
  EXPECT_GE(sent, 1) << r.body;
  ASSERT_TRUE(sink_.wait_messages(size_t(sent), 10s));
  const auto mails = sink_.messages();
  ASSERT_EQ(mails.size(), size_t(sent));
  for (const auto& m : mails) EXPECT_EQ(m.mail_from, "panel@conf09.test");
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"anna@acme.example"});
  EXPECT_TRUE(logs_.with_msg("failed to send migration reset mail").empty());
}

TEST_F(SessionMigrateTest, OneItemRunsItsSiteAndAnItemWithoutOneFails) {
  const uint64_t id = created();
  ASSERT_NE(id, 0u);
  const std::string base = "/import/sessions/" + std::to_string(id) + "/migrate-item/";
  // Kept in a variable because site and ghost point into it and are used until the end of the
  // test.
  const auto all = items(id);
  const auto* site = item(all, "site", "resel.example");
  const auto* ghost = item(all, "site", "kid.example");
  ASSERT_TRUE(site && ghost);

  expect_failure(admin("POST", base + "abc"), 400, "invalid item ID");
  expect_failure(admin("POST", base + "99999"), 404, "item not found");

  auto r = admin("POST", base + std::to_string(site->id));
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(o["message"], "site resel.example migrated");
  EXPECT_EQ(o["data"].as_object()["status"], "done");
  EXPECT_TRUE(o["data"].as_object().contains("last_sync_at"));
  EXPECT_EQ(item(items(id), "site", "resel.example")->status, "done");

  // An item finds its site in the plan by source_name. Renaming the row while the plan stays as it
  // was gives an item whose site is missing, though its id is still valid. The request then
  // answers 500, and the row has to keep the same text as its error_message.
  ASSERT_TRUE(
      pool().exec("UPDATE import_session_items SET source_name = 'ghost.example' "
                  "WHERE id = $1",
                  {ghost->id}));
  expect_failure(admin("POST", base + std::to_string(ghost->id)), 500,
                 "site \"ghost.example\" not found in plan");
  const auto after = items(id);
  const auto* failed = item(after, "site", "ghost.example");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "error");
  EXPECT_EQ(failed->error_message, "site \"ghost.example\" not found in plan");
}

// Covers the three ways a re-migration can meet the stored plan: unreadable (500, no new
// analysis), readable but without the site (analysed again, then migrated), and renewed but still
// without the item's customer (404, row untouched).
TEST_F(SessionMigrateTest, AnItemIsRemigratedFromAFreshAnalysis) {
  const uint64_t id = created();
  ASSERT_NE(id, 0u);
  const std::string base = "/import/sessions/" + std::to_string(id) + "/remigrate-item/";
  const auto all = items(id);
  const auto* site = item(all, "site", "resel.example");
  ASSERT_TRUE(site);
  expect_failure(admin("POST", base + "x"), 400, "invalid item ID");
  expect_failure(admin("POST", base + "99999"), 404, "item not found");

  // A stored plan that lost the site comes back from the source.
  ASSERT_TRUE(pool().exec("UPDATE import_sessions SET plan_json = '' WHERE id = $1", {id}));
  // An empty plan text cannot be parsed, and the request stops there instead of going back to the
  // source.
  expect_failure(admin("POST", base + std::to_string(site->id)), 500, "unmarshal plan");
  // This plan parses but has no customers, so the site cannot be found in it and the source has to
  // be analysed again.
  auto sealed = handlers::imports::SealStored(test_secret_key(), R"({"customers":[]})");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(
      pool().exec("UPDATE import_sessions SET plan_json = $2 WHERE id = $1", {id, *sealed}));
  // Matches the objects below the site and not the site's own row, whose parent_domain is empty.
  // Starting them from error shows that the re-migration reset and finished them too, since they
  // could not end as done by being left alone.
  ASSERT_TRUE(
      pool().exec("UPDATE import_session_items SET status = 'error', error_message = 'x' "
                  "WHERE session_id = $1 AND parent_domain = 'resel.example'",
                  {id}));

  auto r = admin("POST", base + std::to_string(site->id));
  expect_answer(r, 200, "", "Re-migrated (after re-analysis)");
  EXPECT_TRUE(json_of(r)["data"].is_null());
  const auto after = items(id);
  const auto* done = item(after, "site", "resel.example");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "done");
  EXPECT_TRUE(done->last_sync_at);
  for (const auto& i : after) {
    if (i.parent_domain == "resel.example") {
      EXPECT_EQ(i.status, "done") << i.source_name;
    }
  }
  // The new analysis must also be saved: the stored plan had no customers before the request and
  // has some now.
  auto plan = handlers::imports::StoredPlan(test_secret_key(), row(id).plan_json);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->customers);
  EXPECT_FALSE(plan->customers->empty());
  const auto lines = log_lines(id);
  EXPECT_NE(std::ranges::find(lines,
                              "info|resel.example|Re-migration of resel.example: source "
                              "re-analyzed"),
            lines.end());
  EXPECT_NE(
      std::ranges::find(lines, "info|resel.example|resel.example re-migrated (cleanly reset)"),
      lines.end());

  // Now the row names a customer that the source does not have. The request is refused before the
  // item is touched, so its status stays done from the run above.
  ASSERT_TRUE(pool().exec("UPDATE import_session_items SET customer_login = 'nobody' WHERE id = $1",
                          {site->id}));
  expect_answer(admin("POST", base + std::to_string(site->id)), 404, "customer no longer in plan",
                "Customer no longer in the plan");
  EXPECT_EQ(item(items(id), "site", "resel.example")->status, "done");
}

TEST_F(SessionMigrateTest, RemigrationRefusesOtherSourcesAndAnotherHostKey) {
  const uint64_t id = created();
  ASSERT_NE(id, 0u);
  const auto* site = item(items(id), "site", "resel.example");
  ASSERT_TRUE(site);
  const std::string path =
      "/import/sessions/" + std::to_string(id) + "/remigrate-item/" + std::to_string(site->id);
  const auto plan_before = row(id).plan_json;
  auto creds = credentials(id);
  ASSERT_FALSE(creds.host_key_fingerprint.empty());

  // Has the form of a fingerprint but is not this host's, so the new analysis must fail at the
  // host key and answer 422.
  creds.host_key_fingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  store_credentials(pool(), id, creds);
  auto r = admin("POST", path);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_TRUE(text(json_of(r)["error"]).starts_with("re-analysis failed: ")) << r.body;
  EXPECT_EQ(json_of(r)["message"], "Re-analysis failed");

  // Only the type inside the access data changes; the session row still says plesk_ssh and the
  // fingerprint is still wrong. A 400 here instead of the 422 above shows that the type is read
  // from the access data and checked before the source is contacted.
  creds.type = "cpanel_ssh";
  store_credentials(pool(), id, creds);
  expect_answer(admin("POST", path), 400, "re-migrate is only supported for Plesk SSH imports",
                "Re-migration is currently only supported for Plesk SSH");
  // Neither refusal may leave a trace: the plan is the same text as before and the item was not
  // started.
  EXPECT_EQ(row(id).plan_json, plan_before);
  EXPECT_EQ(item(items(id), "site", "resel.example")->status, "pending");
}

// A source read through its API gives no files: each migrated site says so.
TEST_F(SessionMigrateTest, AnAPISourcesSitesSayThatNoWebDataCameAcross) {
  const uint64_t id = created();
  ASSERT_NE(id, 0u);
  auto creds = credentials(id);
  // Replaces the whole record, so the SSH port, user, password and fingerprint are gone. The plan
  // remains the one read at creation, which is why kid can still be found in it.
  creds = {.type = "enhance_api",
           .host = "https://panel.example",
           .panel_url = "https://panel.example",
           .api_token = "t",
           .org_id = "o"};
  store_credentials(pool(), id, creds);
  ASSERT_TRUE(pool().exec("UPDATE import_sessions SET type = 'enhance_api' WHERE id = $1", {id}));
  // kid's own site; its shop is a subdomain of it.
  auto r = admin("POST", "/import/sessions/" + std::to_string(id) + "/migrate-customer/kid");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(o["message"], "Customer kid migrated");
  auto data = o["data"].as_object();
  EXPECT_EQ(data["data_copy_failures"], 1) << r.body;
  std::vector<std::string> untransferred;
  // Other warnings may appear in the answer; those beginning with "NO " report missing data. There
  // must be exactly one, for kid.example, in step with data_copy_failures being 1: the shop
  // subdomain adds none of its own.
  for (const auto& w : data["warnings"].as_array())
    if (w.as_string().starts_with("NO ")) untransferred.emplace_back(w.as_string());
  EXPECT_EQ(untransferred, std::vector<std::string>{"NO website data transferred for kid.example "
                                                    "(API source gives no file access)"})
      << r.body;
}

TEST_F(SessionMigrateTest, ACompletedSessionLosesItsAccessDataAndRefusesMigrations) {
  const uint64_t id = created();
  ASSERT_NE(id, 0u);
  const std::string base = "/import/sessions/" + std::to_string(id);
  // Completing a session twice gives the same answer both times, so a repeated request is not an
  // error.
  for (int pass = 0; pass < 2; ++pass) {
    auto r = admin("POST", base + "/complete");
    ASSERT_EQ(r.status, 200) << r.body;
    auto o = json_of(r);
    EXPECT_EQ(o["message"], "Session completed");
    EXPECT_EQ(o["data"].as_object()["status"], "completed");
    EXPECT_FALSE(o["data"].as_object().contains("credentials_enc"));
  }
  // Completion empties the column in the table; leaving it out of the answer would not be enough.
  // The migration routes then refuse on the session's status, before they would need the access
  // data.
  EXPECT_EQ(row(id).credentials_enc, "");
  expect_failure(admin("POST", base + "/migrate-customer/acme"), 400, "session is not active");
  expect_failure(admin("POST", base + "/migrate-all"), 400, "session is not active");
  expect_failure(admin("POST", base + "/migrate-item/1"), 400, "session is not active");
  expect_failure(admin("POST", base + "/remigrate-item/1"), 400, "session is not active");
  expect_failure(admin("POST", "/import/sessions/999/complete"), 404, "session not found");
  expect_failure(admin("POST", "/import/sessions/999/migrate-all"), 404, "session not found");
}

}  // namespace
}  // namespace zorvik::testing
