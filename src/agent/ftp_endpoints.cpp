/*
 * Turns operations on FTP accounts, the master account and the certificate into single agent
 * requests. Each function names a method and a path template, fills the placeholders by position
 * and returns the Status of call. Nothing is kept between calls, and no answer data is handed
 * back.
 */
#include "agent/ftp_endpoints.h"

namespace zorvik::agent {

Status CreateFTPAccount(const Client& c, const CallContext& ctx,
                        const CreateFTPAccountRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/ftp/accounts"}, {}, jsonBody(req));
}

Status DeleteFTPAccount(const Client& c, const CallContext& ctx, std::string_view name) {
  return call(c, ctx, {"DELETE", "/api/v1/ftp/accounts/{name}"}, {name});
}

Status ChangeFTPPassword(const Client& c, const CallContext& ctx, std::string_view name,
                         std::string_view password) {
  // The account name goes into the path and the password into the body, which keeps the password
  // out of the URL.
  return call(c, ctx, {"PUT", "/api/v1/ftp/accounts/{name}/password"}, {name},
              jsonBody(ChangeFTPPasswordRequest{std::string(password)}));
}

Status SetupMasterFTP(const Client& c, const CallContext& ctx, uint64_t subscription_id,
                      const MasterFTPSetupRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/subscriptions/{id}/master-ftp"}, {subscription_id},
              jsonBody(req));
}

Status SyncMasterFTP(const Client& c, const CallContext& ctx, uint64_t subscription_id,
                     const MasterFTPSyncRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/subscriptions/{id}/master-ftp/sync"}, {subscription_id},
              jsonBody(req));
}

Status TeardownMasterFTP(const Client& c, const CallContext& ctx, uint64_t subscription_id) {
  // Same path as SetupMasterFTP; the DELETE method alone makes it the removal.
  return call(c, ctx, {"DELETE", "/api/v1/subscriptions/{id}/master-ftp"}, {subscription_id});
}

Status ApplyFTPTLS(const Client& c, const CallContext& ctx, std::string_view cert_path,
                   std::string_view key_path) {
  // object takes keys and values in turn, so each key must stay directly before its value.
  return call(c, ctx, {"PUT", "/api/v1/ftp/tls"}, {},
              object("cert_path", cert_path, "key_path", key_path));
}

}  // namespace zorvik::agent
