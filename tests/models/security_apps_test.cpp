// Security and web-application records against a real server: the defaults
// that a bare insert takes, references written NULL for 0, the composite
// indexes, and the JSON form (secrets and counters never sent, keys omitted
// when empty, associations sent only when loaded).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "db/record.h"
#include "db/schema.h"
#include "json/json.h"
#include "models/apps.h"
#include "models/security.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using namespace models;

// Turns a literal into a Time. The parse result is dereferenced unchecked, so the text must be
// valid RFC 3339.
Time at(std::string_view rfc3339) { return *Time::parse_rfc3339(rfc3339); }

// Looks for the key with both quotes and its colon, anywhere in the text, nested objects included.
// The opening quote matters: a search for db_name does not hit staging_db_name. Keys inside an
// encoded string value do not match either, since their quotes are escaped there.
bool has_key(const std::string& json, std::string_view key) {
  return json.find("\"" + std::string(key) + "\":") != std::string::npos;
}

class SecurityAppsTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // All thirteen tables are dropped by name, the same thirteen that the models below create
    // again. A model added to one list belongs in the other too, or its rows would carry over
    // between tests.
    ASSERT_TRUE(pool().exec_script(
        "DROP TABLE IF EXISTS security_incidents, security_posture_snapshots, cra_snapshots, "
        "malware_findings, malware_scans, wordpress_installations, joomla_installations, "
        "wp_vulnerabilities, wp_vuln_caches, wp_import_jobs, import_sessions, "
        "import_session_items, import_logs"));
    // The tests insert no sites, customers or subscriptions, yet use ids such as site_id 1. That
    // works only as long as no foreign key checks those columns in this schema.
    const db::Model* models[] = {
        &db::model<SecurityIncident>(),      &db::model<SecurityPostureSnapshot>(),
        &db::model<CraSnapshot>(),           &db::model<MalwareScan>(),
        &db::model<MalwareFinding>(),        &db::model<WordPressInstallation>(),
        &db::model<JoomlaInstallation>(),    &db::model<WPVulnerability>(),
        &db::model<WPVulnCache>(),           &db::model<WPImportJob>(),
        &db::model<ImportSession>(),         &db::model<ImportSessionItem>(),
        &db::model<ImportLog>(),
    };
    auto s = db::sync_schema(pool(), models);
    ASSERT_TRUE(s) << s.error().message();
  }

  // The stored text of one column, NULL as "<null>".
  std::string stored(db::Sql table_and_column_sql, uint64_t id) {
    // The statement must select a single column and take the id as $1. Callers cast the column to
    // text so that numbers can be read as a string.
    auto rows = pool().exec(table_and_column_sql, {id});
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a string does not allow.
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    // A missing row has its own marker, so that it cannot pass for a stored NULL.
    if (!rows || rows->size() != 1) return "<no row>";
    if (rows->is_null(0, 0)) return "<null>";
    return rows->get<std::string>(0, 0);
  }
};

TEST_F(SecurityAppsTest, BareInsertsTakeTheColumnDefaults) {
  // Only the title is given. The checks read the same object without fetching it again, so they
  // prove that insert writes the column defaults back into it.
  SecurityIncident inc{.title = "leak"};
  ASSERT_TRUE(db::insert(pool(), inc));
  EXPECT_EQ(inc.severity, "medium");
  EXPECT_EQ(inc.status, "open");
  EXPECT_FALSE(inc.reportable);
  EXPECT_FALSE(inc.created_at.is_zero());
  // Both times are filled from the same moment on insert, so a record that was never changed has
  // equal stamps.
  EXPECT_EQ(inc.created_at, inc.updated_at);

  CraSnapshot cra;
  ASSERT_TRUE(db::insert(pool(), cra));
  EXPECT_EQ(cra.triggered_by, "manual");
  EXPECT_EQ(cra.readiness_pct, 0);

  SecurityPostureSnapshot posture{.customer_id = 4};
  ASSERT_TRUE(db::insert(pool(), posture));
  EXPECT_FALSE(posture.created_at.is_zero());

  // These three references have to be given, and the rest of the row is left to the defaults.
  MalwareScan scan{.site_id = 1, .subscription_id = 2, .server_id = 3};
  ASSERT_TRUE(db::insert(pool(), scan));
  EXPECT_EQ(scan.triggered_by, "manual");
  EXPECT_EQ(scan.scan_type, "full");
  EXPECT_EQ(scan.status, "pending");
  EXPECT_EQ(scan.files_scanned, 0);

  // The finding takes scan.id, which is filled in by the insert above, so the scan has to go
  // first.
  MalwareFinding finding{.scan_id = scan.id, .file_path = "/x.php", .threat_name = "Eval"};
  ASSERT_TRUE(db::insert(pool(), finding));
  EXPECT_EQ(finding.threat_type, "suspicious");
  EXPECT_EQ(finding.severity, "medium");
  EXPECT_EQ(finding.status, "active");

  WordPressInstallation wp{.site_id = 1, .subscription_id = 2, .customer_id = 3,
                           .admin_user = "admin", .admin_email = "a@example.com"};
  ASSERT_TRUE(db::insert(pool(), wp));
  EXPECT_EQ(wp.wp_path, "/");
  EXPECT_EQ(wp.status, "active");
  // An installation that is not a staging copy has no value here, as opposed to a 0.
  EXPECT_FALSE(wp.staging_of_id.has_value());

  JoomlaInstallation jm{.site_id = 1, .subscription_id = 2, .customer_id = 3,
                        .admin_user = "admin", .admin_email = "a@example.com"};
  ASSERT_TRUE(db::insert(pool(), jm));
  EXPECT_EQ(jm.joomla_path, "/");
  EXPECT_EQ(jm.status, "active");

  WPImportJob job{.subscription_id = 2, .customer_id = 3, .secret = "pair"};
  ASSERT_TRUE(db::insert(pool(), job));
  EXPECT_EQ(job.status, "pending_pairing");
  EXPECT_EQ(job.target_mode, "new");
  EXPECT_EQ(job.wp_path, "/");
  EXPECT_EQ(job.progress, 0);
  // A plain number of 0 is stored as 0. Only references turn 0 into NULL, as the next test shows.
  EXPECT_EQ(stored("SELECT progress::text FROM wp_import_jobs WHERE id = $1", job.id), "0");

  ImportSession session{.type = "plesk", .source_host = "old.example.com"};
  ASSERT_TRUE(db::insert(pool(), session));
  EXPECT_EQ(session.status, "active");
  // The item and the log line both need the id that the session received from its insert.
  ImportSessionItem item{.session_id = session.id, .type = "customer", .source_name = "bob"};
  ASSERT_TRUE(db::insert(pool(), item));
  EXPECT_EQ(item.status, "pending");
  ImportLog log{.session_id = session.id, .message = "started"};
  ASSERT_TRUE(db::insert(pool(), log));
  EXPECT_EQ(log.level, "info");

  // A value given on insert is kept, not replaced by the default.
  ImportSession cancelled{.type = "cpanel", .source_host = "h", .status = "cancelled"};
  ASSERT_TRUE(db::insert(pool(), cancelled));
  // The row is read back from the database, because the object in memory would show cancelled even
  // if the column had taken its default.
  EXPECT_EQ(db::find<ImportSession>(pool(), cancelled.id)->status, "cancelled");
  MalwareScan inotify{.site_id = 1, .subscription_id = 2, .server_id = 3,
                      .triggered_by = "inotify", .scan_type = "incremental"};
  ASSERT_TRUE(db::insert(pool(), inotify));
  auto back = db::find<MalwareScan>(pool(), inotify.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->triggered_by, "inotify");
  EXPECT_EQ(back->scan_type, "incremental");
}

TEST_F(SecurityAppsTest, ReferencesOfZeroAreNullAndRequiredOnesAreRefused) {
  // An import job whose site or installation is gone holds NULL, never 0,
  // so the set-null foreign keys can hold.
  WPImportJob job{.subscription_id = 2, .customer_id = 3, .site_id = 0, .secret = "s",
                  .wp_installation_id = 0};
  ASSERT_TRUE(db::insert(pool(), job));
  // The column is read as text, past the record layer, to see what is really stored.
  EXPECT_EQ(stored("SELECT site_id::text FROM wp_import_jobs WHERE id = $1", job.id), "<null>");
  EXPECT_EQ(stored("SELECT wp_installation_id::text FROM wp_import_jobs WHERE id = $1", job.id),
            "<null>");
  // The insert also updates the object: the 0 given above has become an empty optional, in line
  // with the row.
  EXPECT_FALSE(job.site_id.has_value());
  // The filter translates 0 in the same way as the insert does. A literal site_id = 0 in SQL would
  // find nothing, since the column holds NULL.
  EXPECT_EQ(*db::count(pool(), db::Query<WPImportJob>().where_eq(&WPImportJob::site_id, 0)), 1);

  // Values other than 0 are written as they are, which shows that the NULL rule applies to 0
  // alone.
  ASSERT_TRUE(db::update_id<WPImportJob>(
      pool(), job.id, {{&WPImportJob::site_id, 9}, {&WPImportJob::wp_installation_id, 5}}));
  auto set = db::find<WPImportJob>(pool(), job.id);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->site_id, std::optional<uint64_t>(9));
  EXPECT_EQ(set->wp_installation_id, std::optional<uint64_t>(5));

  // A required reference left at 0 is refused by the database rather than
  // stored as a dangling 0.
  struct Case {
    // Lambdas without captures convert to this plain function pointer, so one table can hold
    // inserts of five different record types.
    const char* what;
    Status (*insert)(db::Executor&);
  };
  const Case cases[] = {
      {"scan without site",
       [](db::Executor& ex) {
         // Each case leaves out exactly one required reference and fills in the others, so the
         // missing one is what the database objects to. Here site_id stays 0 and is sent as NULL,
         // which the NOT NULL column refuses.
         MalwareScan s{.subscription_id = 2, .server_id = 3};
         return db::insert(ex, s);
       }},
      {"finding without scan",
       [](db::Executor& ex) {
         MalwareFinding f{.file_path = "/a", .threat_name = "t"};
         return db::insert(ex, f);
       }},
      {"wordpress without customer",
       [](db::Executor& ex) {
         WordPressInstallation w{.site_id = 1, .subscription_id = 2, .admin_user = "a",
                                 .admin_email = "e"};
         return db::insert(ex, w);
       }},
      {"joomla without subscription",
       [](db::Executor& ex) {
         JoomlaInstallation j{.site_id = 1, .customer_id = 3, .admin_user = "a",
                              .admin_email = "e"};
         return db::insert(ex, j);
       }},
      {"import job without customer",
       [](db::Executor& ex) {
         WPImportJob j{.subscription_id = 2, .secret = "s"};
         return db::insert(ex, j);
       }},
  };
  for (const Case& c : cases) {
    auto s = c.insert(pool());
    // This has to be an ASSERT, because error() is read on the next line and only a failed status
    // has one.
    ASSERT_FALSE(s) << c.what;
    // Checking the exact SQLSTATE rules out a failure for another cause, such as a missing table
    // or a bad column.
    EXPECT_EQ(s.error().sqlstate(), db::sqlstate::not_null_violation) << c.what;
  }

  // References without a foreign key keep what they are given, 0 included.
  SecurityPostureSnapshot orphan;
  // customer_id is left at its initial 0, and in this table the 0 is stored and not turned into
  // NULL.
  ASSERT_TRUE(db::insert(pool(), orphan));
  EXPECT_EQ(stored("SELECT customer_id::text FROM security_posture_snapshots WHERE id = $1",
                   orphan.id),
            "0");
  // session_id is left out and panel_id is given as 0. Both end up as 0, so an optional reference
  // in this table can still tell 0 from no value.
  ImportSessionItem item{.type = "site", .source_name = "a.example", .panel_id = 0};
  ASSERT_TRUE(db::insert(pool(), item));
  EXPECT_EQ(stored("SELECT session_id::text FROM import_session_items WHERE id = $1", item.id), "0");
  EXPECT_EQ(stored("SELECT panel_id::text FROM import_session_items WHERE id = $1", item.id), "0");
  // A staging copy points at its live installation without a foreign key.
  WordPressInstallation live{.site_id = 1, .subscription_id = 2, .customer_id = 3,
                             .admin_user = "a", .admin_email = "e"};
  // The live row goes first, because the staging row needs its id.
  ASSERT_TRUE(db::insert(pool(), live));
  WordPressInstallation staging{.site_id = 1, .subscription_id = 2, .customer_id = 3,
                                .wp_path = "/staging", .admin_user = "a", .admin_email = "e",
                                .staging_of_id = live.id};
  ASSERT_TRUE(db::insert(pool(), staging));
  auto copies = db::list(pool(), db::Query<WordPressInstallation>().where_eq(
                                     &WordPressInstallation::staging_of_id, live.id));
  // The live row does not match the filter, since its own staging_of_id is NULL. Only the copy
  // comes back.
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ(copies->front().wp_path, "/staging");
}

TEST_F(SecurityAppsTest, VulnerabilityCacheHoldsOneRowPerTypeAndSlug) {
  WPVulnCache first{.software_type = "plugin", .slug = "forms", .fetched_at = Time::now()};
  ASSERT_TRUE(db::insert(pool(), first));
  // The same slug under another type is accepted, so uniqueness covers the pair and not the slug
  // alone.
  WPVulnCache other_type{.software_type = "theme", .slug = "forms"};
  EXPECT_TRUE(db::insert(pool(), other_type));
  WPVulnCache twin{.software_type = "plugin", .slug = "forms"};
  // The twin differs from the first row in fetched_at, which does not help it: only type and slug
  // decide.
  auto dup = db::insert(pool(), twin);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::is_unique_violation(dup.error()));

  // The upsert that refreshes a slug's fetch time lands on the same row.
  WPVulnCache again{.software_type = "plugin", .slug = "forms", .fetched_at = at("2027-01-01T00:00:00Z")};
  auto up =
      db::upsert(pool(), again, {.conflict = {&WPVulnCache::software_type, &WPVulnCache::slug}});
  ASSERT_TRUE(up) << up.error().message();
  // The object had no id of its own and receives that of the existing row, so callers can go on
  // using it after either outcome of an upsert. PostgreSQL accepts the conflict columns only
  // because a unique index covers exactly that pair.
  EXPECT_EQ(again.id, first.id);
  // The new fetch time has replaced the one from the first insert.
  EXPECT_EQ(db::find<WPVulnCache>(pool(), first.id)->fetched_at, at("2027-01-01T00:00:00Z"));

  // Vulnerabilities are only looked up by type and slug: several per slug.
  for (const char* cve : {"CVE-2026-1", "CVE-2026-2"}) {
    // Type and slug are the same in both rows. A unique index on that pair, as the cache has,
    // would refuse the second one.
    WPVulnerability v{.software_type = "plugin", .slug = "forms", .cve = cve};
    ASSERT_TRUE(db::insert(pool(), v));
  }
  auto found = db::list(pool(), db::Query<WPVulnerability>()
                                    .where_eq(&WPVulnerability::software_type, "plugin")
                                    .where_eq(&WPVulnerability::slug, "forms"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 2u);

  // Sizes of the feed's fields are enforced by the column type.
  WPVulnerability too_long{.software_type = "plugin", .slug = "x", .cvss_score = "123456789"};
  // The score has nine characters, more than its column takes. PostgreSQL reports an error for
  // text that is too long and does not cut it, so the insert fails.
  EXPECT_FALSE(db::insert(pool(), too_long));
}

TEST_F(SecurityAppsTest, ScanJsonSendsSiteAndFindingsOnlyWhenLoaded) {
  // The times are given explicitly so that the JSON below can be compared in full. The fractions
  // differ in length on purpose: .5 and .123 must come out without padding zeros, and whole
  // seconds without any fraction.
  MalwareScan scan{.site_id = 11, .subscription_id = 12, .server_id = 13, .status = "completed",
                   .files_scanned = 250, .threats_found = 1,
                   .started_at = at("2026-03-01T10:00:00Z"),
                   .completed_at = at("2026-03-01T10:05:30.5Z"),
                   .created_at = at("2026-03-01T09:59:59.123Z")};
  ASSERT_TRUE(db::insert(pool(), scan));
  MalwareFinding f{.scan_id = scan.id, .file_path = "/var/www/shell.php", .threat_name = "PHP.Shell",
                   .threat_type = "webshell", .severity = "critical",
                   .created_at = at("2026-03-01T10:01:00Z")};
  ASSERT_TRUE(db::insert(pool(), f));

  // The scan is read back by id, and such a read loads neither its site nor its findings.
  auto plain = db::find<MalwareScan>(pool(), scan.id);
  ASSERT_TRUE(plain);
  const std::string id = std::to_string(scan.id);
  // The closing brace is left off so that the later checks can append the loaded associations to
  // the same text.
  const std::string scan_json =
      "{\"id\":" + id +
      ",\"site_id\":11,\"subscription_id\":12,\"server_id\":13,\"triggered_by\":\"manual\","
      "\"scan_type\":\"full\",\"status\":\"completed\",\"files_scanned\":250,\"threats_found\":1,"
      "\"started_at\":\"2026-03-01T10:00:00Z\",\"completed_at\":\"2026-03-01T10:05:30.5Z\","
      "\"error_message\":\"\",\"created_at\":\"2026-03-01T09:59:59.123Z\"";
  // Neither site nor findings appears here, not even as null or an empty list. A client can thus
  // tell not loaded from loaded and empty.
  EXPECT_EQ(json::encode(*plain), scan_json + "}");

  auto findings =
      db::list(pool(), db::Query<MalwareFinding>().where_eq(&MalwareFinding::scan_id, scan.id));
  ASSERT_TRUE(findings);
  ASSERT_EQ(findings->size(), 1u);
  // quarantined_at is sent as null when it has no value, unlike associations, whose key disappears
  // altogether.
  const std::string finding_json =
      "{\"id\":" + std::to_string(f.id) + ",\"scan_id\":" + id +
      ",\"file_path\":\"/var/www/shell.php\",\"threat_name\":\"PHP.Shell\","
      "\"threat_type\":\"webshell\",\"severity\":\"critical\",\"status\":\"active\","
      "\"quarantined_at\":null,\"created_at\":\"2026-03-01T10:01:00Z\"}";
  EXPECT_EQ(json::encode(findings->front()), finding_json);

  // Loaded with its site only, then with both: each appears after the
  // columns, in declaration order.
  Site site;
  // The site exists only in memory and is attached by hand, so no sites table is needed.
  site.id = 11;
  site.subscription_id = 12;
  site.linux_username = "web11";
  // The expected text comes from encoding the site alone, so this test does not depend on the
  // fields a site sends.
  const std::string site_json = json::encode(site);
  // Guards the comparison below: if the site encoded to nothing useful, both sides could still
  // agree.
  ASSERT_NE(site_json.find("\"linux_username\":\"web11\""), std::string::npos) << site_json;
  plain->site = site;
  EXPECT_EQ(json::encode(*plain), scan_json + ",\"site\":" + site_json + "}");

  // Site and findings are now both set. Findings come after the site whatever the order in which
  // they were attached.
  plain->findings = *findings;
  EXPECT_EQ(json::encode(*plain),
            scan_json + ",\"site\":" + site_json + ",\"findings\":[" + finding_json + "]}");
  // Clearing the site removes its key and leaves the findings in place, so the two are independent
  // of each other.
  plain->site.reset();
  EXPECT_EQ(json::encode(*plain), scan_json + ",\"findings\":[" + finding_json + "]}");
}

TEST_F(SecurityAppsTest, SecretsCountersAndPayloadsAreNeverSent) {
  // The payload is given a value so that its absence from the JSON is due to the rule and not to
  // an empty field.
  CraSnapshot cra{.readiness_pct = 80, .passed = 8, .total = 10, .panel_version = "1.2",
                  .triggered_by = "scheduled", .payload = "{\"checks\":[]}"};
  ASSERT_TRUE(db::insert(pool(), cra));
  auto cra_back = db::find<CraSnapshot>(pool(), cra.id);
  ASSERT_TRUE(cra_back);
  EXPECT_EQ(cra_back->payload, "{\"checks\":[]}");  // stored, just not sent
  // The creation time is set by the insert, so its expected text is taken from the row that was
  // read back. A full comparison also shows that no further key is sent, and that assessed, which
  // was not given, goes out as 0.
  EXPECT_EQ(json::encode(*cra_back),
            "{\"id\":" + std::to_string(cra.id) +
                ",\"created_at\":" + json::encode(cra_back->created_at) +
                ",\"readiness_pct\":80,\"assessed\":0,\"passed\":8,\"total\":10,"
                "\"panel_version\":\"1.2\",\"triggered_by\":\"scheduled\"}");

  WordPressInstallation wp{.site_id = 1, .subscription_id = 2, .customer_id = 3,
                           .admin_user = "admin", .admin_email = "a@example.com",
                           .admin_password_enc = "v1:enc", .notified_update_count = 4,
                           .notified_vuln_count = 2, .plugin_count = 7};
  // The counters and the encrypted password were set to values other than 0 and empty, so these
  // fields cannot be missing merely because they are blank.
  ASSERT_TRUE(db::insert(pool(), wp));
  JoomlaInstallation jm{.site_id = 1, .subscription_id = 2, .customer_id = 3,
                        .admin_user = "admin", .admin_email = "a@example.com",
                        .admin_password_enc = "v1:enc"};
  ASSERT_TRUE(db::insert(pool(), jm));
  WPImportJob job{.subscription_id = 2, .customer_id = 3, .secret = "pairing-secret"};
  ASSERT_TRUE(db::insert(pool(), job));
  ImportSession session{.type = "plesk", .source_host = "h", .credentials_enc = "v1:creds",
                        .plan_json = "{\"sites\":[]}"};
  ASSERT_TRUE(db::insert(pool(), session));

  // One encoded record, with the keys it must not contain and some that it must. The second list
  // keeps the first honest: an empty or broken encoding would pass every hidden check.
  struct Case {
    std::string json;
    std::vector<std::string_view> hidden;
    std::vector<std::string_view> shown;
  };
  // Each record is read back before encoding, so the hidden fields really hold their stored values
  // at that point.
  const Case cases[] = {
      {json::encode(*db::find<WordPressInstallation>(pool(), wp.id)),
       {"admin_password_enc", "notified_update_count", "notified_vuln_count", "db_name"},
       {"plugin_count", "staging_of_id", "migrated_from", "updated_at"}},
      {json::encode(*db::find<JoomlaInstallation>(pool(), jm.id)),
       {"admin_password_enc", "db_name"},
       {"extension_updates", "staging_db_name"}},
      {json::encode(*db::find<WPImportJob>(pool(), job.id)), {"secret"}, {"source_url", "message"}},
      {json::encode(*db::find<ImportSession>(pool(), session.id)),
       {"credentials_enc", "plan_json"},
       {"total_customers", "migrated_count"}},
  };
  for (const Case& c : cases) {
    // The loop covers the keys, and the message prints the whole JSON to show where a key turned
    // up.
    for (auto key : c.hidden) EXPECT_FALSE(has_key(c.json, key)) << key << " in " << c.json;
    for (auto key : c.shown) EXPECT_TRUE(has_key(c.json, key)) << key << " missing in " << c.json;
    // The values are searched for as well, because a secret sent under another key would get past
    // the key check. The last text is the plan's quoted sites key as it would look inside a JSON
    // string, with a backslash before each quote.
    for (const char* secret : {"v1:enc", "v1:creds", "pairing-secret", "\\\"sites\\\""})
      EXPECT_EQ(c.json.find(secret), std::string::npos) << secret << " leaked in " << c.json;
  }
  // The hidden values are still there for the code that needs them.
  EXPECT_EQ(db::find<WordPressInstallation>(pool(), wp.id)->notified_update_count, 4);
  // Reading the record through find still returns the secret, so the rule belongs to the encoder
  // and not to the query.
  EXPECT_EQ(db::find<WPImportJob>(pool(), job.id)->secret, "pairing-secret");
  EXPECT_EQ(db::find<ImportSession>(pool(), session.id)->credentials_enc, "v1:creds");
}

TEST_F(SecurityAppsTest, ImportKeysAreOmittedWhenEmpty) {
  // Only the required references and the secret are given, so all optional fields are empty.
  WPImportJob bare{.subscription_id = 2, .customer_id = 3, .secret = "s"};
  ASSERT_TRUE(db::insert(pool(), bare));
  const std::string bare_json = json::encode(*db::find<WPImportJob>(pool(), bare.id));
  // These four keys disappear when they hold nothing: two references without a value and two empty
  // strings.
  for (auto key : {"site_id", "new_domain", "error_message", "wp_installation_id"})
    EXPECT_FALSE(has_key(bare_json, key)) << key << " in " << bare_json;
  // Being empty is not enough to be left out. source_url and message are sent as empty strings and
  // db_bytes as 0, because omission is decided field by field.
  for (auto key : {"source_url", "message", "db_bytes", "progress"})
    EXPECT_TRUE(has_key(bare_json, key)) << key << " missing in " << bare_json;

  // The counterpart sets every one of the four fields, so each key has to appear.
  WPImportJob full{.subscription_id = 2, .customer_id = 3, .target_mode = "existing",
                   .site_id = 5, .new_domain = "new.example", .secret = "s",
                   .error_message = "download failed", .wp_installation_id = 6};
  ASSERT_TRUE(db::insert(pool(), full));
  const std::string full_json = json::encode(*db::find<WPImportJob>(pool(), full.id));
  // The stretch of text also fixes the order: site_id and new_domain sit between target_mode and
  // wp_path, where the other record has nothing.
  EXPECT_NE(full_json.find("\"target_mode\":\"existing\",\"site_id\":5,\"new_domain\":\"new.example\","
                           "\"wp_path\":\"/\",\"source_url\":\"\",\"db_bytes\":0"),
            std::string::npos)
      << full_json;
  // The trailing comma shows that more keys follow wp_installation_id.
  EXPECT_NE(full_json.find("\"error_message\":\"download failed\",\"wp_installation_id\":6,"),
            std::string::npos)
      << full_json;

  // target is left empty and phase is set, so one record shows both the omitted and the sent key.
  // The log line uses session_id 1 although this test creates no session.
  ImportLog quiet{.session_id = 1, .phase = "analyze", .message = "m"};
  ASSERT_TRUE(db::insert(pool(), quiet));
  const std::string log_json = json::encode(*db::find<ImportLog>(pool(), quiet.id));
  EXPECT_FALSE(has_key(log_json, "target")) << log_json;
  EXPECT_TRUE(has_key(log_json, "phase")) << log_json;
}

TEST_F(SecurityAppsTest, SessionJsonSendsItemsOnlyWhenLoaded) {
  // A few settings and one total are set, and the rest stay at their defaults, which the full
  // comparison below expects as false, 0 or active.
  ImportSession session{.type = "cpanel", .source_host = "old.example.com",
                        .send_notifications = true, .default_server_id = 4, .total_sites = 2,
                        .created_at = at("2026-05-01T08:00:00Z")};
  ASSERT_TRUE(db::insert(pool(), session));
  // The first item has only the basic fields, while the second one fills every optional field.
  // Together they show each key both absent and present.
  ImportSessionItem bare{.session_id = session.id, .type = "customer", .source_name = "bob",
                         .created_at = at("2026-05-01T08:00:01Z")};
  ASSERT_TRUE(db::insert(pool(), bare));
  ImportSessionItem full{.session_id = session.id, .type = "subdomain", .source_name = "blog",
                         .customer_login = "bob", .parent_domain = "bob.example",
                         .classification = "addon", .status = "failed",
                         .error_message = "no quota", .panel_id = 31, .server_id = 4,
                         .package_id = 2, .last_sync_at = at("2026-05-02T00:00:00.75Z"),
                         .created_at = at("2026-05-01T08:00:02Z")};
  ASSERT_TRUE(db::insert(pool(), full));

  auto loaded = db::find<ImportSession>(pool(), session.id);
  ASSERT_TRUE(loaded);
  const std::string sid = std::to_string(session.id);
  // updated_at is set on insert, so its expected text is taken from the loaded row. The same is
  // done for each item below.
  const std::string updated = json::encode(loaded->updated_at);
  // As with the scan, the closing brace is left off so that the items can be appended.
  const std::string session_json =
      "{\"id\":" + sid +
      ",\"type\":\"cpanel\",\"source_host\":\"old.example.com\",\"status\":\"active\","
      "\"send_notifications\":true,\"migrate_source_ip\":false,\"default_server_id\":4,"
      "\"total_customers\":0,\"total_sites\":2,\"total_mailboxes\":0,\"total_databases\":0,"
      "\"migrated_count\":0,\"created_at\":\"2026-05-01T08:00:00Z\",\"updated_at\":" + updated;
  // Without loaded items the key is missing altogether, not sent as an empty list.
  EXPECT_EQ(json::encode(*loaded), session_json + "}");

  // The order by id matters, since the checks below expect the bare item at index 0 and the full
  // one at index 1. Without it the database may return rows in any order.
  auto items = db::list(pool(), db::Query<ImportSessionItem>()
                                    .where_eq(&ImportSessionItem::session_id, session.id)
                                    .order_by(&ImportSessionItem::id));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  // customer_login is sent even when empty, while the parent domain, the classification, the error
  // message, the three ids and the last sync time are left out.
  const std::string bare_json =
      "{\"id\":" + std::to_string(bare.id) + ",\"session_id\":" + sid +
      ",\"type\":\"customer\",\"source_name\":\"bob\",\"customer_login\":\"\","
      "\"status\":\"pending\",\"created_at\":\"2026-05-01T08:00:01Z\",\"updated_at\":" +
      json::encode((*items)[0].updated_at) + "}";
  // With all fields set, the text also fixes their order: the optional keys sit between their
  // neighbours and are not gathered at the end.
  const std::string full_json =
      "{\"id\":" + std::to_string(full.id) + ",\"session_id\":" + sid +
      ",\"type\":\"subdomain\",\"source_name\":\"blog\",\"customer_login\":\"bob\","
      "\"parent_domain\":\"bob.example\",\"classification\":\"addon\",\"status\":\"failed\","
      "\"error_message\":\"no quota\",\"panel_id\":31,\"server_id\":4,\"package_id\":2,"
      "\"last_sync_at\":\"2026-05-02T00:00:00.75Z\",\"created_at\":\"2026-05-01T08:00:02Z\","
      "\"updated_at\":" + json::encode((*items)[1].updated_at) + "}";
  EXPECT_EQ(json::encode((*items)[0]), bare_json);
  EXPECT_EQ(json::encode((*items)[1]), full_json);

  loaded->items = *items;
  // Each item inside the session has the same form as when it is encoded alone.
  EXPECT_EQ(json::encode(*loaded), session_json + ",\"items\":[" + bare_json + "," + full_json + "]}");
}

TEST_F(SecurityAppsTest, IncidentTimesRoundTrip) {
  // The detection time ends in seven microseconds. PostgreSQL timestamps resolve to one
  // microsecond, so a loss of precision on the way to the database or back would show.
  SecurityIncident inc{.title = "breach", .severity = "critical", .status = "contained",
                       .affected_component = "mail",
                       .detected_at = at("2026-02-03T04:05:06.000007Z"), .reportable = true,
                       .reported_at = at("2026-02-04T00:00:00Z"), .reference = "REF-1"};
  ASSERT_TRUE(db::insert(pool(), inc));
  auto back = db::find<SecurityIncident>(pool(), inc.id);
  ASSERT_TRUE(back);
  // The stored value is compared with the one given, so the round trip must be exact and not
  // merely close.
  EXPECT_EQ(back->detected_at, inc.detected_at);
  EXPECT_FALSE(back->resolved_at.has_value());
  const std::string out = json::encode(*back);
  // resolved_at is sent as null while the incident is open, unlike the import keys, which are left
  // out when empty.
  EXPECT_NE(out.find("\"affected_component\":\"mail\",\"detected_at\":\"2026-02-03T04:05:06.000007Z\","
                     "\"resolved_at\":null,\"reportable\":true,"
                     "\"reported_at\":\"2026-02-04T00:00:00Z\",\"reference\":\"REF-1\""),
            std::string::npos)
      << out;

  // Resolving later fills the time; updated_at moves, created_at stays.
  const Time created = back->created_at;
  // Only status and resolved_at are named in the update. That updated_at moves along is the work
  // of update_id.
  ASSERT_TRUE(db::update_id<SecurityIncident>(
      pool(), inc.id,
      {{&SecurityIncident::status, "resolved"},
       {&SecurityIncident::resolved_at, at("2026-02-05T00:00:00Z")}}));
  auto resolved = db::find<SecurityIncident>(pool(), inc.id);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->resolved_at, std::optional<Time>(at("2026-02-05T00:00:00Z")));
  EXPECT_EQ(resolved->created_at, created);
  // The check allows equality, because insert and update may fall on the same clock reading.
  EXPECT_GE(resolved->updated_at, back->updated_at);
}

}  // namespace
}  // namespace zorvik::testing
