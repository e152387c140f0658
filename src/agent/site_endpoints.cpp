/*
 * Turns the panel's site work into HTTP requests to a server's agent: sites and their vhosts, PHP
 * and nginx settings, staging copies, resource slices, and the search for orphans and wrong
 * permissions. Most functions are one call() or fetch(), differing in where the site is named
 * (path or body) and in which part of the answer is decoded: its data, one member of data, or the
 * whole. GetScreenshot is the exception: it builds its own path and reads a raw stream, so it does
 * its own escaping, status check and error wording. No state is kept between calls.
 */
#include "agent/site_endpoints.h"

namespace zorvik::agent {

using json::Field;
using json::kOmitEmpty;

// An option left empty is absent from the body, so the agent can tell it from a value that was
// chosen. A new optional setting needs a row here as well as its member, or it is sent even when
// empty.
std::span<const Field> zorvik_json_fields(const CreateSiteRequest*) {
  static constexpr Field f[] = {
      {"php_workers", {}, kOmitEmpty},
      {"webserver", {}, kOmitEmpty},
      {"php_handler", {}, kOmitEmpty},
      {"php_memory_limit", {}, kOmitEmpty},
      {"php_upload_max_filesize", {}, kOmitEmpty},
      {"php_post_max_size", {}, kOmitEmpty},
      {"php_max_execution_time", {}, kOmitEmpty},
      {"php_max_input_vars", {}, kOmitEmpty},
      {"app_type", {}, kOmitEmpty},
      {"app_port", {}, kOmitEmpty},
      {"app_command", {}, kOmitEmpty},
      {"app_env", {}, kOmitEmpty},
      {"app_runtime_version", {}, kOmitEmpty},
  };
  return f;
}

std::span<const Field> zorvik_json_fields(const CreateRedirectVhostRequest*) {
  static constexpr Field f[] = {{"aliases", {}, kOmitEmpty}};
  return f;
}

// The error key is present only for an entry that has one.
std::span<const Field> zorvik_json_fields(const WebrootPermEntry*) {
  static constexpr Field f[] = {{"error", {}, kOmitEmpty}};
  return f;
}

// The members are out and err while the JSON keys are stdout and stderr. The C library defines
// those two words as macros, so members named after the keys could clash with them.
std::span<const Field> zorvik_json_fields(const RunSiteCLIResponse*) {
  static constexpr Field f[] = {{"out", "stdout"}, {"err", "stderr"}};
  return f;
}

std::span<const Field> zorvik_json_fields(const ScreenshotSite*) {
  static constexpr Field f[] = {{"wp_path", {}, kOmitEmpty}};
  return f;
}

// --- sites ---------------------------------------------------------------------

Status CreateSite(const Client& c, const CallContext& ctx, const CreateSiteRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/sites"}, {}, jsonBody(req));
}

Status DeleteSite(const Client& c, const CallContext& ctx, std::string_view username) {
  return call(c, ctx, {"DELETE", "/api/v1/sites/{username}"}, {username});
}

Status RemoveVhost(const Client& c, const CallContext& ctx, std::string_view username,
                   std::string_view domain) {
  // The values fill {username} and {domain} by position; both are string views, so the compiler
  // would not notice a swap.
  return call(c, ctx, {"DELETE", "/api/v1/sites/{username}/vhost/{domain}"}, {username, domain});
}

Status SuspendSite(const Client& c, const CallContext& ctx, std::string_view username,
                   std::string_view domain) {
  // The path names the site's user and the body the domain, so both are needed, unlike EnableSite
  // and DisableSite, which send the username alone.
  return call(c, ctx, {"POST", "/api/v1/sites/{username}/suspend"}, {username},
              object("domain", domain));
}

Status RestoreSite(const Client& c, const CallContext& ctx, std::string_view username,
                   std::string_view domain) {
  return call(c, ctx, {"POST", "/api/v1/sites/{username}/restore"}, {username},
              object("domain", domain));
}

Status EnableSite(const Client& c, const CallContext& ctx, std::string_view username) {
  return call(c, ctx, {"POST", "/api/v1/sites/{username}/enable"}, {username});
}

Status DisableSite(const Client& c, const CallContext& ctx, std::string_view username) {
  return call(c, ctx, {"POST", "/api/v1/sites/{username}/disable"}, {username});
}

Status ReconfigureSite(const Client& c, const CallContext& ctx, std::string_view username,
                       const ReconfigureSiteRequest& req) {
  return call(c, ctx, {"PUT", "/api/v1/sites/{username}/reconfigure"}, {username}, jsonBody(req));
}

Result<SiteStatus> GetSiteStatus(const Client& c, const CallContext& ctx,
                                 std::string_view username) {
  // SiteStatus is decoded from the top level of the answer, not from its data member.
  return fetch<SiteStatus>(
      c, ctx, {"GET", "/api/v1/sites/{username}/status", kStandard, kWholeAnswer}, {username});
}

Result<int64_t> GetDiskUsage(const Client& c, const CallContext& ctx, std::string_view username) {
  // inData picks the single member bytes out of data, so the caller gets the bare number without a
  // record made for it.
  return fetch<int64_t>(c, ctx,
                        {"GET", "/api/v1/sites/{username}/disk-usage", kStandard, inData("bytes")},
                        {username});
}

Result<SiteDiagnosticsResult> SiteDiagnostics(const Client& c, const CallContext& ctx,
                                              std::string_view username, std::string_view domain) {
  return fetch<SiteDiagnosticsResult>(c, ctx, {"POST", "/api/v1/system/site-diagnostics"}, {},
                                      object("username", username, "domain", domain));
}

Result<SecurityPostureResult> SecurityPosture(const Client& c, const CallContext& ctx,
                                              std::string_view username) {
  return fetch<SecurityPostureResult>(c, ctx, {"POST", "/api/v1/system/site-security-posture"}, {},
                                      object("username", username));
}

Result<int64_t> CleanupSiteLogs(const Client& c, const CallContext& ctx,
                                std::string_view username) {
  // Going by the keys, this number is in kilobytes while GetDiskUsage returns bytes; convert
  // before adding or comparing the two.
  return fetch<int64_t>(c, ctx,
                        {"POST", "/api/v1/system/cleanup-site-logs", kStandard, inData("freed_kb")},
                        {}, object("username", username));
}

Result<RunSiteCLIResponse> RunSiteCLI(const Client& c, const CallContext& ctx,
                                      std::string_view username, const RunSiteCLIRequest& req) {
  // A command may run for a while, so this asks for kLong rather than kStandard.
  return fetch<RunSiteCLIResponse>(c, ctx, {"POST", "/api/v1/sites/{username}/cli", kLong},
                                   {username}, jsonBody(req));
}

Result<std::string> GetScreenshot(const Client& c, const CallContext& ctx,
                                  std::string_view username, std::string_view domain,
                                  std::string_view page_path, bool refresh) {
  // The path is put together by hand below, so the username is checked here before it becomes a
  // segment. A refused name fails before any request is made.
  if (unsafeSegment(username)) {
    return fail("agent: build request: path segment {username} cannot be \"" +
                std::string(username) + "\"");
  }
  // The segment and the query value have different escapers because different characters are
  // special in each place. For user web1, domain example.org, page "/" and refresh, the result is
  // /api/v1/sites/web1/screenshot?domain=example.org&refresh=1.
  std::string path =
      "/api/v1/sites/" + escapeSegment(username) + "/screenshot?domain=" + escapeQuery(domain);
  // An empty page and "/" both mean the front page and add nothing. The domain always comes first,
  // so what follows can start with "&" without a check.
  if (!page_path.empty() && page_path != "/") path += "&path=" + escapeQuery(page_path);
  if (refresh) path += "&refresh=1";
  // The picture is returned as the bytes of the body, not decoded from JSON, so this opens a
  // stream instead of using fetch().
  auto stream = c.openStream(ctx, Client::Which::kStandard, "GET", path);
  if (!stream) {
    // A base URL that does not parse is returned as it is; anything else
    // failed on the way to the agent.
    if (stream.error().message().starts_with("parse \"")) return std::unexpected(stream.error());
    return std::unexpected(stream.error().wrap("agent screenshot request"));
  }
  // Refers to the stream that the result above owns, so it is valid only while that result lives.
  auto& s = **stream;
  // The body is read and the status copied before the stream is closed. A failed read is not
  // reported at once, because the status decides first which error the caller sees.
  auto body = s.readAll();
  const int status = s.answer().status;
  s.close();
  // Only 200 counts as a picture, so even a 204 becomes an error. The status is stored in the
  // error too, where http_status() finds it, and a body that could not be read leaves the text
  // after the colon to an empty string.
  if (status != 200) {
    return fail(Error::http(
        "agent screenshot HTTP " + std::to_string(status) + ": " + answerText(body.value_or("")),
        status));
  }
  // With status 200 this is either the picture or the error of a read that broke off.
  return body;
}

Status RefreshScreenshots(const Client& c, const CallContext& ctx,
                          const List<ScreenshotSite>& sites) {
  // One request covers the whole list; a site without a wp_path goes out without that key.
  return call(c, ctx, {"POST", "/api/v1/screenshots/refresh"}, {}, object("sites", sites));
}

// --- web server, PHP and redirects ---------------------------------------------

Status RestartUserFPM(const Client& c, const CallContext& ctx, std::string_view username) {
  return call(c, ctx, {"POST", "/api/v1/phpfpm/restart-user"}, {}, object("username", username));
}

Result<std::vector<FPMPoolStatus>> FPMPoolDrift(const Client& c, const CallContext& ctx) {
  return fetch<std::vector<FPMPoolStatus>>(c, ctx, {"GET", "/api/v1/phpfpm/pool-drift"});
}

Result<std::vector<std::string>> GetPHPVersions(const Client& c, const CallContext& ctx) {
  return fetch<std::vector<std::string>>(c, ctx, {"GET", "/api/v1/php-versions"});
}

Result<NginxDirectivesCheck> ValidateNginxDirectives(const Client& c, const CallContext& ctx,
                                                     std::string_view directives) {
  // This only asks for a verdict on the text. SetNginxDirectives does not call it, so a caller
  // that wants the check first has to make both calls.
  return fetch<NginxDirectivesCheck>(c, ctx, {"POST", "/api/v1/nginx/validate-directives"}, {},
                                     object("directives", directives));
}

Result<std::string> GetNginxDirectives(const Client& c, const CallContext& ctx,
                                       std::string_view username) {
  // Reads the text from data.directives, the same key SetNginxDirectives sends, so what was read
  // can be edited and passed back as it is.
  return fetch<std::string>(
      c, ctx, {"GET", "/api/v1/sites/{username}/nginx-directives", kStandard, inData("directives")},
      {username});
}

Status SetNginxDirectives(const Client& c, const CallContext& ctx, std::string_view username,
                          std::string_view directives) {
  return call(c, ctx, {"PUT", "/api/v1/sites/{username}/nginx-directives"}, {username},
              object("directives", directives));
}

Status CreateRedirectVhost(const Client& c, const CallContext& ctx,
                           const CreateRedirectVhostRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/redirect-vhost"}, {}, jsonBody(req));
}

Status DeleteRedirectVhost(const Client& c, const CallContext& ctx, std::string_view domain) {
  // A redirect is removed by its domain alone, with no site user in the path.
  return call(c, ctx, {"DELETE", "/api/v1/redirect-vhost/{domain}"}, {domain});
}

Status RenderStagingVhost(const Client& c, const CallContext& ctx, std::string_view username,
                          const RenderStagingVhostRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/sites/{username}/staging-vhost"}, {username},
              jsonBody(req));
}

// --- staging copies ------------------------------------------------------------

Status CloneSiteStaging(const Client& c, const CallContext& ctx, const CloneStagingRequest& req) {
  // None of the three staging paths names a site, so the request record has to say which copy is
  // meant.
  return call(c, ctx, {"POST", "/api/v1/staging/clone"}, {}, jsonBody(req));
}

Status DeleteSiteStaging(const Client& c, const CallContext& ctx, const DeleteStagingRequest& req) {
  // Deletion is a POST to its own path here, not a DELETE as for sites, with the details in the
  // body.
  return call(c, ctx, {"POST", "/api/v1/staging/delete"}, {}, jsonBody(req));
}

Status PushSiteToLive(const Client& c, const CallContext& ctx, const PushLiveRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/staging/push-to-live"}, {}, jsonBody(req));
}

// --- resource slices -----------------------------------------------------------

Status CreateSlice(const Client& c, const CallContext& ctx, const CreateSliceRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/slices"}, {}, jsonBody(req));
}

Status DeleteSlice(const Client& c, const CallContext& ctx, std::string_view username) {
  return call(c, ctx, {"DELETE", "/api/v1/slices/{username}"}, {username});
}

Result<std::vector<SliceMetrics>> ListAllSliceMetrics(const Client& c, const CallContext& ctx) {
  // Decodes a list from data, whereas GetCustomerSliceMetrics finds a single SliceMetrics at the
  // top level. The record is shared, the place in the answer is not.
  return fetch<std::vector<SliceMetrics>>(c, ctx, {"GET", "/api/v1/slices/metrics"});
}

Status ApplyCustomerSlice(const Client& c, const CallContext& ctx, std::string_view username,
                          const SliceLimits& limits) {
  // The username in the path belongs to a customer here, under /customers, while CreateSlice and
  // DeleteSlice work under /slices. The two sets of paths are not interchangeable.
  return call(c, ctx, {"POST", "/api/v1/customers/{username}/slice"}, {username}, jsonBody(limits));
}

Status DeleteCustomerSlice(const Client& c, const CallContext& ctx, std::string_view username) {
  return call(c, ctx, {"DELETE", "/api/v1/customers/{username}/slice"}, {username});
}

Result<SliceMetrics> GetCustomerSliceMetrics(const Client& c, const CallContext& ctx,
                                             std::string_view username) {
  return fetch<SliceMetrics>(
      c, ctx, {"GET", "/api/v1/customers/{username}/slice-metrics", kStandard, kWholeAnswer},
      {username});
}

// --- orphans, presence and permissions -----------------------------------------

Result<std::vector<OrphanEntry>> ListOrphans(const Client& c, const CallContext& ctx,
                                             const ListOrphansRequest& req) {
  // A lookup, yet sent as a POST, because the request record travels in the body.
  return fetch<std::vector<OrphanEntry>>(c, ctx, {"POST", "/api/v1/system/orphans"}, {},
                                         jsonBody(req));
}

Status CleanupOrphan(const Client& c, const CallContext& ctx, std::string_view username) {
  // Cleaning up asks for kLong, unlike the listing above, which keeps the default.
  return call(c, ctx, {"POST", "/api/v1/system/orphans/cleanup", kLong}, {},
              object("username", username));
}

Result<std::vector<ApacheOrphanEntry>> ListApacheOrphans(const Client& c, const CallContext& ctx,
                                                         const ListApacheOrphansRequest& req) {
  return fetch<std::vector<ApacheOrphanEntry>>(c, ctx, {"POST", "/api/v1/system/apache-orphans"},
                                               {}, jsonBody(req));
}

Status CleanupApacheOrphan(const Client& c, const CallContext& ctx, std::string_view domain) {
  // Apache orphans are cleaned up by domain, the others by username; both are plain strings, so a
  // mix-up would compile.
  return call(c, ctx, {"POST", "/api/v1/system/apache-orphans/cleanup"}, {},
              object("domain", domain));
}

Result<SitePresenceResponse> CheckSitePresence(const Client& c, const CallContext& ctx,
                                               const List<std::string>& usernames) {
  // All usernames go out in one request, which spares a call for each site.
  return fetch<SitePresenceResponse>(c, ctx, {"POST", "/api/v1/system/site-presence"}, {},
                                     object("usernames", usernames));
}

Result<std::vector<WebrootPermEntry>> CheckWebrootPermissions(const Client& c,
                                                              const CallContext& ctx,
                                                              const List<std::string>& usernames,
                                                              bool apply) {
  // The apply flag goes out beside the names, so the same endpoint serves both values and the
  // caller must choose deliberately. Only data.wrong is decoded, and anything else in the answer
  // is dropped.
  return fetch<std::vector<WebrootPermEntry>>(
      c, ctx, {"POST", "/api/v1/system/webroot-permissions", kStandard, inData("wrong")}, {},
      object("usernames", usernames, "apply", apply));
}

}  // namespace zorvik::agent
