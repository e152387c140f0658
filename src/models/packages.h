/*
 * Maps a hosting plan to a database record. Package is plain data; the permission and limit
 * lookups work on it from outside, in models/rules.cpp. As C++ has no reflection, the describe
 * macro below the struct repeats the member names in two lists, in declaration order, and
 * ZORVIK_DB_RECORD follows it for the same type, which models/registry.cpp takes through
 * db::model<Package>(). A new member goes into the struct and into one of the lists, since code
 * working from the description does not see an unlisted one.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "db/record.h"
#include "json/json.h"

namespace zorvik::models {

// A hosting plan of the administrator or of one reseller. Limits of 0 mean
// unlimited; extension_permissions holds the JSON object of the extensions'
// own permission flags ("perm_…") and limits ("max_…").
struct Package {
  uint64_t id = 0;
  std::string name;
  std::string owner_type;
  std::optional<uint64_t> owner_id;
  // Signed and unchecked: a negative number is kept as given, and only 0 means no cap. Code
  // comparing usage with a cap has to test for 0 first, or the first megabyte would already be
  // over it.
  int64_t disk_quota_mb = 0;
  int64_t max_inodes = 0;
  int64_t max_sites = 0;
  int64_t max_domains = 0;
  int64_t max_subdomains = 0;
  int64_t max_domain_aliases = 0;
  int64_t max_databases = 0;
  int64_t max_postgres_databases = 0;
  int64_t max_mailboxes = 0;
  int64_t max_mailbox_quota_mb = 0;
  int64_t max_mail_quota_total_mb = 0;
  int64_t max_forwarders = 0;
  int64_t max_db_quota_mb = 0;
  int64_t max_db_connections = 0;
  int64_t max_db_queries_per_hour = 0;
  int64_t max_db_statement_timeout_ms = 0;
  int64_t max_ftp_accounts = 0;
  int64_t max_cron_jobs = 0;
  int64_t max_backup_count = 0;
  int64_t max_wordpress_installs = 0;
  int64_t max_joomla_installs = 0;
  int64_t max_prestashop_installs = 0;
  int64_t max_uptime_monitors = 0;
  int64_t php_workers = 0;
  int64_t slice_memory_max_mb = 0;
  int64_t slice_cpu_quota_pct = 0;
  int64_t slice_tasks_max = 0;
  int64_t slice_io_read_mbps = 0;
  int64_t slice_io_write_mbps = 0;
  int64_t slice_io_read_iops = 0;
  int64_t slice_io_write_iops = 0;
  int64_t max_php_memory_mb = 0;
  int64_t max_php_upload_mb = 0;
  int64_t max_php_post_mb = 0;
  int64_t max_php_exec_time = 0;
  int64_t max_php_input_vars = 0;
  // A plain comparison with the maximum is not enough: with max_php_memory_mb at 0, a default of
  // 256 is within bounds although 256 > 0. The struct itself does not relate the two groups.
  int64_t default_php_memory_mb = 0;
  int64_t default_php_upload_mb = 0;
  int64_t default_php_post_mb = 0;
  int64_t default_php_exec_time = 0;
  int64_t default_php_input_vars = 0;
  // Flags start as false while caps start as 0, so a freshly built Package sets no caps but grants
  // no permission until its flags are set.
  bool perm_create_domains = false;
  bool perm_create_subdomains = false;
  bool perm_create_databases = false;
  bool perm_create_mailboxes = false;
  bool perm_create_forwarders = false;
  bool perm_create_ftp = false;
  bool perm_create_cronjobs = false;
  bool perm_manage_dns = false;
  bool perm_manage_backup = false;
  bool perm_custom_backup_target = false;
  // Implies the flag before it. With this one true and perm_custom_backup_target false,
  // HasPermission still answers true for the latter's key, so ask HasPermission instead of reading
  // that member directly.
  bool perm_require_custom_backup_target = false;
  bool perm_manage_ssl = false;
  bool perm_manage_php_settings = false;
  bool perm_manage_php_version = false;
  bool perm_access_filemanager = false;
  // Its permission key is spelled perm_access_phpmyadmin; the member's own name is no key and
  // would be searched for in extension_permissions.
  bool perm_access_php_my_admin = false;
  bool perm_access_webmail = false;
  bool perm_access_logs = false;
  bool perm_create_domain_aliases = false;
  bool perm_manage_spam_filter = false;
  bool perm_manage_htpasswd = false;
  bool perm_access_web_stats = false;
  // Likewise reached through another spelling, the key perm_wordpress_toolkit.
  bool perm_word_press_toolkit = false;
  bool perm_joomla_toolkit = false;
  bool perm_uptime_monitor = false;
  bool perm_preview_url = false;
  bool perm_docker = false;
  int64_t max_containers = 0;
  int64_t max_container_ram_mb = 0;
  int64_t max_container_cpus = 0;
  // Kept as text, with no parsed form cached between lookups. A key that belongs to a column never
  // reaches this map through HasPermission: {"perm_docker": true} in here does not turn on
  // perm_docker there, though HasExtensionPermission would return true for it.
  json::Raw extension_permissions;
  bool perm_composer = false;
  bool perm_nodejs_python = false;
  bool perm_create_postgres = false;
  bool perm_staging = false;
  bool perm_catch_all = false;
  std::string default_php_version;
  std::string allowed_php_versions;
  bool ssl_enabled = false;
  // No permission key stands for this member, nor for cgi_enabled and backup_enabled;
  // HasPermission would look such a name up among the extension flags, so read these members
  // directly.
  bool redirect_http_to_https = false;
  bool ssh_access = false;
  bool cgi_enabled = false;
  std::string suspended_site_status;
  bool mail_enabled = false;
  int64_t max_outgoing_per_hour = 0;
  int64_t max_outgoing_per_mailbox_per_hour = 0;
  int64_t max_outgoing_per_domain_per_hour = 0;
  std::string overuse_policy;
  int64_t disk_alert_pct = 0;
  int64_t validity_period_days = 0;
  int64_t default_cpu_quota_percent = 0;
  int64_t default_memory_max_mb = 0;
  int64_t default_tasks_max = 0;
  int64_t max_traffic_gb = 0;
  int64_t bandwidth_limit_mbps = 0;
  bool backup_enabled = false;
  Time created_at;
  Time updated_at;
};

}  // namespace zorvik::models

namespace zorvik::models {

// More members than BOOST_DESCRIBE_STRUCT takes in one list.
ZORVIK_DESCRIBE_WIDE_STRUCT(Package,
    (id, name, owner_type, owner_id, disk_quota_mb, max_inodes, max_sites, max_domains,
     max_subdomains, max_domain_aliases, max_databases, max_postgres_databases, max_mailboxes,
     max_mailbox_quota_mb, max_mail_quota_total_mb, max_forwarders, max_db_quota_mb,
     max_db_connections, max_db_queries_per_hour, max_db_statement_timeout_ms, max_ftp_accounts,
     max_cron_jobs, max_backup_count, max_wordpress_installs, max_joomla_installs,
     max_prestashop_installs, max_uptime_monitors, php_workers, slice_memory_max_mb,
     slice_cpu_quota_pct, slice_tasks_max, slice_io_read_mbps, slice_io_write_mbps,
     slice_io_read_iops, slice_io_write_iops, max_php_memory_mb, max_php_upload_mb,
     max_php_post_mb, max_php_exec_time, max_php_input_vars, default_php_memory_mb,
     default_php_upload_mb, default_php_post_mb, default_php_exec_time, default_php_input_vars,
     perm_create_domains, perm_create_subdomains, perm_create_databases, perm_create_mailboxes,
     perm_create_forwarders, perm_create_ftp, perm_create_cronjobs),
    (perm_manage_dns, perm_manage_backup, perm_custom_backup_target,
     perm_require_custom_backup_target, perm_manage_ssl, perm_manage_php_settings,
     perm_manage_php_version, perm_access_filemanager, perm_access_php_my_admin,
     perm_access_webmail, perm_access_logs, perm_create_domain_aliases, perm_manage_spam_filter,
     perm_manage_htpasswd, perm_access_web_stats, perm_word_press_toolkit, perm_joomla_toolkit,
     perm_uptime_monitor, perm_preview_url, perm_docker, max_containers, max_container_ram_mb,
     max_container_cpus, extension_permissions, perm_composer, perm_nodejs_python,
     perm_create_postgres, perm_staging, perm_catch_all, default_php_version,
     allowed_php_versions, ssl_enabled, redirect_http_to_https, ssh_access, cgi_enabled,
     suspended_site_status, mail_enabled, max_outgoing_per_hour,
     max_outgoing_per_mailbox_per_hour, max_outgoing_per_domain_per_hour, overuse_policy,
     disk_alert_pct, validity_period_days, default_cpu_quota_percent, default_memory_max_mb,
     default_tasks_max, max_traffic_gb, bandwidth_limit_mbps, backup_enabled, created_at,
     updated_at))
ZORVIK_DB_RECORD(Package)

}  // namespace zorvik::models
