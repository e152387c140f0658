// Subscriptions, servers, addresses, sites and site tools against a real
// server: the defaults that an insert takes, unique keys, references written
// NULL for 0, and the JSON form of the declarations.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "db/record.h"
#include "db/schema.h"
#include "json/json.h"
#include "models/servers.h"
#include "models/sites.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using models::IPAddress;
using models::LogForwardingConfig;
using models::ResourceLimit;
using models::Server;
using models::ServerMetrics;
using models::ServerMetricsHistory;
using models::Site;
using models::Subscription;
using models::TrafficRecord;
using models::UptimeCheck;
using models::UptimeMonitor;

// Top-level keys of a JSON object, in the order written.
std::vector<std::string> keys_of(const std::string& text) {
  const boost::json::value v = boost::json::parse(text);
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

boost::json::object object_of(const std::string& text) {
  return boost::json::parse(text).as_object();
}

class ServersSitesTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script(
        "DROP TABLE IF EXISTS servers, subscriptions, sites, ip_addresses, resource_limits, "
        "error_documents, protected_dirs, web_stats_configs, traffic_records, server_metrics, "
        "server_metrics_histories, log_forwarding_configs, uptime_monitors, uptime_checks, "
        "site_diagnoses CASCADE"));
    const db::Model* models[] = {
        &db::model<Server>(),
        &db::model<Subscription>(),
        &db::model<Site>(),
        &db::model<IPAddress>(),
        &db::model<ResourceLimit>(),
        &db::model<models::ProtectedDir>(),
        &db::model<models::ErrorDocument>(),
        &db::model<TrafficRecord>(),
        &db::model<models::WebStatsConfig>(),
        &db::model<LogForwardingConfig>(),
        &db::model<ServerMetrics>(),
        &db::model<ServerMetricsHistory>(),
        &db::model<UptimeCheck>(),
        &db::model<UptimeMonitor>(),
        &db::model<models::SiteDiagnosis>(),
    };
    auto s = db::sync_schema(pool(), models);
    ASSERT_TRUE(s) << s.error().message();
  }

  static Site minimal_site(const std::string& name) {
    return Site{.customer_id = 7,
                .linux_username = "web_7_" + name,
                .domain = name + ".example",
                .document_root = "public_html"};
  }
};

TEST_F(ServersSitesTest, SiteInsertTakesTheDefaults) {
  Site s = minimal_site("a1b2");
  ASSERT_EQ(s.server_id, 0u);
  ASSERT_EQ(s.php_workers, 0);
  auto st = db::insert(pool(), s);
  ASSERT_TRUE(st) << st.error().message();

  auto back = db::find<Site>(pool(), s.id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->server_id, 1u) << "the panel host";
  EXPECT_EQ(back->php_workers, 5);
  EXPECT_EQ(back->php_version, "8.3");
  EXPECT_EQ(back->php_handler, "fpm");
  EXPECT_EQ(back->php_memory_limit, "128M");
  EXPECT_EQ(back->php_upload_max_size, "64M");
  EXPECT_EQ(back->php_post_max_size, "64M");
  EXPECT_EQ(back->php_max_exec_time, 300);
  EXPECT_EQ(back->php_max_input_vars, 5000);
  EXPECT_EQ(back->php_max_file_uploads, 20);
  EXPECT_EQ(back->php_session_gc_maxlifetime, 1440);
  EXPECT_EQ(back->perf_opcache_memory, 128);
  EXPECT_EQ(back->perf_gzip_level, 5);
  EXPECT_EQ(back->perf_browser_cache_ttl, 365);
  EXPECT_EQ(back->perf_client_max_body_size, 512);
  EXPECT_TRUE(back->perf_opcache_enabled);
  EXPECT_TRUE(back->perf_gzip_enabled);
  EXPECT_TRUE(back->perf_xml_rpc_blocked);
  EXPECT_TRUE(back->perf_http3_enabled);
  EXPECT_FALSE(back->perf_fast_cgi_cache);
  EXPECT_EQ(back->app_type, "php");
  EXPECT_TRUE(back->active);
  EXPECT_FALSE(back->staging_created_at.has_value());
  EXPECT_FALSE(back->created_at.is_zero());

  // The columns with an empty-text default store '' rather than NULL, and
  // the subscription reference of 0 is NULL.
  auto raw = pool().exec(
      "SELECT ip_allow_list = '' AND app_command = '' AND staging_hash = '' AND "
      "php_error_reporting = '', subscription_id IS NULL FROM sites WHERE id = $1",
      {s.id});
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_TRUE(raw->get<bool>(0, 0));
  EXPECT_TRUE(raw->get<bool>(0, 1));
}

TEST_F(ServersSitesTest, SiteAsGivenKeepsFalseAndZero) {
  Site s = minimal_site("c3d4");
  s.server_id = 2;
  s.php_workers = 3;
  auto st = db::insert(
      pool(), s,
      {.as_given = {&Site::active, &Site::perf_http3_enabled, &Site::perf_opcache_enabled,
                    &Site::perf_browser_cache_ttl, &Site::php_max_exec_time}});
  ASSERT_TRUE(st) << st.error().message();
  auto back = db::find<Site>(pool(), s.id);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->active);
  EXPECT_FALSE(back->perf_http3_enabled);
  EXPECT_FALSE(back->perf_opcache_enabled);
  EXPECT_EQ(back->perf_browser_cache_ttl, 0);
  EXPECT_EQ(back->php_max_exec_time, 0);
  // Columns not named still take their defaults; non-zero values are kept.
  EXPECT_TRUE(back->perf_gzip_enabled);
  EXPECT_EQ(back->php_max_input_time, 300);
  EXPECT_EQ(back->server_id, 2u);
  EXPECT_EQ(back->php_workers, 3);
}

TEST_F(ServersSitesTest, SiteDomainAndLinuxUserAreUniqueAndCustomerRequired) {
  Site first = minimal_site("e5f6");
  ASSERT_TRUE(db::insert(pool(), first));

  Site same_domain = minimal_site("g7h8");
  same_domain.domain = first.domain;
  Site same_user = minimal_site("i9j0");
  same_user.linux_username = first.linux_username;
  for (Site* s : {&same_domain, &same_user}) {
    auto st = db::insert(pool(), *s);
    ASSERT_FALSE(st) << s->domain;
    EXPECT_TRUE(db::is_unique_violation(st.error())) << st.error().message();
  }

  // customer_id carries a foreign key: 0 is written as NULL, which the
  // column refuses instead of storing a site of nobody.
  Site orphan = minimal_site("k1l2");
  orphan.customer_id = 0;
  EXPECT_FALSE(db::insert(pool(), orphan));
  EXPECT_EQ(*db::count<Site>(pool()), 1);
}

TEST_F(ServersSitesTest, SiteJson) {
  Site s = minimal_site("m3n4");
  s.id = 12;
  s.subscription_id = 4;
  s.server_id = 1;
  s.php_upload_max_size = "256M";
  s.php_max_exec_time = 120;
  s.perf_xml_rpc_blocked = true;
  s.perf_fast_cgi_cache = true;
  s.created_at = *Time::parse_rfc3339("2026-03-04T05:06:07.5Z");
  const std::string out = json::encode(s);

  const std::vector<std::string> want = {
      "id", "subscription_id", "customer_id", "server_id", "linux_username", "domain",
      "document_root", "php_version", "php_handler", "php_memory_limit", "php_upload_max_filesize",
      "php_post_max_size", "php_max_execution_time", "php_max_input_time", "php_max_input_vars",
      "php_max_file_uploads", "php_display_errors", "php_short_open_tag", "php_error_reporting",
      "php_session_gc_maxlifetime", "php_request_terminate_timeout", "php_slowlog_enabled",
      "php_request_slowlog_timeout", "php_disable_functions_extra", "php_workers", "ssh_enabled",
      "redirect_http_to_https", "nginx_directives", "perf_opcache_enabled", "perf_opcache_memory",
      "perf_gzip_enabled", "perf_gzip_level", "perf_browser_cache_ttl", "perf_xmlrpc_blocked",
      "perf_client_max_body_size", "perf_fastcgi_cache", "perf_http3_enabled", "ip_allow_list",
      "ip_deny_list", "app_type", "app_port", "app_command", "app_env", "app_runtime_version",
      "app_internal_port", "app_volume_path", "preview_hash", "staging_active", "staging_path",
      "staging_domain", "staging_hash", "staging_dbs",
      // staging_created_at is left out while empty
      "active", "created_at", "updated_at"};
  EXPECT_EQ(keys_of(out), want) << out;

  const auto obj = object_of(out);
  EXPECT_EQ(obj.at("php_upload_max_filesize").as_string(), "256M");
  EXPECT_EQ(obj.at("php_max_execution_time").as_int64(), 120);
  EXPECT_TRUE(obj.at("perf_xmlrpc_blocked").as_bool());
  EXPECT_TRUE(obj.at("perf_fastcgi_cache").as_bool());
  EXPECT_EQ(obj.at("created_at").as_string(), "2026-03-04T05:06:07.5Z");
  EXPECT_EQ(obj.at("updated_at").as_string(), "0001-01-01T00:00:00Z");

  s.staging_created_at = *Time::parse_rfc3339("2026-03-05T00:00:00Z");
  EXPECT_EQ(object_of(json::encode(s)).at("staging_created_at").as_string(),
            "2026-03-05T00:00:00Z");

  // The renamed keys bind back into their members.
  auto bound = json::bind<Site>(R"({"php_upload_max_filesize":"32M","perf_xmlrpc_blocked":true,
                                     "php_max_execution_time":60,"perf_fastcgi_cache":true})");
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->php_upload_max_size, "32M");
  EXPECT_TRUE(bound->perf_xml_rpc_blocked);
  EXPECT_EQ(bound->php_max_exec_time, 60);
  EXPECT_TRUE(bound->perf_fast_cgi_cache);
}

TEST_F(ServersSitesTest, ServerSecretsAreNeverSent) {
  Server srv{.name = "node-2",
             .hostname = "node2.example",
             .agent_url = "https://node2.example:8443",
             .agent_token = "tok-secret",
             .panel_ssl_cert = "-----BEGIN CERTIFICATE-----panel",
             .panel_ssl_key = "-----BEGIN PRIVATE KEY-----panel",
             .mail_ssl_cert = "-----BEGIN CERTIFICATE-----mail",
             .mail_ssl_key = "-----BEGIN PRIVATE KEY-----mail",
             .install_token = "inst-secret"};
  auto st = db::insert(pool(), srv);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(srv.phpmyadmin_path, "/phpmyadmin");
  EXPECT_EQ(srv.roundcube_path, "/webmail");
  EXPECT_EQ(srv.panel_ssl_mode, "letsencrypt");
  EXPECT_EQ(srv.mail_ssl_mode, "letsencrypt");
  EXPECT_EQ(srv.webserver, "nginx");
  EXPECT_EQ(srv.roles, "standalone");
  EXPECT_TRUE(srv.active);
  EXPECT_FALSE(srv.mail_srs_enabled);

  // The secrets are stored and read back for the agent client …
  auto back = db::find<Server>(pool(), srv.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->agent_token, "tok-secret");
  EXPECT_EQ(back->install_token, "inst-secret");
  EXPECT_EQ(back->mail_ssl_key, "-----BEGIN PRIVATE KEY-----mail");

  // … and never leave in an answer.
  const std::string out = json::encode(*back);
  for (const char* secret : {"tok-secret", "inst-secret", "PRIVATE KEY", "CERTIFICATE"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
  const std::vector<std::string> want = {"id",
                                         "name",
                                         "hostname",
                                         "agent_url",
                                         "panel_url",
                                         "phpmyadmin_path",
                                         "roundcube_path",
                                         "mail_srs_enabled",
                                         "mail_srs_domain",
                                         "mail_hostname",
                                         "panel_ssl_mode",
                                         "mail_ssl_mode",
                                         "webserver",
                                         "roles",
                                         "max_accounts",
                                         "max_sites",
                                         "max_mailboxes",
                                         "max_databases",
                                         "max_disk_gb",
                                         "agent_tls_fingerprint",
                                         "update_channel",
                                         "active",
                                         "created_at",
                                         "updated_at"};
  EXPECT_EQ(keys_of(out), want) << out;

  // Bodies cannot set the never-sent columns either.
  auto bound = json::bind<Server>(R"({"name":"x","agent_token":"from-body","install_token":"t"})");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->name, "x");
  EXPECT_TRUE(bound->agent_token.empty());
  EXPECT_TRUE(bound->install_token.empty());
}

TEST_F(ServersSitesTest, SubscriptionOptionalReferences) {
  Subscription sub{.customer_id = 3,
                   .package_id = 2,
                   .home_dir = "/var/www/customers/c3",
                   .main_domain = "shop.example"};
  ASSERT_TRUE(db::insert(pool(), sub));
  EXPECT_EQ(sub.status, "active");
  EXPECT_EQ(sub.disk_usage_mb, 0);

  const std::string out = json::encode(sub);
  for (const char* omitted : {"server_id", "mail_server_id", "ip_address_id", "expires_at"})
    EXPECT_EQ(out.find(std::string("\"") + omitted + "\""), std::string::npos) << omitted;
  EXPECT_EQ(object_of(out).at("master_ftp_username").as_string(), "");

  // A server id of 0 is "none" for the foreign key and stored as NULL.
  sub.server_id = 0;
  sub.mail_server_id = 5;
  sub.expires_at = *Time::parse_rfc3339("2027-01-01T00:00:00Z");
  ASSERT_TRUE(db::save(pool(), sub));
  auto raw = pool().exec(
      "SELECT server_id IS NULL, mail_server_id FROM subscriptions WHERE id = $1", {sub.id});
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->get<bool>(0, 0));
  EXPECT_EQ(raw->get<int64_t>(0, 1), 5);
  auto back = db::find<Subscription>(pool(), sub.id);
  ASSERT_TRUE(back);
  const auto obj = object_of(json::encode(*back));
  EXPECT_FALSE(obj.contains("server_id"));
  EXPECT_EQ(obj.at("mail_server_id").as_int64(), 5);
  EXPECT_EQ(obj.at("expires_at").as_string(), "2027-01-01T00:00:00Z");
}

TEST_F(ServersSitesTest, OneRowPerOwnerWhereTheKeyIsUnique) {
  ResourceLimit rl{.subscription_id = 9};
  ASSERT_TRUE(db::insert(pool(), rl));
  EXPECT_EQ(rl.tasks_max, 512);
  EXPECT_EQ(rl.cpu_quota_percent, 0);
  ServerMetrics sm{.server_id = 1, .cpu_usage_pct = 12.5};
  ASSERT_TRUE(db::insert(pool(), sm));
  IPAddress ip{.server_id = 1, .address = "192.0.2.10"};
  ASSERT_TRUE(db::insert(pool(), ip));
  EXPECT_EQ(ip.type, "shared");
  EXPECT_TRUE(ip.active);
  EXPECT_FALSE(ip.hosting_blocked);

  ResourceLimit rl2{.subscription_id = 9, .tasks_max = 100};
  ServerMetrics sm2{.server_id = 1};
  IPAddress ip2{.server_id = 2, .address = "192.0.2.10"};
  for (auto st : {db::insert(pool(), rl2), db::insert(pool(), sm2), db::insert(pool(), ip2)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(db::is_unique_violation(st.error())) << st.error().message();
  }

  // The history keeps many samples of one server.
  for (int i = 0; i < 2; ++i) {
    ServerMetricsHistory h{.server_id = 1, .load1 = 0.25 * i};
    ASSERT_TRUE(db::insert(pool(), h));
  }
  EXPECT_EQ(*db::count(pool(), db::Query<ServerMetricsHistory>().where_eq(
                                   &ServerMetricsHistory::server_id, 1)),
            2);
}

TEST_F(ServersSitesTest, ConfigAndMonitorDefaults) {
  LogForwardingConfig lf;
  ASSERT_TRUE(db::insert(pool(), lf));
  EXPECT_FALSE(lf.enabled);
  EXPECT_EQ(lf.port, 6514);
  for (bool on : {lf.src_auth, lf.src_nginx, lf.src_mail, lf.src_fail2ban, lf.src_panel_audit,
                  lf.src_journal})
    EXPECT_TRUE(on);
  EXPECT_FALSE(lf.updated_at.is_zero());

  UptimeMonitor m{.site_id = 1, .customer_id = 7, .name = "home", .target = "https://a.example"};
  ASSERT_TRUE(db::insert(pool(), m));
  EXPECT_EQ(m.type, "https");
  EXPECT_EQ(m.interval_sec, 300);
  EXPECT_EQ(m.fail_threshold, 3);
  EXPECT_EQ(m.recover_threshold, 2);
  EXPECT_EQ(m.last_status, "unknown");
  EXPECT_TRUE(m.enabled);
  EXPECT_TRUE(m.notify_email);
  EXPECT_FALSE(m.notify_webhook);
  // Optional times are sent as null while unset.
  const auto obj = object_of(json::encode(m));
  EXPECT_TRUE(obj.at("last_checked_at").is_null());
  EXPECT_TRUE(obj.at("last_change_at").is_null());

  // A monitor name beyond its column size is refused, not cut.
  UptimeMonitor long_name{
      .site_id = 1, .customer_id = 7, .name = std::string(256, 'x'), .target = "https://b.example"};
  EXPECT_FALSE(db::insert(pool(), long_name));

  // Results outlive their site: no reference is kept, so site 0 is stored
  // as 0 rather than NULL.
  UptimeCheck c{.site_id = 0, .is_up = true, .checked_at = Time::now()};
  ASSERT_TRUE(db::insert(pool(), c));
  auto raw = pool().exec("SELECT monitor_id, site_id FROM uptime_checks WHERE id = $1", {c.id});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->get<int64_t>(0, 0), 0);
  EXPECT_EQ(raw->get<int64_t>(0, 1), 0);

  models::SiteDiagnosis d{.site_id = 3, .health_score = 80};
  ASSERT_TRUE(db::insert(pool(), d));
  EXPECT_EQ(d.trigger, "manual");
}

TEST_F(ServersSitesTest, TrafficDatesAndChildRowsOfASite) {
  TrafficRecord t{
      .subscription_id = 4, .date = *Time::parse_rfc3339("2026-05-01T00:00:00Z"), .requests = 10};
  ASSERT_TRUE(db::insert(pool(), t));
  auto back = db::find<TrafficRecord>(pool(), t.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->date, t.date);
  const auto obj = object_of(json::encode(*back));
  EXPECT_EQ(obj.at("date").as_string(), "2026-05-01T00:00:00Z");
  EXPECT_EQ(obj.at("inbound_bytes").as_int64(), 0);

  // A child of a site needs its site: 0 there is NULL and refused.
  models::ErrorDocument doc{
      .customer_id = 7, .site_id = 0, .status_code = 404, .document_path = "/404.html"};
  EXPECT_FALSE(db::insert(pool(), doc));
  doc.site_id = 1;
  ASSERT_TRUE(db::insert(pool(), doc));
  EXPECT_TRUE(doc.active);
  models::ProtectedDir dir{.customer_id = 7, .site_id = 1, .path = "/admin", .realm = "Admin"};
  ASSERT_TRUE(db::insert(pool(), dir));
  EXPECT_TRUE(dir.active);
  auto raw = pool().exec("SELECT subscription_id FROM protected_dirs WHERE id = $1", {dir.id});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->get<int64_t>(0, 0), 0) << "no foreign key there: 0 stays 0";
}

TEST_F(ServersSitesTest, NamedAndCompositeIndexes) {
  auto rows = pool().exec(
      "SELECT indexname, indexdef FROM pg_indexes WHERE indexname = ANY($1::text[]) ORDER BY 1",
      {"{idx_sites_sub_active,idx_smh_server_time,idx_uptime_monitor_time,idx_uptime_site_time,"
       "idx_uptime_monitor_site,idx_sites_domain,idx_ip_addresses_address}"});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 7);
  struct Want {
    const char* name;
    const char* def_part;
  };
  const Want want[] = {
      {"idx_ip_addresses_address",
       "UNIQUE INDEX idx_ip_addresses_address ON public.ip_addresses USING btree (address)"},
      {"idx_sites_domain", "UNIQUE INDEX idx_sites_domain ON public.sites USING btree (domain)"},
      {"idx_sites_sub_active", "ON public.sites USING btree (subscription_id, active)"},
      {"idx_smh_server_time",
       "ON public.server_metrics_histories USING btree (server_id, collected_at)"},
      {"idx_uptime_monitor_site", "ON public.uptime_monitors USING btree (site_id)"},
      {"idx_uptime_monitor_time", "ON public.uptime_checks USING btree (monitor_id, checked_at)"},
      {"idx_uptime_site_time", "ON public.uptime_checks USING btree (site_id, checked_at)"},
  };
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(rows->get<std::string>(i, 0), want[i].name);
    EXPECT_NE(rows->get<std::string>(i, 1).find(want[i].def_part), std::string::npos)
        << rows->get<std::string>(i, 1);
  }
}

}  // namespace
}  // namespace zorvik::testing
