#pragma once
// FTP access on a managed server: single accounts bound to a home
// directory, the master account of a subscription that reaches the web
// roots of all its sites, and the certificate of the FTP service.

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "base/error.h"

namespace zorvik::agent {

struct CreateFTPAccountRequest {
  std::string username;
  std::string password;
  std::string home_dir;
};
BOOST_DESCRIBE_STRUCT(CreateFTPAccountRequest, (), (username, password, home_dir))

struct ChangeFTPPasswordRequest {
  std::string password;
};
BOOST_DESCRIBE_STRUCT(ChangeFTPPasswordRequest, (), (password))

struct MasterFTPSetupRequest {
  std::string username;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(MasterFTPSetupRequest, (), (username, password))

// One site reachable through the master account; webroot is
// "/var/www/customers/" + the site's Linux user.
struct MasterFTPSiteSpec {
  std::string domain;
  std::string user;
  std::string webroot;
};
BOOST_DESCRIBE_STRUCT(MasterFTPSiteSpec, (), (domain, user, webroot))

// The complete list of the subscription's sites, not a change.
struct MasterFTPSyncRequest {
  List<MasterFTPSiteSpec> sites;  // null when the caller gives none
};
BOOST_DESCRIBE_STRUCT(MasterFTPSyncRequest, (), (sites))

Status CreateFTPAccount(const Client& c, const CallContext& ctx,
                        const CreateFTPAccountRequest& req);
Status DeleteFTPAccount(const Client& c, const CallContext& ctx, std::string_view name);
Status ChangeFTPPassword(const Client& c, const CallContext& ctx, std::string_view name,
                         std::string_view password);
Status SetupMasterFTP(const Client& c, const CallContext& ctx, uint64_t subscription_id,
                      const MasterFTPSetupRequest& req);
Status SyncMasterFTP(const Client& c, const CallContext& ctx, uint64_t subscription_id,
                     const MasterFTPSyncRequest& req);
Status TeardownMasterFTP(const Client& c, const CallContext& ctx, uint64_t subscription_id);
// Files that already exist on that server; no key material travels.
Status ApplyFTPTLS(const Client& c, const CallContext& ctx, std::string_view cert_path,
                   std::string_view key_path);

}  // namespace zorvik::agent
