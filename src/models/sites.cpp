/*
 * Maps sites and the records around them to their tables, with column rules in one list per struct
 * and, where lists or sweeps need them, indexes over several columns in a second one. The table
 * macro then joins both to the struct from the header. Links marked ref() are foreign keys; uptime
 * and diagnosis rows have none, so the database does not tie them to a living site. Defaults are
 * SQL text and apply in the table, not in a newly built struct.
 */
#include "models/sites.h"

namespace zorvik::models {

using db::col;

// json() gives a column another name in replies: php_max_exec_time is stored under that name but
// sent as php_max_execution_time, so SQL and API clients use different names for it. The PHP size
// limits are text with a unit ('128M'), while perf_opcache_memory and perf_client_max_body_size
// are bare numbers. linux_username and domain are unique over the whole table, so an inactive site
// still holds its names.
constexpr db::Column kSiteColumns[] = {
    col("id").primary_key(),
    col("subscription_id").index().ref(),
    col("customer_id").not_null().index().ref(),
    col("server_id").not_null().default_sql("1").index(),
    col("linux_username").not_null().unique_index(),
    col("domain").not_null().unique_index(),
    col("document_root").not_null(),
    col("php_version").not_null().default_sql("'8.3'"),
    col("php_handler").not_null().default_sql("'fpm'"),
    col("php_memory_limit").not_null().default_sql("'128M'"),
    col("php_upload_max_size").not_null().default_sql("'64M'").json("php_upload_max_filesize"),
    col("php_post_max_size").not_null().default_sql("'64M'"),
    col("php_max_exec_time").not_null().default_sql("300").json("php_max_execution_time"),
    col("php_max_input_time").not_null().default_sql("300"),
    col("php_max_input_vars").not_null().default_sql("5000"),
    col("php_max_file_uploads").not_null().default_sql("20"),
    col("php_display_errors").not_null().default_sql("false"),
    col("php_short_open_tag").not_null().default_sql("false"),
    col("php_error_reporting").not_null().default_sql("''"),
    col("php_session_gc_maxlifetime").not_null().default_sql("1440"),
    col("php_request_terminate_timeout").not_null().default_sql("300"),
    col("php_slowlog_enabled").not_null().default_sql("false"),
    col("php_request_slowlog_timeout").not_null().default_sql("0"),
    col("php_disable_functions_extra").not_null().default_sql("''"),
    col("php_workers").not_null().default_sql("5"),
    col("ssh_enabled").not_null().default_sql("false"),
    col("redirect_http_to_https").not_null().default_sql("false"),
    col("perf_opcache_enabled").not_null().default_sql("true"),
    col("perf_opcache_memory").not_null().default_sql("128"),
    col("perf_gzip_enabled").not_null().default_sql("true"),
    col("perf_gzip_level").not_null().default_sql("5"),
    col("perf_browser_cache_ttl").not_null().default_sql("365"),
    col("perf_xml_rpc_blocked").not_null().default_sql("true").json("perf_xmlrpc_blocked"),
    col("perf_client_max_body_size").not_null().default_sql("512"),
    col("perf_fast_cgi_cache").not_null().default_sql("false").json("perf_fastcgi_cache"),
    col("perf_http3_enabled").not_null().default_sql("true"),
    col("ip_allow_list").default_sql("''"),
    col("ip_deny_list").default_sql("''"),
    col("app_type").not_null().default_sql("'php'"),
    col("app_port").not_null().default_sql("0"),
    col("app_command").default_sql("''"),
    col("app_env").default_sql("''"),
    col("app_runtime_version").varchar(16).default_sql("''"),
    col("app_internal_port").not_null().default_sql("0"),
    col("app_volume_path").varchar(255).default_sql("''"),
    col("preview_hash").varchar(16).default_sql("''"),
    col("staging_active").not_null().default_sql("false"),
    col("staging_path").default_sql("''"),
    col("staging_domain").varchar(255).default_sql("''"),
    col("staging_hash").varchar(16).default_sql("''"),
    col("staging_dbs").default_sql("''"),
    col("staging_created_at").omit_empty(),
    col("active").not_null().default_sql("true"),
};
// created_at: the lists' default order, so that a page reads its rows
// only; each sort key with the id that breaks its ties.
constexpr db::Index kSiteIndexes[] = {
    {"idx_sites_sub_active", "subscription_id, active"},
    {"idx_sites_created_id", "created_at, id"},
    // The sweeps that walk the sites a subscription after another.
    {"idx_sites_sub_id", "subscription_id, id"},
    // The lists' other sort keys (domain is unique, a customer's sites few).
    {"idx_sites_php_version_id", "php_version, id"},
    {"idx_sites_active_id", "active, id"},
};
// The id in a sort index gives equal keys a fixed order. If sites 4, 9 and 12 all run PHP 8.3, a
// page that ends at 9 is followed by one that starts at 12, with no row skipped or repeated. A new
// sort key in the lists needs its own index of this shape, unless the column is already unique.
ZORVIK_DB_TABLE_INDEXED(Site, "sites", kSiteColumns, kSiteIndexes)

constexpr db::Column kErrorDocumentColumns[] = {
    col("id").primary_key(),
    col("subscription_id").index(),
    col("customer_id").not_null().index().ref(),
    col("site_id").not_null().index().ref(),
    col("status_code").not_null(),
    col("document_path").not_null(),
    col("active").not_null().default_sql("true"),
};
// created_at: the lists' default order, so that a page reads its rows only;
// status_code: the other sort key; each with the id that breaks its ties.
constexpr db::Index kErrorDocumentIndexes[] = {
    {"idx_error_documents_created_id", "created_at, id"},
    {"idx_error_documents_status_code_id", "status_code, id"}};
// status_code repeats across sites, so many rows can share 404; the id after it keeps their order
// stable between pages. The same index also serves a filter on the status code alone.
ZORVIK_DB_TABLE_INDEXED(ErrorDocument, "error_documents", kErrorDocumentColumns, kErrorDocumentIndexes)

constexpr db::Column kProtectedDirColumns[] = {
    col("id").primary_key(),
    col("subscription_id").index(),
    col("customer_id").not_null().index().ref(),
    col("site_id").not_null().index().ref(),
    col("path").not_null(),
    col("realm").not_null(),
    col("active").not_null().default_sql("true"),
};
// created_at: the lists' default order, so that a page reads its rows only;
// path and realm: the other sort keys; each with the id that breaks its ties.
constexpr db::Index kProtectedDirIndexes[] = {{"idx_protected_dirs_created_id", "created_at, id"},
                                              {"idx_protected_dirs_path_id", "path, id"},
                                              {"idx_protected_dirs_realm_id", "realm, id"}};
// Paths and realms are not unique, as two sites can protect the same path; without the id their
// order within a page could change from query to query.
ZORVIK_DB_TABLE_INDEXED(ProtectedDir, "protected_dirs", kProtectedDirColumns, kProtectedDirIndexes)

constexpr db::Column kWebStatsConfigColumns[] = {
    col("id").primary_key(),
    col("subscription_id").not_null().unique_index(),
    col("enabled").not_null().default_sql("false"),
};
// One settings row per subscription: saving again has to update that row, since a second insert
// breaks the unique index.
ZORVIK_DB_TABLE(WebStatsConfig, "web_stats_configs", kWebStatsConfigColumns)

constexpr db::Column kTrafficRecordColumns[] = {
    col("id").primary_key(),
    col("subscription_id").not_null().index().ref(),
    col("date").not_null().index(),
    col("inbound_bytes").not_null().default_sql("0"),
    col("outbound_bytes").not_null().default_sql("0"),
    col("requests").not_null().default_sql("0"),
};
// The two separate indexes answer different questions: the rows of one subscription, and the rows
// of one date across subscriptions.
ZORVIK_DB_TABLE(TrafficRecord, "traffic_records", kTrafficRecordColumns)

// Monitors and their results have no foreign key: they outlive a deleted site.
constexpr db::Column kUptimeMonitorColumns[] = {
    col("id").primary_key(),
    col("site_id").not_null().index("idx_uptime_monitor_site"),
    col("customer_id").not_null().index(),
    // 255, the API's bound: a longer name is refused before it is stored.
    col("name").varchar(255).not_null(),
    col("target").varchar(512).not_null(),
    col("type").varchar(16).not_null().default_sql("'https'"),
    col("port").not_null().default_sql("0"),
    col("interval_sec").not_null().default_sql("300"),
    col("keyword").varchar(256),
    col("enabled").not_null().default_sql("true"),
    col("notify_email").not_null().default_sql("true"),
    col("notify_webhook").not_null().default_sql("false"),
    col("webhook_url").varchar(512),
    col("fail_threshold").not_null().default_sql("3"),
    col("recover_threshold").not_null().default_sql("2"),
    col("consecutive_fails").not_null().default_sql("0"),
    col("consecutive_oks").not_null().default_sql("0"),
    col("last_status").varchar(16).not_null().default_sql("'unknown'"),
    col("last_error").varchar(512),
    col("customer_managed").not_null().default_sql("false").never_sent(),
};
// With the default interval of 300 seconds and a fail_threshold of 3, three probes in a row span
// 600 seconds from first to last. last_error has the same width as the error of an UptimeCheck, so
// a text that fits one fits the other. customer_managed is stored but kept out of replies.
ZORVIK_DB_TABLE(UptimeMonitor, "uptime_monitors", kUptimeMonitorColumns)

constexpr db::Column kUptimeCheckColumns[] = {
    col("id").primary_key(),
    col("monitor_id").not_null().default_sql("0"),
    col("site_id").not_null(),
    col("error").varchar(512),
    col("checked_at").not_null(),
};
// Each index starts with the link and ends with the time, so the results of one monitor or one
// site can be read in time order, newest or oldest first, without a sort.
constexpr db::Index kUptimeCheckIndexes[] = {
    {"idx_uptime_monitor_time", "monitor_id, checked_at"},
    {"idx_uptime_site_time", "site_id, checked_at"},
};
// site_id repeats what the monitor already holds, so a site's results can be read without a join
// and even after the monitor is gone.
ZORVIK_DB_TABLE_INDEXED(UptimeCheck, "uptime_checks", kUptimeCheckColumns, kUptimeCheckIndexes)

constexpr db::Column kSiteDiagnosisColumns[] = {
    col("id").primary_key(),
    col("site_id").not_null().index(),
    col("health_score").not_null(),
    col("trigger").varchar(16).not_null().default_sql("'manual'"),
    col("finding_count").not_null().default_sql("0"),
};
// health_score has no default, so an insert has to supply it, while a missing trigger counts as
// 'manual'.
ZORVIK_DB_TABLE(SiteDiagnosis, "site_diagnoses", kSiteDiagnosisColumns)

}  // namespace zorvik::models
