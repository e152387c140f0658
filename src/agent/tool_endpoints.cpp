/*
 * Turns each per-site tool operation into one HTTP request to the agent, holding no state between
 * calls. A function pairs a verb and path template with the values for its placeholders and, where
 * needed, a JSON body, then returns what the shared helpers give back. Those with a reply to
 * decode go through fetch, and those where only success or failure matters go through call.
 * Nothing is checked here, so callers must pass valid values.
 */
#include "agent/tool_endpoints.h"

namespace zorvik::agent {

Result<ComposerStatus> ComposerGetStatus(const Client& c, const CallContext& ctx,
                                         std::string_view username, std::string_view domain) {
  // The values fill the placeholders by position, so their order must follow the template:
  // username for the path, then domain for the query.
  return fetch<ComposerStatus>(
      c, ctx, {"GET", "/api/v1/sites/{username}/composer/status?domain={domain}"},
      {username, domain});
}

Result<ComposerRunResult> ComposerInstall(const Client& c, const CallContext& ctx,
                                          std::string_view username, std::string_view domain) {
  // Here the domain travels in the JSON body, so only username belongs in the placeholder list.
  return fetch<ComposerRunResult>(c, ctx, {"POST", "/api/v1/sites/{username}/composer/install"},
                                  {username}, object("domain", domain));
}

Result<ComposerRunResult> ComposerUpdate(const Client& c, const CallContext& ctx,
                                         std::string_view username, std::string_view domain) {
  return fetch<ComposerRunResult>(c, ctx, {"POST", "/api/v1/sites/{username}/composer/update"},
                                  {username}, object("domain", domain));
}

Result<OPcacheStatus> GetOPcacheStatus(const Client& c, const CallContext& ctx,
                                       std::string_view php_version) {
  // The placeholder is called version while the argument is php_version; only the position links
  // them.
  return fetch<OPcacheStatus>(c, ctx, {"GET", "/api/v1/opcache/{version}/status"},
                              {php_version});
}

Status ResetOPcache(const Client& c, const CallContext& ctx, std::string_view php_version) {
  return call(c, ctx, {"POST", "/api/v1/opcache/{version}/reset"}, {php_version});
}

Status UpdatePHPConfig(const Client& c, const CallContext& ctx, std::string_view username,
                       const UpdatePHPConfigRequest& req) {
  // The record has no user name, so the path alone says whose settings change. Fill the whole
  // record first: setting just memory_limit would also send max_children as 0.
  return call(c, ctx, {"PUT", "/api/v1/phpconfig/{username}"}, {username}, jsonBody(req));
}

Status InstallCronJob(const Client& c, const CallContext& ctx, const InstallCronJobRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/cron/install"}, {}, jsonBody(req));
}

Status RemoveCronJob(const Client& c, const CallContext& ctx, uint64_t job_id) {
  // The id must be the job_id given to InstallCronJob, as nothing else identifies the job.
  return call(c, ctx, {"DELETE", "/api/v1/cron/{id}"}, {job_id});
}

Status CreateHtpasswd(const Client& c, const CallContext& ctx, const CreateHtpasswdRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/htpasswd"}, {}, jsonBody(req));
}

Status DeleteHtpasswd(const Client& c, const CallContext& ctx, std::string_view username,
                      std::string_view path) {
  // Shares its path with CreateHtpasswd, so the verb alone tells them apart. The empty list keeps
  // the body in its own argument position.
  return call(c, ctx, {"DELETE", "/api/v1/htpasswd"}, {},
              object("username", username, "path", path));
}

Status ToggleHtpasswd(const Client& c, const CallContext& ctx, const ToggleHtpasswdRequest& req) {
  return call(c, ctx, {"PUT", "/api/v1/htpasswd/toggle"}, {}, jsonBody(req));
}

Status CreateErrorDoc(const Client& c, const CallContext& ctx, const CreateErrorDocRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/errordocs"}, {}, jsonBody(req));
}

Status DeleteErrorDoc(const Client& c, const CallContext& ctx, std::string_view username,
                      int64_t status_code) {
  // The code goes out as a number: 404 gives "status_code": 404 beside the username.
  return call(c, ctx, {"DELETE", "/api/v1/errordocs"}, {},
              object("username", username, "status_code", status_code));
}

Status ToggleErrorDoc(const Client& c, const CallContext& ctx, const ToggleErrorDocRequest& req) {
  return call(c, ctx, {"PUT", "/api/v1/errordocs/toggle"}, {}, jsonBody(req));
}

Result<TrafficData> GetTraffic(const Client& c, const CallContext& ctx,
                               std::string_view username) {
  return fetch<TrafficData>(c, ctx, {"GET", "/api/v1/traffic/{username}"}, {username});
}

Result<std::vector<std::string>> GetWebStatsDomains(const Client& c, const CallContext& ctx,
                                                    std::string_view username) {
  return fetch<std::vector<std::string>>(c, ctx, {"GET", "/api/v1/stats/{username}/domains"},
                                         {username});
}

Result<WebStatsData> GetWebStatsData(const Client& c, const CallContext& ctx,
                                     const WebStatsDataRequest& req) {
  // A read sent as POST, because the domain and time range travel in the body.
  return fetch<WebStatsData>(c, ctx, {"POST", "/api/v1/stats/data"}, {}, jsonBody(req));
}

Status SetDiskQuota(const Client& c, const CallContext& ctx, const SetDiskQuotaRequest& req) {
  // A record with only soft_mb and hard_mb set still sends both inode limits as 0.
  return call(c, ctx, {"POST", "/api/v1/quota"}, {}, jsonBody(req));
}

Status RemoveDiskQuota(const Client& c, const CallContext& ctx, std::string_view username) {
  return call(c, ctx, {"DELETE", "/api/v1/quota/{username}"}, {username});
}

}  // namespace zorvik::agent
