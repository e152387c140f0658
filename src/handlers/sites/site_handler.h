#pragma once
// Sites: the three lists, the single reads and the thumbnail, creation with
// its follow-ups, and the lookups that every site route shares (the
// caller's customer or reseller row, one site within a customer's scope,
// the agent of a server).

#include <boost/describe.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/call_context.h"
#include "base/keyed_lock.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "handlers/common/answer.h"
#include "handlers/sites/security_posture.h"
#include "handlers/sites/site_doctor.h"
#include "models/customers.h"
#include "models/packages.h"
#include "models/sites.h"
#include "services/dns/public_dns.h"
#include "services/services.h"

namespace zorvik::db {
class Pool;
class Executor;
}  // namespace zorvik::db
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
}
namespace zorvik::worker {
class Component;
class Lifecycle;
}  // namespace zorvik::worker

namespace zorvik::handlers {

struct customerResourceRow;
struct StagingDatabases;
class ContainerDeployStates;
class ContainerHub;

// The one shape in which a site leaves the API.
struct siteListItem {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  uint64_t subscription_id = 0;
  std::string customer_name;
  uint64_t server_id = 0;
  std::string linux_username;
  std::string domain;
  std::string document_root;
  std::string php_version;
  std::string php_handler;
  int64_t php_workers = 0;
  bool ssh_enabled = false;
  bool redirect_http_to_https = false;
  std::string nginx_directives;
  std::string webserver;
  std::string preview_hash;
  std::string app_type;
  int64_t app_port = 0;
  std::string app_command;
  std::string app_env;
  std::string app_runtime_version;
  bool perf_opcache_enabled = false;
  int64_t perf_opcache_memory = 0;
  bool perf_gzip_enabled = false;
  int64_t perf_gzip_level = 0;
  int64_t perf_browser_cache_ttl = 0;
  bool perf_xmlrpc_blocked = false;
  int64_t perf_client_max_body_size = 0;
  bool perf_fastcgi_cache = false;
  bool perf_http3_enabled = false;
  bool active = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(siteListItem, (),
                      (id, customer_id, subscription_id, customer_name, server_id, linux_username,
                       domain, document_root, php_version, php_handler, php_workers, ssh_enabled,
                       redirect_http_to_https, nginx_directives, webserver, preview_hash, app_type,
                       app_port, app_command, app_env, app_runtime_version, perf_opcache_enabled,
                       perf_opcache_memory, perf_gzip_enabled, perf_gzip_level,
                       perf_browser_cache_ttl, perf_xmlrpc_blocked, perf_client_max_body_size,
                       perf_fastcgi_cache, perf_http3_enabled, active, created_at, updated_at))

// Every key from the site; customer_name "first last" of the given
// customer ("" without one); webserver "nginx", for callers that know
// better to overwrite.
siteListItem toSiteListItem(const models::Site& s, const models::Customer* customer);

struct siteCreateRequest {
  uint64_t customer_id = 0;
  uint64_t subscription_id = 0;
  std::string domain;
  std::string document_root;
  std::string php_version;
  std::string php_handler;
  std::string app_type;
  int64_t app_port = 0;
  std::string app_command;
  std::string app_env;
  std::string app_runtime_version;
};
BOOST_DESCRIBE_STRUCT(siteCreateRequest, (),
                      (customer_id, subscription_id, domain, document_root, php_version,
                       php_handler, app_type, app_port, app_command, app_env, app_runtime_version))

// Addresses and networks, comma-separated: a single address becomes its
// one-address network ("/32", "/128"), a network stays as written; every
// other entry is named in the error.
Result<std::string> validateIPList(std::string_view list);

// One or more dotted labels of letters, digits and inner hyphens, ending in
// a label of two or more letters; shorter than 254 bytes.
bool isDomainValid(std::string_view domain);

// "php", "nodejs", "python", "static" or "container".
bool isKnownAppType(std::string_view t);

// PHP versions as "major.minor": a part that is no integer counts 0
// ("8.2.1" is 8 and 0).
std::pair<int, int> splitPHPVersion(std::string_view v);
bool phpVersionLess(std::string_view a, std::string_view b);
// The wanted version when installed, else the highest installed one (the
// first of equals), else the wanted one when nothing is installed.
std::string pickInstalledPHPVersion(std::string_view wanted,
                                    const std::vector<std::string>& installed);
// Whether the subscription's package allows the version: true when the
// subscription, its package or the package's list is missing; a failed
// read is the error, never "allowed".
Result<bool> isAllowedPHPVersion(db::Executor& db, uint64_t subscription_id,
                                 std::string_view version);

// An application's start command (one line), environment (one KEY=VALUE
// entry a line, blank lines allowed) and runtime version (letters, digits,
// ". - _ +"), which all end up in a unit file on the server.
bool validAppConfig(std::string_view command, std::string_view env, std::string_view version);
// One environment entry: KEY=VALUE, a key of letters, digits and "_" not
// starting with a digit, a value without control characters but tab.
bool validEnvEntry(std::string_view line);

// A site of the caller's scope and the agent of its server.
struct ScopedSite {
  models::Site site;
  std::shared_ptr<agent::Client> agent;
};
// What differs between the tools that resolve a site by scope.
struct ScopeTexts {
  std::string_view permission;  // the package flag a customer needs
  Answer no_customer;
  Answer not_found;
  bool apps_only = false;  // a site that runs no application is refused
  bool containers_only = false;  // a site that is no container site is refused
};

// The package's PHP defaults, each capped by its maximum where one is set;
// sizes as "<n>M", empty or 0 where the package has none.
struct phpDefaults {
  std::string memory_limit;
  std::string upload_max_filesize;
  std::string post_max_size;
  int64_t max_execution_time = 0;
  int64_t max_input_vars = 0;
};
phpDefaults resolvePackagePHPDefaults(const models::Package* p);

// Points the domain row of that name at the site, or creates it. The
// caller has made sure that no other customer or site holds the name.
// Failures are only logged.
void linkPrimaryDomainToSite(db::Executor& db, uint64_t site_id, std::string_view domain,
                             uint64_t subscription_id, uint64_t customer_id);

// The two addresses a site's domain should point to; each may be empty.
struct SiteAddresses {
  std::string ipv4;
  std::string ipv6;
};

class SiteHandler : public std::enable_shared_from_this<SiteHandler> {
 public:
  explicit SiteHandler(std::shared_ptr<const services::Services> s);

  // The site's DNS target: its server's addresses against the public
  // resolver's answers for its domain.
  void AdminSiteDNSIP(http::Context& c);
  void CustomerSiteDNSIP(http::Context& c);
  void respondSiteDNSIP(http::Context& c, const models::Site& site) const;
  // The server's host name when it is an address or resolves publicly,
  // else its first active address rows (NAT address first).
  SiteAddresses serverIPsForSite(const CallContext& ctx, const models::Site& site) const;
  void set_public_dns(services::OutboundEndpoint doh);

  void AdminList(http::Context& c);
  void ResellerList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminGet(http::Context& c);
  void CustomerGet(http::Context& c);
  // Both thumbnail routes; the one without the admin prefix only for the
  // caller's own sites.
  void Thumbnail(http::Context& c);
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);

  // Update: the row first, then the whole vhost to the agent; the row and
  // a rename's cascade go back when the agent refuses.
  void AdminUpdate(http::Context& c);
  void CustomerUpdate(http::Context& c);
  void updateSite(http::Context& c, uint64_t site_id, uint64_t customer_id);
  // The PHP versions of the first active server; always 200.
  void PHPVersions(http::Context& c);

  // Deletion goes agent first (the vhost only when the Linux user is
  // shared); ?force=true lets the rows go when the agent cannot do its part.
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);
  void deleteSite(http::Context& c, uint64_t site_id, uint64_t customer_id);
  void AdminEnable(http::Context& c);
  void AdminDisable(http::Context& c);
  void setSiteActive(http::Context& c, uint64_t site_id, uint64_t customer_id, bool active);

  // Custom nginx directives: the administrator's read asks the agent, the
  // customer's shows the stored copy; saving goes agent first; a customer's
  // text passes the denylist before anything else.
  void AdminGetNginxDirectives(http::Context& c);
  void CustomerGetNginxDirectives(http::Context& c);
  void CustomerSetNginxDirectives(http::Context& c);
  // customer_id 0: any site and no denylist.
  void setNginxDirectives(http::Context& c, uint64_t customer_id);
  // The scope follows the caller's role on both routes.
  void ValidateNginxDirectives(http::Context& c);

  // Preview host and IP access rules: stored, then the whole vhost pushed
  // again with the preview host (a failed push is only logged).
  void CustomerEnablePreview(http::Context& c);
  void CustomerDisablePreview(http::Context& c);
  void enablePreview(http::Context& c, uint64_t customer_id);
  void disablePreview(http::Context& c, uint64_t customer_id);
  void AdminGetAccessRules(http::Context& c);
  void CustomerGetAccessRules(http::Context& c);
  void CustomerSetAccessRules(http::Context& c);
  void setAccessRules(http::Context& c, uint64_t customer_id);
  void triggerReconfigure(http::Context& c, const models::Site& site,
                          const std::string& preview_domain) const;

  // Application sites: one worker per operation for the three scopes
  // ("admin", "reseller", anything else the customer).
  void appStatus(http::Context& c, std::string_view scope);
  void appLogs(http::Context& c, std::string_view scope);
  void appControl(http::Context& c, std::string_view scope);
  void appInstallDeps(http::Context& c, std::string_view scope);
  void appConfig(http::Context& c, std::string_view scope);
  void AdminRuntimeVersions(http::Context& c);
  void ResellerRuntimeVersions(http::Context& c);
  void CustomerRuntimeVersions(http::Context& c);
  void AdminInstallRuntimeVersion(http::Context& c);
  void AdminUninstallRuntimeVersion(http::Context& c);

  // Container sites: one worker per operation for the three scopes. The
  // deploy answers at once and ends in a job; its outcome is read from the
  // deploy state.
  void containerDeploy(http::Context& c, std::string_view scope);
  void containerDeployState(http::Context& c, std::string_view scope);
  void containerControl(http::Context& c, std::string_view scope);
  void containerStatus(http::Context& c, std::string_view scope);
  void containerLogs(http::Context& c, std::string_view scope);
  void containerImages(http::Context& c, std::string_view scope);
  void containerImagePrune(http::Context& c, std::string_view scope);
  // The image hub: any logged-in caller, no database, no agent.
  void ContainerHubSearch(http::Context& c);
  void ContainerHubTags(http::Context& c);
  // The key that opens the runtime extension's settings, the registry of
  // references that name none, and the hub's repository index.
  void set_containers(crypto::Key key, std::string default_registry,
                      services::OutboundEndpoint hub_index);

  // Staging copies: one worker per operation for the three scopes.
  void createStaging(http::Context& c, std::string_view scope);
  void getStaging(http::Context& c, std::string_view scope);
  void deleteStaging(http::Context& c, std::string_view scope);
  void pushStaging(http::Context& c, std::string_view scope);
  // Every database of the site's subscription, with fresh passwords.
  StagingDatabases buildStagingDBSpecs(const models::Site& site) const;

  // Resource usage, read from the agents at request time.
  void GetSiteSliceMetrics(http::Context& c);
  void CustomerGetSiteSliceMetrics(http::Context& c);
  void AdminServerResourceUsage(http::Context& c);
  void CustomerResourceUsage(http::Context& c);
  void AdminResourceHotspots(http::Context& c);
  void ResellerResourceHotspots(http::Context& c);
  // One metrics call per server; a site the agent does not report gets
  // zero figures, a server that fails drops its sites. names: site id to
  // the customer's display name, or none.
  std::vector<customerResourceRow> resourceRowsForSites(
      const CallContext& ctx, const std::vector<models::Site>& sites,
      const std::unordered_map<uint64_t, std::string>* names) const;
  std::unordered_map<uint64_t, std::string> customerNamesForSites(
      const std::vector<models::Site>& sites) const;

  // The caller's security posture and its history of daily snapshots.
  void CustomerSecurityPosture(http::Context& c);
  void CustomerSecurityPostureHistory(http::Context& c);
  // Every site of the customer with a Linux user, asked one after another
  // under ctx; all_green_days is left 0. An error only when the sites
  // cannot be read.
  Result<customerPostureResponse> computeCustomerPosture(const CallContext& ctx,
                                                         uint64_t customer_id) const;
  // The same over sites already read (those with a Linux user, by id).
  customerPostureResponse postureOfSites(const CallContext& ctx, const agent::Resolver& agents,
                                         const std::vector<models::Site>& sites) const;
  int64_t allGreenDays(uint64_t customer_id) const;
  // One sweep; returns at once while another runs.
  void runSecurityPostureSweep(const CallContext& ctx);
  // One batch of customers after the id `after`, moved past it: the
  // customers read (nullopt when the list failed) and the snapshots written.
  std::optional<int64_t> postureBatch(const CallContext& ctx, const agent::Resolver& agents,
                                      uint64_t& after, int64_t& written);
  // The daily sweep on the lifecycle, holding the handler weakly (tests
  // call its run_once).
  worker::Component& StartSecurityPostureWorker(worker::Lifecycle& lifecycle);

  // The site doctor (site_doctor*.cpp): a diagnosis of one site, its
  // history, the database-only summaries, the fixes and the sweep.
  void AdminDiagnoseSite(http::Context& c);
  void CustomerDiagnoseSite(http::Context& c);
  void AdminDoctorHistory(http::Context& c);
  void CustomerDoctorHistory(http::Context& c);
  void AdminDoctorSummary(http::Context& c);
  void CustomerDoctorSummary(http::Context& c);
  void AdminFleetHealth(http::Context& c);
  void ResellerFleetHealth(http::Context& c);
  void AdminDoctorFix(http::Context& c);
  void CustomerDoctorFix(http::Context& c);
  // Never fails: a reading that cannot be taken adds no finding. The
  // triggers "manual" and "auto" store the result (when score or codes
  // changed) and give the previous score; "customer" stores nothing.
  doctorReport diagnoseSite(const CallContext& ctx, const models::Site& site, bool admin_view,
                            std::string_view trigger) const;
  // Stores a row unless the newest one has the same score and codes, keeps
  // the newest 50; the newest row's score before this one, or none.
  std::optional<int64_t> persistDiagnosis(uint64_t site_id,
                                          const std::vector<doctorFinding>& findings,
                                          int64_t score, std::string_view trigger) const;
  // One new stored diagnosis; findings outlive the call.
  struct DiagnosisRow {
    uint64_t site_id = 0;
    int64_t score = 0;
    std::string codes;
    const std::vector<doctorFinding>* findings = nullptr;
  };
  // The rows in one statement, then each of their sites keeps its newest
  // kKeptDiagnoses; a failure only logs.
  void storeDiagnoses(const std::vector<DiagnosisRow>& rows, std::string_view trigger) const;
  // What the database rules read, for all the sites in three statements.
  std::unordered_map<uint64_t, doctorFacts> doctorFactsFor(
      const std::vector<uint64_t>& site_ids) const;
  std::vector<doctorFinding> databaseFindings(uint64_t site_id, const doctorFacts& facts) const;
  // The rules that ask the site's agent, each under its own deadline.
  // The rules that ask the site's agent (through agents: the sweep's keeps
  // the server rows), each under its own deadline.
  void ruleThrottle(const CallContext& ctx, const agent::Resolver& agents,
                    std::vector<doctorFinding>& out, const models::Site& site,
                    bool admin_view) const;
  void ruleServerSignals(const CallContext& ctx, const agent::Resolver& agents,
                         std::vector<doctorFinding>& out, const models::Site& site,
                         bool admin_view) const;
  void ruleContainer(const CallContext& ctx, const agent::Resolver& agents,
                     std::vector<doctorFinding>& out, const models::Site& site) const;
  // One site's findings: the database rules on its facts, then its agent.
  std::vector<doctorFinding> findingsOf(const CallContext& ctx, const agent::Resolver& agents,
                                        const models::Site& site, const doctorFacts& facts,
                                        bool admin_view) const;
  // One sweep over the active sites, a batch at a time; returns at once
  // while another runs.
  void runSiteDoctorSweep(const CallContext& ctx);
  void sweepBatch(const CallContext& ctx, const agent::Resolver& agents,
                  const std::vector<models::Site>& sites);
  // The sweep on the lifecycle, holding the handler weakly (tests call its
  // run_once).
  worker::Component& StartSiteDoctorWorker(worker::Lifecycle& lifecycle);

  // --- shared by the site routes: each answers its failure and gives
  // nothing ------------------------------------------------------------------
  // 502 "Server nicht erreichbar" when the resolver refuses the server.
  std::shared_ptr<agent::Client> agentForServerID(http::Context& c, uint64_t server_id) const;
  // customer_id 0: any site. A site of another customer is a missing one
  // (404 "site not found"). The customer record is empty when it cannot
  // be read.
  std::optional<std::pair<models::Site, models::Customer>> fetchSiteWithCustomer(
      http::Context& c, uint64_t site_id, uint64_t customer_id) const;
  // The web server of the server of the site's subscription; "nginx" when
  // any link of that chain is missing or empty.
  std::string resolveWebserverForSite(const models::Site& s) const;

  // The whole creation for that customer, answer included.
  void createSite(http::Context& c, uint64_t customer_id, siteCreateRequest req);
  // A free "web_<customer>_<4 characters>", or the error after 10 taken
  // names.
  Result<std::string> generateUniqueUsername(uint64_t customer_id) const;
  // The lowest application port from 3001 that no site holds (3001 when
  // all are held).
  Result<int64_t> nextAvailableAppPort() const;

 private:
  // The path's site in the scope, then its agent; every refusal answered.
  std::optional<ScopedSite> resolveScopedSite(http::Context& c, std::string_view scope,
                                              const ScopeTexts& texts) const;
  void defaultRuntimeVersions(http::Context& c) const;
  void sendSliceMetrics(http::Context& c, const agent::Client& agent,
                        const std::string& username) const;
  // The claims' customer for the usage and posture routes (their own 401
  // and 404).
  std::optional<uint64_t> usageCustomer(http::Context& c) const;
  void answerHotspots(http::Context& c, const std::vector<models::Site>& sites) const;
  void listRuntimeVersions(http::Context& c, const agent::Client& agent,
                           std::string_view type) const;
  // The body's server, or the default one (502 "no agent" without one).
  std::shared_ptr<agent::Client> runtimeAgent(http::Context& c, uint64_t server_id) const;

  // The path's site within the customer's scope (0: any); 404 "not found"
  // with an empty message, or 500, answered.
  std::optional<models::Site> loadScopedSite(http::Context& c, uint64_t customer_id) const;
  // The site doctor's scope: its own 401 before the customer lookup, and
  // 404 for a site outside the scope (customer_id 0: any site).
  std::optional<uint64_t> doctorCustomer(http::Context& c) const;
  std::optional<models::Site> doctorSite(http::Context& c, uint64_t customer_id) const;
  std::optional<models::SiteDiagnosis> newestDiagnosis(uint64_t site_id) const;
  void doctorHistory(http::Context& c, uint64_t site_id) const;
  // Summaries of (id, domain) pairs, from the database rules alone.
  std::vector<doctorSummaryItem> summarize(
      const std::vector<std::pair<uint64_t, std::string>>& sites) const;
  void doctorSummary(http::Context& c, uint64_t customer_id) const;
  void fleetHealth(http::Context& c, std::optional<uint64_t> reseller_id) const;
  void runDoctorFix(http::Context& c, const models::Site& site);
  // 502 "agent_unreachable" when the site's server cannot be had.
  std::shared_ptr<agent::Client> doctorAgent(http::Context& c, const models::Site& site) const;

  // The undo of an agent's site whose row could not be stored.
  void rollbackAgentSite(const agent::Client& agent, const std::string& username) const;
  // Detached follow-ups of a stored site: slice, master FTP, webhook, hook.
  void afterSiteCreated(http::Context& c, const models::Site& site) const;
  // Audit row, hook, webhook and the master FTP sync of a deleted site.
  void afterSiteDeleted(http::Context& c, const models::Site& site) const;

  // The certificate reissue is queued through the services.
  std::shared_ptr<const services::Services> hold_;
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::EventEmitter> events_;
  std::shared_ptr<services::ExtensionRegistry> extensions_;
  std::shared_ptr<KeyedLocks> locks_;
  std::weak_ptr<worker::Lifecycle> lifecycle_;
  services::OutboundEndpoint doh_;
  services::Clock clock_;
  crypto::Key enc_key_;
  std::string default_registry_;
  std::shared_ptr<ContainerDeployStates> deploy_states_;
  std::shared_ptr<ContainerHub> hub_;
  std::atomic<bool> posture_sweep_running_{false};
  std::atomic<bool> doctor_sweep_running_{false};
};

}  // namespace zorvik::handlers
