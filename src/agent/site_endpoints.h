#pragma once
// A site's web space on a managed server: the site itself (Linux user, web
// root, vhost, PHP-FPM pool), redirect vhosts, staging copies, resource
// slices, the web server's PHP and directive checks, orphan and presence
// checks of the repairs, per-site commands and page screenshots.
//
// Record members are named after their JSON keys; the field tables say which
// are left out when empty. Lists that go out as null when absent are List<T>.

#include <boost/describe.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "agent/reconfigure.h"
#include "base/error.h"
#include "json/json.h"

namespace zorvik::agent {

// --- records -------------------------------------------------------------------

struct CreateSiteRequest {
  std::string username;
  std::string domain;  // ASCII form
  std::string document_root;
  std::string php_version;
  int64_t php_workers = 0;
  bool ssh_enabled = false;
  bool redirect_http_to_https = false;
  std::string webserver;
  std::string php_handler;
  std::string php_memory_limit;
  std::string php_upload_max_filesize;
  std::string php_post_max_size;
  int64_t php_max_execution_time = 0;
  int64_t php_max_input_vars = 0;
  std::string app_type;
  int64_t app_port = 0;
  std::string app_command;
  std::string app_env;
  std::string app_runtime_version;
};
BOOST_DESCRIBE_STRUCT(CreateSiteRequest, (),
                      (username, domain, document_root, php_version, php_workers, ssh_enabled,
                       redirect_http_to_https, webserver, php_handler, php_memory_limit,
                       php_upload_max_filesize, php_post_max_size, php_max_execution_time,
                       php_max_input_vars, app_type, app_port, app_command, app_env,
                       app_runtime_version))
std::span<const json::Field> zorvik_json_fields(const CreateSiteRequest*);

struct CreateRedirectVhostRequest {
  std::string domain;
  std::vector<std::string> aliases;  // left out when empty
  std::string redirect_url;
  int64_t redirect_type = 0;  // the HTTP redirect status
  bool ssl_enabled = false;
};
BOOST_DESCRIBE_STRUCT(CreateRedirectVhostRequest, (),
                      (domain, aliases, redirect_url, redirect_type, ssl_enabled))
std::span<const json::Field> zorvik_json_fields(const CreateRedirectVhostRequest*);

struct RenderStagingVhostRequest {
  std::string php_version;
  std::string staging_path;
  std::string staging_domain;
};
BOOST_DESCRIBE_STRUCT(RenderStagingVhostRequest, (), (php_version, staging_path, staging_domain))

// Read from the top level of the answer, not from data.
struct SiteStatus {
  std::string username;
  bool active = false;
  int64_t disk_used_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(SiteStatus, (), (username, active, disk_used_bytes))

struct SiteDiagnosticsResult {
  bool fpm_unit_exists = false;
  bool fpm_active = false;
  int64_t php_fatal_count = 0;
  std::string php_fatal_last;
  List<std::string> php_fatal_sample;
  int64_t http_5xx_count = 0;
  int64_t http_lines = 0;
  int64_t slowlog_count = 0;
  std::string slowlog_last;
  bool disk_quota_active = false;
  int64_t disk_used_kb = 0;
  int64_t disk_limit_kb = 0;
  int64_t inode_used = 0;
  int64_t inode_limit = 0;
};
BOOST_DESCRIBE_STRUCT(SiteDiagnosticsResult, (),
                      (fpm_unit_exists, fpm_active, php_fatal_count, php_fatal_last,
                       php_fatal_sample, http_5xx_count, http_lines, slowlog_count, slowlog_last,
                       disk_quota_active, disk_used_kb, disk_limit_kb, inode_used, inode_limit))

// Each boolean: that hardening is in place for the user.
struct SecurityPostureResult {
  bool fpm_pool = false;
  bool open_basedir = false;
  bool disable_functions = false;
  bool ffi_disabled = false;
  bool tmp_isolated = false;
  bool webroot_perms = false;
  bool apparmor_loaded = false;
  std::string apparmor_mode;
  bool slice_limits = false;
};
BOOST_DESCRIBE_STRUCT(SecurityPostureResult, (),
                      (fpm_pool, open_basedir, disable_functions, ffi_disabled, tmp_isolated,
                       webroot_perms, apparmor_loaded, apparmor_mode, slice_limits))

// One PHP-FPM pool as the agent finds it.
struct FPMPoolStatus {
  std::string username;
  std::string php_version;
  int64_t max_children = 0;
  bool short_open_tag = false;
  bool short_open_tag_known = false;  // short_open_tag was read from the pool
};
BOOST_DESCRIBE_STRUCT(FPMPoolStatus, (),
                      (username, php_version, max_children, short_open_tag, short_open_tag_known))

// Limits of one Linux user's slice; zeros are sent.
struct CreateSliceRequest {
  std::string username;
  int64_t cpu_quota_percent = 0;
  int64_t memory_max_mb = 0;
  int64_t io_read_bps = 0;  // bytes per second
  int64_t io_write_bps = 0;
  int64_t tasks_max = 0;
};
BOOST_DESCRIBE_STRUCT(CreateSliceRequest, (),
                      (username, cpu_quota_percent, memory_max_mb, io_read_bps, io_write_bps,
                       tasks_max))

// Limits of a customer slice; zeros are sent.
struct SliceLimits {
  int64_t memory_max_mb = 0;
  int64_t cpu_quota_pct = 0;
  int64_t tasks_max = 0;
  int64_t io_read_mbps = 0;
  int64_t io_write_mbps = 0;
  int64_t io_read_iops = 0;
  int64_t io_write_iops = 0;
};
BOOST_DESCRIBE_STRUCT(SliceLimits, (),
                      (memory_max_mb, cpu_quota_pct, tasks_max, io_read_mbps, io_write_mbps,
                       io_read_iops, io_write_iops))

struct SliceMetrics {
  std::string username;
  bool available = false;
  int64_t memory_max_mb = 0;
  double memory_current_mb = 0;
  double memory_percent = 0;
  int64_t cpu_usage_usec = 0;
  int64_t cpu_quota_pct = 0;
  int64_t tasks_current = 0;
  int64_t tasks_max = 0;
  double io_read_mb = 0;
  double io_write_mb = 0;
  int64_t cpu_throttled_usec = 0;
  bool cpu_throttled = false;
  bool memory_throttled = false;
};
BOOST_DESCRIBE_STRUCT(SliceMetrics, (),
                      (username, available, memory_max_mb, memory_current_mb, memory_percent,
                       cpu_usage_usec, cpu_quota_pct, tasks_current, tasks_max, io_read_mb,
                       io_write_mb, cpu_throttled_usec, cpu_throttled, memory_throttled))

// One database copied for a staging site.
struct StagingDBSpec {
  std::string engine;
  std::string prod_name;
  std::string staging_name;
  std::string staging_user;
  std::string staging_pass;
};
BOOST_DESCRIBE_STRUCT(StagingDBSpec, (),
                      (engine, prod_name, staging_name, staging_user, staging_pass))

struct CloneStagingRequest {
  std::string username;
  std::string prod_doc_root;
  std::string staging_path;
  std::string staging_domain;
  std::string prod_domain;
  std::string php_version;
  List<StagingDBSpec> databases;
};
BOOST_DESCRIBE_STRUCT(CloneStagingRequest, (),
                      (username, prod_doc_root, staging_path, staging_domain, prod_domain,
                       php_version, databases))

struct DeleteStagingRequest {
  std::string username;
  std::string staging_path;
  std::string nginx_config_path;
  List<StagingDBSpec> databases;
};
BOOST_DESCRIBE_STRUCT(DeleteStagingRequest, (),
                      (username, staging_path, nginx_config_path, databases))

struct PushLiveRequest {
  std::string username;
  std::string staging_path;
  std::string prod_doc_root;
  bool include_db = false;
  List<StagingDBSpec> databases;
};
BOOST_DESCRIBE_STRUCT(PushLiveRequest, (),
                      (username, staging_path, prod_doc_root, include_db, databases))

struct ListOrphansRequest {
  List<std::string> known_usernames;  // the Linux users the panel knows there
};
BOOST_DESCRIBE_STRUCT(ListOrphansRequest, (), (known_usernames))

// A Linux user or home on the server that the panel does not know.
struct OrphanEntry {
  std::string username;
  bool has_dir = false;
  bool has_user = false;
  List<std::string> pool_files;
  int64_t dir_size = 0;  // bytes
  std::string dir_mode;
  std::string dir_owner;
  std::string home_dir;
};
BOOST_DESCRIBE_STRUCT(OrphanEntry, (),
                      (username, has_dir, has_user, pool_files, dir_size, dir_mode, dir_owner,
                       home_dir))

struct ListApacheOrphansRequest {
  List<std::string> known_domains;
};
BOOST_DESCRIBE_STRUCT(ListApacheOrphansRequest, (), (known_domains))

struct ApacheOrphanEntry {
  std::string domain;
  std::string available_path;
  bool enabled = false;
  int64_t size_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(ApacheOrphanEntry, (), (domain, available_path, enabled, size_bytes))

// Which of the asked Linux users have a site on the server.
struct SitePresenceResponse {
  List<std::string> present;
  List<std::string> missing;
};
BOOST_DESCRIBE_STRUCT(SitePresenceResponse, (), (present, missing))

struct WebrootPermEntry {
  std::string username;
  std::string reason;
  bool fixed = false;
  std::string error;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(WebrootPermEntry, (), (username, reason, fixed, error))
std::span<const json::Field> zorvik_json_fields(const WebrootPermEntry*);

struct RunSiteCLIRequest {
  std::string binary;
  List<std::string> args;
  std::string cwd;
  int64_t timeout_seconds = 0;
};
BOOST_DESCRIBE_STRUCT(RunSiteCLIRequest, (), (binary, args, cwd, timeout_seconds))

// stdout and stderr are macros of <cstdio>: the members carry those keys.
struct RunSiteCLIResponse {
  std::string out;
  std::string err;
  int64_t exit_code = 0;
};
BOOST_DESCRIBE_STRUCT(RunSiteCLIResponse, (), (out, err, exit_code))
std::span<const json::Field> zorvik_json_fields(const RunSiteCLIResponse*);

struct ScreenshotSite {
  std::string username;
  std::string domain;
  std::string wp_path;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(ScreenshotSite, (), (username, domain, wp_path))
std::span<const json::Field> zorvik_json_fields(const ScreenshotSite*);

// The two values of ValidateNginxDirectives.
struct NginxDirectivesCheck {
  bool valid = false;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(NginxDirectivesCheck, (), (valid, error))

// --- sites ---------------------------------------------------------------------

Status CreateSite(const Client& c, const CallContext& ctx, const CreateSiteRequest& req);
Status DeleteSite(const Client& c, const CallContext& ctx, std::string_view username);
Status RemoveVhost(const Client& c, const CallContext& ctx, std::string_view username,
                   std::string_view domain);
Status SuspendSite(const Client& c, const CallContext& ctx, std::string_view username,
                   std::string_view domain);
Status RestoreSite(const Client& c, const CallContext& ctx, std::string_view username,
                   std::string_view domain);
Status EnableSite(const Client& c, const CallContext& ctx, std::string_view username);
Status DisableSite(const Client& c, const CallContext& ctx, std::string_view username);
Status ReconfigureSite(const Client& c, const CallContext& ctx, std::string_view username,
                       const ReconfigureSiteRequest& req);
Result<SiteStatus> GetSiteStatus(const Client& c, const CallContext& ctx,
                                 std::string_view username);
// Bytes used by the site.
Result<int64_t> GetDiskUsage(const Client& c, const CallContext& ctx, std::string_view username);
Result<SiteDiagnosticsResult> SiteDiagnostics(const Client& c, const CallContext& ctx,
                                              std::string_view username, std::string_view domain);
Result<SecurityPostureResult> SecurityPosture(const Client& c, const CallContext& ctx,
                                              std::string_view username);
// Kilobytes freed.
Result<int64_t> CleanupSiteLogs(const Client& c, const CallContext& ctx,
                                std::string_view username);
Result<RunSiteCLIResponse> RunSiteCLI(const Client& c, const CallContext& ctx,
                                      std::string_view username, const RunSiteCLIRequest& req);
// The image bytes. Its own exchange: sent once, only status 200 is success
// ("agent screenshot HTTP %d: %s" otherwise), a failed exchange is
// "agent screenshot request: %w".
Result<std::string> GetScreenshot(const Client& c, const CallContext& ctx,
                                  std::string_view username, std::string_view domain,
                                  std::string_view page_path, bool refresh);
Status RefreshScreenshots(const Client& c, const CallContext& ctx,
                          const List<ScreenshotSite>& sites);

// --- web server, PHP and redirects ---------------------------------------------

Status RestartUserFPM(const Client& c, const CallContext& ctx, std::string_view username);
Result<std::vector<FPMPoolStatus>> FPMPoolDrift(const Client& c, const CallContext& ctx);
// Installed PHP versions.
Result<std::vector<std::string>> GetPHPVersions(const Client& c, const CallContext& ctx);
Result<NginxDirectivesCheck> ValidateNginxDirectives(const Client& c, const CallContext& ctx,
                                                     std::string_view directives);
// The site's custom directives as the server has them.
Result<std::string> GetNginxDirectives(const Client& c, const CallContext& ctx,
                                       std::string_view username);
// Applies the text; any refusal is the agent's error.
Status SetNginxDirectives(const Client& c, const CallContext& ctx, std::string_view username,
                          std::string_view directives);
Status CreateRedirectVhost(const Client& c, const CallContext& ctx,
                           const CreateRedirectVhostRequest& req);
Status DeleteRedirectVhost(const Client& c, const CallContext& ctx, std::string_view domain);
Status RenderStagingVhost(const Client& c, const CallContext& ctx, std::string_view username,
                          const RenderStagingVhostRequest& req);

// --- staging copies ------------------------------------------------------------

Status CloneSiteStaging(const Client& c, const CallContext& ctx, const CloneStagingRequest& req);
Status DeleteSiteStaging(const Client& c, const CallContext& ctx,
                         const DeleteStagingRequest& req);
Status PushSiteToLive(const Client& c, const CallContext& ctx, const PushLiveRequest& req);

// --- resource slices -----------------------------------------------------------

Status CreateSlice(const Client& c, const CallContext& ctx, const CreateSliceRequest& req);
Status DeleteSlice(const Client& c, const CallContext& ctx, std::string_view username);
Result<std::vector<SliceMetrics>> ListAllSliceMetrics(const Client& c, const CallContext& ctx);
// username: the Linux user taken from the site or customer concerned.
Status ApplyCustomerSlice(const Client& c, const CallContext& ctx, std::string_view username,
                          const SliceLimits& limits);
Status DeleteCustomerSlice(const Client& c, const CallContext& ctx, std::string_view username);
// Read from the top level of the answer, not from data.
Result<SliceMetrics> GetCustomerSliceMetrics(const Client& c, const CallContext& ctx,
                                             std::string_view username);

// --- orphans, presence and permissions -----------------------------------------

Result<std::vector<OrphanEntry>> ListOrphans(const Client& c, const CallContext& ctx,
                                             const ListOrphansRequest& req);
Status CleanupOrphan(const Client& c, const CallContext& ctx, std::string_view username);
Result<std::vector<ApacheOrphanEntry>> ListApacheOrphans(const Client& c, const CallContext& ctx,
                                                         const ListApacheOrphansRequest& req);
Status CleanupApacheOrphan(const Client& c, const CallContext& ctx, std::string_view domain);
Result<SitePresenceResponse> CheckSitePresence(const Client& c, const CallContext& ctx,
                                               const List<std::string>& usernames);
// apply false only reports; true also repairs (see each entry's fixed/error).
Result<std::vector<WebrootPermEntry>> CheckWebrootPermissions(const Client& c,
                                                              const CallContext& ctx,
                                                              const List<std::string>& usernames,
                                                              bool apply);

}  // namespace zorvik::agent
