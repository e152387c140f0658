/*
 * Plain structs without methods, one per table, whose members the description macros expose by
 * name to the database layer. Site is the hub: the other rows point to it by site_id, or to its
 * subscription by subscription_id, as bare numbers, so following a link takes another query. A new
 * member has to go into the struct and its macro, and into the list in sites.cpp if it needs a
 * column rule. New objects start at zero, false or empty, whatever the SQL defaults say.
 */
#pragma once
// Sites and what hangs off them: error documents, protected directories,
// web statistics settings, daily traffic, uptime monitors with their probe
// results, and stored diagnoses.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "db/record.h"

namespace zorvik::models {

struct Site {
  uint64_t id = 0;
  // A plain number, not an optional, so a new object holds 0 here until a subscription is set.
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  uint64_t server_id = 0;
  // Unique across sites, so no two sites can share a system user.
  std::string linux_username;
  std::string domain;
  std::string document_root;
  std::string php_version;
  std::string php_handler;
  // Text with its unit, such as 128M, as are the upload and post limits; comparing two of them
  // means parsing the unit first.
  std::string php_memory_limit;
  // Sent as php_upload_max_filesize; this name is used only for the member and the column.
  std::string php_upload_max_size;
  std::string php_post_max_size;
  // Sent as php_max_execution_time.
  int64_t php_max_exec_time = 0;
  int64_t php_max_input_time = 0;
  int64_t php_max_input_vars = 0;
  int64_t php_max_file_uploads = 0;
  bool php_display_errors = false;
  bool php_short_open_tag = false;
  std::string php_error_reporting;
  int64_t php_session_gc_maxlifetime = 0;
  int64_t php_request_terminate_timeout = 0;
  bool php_slowlog_enabled = false;
  int64_t php_request_slowlog_timeout = 0;
  std::string php_disable_functions_extra;
  int64_t php_workers = 0;
  bool ssh_enabled = false;
  bool redirect_http_to_https = false;
  // Has no rule in sites.cpp, so it gets no default or length limit from there.
  std::string nginx_directives;
  bool perf_opcache_enabled = false;
  int64_t perf_opcache_memory = 0;
  bool perf_gzip_enabled = false;
  int64_t perf_gzip_level = 0;
  int64_t perf_browser_cache_ttl = 0;
  // Sent as perf_xmlrpc_blocked, and perf_fast_cgi_cache below as perf_fastcgi_cache.
  bool perf_xml_rpc_blocked = false;
  int64_t perf_client_max_body_size = 0;
  bool perf_fast_cgi_cache = false;
  bool perf_http3_enabled = false;
  std::string ip_allow_list;
  std::string ip_deny_list;
  std::string app_type;
  // Separate from app_internal_port; both have a column default of 0.
  int64_t app_port = 0;
  std::string app_command;
  std::string app_env;
  std::string app_runtime_version;
  int64_t app_internal_port = 0;
  std::string app_volume_path;
  // At most 16 characters in the table, as is staging_hash.
  std::string preview_hash;
  bool staging_active = false;
  std::string staging_path;
  std::string staging_domain;
  std::string staging_hash;
  std::string staging_dbs;
  // Left out of the reply while unset.
  std::optional<Time> staging_created_at;
  // Starts false here, while the column default is true.
  bool active = false;
  Time created_at;
  Time updated_at;
};

// More members than BOOST_DESCRIBE_STRUCT takes in one list.
ZORVIK_DESCRIBE_WIDE_STRUCT(Site,
    (id, subscription_id, customer_id, server_id, linux_username, domain, document_root,
     php_version, php_handler, php_memory_limit, php_upload_max_size, php_post_max_size,
     php_max_exec_time, php_max_input_time, php_max_input_vars, php_max_file_uploads,
     php_display_errors, php_short_open_tag, php_error_reporting, php_session_gc_maxlifetime,
     php_request_terminate_timeout, php_slowlog_enabled, php_request_slowlog_timeout,
     php_disable_functions_extra, php_workers, ssh_enabled, redirect_http_to_https,
     nginx_directives),
    (perf_opcache_enabled, perf_opcache_memory, perf_gzip_enabled, perf_gzip_level,
     perf_browser_cache_ttl, perf_xml_rpc_blocked, perf_client_max_body_size,
     perf_fast_cgi_cache, perf_http3_enabled, ip_allow_list, ip_deny_list, app_type, app_port,
     app_command, app_env, app_runtime_version, app_internal_port, app_volume_path,
     preview_hash, staging_active, staging_path, staging_domain, staging_hash, staging_dbs,
     staging_created_at, active, created_at, updated_at))
ZORVIK_DB_RECORD(Site)


struct ErrorDocument {
  uint64_t id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  uint64_t site_id = 0;
  // Sorted as a number in the lists, with id to break ties.
  int64_t status_code = 0;
  std::string document_path;
  bool active = false;
  Time created_at;
  Time updated_at;
};
// The names here have to match the members exactly, or the macro does not compile; the col() names
// in sites.cpp are strings and get no such check from the language.
BOOST_DESCRIBE_STRUCT(ErrorDocument, (), (id, subscription_id, customer_id, site_id, status_code,
                                          document_path, active, created_at, updated_at))
ZORVIK_DB_RECORD(ErrorDocument)

struct ProtectedDir {
  uint64_t id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  uint64_t site_id = 0;
  // Not unique on its own; site_id tells apart equal paths of different sites.
  std::string path;
  std::string realm;
  bool active = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(ProtectedDir, (), (id, subscription_id, customer_id, site_id, path, realm,
                                         active, created_at, updated_at))
ZORVIK_DB_RECORD(ProtectedDir)

struct WebStatsConfig {
  uint64_t id = 0;
  // Unique in the table: the settings belong to the subscription as a whole and are shared by its
  // sites.
  uint64_t subscription_id = 0;
  bool enabled = false;
  std::string report_path;
  // Unset until a time is stored, which sets it apart from created_at and updated_at.
  std::optional<Time> last_generated;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(WebStatsConfig, (), (id, subscription_id, enabled, report_path,
                                           last_generated, created_at, updated_at))
ZORVIK_DB_RECORD(WebStatsConfig)

struct TrafficRecord {
  uint64_t id = 0;
  uint64_t subscription_id = 0;
  // The day the counters belong to; created_at tells when the row was made, which can be later.
  Time date;
  int64_t inbound_bytes = 0;
  int64_t outbound_bytes = 0;
  int64_t requests = 0;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(TrafficRecord, (), (id, subscription_id, date, inbound_bytes,
                                          outbound_bytes, requests, created_at))
ZORVIK_DB_RECORD(TrafficRecord)

struct UptimeMonitor {
  uint64_t id = 0;
  uint64_t site_id = 0;
  uint64_t customer_id = 0;
  std::string name;
  std::string target;
  std::string type;
  int64_t port = 0;
  // In seconds; the column default of 300 is five minutes.
  int64_t interval_sec = 0;
  std::string keyword;
  bool enabled = false;
  bool notify_email = false;
  bool notify_webhook = false;
  std::string webhook_url;
  // Starts at 0 here, while the table defaults are 3 for failing and 2 for recovering; code that
  // builds a monitor and reads it before storing sees 0.
  int64_t fail_threshold = 0;
  int64_t recover_threshold = 0;
  // The run lengths are part of the row, so a count can continue after a restart of the process.
  int64_t consecutive_fails = 0;
  int64_t consecutive_oks = 0;
  // A new object holds no text here; the table's own starting value is 'unknown', which is neither
  // up nor down.
  std::string last_status;
  int64_t last_status_code = 0;
  int64_t last_response_ms = 0;
  std::string last_error;
  // Unset on a monitor that has no probe time stored yet.
  std::optional<Time> last_checked_at;
  std::optional<Time> last_change_at;
  // Set by the customer routes: its probes pass the outbound address guard.
  bool customer_managed = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(UptimeMonitor, (),
                      (id, site_id, customer_id, name, target, type, port, interval_sec, keyword,
                       enabled, notify_email, notify_webhook, webhook_url, fail_threshold,
                       recover_threshold, consecutive_fails, consecutive_oks, last_status,
                       last_status_code, last_response_ms, last_error, last_checked_at,
                       last_change_at, customer_managed, created_at, updated_at))
ZORVIK_DB_RECORD(UptimeMonitor)

struct UptimeCheck {
  uint64_t id = 0;
  // Can be 0, the column default; site_id still leads to such a row.
  uint64_t monitor_id = 0;
  uint64_t site_id = 0;
  bool is_up = false;
  int64_t status_code = 0;
  int64_t response_ms = 0;
  std::string error;
  // Second part of both indexes, so it orders the results of a monitor or a site.
  Time checked_at;
};
BOOST_DESCRIBE_STRUCT(UptimeCheck, (), (id, monitor_id, site_id, is_up, status_code, response_ms,
                                        error, checked_at))
ZORVIK_DB_RECORD(UptimeCheck)

struct SiteDiagnosis {
  uint64_t id = 0;
  uint64_t site_id = 0;
  int64_t health_score = 0;
  std::string trigger;
  // Stored beside the JSON text, so the number can be read without parsing findings.
  int64_t finding_count = 0;
  std::string codes;
  std::string findings;  // JSON text
  Time created_at;
};
// findings is described as a plain string, so code that works through the description sees JSON
// text and not a nested object.
BOOST_DESCRIBE_STRUCT(SiteDiagnosis, (), (id, site_id, health_score, trigger, finding_count, codes,
                                          findings, created_at))
ZORVIK_DB_RECORD(SiteDiagnosis)

}  // namespace zorvik::models
