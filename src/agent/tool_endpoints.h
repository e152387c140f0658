#pragma once
// Per-site tools on a managed server: Composer, the OPcache of a PHP
// version, a site's PHP and PHP-FPM settings, cron jobs, password-protected
// directories, custom error documents, traffic counters, web statistics and
// the disk quota of a Linux user. All on the standard client.

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "base/error.h"

namespace zorvik::agent {

// --- records -------------------------------------------------------------------

struct ComposerStatus {
  bool composer_json = false;
  bool composer_lock = false;
  bool vendor_installed = false;
  bool composer_available = false;
  std::string document_root;
};
BOOST_DESCRIBE_STRUCT(ComposerStatus, (),
                      (composer_json, composer_lock, vendor_installed, composer_available,
                       document_root))

struct ComposerRunResult {
  std::string output;  // the run's console output
};
BOOST_DESCRIBE_STRUCT(ComposerRunResult, (), (output))

// One PHP version's OPcache; memory in bytes.
struct OPcacheStatus {
  bool enabled = false;
  int64_t memory_used = 0;
  int64_t memory_free = 0;
  int64_t memory_wasted = 0;
  double waste_percentage = 0;
  int64_t cached_scripts = 0;
  int64_t cache_hits = 0;
  int64_t cache_misses = 0;
  double hit_rate = 0;
};
BOOST_DESCRIBE_STRUCT(OPcacheStatus, (),
                      (enabled, memory_used, memory_free, memory_wasted, waste_percentage,
                       cached_scripts, cache_hits, cache_misses, hit_rate))

// The complete PHP settings of one site: every value is sent every time.
struct UpdatePHPConfigRequest {
  std::string php_version;
  std::string document_root;
  int64_t max_children = 0;
  std::string memory_limit;
  std::string upload_max_filesize;
  std::string post_max_size;
  int64_t max_execution_time = 0;
  int64_t max_input_time = 0;
  int64_t max_input_vars = 0;
  int64_t max_file_uploads = 0;
  bool display_errors = false;
  bool short_open_tag = false;
  std::string error_reporting;
  int64_t session_gc_maxlifetime = 0;
  std::string disable_functions_extra;
  int64_t request_terminate_timeout = 0;
  bool slowlog_enabled = false;
  int64_t request_slowlog_timeout = 0;
  bool opcache_enabled = false;
  int64_t opcache_memory = 0;
};
BOOST_DESCRIBE_STRUCT(UpdatePHPConfigRequest, (),
                      (php_version, document_root, max_children, memory_limit,
                       upload_max_filesize, post_max_size, max_execution_time, max_input_time,
                       max_input_vars, max_file_uploads, display_errors, short_open_tag,
                       error_reporting, session_gc_maxlifetime, disable_functions_extra,
                       request_terminate_timeout, slowlog_enabled, request_slowlog_timeout,
                       opcache_enabled, opcache_memory))

struct InstallCronJobRequest {
  uint64_t job_id = 0;   // the panel's cron job id
  std::string username;  // the site's Linux user
  std::string schedule;  // cron expression
  std::string command;
  std::string notify_mode;  // "none", "errors" or "always"
  std::string notify_email;
};
BOOST_DESCRIBE_STRUCT(InstallCronJobRequest, (),
                      (job_id, username, schedule, command, notify_mode, notify_email))

// The password as entered; the agent writes the password file.
struct HtpasswdUser {
  std::string username;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(HtpasswdUser, (), (username, password))

struct CreateHtpasswdRequest {
  std::string username;  // the site's Linux user
  std::string domain;
  std::string path;  // the protected directory
  std::string realm;
  List<HtpasswdUser> users;
};
BOOST_DESCRIBE_STRUCT(CreateHtpasswdRequest, (), (username, domain, path, realm, users))

struct ToggleHtpasswdRequest {
  std::string username;
  std::string domain;
  std::string path;
  std::string realm;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(ToggleHtpasswdRequest, (), (username, domain, path, realm, active))

struct CreateErrorDocRequest {
  std::string username;
  int64_t status_code = 0;  // the panel allows 403, 404, 500, 502 and 503
  std::string document_path;
};
BOOST_DESCRIBE_STRUCT(CreateErrorDocRequest, (), (username, status_code, document_path))

// Also how a document's path is changed.
struct ToggleErrorDocRequest {
  std::string username;
  int64_t status_code = 0;
  std::string document_path;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(ToggleErrorDocRequest, (), (username, status_code, document_path, active))

struct TrafficData {
  int64_t inbound_bytes = 0;
  int64_t outbound_bytes = 0;
  int64_t requests = 0;
};
BOOST_DESCRIBE_STRUCT(TrafficData, (), (inbound_bytes, outbound_bytes, requests))

// since and until pass through from the caller's own query.
struct WebStatsDataRequest {
  std::string username;
  std::string domain;
  int64_t since = 0;
  int64_t until = 0;
};
BOOST_DESCRIBE_STRUCT(WebStatsDataRequest, (), (username, domain, since, until))

struct StatsSeriesPoint {
  int64_t t = 0;
  int64_t hits = 0;
  int64_t visitors = 0;
  int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(StatsSeriesPoint, (), (t, hits, visitors, bytes))

struct StatsMetricRow {
  std::string name;
  int64_t hits = 0;
  int64_t visitors = 0;
  int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(StatsMetricRow, (), (name, hits, visitors, bytes))

struct WebStatsSummary {
  int64_t unique_visitors = 0;
  int64_t total_hits = 0;
  int64_t valid_requests = 0;
  int64_t failed_requests = 0;
  int64_t not_found = 0;
  int64_t bandwidth_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(WebStatsSummary, (),
                      (unique_visitors, total_hits, valid_requests, failed_requests, not_found,
                       bandwidth_bytes))

// One domain's statistics report.
struct WebStatsData {
  int64_t since = 0;
  int64_t until = 0;
  std::string bucket;  // the width of one series point
  WebStatsSummary summary;
  List<StatsSeriesPoint> series;
  List<StatsMetricRow> top_pages;
  List<StatsMetricRow> not_found;
  List<StatsMetricRow> referrers;
  List<StatsMetricRow> browsers;
  List<StatsMetricRow> operating_systems;
  List<StatsMetricRow> status_codes;
  List<StatsMetricRow> countries;
};
BOOST_DESCRIBE_STRUCT(WebStatsData, (),
                      (since, until, bucket, summary, series, top_pages, not_found, referrers,
                       browsers, operating_systems, status_codes, countries))

// Zero limits are sent.
struct SetDiskQuotaRequest {
  std::string username;
  int64_t soft_mb = 0;
  int64_t hard_mb = 0;
  int64_t soft_inodes = 0;
  int64_t hard_inodes = 0;
};
BOOST_DESCRIBE_STRUCT(SetDiskQuotaRequest, (),
                      (username, soft_mb, hard_mb, soft_inodes, hard_inodes))

// --- methods -------------------------------------------------------------------

Result<ComposerStatus> ComposerGetStatus(const Client& c, const CallContext& ctx,
                                         std::string_view username, std::string_view domain);
// Runs use the standard client: one that takes longer than 30 s fails.
Result<ComposerRunResult> ComposerInstall(const Client& c, const CallContext& ctx,
                                          std::string_view username, std::string_view domain);
Result<ComposerRunResult> ComposerUpdate(const Client& c, const CallContext& ctx,
                                         std::string_view username, std::string_view domain);
Result<OPcacheStatus> GetOPcacheStatus(const Client& c, const CallContext& ctx,
                                       std::string_view php_version);
Status ResetOPcache(const Client& c, const CallContext& ctx, std::string_view php_version);
Status UpdatePHPConfig(const Client& c, const CallContext& ctx, std::string_view username,
                       const UpdatePHPConfigRequest& req);
Status InstallCronJob(const Client& c, const CallContext& ctx, const InstallCronJobRequest& req);
// Also how a job is deactivated; InstallCronJob activates it again.
Status RemoveCronJob(const Client& c, const CallContext& ctx, uint64_t job_id);
Status CreateHtpasswd(const Client& c, const CallContext& ctx, const CreateHtpasswdRequest& req);
// A DELETE with a JSON body.
Status DeleteHtpasswd(const Client& c, const CallContext& ctx, std::string_view username,
                      std::string_view path);
Status ToggleHtpasswd(const Client& c, const CallContext& ctx, const ToggleHtpasswdRequest& req);
Status CreateErrorDoc(const Client& c, const CallContext& ctx, const CreateErrorDocRequest& req);
// A DELETE with a JSON body naming only the Linux user.
// The page of that status code; a site has at most one per code.
Status DeleteErrorDoc(const Client& c, const CallContext& ctx, std::string_view username,
                      int64_t status_code);
Status ToggleErrorDoc(const Client& c, const CallContext& ctx, const ToggleErrorDocRequest& req);
// The counters of one Linux user as the agent has them.
Result<TrafficData> GetTraffic(const Client& c, const CallContext& ctx,
                               std::string_view username);
// Domains with statistics.
Result<std::vector<std::string>> GetWebStatsDomains(const Client& c, const CallContext& ctx,
                                                    std::string_view username);
Result<WebStatsData> GetWebStatsData(const Client& c, const CallContext& ctx,
                                     const WebStatsDataRequest& req);
Status SetDiskQuota(const Client& c, const CallContext& ctx, const SetDiskQuotaRequest& req);
Status RemoveDiskQuota(const Client& c, const CallContext& ctx, std::string_view username);

}  // namespace zorvik::agent
