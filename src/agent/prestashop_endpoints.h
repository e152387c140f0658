#pragma once
// PrestaShop shops inside a site, through the agent. A shop is addressed by
// the site's Linux user, its absolute document root and the shop's path.

#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "agent/client.h"
#include "agent/endpoint.h"

namespace zorvik::agent {

struct PSInstallRequest {
  std::string linux_username, document_root, ps_path, domain;
  bool use_https = false;  // sent when false too
  std::string db_name, db_user, db_password, shop_name, admin_email, admin_password, admin_first, admin_last,
      language, country, version;
};
BOOST_DESCRIBE_STRUCT(PSInstallRequest, (),
                      (linux_username, document_root, ps_path, domain, use_https, db_name, db_user, db_password,
                       shop_name, admin_email, admin_password, admin_first, admin_last, language, country, version))

struct PSInstallResponse {
  std::string version, admin_folder, admin_url;
};
BOOST_DESCRIBE_STRUCT(PSInstallResponse, (), (version, admin_folder, admin_url))

struct PSScanRequest {
  std::string linux_username, document_root;
};
BOOST_DESCRIBE_STRUCT(PSScanRequest, (), (linux_username, document_root))

// One shop found in a site; its version comes as "ps_version".
struct PSScanResult {
  std::string path, ps_path, version, shop_name, admin_folder, db_name, db_prefix, theme_name;
  int64_t module_count = 0;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(PSScanResult, (), (path, ps_path, version, shop_name, admin_folder, db_name, db_prefix,
                                         theme_name, module_count, status))
std::span<const json::Field> zorvik_json_fields(const PSScanResult*);

struct PSDetailsRequest {
  std::string linux_username, document_root, ps_path;
};
BOOST_DESCRIBE_STRUCT(PSDetailsRequest, (), (linux_username, document_root, ps_path))

struct PSDetails {
  std::string version, shop_name, shop_url, admin_url, admin_folder, theme_name, db_name, db_prefix, php_version;
  int64_t module_count = 0;
};
BOOST_DESCRIBE_STRUCT(PSDetails, (), (version, shop_name, shop_url, admin_url, admin_folder, theme_name, db_name,
                                      db_prefix, php_version, module_count))

struct PSModule {
  std::string name, technical_name, version;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(PSModule, (), (name, technical_name, version, active))

// On the long-operation client; all empty with an error.
Result<PSInstallResponse> PSInstall(const Client& c, const CallContext& ctx, const PSInstallRequest& req);
Result<List<PSScanResult>> PSScan(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                  std::string_view document_root);
// All empty with an error.
Result<PSDetails> PSDetailsCall(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                std::string_view document_root, std::string_view ps_path);
Result<List<PSModule>> PSModulesList(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                     std::string_view document_root, std::string_view ps_path);
// The shop's administration path for sign-on.
Result<std::string> PSAutoLogin(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                std::string_view document_root, std::string_view ps_path);
// A POST, not a DELETE.
Status PSDelete(const Client& c, const CallContext& ctx, std::string_view linux_username,
                std::string_view document_root, std::string_view ps_path);

}  // namespace zorvik::agent
