// The WordPress and Joomla auto-update workers and the WordPress
// vulnerability scan on a real database: agent calls reach a stand-in, the
// vulnerability feed another, and the mails an SMTP sink.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/record.h"
#include "models/apps.h"
#include "models/notify.h"
#include "services/cms/auto_updates.h"
#include "services/cms/wp_vuln_feed.h"
#include "services/cms/wp_vuln_scan.h"
#include "services/notify/notifier.h"
#include "services/services.h"
#include "support/hosting.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/pg.h"
#include "support/smtp_sink.h"
#include "support/stand_in_agent.h"
#include "support/statement_calls.h"
#include "worker/lifecycle.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;
using models::JoomlaInstallation;
using models::WordPressInstallation;
using testing::AgentReply;

TEST(WPUpdateSummary, PartsInOrder) {
  struct Case {
    bool core;
    int64_t plugins, themes;
    std::string want;
  } cases[] = {{true, 2, 0, "Core \u00b7 Plugins: 2"},
               {false, 3, 1, "Plugins: 3 \u00b7 Themes: 1"},
               {true, 0, 0, "Core"},
               {false, 0, 4, "Themes: 4"},
               {true, 1, 1, "Core \u00b7 Plugins: 1 \u00b7 Themes: 1"},
               {false, 0, 0, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(wpUpdateSummary(c.core, c.plugins, c.themes), c.want)
        << c.core << " " << c.plugins << " " << c.themes;
}

TEST(WPUpdateCounts, AvailableOnlyAndCoreCountsOne) {
  agent::WPDetails d{.plugins = std::vector<agent::WPPlugin>{{.name = "a", .update = "available"},
                                                              {.name = "b", .update = "none"},
                                                              {.name = "c", .update = "Available"}},
                     .themes = std::vector<agent::WPPlugin>{{.name = "t", .update = "available"}},
                     .core_update = "available"};
  auto c = countUpdates(d);
  EXPECT_EQ(c.plugin_updates, 1);
  EXPECT_EQ(c.theme_updates, 1);
  EXPECT_EQ(c.updates, 3);
  d.core_update = "none";
  d.plugins.reset();
  EXPECT_EQ(countUpdates(d).updates, 1);
}

// A reply of the vulnerability feed with entries that affect versions
// below max, each with its own CVE unless one is given.
std::string feed_reply(std::vector<std::pair<std::string, std::string>> uuid_cve,
                       std::string max = "9.0") {
  boost::json::array entries;
  for (const auto& [uuid, cve] : uuid_cve)
    entries.push_back(boost::json::object{
        {"uuid", uuid},
        {"name", "Flaw " + uuid},
        {"operator", {{"max_version", max}, {"max_operator", "lt"}}},
        {"source", boost::json::array{{{"id", cve.empty() ? "CVE-" + uuid : cve},
                                       {"link", "https://ref/" + uuid}}}}});
  return boost::json::serialize(
      boost::json::object{{"error", 0}, {"data", {{"vulnerability", std::move(entries)}}}});
}

struct Plugin {
  std::string name, version, update = "none";
};

std::string details(std::vector<Plugin> plugins, std::vector<Plugin> themes = {},
                    std::string core_update = "none", std::string wp_version = "6.4.2") {
  auto list = [](const std::vector<Plugin>& l) {
    boost::json::array a;
    for (const auto& p : l)
      a.push_back({{"name", p.name}, {"status", "active"}, {"version", p.version},
                   {"update", p.update}});
    return a;
  };
  return boost::json::serialize(boost::json::object{
      {"data",
       {{"wp_version", wp_version},
        {"site_url", "https://shop.example"},
        {"site_title", "Shop"},
        {"admin_user", "admin"},
        {"plugins", list(plugins)},
        {"themes", list(themes)},
        {"core_update", core_update}}}});
}

class CmsWorkersTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE extensions, panel_settings, notification_settings, email_templates, "
        "notification_logs, wp_vulnerabilities, wp_vuln_caches, servers RESTART IDENTITY "
        "CASCADE"));
    testing::Hosting h(pool());
    h.clear();
    svc_ = make_services(database().pool_ptr());
    auto notifier = NewNotifier(database().pool_ptr(), svc_->settings, crypto::DeriveKey("t"));
    notifier->SeedDefaults();
    PublishNotifier(*svc_, notifier);
    smtp_to(sink_);
    set("smtp_from", "noreply@panel.example");
    set("panel_name", "Panel");
    set("panel_url", "https://panel.example");

    server_id_ = server(agent_);
    customer_ = h.customer();
    sql("UPDATE customers SET first_name = ' Ada', last_name = 'Lovelace ' WHERE id = $1",
        {customer_.id});
    sub_ = h.subscription(customer_, h.package());
    site_ = h.site(sub_, server_id_, "shop.example", "web_7_ab12");
    feed_ = std::make_shared<WPVulnFeed>(database().pool_ptr(),
                                         OutboundEndpoint{feed_api_.url(), trust_.path}, Clock{});
    feed_api_.otherwise({.body = feed_reply({})});
  }
  void TearDown() override { (void)svc_->lifecycle->stop(5s); }

  void set(std::string_view k, std::string_view v) { ASSERT_TRUE(svc_->settings->set(k, v)); }
  void smtp_to(const testing::SmtpSink& sink) {
    set("smtp_host", "127.0.0.1");
    set("smtp_port", std::to_string(sink.port()));
  }
  void sql(db::Sql s, std::initializer_list<db::Param> params = {}) {
    auto r = pool().exec(s, params);
    ASSERT_TRUE(r) << r.error().message();
  }
  uint64_t server(const testing::StandInAgent& agent, bool active = true) {
    auto rows = pool().exec(
        "INSERT INTO servers (name, hostname, agent_url, agent_token, agent_tls_fingerprint, "
        "active, roles, created_at, updated_at) VALUES ('srv' || nextval('servers_id_seq'), "
        "'h', $1, 'tok', $2, $3, 'standalone', now(), now()) RETURNING id",
        {agent.url(), agent.fingerprint(), active});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
  void extension(std::string id, bool enabled) {
    sql("INSERT INTO extensions (id, name, version, type, enabled, manifest, installed_at, "
        "created_at, updated_at) VALUES ($1, $1, '1.0', 'native', $2, '{}', now(), now(), now()) "
        "ON CONFLICT (id) DO UPDATE SET enabled = EXCLUDED.enabled",
        {id, enabled});
  }
  WordPressInstallation wp(WordPressInstallation w, const models::Site* on = nullptr) {
    const models::Site& s = on ? *on : site_;
    w.site_id = s.id;
    w.subscription_id = s.subscription_id;
    w.customer_id = s.customer_id;
    if (w.wp_path.empty()) w.wp_path = "/";
    if (w.status.empty()) w.status = "active";
    auto st = db::insert(pool(), w);
    EXPECT_TRUE(st) << st.error().message();
    return w;
  }
  JoomlaInstallation joomla(JoomlaInstallation j) {
    j.site_id = site_.id;
    j.subscription_id = site_.subscription_id;
    j.customer_id = site_.customer_id;
    if (j.status.empty()) j.status = "active";
    auto st = db::insert(pool(), j);
    EXPECT_TRUE(st) << st.error().message();
    return j;
  }
  WordPressInstallation reread(uint64_t id) {
    auto w = db::find<WordPressInstallation>(pool(), id);
    EXPECT_TRUE(w) << w.error().message();
    return w ? *w : WordPressInstallation{};
  }

  // "METHOD path" of the agent's calls.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : agent_.calls()) out.push_back(c.method + " " + c.path);
    return out;
  }
  static boost::json::object body(const testing::AgentCall& c) {
    return boost::json::parse(c.body).as_object();
  }

  worker::Component& wp_updates() {
    if (!wp_updates_) wp_updates_ = &StartWordPressAutoUpdateWorker(svc_);
    return *wp_updates_;
  }
  worker::Component& joomla_updates() {
    if (!joomla_updates_) joomla_updates_ = &StartJoomlaAutoUpdateWorker(svc_);
    return *joomla_updates_;
  }
  worker::Component& scan() {
    if (!scan_) scan_ = &StartWordPressVulnScanWorker(svc_, feed_);
    return *scan_;
  }
  void run(worker::Component& w) { w.run_once(CallContext::background()); }

  testing::LogCapture logs_;
  testing::SmtpSink sink_;
  testing::StandInAgent agent_;
  testing::StandInAgent feed_api_;
  testing::TrustFile trust_{feed_api_.certificate_pem()};
  std::shared_ptr<Services> svc_;
  std::shared_ptr<WPVulnFeed> feed_;
  uint64_t server_id_ = 0;
  models::Customer customer_;
  models::Subscription sub_;
  models::Site site_;
  worker::Component* wp_updates_ = nullptr;
  worker::Component* joomla_updates_ = nullptr;
  worker::Component* scan_ = nullptr;
};

// --- auto-updates ---------------------------------------------------------

TEST_F(CmsWorkersTest, WordPressUpdatesRunOnlyWhileTheToolkitIsEnabled) {
  wp({.wp_path = "/blog",
      .auto_update_core = true,
      .auto_update_plugins = true,
      .auto_update_themes = true});

  run(wp_updates());  // no extension row
  extension("joomla-toolkit", true);
  run(wp_updates());  // the other toolkit's row does not open the gate
  extension("wordpress-toolkit", false);
  run(wp_updates());
  EXPECT_TRUE(agent_.calls().empty());
  EXPECT_TRUE(logs_.with_msg("wordpress auto-update run complete").empty());

  extension("wordpress-toolkit", true);
  run(wp_updates());
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/v1/wordpress/update-core",
                                               "POST /api/v1/wordpress/update-plugins",
                                               "POST /api/v1/wordpress/update-themes"}));
  auto sent = agent_.calls();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(boost::json::serialize(body(sent[0])),
            R"({"linux_username":"web_7_ab12","document_root":"/var/www/customers/web_7_ab12/public_html","wp_path":"/blog"})");
  for (int i : {1, 2}) {
    auto b = body(sent[i]);
    EXPECT_TRUE(b.at("slugs").is_null());
    EXPECT_EQ(b.at("wp_path"), "/blog");
  }
  auto done = logs_.with_msg("wordpress auto-update run complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("processed"), 1);
  EXPECT_EQ(done[0].at("ok"), 1);
  EXPECT_EQ(done[0].at("failed"), 0);

  extension("wordpress-toolkit", false);
  run(wp_updates());
  EXPECT_EQ(agent_.calls().size(), 3u);
}

TEST_F(CmsWorkersTest, WordPressUpdatesPickTheirInstallationsAndCallsByFlag) {
  extension("wordpress-toolkit", true);
  testing::Hosting h(pool());
  auto abs_site = h.site(sub_, server_id_, "abs.example", "web_8_cd34");
  sql("UPDATE sites SET document_root = '/srv/www/abs' WHERE id = $1", {abs_site.id});
  testing::StandInAgent idle;
  auto off_site = h.site(sub_, server(idle, false), "off.example", "web_9_ef56");

  wp({.wp_path = "/themes", .auto_update_themes = true});
  auto live = wp({.wp_path = "/live", .auto_update_core = true});
  wp({.wp_path = "/copy", .auto_update_core = true, .staging_of_id = live.id});
  for (std::string status : {"error", "installing", "migrating"})
    wp({.wp_path = "/" + status, .auto_update_core = true, .status = status});
  wp({.wp_path = "/none"});
  wp({.wp_path = "/abs", .auto_update_plugins = true}, &abs_site);
  wp({.wp_path = "/off", .auto_update_core = true}, &off_site);

  run(wp_updates());
  std::vector<std::string> got;
  for (const auto& c : agent_.calls()) {
    auto b = body(c);
    got.push_back(c.path + " " + std::string(b.at("wp_path").as_string()) + " " +
                  std::string(b.at("document_root").as_string()));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "/api/v1/wordpress/update-core /live /var/www/customers/web_7_ab12/public_html",
                     "/api/v1/wordpress/update-plugins /abs /srv/www/abs",
                     "/api/v1/wordpress/update-themes /themes "
                     "/var/www/customers/web_7_ab12/public_html"}));
  EXPECT_TRUE(idle.calls().empty());
  auto done = logs_.with_msg("wordpress auto-update run complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("processed"), 4);  // the unreachable one is loaded, then skipped
  EXPECT_EQ(done[0].at("ok"), 3);
  EXPECT_EQ(done[0].at("failed"), 0);
}

TEST_F(CmsWorkersTest, AFailedCallKeepsTheOthersAndTheFirstErrorIsLogged) {
  extension("wordpress-toolkit", true);
  agent_.on("POST", "/api/v1/wordpress/update-core",
            {.status = 500, .body = R"({"error":"core update broke"})"});
  agent_.on("POST", "/api/v1/wordpress/update-themes",
            {.status = 500, .body = R"({"error":"themes broke"})"});
  auto w = wp({.auto_update_core = true, .auto_update_plugins = true, .auto_update_themes = true});

  run(wp_updates());
  EXPECT_EQ(agent_.calls().size(), 3u);
  auto warn = logs_.with_msg("wordpress auto-update failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].at("install_id"), w.id);
  EXPECT_EQ(warn[0].at("domain"), "shop.example");
  const std::string error(warn[0].at("error").as_string());
  EXPECT_NE(error.find("core update broke"), std::string::npos) << error;
  EXPECT_EQ(error.find("themes broke"), std::string::npos) << error;
  auto done = logs_.with_msg("wordpress auto-update run complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("ok"), 0);
  EXPECT_EQ(done[0].at("failed"), 1);
}

TEST_F(CmsWorkersTest, JoomlaUpdatesHaveTheirOwnGateAndCalls) {
  joomla({.joomla_path = "/cms", .auto_update_core = true, .auto_update_extensions = true});
  joomla({.joomla_path = "/ext", .auto_update_extensions = true});
  joomla({.joomla_path = "/busy", .auto_update_core = true, .status = "installing"});
  joomla({.joomla_path = "/plain"});
  wp({.auto_update_core = true});

  extension("wordpress-toolkit", true);
  run(joomla_updates());
  EXPECT_TRUE(agent_.calls().empty());

  extension("joomla-toolkit", true);
  run(joomla_updates());
  std::vector<std::string> got;
  for (const auto& c : agent_.calls()) {
    auto b = body(c);
    EXPECT_FALSE(b.contains("wp_path"));
    if (c.path.ends_with("update-extensions")) {
      EXPECT_TRUE(b.at("extension_ids").is_null());
    }
    got.push_back(c.path + " " + std::string(b.at("joomla_path").as_string()));
  }
  // One installation's calls come in order, core first.
  std::vector<std::string> cms;
  for (const auto& g : got)
    if (g.ends_with(" /cms")) cms.push_back(g);
  EXPECT_EQ(cms, (std::vector<std::string>{"/api/v1/joomla/update-core /cms",
                                           "/api/v1/joomla/update-extensions /cms"}));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/api/v1/joomla/update-core /cms",
                                           "/api/v1/joomla/update-extensions /cms",
                                           "/api/v1/joomla/update-extensions /ext"}));
  auto done = logs_.with_msg("joomla auto-update run complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("processed"), 2);
  EXPECT_EQ(done[0].at("ok"), 2);
}

TEST_F(CmsWorkersTest, APassWithoutInstallationsWritesNoSummary) {
  extension("wordpress-toolkit", true);
  extension("joomla-toolkit", true);
  wp({});  // no flag set
  run(wp_updates());
  run(joomla_updates());
  EXPECT_TRUE(logs_.with_msg("wordpress auto-update run complete").empty());
  EXPECT_TRUE(logs_.with_msg("joomla auto-update run complete").empty());
  auto started = logs_.with_msg("wordpress auto-update worker started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at("interval"), "6h0m0s");
  EXPECT_EQ(logs_.with_msg("joomla auto-update worker started")[0].at("interval"), "6h0m0s");
}

// --- vulnerability scan ---------------------------------------------------

// Three batches of installations due for their core update: the reads grow
// with the batches, the server is looked up once a batch at most, and each
// installation is updated.
TEST_F(CmsWorkersTest, WordPressUpdatesWorkInBatches) {
  extension("wordpress-toolkit", true);
  constexpr int kInstalls = 2 * kAutoUpdateBatch + 100;
  for (int i = 0; i < kInstalls; ++i)
    wp({.wp_path = "/w" + std::to_string(i), .auto_update_core = true});
  const auto reads = testing::StatementCalls(pool(), "WHERE (w.auto_update_core OR");
  const auto servers = testing::StatementCalls(pool(), "FROM servers WHERE id = $1");
  ASSERT_TRUE(reads && servers)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  run(wp_updates());
  EXPECT_EQ(*testing::StatementCalls(pool(), "WHERE (w.auto_update_core OR") - *reads, 3);
  EXPECT_LE(*testing::StatementCalls(pool(), "FROM servers WHERE id = $1") - *servers, 3);
  std::set<std::string> paths;
  for (const auto& c : agent_.calls()) paths.insert(std::string(body(c).at("wp_path").as_string()));
  EXPECT_EQ(paths.size(), size_t(kInstalls));
  EXPECT_EQ(agent_.calls().size(), size_t(kInstalls));
  auto done = logs_.with_msg("wordpress auto-update run complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("processed"), kInstalls);
  EXPECT_EQ(done[0].at("ok"), kInstalls);
}

class VulnScanTest : public CmsWorkersTest {
 protected:
  void SetUp() override {
    CmsWorkersTest::SetUp();
    extension("wordpress-toolkit", true);
    // akismet below 5.0 has two flaws, hello one.
    feed_api_.on("GET", "/plugin/akismet", {.body = feed_reply({{"a1", ""}, {"a2", ""}}, "5.0")});
    feed_api_.on("GET", "/plugin/hello", {.body = feed_reply({{"h1", ""}})});
  }
  void reports(std::string reply) { agent_.on("POST", "/api/v1/wordpress/details", {.body = reply}); }
  // The subjects of the mails the sink took, in order, as the notification
  // log keeps them (the header carries them encoded).
  std::vector<std::string> subjects(const testing::SmtpSink& sink) {
    std::vector<std::string> out;
    auto r = pool().exec("SELECT subject FROM notification_logs WHERE status = 'sent' ORDER BY id");
    EXPECT_TRUE(r) << r.error().message();
    for (int i = 0; r && i < r->size(); ++i) out.push_back(r->get<std::string>(i, 0));
    EXPECT_EQ(out.size(), sink.messages().size());
    return out;
  }
};

TEST_F(VulnScanTest, AMailGoesOutExactlyWhenTheCountRises) {
  auto w = wp({.wp_path = "/", .notify_vulnerabilities = true});
  const std::string de = "Panel — Sicherheitslücke auf shop.example gefunden";
  struct Step {
    std::vector<Plugin> plugins;
    int64_t count;
    bool mail;
  } steps[] = {{{{"akismet", "4.1"}}, 2, true},
               {{{"akismet", "4.1"}}, 2, false},
               {{{"akismet", "4.1"}, {"hello", "1.0"}}, 3, true},
               {{{"hello", "1.0"}}, 1, false},
               {{{"akismet", "4.1"}}, 2, true}};
  size_t mails = 0;
  for (const auto& s : steps) {
    reports(details(s.plugins));
    run(scan());
    if (s.mail) ++mails;
    ASSERT_EQ(sink_.messages().size(), mails) << s.count;
    if (s.mail) {
      const auto m = sink_.messages().back();
      EXPECT_EQ(subjects(sink_).back(), de);
      EXPECT_EQ(m.recipients, std::vector<std::string>{customer_.email});
      EXPECT_NE(m.body().find("<strong>" + std::to_string(s.count) + "</strong>"),
                std::string::npos);
      EXPECT_NE(m.body().find("Hallo Ada Lovelace,"), std::string::npos);
    }
    auto row = reread(w.id);
    EXPECT_EQ(row.vulnerability_count, s.count);
    EXPECT_EQ(row.notified_vuln_count, s.count);
  }
  auto done = logs_.with_msg("wordpress vuln-scan run complete");
  ASSERT_EQ(done.size(), std::size(steps));
  EXPECT_EQ(done[0].at("scanned"), 1);
  EXPECT_EQ(done[0].at("vulnerable"), 1);
}

TEST_F(VulnScanTest, AMailTheServerRefusedIsSentAgainOnTheNextPass) {
  auto w = wp({.notify_updates = true, .notify_vulnerabilities = true});
  reports(details({{"akismet", "4.1", "available"}, {"hello", "2.0", "available"}}, {},
                  "available"));
  testing::SmtpSink refusing({.refuse = {{"MAIL", "451 4.3.0 try later"}}});
  smtp_to(refusing);
  run(scan());
  EXPECT_TRUE(refusing.messages().empty());
  auto row = reread(w.id);
  EXPECT_EQ(row.vulnerability_count, 3);
  EXPECT_EQ(row.notified_vuln_count, 0);  // not sent: kept for the next pass
  EXPECT_EQ(row.notified_update_count, 0);
  EXPECT_EQ(logs_.with_msg("wordpress vuln-scan: mail not sent").size(), 2u);

  smtp_to(sink_);
  run(scan());
  // The vulnerability mail first, then the update mail.
  EXPECT_EQ(subjects(sink_),
            (std::vector<std::string>{"Panel — Sicherheitslücke auf shop.example gefunden",
                                      "Panel — Updates für shop.example verfügbar"}));
  ASSERT_EQ(sink_.messages().size(), 2u);
  const std::string update = sink_.messages()[1].body();
  EXPECT_NE(update.find("<strong>3</strong> Update(s)"), std::string::npos) << update;
  EXPECT_NE(update.find("Core \u00b7 Plugins: 2"), std::string::npos) << update;
  row = reread(w.id);
  EXPECT_EQ(row.notified_vuln_count, 3);
  EXPECT_EQ(row.notified_update_count, 3);

  run(scan());
  EXPECT_EQ(sink_.messages().size(), 2u);
}

TEST_F(VulnScanTest, OnlyTheFailedMailKeepsItsCount) {
  auto w = wp({.notify_updates = true, .notify_vulnerabilities = true});
  reports(details({{"akismet", "4.1", "available"}}));
  // No English update template: that mail fails, the other goes out.
  sql("UPDATE users SET language = 'en' WHERE id = $1", {customer_.user_id});
  sql("DELETE FROM email_templates WHERE event_key = 'wp_update_available'");
  run(scan());
  EXPECT_EQ(subjects(sink_),
            std::vector<std::string>{"Panel — Vulnerability found on shop.example"});
  auto row = reread(w.id);
  EXPECT_EQ(row.notified_vuln_count, 2);
  EXPECT_EQ(row.notified_update_count, 0);
}

TEST_F(VulnScanTest, WithoutANotifierTheDueMailWaitsForTheNextScan) {
  auto w = wp({.notify_vulnerabilities = true});
  reports(details({{"hello", "1.0"}}));
  auto notifier = svc_->notifier;
  PublishNotifier(*svc_, nullptr);
  run(scan());
  auto row = reread(w.id);
  EXPECT_EQ(row.vulnerability_count, 1);
  EXPECT_EQ(row.notified_vuln_count, 0);
  PublishNotifier(*svc_, notifier);
  run(scan());
  EXPECT_EQ(subjects(sink_),
            std::vector<std::string>{"Panel — Sicherheitslücke auf shop.example gefunden"});
  EXPECT_EQ(reread(w.id).notified_vuln_count, 1);
}

TEST_F(VulnScanTest, WithoutNotifyFlagsTheFiguresAreStoredAndNothingIsMailed) {
  auto w = wp({.wp_path = "/blog"});
  reports(details({{"akismet", "4.1", "available"}, {"hello", "1.0"}},
                  {{"astra", "3.0", "available"}, {"twenty", "1.0"}}, "available"));
  run(scan());
  EXPECT_TRUE(sink_.messages().empty());
  auto row = reread(w.id);
  EXPECT_EQ(row.wp_version, "6.4.2");
  EXPECT_EQ(row.site_title, "Shop");
  EXPECT_EQ(row.site_url, "https://shop.example");
  EXPECT_EQ(row.plugin_count, 2);
  EXPECT_EQ(row.theme_count, 2);
  EXPECT_EQ(row.plugin_updates, 1);
  EXPECT_EQ(row.theme_updates, 1);
  EXPECT_EQ(row.vulnerability_count, 3);
  EXPECT_EQ(row.notified_vuln_count, 3);
  EXPECT_EQ(row.notified_update_count, 3);
  EXPECT_GT(row.updated_at, w.updated_at);
  auto asked = agent_.calls();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(boost::json::serialize(body(asked[0])),
            R"({"linux_username":"web_7_ab12","document_root":"/var/www/customers/web_7_ab12/public_html","wp_path":"/blog"})");
}

TEST_F(VulnScanTest, LanguageAndResellerBranding) {
  testing::Hosting h(pool());
  auto reseller = h.reseller();
  sql("UPDATE resellers SET branding_panel_title = 'Hoster', branding_custom_domain = "
      "'panel.hoster.example' WHERE id = $1",
      {reseller.id});
  struct Case {
    std::string language;
    bool resold;
    std::string subject;
  } cases[] = {{"", false, "Panel — Sicherheitslücke auf shop.example gefunden"},
               {"xx", false, "Panel — Sicherheitslücke auf shop.example gefunden"},
               {"en", false, "Panel — Vulnerability found on shop.example"},
               {"fr", false, "Panel — Vulnérabilité détectée sur shop.example"},
               {"en", true, "Hoster — Vulnerability found on shop.example"}};
  reports(details({{"hello", "1.0"}}));
  size_t mails = 0;
  for (const auto& c : cases) {
    sql("UPDATE users SET language = $2 WHERE id = $1", {customer_.user_id, c.language});
    sql("UPDATE customers SET reseller_id = $2 WHERE id = $1",
        {customer_.id, c.resold ? std::optional<uint64_t>(reseller.id) : std::nullopt});
    sql("DELETE FROM wordpress_installations");
    wp({.notify_vulnerabilities = true});
    run(scan());
    ASSERT_EQ(sink_.messages().size(), ++mails) << c.language;
    const auto m = sink_.messages().back();
    EXPECT_EQ(subjects(sink_).back(), c.subject) << c.language;
    if (c.resold) {
      EXPECT_NE(m.body().find("https://panel.hoster.example"), std::string::npos);
    }
  }
}

TEST_F(VulnScanTest, NoMailWithoutACustomerAddress) {
  auto w = wp({.notify_vulnerabilities = true});
  sql("UPDATE customers SET email = '' WHERE id = $1", {customer_.id});
  reports(details({{"hello", "1.0"}}));
  run(scan());
  EXPECT_TRUE(sink_.messages().empty());
  EXPECT_EQ(reread(w.id).notified_vuln_count, 1);
}

TEST_F(VulnScanTest, WhichInstallationsAreScannedAndWhatASkipLeaves) {
  auto live = wp({.wp_path = "/live"});
  wp({.wp_path = "/installing", .status = "installing"});
  wp({.wp_path = "/migrating", .status = "migrating"});
  wp({.wp_path = "/error", .status = "error"});
  wp({.wp_path = "/copy", .staging_of_id = live.id});
  reports(details({{"hello", "1.0"}}));
  run(scan());
  std::vector<std::string> paths;
  for (const auto& c : agent_.calls())
    paths.emplace_back(body(c).at("wp_path").as_string());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/installing", "/live", "/migrating"}));
  auto done = logs_.with_msg("wordpress vuln-scan run complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("scanned"), 3);
  EXPECT_EQ(done[0].at("vulnerable"), 3);

  // The agent fails now: nothing is written, nothing counted.
  agent_.on("POST", "/api/v1/wordpress/details", {.status = 500, .body = R"({"error":"x"})"});
  sql("UPDATE wordpress_installations SET vulnerability_count = 7, site_title = 'old'");
  run(scan());
  done = logs_.with_msg("wordpress vuln-scan run complete");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].at("scanned"), 0);
  EXPECT_EQ(done[1].at("vulnerable"), 0);
  auto row = reread(live.id);
  EXPECT_EQ(row.vulnerability_count, 7);
  EXPECT_EQ(row.site_title, "old");
}

TEST_F(VulnScanTest, TheGateAndAnEmptyTableStopThePassSilently) {
  wp({});
  reports(details({{"hello", "1.0"}}));
  extension("wordpress-toolkit", false);
  run(scan());
  EXPECT_TRUE(agent_.calls().empty());
  extension("wordpress-toolkit", true);
  sql("DELETE FROM wordpress_installations");
  run(scan());
  EXPECT_TRUE(logs_.with_msg("wordpress vuln-scan run complete").empty());
  auto started = logs_.with_msg("wordpress vuln-scan worker started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at("interval"), "12h0m0s");
}

TEST_F(VulnScanTest, CountsPerComponentAndTheFeedIsAskedForWhatWasFound) {
  // CVE-1 twice under one plugin counts once; also under a second plugin
  // it counts again.
  feed_api_.on("GET", "/plugin/twice",
               {.body = feed_reply({{"t1", "CVE-1"}, {"t2", "CVE-1"}, {"t3", "CVE-2"}})});
  feed_api_.on("GET", "/plugin/other", {.body = feed_reply({{"o1", "CVE-1"}})});
  feed_api_.on("GET", "/theme/astra", {.body = feed_reply({{"th1", ""}})});
  feed_api_.on("GET", "/core/6.4.2", {.body = feed_reply({{"c1", ""}})});
  agent::WPDetails d{.wp_version = "6.4.2",
                     .plugins = std::vector<agent::WPPlugin>{{.name = "twice", .version = "1.0"},
                                                              {.name = "other", .version = "1.0"},
                                                              {.name = "hello", .version = ""}},
                     .themes = std::vector<agent::WPPlugin>{{.name = "astra", .version = "2.0"}}};
  std::vector<Component> all{{"core", "6.4.2"}, {"plugin", "twice"}, {"plugin", "other"},
                             {"plugin", "hello"}, {"theme", "astra"}};
  feed_->EnsureComponents(CallContext::background(), all);
  // core 1 + twice 2 + other 1 + hello without a version 0 + astra 1
  EXPECT_EQ(countVulnerabilities(*feed_, d), 5);

  d.wp_version = "";
  EXPECT_EQ(countVulnerabilities(*feed_, d), 4);

  // Through a pass, with an empty core version: the core is not asked for.
  const size_t before = feed_api_.calls().size();
  wp({});
  reports(details({{"fresh", "1.0"}}, {}, "none", ""));
  run(scan());
  std::vector<std::string> asked;
  for (size_t i = before; i < feed_api_.calls().size(); ++i)
    asked.push_back(feed_api_.calls()[i].path);
  EXPECT_EQ(asked, std::vector<std::string>{"/plugin/fresh"});
}

// Three batches of installations: the reads grow with the batches, the
// server is looked up once a batch at most, and each installation gets its
// own figures.
TEST_F(VulnScanTest, ThePassWorksInBatches) {
  constexpr int kInstalls = 2 * kWordPressScanBatch + 100;
  for (int i = 0; i < kInstalls; ++i) wp({.wp_path = "/w" + std::to_string(i)});
  reports(details({{"akismet", "4.1", "available"}, {"hello", "1.0"}}));
  const auto reads = testing::StatementCalls(pool(), "LEFT JOIN customers c ON c.id = w.customer_id");
  const auto servers = testing::StatementCalls(pool(), "FROM servers WHERE id = $1");
  ASSERT_TRUE(reads && servers)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  run(scan());
  EXPECT_EQ(*testing::StatementCalls(pool(), "LEFT JOIN customers c ON c.id = w.customer_id") - *reads,
            3);
  EXPECT_LE(*testing::StatementCalls(pool(), "FROM servers WHERE id = $1") - *servers, 3);
  auto done = logs_.with_msg("wordpress vuln-scan run complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("scanned"), kInstalls);
  EXPECT_EQ(done[0].at("vulnerable"), kInstalls);
  auto r = pool().exec("SELECT count(*) FROM wordpress_installations WHERE vulnerability_count = 3 "
                       "AND plugin_updates = 1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->get<int64_t>(0, 0), kInstalls);
}

}  // namespace
}  // namespace zorvik::services
