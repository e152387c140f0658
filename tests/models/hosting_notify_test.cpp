// Databases, FTP, cron, backups, certificates, notifications, webhooks,
// extensions and feedback against a real server: the defaults each table
// takes on insert, the keys it refuses twice, the references written NULL
// for "none", and the JSON form of the records.

#include <gtest/gtest.h>

#include <functional>

#include "db/record.h"
#include "db/schema.h"
#include "json/json.h"
#include "models/hosting.h"
#include "models/notify.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using namespace zorvik::models;

// Unwraps the parse result without a check, so text must be a valid RFC 3339 time; meant for
// literals only.
Time at(const char* text) { return *Time::parse_rfc3339(text); }

// The closing quote and colon belong to the search text, so a longer name does not count:
// "ftp_password" is not found in "ftp_password_enc":. The search is plain text over the whole
// output, not limited to the top level.
bool has_key(const std::string& out, std::string_view key) {
  return out.find("\"" + std::string(key) + "\":") != std::string::npos;
}

class HostingNotifyTest : public DbTest {
 protected:
  // The tables are dropped and rebuilt from the models before each test. The tests lean on this:
  // they compare exact row counts and reuse unique names such as "ai-assistant" and "u". A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script(
        "DROP TABLE IF EXISTS databases, ftp_accounts, cron_jobs, backup_schedules, backup_jobs,"
        " cert_registry, notification_settings, notification_logs, user_notifications,"
        " email_templates, webhook_endpoints, webhook_deliveries, extensions,"
        " extension_settings, feedback_submissions"));
    // These models create the tables named in the DROP above. A model added here needs its table
    // added there too, or rows of an earlier test could survive into the next.
    const db::Model* models[] = {
        &db::model<Database>(),         &db::model<FTPAccount>(),
        &db::model<BackupSchedule>(),   &db::model<BackupJob>(),
        &db::model<CronJob>(),          &db::model<NotificationSetting>(),
        &db::model<EmailTemplate>(),    &db::model<NotificationLog>(),
        &db::model<UserNotification>(), &db::model<FeedbackSubmission>(),
        &db::model<WebhookEndpoint>(),  &db::model<WebhookDelivery>(),
        &db::model<Extension>(),        &db::model<ExtensionSetting>(),
        &db::model<CertRegistry>(),
    };
    auto s = db::sync_schema(pool(), models);
    ASSERT_TRUE(s) << s.error().message();
  }

  // The one boolean that sql gives for row id.
  bool holds(db::Sql sql, uint64_t id) {
    // The first cell is read without looking at the row count, so id must be that of an existing
    // row. The callers pass the id that insert has just put into the record.
    auto rows = pool().exec(sql, {id});
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    // A failed query gives false besides the failure already noted, so an EXPECT_TRUE around the
    // call fails as well.
    return rows && rows->get<bool>(0, 0);
  }
};

TEST_F(HostingNotifyTest, BackupScheduleTakesItsDefaultsAndKeepsSecretsOut) {
  // Hour, month day, retention, port and the like are left out on purpose: insert has to supply
  // them. The four secrets are filled in so that their absence from the JSON further down means
  // something.
  BackupSchedule s{.subscription_id = 3, .name = "nightly", .scope = "full", .frequency = "daily",
                   .s3_secret_key_enc = "v1:s3", .ftp_password = "legacy",
                   .ftp_password_enc = "v1:ftp", .repo_key_enc = "v1:repo"};
  auto st = db::insert(pool(), s);
  ASSERT_TRUE(st) << st.error().message();
  // The checks read s itself, not a fresh copy of the row: insert takes the record by reference,
  // and afterwards it holds the new id and the defaults.
  EXPECT_EQ(s.backup_type, "customer");
  EXPECT_EQ(s.hour, 2);
  EXPECT_EQ(s.weekday, 0);
  EXPECT_EQ(s.month_day, 1);
  EXPECT_EQ(s.retention, 7);
  EXPECT_EQ(s.target, "local");
  EXPECT_EQ(s.ftp_port, 21);
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.ftp_no_check_cert);
  EXPECT_FALSE(s.customer_id.has_value());
  // The record alone could not show how "no customer" is stored, so the column is asked directly.
  EXPECT_TRUE(holds("SELECT customer_id IS NULL FROM backup_schedules WHERE id = $1", s.id));

  auto back = db::find<BackupSchedule>(pool(), s.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->repo_key_enc, "v1:repo");  // stored, only never sent
  // Encodes the record read back from the table, so the secrets are known to be loaded and still
  // have to be missing from the output.
  const std::string out = json::encode(*back);
  for (const char* hidden : {"s3_secret_key_enc", "ftp_password", "ftp_password_enc", "repo_key_enc"})
    EXPECT_FALSE(has_key(out, hidden)) << hidden;
  EXPECT_TRUE(has_key(out, "ftp_tls"));
  // A panel schedule has no customer: null is sent, not left out.
  EXPECT_NE(out.find("\"customer_id\":null"), std::string::npos) << out;

  // Midnight is a zero value: it survives the insert only when given as such.
  BackupSchedule midnight{.name = "m", .scope = "panel", .frequency = "daily", .hour = 0};
  // Without as_given the 0 would pass for a field not set, and the row would get hour 2 like the
  // schedule above.
  ASSERT_TRUE(db::insert(pool(), midnight, {.as_given = {&BackupSchedule::hour}}));
  // Reads the row again, since the record would show 0 whatever was stored.
  EXPECT_EQ(db::find<BackupSchedule>(pool(), midnight.id)->hour, 0);
}

// Each record sets little more than its table needs, and the checks then look at fields that were
// not given.
TEST_F(HostingNotifyTest, InsertDefaultsOfTheOtherTables) {
  Database d{.customer_id = 1, .name = "shop_db", .db_user = "shop"};
  ASSERT_TRUE(db::insert(pool(), d));
  EXPECT_EQ(d.engine, "mysql");

  FTPAccount f{.customer_id = 1, .username = "shop_ftp", .home_dir = "/home/shop"};
  ASSERT_TRUE(db::insert(pool(), f));
  EXPECT_TRUE(f.active);

  CronJob c{.customer_id = 1, .site_id = 9, .label = "l", .schedule = "* * * * *", .command = "true"};
  ASSERT_TRUE(db::insert(pool(), c));
  EXPECT_EQ(c.notify_mode, "none");
  EXPECT_TRUE(c.active);

  // No customer, node server or start time is given. The query below expects NULL in those three
  // columns, while created_at is filled in by the insert.
  BackupJob j{.schedule_id = 4};
  ASSERT_TRUE(db::insert(pool(), j));
  EXPECT_EQ(j.backup_type, "customer");
  EXPECT_EQ(j.type, "backup");
  EXPECT_EQ(j.status, "pending");
  EXPECT_FALSE(j.created_at.is_zero());
  EXPECT_TRUE(holds("SELECT customer_id IS NULL AND node_server_id IS NULL AND started_at IS NULL"
                      " FROM backup_jobs WHERE id = $1",
                      j.id));

  CertRegistry r{.domain = "example.com", .cert_path = "/c", .key_path = "/k",
                 .obtained_at = at("2026-03-01T00:00:00Z")};
  ASSERT_TRUE(db::insert(pool(), r));
  EXPECT_EQ(r.cert_type, "letsencrypt");
  EXPECT_EQ(r.attempt_count_24h, 0);

  NotificationSetting n{.event_key = "subscription_expiring"};
  ASSERT_TRUE(db::insert(pool(), n));
  // Joined with ||, so a failure says only that one of these four flags is on, not which.
  EXPECT_FALSE(n.notify_admin || n.notify_reseller || n.notify_customer || n.channel_webhook);
  EXPECT_TRUE(n.channel_in_app);
  EXPECT_TRUE(n.channel_email);

  UserNotification u{.user_id = 5, .event_key = "backup_failed", .title = "t"};
  ASSERT_TRUE(db::insert(pool(), u));
  EXPECT_EQ(u.severity, "info");
  EXPECT_FALSE(u.read);

  EmailTemplate t{.event_key = "backup_failed", .language = "de", .subject = "s", .body_html = "b"};
  ASSERT_TRUE(db::insert(pool(), t));
  EXPECT_TRUE(t.active);

  WebhookEndpoint w{.user_id = 5, .url = "https://hook.example/x", .secret = "k", .events = "*"};
  ASSERT_TRUE(db::insert(pool(), w));
  EXPECT_TRUE(w.active);

  FeedbackSubmission fb{.type = "bug", .title = "t", .description = "d", .submitted_by = "a@b"};
  ASSERT_TRUE(db::insert(pool(), fb));
  EXPECT_FALSE(fb.forwarded);
  EXPECT_FALSE(fb.created_at.is_zero());
}

TEST_F(HostingNotifyTest, ReferencesOfZeroAreStoredAsNull) {
  // Rows without a subscription must not break the foreign keys added later.
  Database d{.customer_id = 1, .name = "nosub", .db_user = "u"};
  // subscription_id was left out, so the record carries its zero value into the insert.
  ASSERT_TRUE(db::insert(pool(), d));
  EXPECT_TRUE(holds("SELECT subscription_id IS NULL FROM databases WHERE id = $1", d.id));

  CronJob c{.customer_id = 1, .site_id = 2, .label = "l", .schedule = "@daily", .command = "x"};
  ASSERT_TRUE(db::insert(pool(), c));
  EXPECT_TRUE(holds("SELECT subscription_id IS NULL FROM cron_jobs WHERE id = $1", c.id));
  // In plain SQL a comparison with 0 never matches NULL. The query builder has to treat 0 on this
  // field as "none" to find the row just stored, the only one in the table.
  EXPECT_EQ(*db::count(pool(), db::Query<CronJob>().where_eq(&CronJob::subscription_id, 0)), 1);

  // The certificate's server is cleared when the server goes away; 0 means the same.
  CertRegistry r{.domain = "a.example", .cert_path = "/c", .key_path = "/k", .server_id = 0};
  // Here the 0 is given outright rather than left out, and must still end as NULL.
  ASSERT_TRUE(db::insert(pool(), r));
  EXPECT_TRUE(holds("SELECT server_id IS NULL FROM cert_registry WHERE id = $1", r.id));
}

// Runs three inserts per unique key: one that fits, one with the same key but other values
// elsewhere, and one with a different key but otherwise repeated values. The last shows that the
// constraint covers no more than the key: two databases may share db_user "a", but the name "n" is
// refused even to another customer.
TEST_F(HostingNotifyTest, KeysThatMayExistOnlyOnce) {
  struct Case {
    const char* what;
    std::function<Status()> first, second, other;  // other: differs in one part of the key
  };
  // Wraps a record of whatever type in a function that inserts it when called, so building the
  // table below writes nothing. The closure owns a copy of the record and is mutable because
  // insert writes into it; the pool is held by reference.
  auto ins = [&](auto rec) { return [&pool = pool(), rec]() mutable { return db::insert(pool, rec); }; };
  const Case cases[] = {
      {"database name", ins(Database{.customer_id = 1, .name = "n", .db_user = "a"}),
       ins(Database{.customer_id = 2, .name = "n", .db_user = "b"}),
       ins(Database{.customer_id = 1, .name = "n2", .db_user = "a"})},
      {"ftp user name", ins(FTPAccount{.customer_id = 1, .username = "u", .home_dir = "/a"}),
       ins(FTPAccount{.customer_id = 2, .username = "u", .home_dir = "/b"}),
       ins(FTPAccount{.customer_id = 1, .username = "u2", .home_dir = "/a"})},
      {"certificate domain", ins(CertRegistry{.domain = "d.example", .cert_path = "/c", .key_path = "/k"}),
       ins(CertRegistry{.domain = "d.example", .cert_path = "/c2", .key_path = "/k2"}),
       ins(CertRegistry{.domain = "e.example", .cert_path = "/c", .key_path = "/k"})},
      {"notification event", ins(NotificationSetting{.event_key = "e"}),
       ins(NotificationSetting{.event_key = "e", .notify_admin = true}),
       ins(NotificationSetting{.event_key = "f"})},
      {"template event and language",
       ins(EmailTemplate{.event_key = "e", .language = "de", .subject = "s", .body_html = "b"}),
       ins(EmailTemplate{.event_key = "e", .language = "de", .subject = "s2", .body_html = "b2"}),
       ins(EmailTemplate{.event_key = "e", .language = "en", .subject = "s", .body_html = "b"})},
      {"extension setting key", ins(ExtensionSetting{.extension_id = "ai-chat", .key = "model"}),
       ins(ExtensionSetting{.extension_id = "ai-chat", .key = "model", .value = "x"}),
       ins(ExtensionSetting{.extension_id = "other-ext", .key = "model"})},
      {"extension id", ins(Extension{.id = "ai-chat", .name = "A", .version = "1", .type = "http"}),
       ins(Extension{.id = "ai-chat", .name = "B", .version = "2", .type = "native"}),
       ins(Extension{.id = "ai-chat2", .name = "A", .version = "1", .type = "http"})},
  };
  // The order matters: the second insert can only collide once the first row is stored.
  for (const Case& c : cases) {
    // Adds the name of the case to failure messages, which would otherwise point at the same lines
    // for all of them.
    SCOPED_TRACE(c.what);
    auto first = c.first();
    ASSERT_TRUE(first) << first.error().message();
    auto dup = c.second();
    // Must stop here if the duplicate went in, because the next line reads the error of the
    // result.
    ASSERT_FALSE(dup);
    // Checks the kind of error, so that an insert refused for another reason, such as a missing
    // value, does not pass for a duplicate.
    EXPECT_TRUE(db::is_unique_violation(dup.error())) << dup.error().message();
    auto other = c.other();
    EXPECT_TRUE(other) << other.error().message();
  }

  // The FTP user name is bounded; a longer one is refused, not cut.
  FTPAccount longer{.customer_id = 1, .username = std::string(65, 'x'), .home_dir = "/x"};
  EXPECT_FALSE(db::insert(pool(), longer));
  // 64 characters is the longest name accepted; with the 65 above, this pins the limit from both
  // sides.
  FTPAccount fits{.customer_id = 1, .username = std::string(64, 'x'), .home_dir = "/x"};
  EXPECT_TRUE(db::insert(pool(), fits));
}

// The key of this table is text chosen by the caller, not a number handed out by the database, so
// insert, find and save all have to work with a string id.
TEST_F(HostingNotifyTest, ExtensionIsKeyedByItsOwnIdentifier) {
  Extension e{.id = "ai-assistant", .name = "AI", .version = "1.2.0", .type = "native",
              .enabled = false, .manifest = R"({"id":"ai-assistant"})"};
  // Taken before the insert because installed_at is not given: insert has to fill it with a time
  // no earlier than this.
  const Time before = Time::now();
  auto st = db::insert(pool(), e);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(e.id, "ai-assistant");
  EXPECT_GE(e.installed_at, before);
  EXPECT_FALSE(e.created_at.is_zero());
  EXPECT_FALSE(e.enabled);

  auto back = db::find<Extension>(pool(), "ai-assistant");
  ASSERT_TRUE(back) << back.error().message();
  // Compares with the value insert left in the record, so the time must come back from the
  // database with no loss of precision.
  EXPECT_EQ(back->installed_at, e.installed_at);
  EXPECT_EQ(back->manifest, e.manifest);
  // Asks the column directly, since a record might show false for NULL too. The IS NOT NULL part
  // makes the answer a plain false in that case instead of NULL.
  auto raw = pool().exec("SELECT enabled IS NOT NULL AND NOT enabled FROM extensions WHERE id = $1",
                         {"ai-assistant"});
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->get<bool>(0, 0));

  // An installation time carried over (an import) is kept.
  Extension imported{.id = "old-ext", .name = "O", .version = "0.1", .type = "http",
                     .installed_at = at("2025-06-01T12:00:00Z")};
  ASSERT_TRUE(db::insert(pool(), imported));
  EXPECT_EQ(imported.installed_at, at("2025-06-01T12:00:00Z"));

  // save() of a keyed record updates it in place, never inserts a twin.
  back->enabled = true;
  ASSERT_TRUE(db::save(pool(), *back));
  // The two rows are "ai-assistant" and "old-ext"; an insert by save would have made three or
  // failed on the key.
  EXPECT_EQ(*db::count<Extension>(pool()), 2);
  EXPECT_TRUE(db::find<Extension>(pool(), "ai-assistant")->enabled);

  // An unknown id is reported as an error, not as an empty record, and is_not_found tells it apart
  // from a query that failed.
  auto missing = db::find<Extension>(pool(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(db::is_not_found(missing.error()));
}

// Works on records built in place, with no inserts. Whole-string comparisons fix the names, the
// order and the presence of fields, so adding or moving a field in Database, CertRegistry or
// WebhookDelivery means changing the text here.
TEST_F(HostingNotifyTest, JsonOfTheRecords) {
  // One time has a fraction and the other has none: the first must be written as 05.5Z without
  // padding zeros, the second as 06Z without a fraction.
  const Time t = at("2026-01-02T03:04:05.5Z");
  const Time u = at("2026-02-03T04:05:06Z");

  // db_password_enc is set but does not appear in the expected text, and the unset server_id is
  // left out rather than sent as null.
  Database d{.id = 1, .subscription_id = 2, .customer_id = 3, .name = "n", .db_user = "du",
             .engine = "postgres", .db_password_enc = "v1:pw", .created_at = t, .updated_at = u};
  EXPECT_EQ(json::encode(d),
            R"({"id":1,"subscription_id":2,"customer_id":3,"name":"n","db_user":"du",)"
            R"("engine":"postgres","created_at":"2026-01-02T03:04:05.5Z","updated_at":"2026-02-03T04:05:06Z"})");
  d.server_id = 4;
  // Once set, server_id appears between customer_id and name, not at the end.
  EXPECT_NE(json::encode(d).find(R"("customer_id":3,"server_id":4,"name")"), std::string::npos);

  CertRegistry r{.id = 7, .domain = "example.com", .cert_type = "snakeoil", .cert_path = "/c",
                 .key_path = "/k", .san_names = "example.com,www.example.com", .obtained_at = t,
                 .created_at = t, .updated_at = u};
  // attempt_count_24h is sent even when it is 0, unlike the server, error and time fields that are
  // still unset here.
  EXPECT_EQ(json::encode(r),
            R"({"id":7,"domain":"example.com","cert_type":"snakeoil","cert_path":"/c","key_path":"/k",)"
            R"("obtained_at":"2026-01-02T03:04:05.5Z","attempt_count_24h":0,)"
            R"("created_at":"2026-01-02T03:04:05.5Z","updated_at":"2026-02-03T04:05:06Z"})")
      << "san_names never sent, empty optional fields left out";
  r.server_id = 5;
  r.expires_at = u;
  r.last_verified_at = u;
  r.last_error = "rate limited";
  r.last_attempt_at = u;
  r.attempt_count_24h = 3;
  r.next_allowed_at = u;
  // With the optional fields filled in, the text shows where each one goes; san_names is still set
  // and still not sent.
  EXPECT_EQ(json::encode(r),
            R"({"id":7,"domain":"example.com","cert_type":"snakeoil","cert_path":"/c","key_path":"/k",)"
            R"("server_id":5,"obtained_at":"2026-01-02T03:04:05.5Z","expires_at":"2026-02-03T04:05:06Z",)"
            R"("last_verified_at":"2026-02-03T04:05:06Z","last_error":"rate limited",)"
            R"("last_attempt_at":"2026-02-03T04:05:06Z","attempt_count_24h":3,)"
            R"("next_allowed_at":"2026-02-03T04:05:06Z",)"
            R"("created_at":"2026-01-02T03:04:05.5Z","updated_at":"2026-02-03T04:05:06Z"})");

  // The payload is sent as a string, not as nested JSON, so its quotes come out escaped. The
  // member duration goes out under the name duration_ms.
  WebhookDelivery w{.id = 1, .endpoint_id = 2, .event = "site.created", .payload = R"({"a":1})",
                    .status_code = 200, .response = "ok", .success = true, .duration = 42,
                    .created_at = t};
  EXPECT_EQ(json::encode(w),
            R"({"id":1,"endpoint_id":2,"event":"site.created","payload":"{\"a\":1}","status_code":200,)"
            R"("response":"ok","success":true,"duration_ms":42,"created_at":"2026-01-02T03:04:05.5Z"})");

  WebhookEndpoint e{.id = 3, .user_id = 4, .url = "https://h.example/", .secret = "signing",
                    .events = "site.created", .active = true};
  std::string out = json::encode(e);
  EXPECT_FALSE(has_key(out, "secret")) << out;
  EXPECT_FALSE(has_key(out, "last_error")) << out;
  e.last_error = "timeout";
  // An error text makes the field appear between active and created_at; while it was empty the key
  // was missing altogether.
  EXPECT_NE(json::encode(e).find(R"("active":true,"last_error":"timeout","created_at")"),
            std::string::npos);

  BackupJob j{.id = 1, .schedule_id = 2, .status = "prune_failed", .agent_job_token = "tok",
              .created_at = t};
  out = json::encode(j);
  EXPECT_FALSE(has_key(out, "agent_job_token")) << out;
  // A backup job sends its unset times as null and its empty error text as "", where the webhook
  // endpoint above leaves an empty last_error out.
  EXPECT_NE(out.find(R"("started_at":null,"finished_at":null,"error_msg":"","pruned_at":null)"),
            std::string::npos)
      << out;

  UserNotification n{.id = 1, .user_id = 2, .event_key = "e", .severity = "info", .title = "t",
                     .read = false, .created_at = t};
  out = json::encode(n);
  // An unread notification has no read_at at all: created_at follows read directly. Once set,
  // read_at comes right after read.
  EXPECT_NE(out.find(R"("read":false,"created_at")"), std::string::npos) << out;
  n.read = true;
  n.read_at = u;
  EXPECT_NE(json::encode(n).find(R"("read":true,"read_at":"2026-02-03T04:05:06Z")"), std::string::npos);
}

}  // namespace
}  // namespace zorvik::testing
