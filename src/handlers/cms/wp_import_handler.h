#pragma once
// Imports of WordPress sites from foreign hosts: the job record and what
// happens around a run. A job is started for a subscription, its one-time
// secret travels to the migrator plugin inside the pairing code, the paired
// plugin reports its address (SourceReady) or the user enters it
// (Recheck), and a run pulls the site from the plugin. Every request to a
// source passes the outbound address guard, connections and redirects
// included.

#include <boost/describe.hpp>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "models/apps.h"
#include "models/sites.h"
#include "services/net/url_guard.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::services {
struct Services;
}
namespace zorvik::http {
class Context;
}
namespace zorvik {
struct CallContext;
}

namespace zorvik::agent {
class Client;
struct WPMigrateResult;
}

namespace zorvik::handlers {

struct AutoDB;
class PackageFile;

inline constexpr std::string_view kWPImportPerm = "perm_wordpress_toolkit";

// A job id sent as a JSON number or string: white space and then double
// quotes trimmed at both ends; empty or "null" is 0, anything else must
// be an unsigned decimal number.
struct FlexUint {
  uint64_t value = 0;
};
Status zorvik_json_read(const boost::json::value& j, FlexUint& v);

struct wpImportStartRequest {
  std::string target_mode;
  uint64_t subscription_id = 0;
  uint64_t site_id = 0;
  std::string new_domain;
  std::string wp_path;
  std::string source_url;
};
BOOST_DESCRIBE_STRUCT(wpImportStartRequest, (),
                      (target_mode, subscription_id, site_id, new_domain, wp_path, source_url))

struct sourceReadyRequest {
  FlexUint job;
  std::string source_url;
  std::string secret;
};
BOOST_DESCRIBE_STRUCT(sourceReadyRequest, (), (job, source_url, secret))

// A job as every answer shows it; never its secret, and the pairing code
// only in the start's answer.
struct wpImportJobDTO {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  uint64_t subscription_id = 0;
  std::string target_mode;
  std::optional<uint64_t> site_id;
  std::string new_domain;
  std::string wp_path;
  std::string source_url;
  int64_t db_bytes = 0;
  int64_t files_bytes = 0;
  std::string status;
  int64_t progress = 0;
  std::string message;
  std::string error_message;
  std::optional<uint64_t> wp_installation_id;
  std::string pairing_code;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(wpImportJobDTO, (),
                      (id, customer_id, subscription_id, target_mode, site_id, new_domain, wp_path,
                       source_url, db_bytes, files_bytes, status, progress, message, error_message,
                       wp_installation_id, pairing_code, created_at, updated_at))
std::span<const json::Field> zorvik_json_fields(const wpImportJobDTO*);

// What the plugin's "info" action reports; the run reads the sizes and the
// old address.
struct sourceInfoResponse {
  std::string plugin_version;
  std::string site_url;
  std::string home_url;
  std::string wp_version;
  std::string php_version;
  std::string db_prefix;
  int64_t db_bytes = 0;
  int64_t files_bytes = 0;
  bool multisite = false;
};
BOOST_DESCRIBE_STRUCT(sourceInfoResponse, (),
                      (plugin_version, site_url, home_url, wp_version, php_version, db_prefix,
                       db_bytes, files_bytes, multisite))

wpImportJobDTO toDTO(const models::WPImportJob& job, std::string pairing_code = {});
// base64url without padding of {"job":…,"panel":…,"secret":…}, compact.
std::string pairingCode(uint64_t job_id, std::string_view panel, std::string_view secret);
// An http or https URL with a host; the form alone, no address check.
bool isSourceURLForm(std::string_view url);

// The migrator plugin's two files as the program carries them.
std::string_view migratorPluginPHP();
std::string_view migratorReadme();

struct ZipEntry {
  std::string_view name;
  std::string_view data;
};
// A zip of the entries in order, each deflated, without time stamps.
Result<std::string> buildZip(std::span<const ZipEntry> entries);

class WPImportHandler : public std::enable_shared_from_this<WPImportHandler> {
 public:
  // panel_base_url: the configured base URL; trailing "/" are removed.
  // The address policy of the source requests is the services' outbound
  // one for import sources (tests let a loopback stand-in through).
  WPImportHandler(std::shared_ptr<const services::Services> s, const crypto::Key& enc_key,
                  std::string_view panel_base_url);

  void AdminStart(http::Context& c);
  void CustomerStart(http::Context& c);
  void SourceReady(http::Context& c);
  void Recheck(http::Context& c);
  void Get(http::Context& c);
  void List(http::Context& c);
  void Delete(http::Context& c);
  // The plugin as "zorvik-migrator.zip".
  void DownloadPlugin(http::Context& c);

  // Jobs that a stop cut off in "provisioning", "downloading" or
  // "importing" become "error"; run once at start-up, before any request.
  void FailOrphanedImports();

  // The status writers of a run; a failed write is logged and dropped.
  void setStatus(uint64_t id, std::string_view status, int progress, std::string_view message);
  void failJob(uint64_t id, std::string_view text);

  // The client of every request to a source: 4 hours a request.
  const services::SafeExternalClient& pull() const { return *pull_; }
  // The stored secret in clear: a value that does not open is the secret
  // itself.
  std::string jobSecret(const models::WPImportJob& job) const;

 private:
  void startImport(http::Context& c, uint64_t customer_id, uint64_t subscription_id,
                   const wpImportStartRequest& req);
  // 0: every job (administrators); a customer's id: that customer's; none:
  // no job at all (no claims, or no customer row, as for a reseller).
  std::optional<uint64_t> callerCustomerID(const http::Context& c);
  Result<models::WPImportJob> scopedJob(const http::Context& c, uint64_t id);
  std::string resolvePanelURL();
  // ValidateExternalURL under the handler's policy, after the form check.
  bool sourceURLAllowed(std::string_view url) const;

  enum class RunStart : uint8_t { kStarted, kActive, kRefused };
  // One active run per job: a job already running is not started again.
  RunStart startRun(uint64_t id);
  void runImport(const CallContext& ctx, uint64_t id);
  Result<sourceInfoResponse> sourceInfo(const CallContext& ctx, const models::WPImportJob& job);
  // The URL of the plugin's action; the secret goes into its query only
  // when asked (with_token), for the retry of a host that dropped the
  // Authorization header.
  Result<std::string> sourceRequestURL(std::string_view action, const models::WPImportJob& job,
                                       bool with_token) const;
  // The package into file, refused beyond the size and free-space limits
  // of the panel settings; the file's path.
  Result<std::string> pullPackage(const CallContext& ctx, const models::WPImportJob& job,
                                  PackageFile& file);
  // The site the job imports into; mode new makes it first.
  Result<models::Site> resolveTarget(const CallContext& ctx, const models::WPImportJob& job);
  // The web space on the agent, its site row and primary domain row.
  Result<models::Site> provisionNewSite(const CallContext& ctx, const models::WPImportJob& job);
  // "web_<customer>_" and four random letters or digits that no site uses.
  Result<std::string> newSiteUsername(uint64_t customer_id);
  Result<AutoDB> provisionImportDB(const CallContext& ctx, const agent::Client& agent,
                                   const models::Site& site);
  // The installation row of the imported site (an existing one at the same
  // path is updated); its id.
  Result<uint64_t> registerInstallation(const models::WPImportJob& job, const models::Site& site,
                                        const agent::WPMigrateResult& imported,
                                        const std::string& new_url, std::string_view db_name);

  std::shared_ptr<const services::Services> svc_;
  std::shared_ptr<db::Pool> db_;
  const crypto::Key enc_key_;
  const std::string panel_base_url_;
  const services::URLGuard guard_;
  std::unique_ptr<services::SafeExternalClient> pull_;
  std::mutex runs_mu_;
  std::set<uint64_t> active_runs_;
};

}  // namespace zorvik::handlers
