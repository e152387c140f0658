#pragma once
// The complete vhost and PHP pool description of one site, sent as the body
// of PUT /api/v1/sites/{linux_username}/reconfigure. The agent renders the
// site's configuration from it alone, so every member is always filled from
// the database (see sitebuild::BuildReconfigureRequestForSite).

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/json.h"

namespace zorvik::agent {

// One active subdomain that gets a vhost of its own.
struct SubdomainVhostEntry {
  std::string full_name;
  std::string document_root;
  std::string php_version;
};
BOOST_DESCRIBE_STRUCT(SubdomainVhostEntry, (), (full_name, document_root, php_version))

// Members are named after their JSON keys. Two keys differ from the site
// columns they carry: php_upload_max_size (php_upload_max_filesize) and
// php_max_exec_time (php_max_execution_time); the agent expects these.
struct ReconfigureSiteRequest {
  std::string domain;                // ASCII form
  std::vector<std::string> aliases;  // ASCII form; left out when empty
  std::string preview_domain;
  std::string document_root;  // absolute
  std::string php_version;
  // Filled by callers that change these, so the agent can clean up after
  // the previous value; the builder leaves them empty.
  std::string old_php_version;
  std::string old_domain;
  std::string old_document_root;
  int64_t php_workers = 0;
  bool redirect_http_to_https = false;
  // Left out only when unset; the builder always sets it, false included.
  std::optional<bool> ssh_enabled;
  std::string php_handler;
  bool php_settings_provided = false;
  std::string php_memory_limit;
  std::string php_upload_max_size;
  std::string php_post_max_size;
  int64_t php_max_exec_time = 0;
  int64_t php_max_input_time = 0;
  int64_t php_max_input_vars = 0;
  int64_t php_max_file_uploads = 0;
  bool php_display_errors = false;
  bool php_short_open_tag = false;
  std::string php_error_reporting;
  int64_t php_session_gc_maxlifetime = 0;
  std::string php_disable_functions_extra;
  bool perf_opcache_enabled = false;
  int64_t perf_opcache_memory = 0;  // MB
  bool perf_gzip_enabled = false;
  int64_t perf_gzip_level = 0;
  int64_t perf_browser_cache_ttl = 0;  // days
  bool perf_xmlrpc_blocked = false;
  int64_t perf_client_max_body_size = 0;  // MB
  bool perf_fastcgi_cache = false;
  bool perf_http3_enabled = false;
  int64_t bandwidth_limit_mbps = 0;  // 0: unlimited
  std::vector<std::string> allow_ips;
  std::vector<std::string> deny_ips;
  std::string app_type;
  int64_t app_port = 0;
  std::string app_command;
  std::string app_env;
  std::string app_runtime_version;
  std::vector<SubdomainVhostEntry> subdomains;
};
BOOST_DESCRIBE_STRUCT(ReconfigureSiteRequest, (),
                      (domain, aliases, preview_domain, document_root, php_version,
                       old_php_version, old_domain, old_document_root, php_workers,
                       redirect_http_to_https, ssh_enabled, php_handler, php_settings_provided,
                       php_memory_limit, php_upload_max_size, php_post_max_size,
                       php_max_exec_time, php_max_input_time, php_max_input_vars,
                       php_max_file_uploads, php_display_errors, php_short_open_tag,
                       php_error_reporting, php_session_gc_maxlifetime,
                       php_disable_functions_extra, perf_opcache_enabled, perf_opcache_memory,
                       perf_gzip_enabled, perf_gzip_level, perf_browser_cache_ttl,
                       perf_xmlrpc_blocked, perf_client_max_body_size, perf_fastcgi_cache,
                       perf_http3_enabled, bandwidth_limit_mbps, allow_ips, deny_ips, app_type,
                       app_port, app_command, app_env, app_runtime_version, subdomains))

std::span<const json::Field> zorvik_json_fields(const ReconfigureSiteRequest*);

}  // namespace zorvik::agent
